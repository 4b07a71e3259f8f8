#include "shadow/explainer.hpp"

#include <bit>
#include <cstring>

#include "format/bytes.hpp"
#include "format/fault.hpp"
#include "format/grammar.hpp"
#include "format/inflate.hpp"
#include "format/item_codes.hpp"
#include "format/utf8.hpp"
#include "format/variant.hpp"
#include "format/varint.hpp"
#include "shadow/trace_line.hpp"
#include "shadow/white_space.hpp"

namespace travix {

// The explainer is a reader of its own rather than Reader<B> (dec/reader.hpp) with a tracing builder.
// Its trace shows what a builder never sees: every byte of a var_int, a payload's size before it is
// checked, each date-time part as an item, the container's lines before the first item that is too
// deep (the decoder refuses the container itself). Reader<B> would need a dozen compile-time hooks in
// its walk for these, and its fused paths (any_float, the inline date-time parts) a second form, for
// little gain: under callgrind the walk is under a quarter of explains' instructions on the corpora
// (twitter: 18 of 75 million, formatting of the lines inlined into it included); the rest is the
// text, its lines and the str made of them. What the readers share is below them (the framer,
// format/framer.hpp, is the third, and has no words of its own): the items' description
// (format/item_codes.hpp), the grammar's rules (format/grammar.hpp), the faults and their words
// (format/fault.hpp), and the var_int, float, UTF-8 and inflate readers of src/format.

namespace {

using Line = TraceLine;

// What an item yielded, as far as the enclosing readers look at it: its kind (date-times require a
// Float, then an Int or a String) and the scalar they print. Containers keep no children; the driver
// needs only the end offset of the top item.
struct Item {
  ValueKind kind;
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
    return TraceStep{false, Item{ValueKind::None, 0}, pos, level};
  }
};

// An open container or date-time on the walk's own stack: one per nesting step, each having consumed
// at least one input byte, so the stack stays proportional to the input.
struct OpenItem {
  std::uint64_t count;  // containers: declared count; date-times: the timestamp's bits
  std::uint64_t index;  // containers: the element being read
  std::uint64_t level;  // the level of this item's lines and of its children
  ValueKind kind;       // a container's kind, or a date-time's
  std::uint8_t stage;   // dict: 0 key next, 1 value next; date-times: the part being read
};

// The reader side of the three value caches, filled under the same admission rules as the writer's.
struct ReaderCaches {
  Vec<std::int64_t> ints;
  Vec<double> floats;
  Vec<String> strings;

