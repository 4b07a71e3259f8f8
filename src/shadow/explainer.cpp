#include "shadow/explainer.hpp"

#include <bit>
#include <charconv>
#include <cstring>

#include "format/bytes.hpp"
#include "format/float_text.hpp"
#include "format/grammar.hpp"
#include "format/inflate.hpp"
#include "format/utf8.hpp"
#include "format/variant.hpp"
#include "format/varint.hpp"

namespace travix {

namespace {

// One trace line, formatted in place and handed to the sink in a single append. Lines are short
// except where they carry a float (up to kFloatTextMax characters) or a zone name of any length; the
// inline buffer covers the first, the rare second spills to the heap.
class Line {
 public:
  // User-provided, so that `Line()` does not zero the inline buffer first.
  Line() noexcept {}
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  Line& indent(std::uint64_t level) {
    std::size_t t = static_cast<std::size_t>((level < 11 ? level : 11) - 1);
    std::memset(room(t), '\t', t);
    n_ += t;
    return *this;
  }
  Line& lit(std::string_view s) {
    // An empty view may have no address at all (an empty zone key), which memcpy must not see.
    if (s.empty()) return *this;
    std::memcpy(room(s.size()), s.data(), s.size());
    n_ += s.size();
    return *this;
  }
  Line& text(std::string_view s) { return lit(s); }
  Line& u(std::uint64_t v) {
    char* p = room(20);
    n_ = static_cast<std::size_t>(std::to_chars(p, p + 20, v).ptr - data_);
    return *this;
  }
  Line& i(std::int64_t v) {
    char* p = room(20);
    n_ = static_cast<std::size_t>(std::to_chars(p, p + 20, v).ptr - data_);
    return *this;
  }
  Line& f(double v) {
    n_ += format_shortest(v, room(kFloatTextMax));
    return *this;
  }
  // Uppercase hexadecimal without padding: 12 is "C", 0 is "0".
  Line& hex(std::uint8_t v) {
    char* p = room(2);
    char* e = std::to_chars(p, p + 2, v, 16).ptr;
    for (char* c = p; c != e; ++c)
      if (*c >= 'a') *c = static_cast<char>(*c - 'a' + 'A');
    n_ = static_cast<std::size_t>(e - data_);
    return *this;
  }
  // Ends the line and appends it to the sink.
  Status to(Sink& sink) {
    *room(1) = '\n';
    ++n_;
    return sink.append(data_, n_);
  }

 private:
  char* room(std::size_t k) {
    if (k > cap_ - n_) [[unlikely]]
      grow(k);
    return data_ + n_;
  }
  void grow(std::size_t k) {
    std::size_t want = n_ + k;
    if (want < cap_ * 2) want = cap_ * 2;
    bool inline_data = data_ == buf_;
    heap_.resize(want);
    if (inline_data) std::memcpy(heap_.data(), buf_, n_);
    data_ = heap_.data();
    cap_ = heap_.size();
  }

  char buf_[2048];
  char* data_ = buf_;
  std::size_t n_ = 0;
  std::size_t cap_ = sizeof buf_;
  String heap_;
};

// What an item yielded, as far as the enclosing readers look at it: the decoder's kind (date-times
// require a Float, then an Int or a String) and the scalar they print. Containers keep no children; the
// driver needs only the end offset of the top item.
using Kind = ValueKind;

struct Item {
  Kind kind;
  std::uint64_t end;
  std::int64_t i = 0;
  double f = 0.0;
  // A String's text: a view into the input, the last inflated text or a cache entry, valid until
  // the next string item is read.
  std::string_view text{};
};

// The outcome of one step of the walk: either a finished item, or the position and level of the next
// item to explain (the first or next child of the item just opened or resumed).
struct TraceStep {
  bool done;
  Item item;
  std::uint64_t pos = 0;
  std::uint64_t level = 0;

  static TraceStep complete(const Item& it) { return TraceStep{true, it}; }
  static TraceStep next(std::uint64_t pos, std::uint64_t level) {
    return TraceStep{false, Item{Kind::None, 0}, pos, level};
  }
};

// An open container or date-time on the walk's own stack: one per nesting step, each having consumed
// at least one input byte, so the stack stays proportional to the input.
enum class OpenItemKind : std::uint8_t { List, Set, Tuple, Dict, DateTime, DateTimeOffset, DateTimeIana };

struct OpenItem {
  std::uint64_t count;  // containers: declared count; date-times: the timestamp's bits
  std::uint64_t index;  // containers: the element being read
  std::uint64_t level;  // the level of this item's lines and of its children
  OpenItemKind kind;
  std::uint8_t stage;  // dict: 0 key next, 1 value next; date-times: the part being read
};

// The reader side of the three value caches, filled under the same admission rules as the writer's.
struct ReaderCaches {
  Vec<std::int64_t> ints;
  Vec<double> floats;
  Vec<String> strings;

