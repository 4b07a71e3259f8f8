#include "oracle/decoder.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <string_view>

#include "format/bytes.hpp"
#include "format/fault.hpp"
#include "format/grammar.hpp"
#include "format/inflate.hpp"
#include "format/utf8.hpp"
#include "format/variant.hpp"
#include "format/varint.hpp"

namespace travix::oracle {

void NodeArray::reserve(std::size_t n) {
  if (n <= cap_) return;
  // Value is trivially copyable: growing is a reallocation, and new nodes are written before they are
  // read, so nothing is initialised here.
  auto* p = static_cast<Value*>(mem_realloc_aligned(data_, n * sizeof(Value), alignof(Value)));
  if (!p) throw std::bad_alloc();
  data_ = p;
  cap_ = n;
}

namespace {

// One open container or date-time on the explicit stack that replaces recursion.
struct OpenNode {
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
    if (v != INT64_MIN &&
        (v >= static_cast<std::int64_t>(kIntCacheMinMagnitude) ||
         v <= -static_cast<std::int64_t>(kIntCacheMinMagnitude)) &&
        ints_n < kCacheCapacity)
      ints[ints_n++] = v;
  }
  void offer_float(double v) noexcept {
    if (std::isfinite(v) && floats_n < kCacheCapacity) floats[floats_n++] = v;
  }
  // Marks the node with its index, so that the builder can make later copies from the first str.
  void offer_string(Value& v, std::uint64_t len) noexcept {
    if (len <= kStringCacheMaxLen && strings_n < kCacheCapacity) {
      v.flags |= Value::kCacheEntry;
      v.slot = static_cast<std::uint8_t>(strings_n);
      strings[strings_n++] = v;
    }
  }
};

// Numbers for the texts of dict keys, by content: the first 255 distinct texts of up to 16 bytes get
// 0 to 254, in an open-addressed table at most half full. A text is held as its length and two words
// that, with the length, determine it.
class KeyTemplates {
 public:
  // Marks the String node `v` of a dict key with the number of its text, when it has one.
  void mark(Value& v, const std::uint8_t* p, std::size_t n) noexcept {
    if (n > 16) return;
    if (!ready_) {
      std::memset(index_, 0, sizeof index_);
      ready_ = true;
    }
    const auto [a, b] = short_run_words(p, n);
    const std::uint64_t h = (a ^ std::rotl(b, 29) ^ n) * 0x9E3779B97F4A7C15ull;
    for (unsigned pos = static_cast<unsigned>(h >> 55);; pos = (pos + 1) & (kSlots - 1)) {
      const unsigned e = index_[pos];
      if (e == 0) {
        if (count_ == kCacheCapacity) return;
        entries_[count_] = Entry{a, b, n};
        index_[pos] = static_cast<std::uint8_t>(++count_);
        v.flags |= Value::kKey;
        v.key = static_cast<std::uint8_t>(count_ - 1);
        return;
      }
      const Entry& x = entries_[e - 1];
      if (x.a == a && x.b == b && x.n == n) {
        v.flags |= Value::kKey;
        v.key = static_cast<std::uint8_t>(e - 1);
        return;
      }
    }
  }

 private:
  static constexpr unsigned kSlots = 512;
  struct Entry {
    std::uint64_t a, b;
    std::size_t n;
  };
  bool ready_ = false;
  unsigned count_ = 0;
  std::uint8_t index_[kSlots];  // 0: free, else the number + 1
  Entry entries_[kCacheCapacity];
};

[[gnu::cold, gnu::noinline]] Error invalid_text(const std::uint8_t* p, std::size_t len) {
  Utf8Check c = check_utf8(p, len);
  return invalid_text_fault(std::string_view(reinterpret_cast<const char*>(p), len), c.err_start, c.err_end);
}

// Fills a String node after validating the text; UnicodeDecodeError when invalid.
inline Status set_text(Value& v, const std::uint8_t* p, std::size_t len, DecodedTree& tree) {
  std::uint8_t cls;
  if (len <= 16 && short_ascii(p, len)) {
    cls = static_cast<std::uint8_t>(TextClass::Ascii);
  } else {
    const int lead = utf8_max_lead(p, len);
    if (lead < 0) [[unlikely]]
      return invalid_text(p, len);
    cls = static_cast<std::uint8_t>(lead == 0      ? TextClass::Ascii
                                    : lead <= 0xC3 ? TextClass::Latin1
                                    : lead < 0xF0  ? TextClass::Ucs2
                                                   : TextClass::Ucs4);
  }
  v.kind = ValueKind::String;
  v.slot = 0;
  v.key = 0;
  if (len > UINT32_MAX) [[unlikely]] {
    v.flags = static_cast<std::uint8_t>(TextClass::Long) | Value::kBig;
    v.n32 = 0;
    v.big = tree.big.size();
    tree.big.push_back(BigPayload{p, len});
    return {};
  }
  v.flags = cls;
  v.n32 = static_cast<std::uint32_t>(len);
  v.data = p;
  return {};
}

[[gnu::cold, gnu::noinline]] Error err_data(std::size_t p) { return decoder_fault(Fault::NoItem, p); }
[[gnu::cold, gnu::noinline]] Error err_depth(std::uint32_t max_depth, std::size_t p) {
  return decoder_fault(Fault::Depth, max_depth, std::uint64_t{max_depth} + 1, p);
}
[[gnu::cold, gnu::noinline]] Error err_cache_index(std::uint8_t b, std::size_t q) {
  return decoder_fault(missing_cache_index_fault(kind_of_code(b)), q);
}
[[gnu::cold, gnu::noinline]] Error err_cache_miss(std::uint8_t b, unsigned i) {
  return decoder_fault(cache_miss_fault(kind_of_code(b)), i);
}

constexpr std::uint8_t kEmptyText[1] = {0};

// Writes a node with an empty header (kind aside); the compiler makes it two stores.
inline void put(Value* v, ValueKind k, std::uint64_t bits) noexcept {
  v->kind = k;
  v->flags = 0;
  v->slot = 0;
  v->key = 0;
  v->n32 = 0;
  v->count = bits;
}

}  // namespace