  bool offer_int(std::int64_t v) {
    if (!int_enters_cache(v) || ints.size() >= kCacheCapacity) return false;
    ints.push_back(v);
    return true;
  }
  bool offer_float(double v) {
    if (!float_enters_cache(v) || floats.size() >= kCacheCapacity) return false;
    floats.push_back(v);
    return true;
  }
  bool offer_string(std::string_view s) {
    if (!string_enters_cache(s.size()) || strings.size() >= kCacheCapacity) return false;
    strings.emplace_back(s);
    return true;
  }
  // The value of an item whose code is offered to a cache (format/item_codes.hpp); whether it entered.
  bool offer(const Item& it) {
    if (it.kind == ValueKind::Int) return offer_int(it.i);
    if (it.kind == ValueKind::Float) return offer_float(it.f);
    return offer_string(it.text);
  }
};

// The line of an item whose code is the whole item (Payload::Nothing), by its kind: no two such codes
// share a kind.
constexpr std::string_view nothing_line(ValueKind k) noexcept {
  switch (k) {
    case ValueKind::None:
      return "None object parsed.";
    case ValueKind::True:
      return "Boolean True parsed.";
    case ValueKind::False:
      return "Boolean False parsed.";
    case ValueKind::Float:
      return "Float zero 0.0 parsed.";
    case ValueKind::String:
      return "Empty string '' parsed.";
    case ValueKind::List:
      return "Empty list [] parsed.";
    case ValueKind::Tuple:
      return "Empty tuple (,) parsed.";
    case ValueKind::Set:
      return "Empty set parsed.";
    case ValueKind::Dict:
      return "Empty dict parsed.";
    case ValueKind::Int:
      return "Integer zero 0 parsed.";
    default:
      return "Empty bytes b'' parsed.";
  }
}

// The words of a list, a set or a tuple in its lines (a dict's lines are worded apart).
struct SequenceWords {
  std::string_view found;  // "... tag found, attempting to parse it"
  std::string_view name;   // "{name} expects", "{name} with n elements fully parsed"
  std::string_view small;  // "Expect {small} size", "Processed {small} element"
};
constexpr SequenceWords sequence_words(ValueKind k) noexcept {
  if (k == ValueKind::List) return {"List tag found, attempting to parse it", "List", "List"};
  if (k == ValueKind::Set) return {"Set tag found, attempting to parse it", "Set", "Set"};
  return {"Tuple tag found, attempting to parse it", "Tuple", "tuple"};
}

// The walk that writes the trace: one item after another, with the open containers and date-times on
// its own stack instead of the C stack. Like Reader<B>, one method per family of items, chosen by the
// item's payload (format/item_codes.hpp).
class TraceWalker {
 public:
  TraceWalker(std::span<const std::uint8_t> input, std::uint32_t limit, Sink& sink, StreamTally* tally)
      : data_(input.data()), n_(input.size()), limit_(limit), sink_(sink), tally_(tally) {}

  Result<std::uint64_t> run(std::uint64_t offset) {
    std::uint64_t pos = offset, level = 1;
    for (;;) {
      TraceStep s = TRAVIX_TRY(item(pos, level));
      while (s.done) {
        if (stack_.empty()) return s.item.end;
        s = TRAVIX_TRY(resume(s.item));
      }
      pos = s.pos;
      level = s.level;
    }
  }

 private:
  // The item at `offset`, at nesting level `level`.
  Result<TraceStep> item(std::uint64_t offset, std::uint64_t level);
  Result<TraceStep> family(std::uint8_t tag, std::uint64_t q, std::uint64_t level);
  Result<TraceStep> nothing(std::uint8_t tag, std::uint64_t q, std::uint64_t level);
  Result<TraceStep> small_int(std::uint8_t tag, std::uint64_t q, std::uint64_t level);
  Result<TraceStep> integer(std::uint8_t tag, std::uint64_t q, std::uint64_t level);
  Result<TraceStep> float8(std::uint64_t q, std::uint64_t level);
  Result<TraceStep> scaled(std::uint8_t tag, std::uint64_t q, std::uint64_t level);
  Result<TraceStep> text(std::uint8_t tag, std::uint64_t q, std::uint64_t level);
  Result<TraceStep> bytes(std::uint64_t q, std::uint64_t level);
  Result<TraceStep> cache_ref(std::uint8_t tag, std::uint64_t q, std::uint64_t level);
  Result<TraceStep> sequence(std::uint8_t tag, std::uint64_t q, std::uint64_t level);
  Result<TraceStep> dict(std::uint64_t q, std::uint64_t level);
  Result<TraceStep> date_time(std::uint8_t tag, std::uint64_t q, std::uint64_t level);

  // A finished item handed to the innermost open item.
  Result<TraceStep> resume(const Item& child);
  Result<TraceStep> next_in_sequence(OpenItem& f, const Item& child);
  Result<TraceStep> next_in_dict(OpenItem& f, const Item& child);
  Result<TraceStep> date_time_part(OpenItem& f, const Item& child);

  // The payload pieces.
  Result<VarInt> var_int(std::uint64_t offset, std::uint64_t level);
  Result<std::string_view> text_payload(std::uint8_t tag, std::uint64_t offset, std::uint64_t level,
                                        std::uint64_t& end);