  void offer_int(std::int64_t v) {
    if (int_enters_cache(v) && ints.size() < kCacheCapacity) ints.push_back(v);
  }
  void offer_float(double v) {
    if (float_enters_cache(v) && floats.size() < kCacheCapacity) floats.push_back(v);
  }
  void offer_string(std::string_view s) {
    if (string_enters_cache(s.size()) && strings.size() < kCacheCapacity) strings.emplace_back(s);
  }
};

// The walk that writes the trace: one item after another, with the open containers and date-times on
// its own stack instead of the C stack.
class TraceWalker {
 public:
  TraceWalker(std::span<const std::uint8_t> input, std::uint32_t max_depth, Sink& sink)
      : data_(input.data()), n_(input.size()), max_depth_(max_depth), sink_(sink) {}

  Result<std::uint64_t> run(std::uint64_t offset) {
    std::uint64_t pos = offset, level = 1;
    for (;;) {
      TraceStep s = TRAVIX_TRY(explain_item(pos, level));
      while (s.done) {
        if (stack_.empty()) return s.item.end;
        s = TRAVIX_TRY(resume(s.item));
      }
      pos = s.pos;
      level = s.level;
    }
  }

 private:
  Result<TraceStep> explain_item(std::uint64_t offset, std::uint64_t level);
  Result<TraceStep> resume(const Item& child);

  Result<VarInt> explain_var_int(std::uint64_t offset, std::uint64_t level);
  Result<double> explain_float8(std::uint64_t offset, std::uint64_t level);
  Result<Item> explain_opt_float(std::uint8_t tag, std::uint64_t offset, std::uint64_t level);
  Result<Item> explain_string(std::uint8_t tag, std::uint64_t offset, std::uint64_t level);
  Result<Item> explain_bytes(std::uint64_t offset, std::uint64_t level);
  Result<Item> explain_cache_ref(std::uint8_t tag, std::uint64_t offset, std::uint64_t level);
  Result<TraceStep> explain_sequence(std::uint8_t tag, std::uint64_t offset, std::uint64_t level,
                                     bool is_set);
  Result<TraceStep> explain_tuple(std::uint8_t tag, std::uint64_t offset, std::uint64_t level);
  Result<TraceStep> explain_dict(std::uint64_t offset, std::uint64_t level);
  Result<TraceStep> explain_timestamp(OpenItem& f, const Item& child);

  // Writes a line made only of the indentation and a fixed text.
  Status say(std::uint64_t level, std::string_view s) { return Line().indent(level).lit(s).to(sink_); }
  Result<TraceStep> single(std::uint64_t level, std::string_view s, Item it) {
    TRAVIX_TRY(say(level, s));
    return TraceStep::complete(it);
  }