Status decode_buffer(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::int32_t max_depth,
                     DecodedTree& out) {
  const std::uint8_t* const buf = buffer.data();
  const std::size_t n = buffer.size();
  NodeArray& nodes = out.nodes;
  nodes.clear();
  out.texts.clear();
  out.big.clear();
  out.end = 0;

  // 0 or less: no limit.
  const std::uint32_t max_depth_u = max_depth > 0 ? static_cast<std::uint32_t>(max_depth) : 0;
  const std::uint64_t limit = max_depth_u != 0 ? max_depth_u : UINT64_MAX;
  if (offset >= n) return err_data(offset);

  std::size_t p = static_cast<std::size_t>(offset);
  // Every item takes at least one byte, so the remaining length bounds the node count. Reserve a
  // typical share of it up front, never from any count the stream declares; beyond it the array
  // doubles.
  nodes.reserve(std::min<std::size_t>((n - p) / 4 + 16, std::size_t{1} << 20));
  Value* w = nodes.data();
  Value* wend = w + nodes.capacity();
  // The next node, growing the array when it is full.
  auto next = [&]() -> Value* {
    if (w == wend) [[unlikely]] {
      const std::size_t used = static_cast<std::size_t>(w - nodes.data());
      nodes.reserve(nodes.capacity() * 2);
      w = nodes.data() + used;
      wend = nodes.data() + nodes.capacity();
    }
    return w++;
  };

  Caches cache;
  Inflater inflater;  // set up on the first compressed text, reused for the others
  // The innermost open container or date-time lives in `top`; the ones around it in `outer`. The
  // open node of kind None stands for the buffer itself, which holds exactly one item.
  Vec<OpenNode> outer;
  OpenNode top{1, 0, ValueKind::None};
  // Nesting level of the items read now. Every item deeper than 1 is a child of a container opened
  // one level up, so checking the depth where a container with items opens is checking every item.
  std::uint64_t level = 1;

  KeyTemplates keys;
  // Whether the item read now is a dict's key: a dict's items count down from an even number.
  auto at_key = [&]() { return top.kind == ValueKind::Dict && (top.remaining & 1) == 0; };
  auto mark_key = [&](Value& v, const std::uint8_t* text, std::size_t len) { keys.mark(v, text, len); };

  // Opens a container node of `count` items, at least one.
  auto open = [&](Value* v, ValueKind k, std::uint64_t count) -> Status {
    if (level >= limit) [[unlikely]]
      return err_depth(max_depth_u, p);
    if (is_container(top.kind)) nodes[top.node].flags |= Value::kNested;
    std::uint64_t items = count;
    if (k == ValueKind::Dict) items = count > UINT64_MAX / 2 ? UINT64_MAX : count * 2;
    outer.push_back(top);
    top = OpenNode{items, static_cast<std::size_t>(v - nodes.data()), k};
    ++level;
    return {};
  };

  for (;;) {
    // Read one item at p.
    if (p >= n) [[unlikely]]
      return err_data(p);
    const std::uint8_t b = buf[p];
    const std::size_t q = p + 1;
    p = q;

    switch (b) {
      case code(Variant::None):
        put(next(), ValueKind::None, 0);
        break;
      case code(Variant::True):
        put(next(), ValueKind::True, 0);
        break;
      case code(Variant::False):
        put(next(), ValueKind::False, 0);
        break;
      case code(Variant::FloatZero):
        put(next(), ValueKind::Float, 0);
        break;  // the bits of +0.0
      case code(Variant::EmptyString): {
        Value* v = next();
        put(v, ValueKind::String, 0);
        v->flags = static_cast<std::uint8_t>(TextClass::Ascii);
        v->data = kEmptyText;
        break;
      }
      case code(Variant::EmptyList):
        put(next(), ValueKind::List, 0);
        break;
      case code(Variant::EmptyTuple):
        put(next(), ValueKind::Tuple, 0);
        break;
      case code(Variant::EmptySet):
        put(next(), ValueKind::Set, 0);
        break;
      case code(Variant::EmptyDict):
        put(next(), ValueKind::Dict, 0);
        break;
      case code(Variant::IntZero):
        put(next(), ValueKind::Int, 0);
        break;
      case code(Variant::PositiveInt):
      case code(Variant::NegativeInt): {
        VarInt m = TRAVIX_TRY(read_var_int(buf, n, q));
        p = q + m.len;
        // Magnitudes beyond 2^63 - 1 wrap as two's complement: the writer never sends them, and
        // reading them must not fail.
        const std::uint64_t u = b == code(Variant::PositiveInt) ? m.value : 0 - m.value;
        put(next(), ValueKind::Int, u);
        cache.offer_int(static_cast<std::int64_t>(u));
        break;
      }
      case code(Variant::Float): {
        if (n - q < 8) [[unlikely]]
          return decoder_fault(Fault::FloatCut, 8, n - q, q);
        const auto bits = std::bit_cast<std::uint64_t>(load_be_double(buf + q));
        p = q + 8;
        put(next(), ValueKind::Float, bits);
        cache.offer_float(std::bit_cast<double>(bits));
        break;
      }
      case code(Variant::OptFloatPos0)... code(Variant::OptFloatPos6):
      case code(Variant::OptFloatNeg0)... code(Variant::OptFloatNeg6): {
        VarInt m = TRAVIX_TRY(read_var_int(buf, n, q));
        p = q + m.len;
        const bool negative = b >= code(Variant::OptFloatNeg0);
        const unsigned decimals = b - (negative ? code(Variant::OptFloatNeg0) : code(Variant::OptFloatPos0));
        double d = static_cast<double>(m.value);
        if (decimals != 0) d /= kPow10[decimals];
        if (negative) d = -d;  // m = 0 gives negative zero
        Value* v = next();
        put(v, ValueKind::Float, 0);
        v->d = d;
        cache.offer_float(d);
        break;
      }
      case code(Variant::String):
      case code(Variant::CompressedString): {
        VarInt m = TRAVIX_TRY(read_var_int(buf, n, q));
        const std::size_t s = q + m.len;
        if (m.value > n - s) [[unlikely]]
          return decoder_fault(Fault::StringCut, m.value, n - s, s);
        const std::size_t len = static_cast<std::size_t>(m.value);
        p = s + len;
        Value* v = next();
        const std::uint8_t* text_p = buf + s;
        std::size_t text_len = len;
        if (b == code(Variant::CompressedString)) {
          String& text = out.texts.emplace_back();
          TRAVIX_TRY(inflater.inflate(buf + s, len, text));
          text_p = reinterpret_cast<const std::uint8_t*>(text.data());
          text_len = text.size();
        }
        TRAVIX_TRY(set_text(*v, text_p, text_len, out));
        if (at_key()) mark_key(*v, text_p, text_len);
        cache.offer_string(*v, text_len);
        break;
      }
      case code(Variant::OptString1)... code(Variant::OptString15): {
        const std::size_t len = opt_string_len(b);
        if (len > n - q) [[unlikely]]
          return decoder_fault(Fault::ShortStringCut, len, n - q);
        p = q + len;
        Value* v = next();
        TRAVIX_TRY(set_text(*v, buf + q, len, out));
        if (at_key()) mark_key(*v, buf + q, len);
        cache.offer_string(*v, len);
        break;
      }
      case code(Variant::EmptyBytes): {
        Value* v = next();
        put(v, ValueKind::EmptyBytes, 0);
        v->data = kEmptyText;
        break;
      }
      case code(Variant::Bytes): {
        VarInt m = TRAVIX_TRY(read_var_int(buf, n, q));
        const std::size_t s = q + m.len;
        if (m.value > n - s) [[unlikely]]
          return decoder_fault(Fault::BytesCut, m.value, n - s, s);
        p = s + static_cast<std::size_t>(m.value);
        Value* v = next();
        put(v, ValueKind::Bytes, 0);
        if (m.value > UINT32_MAX) [[unlikely]] {
          v->flags = Value::kBig;
          v->big = out.big.size();
          out.big.push_back(BigPayload{buf + s, m.value});
        } else {
          v->n32 = static_cast<std::uint32_t>(m.value);
          v->data = buf + s;
        }
        break;
      }
      case code(Variant::StringCacheRef): {
        if (q >= n) [[unlikely]]
          return err_cache_index(b, q);
        const unsigned i = buf[q];
        if (i >= cache.strings_n) [[unlikely]]
          return err_cache_miss(b, i);
        p = q + 1;
        Value* v = next();
        *v = cache.strings[i];
        v->flags = static_cast<std::uint8_t>((v->flags & ~Value::kCacheEntry) | Value::kCacheRef);
        break;
      }
      case code(Variant::FloatCacheRef): {
        if (q >= n) [[unlikely]]
          return err_cache_index(b, q);
        const unsigned i = buf[q];
        if (i >= cache.floats_n) [[unlikely]]
          return err_cache_miss(b, i);
        p = q + 1;
        Value* v = next();
        put(v, ValueKind::Float, 0);
        v->d = cache.floats[i];
        break;
      }
      case code(Variant::IntCacheRef): {
        if (q >= n) [[unlikely]]
          return err_cache_index(b, q);
        const unsigned i = buf[q];
        if (i >= cache.ints_n) [[unlikely]]
          return err_cache_miss(b, i);
        p = q + 1;
        put(next(), ValueKind::Int, static_cast<std::uint64_t>(cache.ints[i]));
        break;
      }
      case code(Variant::OptInt1000)... code(Variant::OptInt100):
        put(next(), ValueKind::Int, static_cast<std::uint64_t>(small_int_value(b)));
        break;
      case code(Variant::List):
      case code(Variant::Tuple):
      case code(Variant::Set):
      case code(Variant::Dict): {
        VarInt m = TRAVIX_TRY(read_var_int(buf, n, q));
        p = q + m.len;
        constexpr ValueKind kinds[] = {ValueKind::List, ValueKind::Tuple, ValueKind::Set, ValueKind::Dict};
        const ValueKind k = kinds[b - code(Variant::List)];
        Value* v = next();
        put(v, k, m.value);
        if (m.value == 0) break;
        TRAVIX_TRY(open(v, k, m.value));
        continue;
      }
      case code(Variant::OptList1)... code(Variant::OptList10): {
        Value* v = next();
        put(v, ValueKind::List, opt_list_len(b));
        TRAVIX_TRY(open(v, ValueKind::List, opt_list_len(b)));
        continue;
      }
      case code(Variant::OptTuple2)... code(Variant::OptTuple5): {
        Value* v = next();
        put(v, ValueKind::Tuple, opt_tuple_len(b));
        TRAVIX_TRY(open(v, ValueKind::Tuple, opt_tuple_len(b)));
        continue;
      }
      case code(Variant::DateTime):
      case code(Variant::DateTimeOffset):
      case code(Variant::DateTimeIana): {
        // The parts are items of their own at this same level.
        const ValueKind k = b == code(Variant::DateTime)         ? ValueKind::DateTime
                            : b == code(Variant::DateTimeOffset) ? ValueKind::DateTimeOffset
                                                                 : ValueKind::DateTimeIana;
        Value* v = next();
        put(v, k, 0);
        outer.push_back(top);
        top = OpenNode{k == ValueKind::DateTime ? 1u : 2u, static_cast<std::size_t>(v - nodes.data()), k};
        continue;
      }
      default:
        return decoder_fault(Fault::UnknownTag, b, q - 1);
    }

    // An item is complete: close every container and date-time that it completes.
    for (;;) {
      if (is_container(top.kind)) [[likely]] {
        if (--top.remaining != 0) goto next_item;
        --level;
      } else if (top.kind == ValueKind::None) {
        goto finished;
      } else {
        // A date-time part: the node after the date-time node (a first part is folded in already).
        Value& dt = nodes[top.node];
        const Value part = nodes[top.node + 1];
        const bool first = top.remaining == (top.kind == ValueKind::DateTime ? 1u : 2u);
        if (first) {
          if (part.kind != ValueKind::Float) return decoder_fault(Fault::TimestampNotFloat);
          dt.d = part.d;
          --w;
        } else if (top.kind == ValueKind::DateTimeOffset) {
          if (part.kind != ValueKind::Int) return decoder_fault(Fault::OffsetNotInt);
          dt.n32 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(part.i));
          --w;
        } else if (part.kind != ValueKind::String) {
          return decoder_fault(Fault::ZoneNotString);
        }
        if (--top.remaining != 0) goto next_item;
      }
      top = outer.back();
      outer.pop_back();
    }
  next_item:;
  }

finished:
  nodes.set_size(static_cast<std::size_t>(w - nodes.data()));
  if (p < n) return decoder_fault(Fault::Unparsed, p, n - p, n);
  out.end = p;
  return {};
}

}  // namespace travix::oracle
