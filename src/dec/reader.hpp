// The decoder engine: one walk over a stream that checks every bound, the depth and the trailing bytes
// and hands each value to a builder as soon as it is read. No Python here: the builder decides what a
// value becomes (a Python object in the module, nothing at all in the validator of dec/validator.hpp,
// which the tests and fuzz targets of the core use).
//
// Nesting lives on an explicit stack of frames, so any depth that fits in memory is read without
// recursion. Each container kind has a loop of its own that reads its items until one of them is a
// container: that one is opened and filled by the same loop (a second instantiation that hands its own
// containers back instead of opening them), so the C stack never holds more than two fills.
//
// A builder B provides:
//   using Obj = <a pointer type>: what the builder makes. Null means the builder failed (and keeps
//     the reason); the values 1 and 2 are the reader's markers and never objects.
//   static constexpr bool kReservesByCount: containers are made at their declared size, so a count
//     that claims more items than bytes remain is refused before anything is made (the stream is
//     malformed; read() then ends as Unfinished and the caller finds the error with validate_stream).
//   static constexpr bool kZonesAfterCheck: a date-time with a zone key is made only once the whole
//     stream is known to be valid (its constructor may run Python code), unless the builder has an
//     optional bool zone_at_hand(zone) that says its zone is made without any.
//   Obj none(), boolean(bool), integer(int64_t), real(double), bytes(p, n), empty_text(),
//     empty(kind) (an empty container), container(kind, count);
//   Obj text(p, n, slot, stable), key_text(p, n, slot, stable): a text item (a dict key's for
//     key_text); kInvalidTextMarker when the bytes are not valid UTF-8. `slot` is the string cache
//     entry that the text becomes, or -1; `stable` says that the bytes outlive the call (they are
//     in the buffer, not an inflated text);
//   Obj cached_text(slot): a string cache reference;
//   void list_set(c, i, o), tuple_set(c, i, o); bool set_add(c, o), dict_set(c, k, v): hand the
//     items over (the builder takes them, also when it fails);
//   Obj date_time(kind, timestamp, offset, zone): zone is a text item of the builder's, or null;
//   void release(Obj): drops an object (null allowed).
// and optionally:
//   static constexpr bool kDictHook, with Obj dict_done(Obj c): every finished dict (empty ones too,
//     innermost first) is handed over and replaced by what this returns (null: failure). It runs
//     caller code, so it is called only once the whole stream is known to be valid.
//   static constexpr bool kTyped, with void at(i): item i of the innermost container comes next (a
//     builder that reads each item against a type); void zone_part(): the zone key of a date-time
//     comes next; Obj closed(kind, c): every container with items is handed over once whole and
//     replaced by what this returns (null: failure); empty ones are the builder's own (empty()).
//   static constexpr bool kHidesOpen, with void hide(Obj c), void show(Obj c) and
//     bool date_time_calls_out(bool zoned): a list or tuple is made at its size and filled in place,
//     its empty slots visible to any code that finds it (the interpreter's collector lists it from
//     birth). Such code runs only when the builder calls out (a dict hook; a date-time for which
//     date_time_calls_out() says so) or through what a call-out made (its methods, its finalizer),
//     which can only act while the containers open at that call-out are open. So before each
//     call-out, and before objects are dropped on a failure, every open list and tuple is hidden,
//     and shown again when it is whole. An inner fill leaves an item that may call out to the outer
//     fill, as it leaves a container: its own container is then never hidden, and only the outer
//     fills, which close few containers, look whether the one they close is.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>

#include "dec/validate.hpp"
#include "format/alloc.hpp"
#include "format/bytes.hpp"
#include "format/error.hpp"
#include "format/grammar.hpp"
#include "format/inflate.hpp"
#include "format/variant.hpp"
#include "format/varint.hpp"

namespace travix {

inline constexpr std::uintptr_t kOpenedMarker = 1;       // a frame was opened: go on with the top one
inline constexpr std::uintptr_t kInvalidTextMarker = 2;  // a text is not valid UTF-8

template <class Obj>
inline Obj marker(std::uintptr_t m) noexcept {
  return reinterpret_cast<Obj>(m);
}
// Null or a marker: anything but an object.
template <class Obj>
inline bool is_special(Obj o) noexcept {
  return reinterpret_cast<std::uintptr_t>(o) <= kInvalidTextMarker;
}

namespace reader_detail {
// The InvalidText fault of a text that the builder refused, with where its UTF-8 goes wrong.
[[gnu::cold]] Error invalid_text(const std::uint8_t* p, std::size_t len);
}  // namespace reader_detail

template <class B>
class Reader {
 public:
  using Obj = typename B::Obj;

  // How a read() that returned null ended.
  enum class Outcome : std::uint8_t {
    Ok,
    Malformed,    // the stream is malformed: take_error() has its first error
    BuildFailed,  // the builder failed (it holds the reason); the rest of the stream was not read
    Unfinished,   // the stream is certainly malformed, but its first error is still to be found
  };

