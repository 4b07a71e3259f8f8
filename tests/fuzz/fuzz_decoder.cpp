// The stream decoder on arbitrary bytes, start offsets and depth limits, twice: validate_stream (the
// reader with the validator, which finds a stream's first error), and the same reader driving a builder
// that keeps score of what the module's object builder relies on. That builder checks the hand-over of
// every value (each one placed in a container, returned or released exactly once, never used after),
// the declared counts against the items placed, text validity and the string cache slots, and where
// text bytes live; it can be told to fail at its n-th value, as the interpreter may. Its outcome must
// agree with validate_stream's.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "dec/reader.hpp"
#include "dec/validate.hpp"
#include "fuzz_common.hpp"

using namespace travix;

namespace {

struct Node {
  enum class State : std::uint8_t { Held, Placed, Released };
  static constexpr std::uint32_t kMagic = 0x7A11C0DE;
  std::uint32_t magic = kMagic;
  ValueKind kind;
  State state = State::Held;
  std::uint64_t count = 0;   // containers: declared items (a dict's pairs)
  std::uint64_t filled = 0;  // items placed so far
  std::vector<Node*> children;
  std::string text;
};

template <bool kReserve>
class CheckBuilder {
 public:
  using Obj = Node*;
  static constexpr bool kReservesByCount = kReserve;
  static constexpr bool kZonesAfterCheck = kReserve;

  CheckBuilder(std::span<const std::uint8_t> buffer, std::uint64_t fail_at)
      : buf_(buffer), fail_at_(fail_at) {}

  bool failed() const { return failed_; }
  // Every value made has been released: nothing leaked, nothing is still held.
  void check_all_released() const {
    for (const Node& n : nodes_) FUZZ_CHECK(n.state == Node::State::Released, "a value was never released");
  }
  static void check_result(Node* v) {
    FUZZ_CHECK(held(v), "the result is not a value that the reader holds");
    complete(v);
  }

  Obj none() { return make(ValueKind::None); }
  Obj boolean(bool b) { return make(b ? ValueKind::True : ValueKind::False); }
  Obj integer(std::int64_t) { return make(ValueKind::Int); }
  Obj real(double) { return make(ValueKind::Float); }
  Obj bytes(const std::uint8_t* p, std::size_t n) {
    FUZZ_CHECK(in_buffer(p, n), "bytes outside the buffer");
    return make(n == 0 ? ValueKind::EmptyBytes : ValueKind::Bytes);
  }
  Obj empty_text() { return make(ValueKind::String); }
  Obj empty(ValueKind k) {
    FUZZ_CHECK(is_container(k));
    return make(k);
  }
  Obj container(ValueKind k, std::uint64_t count) {
    FUZZ_CHECK(is_container(k) && count > 0, "a container made for no items");
    if constexpr (kReserve) {
      // A builder that makes containers at their declared size sees only counts that the rest of the
      // buffer can hold, one byte an item at least.
      FUZZ_CHECK(count <= buf_.size() / (k == ValueKind::Dict ? 2 : 1), "a count beyond the buffer");
    }
    Node* c = make(k);
    if (c) c->count = count;
    return c;
  }
  Obj text(const std::uint8_t* p, std::size_t n, int slot, bool stable) {
    return make_text(p, n, slot, stable);
  }
  Obj key_text(const std::uint8_t* p, std::size_t n, int slot, bool stable) {
    return make_text(p, n, slot, stable);
  }
  Obj cached_text(unsigned slot) {
    FUZZ_CHECK(slot < slots_.size(), "a string cache reference to an entry that was not made");
    Node* s = make(ValueKind::String);
    if (s) s->text = slots_[slot];
    return s;
  }
  void list_set(Obj c, std::uint64_t i, Obj o) { place(c, ValueKind::List, i, o); }
  void tuple_set(Obj c, std::uint64_t i, Obj o) { place(c, ValueKind::Tuple, i, o); }
  bool set_add(Obj c, Obj o) {
    place(c, ValueKind::Set, c ? c->filled : 0, o);
    return !fails();
  }
  bool dict_set(Obj c, Obj k, Obj v) {
    FUZZ_CHECK(c && c->kind == ValueKind::Dict && held(c), "dict_set on something else than a held dict");
    FUZZ_CHECK(held(k) && held(v) && k != v, "dict_set with a value that the reader does not hold");
    complete(k);
    complete(v);
    FUZZ_CHECK(c->filled < c->count, "more pairs than the dict declared");
    ++c->filled;
    take(c, k);
    take(c, v);
    return !fails();
  }
  Obj date_time(ValueKind k, double, std::int32_t, Obj zone) {
    FUZZ_CHECK(k == ValueKind::DateTime || k == ValueKind::DateTimeOffset || k == ValueKind::DateTimeIana);
    if (k == ValueKind::DateTimeIana) {
      FUZZ_CHECK(held(zone) && zone->kind == ValueKind::String, "a zone key that is not a held text");
    } else {
      FUZZ_CHECK(zone == nullptr, "a zone key for a date-time without zone");
    }
    // The builder takes the zone key, also when it fails.
    if (fails()) {
      if (zone) release(zone);
      return nullptr;
    }
    Node* d = make_unchecked(k);
    if (zone) take(d, zone);
    return d;
  }
  void release(Obj o) {
    if (!o) return;
    FUZZ_CHECK(held(o), "released a value that the reader no longer holds");
    drop(o);
  }