  // The walk's error for a fault, after its line where the explainer writes one (Told::Line).
  Error fault(Fault f, std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0);

  // Counts the item at `offset` that the step `s` finished or opened (explain --summary).
  void tally(std::uint8_t tag, std::uint64_t offset, std::uint64_t level, const TraceStep& s, bool entered);

  // Writes a line made only of the indentation and a fixed text.
  Status say(std::uint64_t level, std::string_view s) { return Line().indent(level).lit(s).to(sink_); }

  const std::uint8_t* data_;
  std::uint64_t n_;
  std::uint32_t limit_;
  Sink& sink_;
  StreamTally* tally_;
  ReaderCaches caches_;
  Vec<OpenItem> stack_;
  String inflated_;
};

Error TraceWalker::fault(Fault f, std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  Error e = explainer_fault(f, a, b, c);
  if (words(f).told == Told::Line) {
    String m = e.message();
    m.pop_back();  // the line end, which the line adds itself
    Status s = Line().text(m).to(sink_);
    if (!s) return std::move(s).error();
  }
  return e;
}

// The checks that come before any payload (depth, presence, a known code), then the item's family.
Result<TraceStep> TraceWalker::item(std::uint64_t offset, std::uint64_t level) {
  if (!level_allowed(level, limit_)) return fault(Fault::Depth, limit_, level, offset);
  if (offset >= n_) return fault(Fault::NoItem, offset);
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
  Result<TraceStep> s = family(tag, offset + 1, level);
  if (!s) return s;
  const bool entered = item_code(tag).offered && s->done && caches_.offer(s->item);
  if (tally_) tally(tag, offset, level, *s, entered);
  return s;
}

void TraceWalker::tally(std::uint8_t tag, std::uint64_t offset, std::uint64_t level, const TraceStep& s,
                        bool entered) {
  StreamTally& t = *tally_;
  const ItemCode ic = item_code(tag);
  // An item that opened a container or a date-time ends, as far as its own bytes go, where its first
  // member or part begins.
  const std::uint64_t bytes = (s.done ? s.item.end : s.pos) - offset;
  if (level > t.depth) t.depth = level;
  const std::size_t cache = ic.kind == ValueKind::Int ? 0 : ic.kind == ValueKind::Float ? 1 : 2;
  if (ic.payload == Payload::CacheIndex) {
    t.hits[cache].count += 1;
    t.hits[cache].bytes += bytes;
    const std::uint8_t index = data_[offset + 1];
    t.saved[cache] += static_cast<std::int64_t>(t.entered[cache][index]) - static_cast<std::int64_t>(bytes);
    return;
  }
  const ValueKind kind = ic.kind == ValueKind::EmptyBytes ? ValueKind::Bytes : ic.kind;
  StreamTally::Row& row = t.items[static_cast<std::size_t>(kind)];
  row.count += 1;
  row.bytes += bytes;
  if (ic.payload == Payload::DeflatedText) {
    t.compressed.count += 1;
    t.compressed.bytes += bytes;
    t.inflated += s.item.text.size();
  }
  if (entered) t.entered[cache].push_back(bytes);
}

// The item's payload, by the family of its code.
Result<TraceStep> TraceWalker::family(std::uint8_t tag, std::uint64_t q, std::uint64_t level) {
  switch (item_code(tag).payload) {
    case Payload::Nothing:
      return nothing(tag, q, level);
    case Payload::InCode:
      return small_int(tag, q, level);
    case Payload::Magnitude:
      return integer(tag, q, level);
    case Payload::Float8:
      return float8(q, level);
    case Payload::Scaled:
      return scaled(tag, q, level);
    case Payload::SizedText:
    case Payload::DeflatedText:
    case Payload::ShortText:
      return text(tag, q, level);
    case Payload::SizedBytes:
      return bytes(q, level);
    case Payload::CacheIndex:
      return cache_ref(tag, q, level);
    case Payload::Count:
    case Payload::ShortCount:
      if (kind_of_code(tag) == ValueKind::Dict) return dict(q, level);
      return sequence(tag, q, level);
    case Payload::Parts:
      return date_time(tag, q, level);
    case Payload::Invalid:
      break;
  }
  return fault(Fault::UnknownTag, tag, q - 1);
}

Result<TraceStep> TraceWalker::nothing(std::uint8_t tag, std::uint64_t q, std::uint64_t level) {
  const ValueKind k = kind_of_code(tag);
  TRAVIX_TRY(say(level, nothing_line(k)));
  return TraceStep::complete(Item{k, q});
}

Result<TraceStep> TraceWalker::small_int(std::uint8_t tag, std::uint64_t q, std::uint64_t level) {
  TRAVIX_TRY(say(level, "Optimized int tag found, attempting to parse it"));
  Item it{ValueKind::Int, q};
  it.i = small_int_value(tag);
  TRAVIX_TRY(Line().indent(level).lit("Integer=").i(it.i).lit(" parsed").to(sink_));
  return TraceStep::complete(it);
}

Result<TraceStep> TraceWalker::integer(std::uint8_t tag, std::uint64_t q, std::uint64_t level) {
  const bool negative = tag == code(Variant::NegativeInt);
  TRAVIX_TRY(say(level, negative ? "Negative integer tag found, attempting to parse it"
                                 : "Positive integer tag found, attempting to parse it"));
  VarInt v = TRAVIX_TRY(var_int(q, level));
  TRAVIX_TRY(Line().indent(level).lit("Integer=").u(v.value).lit(" parsed, pushing to cache").to(sink_));
  // Two's-complement wrapping: magnitudes of 2^63 and above come out as they do in the decoder.
  Item it{ValueKind::Int, q + v.len};
  it.i = static_cast<std::int64_t>(negative ? 0 - v.value : v.value);
  return TraceStep::complete(it);
}

Result<TraceStep> TraceWalker::float8(std::uint64_t q, std::uint64_t level) {
  TRAVIX_TRY(say(level, "Float tag found, attempting to parse it"));
  TRAVIX_TRY(Line().indent(level).lit("Parsing of an 8-byte float started at offset ").u(q).to(sink_));
  if (n_ - q < 8) return fault(Fault::FloatCut, 8, n_ - q, q);
  Item it{ValueKind::Float, q + 8};
  it.f = load_be_double(data_ + q);
  TRAVIX_TRY(Line().indent(level).lit("An 8-byte float (").f(it.f).lit(") parsed; 8 bytes read").to(sink_));
  TRAVIX_TRY(Line().indent(level).lit("Float=").f(it.f).lit(" parsed, pushing to cache").to(sink_));
  return TraceStep::complete(it);
}

Result<TraceStep> TraceWalker::scaled(std::uint8_t tag, std::uint64_t q, std::uint64_t level) {
  TRAVIX_TRY(say(level, "Optimized float tag found, attempting to parse it"));
  TRAVIX_TRY(Line()
                 .indent(level)
                 .lit("Parsing of an optimized float started; expecting an int at offset ")
                 .u(q)
                 .to(sink_));
  VarInt v = TRAVIX_TRY(var_int(q, level));
  const double m = static_cast<double>(v.value);  // round to nearest
  const bool negative = tag >= code(Variant::OptFloatNeg0);
  const unsigned places = item_code(tag).short_len;
  Item it{ValueKind::Float, q + v.len};
  Line line;
  line.indent(level);
  if (!negative) {
    it.f = places == 0 ? m : m / kPow10[places];
    if (places == 0)
      line.lit("Positive float without decimals parsed: ").u(v.value);
    else
      line.lit("Positive float parsed: ").f(it.f);
  } else if (places == 0) {
    it.f = -m;
    line.lit("Negative float without decimals parsed: ").f(it.f);
  } else {
    const double magnitude = m / kPow10[places];
    line.lit("Negative float parsed: ").f(magnitude);
    it.f = -magnitude;
  }
  TRAVIX_TRY(line.to(sink_));
  TRAVIX_TRY(Line().indent(level).lit("Float=").f(it.f).lit(" parsed, pushing to cache").to(sink_));
  return TraceStep::complete(it);
}

Result<TraceStep> TraceWalker::text(std::uint8_t tag, std::uint64_t q, std::uint64_t level) {
  TRAVIX_TRY(say(level, "String tag found, attempting to parse it"));
  Item it{ValueKind::String, 0};
  it.text = TRAVIX_TRY(text_payload(tag, q, level, it.end));
  TRAVIX_TRY(Line()
                 .indent(level)
                 .lit("String with len=")
                 .u(it.text.size())
                 .lit(" parsed, pushing to cache")
                 .to(sink_));
  return TraceStep::complete(it);
}

// The text of a String, CompressedString or short string item whose payload starts at `offset`, valid
// until the next text is read; `end` is set to the end of the item.
Result<std::string_view> TraceWalker::text_payload(std::uint8_t tag, std::uint64_t offset,
                                                   std::uint64_t level, std::uint64_t& end) {
  TRAVIX_TRY(Line().indent(level).lit("Parsing of a string started at offset ").u(offset).to(sink_));
  const ItemCode ic = item_code(tag);
  std::uint64_t start, size;
  if (ic.payload != Payload::ShortText) {
    TRAVIX_TRY(Line().indent(level).lit("Expected integer (string size) at offset ").u(offset).to(sink_));
    VarInt v = TRAVIX_TRY(var_int(offset, level));
    size = v.value;
    TRAVIX_TRY(Line().indent(level).lit("Expected string size: ").u(size).to(sink_));
    start = offset + v.len;
    // Compared against what is left, so a size near 2^64 cannot wrap past the check.
    if (size > n_ - start) return fault(Fault::StringCut, size, n_ - start, start);
  } else {
    size = ic.short_len;
    TRAVIX_TRY(Line()
                   .indent(level)
                   .lit("It is an optimized string, no need to parse its size; expected string size is ")
                   .u(size)
                   .to(sink_));
    start = offset;
    if (size > n_ - start) return fault(Fault::ShortStringCut, size, n_ - start);
  }
  const std::uint8_t* p = data_ + start;
  std::size_t len = static_cast<std::size_t>(size);
  if (ic.payload == Payload::DeflatedText) {
    TRAVIX_TRY(say(level, "It is compressed string, so decompress it..."));
    TRAVIX_TRY(inflate_zlib(p, len, inflated_));
    p = reinterpret_cast<const std::uint8_t*>(inflated_.data());
    len = inflated_.size();
  }
  const std::string_view text(reinterpret_cast<const char*>(p), len);
  Utf8Check c = check_utf8(p, len);
  if (!c.ok) return invalid_text_fault(text, c.err_start, c.err_end);
  end = start + size;
  return text;
}

Result<TraceStep> TraceWalker::bytes(std::uint64_t q, std::uint64_t level) {
  TRAVIX_TRY(say(level, "Bytes tag found, attempting to parse it"));
  TRAVIX_TRY(Line().indent(level).lit("Expect bytes size, parse int at ").u(q).to(sink_));
  VarInt v = TRAVIX_TRY(var_int(q, level));
  const std::uint64_t size = v.value;
  TRAVIX_TRY(Line().indent(level).lit("Bytes block expect size ").u(size).to(sink_));
  const std::uint64_t start = q + v.len;
  if (size > n_ - start) return fault(Fault::BytesCut, size, n_ - start, start);
  // The bytes themselves are not needed: only their count is printed.
  TRAVIX_TRY(Line().indent(level).lit("Bytes with len=").u(size).lit(" parsed").to(sink_));
  Item it{ValueKind::Bytes, start + size};
  it.i = static_cast<std::int64_t>(size);
  return TraceStep::complete(it);
}

Result<TraceStep> TraceWalker::cache_ref(std::uint8_t tag, std::uint64_t q, std::uint64_t level) {
  const ValueKind k = kind_of_code(tag);
  const std::string_view name = k == ValueKind::Int ? "Integer" : k == ValueKind::Float ? "Float" : "String";
  TRAVIX_TRY(Line()
                 .indent(level)
                 .lit(name)
                 .lit(" cache tag found; expecting a 1-byte cache index at offset ")
                 .u(q)
                 .to(sink_));
  if (q >= n_) return fault(missing_cache_index_fault(k), q);
  const std::uint8_t index = data_[q];
  TRAVIX_TRY(Line().indent(level).lit(name).lit(" cache requested index ").u(index).to(sink_));
  const std::size_t filled = k == ValueKind::Int     ? caches_.ints.size()
                             : k == ValueKind::Float ? caches_.floats.size()
                                                     : caches_.strings.size();
  if (index >= filled) return fault(cache_miss_fault(k), index);
  Item it{k, q + 1};
  Line line;
  line.indent(level);
  if (k == ValueKind::Int) {
    it.i = caches_.ints[index];
    line.lit("Retrieved from integer cache: index=").u(index).lit(", value=").i(it.i);
  } else if (k == ValueKind::Float) {
    it.f = caches_.floats[index];
    line.lit("Retrieved from float cache: index=").u(index).lit(", value=").f(it.f);
  } else {
    it.text = caches_.strings[index];
    line.lit("Retrieved from string cache: index=").u(index).lit(", value='").text(it.text).lit("'");
  }
  TRAVIX_TRY(line.to(sink_));
  return TraceStep::complete(it);
}

// A list, a set or a tuple. Its own lines and its items are one level below the item's header.
Result<TraceStep> TraceWalker::sequence(std::uint8_t tag, std::uint64_t q, std::uint64_t level) {
  const ItemCode ic = item_code(tag);
  const SequenceWords w = sequence_words(ic.kind);
  TRAVIX_TRY(say(level, w.found));
  ++level;
  std::uint64_t count, pos;
  if (ic.payload == Payload::ShortCount) {
    TRAVIX_TRY(say(level, ic.kind == ValueKind::List ? "It is an optimized list, no need to parse its size"
                                                     : "It is optimized tuple, no need to parse its size"));
    count = ic.short_len;
    pos = q;
  } else {
    TRAVIX_TRY(Line().indent(level).lit("Expect ").lit(w.small).lit(" size, parse int at ").u(q).to(sink_));
    VarInt v = TRAVIX_TRY(var_int(q, level));
    count = v.value;
    pos = q + v.len;
  }
  TRAVIX_TRY(Line().indent(level).lit(w.name).lit(" expects ").u(count).lit(" elements").to(sink_));
  if (count == 0) {
    TRAVIX_TRY(Line().indent(level).lit(w.name).lit(" with 0 elements fully parsed").to(sink_));
    return TraceStep::complete(Item{ic.kind, pos});
  }
  TRAVIX_TRY(Line().indent(level).lit("Processed ").lit(w.small).lit(" element 0").to(sink_));
  stack_.push_back(OpenItem{count, 0, level, ic.kind, 0});
  return TraceStep::next(pos, level);
}

Result<TraceStep> TraceWalker::dict(std::uint64_t q, std::uint64_t level) {
  TRAVIX_TRY(say(level, "Dict tag found, attempting to parse it"));
  ++level;
  TRAVIX_TRY(Line().indent(level).lit("Expect dict size, parse int at ").u(q).to(sink_));
  VarInt v = TRAVIX_TRY(var_int(q, level));
  const std::uint64_t count = v.value, pos = q + v.len;
  TRAVIX_TRY(Line().indent(level).lit("Dict expects ").u(count).lit(" elements(pairs)").to(sink_));
  if (count == 0) {
    TRAVIX_TRY(say(level, "Dict with 0 elements (pairs) fully parsed"));
    return TraceStep::complete(Item{ValueKind::Dict, pos});
  }
  TRAVIX_TRY(say(level, "Start parsing 0 element (pair) for dict"));
  stack_.push_back(OpenItem{count, 0, level, ValueKind::Dict, 0});
  return TraceStep::next(pos, level);
}

// A date-time's parts follow as items of their own, at the date-time's level.
Result<TraceStep> TraceWalker::date_time(std::uint8_t tag, std::uint64_t q, std::uint64_t level) {
  const ValueKind k = kind_of_code(tag);
  TRAVIX_TRY(say(level, k == ValueKind::DateTime
                            ? "Datetime without timezone tag found. A float (timestamp) is now expected."
                        : k == ValueKind::DateTimeOffset
                            ? "Datetime with offset tag found. A float (timestamp) is now expected."
                            : "Datetime with IANA tag found. A float (timestamp) is now expected."));
  stack_.push_back(OpenItem{0, 0, level, k, 0});
  return TraceStep::next(q, level);
}

// Either the next child to explain, or the open item's own completion (then handed on to the open
// item below it by the caller).
Result<TraceStep> TraceWalker::resume(const Item& child) {
  OpenItem& f = stack_.back();
  if (f.kind == ValueKind::Dict) return next_in_dict(f, child);
  if (is_container(f.kind)) return next_in_sequence(f, child);
  return date_time_part(f, child);
}

Result<TraceStep> TraceWalker::next_in_sequence(OpenItem& f, const Item& child) {
  const SequenceWords w = sequence_words(f.kind);
  if (++f.index < f.count) {
    TRAVIX_TRY(Line().indent(f.level).lit("Processed ").lit(w.small).lit(" element ").u(f.index).to(sink_));
    return TraceStep::next(child.end, f.level);
  }
  TRAVIX_TRY(
      Line().indent(f.level).lit(w.name).lit(" with ").u(f.count).lit(" elements fully parsed").to(sink_));
  const ValueKind k = f.kind;
  stack_.pop_back();
  return TraceStep::complete(Item{k, child.end});
}

Result<TraceStep> TraceWalker::next_in_dict(OpenItem& f, const Item& child) {
  if (f.stage == 0) {
    f.stage = 1;
    return TraceStep::next(child.end, f.level);
  }
  f.stage = 0;
  if (++f.index < f.count) {
    TRAVIX_TRY(
        Line().indent(f.level).lit("Start parsing ").u(f.index).lit(" element (pair) for dict").to(sink_));
    return TraceStep::next(child.end, f.level);
  }
  TRAVIX_TRY(
      Line().indent(f.level).lit("Dict with ").u(f.count).lit(" elements (pairs) fully parsed").to(sink_));
  stack_.pop_back();
  return TraceStep::complete(Item{ValueKind::Dict, child.end});
}

// The parts of a date-time (format/grammar.hpp): the timestamp, then the offset or the zone name.
Result<TraceStep> TraceWalker::date_time_part(OpenItem& f, const Item& child) {
  const std::uint64_t level = f.level;
  const ValueKind dt = f.kind;
  if (child.kind != date_time_part_kind(dt, f.stage)) return fault(date_time_part_fault(dt, f.stage));
  if (f.stage == 0) {
    const double ts = child.f;
    if (date_time_parts(dt) == 1) {
      TRAVIX_TRY(
          Line().indent(level).lit("Datetime without timezone (timestamp=").f(ts).lit(") parsed").to(sink_));
      stack_.pop_back();
      Item it{ValueKind::DateTime, child.end};
      it.f = ts;
      return TraceStep::complete(it);
    }
    f.count = std::bit_cast<std::uint64_t>(ts);
    f.stage = 1;
    TRAVIX_TRY(Line()
                   .indent(level)
                   .lit("Timestamp=")
                   .f(ts)
                   .lit(dt == ValueKind::DateTimeOffset ? " parsed. An integer (offset) is now expected."
                                                        : " parsed. A string (IANA) is now expected.")
                   .to(sink_));
    return TraceStep::next(child.end, level);
  }
  const double ts = std::bit_cast<double>(f.count);
  Item it{dt, child.end};
  it.f = ts;
  if (dt == ValueKind::DateTimeOffset) {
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
    it.text = child.text;
  }
  stack_.pop_back();
  return TraceStep::complete(it);
}

// The var_int at `offset`, read as the decoder reads it (format/varint.hpp), with a line for each byte
// looked at: up to its last byte, or up to where the var_int is found wanting.
Result<VarInt> TraceWalker::var_int(std::uint64_t offset, std::uint64_t level) {
  TRAVIX_TRY(Line().indent(level).lit("Parsing of a var_int started at offset ").u(offset).to(sink_));
  auto r = read_var_int(data_, static_cast<std::size_t>(n_), static_cast<std::size_t>(offset));
  // The bytes looked at: a var_int cut short was looked for up to the end of the input, inclusive.
  const Fault failed = r ? Fault::None : r.error().fault();
  const std::uint64_t stop = r                            ? offset + r->len
                             : failed == Fault::VarIntCut ? r.error().fact(0) + 1
                                                          : r.error().fact(0);
  for (std::uint64_t pos = offset; pos < stop; ++pos)
    TRAVIX_TRY(Line().indent(level).lit("Var_int parsing, offset ").u(pos).to(sink_));
  if (!r) return fault(failed, r.error().fact(0));
  TRAVIX_TRY(Line()
                 .indent(level)
                 .lit("Var_int parsed ")
                 .u(r->value)
                 .lit(", ")
                 .u(r->len)
                 .lit(" bytes read")
                 .to(sink_));
  return *r;
}

}  // namespace