  Reader(B& builder, std::span<const std::uint8_t> buffer, std::int32_t max_depth) noexcept
      : b_(builder),
        buf_(buffer.data()),
        n_(buffer.size()),
        max_depth_(max_depth),
        limit_(depth_limit(max_depth)),
        room_(open_containers_allowed(limit_)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    hide_open();
    for (std::size_t k = depth_; k-- > 0;) {
      if (frames_[k].kind == ValueKind::Dict) b_.release(frames_[k].key);
      b_.release(frames_[k].obj);
    }
    if (frames_ != inline_frames_) mem_free(frames_);
  }

  // Reads the item at `offset`, which must end exactly at the end of the buffer. Returns its value,
  // or null (see outcome()); the objects made on the way are then released with the reader.
  Obj read(std::uint64_t offset);

  // read(), with a failure settled in this one place: a malformed stream is reported with its first
  // error, whatever failed while building (a walk that stopped at the builder's failure, or short of
  // the stream's first error, is followed by a validation of the whole stream); otherwise the
  // builder's reason, taken from it before anything made is released (with the reader).
  Result<Obj> run(std::uint64_t offset)
    requires requires(B& b) { b.take_error(); };

  Outcome outcome() const noexcept { return outcome_; }
  Error take_error() { return std::move(*error_); }

  // Where the item being read when building failed sits: `step(kind, index, key)` for each enclosing
  // container from the outermost in, with the item's index in it (a dict counts its keys and values
  // alike: an even index is a key, an odd one a value, whose key is `key`). Valid until the reader
  // is destroyed.
  template <class F>
  void visit_open(F&& step) const {
    for (std::size_t k = 0; k < depth_; ++k) {
      const Frame& f = frames_[k];
      // The root and date-time parts have no place of their own.
      if (is_container(f.kind)) step(f.kind, f.i, f.kind == ValueKind::Dict ? f.key : Obj{});
    }
  }

 private:
  // What a frame holds open: a container (List to Dict), a date-time whose part is being read (the
  // date-time's kind), or the buffer itself, which holds one item (kRootFrame).
  static constexpr ValueKind kRootFrame = ValueKind::None;

  struct Frame {
    Obj obj;          // the container being filled (null for the root and a date-time part)
    Obj key;          // Dict: a key waiting for its value
    std::uint64_t i;  // items read (a dict's keys and values count one each)
    std::uint64_t n;  // items expected
    ValueKind kind;
    std::uint8_t part;  // a date-time: the part being read
  };

  static Obj opened() noexcept { return marker<Obj>(kOpenedMarker); }

  Obj fail(Error&& e) {
    error_.emplace(std::move(e));
    outcome_ = Outcome::Malformed;
    return nullptr;
  }
  Obj unfinished() {
    outcome_ = Outcome::Unfinished;
    return nullptr;
  }

  [[gnu::noinline]] bool grow_frames() noexcept;
  bool reserve_frames() noexcept {
    // A fill pushes at most two frames before it hands control back: a container and a date-time
    // part inside it.
    return cap_ - depth_ >= 2 || grow_frames();
  }
  Frame& top() noexcept { return frames_[depth_ - 1]; }
  // kHiding: the frame may be hidden (an outer fill's).
  template <bool kHiding>
  Obj close() noexcept {
    ++room_;
    Frame& f = frames_[--depth_];
    if constexpr (kHidesOpen && kHiding) {
      if (depth_ < hidden_) [[unlikely]] {
        hidden_ = depth_;
        if (f.kind == ValueKind::List || f.kind == ValueKind::Tuple) b_.show(f.obj);
      }
    }
    return f.obj;
  }

  static constexpr bool kHidesOpen = requires { requires B::kHidesOpen; };
  static constexpr bool kDictHook = requires { requires B::kDictHook; };
  static constexpr bool kTyped = requires { requires B::kTyped; };
  void at(std::uint64_t i) noexcept {
    if constexpr (kTyped) b_.at(i);
  }
  template <ValueKind K>
  Obj closed(Obj c) {
    if constexpr (kTyped)
      return b_.closed(K, c);
    else
      return c;
  }
  // Hides the open lists and tuples that are not hidden yet (see kHidesOpen); the hidden ones are
  // always the outermost frames.
  void hide_open() noexcept {
    if constexpr (kHidesOpen) {
      for (; hidden_ < depth_; ++hidden_) {
        const Frame& f = frames_[hidden_];
        if (f.kind == ValueKind::List || f.kind == ValueKind::Tuple) b_.hide(f.obj);
      }
    }
  }