 private:
  bool fails() {
    if (count_++ != fail_at_) return false;
    failed_ = true;
    return true;
  }
  Node* make_unchecked(ValueKind k) {
    Node& n = nodes_.emplace_back();
    n.kind = k;
    return &n;
  }
  Node* make(ValueKind k) { return fails() ? nullptr : make_unchecked(k); }

  Node* make_text(const std::uint8_t* p, std::size_t n, int slot, bool stable) {
    // Bytes in the buffer outlive the call; inflated ones do not, and they are never in the buffer.
    FUZZ_CHECK(stable == in_buffer(p, n) || n == 0, "a text's stability misreported");
    const bool enters = n <= kStringCacheMaxLen && slots_.size() < kCacheCapacity;
    FUZZ_CHECK(slot == (enters ? static_cast<int>(slots_.size()) : -1), "string cache slot out of order");
    if (!fuzz::valid_utf8(p, n)) return marker<Node*>(kInvalidTextMarker);
    const std::string text(reinterpret_cast<const char*>(p), n);
    if (slot >= 0) slots_.push_back(text);
    Node* s = make(ValueKind::String);
    if (s) s->text = text;
    return s;
  }

  bool in_buffer(const std::uint8_t* p, std::size_t n) const {
    const auto b = reinterpret_cast<std::uintptr_t>(buf_.data()), q = reinterpret_cast<std::uintptr_t>(p);
    return q >= b && q - b <= buf_.size() && n <= buf_.size() - (q - b);
  }
  static bool held(const Node* o) {
    if (o == nullptr || is_special(o)) return false;
    FUZZ_CHECK(o->magic == Node::kMagic, "a value that the builder did not make");
    return o->state == Node::State::Held;
  }
  // A container handed on (placed, or returned as the result) has all its items.
  static void complete(const Node* o) {
    if (is_container(o->kind))
      FUZZ_CHECK(o->filled == o->count, "a container handed on before all its items were placed");
  }
  void place(Obj c, ValueKind k, std::uint64_t i, Obj o) {
    FUZZ_CHECK(c && c->kind == k && held(c), "an item placed into something else than a held container");
    FUZZ_CHECK(held(o) && o != c, "an item placed that the reader does not hold");
    complete(o);
    FUZZ_CHECK(i == c->filled && i < c->count, "items placed out of order or beyond the count");
    ++c->filled;
    take(c, o);
  }
  static void take(Node* parent, Node* o) {
    o->state = Node::State::Placed;
    parent->children.push_back(o);
  }
  static void drop(Node* o) {
    std::vector<Node*> todo{o};
    while (!todo.empty()) {
      Node* n = todo.back();
      todo.pop_back();
      n->state = Node::State::Released;
      todo.insert(todo.end(), n->children.begin(), n->children.end());
    }
  }