  const std::uint8_t* data_;
  std::uint64_t n_;
  std::uint32_t max_depth_;
  Sink& sink_;
  ReaderCaches caches_;
  Vec<OpenItem> stack_;
  String inflated_;
};

Result<TraceStep> TraceWalker::explain_item(std::uint64_t offset, std::uint64_t level) {
  if (!level_allowed(level, max_depth_)) {
    TRAVIX_TRY(Line()
                   .lit("Nesting depth ")
                   .u(level)
                   .lit(" exceeded maximum of ")
                   .u(max_depth_)
                   .lit(" at offset ")
                   .u(offset)
                   .to(sink_));
    return Error::value("Nesting depth {} exceeded maximum of {} at offset {}\n", level, max_depth_, offset);
  }
  if (offset >= n_) {
    TRAVIX_TRY(Line().lit("No data at offset ").u(offset).to(sink_));
    return Error::value("No data at offset {}\n", offset);
  }
  const std::uint8_t tag = data_[offset];
  TRAVIX_TRY(Line()
                 .lit("-------------- [Offset ")
                 .u(offset)
                 .lit("] [Tag ")
                 .u(tag)
                 .lit(" / 0x")
                 .hex(tag)
                 .lit("] [Nesting level ")
                 .u(level)
                 .lit("]---------------")
                 .to(sink_));
  if (!is_variant(tag)) {
    TRAVIX_TRY(Line().lit("Unknown tag ").u(tag).to(sink_));
    return Error::value("Unknown tag {}\n", tag);
  }
  const std::uint64_t q = offset + 1;
  switch (static_cast<Variant>(tag)) {
    case Variant::None:
      return single(level, "None object parsed.", {Kind::None, q});
    case Variant::True:
      return single(level, "Boolean True parsed.", {Kind::True, q});
    case Variant::False:
      return single(level, "Boolean False parsed.", {Kind::False, q});
    case Variant::FloatZero:
      return single(level, "Float zero 0.0 parsed.", {Kind::Float, q});
    case Variant::EmptyString:
      return single(level, "Empty string '' parsed.", {Kind::String, q});
    case Variant::EmptyList:
      return single(level, "Empty list [] parsed.", {Kind::List, q});
    case Variant::EmptyTuple:
      return single(level, "Empty tuple (,) parsed.", {Kind::Tuple, q});
    case Variant::EmptySet:
      return single(level, "Empty set parsed.", {Kind::Set, q});
    case Variant::EmptyDict:
      return single(level, "Empty dict parsed.", {Kind::Dict, q});
    case Variant::IntZero:
      return single(level, "Integer zero 0 parsed.", {Kind::Int, q});
    case Variant::EmptyBytes:
      return single(level, "Empty bytes b'' parsed.", {Kind::EmptyBytes, q});

    case Variant::PositiveInt:
    case Variant::NegativeInt: {
      bool negative = tag == code(Variant::NegativeInt);
      TRAVIX_TRY(say(level, negative ? "Negative integer tag found, attempting to parse it"
                                     : "Positive integer tag found, attempting to parse it"));
      VarInt v = TRAVIX_TRY(explain_var_int(q, level));
      TRAVIX_TRY(Line().indent(level).lit("Integer=").u(v.value).lit(" parsed, pushing to cache").to(sink_));
      // Two's-complement wrapping: magnitudes of 2^63 and above come out as they do in the decoder.
      std::uint64_t bits = negative ? 0 - v.value : v.value;
      Item it{Kind::Int, q + v.len};
      it.i = static_cast<std::int64_t>(bits);
      caches_.offer_int(it.i);
      return TraceStep::complete(it);
    }

    case Variant::Float: {
      TRAVIX_TRY(say(level, "Float tag found, attempting to parse it"));
      double d = TRAVIX_TRY(explain_float8(q, level));
      TRAVIX_TRY(Line().indent(level).lit("Float=").f(d).lit(" parsed, pushing to cache").to(sink_));
      caches_.offer_float(d);
      Item it{Kind::Float, q + 8};
      it.f = d;
      return TraceStep::complete(it);
    }

    case Variant::Bytes: {
      TRAVIX_TRY(say(level, "Bytes tag found, attempting to parse it"));
      Item it = TRAVIX_TRY(explain_bytes(q, level));
      TRAVIX_TRY(Line()
                     .indent(level)
                     .lit("Bytes with len=")
                     .u(static_cast<std::uint64_t>(it.i))
                     .lit(" parsed")
                     .to(sink_));
      return TraceStep::complete(it);
    }

    case Variant::List:
      TRAVIX_TRY(say(level, "List tag found, attempting to parse it"));
      return explain_sequence(tag, q, level + 1, false);
    case Variant::Set:
      TRAVIX_TRY(say(level, "Set tag found, attempting to parse it"));
      return explain_sequence(tag, q, level + 1, true);
    case Variant::Tuple:
      TRAVIX_TRY(say(level, "Tuple tag found, attempting to parse it"));
      return explain_tuple(tag, q, level + 1);
    case Variant::Dict:
      TRAVIX_TRY(say(level, "Dict tag found, attempting to parse it"));
      return explain_dict(q, level + 1);

    case Variant::DateTime:
      TRAVIX_TRY(say(level, "Datetime without timezone tag found. A float (timestamp) is now expected."));
      stack_.push_back(OpenItem{0, 0, level, OpenItemKind::DateTime, 0});
      return TraceStep::next(q, level);
    case Variant::DateTimeOffset:
      TRAVIX_TRY(say(level, "Datetime with offset tag found. A float (timestamp) is now expected."));
      stack_.push_back(OpenItem{0, 0, level, OpenItemKind::DateTimeOffset, 0});
      return TraceStep::next(q, level);
    case Variant::DateTimeIana:
      TRAVIX_TRY(say(level, "Datetime with IANA tag found. A float (timestamp) is now expected."));
      stack_.push_back(OpenItem{0, 0, level, OpenItemKind::DateTimeIana, 0});
      return TraceStep::next(q, level);

    case Variant::StringCacheRef:
    case Variant::FloatCacheRef:
    case Variant::IntCacheRef: {
      Item it = TRAVIX_TRY(explain_cache_ref(tag, q, level));
      return TraceStep::complete(it);
    }

    default:
      break;
  }

  if (tag == code(Variant::String) || tag == code(Variant::CompressedString) ||
      (tag >= code(Variant::OptString1) && tag <= code(Variant::OptString15))) {
    TRAVIX_TRY(say(level, "String tag found, attempting to parse it"));
    Item it = TRAVIX_TRY(explain_string(tag, q, level));
    TRAVIX_TRY(Line()
                   .indent(level)
                   .lit("String with len=")
                   .u(it.text.size())
                   .lit(" parsed, pushing to cache")
                   .to(sink_));
    caches_.offer_string(it.text);
    return TraceStep::complete(it);
  }
  if ((tag >= code(Variant::OptFloatPos0) && tag <= code(Variant::OptFloatPos6)) ||
      (tag >= code(Variant::OptFloatNeg0) && tag <= code(Variant::OptFloatNeg6))) {
    TRAVIX_TRY(say(level, "Optimized float tag found, attempting to parse it"));
    Item it = TRAVIX_TRY(explain_opt_float(tag, q, level));
    TRAVIX_TRY(Line().indent(level).lit("Float=").f(it.f).lit(" parsed, pushing to cache").to(sink_));
    caches_.offer_float(it.f);
    return TraceStep::complete(it);
  }
  if (tag >= code(Variant::OptList1) && tag <= code(Variant::OptList10)) {
    TRAVIX_TRY(say(level, "List tag found, attempting to parse it"));
    return explain_sequence(tag, q, level + 1, false);
  }
  if (tag >= code(Variant::OptTuple2) && tag <= code(Variant::OptTuple5)) {
    TRAVIX_TRY(say(level, "Tuple tag found, attempting to parse it"));
    return explain_tuple(tag, q, level + 1);
  }
  // The one-byte integers, 60 to 78: the only codes left.
  TRAVIX_TRY(say(level, "Optimized int tag found, attempting to parse it"));
  Item it{Kind::Int, q};
  it.i = small_int_value(tag);
  TRAVIX_TRY(Line().indent(level).lit("Integer=").i(it.i).lit(" parsed").to(sink_));
  return TraceStep::complete(it);
}

// Hands a finished child to the innermost open item: either the next child to explain, or the
// item's own completion (then handed on to the open item below it by the caller).
Result<TraceStep> TraceWalker::resume(const Item& child) {
  OpenItem& f = stack_.back();
  switch (f.kind) {
    case OpenItemKind::List:
    case OpenItemKind::Set:
    case OpenItemKind::Tuple: {
      std::string_view name = f.kind == OpenItemKind::List  ? "List"
                              : f.kind == OpenItemKind::Set ? "Set"
                                                            : "tuple";
      if (++f.index < f.count) {
        TRAVIX_TRY(Line().indent(f.level).lit("Processed ").lit(name).lit(" element ").u(f.index).to(sink_));
        return TraceStep::next(child.end, f.level);
      }
      if (f.kind == OpenItemKind::Tuple) name = "Tuple";
      TRAVIX_TRY(
          Line().indent(f.level).lit(name).lit(" with ").u(f.count).lit(" elements fully parsed").to(sink_));
      Kind k = f.kind == OpenItemKind::List  ? Kind::List
               : f.kind == OpenItemKind::Set ? Kind::Set
                                             : Kind::Tuple;
      stack_.pop_back();
      return TraceStep::complete(Item{k, child.end});
    }
    case OpenItemKind::Dict:
      if (f.stage == 0) {
        f.stage = 1;
        return TraceStep::next(child.end, f.level);
      }
      f.stage = 0;
      if (++f.index < f.count) {
        TRAVIX_TRY(Line()
                       .indent(f.level)
                       .lit("Start parsing ")
                       .u(f.index)
                       .lit(" element (pair) for dict")
                       .to(sink_));
        return TraceStep::next(child.end, f.level);
      }
      TRAVIX_TRY(Line()
                     .indent(f.level)
                     .lit("Dict with ")
                     .u(f.count)
                     .lit(" elements (pairs) fully parsed")
                     .to(sink_));
      stack_.pop_back();
      return TraceStep::complete(Item{Kind::Dict, child.end});
    case OpenItemKind::DateTime:
    case OpenItemKind::DateTimeOffset:
    case OpenItemKind::DateTimeIana:
      return explain_timestamp(f, child);
  }
  return Error::internal("unknown open item kind");
}

// The parts of a date-time (format/grammar.hpp): the timestamp, then the offset or the zone name; all
// at the date-time's own level.
Result<TraceStep> TraceWalker::explain_timestamp(OpenItem& f, const Item& child) {
  const std::uint64_t level = f.level;
  const Kind dt = f.kind == OpenItemKind::DateTime         ? Kind::DateTime
                  : f.kind == OpenItemKind::DateTimeOffset ? Kind::DateTimeOffset
                                                           : Kind::DateTimeIana;
  if (child.kind != date_time_part_kind(dt, f.stage))
    return Error::value(date_time_part_error(dt, f.stage, true));
  if (f.stage == 0) {
    const double ts = child.f;
    if (date_time_parts(dt) == 1) {
      TRAVIX_TRY(
          Line().indent(level).lit("Datetime without timezone (timestamp=").f(ts).lit(") parsed").to(sink_));
      stack_.pop_back();
      Item it{Kind::DateTime, child.end};
      it.f = ts;
      return TraceStep::complete(it);
    }
    f.count = std::bit_cast<std::uint64_t>(ts);
    f.stage = 1;
    TRAVIX_TRY(Line()
                   .indent(level)
                   .lit("Timestamp=")
                   .f(ts)
                   .lit(f.kind == OpenItemKind::DateTimeOffset
                            ? " parsed. An integer (offset) is now expected."
                            : " parsed. A string (IANA) is now expected.")
                   .to(sink_));
    return TraceStep::next(child.end, level);
  }
  const double ts = std::bit_cast<double>(f.count);
  Item it{Kind::DateTimeOffset, child.end};
  it.f = ts;
  if (f.kind == OpenItemKind::DateTimeOffset) {
    TRAVIX_TRY(Line()
                   .indent(level)
                   .lit("Datetime with offset (timestamp=")
                   .f(ts)
                   .lit(", offset=")
                   .i(child.i)
                   .lit(") parsed")
                   .to(sink_));
    it.i = child.i;
  } else {
    TRAVIX_TRY(Line()
                   .indent(level)
                   .lit("Datetime with IANA (timestamp=")
                   .f(ts)
                   .lit(", IANA='")
                   .text(child.text)
                   .lit("') parsed")
                   .to(sink_));
    it.kind = Kind::DateTimeIana;
    it.text = child.text;
  }
  stack_.pop_back();
  return TraceStep::complete(it);
}

Result<VarInt> TraceWalker::explain_var_int(std::uint64_t offset, std::uint64_t level) {
  TRAVIX_TRY(Line().indent(level).lit("Parsing of a var_int started at offset ").u(offset).to(sink_));
  std::uint64_t pos = offset, value = 0;
  unsigned shift = 0;
  for (;;) {
    TRAVIX_TRY(Line().indent(level).lit("Var_int parsing, offset ").u(pos).to(sink_));
    if (pos >= n_) return Error::value("While parsing var_int - no data to read at offset {}\n", pos);
    const std::uint8_t b = data_[pos++];
    value |= static_cast<std::uint64_t>(b & 0x7Fu) << shift;  // bits above 63 of the tenth byte drop
    if (b < 0x80) {
      const std::uint64_t count = pos - offset;
      TRAVIX_TRY(Line()
                     .indent(level)
                     .lit("Var_int parsed ")
                     .u(value)
                     .lit(", ")
                     .u(count)
                     .lit(" bytes read")
                     .to(sink_));
      return VarInt{value, static_cast<std::uint32_t>(count)};
    }
    shift += 7;
    if (shift > 63)
      return Error::value("While parsing var_int - int is too long or data corrupted at offset: {}\n", pos);
  }
}

Result<double> TraceWalker::explain_float8(std::uint64_t offset, std::uint64_t level) {
  TRAVIX_TRY(Line().indent(level).lit("Parsing of an 8-byte float started at offset ").u(offset).to(sink_));
  if (n_ - offset < 8)
    return Error::value("Not enough bytes, need {}, but have only {} bytes left at offset {}\n", 8,
                        n_ - offset, offset);
  const double d = load_be_double(data_ + offset);
  TRAVIX_TRY(Line().indent(level).lit("An 8-byte float (").f(d).lit(") parsed; 8 bytes read").to(sink_));
  return d;
}

Result<Item> TraceWalker::explain_opt_float(std::uint8_t tag, std::uint64_t offset, std::uint64_t level) {
  TRAVIX_TRY(Line()
                 .indent(level)
                 .lit("Parsing of an optimized float started; expecting an int at offset ")
                 .u(offset)
                 .to(sink_));
  VarInt v = TRAVIX_TRY(explain_var_int(offset, level));
  const double m = static_cast<double>(v.value);  // round to nearest
  const bool negative = tag >= code(Variant::OptFloatNeg0);
  const unsigned k = tag - (negative ? 30u : 20u);
  Item it{Kind::Float, offset + v.len};
  Line line;
  line.indent(level);
  if (!negative) {
    if (k == 0) {
      line.lit("Positive float without decimals parsed: ").u(v.value);
      it.f = m;
    } else {
      it.f = m / kPow10[k];
      line.lit("Positive float parsed: ").f(it.f);
    }
  } else if (k == 0) {
    it.f = -m;
    line.lit("Negative float without decimals parsed: ").f(it.f);
  } else {
    const double q = m / kPow10[k];
    line.lit("Negative float parsed: ").f(q);
    it.f = -q;
  }
  TRAVIX_TRY(line.to(sink_));
  return it;
}

Result<Item> TraceWalker::explain_string(std::uint8_t tag, std::uint64_t offset, std::uint64_t level) {
  TRAVIX_TRY(Line().indent(level).lit("Parsing of a string started at offset ").u(offset).to(sink_));
  const bool sized = tag == code(Variant::String) || tag == code(Variant::CompressedString);
  std::uint64_t start, size;
  if (sized) {
    TRAVIX_TRY(Line().indent(level).lit("Expected integer (string size) at offset ").u(offset).to(sink_));
    VarInt v = TRAVIX_TRY(explain_var_int(offset, level));
    size = v.value;
    TRAVIX_TRY(Line().indent(level).lit("Expected string size: ").u(size).to(sink_));
    start = offset + v.len;
    // Compared against what is left, so a size near 2^64 cannot wrap past the check.
    if (size > n_ - start)
      return Error::value("Not enough bytes, need {}, but have only {} bytes left at offset {}\n", size,
                          n_ - start, start);
  } else {
    size = opt_string_len(tag);
    TRAVIX_TRY(Line()
                   .indent(level)
                   .lit("It is an optimized string, no need to parse its size; expected string size is ")
                   .u(size)
                   .to(sink_));
    start = offset;
    if (size > n_ - start)
      return Error::value("Not enough bytes, need {}, but have only {} bytes left\n", size, n_ - start);
  }
  const std::uint8_t* p = data_ + start;
  std::size_t len = static_cast<std::size_t>(size);
  if (tag == code(Variant::CompressedString)) {
    TRAVIX_TRY(say(level, "It is compressed string, so decompress it..."));
    TRAVIX_TRY(inflate_zlib(p, len, inflated_));
    p = reinterpret_cast<const std::uint8_t*>(inflated_.data());
    len = inflated_.size();
  }
  const std::string_view text(reinterpret_cast<const char*>(p), len);
  Utf8Check c = check_utf8(p, len);
  if (!c.ok) return Error::unicode_decode(text, c.err_start, c.err_end);
  Item it{Kind::String, start + size};
  it.text = text;
  return it;
}

Result<Item> TraceWalker::explain_bytes(std::uint64_t offset, std::uint64_t level) {
  TRAVIX_TRY(Line().indent(level).lit("Expect bytes size, parse int at ").u(offset).to(sink_));
  VarInt v = TRAVIX_TRY(explain_var_int(offset, level));
  const std::uint64_t size = v.value;
  TRAVIX_TRY(Line().indent(level).lit("Bytes block expect size ").u(size).to(sink_));
  const std::uint64_t start = offset + v.len;
  if (size > n_ - start)
    return Error::value("Not enough bytes, need {}, but have only {} bytes left at offset {}\n", size,
                        n_ - start, start);
  // The bytes themselves are not needed: only their count is printed.
  Item it{Kind::Bytes, start + size};
  it.i = static_cast<std::int64_t>(size);
  return it;
}

Result<Item> TraceWalker::explain_cache_ref(std::uint8_t tag, std::uint64_t offset, std::uint64_t level) {
  const bool is_int = tag == code(Variant::IntCacheRef);
  const bool is_float = tag == code(Variant::FloatCacheRef);
  const std::string_view name = is_int ? "Integer" : is_float ? "Float" : "String";
  TRAVIX_TRY(Line()
                 .indent(level)
                 .lit(name)
                 .lit(" cache tag found; expecting a 1-byte cache index at offset ")
                 .u(offset)
                 .to(sink_));
  if (offset >= n_) {
    if (is_int) return Error::value("Expect integer cache index, but nothing to read at offset {}\n", offset);
    if (is_float) return Error::value("Expect float cache index, but nothing to read at offset {}\n", offset);
    return Error::value("No string cache index at offset {}\n", offset);
  }
  const std::uint8_t index = data_[offset];
  TRAVIX_TRY(Line().indent(level).lit(name).lit(" cache requested index ").u(index).to(sink_));
  Item it{Kind::Int, offset + 1};
  Line line;
  line.indent(level);
  if (is_int) {
    if (index >= caches_.ints.size())
      return Error::value("Unexpected integer cache failure - no data at index {}\n", index);
    it.i = caches_.ints[index];
    line.lit("Retrieved from integer cache: index=").u(index).lit(", value=").i(it.i);
  } else if (is_float) {
    if (index >= caches_.floats.size())
      return Error::value("Unexpected float cache failure - no data at index {}\n", index);
    it.kind = Kind::Float;
    it.f = caches_.floats[index];
    line.lit("Retrieved from float cache: index=").u(index).lit(", value=").f(it.f);
  } else {
    if (index >= caches_.strings.size())
      return Error::value("Unexpected string cache failure - no data at index {}\n", index);
    it.kind = Kind::String;
    it.text = caches_.strings[index];
    line.lit("Retrieved from string cache: index=").u(index).lit(", value='").text(it.text).lit("'");
  }
  TRAVIX_TRY(line.to(sink_));
  return it;
}

// `level` is the container's level plus 1: the level of its own lines and of its elements.
Result<TraceStep> TraceWalker::explain_sequence(std::uint8_t tag, std::uint64_t offset, std::uint64_t level,
                                                bool is_set) {
  const std::string_view name = is_set ? "Set" : "List";
  std::uint64_t count, pos;
  if (tag >= code(Variant::OptList1)) {
    TRAVIX_TRY(say(level, "It is an optimized list, no need to parse its size"));
    count = opt_list_len(tag);
    pos = offset;
  } else {
    TRAVIX_TRY(Line().indent(level).lit("Expect ").lit(name).lit(" size, parse int at ").u(offset).to(sink_));
    VarInt v = TRAVIX_TRY(explain_var_int(offset, level));
    count = v.value;
    pos = offset + v.len;
  }
  TRAVIX_TRY(Line().indent(level).lit(name).lit(" expects ").u(count).lit(" elements").to(sink_));
  if (count == 0) {
    TRAVIX_TRY(Line().indent(level).lit(name).lit(" with 0 elements fully parsed").to(sink_));
    return TraceStep::complete(Item{is_set ? Kind::Set : Kind::List, pos});
  }
  TRAVIX_TRY(Line().indent(level).lit("Processed ").lit(name).lit(" element 0").to(sink_));
  stack_.push_back(OpenItem{count, 0, level, is_set ? OpenItemKind::Set : OpenItemKind::List, 0});
  return TraceStep::next(pos, level);
}

Result<TraceStep> TraceWalker::explain_tuple(std::uint8_t tag, std::uint64_t offset, std::uint64_t level) {
  std::uint64_t count, pos;
  if (tag != code(Variant::Tuple)) {
    TRAVIX_TRY(say(level, "It is optimized tuple, no need to parse its size"));
    count = opt_tuple_len(tag);
    pos = offset;
  } else {
    TRAVIX_TRY(Line().indent(level).lit("Expect tuple size, parse int at ").u(offset).to(sink_));
    VarInt v = TRAVIX_TRY(explain_var_int(offset, level));
    count = v.value;
    pos = offset + v.len;
  }
  TRAVIX_TRY(Line().indent(level).lit("Tuple expects ").u(count).lit(" elements").to(sink_));
  if (count == 0) {
    TRAVIX_TRY(say(level, "Tuple with 0 elements fully parsed"));
    return TraceStep::complete(Item{Kind::Tuple, pos});
  }
  TRAVIX_TRY(say(level, "Processed tuple element 0"));
  stack_.push_back(OpenItem{count, 0, level, OpenItemKind::Tuple, 0});
  return TraceStep::next(pos, level);
}

Result<TraceStep> TraceWalker::explain_dict(std::uint64_t offset, std::uint64_t level) {
  TRAVIX_TRY(Line().indent(level).lit("Expect dict size, parse int at ").u(offset).to(sink_));
  VarInt v = TRAVIX_TRY(explain_var_int(offset, level));
  const std::uint64_t count = v.value, pos = offset + v.len;
  TRAVIX_TRY(Line().indent(level).lit("Dict expects ").u(count).lit(" elements(pairs)").to(sink_));
  if (count == 0) {
    TRAVIX_TRY(say(level, "Dict with 0 elements (pairs) fully parsed"));
    return TraceStep::complete(Item{Kind::Dict, pos});
  }
  TRAVIX_TRY(say(level, "Start parsing 0 element (pair) for dict"));
  stack_.push_back(OpenItem{count, 0, level, OpenItemKind::Dict, 0});
  return TraceStep::next(pos, level);
}

// Byte length of the White_Space character that starts at p, or 0.
std::size_t white_space_at(const unsigned char* p, std::size_t n) noexcept {
  if (n == 0) return 0;
  unsigned char b = p[0];
  if ((b >= 0x09 && b <= 0x0D) || b == 0x20) return 1;
  if (b == 0xC2 && n >= 2 && (p[1] == 0x85 || p[1] == 0xA0)) return 2;  // U+0085, U+00A0
  if (n < 3) return 0;
  if (b == 0xE1 && p[1] == 0x9A && p[2] == 0x80) return 3;  // U+1680
  if (b == 0xE2 && p[1] == 0x80 && (p[2] <= 0x8A || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF) &&
      p[2] >= 0x80)
    return 3;                                               // U+2000..U+200A, U+2028, U+2029, U+202F
  if (b == 0xE2 && p[1] == 0x81 && p[2] == 0x9F) return 3;  // U+205F
  if (b == 0xE3 && p[1] == 0x80 && p[2] == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string_view strip_white_space(std::string_view text) noexcept {
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t b = 0, e = text.size();
  while (std::size_t k = white_space_at(p + b, e - b)) b += k;
  // From the end: White_Space characters are one to three bytes long, and in valid UTF-8 a match of
  // a whole character at the end cannot be the tail of a longer one (its first byte is a lead byte).
  while (e > b) {
    std::size_t k = 0;
    for (std::size_t len = 1; len <= 3 && len <= e - b; ++len) {
      if (white_space_at(p + e - len, len) == len) {
        k = len;
        break;
      }
    }
    if (k == 0) break;
    e -= k;
  }
  return text.substr(b, e - b);
}

Result<std::uint64_t> explain_walk(std::span<const std::uint8_t> input, std::uint64_t offset,
                                   std::uint32_t max_depth, Sink& sink) {
  TraceWalker w(input, max_depth, sink);
  return w.run(offset);
}

Status explain_trace(std::span<const std::uint8_t> input, std::uint64_t offset, std::int32_t max_depth,
                     Sink& sink, DescribeError describe) {
  const std::uint64_t len = input.size();
  const std::uint32_t depth = depth_limit(max_depth);
  TRAVIX_TRY(Line().lit("Parsing started at offset ").u(offset).lit(", total length ").u(len).to(sink));
  auto end = explain_walk(input, offset, depth, sink);
  if (!end) {
    String message = describe(std::move(end).error());
    return Line().lit("[ERROR] Parsing stopped: ").text(strip_white_space(message)).to(sink);
  }
  TRAVIX_TRY(Line().lit("Parsing stopped at offset ").u(*end).to(sink));
  if (*end < len) {
    TRAVIX_TRY(Line()
                   .lit("[ERROR] Corrupt data, finished at offset ")
                   .u(*end)
                   .lit(", but still have ")
                   .u(len - *end)
                   .lit(" bytes unparsed, total data length ")
                   .u(len)
                   .to(sink));
  }
  return {};
}

}  // namespace travix