  template <bool kInner, bool kKey>
  Obj item();
  Obj open(std::uint8_t tag);
  template <ValueKind K>
  Obj start(std::uint64_t count);
  Obj date_time(std::uint8_t tag);
  Obj open_part(ValueKind k, unsigned part);
  template <bool kKey>
  Obj make_text(const std::uint8_t* t, std::size_t len, bool stable);
  template <bool kKey>
  Obj short_text(std::uint8_t tag);
  template <bool kKey>
  [[gnu::noinline]] Obj sized_text(std::uint8_t tag);
  Obj cached_text(std::uint8_t tag);
  bool real(std::uint8_t tag, double& out);
  bool float8(double& out);
  bool scaled(std::uint8_t tag, double& out);
  bool any_float(std::uint8_t tag, double& out);
  bool cache_ref(std::uint8_t tag, unsigned filled, unsigned& i);
  bool float_ref(double& out);
  bool integer(std::uint8_t tag, std::int64_t& out);
  bool var_integer(std::uint8_t tag, std::int64_t& out);
  bool int_ref(std::int64_t& out);
  bool var_int(std::size_t q, VarInt& out);
  [[gnu::noinline]] bool inflate(const std::uint8_t* p, std::size_t len);
  [[gnu::noinline]] bool check_whole();
  bool zone_at_hand(Obj zone) {
    if constexpr (requires { b_.zone_at_hand(zone); })
      return b_.zone_at_hand(zone);
    else
      return false;
  }

  template <ValueKind K>
  bool add_item(Obj c, std::uint64_t i, Obj o);
  template <ValueKind K, bool kInner>
  Obj fill_items(Frame& f, Obj child);
  template <bool kInner>
  Obj fill_dict(Frame& f, Obj child);
  Obj fill_root(Frame& f, Obj child);
  Obj dict_closed(Obj c);
  Obj fill_part(Frame& f, Obj child);

  void offer_int(std::int64_t v) noexcept {
    if (ints_n_ < kCacheCapacity && int_enters_cache(v)) ints_[ints_n_++] = v;
  }
  void offer_float(double v) noexcept {
    if (floats_n_ < kCacheCapacity && float_enters_cache(v)) floats_[floats_n_++] = v;
  }

  B& b_;
  const std::uint8_t* const buf_;
  const std::size_t n_;
  std::size_t p_ = 0;
  std::uint64_t start_ = 0;
  const std::int32_t max_depth_;
  const std::uint32_t limit_;
  // How many more containers with items may open around the items read now (the depth rule).
  std::uint64_t room_;
  Outcome outcome_ = Outcome::Ok;
  bool known_valid_ = false;
  std::optional<Error> error_;

  Frame* frames_ = inline_frames_;
  std::size_t depth_ = 0;
  std::size_t cap_ = kInlineFrames;
  std::size_t hidden_ = 0;  // frames below this one are hidden (kHidesOpen)

  // The three caches of the stream. The string cache is only counted here: the builder keeps what
  // it made of each entry.
  unsigned ints_n_ = 0;
  unsigned floats_n_ = 0;
  unsigned strings_n_ = 0;
  std::int64_t ints_[kCacheCapacity];
  double floats_[kCacheCapacity];

  std::optional<Inflater> inflater_;  // set up on the first compressed text, reused for the others
  String inflated_;