  std::span<const std::uint8_t> buf_;
  std::deque<Node> nodes_;  // a deque never moves its elements: Obj pointers stay valid
  std::vector<std::string> slots_;
  std::uint64_t fail_at_;
  std::uint64_t count_ = 0;
  bool failed_ = false;
};

std::string text_of(const Error& e) {
  return fuzz::message_of(e) + " (kind " + std::to_string(int(e.kind())) + ")";
}

template <bool kReserve>
void build(const fuzz::StreamInput& in, std::uint64_t fail_at, const Result<std::uint64_t>& checked) {
  using R = Reader<CheckBuilder<kReserve>>;
  CheckBuilder<kReserve> b(in.buffer, fail_at);
  {
    R r(b, in.buffer, in.max_depth);
    Node* v = r.read(in.offset);
    switch (r.outcome()) {
      case R::Outcome::Ok:
        FUZZ_CHECK(v != nullptr);
        FUZZ_CHECK(checked.has_value(), "built a stream that validate_stream refuses",
                   text_of(checked.error()));
        b.check_result(v);
        b.release(v);
        break;
      case R::Outcome::Malformed: {
        FUZZ_CHECK(v == nullptr);
        const Error e = r.take_error();
        FUZZ_CHECK(!checked.has_value(), "refused a stream that validate_stream accepts", text_of(e));
        FUZZ_CHECK(
            e.kind() == checked.error().kind() && fuzz::message_of(e) == fuzz::message_of(checked.error()),
            "a first error other than validate_stream's", text_of(e) + " | " + text_of(checked.error()));
        break;
      }
      case R::Outcome::Unfinished:
        FUZZ_CHECK(v == nullptr && kReserve,
                   "only a builder that reserves by count leaves a stream unfinished");
        FUZZ_CHECK(!checked.has_value(), "left unfinished a stream that validate_stream accepts");
        break;
      case R::Outcome::BuildFailed:
        FUZZ_CHECK(v == nullptr && b.failed(), "a build failure that the builder did not report");
        break;
    }
  }
  // The reader is gone: whatever it held has been handed back.
  b.check_all_released();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::StreamInput in;
  if (!fuzz::frame_stream(data, size, in)) return -1;
  Result<std::uint64_t> checked = validate_stream(in.buffer, in.offset, in.max_depth);
  if (checked) {
    FUZZ_CHECK(*checked == in.buffer.size(), "an accepted stream ends before the end of the buffer");
  } else {
    // Malformed input is a ValueError, invalid text a UnicodeDecodeError, a bad compressed text an
    // OSError; anything else (an internal failure above all) is a fault.
    const Error& e = checked.error();
    const ErrorKind k = e.kind();
    FUZZ_CHECK(k == ErrorKind::Value || k == ErrorKind::UnicodeDecode || k == ErrorKind::Os, text_of(e));
    if (k == ErrorKind::UnicodeDecode)
      FUZZ_CHECK(e.start() < e.end() && e.end() <= e.bytes().size(), "unicode error span outside its text");
  }
  // The unused high bits of the offset byte choose the builder: whether it reserves by count, and at
  // which of its values it fails (none, or the 1st, 2nd, 4th, ... 64th).
  const unsigned mode = data[0] < 0xF0 ? data[0] >> 4 : 0;
  const std::uint64_t fail_at = (mode >> 1) == 0 ? UINT64_MAX : (std::uint64_t{1} << ((mode >> 1) - 1)) - 1;
  if (mode & 1)
    build<true>(in, fail_at, checked);
  else
    build<false>(in, fail_at, checked);
  return 0;
}