Result<std::uint64_t> explain_walk(std::span<const std::uint8_t> input, std::uint64_t offset,
                                   std::uint32_t limit, Sink& sink, StreamTally* tally) {
  TraceWalker w(input, limit, sink, tally);
  return w.run(offset);
}

namespace {

// Where the summary's walk writes its trace: nowhere.
class DiscardSink final : public Sink {
 public:
  DiscardSink() {
    ptr_ = buf_;
    cap_ = sizeof buf_;
  }

 private:
  Status overflow(const std::uint8_t*, std::size_t) override {
    size_ = 0;
    return {};
  }
  std::uint8_t buf_[4096];
};

}  // namespace

Result<std::uint64_t> explain_tally(std::span<const std::uint8_t> input, std::uint64_t offset,
                                    std::int32_t max_depth, StreamTally& tally) {
  DiscardSink nowhere;
  return explain_walk(input, offset, depth_limit(max_depth), nowhere, &tally);
}

Status explain_trace(std::span<const std::uint8_t> input, std::uint64_t offset, std::int32_t max_depth,
                     Sink& sink, DescribeError describe) {
  const std::uint64_t len = input.size();
  TRAVIX_TRY(Line().lit("Parsing started at offset ").u(offset).lit(", total length ").u(len).to(sink));
  auto end = explain_walk(input, offset, depth_limit(max_depth), sink);
  if (!end) {
    String message = describe(std::move(end).error());
    return Line().lit("[ERROR] Parsing stopped: ").text(strip_white_space(message)).to(sink);
  }
  TRAVIX_TRY(Line().lit("Parsing stopped at offset ").u(*end).to(sink));
  if (*end < len) {
    String trailer = explainer_fault(Fault::Unparsed, *end, len - *end, len).message();
    trailer.pop_back();  // the line end, which the line adds itself
    TRAVIX_TRY(Line().text(trailer).to(sink));
  }
  return {};
}

}  // namespace travix