  static constexpr std::size_t kInlineFrames = 16;
  Frame inline_frames_[kInlineFrames];
};

template <class B>
bool Reader<B>::grow_frames() noexcept {
  const std::size_t cap = cap_ * 2;
  auto* p = static_cast<Frame*>(mem_alloc(cap * sizeof(Frame)));
  if (!p) return false;
  std::memcpy(static_cast<void*>(p), frames_, depth_ * sizeof(Frame));
  if (frames_ != inline_frames_) mem_free(frames_);
  frames_ = p;
  cap_ = cap;
  return true;
}

template <class B>
auto Reader<B>::read(std::uint64_t offset) -> Obj {
  start_ = offset;
  if (offset >= n_) return fail(decoder_fault(Fault::NoItem, offset));
  p_ = static_cast<std::size_t>(offset);
  // The frame of the buffer itself, which holds exactly one item.
  frames_[depth_++] = Frame{nullptr, nullptr, 0, 1, kRootFrame, 0};
  Obj v = opened();
  for (;;) {
    if (!reserve_frames()) [[unlikely]] {
      // The item just finished is in no frame yet.
      hide_open();
      if (v != opened()) b_.release(v);
      throw std::bad_alloc();
    }
    Frame& f = top();
    switch (f.kind) {
      case ValueKind::List:
        v = fill_items<ValueKind::List, false>(f, v);
        break;
      case ValueKind::Tuple:
        v = fill_items<ValueKind::Tuple, false>(f, v);
        break;
      case ValueKind::Set:
        v = fill_items<ValueKind::Set, false>(f, v);
        break;
      case ValueKind::Dict:
        v = fill_dict<false>(f, v);
        break;
      case kRootFrame:
        v = fill_root(f, v);
        break;
      default:  // a date-time's kind: one of its parts is being read
        v = fill_part(f, v);
        break;
    }
    if (v == opened()) continue;
    if (!v) [[unlikely]] {
      if (outcome_ == Outcome::Ok) outcome_ = Outcome::BuildFailed;
      return nullptr;
    }
    if (depth_ == 0) break;
  }
  if (p_ < n_) {
    b_.release(v);
    return fail(decoder_fault(Fault::Unparsed, p_, n_ - p_, n_));
  }
  return v;
}

template <class B>
auto Reader<B>::run(std::uint64_t offset) -> Result<Obj>
  requires requires(B& b) { b.take_error(); }
{
  if (Obj v = read(offset)) return v;
  std::optional<Error> built;
  switch (outcome_) {
    case Outcome::Malformed:
      return take_error();
    case Outcome::BuildFailed:
      built.emplace(b_.take_error());
      if (known_valid_) return std::move(*built);
      break;
    case Outcome::Ok:
    case Outcome::Unfinished:
      break;
  }
  auto checked = validate_stream(std::span<const std::uint8_t>(buf_, n_), start_, max_depth_);
  if (!checked) return std::move(checked).error();
  if (built) return std::move(*built);
  return Error::internal("a stream refused as malformed passes the check");
}

template <class B>
inline bool Reader<B>::var_int(std::size_t q, VarInt& out) {
  if (q < n_ && buf_[q] < 0x80) [[likely]] {
    out = VarInt{buf_[q], 1};
    return true;
  }
  auto r = read_var_int(buf_, n_, q);
  if (!r) [[unlikely]] {
    fail(std::move(r).error());
    return false;
  }
  out = *r;
  return true;
}

// The value of a Float item at p_.
template <class B>
inline bool Reader<B>::float8(double& out) {
  const std::size_t q = p_ + 1;
  if (n_ - q < 8) [[unlikely]] {
    fail(decoder_fault(Fault::FloatCut, 8, n_ - q, q));
    return false;
  }
  out = load_be_double(buf_ + q);
  p_ = q + 8;
  offer_float(out);
  return true;
}

namespace reader_detail {

// Per code of the two float forms (Float, OptFloatPos0..6, OptFloatNeg0..6): the divisor of the
// scaled integer, and the sign bit of the value.
struct ScaledForms {
  double divisor[37];
  std::uint64_t sign[37];
};
inline constexpr ScaledForms kScaledForms = [] {
  ScaledForms f{};
  for (unsigned c = 0; c < 37; ++c) {
    const bool pos = c >= code(Variant::OptFloatPos0) && c <= code(Variant::OptFloatPos6);
    const bool neg = c >= code(Variant::OptFloatNeg0) && c <= code(Variant::OptFloatNeg6);
    f.divisor[c] = pos   ? kPow10[c - code(Variant::OptFloatPos0)]
                   : neg ? kPow10[c - code(Variant::OptFloatNeg0)]
                         : 1.0;
    f.sign[c] = neg ? std::uint64_t{1} << 63 : 0;
  }
  return f;
}();

// m / 10^d with the sign of the scaled form `tag` (a magnitude of 0 gives negative zero).
inline double scaled_value(std::uint8_t tag, double m) noexcept {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(m / kScaledForms.divisor[tag]) ^
                               kScaledForms.sign[tag]);
}

}  // namespace reader_detail

// The value of a scaled float item with code `tag` at p_.
template <class B>
inline bool Reader<B>::scaled(std::uint8_t tag, double& out) {
  const std::size_t q = p_ + 1;
  VarInt m;
  if (!var_int(q, m)) [[unlikely]]
    return false;
  p_ = q + m.len;
  out = reader_detail::scaled_value(tag, static_cast<double>(m.value));
  offer_float(out);
  return true;
}

// The value of a Float or scaled float item with code `tag` at p_.
//
// One path for both forms: which of them comes next follows the data (in measured data, a few values
// with six places or fewer among many with more), and separate cases of the item switch would make its
// jump mispredict at every change of form. Both readings are made from the same eight bytes and one is
// kept by masks: the 8-byte float, and the scaled value of a var_int of up to four bytes (28 bits:
// six places up to 268, two up to 2.6 million). Items too close to the end for the load, and longer
// var_ints, take the separate paths, with their errors.
template <class B>
[[gnu::always_inline]] inline bool Reader<B>::any_float(std::uint8_t tag, double& out) {
  const std::size_t q = p_ + 1;
  const bool is8 = tag == code(Variant::Float);
  if constexpr (std::endian::native != std::endian::little) return is8 ? float8(out) : scaled(tag, out);
  if (n_ - q < 8) [[unlikely]]
    return is8 ? float8(out) : scaled(tag, out);
  const std::uint64_t w = load_u64(buf_ + q);
  // The var_int: the bytes up to the first without its high bit, seven bits from each.
  const auto low = static_cast<std::uint32_t>(w);
  const std::uint32_t stops = ~low & 0x80808080u;
  // One test for both conditions: the bytes of an 8-byte float must not decide a branch.
  if ((stops | static_cast<std::uint32_t>(is8)) == 0) [[unlikely]]
    return scaled(tag, out);
  const std::uint32_t first_stop = stops | 0x80000000u;  // for an 8-byte float, any value will do
  std::uint32_t m = low & (first_stop ^ (first_stop - 1)) & 0x7F7F7F7Fu;
  m = (m & 0x007F007Fu) | ((m & 0x7F007F00u) >> 1);
  m = (m & 0x00003FFFu) | ((m & 0x3FFF0000u) >> 2);
  const auto len = static_cast<std::size_t>(std::countr_zero(first_stop) + 1) >> 3;
  const auto scaled_bits = std::bit_cast<std::uint64_t>(
      reader_detail::scaled_value(tag, static_cast<double>(static_cast<std::int32_t>(m))));
  const std::uint64_t keep8 = 0 - static_cast<std::uint64_t>(is8);
  p_ = q + ((8 & keep8) | (len & ~keep8));
  out = std::bit_cast<double>((std::byteswap(w) & keep8) | (scaled_bits & ~keep8));
  offer_float(out);
  return true;
}

