#include "dec/decoder.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <string_view>

#include "format/inflate.hpp"
#include "format/utf8.hpp"
#include "format/variant.hpp"
#include "format/varint.hpp"

namespace travix {

namespace {

// One open container or date-time on the explicit stack that replaces recursion.
struct Frame {
  std::uint64_t remaining;  // items (a dict's keys and values count one each), or date-time parts
  std::size_t node;         // index of the container or date-time node
  ValueKind kind;
};

// The three value caches of one stream. They never exceed 255 entries, so fixed arrays serve and the
// call allocates nothing for them. String entries are copies of nodes: views into the buffer or into
// the tree's inflated texts, both alive for the whole call.
struct Caches {
  unsigned ints_n = 0;
  unsigned floats_n = 0;
  unsigned strings_n = 0;
  std::int64_t ints[kCacheCapacity];
  double floats[kCacheCapacity];
  Value strings[kCacheCapacity];

  void offer_int(std::int64_t v) noexcept {
    // The magnitude as a signed 64-bit absolute value: -2^63 has none and never enters.
    if (v != INT64_MIN && (v >= static_cast<std::int64_t>(kIntCacheMinMagnitude) ||
                           v <= -static_cast<std::int64_t>(kIntCacheMinMagnitude)) &&
        ints_n < kCacheCapacity)
      ints[ints_n++] = v;
  }
  void offer_float(double v) noexcept {
    if (std::isfinite(v) && floats_n < kCacheCapacity) floats[floats_n++] = v;
  }
  void offer_string(const Value& v) noexcept {
    if (v.len <= kStringCacheMaxLen && strings_n < kCacheCapacity) strings[strings_n++] = v;
  }
};

bool all_ascii(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= p[i];
  return (acc & 0x8080808080808080ull) == 0;
}

// Validates the text and records what building its str needs; UnicodeDecodeError when invalid.
Status set_text(Value& v, const std::uint8_t* p, std::size_t len) {
  v.kind = ValueKind::String;
  v.data = p;
  v.len = len;
  if (all_ascii(p, len)) {
    v.text = TextClass::Ascii;
    v.chars = 0;  // unused: the length is the character count
    return {};
  }
  Utf8Check c = check_utf8(p, len);
  if (!c.ok) [[unlikely]]
    return Error::unicode_decode(std::string_view(reinterpret_cast<const char*>(p), len), c.err_start,
                                 c.err_end);
  if (c.chars > UINT32_MAX) {
    v.text = TextClass::Long;
    v.chars = 0;
  } else {
    v.text = c.max_cp < 0x100 ? TextClass::Latin1 : c.max_cp < 0x10000 ? TextClass::Ucs2 : TextClass::Ucs4;
    v.chars = static_cast<std::uint32_t>(c.chars);
  }
  return {};
}

constexpr std::uint8_t kEmptyText[1] = {0};

}  // namespace

Status decode_buffer(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::int32_t max_depth,
                     DecodedTree& out) {
  const std::uint8_t* const buf = buffer.data();
  const std::size_t n = buffer.size();
  Vec<Value>& nodes = out.nodes;
  nodes.clear();
  out.texts.clear();
  out.end = 0;

  // 0 or less: no limit.
  const std::uint32_t max_depth_u = max_depth > 0 ? static_cast<std::uint32_t>(max_depth) : 0;
  const std::uint64_t limit = max_depth_u != 0 ? max_depth_u : UINT64_MAX;
  if (offset >= n) return Error::value("[DATA] Data corrupted at offset {}", offset);

  std::size_t p = static_cast<std::size_t>(offset);
  // Every item takes at least one byte, so the remaining length bounds the node count. Reserve a
  // typical share of it up front, never from any count the stream declares.
  nodes.reserve(std::min<std::size_t>((n - p) / 4 + 8, std::size_t{1} << 20));

  Caches cache;
  Inflater inflater;  // set up on the first compressed text, reused for the others
  // The innermost open container or date-time lives in `top`; the ones around it on the stack. The
  // frame of kind None stands for the buffer itself, which holds exactly one item.
  Vec<Frame> frames;
  Frame top{1, 0, ValueKind::None};
  // Nesting level of the items read now. Every item deeper than 1 is a child of a container opened
  // one level up, so checking the depth where a container with items opens is checking every item.
  std::uint64_t level = 1;

  auto single = [&](ValueKind k) -> Value& {
    Value& v = nodes.emplace_back();
    v.kind = k;
    return v;
  };
  // Opens a container of `count` items; false when it is empty, and so already complete.
  auto open = [&](ValueKind k, std::uint64_t count) -> Status {
    Value& v = nodes.emplace_back();
    v.kind = k;
    v.nested = false;
    v.count = count;
    if (count == 0) return {};
    if (level >= limit) [[unlikely]]
      return Error::value("[DEPTH] Nesting depth exceeded maximum of {}", max_depth_u);
    if (is_container(top.kind)) nodes[top.node].nested = true;
    std::uint64_t items = count;
    if (k == ValueKind::Dict) items = count > UINT64_MAX / 2 ? UINT64_MAX : count * 2;
    frames.push_back(top);
    top = Frame{items, nodes.size() - 1, k};
    ++level;
    return {};
  };

  for (;;) {
    // Read one item at p.
    if (p >= n) [[unlikely]]
      return Error::value("[DATA] Data corrupted at offset {}", p);
    const std::uint8_t b = buf[p];
    const std::size_t q = p + 1;
    p = q;

    switch (b) {
      case code(Variant::None): single(ValueKind::None); break;
      case code(Variant::True): single(ValueKind::True); break;
      case code(Variant::False): single(ValueKind::False); break;
      case code(Variant::FloatZero): single(ValueKind::Float).d = 0.0; break;
      case code(Variant::EmptyString): {
        Value& v = single(ValueKind::String);
        v.text = TextClass::Ascii;
        v.data = kEmptyText;
        v.len = 0;
        break;
      }
      case code(Variant::EmptyList): TRAVIX_TRY(open(ValueKind::List, 0)); break;
      case code(Variant::EmptyTuple): TRAVIX_TRY(open(ValueKind::Tuple, 0)); break;
      case code(Variant::EmptySet): TRAVIX_TRY(open(ValueKind::Set, 0)); break;
      case code(Variant::EmptyDict): TRAVIX_TRY(open(ValueKind::Dict, 0)); break;
      case code(Variant::IntZero): single(ValueKind::Int).i = 0; break;
      case code(Variant::PositiveInt):
      case code(Variant::NegativeInt): {
        VarInt m = TRAVIX_TRY(read_var_int(buf, n, q));
        p = q + m.len;
        // Magnitudes beyond 2^63 - 1 wrap as two's complement: the writer never sends them, and
        // reading them must not fail.
        std::uint64_t u = b == code(Variant::PositiveInt) ? m.value : 0 - m.value;
        std::int64_t v = static_cast<std::int64_t>(u);
        single(ValueKind::Int).i = v;
        cache.offer_int(v);
        break;
      }
      case code(Variant::Float): {
        if (n - q < 8) [[unlikely]]
          return Error::value("[FLOAT] Not enough bytes, need {}, but have only {} bytes left at offset {}",
                              8, n - q, q);
        std::uint64_t bits;
        std::memcpy(&bits, buf + q, 8);
        if constexpr (std::endian::native == std::endian::little) bits = std::byteswap(bits);
        double d = std::bit_cast<double>(bits);
        p = q + 8;
        single(ValueKind::Float).d = d;
        cache.offer_float(d);
        break;
      }
      case code(Variant::OptFloatPos0) ... code(Variant::OptFloatPos6):
      case code(Variant::OptFloatNeg0) ... code(Variant::OptFloatNeg6): {
        VarInt m = TRAVIX_TRY(read_var_int(buf, n, q));
        p = q + m.len;
        const bool negative = b >= code(Variant::OptFloatNeg0);
        const unsigned decimals = b - (negative ? code(Variant::OptFloatNeg0) : code(Variant::OptFloatPos0));
        double d = static_cast<double>(m.value);
        if (decimals != 0) d /= kPow10[decimals];
        if (negative) d = -d;  // m = 0 gives negative zero
        single(ValueKind::Float).d = d;
        cache.offer_float(d);
        break;
      }
      case code(Variant::String):
      case code(Variant::CompressedString): {
        VarInt m = TRAVIX_TRY(read_var_int(buf, n, q));
        const std::size_t s = q + m.len;
        if (m.value > n - s) [[unlikely]]
          return Error::value("[STRING] Not enough bytes, need {}, but have only {} bytes left at offset {}",
                              m.value, n - s, s);
        const std::size_t len = static_cast<std::size_t>(m.value);
        p = s + len;
        Value& v = nodes.emplace_back();
        if (b == code(Variant::String)) {
          TRAVIX_TRY(set_text(v, buf + s, len));
        } else {
          String& text = out.texts.emplace_back();
          TRAVIX_TRY(inflater.inflate(buf + s, len, text));
          TRAVIX_TRY(set_text(v, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        }
        cache.offer_string(v);
        break;
      }
      case code(Variant::OptString1) ... code(Variant::OptString15): {
        const std::size_t len = opt_string_len(b);
        if (len > n - q) [[unlikely]]
          return Error::value("[STRING] Not enough bytes, need {}, but have only {} bytes left", len, n - q);
        p = q + len;
        Value& v = nodes.emplace_back();
        TRAVIX_TRY(set_text(v, buf + q, len));
        cache.offer_string(v);
        break;
      }
      case code(Variant::EmptyBytes): {
        Value& v = single(ValueKind::EmptyBytes);
        v.data = kEmptyText;
        v.len = 0;
        break;
      }
      case code(Variant::Bytes): {
        VarInt m = TRAVIX_TRY(read_var_int(buf, n, q));
        const std::size_t s = q + m.len;
        if (m.value > n - s) [[unlikely]]
          return Error::value("[BYTES] Not enough bytes, need {}, but have only {} bytes left at offset {}",
                              m.value, n - s, s);
        p = s + static_cast<std::size_t>(m.value);
        Value& v = single(ValueKind::Bytes);
        v.data = buf + s;
        v.len = m.value;
        break;
      }
      case code(Variant::StringCacheRef): {
        if (q >= n) [[unlikely]]
          return Error::value("[CACHE] No string cache index at offset {}", q);
        const unsigned i = buf[q];
        if (i >= cache.strings_n) [[unlikely]]
          return Error::value("[CACHE] Unexpected string cache fail: nothing at index {}", i);
        p = q + 1;
        nodes.push_back(cache.strings[i]);
        break;
      }
      case code(Variant::FloatCacheRef): {
        if (q >= n) [[unlikely]]
          return Error::value("[CACHE] No float cache index at offset {}", q);
        const unsigned i = buf[q];
        if (i >= cache.floats_n) [[unlikely]]
          return Error::value("[CACHE] Unexpected float cache fail: nothing at index {}", i);
        p = q + 1;
        single(ValueKind::Float).d = cache.floats[i];
        break;
      }
      case code(Variant::IntCacheRef): {
        if (q >= n) [[unlikely]]
          return Error::value("[CACHE] No integer cache index at offset {}", q);
        const unsigned i = buf[q];
        if (i >= cache.ints_n) [[unlikely]]
          return Error::value("[CACHE] Unexpected integer cache fail: nothing at index {}", i);
        p = q + 1;
        single(ValueKind::Int).i = cache.ints[i];
        break;
      }
      case code(Variant::OptInt1000) ... code(Variant::OptInt100):
        single(ValueKind::Int).i = small_int_value(b);
        break;
      case code(Variant::List):
      case code(Variant::Tuple):
      case code(Variant::Set):
      case code(Variant::Dict): {
        VarInt m = TRAVIX_TRY(read_var_int(buf, n, q));
        p = q + m.len;
        constexpr ValueKind kinds[] = {ValueKind::List, ValueKind::Tuple, ValueKind::Set, ValueKind::Dict};
        TRAVIX_TRY(open(kinds[b - code(Variant::List)], m.value));
        if (m.value != 0) continue;
        break;
      }
      case code(Variant::OptList1) ... code(Variant::OptList10):
        TRAVIX_TRY(open(ValueKind::List, opt_list_len(b)));
        continue;
      case code(Variant::OptTuple2) ... code(Variant::OptTuple5):
        TRAVIX_TRY(open(ValueKind::Tuple, opt_tuple_len(b)));
        continue;
      case code(Variant::DateTime):
      case code(Variant::DateTimeOffset):
      case code(Variant::DateTimeIana): {
        // The parts are items of their own at this same level.
        const ValueKind k = b == code(Variant::DateTime)         ? ValueKind::DateTime
                            : b == code(Variant::DateTimeOffset) ? ValueKind::DateTimeOffset
                                                                 : ValueKind::DateTimeIana;
        Value& v = single(k);
        v.d = 0.0;
        v.offset = 0;
        frames.push_back(top);
        top = Frame{k == ValueKind::DateTime ? 1u : 2u, nodes.size() - 1, k};
        continue;
      }
      default:
        return Error::value("[TAG] Unknown tag {}", b);
    }

    // An item is complete: close every container and date-time that it completes.
    bool finished = false;
    for (;;) {
      if (is_container(top.kind)) [[likely]] {
        if (--top.remaining != 0) break;
        --level;
      } else if (top.kind == ValueKind::None) {
        finished = true;
        break;
      } else {
        // A date-time part: the node after the date-time node (a first part is folded in already).
        Value& dt = nodes[top.node];
        const Value part = nodes[top.node + 1];
        const bool first = top.remaining == (top.kind == ValueKind::DateTime ? 1u : 2u);
        if (first) {
          if (part.kind != ValueKind::Float)
            return Error::value("Unexpected type while parsing DateTime, expected Float");
          dt.d = part.d;
          nodes.pop_back();
        } else if (top.kind == ValueKind::DateTimeOffset) {
          if (part.kind != ValueKind::Int)
            return Error::value("Unexpected type while parsing DateTime, expected Int");
          dt.offset = part.i;
          nodes.pop_back();
        } else if (part.kind != ValueKind::String) {
          return Error::value("Unexpected type while parsing DateTimeIana, expected String");
        }
        if (--top.remaining != 0) break;
      }
      top = frames.back();
      frames.pop_back();
    }
    if (finished) break;
  }

  if (p < n)
    return Error::value(
        "[UNPARSED] Corrupt data, finished at offset {}, but still have {} bytes unparsed, total data "
        "length {}\n",
        p, n - p, n);
  out.end = p;
  return {};
}

}  // namespace travix