// The entry index of the cache reference item with code `tag` at p_, into a cache that holds `filled`
// entries; p_ moves past the item. False after failing.
template <class B>
[[gnu::always_inline]] inline bool Reader<B>::cache_ref(std::uint8_t tag, unsigned filled, unsigned& i) {
  const std::size_t q = p_ + 1;
  if (q >= n_) [[unlikely]] {
    fail(decoder_fault(missing_cache_index_fault(kind_of_code(tag)), q));
    return false;
  }
  i = buf_[q];
  if (i >= filled) [[unlikely]] {
    fail(decoder_fault(cache_miss_fault(kind_of_code(tag)), i));
    return false;
  }
  p_ = q + 1;
  return true;
}

// The value of a FloatCacheRef item at p_.
template <class B>
inline bool Reader<B>::float_ref(double& out) {
  unsigned i;
  if (!cache_ref(code(Variant::FloatCacheRef), floats_n_, i)) [[unlikely]]
    return false;
  out = floats_[i];
  return true;
}

// The value of a Float-kind item with code `tag` at p_.
template <class B>
bool Reader<B>::real(std::uint8_t tag, double& out) {
  switch (tag) {
    case code(Variant::FloatZero):
      ++p_;
      out = 0.0;
      return true;
    case code(Variant::Float):
      return float8(out);
    case code(Variant::FloatCacheRef):
      return float_ref(out);
    default:
      return scaled(tag, out);
  }
}

// The value of a PositiveInt or NegativeInt item at p_.
template <class B>
inline bool Reader<B>::var_integer(std::uint8_t tag, std::int64_t& out) {
  const std::size_t q = p_ + 1;
  VarInt m;
  if (!var_int(q, m)) [[unlikely]]
    return false;
  p_ = q + m.len;
  // Magnitudes beyond 2^63 - 1 wrap as two's complement: the writer never sends them, and reading
  // them must not fail.
  out = static_cast<std::int64_t>(tag == code(Variant::PositiveInt) ? m.value : 0 - m.value);
  offer_int(out);
  return true;
}

// The value of an IntCacheRef item at p_.
template <class B>
inline bool Reader<B>::int_ref(std::int64_t& out) {
  unsigned i;
  if (!cache_ref(code(Variant::IntCacheRef), ints_n_, i)) [[unlikely]]
    return false;
  out = ints_[i];
  return true;
}

// The value of an Int-kind item with code `tag` at p_.
template <class B>
bool Reader<B>::integer(std::uint8_t tag, std::int64_t& out) {
  switch (tag) {
    case code(Variant::PositiveInt):
    case code(Variant::NegativeInt):
      return var_integer(tag, out);
    case code(Variant::IntCacheRef):
      return int_ref(out);
    default:
      ++p_;
      out = tag == code(Variant::IntZero) ? 0 : small_int_value(tag);
      return true;
  }
}

template <class B>
bool Reader<B>::inflate(const std::uint8_t* p, std::size_t len) {
  if (!inflater_) inflater_.emplace();
  Status s = inflater_->inflate(p, len, inflated_);
  if (!s) {
    fail(std::move(s).error());
    return false;
  }
  return true;
}

// The text item of `len` bytes at t: a string cache entry when it qualifies, and the builder's str.
template <class B>
template <bool kKey>
inline auto Reader<B>::make_text(const std::uint8_t* t, std::size_t len, bool stable) -> Obj {
  const int slot =
      strings_n_ < kCacheCapacity && string_enters_cache(len) ? static_cast<int>(strings_n_++) : -1;
  Obj o = kKey ? b_.key_text(t, len, slot, stable) : b_.text(t, len, slot, stable);
  if (o == marker<Obj>(kInvalidTextMarker)) [[unlikely]]
    return fail(reader_detail::invalid_text(t, len));
  return o;
}

// A short-form string item at p_.
template <class B>
template <bool kKey>
inline auto Reader<B>::short_text(std::uint8_t tag) -> Obj {
  const std::size_t q = p_ + 1;
  const std::size_t len = item_code(tag).short_len;
  [[assume(len >= 1 && len <= 15)]];
  if (len > n_ - q) [[unlikely]]
    return fail(decoder_fault(Fault::ShortStringCut, len, n_ - q));
  p_ = q + len;
  return make_text<kKey>(buf_ + q, len, true);
}

// A String or CompressedString item at p_.
template <class B>
template <bool kKey>
auto Reader<B>::sized_text(std::uint8_t tag) -> Obj {
  const std::size_t q = p_ + 1;
  VarInt m;
  if (!var_int(q, m)) [[unlikely]]
    return nullptr;
  const std::size_t s = q + m.len;
  if (m.value > n_ - s) [[unlikely]]
    return fail(decoder_fault(Fault::StringCut, m.value, n_ - s, s));
  std::size_t len = static_cast<std::size_t>(m.value);
  p_ = s + len;
  const std::uint8_t* t = buf_ + s;
  if (tag == code(Variant::CompressedString)) {
    if (!inflate(t, len)) return nullptr;
    return make_text<kKey>(reinterpret_cast<const std::uint8_t*>(inflated_.data()), inflated_.size(), false);
  }
  return make_text<kKey>(t, len, true);
}

template <class B>
inline auto Reader<B>::cached_text(std::uint8_t tag) -> Obj {
  unsigned i;
  if (!cache_ref(tag, strings_n_, i)) [[unlikely]]
    return nullptr;
  return b_.cached_text(i);
}

// The next item of the innermost frame. Returns its value, null on failure, or opened() when the item
// opened a frame (in an inner fill, a container is left to the outer one: nothing is read then).
template <class B>
template <bool kInner, bool kKey>
[[gnu::always_inline]] inline auto Reader<B>::item() -> Obj {
  if (p_ >= n_) [[unlikely]]
    return fail(decoder_fault(Fault::NoItem, p_));
  const std::uint8_t tag = buf_[p_];
  switch (tag) {
    case code(Variant::OptString1)... code(Variant::OptString15):
      return short_text<kKey>(tag);
    case code(Variant::String):
    case code(Variant::CompressedString):
      return sized_text<kKey>(tag);
    case code(Variant::StringCacheRef):
      return cached_text(tag);
    case code(Variant::None):
      ++p_;
      return b_.none();
    case code(Variant::True):
      ++p_;
      return b_.boolean(true);
    case code(Variant::False):
      ++p_;
      return b_.boolean(false);
    case code(Variant::EmptyString):
      ++p_;
      return b_.empty_text();
    case code(Variant::EmptyList):
      ++p_;
      return b_.empty(ValueKind::List);
    case code(Variant::EmptyTuple):
      ++p_;
      return b_.empty(ValueKind::Tuple);
    case code(Variant::EmptySet):
      ++p_;
      return b_.empty(ValueKind::Set);
    case code(Variant::EmptyDict):
      if constexpr (kInner && kHidesOpen && kDictHook) return opened();
      ++p_;
      return dict_closed(b_.empty(ValueKind::Dict));
    case code(Variant::IntZero):
      ++p_;
      return b_.integer(0);
    case code(Variant::OptInt1000)... code(Variant::OptInt100):
      ++p_;
      return b_.integer(small_int_value(tag));
    case code(Variant::PositiveInt):
    case code(Variant::NegativeInt): {
      std::int64_t v;
      if (!var_integer(tag, v)) [[unlikely]]
        return nullptr;
      return b_.integer(v);
    }
    case code(Variant::IntCacheRef): {
      std::int64_t v;
      if (!int_ref(v)) [[unlikely]]
        return nullptr;
      return b_.integer(v);
    }
    case code(Variant::FloatZero):
      ++p_;
      return b_.real(0.0);
    case code(Variant::Float):
    case code(Variant::OptFloatPos0)... code(Variant::OptFloatPos6):
    case code(Variant::OptFloatNeg0)... code(Variant::OptFloatNeg6): {
      double d;
      if (!any_float(tag, d)) [[unlikely]]
        return nullptr;
      return b_.real(d);
    }
    case code(Variant::FloatCacheRef): {
      double d;
      if (!float_ref(d)) [[unlikely]]
        return nullptr;
      return b_.real(d);
    }
    case code(Variant::EmptyBytes):
      ++p_;
      return b_.bytes(buf_ + p_, 0);
    case code(Variant::Bytes): {
      const std::size_t q = p_ + 1;
      VarInt m;
      if (!var_int(q, m)) [[unlikely]]
        return nullptr;
      const std::size_t s = q + m.len;
      if (m.value > n_ - s) [[unlikely]]
        return fail(decoder_fault(Fault::BytesCut, m.value, n_ - s, s));
      p_ = s + static_cast<std::size_t>(m.value);
      return b_.bytes(buf_ + s, static_cast<std::size_t>(m.value));
    }
    case code(Variant::List):
    case code(Variant::Tuple):
    case code(Variant::Set):
    case code(Variant::Dict):
    case code(Variant::OptTuple2)... code(Variant::OptTuple5):
    case code(Variant::OptList1)... code(Variant::OptList10):
      if constexpr (kInner)
        return opened();
      else
        return open(tag);
    case code(Variant::DateTime):
    case code(Variant::DateTimeOffset):
    case code(Variant::DateTimeIana):
      if constexpr (kInner && kHidesOpen) {
        if (b_.date_time_calls_out(tag == code(Variant::DateTimeIana))) return opened();
      }
      return date_time(tag);
    default:
      // The offset is a fact the words leave out: the companion names it.
      return fail(decoder_fault(Fault::UnknownTag, tag, p_));
  }
}

// Opens the container at p_ and fills it as far as its items are not containers themselves.
template <class B>
auto Reader<B>::open(std::uint8_t tag) -> Obj {
  const std::size_t q = p_ + 1;
  if (tag >= code(Variant::OptList1)) {
    p_ = q;
    return start<ValueKind::List>(item_code(tag).short_len);
  }
  if (tag >= code(Variant::OptTuple2)) {
    p_ = q;
    return start<ValueKind::Tuple>(item_code(tag).short_len);
  }
  VarInt m;
  if (!var_int(q, m)) [[unlikely]]
    return nullptr;
  p_ = q + m.len;
  switch (tag) {
    case code(Variant::List):
      return m.value ? start<ValueKind::List>(m.value) : b_.empty(ValueKind::List);
    case code(Variant::Tuple):
      return m.value ? start<ValueKind::Tuple>(m.value) : b_.empty(ValueKind::Tuple);
    case code(Variant::Set):
      return m.value ? start<ValueKind::Set>(m.value) : b_.empty(ValueKind::Set);
    default:
      return m.value ? start<ValueKind::Dict>(m.value) : dict_closed(b_.empty(ValueKind::Dict));
  }
}

// A container of kind K with `count` items, at least one, whose first item is at p_.
template <class B>
template <ValueKind K>
inline auto Reader<B>::start(std::uint64_t count) -> Obj {
  if (room_ == 0) [[unlikely]]
    // The explainer meets the fault at the first item, one level below the limit, at p_: the fault's
    // facts name that item too.
    return fail(decoder_fault(Fault::Depth, limit_, std::uint64_t{limit_} + 1, p_));
  // Every item takes at least one byte.
  const std::uint64_t items = K != ValueKind::Dict ? count : count > UINT64_MAX / 2 ? UINT64_MAX : count * 2;
  if constexpr (B::kReservesByCount) {
    if (items > n_ - p_) [[unlikely]]
      return unfinished();
  }
  Obj c = b_.container(K, count);
  if (!c) [[unlikely]]
    return nullptr;
  --room_;
  Frame& f = frames_[depth_++];
  f.obj = c;
  f.i = 0;
  f.n = items;
  if constexpr (K == ValueKind::List) {
    f.kind = ValueKind::List;
    return fill_items<ValueKind::List, true>(f, opened());
  } else if constexpr (K == ValueKind::Tuple) {
    f.kind = ValueKind::Tuple;
    return fill_items<ValueKind::Tuple, true>(f, opened());
  } else if constexpr (K == ValueKind::Set) {
    f.kind = ValueKind::Set;
    return fill_items<ValueKind::Set, true>(f, opened());
  } else {
    f.key = nullptr;
    f.kind = ValueKind::Dict;
    return fill_dict<true>(f, opened());
  }
}

// A date-time whose parts are of the kinds it expects is read here whole. A part of another kind may
// be anything, a container included, and is refused only once it has been read: it gets a frame.
template <class B>
auto Reader<B>::date_time(std::uint8_t tag) -> Obj {
  const ValueKind k = kind_of_code(tag);
  ++p_;
  if (p_ >= n_) [[unlikely]]
    return fail(decoder_fault(Fault::NoItem, p_));
  std::uint8_t t = buf_[p_];
  if (kind_of_code(t) != date_time_part_kind(k, 0)) [[unlikely]]
    return open_part(k, 0);
  double timestamp;
  if (!real(t, timestamp)) [[unlikely]]
    return nullptr;
  std::int32_t offset = 0;
  Obj zone = nullptr;
  if (date_time_parts(k) > 1) {
    if (p_ >= n_) [[unlikely]]
      return fail(decoder_fault(Fault::NoItem, p_));
    t = buf_[p_];
    if (kind_of_code(t) != date_time_part_kind(k, 1)) [[unlikely]]
      return open_part(k, 1);
    if (k == ValueKind::DateTimeOffset) {
      std::int64_t v;
      if (!integer(t, v)) [[unlikely]]
        return nullptr;
      offset = date_time_offset(v);
    } else {
      if constexpr (kTyped) b_.zone_part();
      zone = t == code(Variant::StringCacheRef) ? cached_text(t)
             : t == code(Variant::EmptyString)  ? (++p_, b_.empty_text())
             : t >= code(Variant::OptString1)   ? short_text<false>(t)
                                                : sized_text<false>(t);
      if (is_special(zone)) [[unlikely]]
        return nullptr;
      if constexpr (B::kZonesAfterCheck) {
        bool valid;
        try {
          valid = known_valid_ || zone_at_hand(zone) || check_whole();
        } catch (...) {
          b_.release(zone);
          throw;
        }
        if (!valid) {
          b_.release(zone);
          return nullptr;
        }
      }
    }
  }
  if constexpr (kHidesOpen) {
    if (b_.date_time_calls_out(zone != nullptr)) hide_open();
  }
  return b_.date_time(k, timestamp, offset, zone);
}

template <class B>
auto Reader<B>::open_part(ValueKind k, unsigned part) -> Obj {
  frames_[depth_++] = Frame{nullptr, nullptr, 0, 1, k, static_cast<std::uint8_t>(part)};
  return opened();
}

template <class B>
bool Reader<B>::check_whole() {
  auto r = validate_stream(std::span<const std::uint8_t>(buf_, n_), start_, max_depth_);
  if (!r) {
    fail(std::move(r).error());
    return false;
  }
  known_valid_ = true;
  return true;
}

// The fills: the loop of one container kind. `child` is a finished item to take first, or opened()
// when there is none. An outer fill (kInner false, run from read()) opens the containers among the
// items; an inner one (run from open()) returns at the first of them, which read() then hands to an
// outer fill. Each returns the finished container with its frame closed, opened() with the frame's
// progress saved, or null.
// Item i of a list, tuple or set being filled; only a set can refuse one (an unhashable member).
template <class B>
template <ValueKind K>
[[gnu::always_inline]] inline bool Reader<B>::add_item(Obj c, std::uint64_t i, Obj o) {
  if constexpr (K == ValueKind::List) {
    b_.list_set(c, i, o);
    return true;
  } else if constexpr (K == ValueKind::Tuple) {
    b_.tuple_set(c, i, o);
    return true;
  } else {
    return b_.set_add(c, o);
  }
}

// The fill of a list, a tuple or a set (K), one loop each. Inlined where it starts: most lists are
// short (canada's are coordinate pairs), and a call per list measured 1-2% of the decode.
template <class B>
template <ValueKind K, bool kInner>
[[gnu::always_inline]] inline auto Reader<B>::fill_items(Frame& f, Obj child) -> Obj {
  Obj c = f.obj;
  std::uint64_t i = f.i;
  const std::uint64_t n = f.n;
  if (!kInner && child != opened()) {
    if (!add_item<K>(c, i, child)) [[unlikely]]
      return nullptr;
    ++i;
  }
  for (; i < n; ++i) {
    at(i);
    Obj o = item<kInner, false>();
    if (is_special(o)) [[unlikely]] {
      f.i = i;
      return o;
    }
    if (!add_item<K>(c, i, o)) [[unlikely]]
      return nullptr;
  }
  return closed<K>(close<!kInner>());
}

// The fill of a dict, inlined as the other fills are (citm_catalog: 1% fewer instructions).
template <class B>
template <bool kInner>
[[gnu::always_inline]] inline auto Reader<B>::fill_dict(Frame& f, Obj child) -> Obj {
  Obj c = f.obj;
  std::uint64_t i = f.i;
  const std::uint64_t n = f.n;
  Obj k;
  if constexpr (!kInner) {
    if (child != opened()) {
      if ((i & 1) == 0) {
        // The child is a key: its value comes next.
        k = child;
        ++i;
        goto value;
      }
      k = f.key;
      f.key = nullptr;
      if (!b_.dict_set(c, k, child)) [[unlikely]]
        return nullptr;
      ++i;
    } else if (i & 1) {
      // Back to a value that is a container, not opened yet.
      k = f.key;
      goto value;
    }
  }
  // A key waiting for its value is the frame's while the value is read: the value may be read in
  // another frame, and a failure or an exception (out of memory) on the way leaves the key for the
  // reader to release.
  while (i < n) {
    at(i);
    k = item<kInner, true>();
    if (is_special(k)) [[unlikely]] {
      f.i = i;
      return k;
    }
    ++i;
  [[maybe_unused]] value:
    f.key = k;
    at(i);
    Obj v = item<kInner, false>();
    if (is_special(v)) [[unlikely]] {
      f.i = i;
      return v;
    }
    f.key = nullptr;
    if (!b_.dict_set(c, k, v)) [[unlikely]]
      return nullptr;
    ++i;
  }
  return dict_closed(closed<ValueKind::Dict>(close<!kInner>()));
}

// A finished dict, through the builder's hook where it has one.
template <class B>
[[gnu::always_inline]] inline auto Reader<B>::dict_closed(Obj c) -> Obj {
  if constexpr (kDictHook) {
    if (!c) [[unlikely]]
      return c;
    if (!known_valid_ && !check_whole()) [[unlikely]] {
      b_.release(c);
      return nullptr;
    }
    hide_open();
    return b_.dict_done(c);
  } else {
    return c;
  }
}

template <class B>
auto Reader<B>::fill_root(Frame&, Obj child) -> Obj {
  if (child == opened()) {
    child = item<false, false>();
    if (is_special(child)) return child;
  }
  --depth_;
  if (depth_ < hidden_) hidden_ = depth_;
  return child;
}

// A date-time part of the wrong kind: read whole, then refused.
template <class B>
auto Reader<B>::fill_part(Frame& f, Obj child) -> Obj {
  if (child == opened()) {
    child = item<false, false>();
    if (is_special(child)) return child;
  }
  hide_open();
  b_.release(child);
  return fail(decoder_fault(date_time_part_fault(f.kind, f.part)));
}

}  // namespace travix
