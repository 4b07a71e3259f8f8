// The builder of Python objects for the reader (dec/reader.hpp), and the decoding entry that runs it.
//
// Texts: short ASCII texts are copied into a str made at their size, others go through the
// interpreter's UTF-8 decoder; the exact position of invalid UTF-8 is found by the reader only when a
// text fails. A text that recurs (a string cache reference, or a dict key written in full again, as
// the writer does once its cache is full, or a long non-ASCII value text written in full again) is
// made from the str of its first occurrence: in the default
// mode as a new str with the first one's code units and, once a dict insertion has computed it, its
// hash, so that the copy goes into its dict without being hashed again; in the shared mode as that
// same str.
#pragma once

#include <cstring>
#include <deque>
#include <optional>
#include <utility>

#include "dec/py_key_cache.hpp"
#include "dec/reader.hpp"
#include "pyapi/pyref.hpp"

namespace travix {

namespace py_build {

// The code units of a compact str, without the checks of PyUnicode_DATA.
inline void* compact_data(PyObject* s) noexcept {
  auto* a = reinterpret_cast<PyASCIIObject*>(s);
  return a->state.ascii ? static_cast<void*>(a + 1)
                        : static_cast<void*>(reinterpret_cast<PyCompactUnicodeObject*>(s) + 1);
}

// The str of a text that is not short ASCII, through the interpreter's decoder; the invalid-text
// marker when the bytes are not valid UTF-8.
PyObject* decode_text(const std::uint8_t* p, std::size_t n);

// The str of a text. One-character strs come from the interpreter's own table, as its decoder gives
// them.
inline PyObject* make_str(const std::uint8_t* p, std::size_t n) {
  if (n <= 16 && short_ascii(p, n)) {
    if (n == 1) return PyUnicode_FromOrdinal(p[0]);
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 0x7F);
    if (s) [[likely]]
      copy_bytes(reinterpret_cast<PyASCIIObject*>(s) + 1, p, n);
    return s;
  }
  return decode_text(p, n);
}

// copy_str for whatever clone_ascii does not take (one-character and non-ASCII texts; every text where
// the str layout is not the one clone_ascii knows).
PyObject* copy_other(PyObject*& first);

// A copy of a compact ASCII str, header included, made in one allocation as PyUnicode_New would make
// it: the str's layout is the 3.14 interpreter's own (with the GIL; the free-threaded header differs),
// and only the header fields that say how the object came to be (its reference count, whether it is
// interned or static) are set anew. This costs about half of PyUnicode_New and a copy.
#if !defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030E0000 && PY_VERSION_HEX < 0x030F0000
inline constexpr bool kCloneAscii = true;

inline PyObject* clone_ascii(PyObject* first, std::size_t len) {
  auto* s = static_cast<PyObject*>(PyObject_Malloc(sizeof(PyASCIIObject) + len + 1));
  if (!s) [[unlikely]]
    return PyErr_NoMemory();
  std::memcpy(s, first, sizeof(PyASCIIObject));
  copy_bytes(reinterpret_cast<PyASCIIObject*>(s) + 1, reinterpret_cast<PyASCIIObject*>(first) + 1, len + 1);
  auto* a = reinterpret_cast<PyASCIIObject*>(s);
  a->state.interned = SSTATE_NOT_INTERNED;
  a->state.statically_allocated = 0;
  return PyObject_Init(s, &PyUnicode_Type);
}
#else
inline constexpr bool kCloneAscii = false;

inline PyObject* clone_ascii(PyObject*, std::size_t) { return nullptr; }
#endif

// A new str equal to `first`, the str of the same text made earlier, with its hash once it has one.
// When `first` has no hash yet, the copy takes its place, in case the copy is hashed as a dict key
// before later copies are made.
inline PyObject* copy_str(PyObject*& first) {
  const auto* a = reinterpret_cast<const PyASCIIObject*>(first);
  const auto len = static_cast<std::size_t>(a->length);
  if (kCloneAscii && a->state.ascii && a->state.compact && len > 1) [[likely]] {
    PyObject* s = clone_ascii(first, len);
    if (s && a->hash == -1) Py_SETREF(first, Py_NewRef(s));
    return s;
  }
  return copy_other(first);
}
// The same out of line, for callers whose own loop is large already.
[[gnu::noinline]] inline PyObject* copy_str_outline(PyObject*& first) { return copy_str(first); }

// datetime.fromtimestamp(timestamp, tz) through the datetime C API; takes the reference to `zone_key`.
// `zone`: zoneinfo.ZoneInfo(zone_key) when it is known already (date_time::cached_zone()), else null.
// Null with the exception raised on failure.
PyObject* make_date_time(ValueKind k, double timestamp, std::int32_t offset, PyObject* zone_key,
                         PyObject* zone = nullptr);

// date_time::cached_zone(): zoneinfo.ZoneInfo(key) without the call, borrowed, or null.
PyObject* cached_zone(PyObject* key) noexcept;

// The first str of each text that the builder remembers (the dict keys written in full, up to kMaxLen
// bytes; the long non-ASCII value texts), the first kMaxEntries distinct ones, found by the text's
// bytes. Bytes in the buffer stay valid for the whole call; inflated ones are copied.
class TextMemo {
 public:
  static constexpr std::size_t kMaxLen = kStringCacheMaxLen;
  static constexpr std::size_t kMaxEntries = 4096;

  // A text as two words that, with its length, determine a text of up to 16 bytes (of a longer one,
  // its first and last 8 bytes), and its hash.
  struct Key {
    std::uint64_t a, b, h;
  };
  static Key key(const std::uint8_t* p, std::size_t n) noexcept {
    const auto [a, b] = short_run_words(p, n);
    return Key{a, b, (a ^ (b << 29 | b >> 35) ^ n) * 0x9E3779B97F4A7C15ull};
  }

  TextMemo() noexcept = default;
  TextMemo(const TextMemo&) = delete;
  TextMemo& operator=(const TextMemo&) = delete;
  // A memo that remembered nothing (most of them, now that short keys come from the key cache)
  // costs its caller no call.
  ~TextMemo() {
    if (count_ != 0 || owned_) [[unlikely]]
      drop();
  }

  // The slot holding the first str of the text, or null.
  PyObject** find(const std::uint8_t* p, std::size_t n, const Key& k) noexcept {
    if (!index_) [[unlikely]]
      return scan(p, n, k);
    for (std::uint32_t pos = static_cast<std::uint32_t>(k.h >> 40) & mask_;; pos = (pos + 1) & mask_) {
      const std::uint32_t e = index_[pos];
      if (e == 0) return nullptr;
      Entry& x = entries_[e - 1];
      if (same(x, p, n, k)) return &x.first;
    }
  }

  // Remembers `s` (a new reference is taken) as the first str of the text, while there is room.
  void add(const std::uint8_t* p, std::size_t n, const Key& k, PyObject* s, bool stable) noexcept;

 private:
  struct Entry {
    std::uint64_t a, b;
    std::uint64_t len;
    const std::uint8_t* p;
    PyObject* first;
  };
  static bool same(const Entry& x, const std::uint8_t* p, std::size_t n, const Key& k) noexcept {
    return x.a == k.a && x.b == k.b && x.len == n && (n <= 16 || std::memcmp(x.p + 8, p + 8, n - 16) == 0);
  }
  // Up to kScanned entries, the memo is searched by a scan of its entries, which sit in the memo
  // itself: a small message (a few keys) makes no table and allocates nothing.
  PyObject** scan(const std::uint8_t* p, std::size_t n, const Key& k) noexcept {
    for (std::uint32_t e = 0; e < count_; ++e)
      if (same(entries_[e], p, n, k)) return &entries_[e].first;
    return nullptr;
  }
  void rehash(std::uint32_t slots);
  [[gnu::noinline]] void drop() noexcept;

  static constexpr std::uint32_t kScanned = 8;
  Entry* entries_ = inline_entries_;
  std::uint32_t count_ = 0;
  std::uint32_t capacity_ = kScanned;
  std::uint32_t* index_ = nullptr;  // 0: free, else the entry's number + 1; none while scanned
  std::uint32_t mask_ = 0;
  // Copies of the texts that are not in the buffer (inflated ones), made on the first.
  std::optional<std::deque<String, Allocator<String>>> owned_;
  Entry inline_entries_[kScanned];
};

}  // namespace py_build

// The reader's builder of Python objects. Failures take the decoder's fast lane (format/error.hpp): a
// made object that is null is a failure, whose reason is the exception raised in the interpreter, as
// with the C API it calls (its own failures are raised the same way), until take_error().
//
// kObjectHook: every finished dict is handed to the caller's `object_hook` and replaced by what it
// returns (the companion's loads); a builder without one has no such step at all.
template <bool kShared, bool kObjectHook = false>
class PyBuilder {
 public:
  using Obj = PyObject*;
  static constexpr bool kReservesByCount = true;
  static constexpr bool kZonesAfterCheck = true;
  static constexpr bool kDictHook = kObjectHook;
  static constexpr bool kHidesOpen = true;

  PyBuilder() noexcept {}
  explicit PyBuilder(PyObject* object_hook) noexcept
    requires kObjectHook
      : object_hook_(object_hook) {}
  PyBuilder(const PyBuilder&) = delete;
  PyBuilder& operator=(const PyBuilder&) = delete;
  ~PyBuilder() {
    for (unsigned i = 0; i < firsts_; ++i) Py_DECREF(first_[i]);
  }

  Obj none() noexcept { return Py_NewRef(Py_None); }
  Obj boolean(bool v) noexcept { return Py_NewRef(v ? Py_True : Py_False); }
  Obj integer(std::int64_t v) { return PyLong_FromLongLong(v); }
  Obj real(double v) { return PyFloat_FromDouble(v); }
  Obj bytes(const std::uint8_t* p, std::size_t n) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n));
  }
  Obj empty_text() { return PyUnicode_New(0, 0x7F); }
  Obj empty(ValueKind k) { return container(k, 0); }
  Obj container(ValueKind k, std::uint64_t count) {
    switch (k) {
      case ValueKind::List:
        return PyList_New(static_cast<Py_ssize_t>(count));
      case ValueKind::Tuple:
        return PyTuple_New(static_cast<Py_ssize_t>(count));
      case ValueKind::Set:
        return PySet_New(nullptr);
      // Not _PyDict_NewPresized: it makes a table for keys of any type, which a dict of str keys (the
      // common case) keeps for good, larger and slower than the compact table PyDict_New grows into.
      default:
        return PyDict_New();
    }
  }

  Obj text(const std::uint8_t* p, std::size_t n, int slot, bool stable) {
    PyObject* s = n > 16 && stable ? long_text(p, n) : py_build::make_str(p, n);
    if (slot >= 0 && !is_special(s)) remember(slot, s);
    return s;
  }

  // Value texts past 16 bytes are looked up among the non-ASCII ones seen before: decoding those is
  // what costs (a retweet repeats its text in full once the string cache has filled), while copying
  // an ASCII text saves little over its decoding, and long ASCII texts (links) often share their
  // first and last words, which would make every look-up compare bytes.
  [[gnu::noinline]] Obj long_text(const std::uint8_t* p, std::size_t n) {
    const py_build::TextMemo::Key k = py_build::TextMemo::key(p, n);
    if (PyObject** first = texts_.find(p, n, k)) return repeat(*first);
    PyObject* s = py_build::decode_text(p, n);
    if (!is_special(s) && !reinterpret_cast<PyASCIIObject*>(s)->state.ascii) texts_.add(p, n, k, s, true);
    return s;
  }

  // Dict keys written in full go through the memo: a key that recurs after the string cache has
  // filled (the writer then writes it in full) is copied or shared instead of decoded again. In the
  // shared mode with a key cache, short keys come from the cache first, kept across calls; the memo
  // then holds only the keys the cache has no room for.
  Obj key_text(const std::uint8_t* p, std::size_t n, int slot, bool stable) {
    // Texts of up to 16 bytes, found by their words alone, are the common case.
    if (n <= 16) {
      const py_build::TextMemo::Key k = py_build::TextMemo::key(p, n);
      if constexpr (kShared) {
        if (key_cache_) [[likely]] {
          if (PyObject* s = key_cache_->find(n, RunWords{k.a, k.b}, k.h)) [[likely]] {
            if (slot >= 0) remember(slot, s);
            return s;
          }
          // Out of line: the reader's loop keeps only the look-up above.
          return memo_key(p, n, k, slot, stable);
        }
      }
      if (PyObject** first = keys_.find(p, n, k)) [[likely]] {
        // The bytes equal a text that was valid.
        PyObject* s = repeat<true>(*first);
        if (slot >= 0 && s) remember(slot, s);
        return s;
      }
    }
    return new_key(p, n, slot, stable);
  }

  [[gnu::noinline]] Obj memo_key(const std::uint8_t* p, std::size_t n, const py_build::TextMemo::Key& k,
                                 int slot, bool stable) {
    if (PyObject** first = keys_.find(p, n, k)) {
      PyObject* s = repeat<true>(*first);
      if (slot >= 0 && s) remember(slot, s);
      return s;
    }
    return new_key(p, n, slot, stable);
  }

  [[gnu::noinline]] Obj new_key(const std::uint8_t* p, std::size_t n, int slot, bool stable) {
    PyObject* s;
    if (n <= py_build::TextMemo::kMaxLen) {
      const py_build::TextMemo::Key k = py_build::TextMemo::key(p, n);
      if (PyObject** first = keys_.find(p, n, k)) {
        s = repeat(*first);
      } else {
        s = py_build::make_str(p, n);
        if (!is_special(s) && !offered(n, k, s)) keys_.add(p, n, k, s, stable);
      }
    } else {
      s = py_build::make_str(p, n);
    }
    if (slot >= 0 && !is_special(s)) remember(slot, s);
    return s;
  }

  Obj cached_text(unsigned slot) { return repeat(first_[slot]); }
  // `s` stands for the text that becomes string cache entry `slot` (-1: none), made elsewhere.
  void remember_text(int slot, PyObject* s) noexcept {
    if (slot >= 0) remember(slot, s);
  }

  void list_set(Obj c, std::uint64_t i, Obj o) noexcept { PyList_SET_ITEM(c, static_cast<Py_ssize_t>(i), o); }
  void tuple_set(Obj c, std::uint64_t i, Obj o) noexcept {
    PyTuple_SET_ITEM(c, static_cast<Py_ssize_t>(i), o);
  }
  bool set_add(Obj c, Obj o) {
    const int r = PySet_Add(c, o);
    Py_DECREF(o);
    return r == 0;
  }
  bool dict_set(Obj c, Obj k, Obj v) {
    const int r = PyDict_SetItem(c, k, v);
    Py_DECREF(k);
    Py_DECREF(v);
    return r == 0;
  }
  Obj date_time(ValueKind k, double timestamp, std::int32_t offset, Obj zone) {
    dated_ = true;
    PyObject* known = std::exchange(zone_at_hand_, nullptr);
    return py_build::make_date_time(k, timestamp, offset, zone, known);
  }
  // Whether the zone of the key `zone` (a str), which the next date_time() takes, is known without
  // looking its key up, so that making the date-time runs no Python code (the reader's
  // kZonesAfterCheck then needs no check of the whole stream first).
  bool zone_at_hand(Obj zone) noexcept {
    zone_at_hand_ = py_build::cached_zone(zone);
    return zone_at_hand_ != nullptr;
  }
  void release(Obj o) noexcept { Py_XDECREF(o); }

  // Out of the collector's sight while it has empty slots, and back once it is whole (the reader's
  // kHidesOpen).
  static void hide(Obj c) noexcept { PyObject_GC_UnTrack(c); }
  static void show(Obj c) noexcept {
    if (!PyObject_GC_IsTracked(c)) PyObject_GC_Track(c);
  }
  // Python code may run for a date-time in a zone (the zone's look-up) and for the first date-time of
  // the call (the first may import the datetime module); the others are made in C.
  bool date_time_calls_out(bool zoned) const noexcept { return zoned || !dated_; }

  // The hook's value in place of the finished dict `c`, which is taken over.
  Obj dict_done(Obj c)
    requires kObjectHook
  {
    PyObject* r = PyObject_CallOneArg(object_hook_, c);
    Py_DECREF(c);
    if (!r) [[unlikely]]
      hook_raised_ = true;
    return r;
  }

  // The cache of short keys that the shared mode takes keys from (null: none).
  void use_key_cache(KeyCache* cache) noexcept
    requires kShared
  {
    key_cache_ = cache;
  }

  // Why building failed: the raised exception.
  Error take_error() {
    if (!PyErr_Occurred()) return Error::internal("building failed without an exception");
    if constexpr (kObjectHook)
      if (hook_raised_) return py_error().callers();
    return py_error();
  }

 private:
  // The str of a text that recurs, made from `first`, the str of its first occurrence: that same str
  // in the shared mode, else a copy (copy_str). kOutline keeps the copy out of a caller's loop.
  template <bool kOutline = false>
  static Obj repeat(PyObject*& first) {
    if constexpr (kShared)
      return Py_NewRef(first);
    else if constexpr (kOutline)
      return py_build::copy_str_outline(first);
    else
      return py_build::copy_str(first);
  }

  // Whether the key cache took `s`, the new str of a key.
  bool offered(std::size_t n, const py_build::TextMemo::Key& k, PyObject* s) noexcept {
    if constexpr (kShared)
      return key_cache_ && n <= KeyCache::kMaxLen && key_cache_->offer(k.h, s);
    else
      return false;
  }

  // Entries are numbered in stream order, so the next one is always the next slot.
  void remember(int slot, PyObject* s) noexcept {
    if (static_cast<unsigned>(slot) == firsts_) first_[firsts_++] = Py_NewRef(s);
  }

  // The str of each string cache entry (slots below firsts_ are set).
  PyObject* first_[kCacheCapacity];
  unsigned firsts_ = 0;
  py_build::TextMemo keys_;
  py_build::TextMemo texts_;
  PyObject* object_hook_ = nullptr;   // borrowed: the caller's argument, alive for the call
  KeyCache* key_cache_ = nullptr;     // the interpreter's, alive for the call
  PyObject* zone_at_hand_ = nullptr;  // borrowed: the zone for the next date-time (zone_at_hand())
  bool hook_raised_ = false;
  bool dated_ = false;  // a date-time was made
};

namespace py_build {

// One container around the place of a failure: its kind, the item's index in it (a dict's keys and
// values counted alike) and, for a dict's value, its key.
struct PlaceStep {
  ValueKind kind;
  std::uint64_t index;
  PyObject* key;
};

// Adds the note "when unpacking the dict at {place}" to `exc`, the place written as the companion's
// EncodeError writes it (['a'][1]); nothing for the top dict, and a failure to add it is dropped.
void add_hook_note(PyObject* exc, std::span<const PlaceStep> steps);

}  // namespace py_build

// A note for the exception that the object hook raised: where the dict it was given sits, from the
// reader's open containers.
template <class R>
void note_hook_location(const R& reader, PyObject* exc) {
  Vec<py_build::PlaceStep> steps;
  reader.visit_open([&](ValueKind k, std::uint64_t i, PyObject* key) { steps.push_back({k, i, key}); });
  py_build::add_hook_note(exc, steps);
}

// Decodes the one item at `offset` that must end exactly at the end of `buffer` into a Python value.
// When building fails (an unhashable key, a timestamp out of range), the stream is checked to its end
// first: a malformed stream is reported as such, whatever failed while building.
//
// With `object_hook` (the companion's loads), the hook is called only on a stream known to be valid,
// and what it raises comes back unchanged but for the note of note_hook_location(), as an error
// marked the caller's (Error::is_callers).
//
// `keys`: in the shared mode, the cache of short keys kept across calls (null: none).
template <bool kShared, bool kObjectHook = false>
Result<Ref> decode_value(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::int32_t max_depth,
                         PyObject* object_hook = nullptr, KeyCache* keys = nullptr) {
  using Builder = PyBuilder<kShared, kObjectHook>;
  Builder b = [&] {
    if constexpr (kObjectHook)
      return Builder(object_hook);
    else
      return Builder();
  }();
  if constexpr (kShared) b.use_key_cache(keys);
  Reader<Builder> r(b, buffer, max_depth);
  Result<PyObject*> v = r.run(offset);
  if (v) [[likely]]
    return Ref::steal(*v);
  if constexpr (kObjectHook)
    if (v.error().is_callers()) note_hook_location(r, static_cast<PyObject*>(v.error().python_exception()));
  return std::move(v).error();
}

// decode_value's value with the end offset, as the tuple (value, end) that the unpack functions return.
// The tuple is made first: the collector then meets it, the one object that the caller holds, before
// the tree in its list of new objects, and finds every object of the tree reachable as it first comes
// to it (made last, the tuple would have the collector move the whole tree to its unreachable list
// and back). Python code that runs while the value is built (a zone's look-up) may find the tuple, so
// it is whole from the start, None standing in for the value (immortal: replaced without a release).
template <bool kShared>
Result<Ref> decode_tuple(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::int32_t max_depth) {
  // A stream that decodes ends at the end of the buffer.
  Ref end = TRAVIX_TRY(created(PyLong_FromUnsignedLongLong(buffer.size()), "int"));
  Ref tuple = TRAVIX_TRY(created(PyTuple_New(2), "tuple"));
  PyTuple_SET_ITEM(tuple.get(), 0, Py_NewRef(Py_None));
  PyTuple_SET_ITEM(tuple.get(), 1, end.release());
  Ref value = TRAVIX_TRY(decode_value<kShared>(buffer, offset, max_depth));
  PyTuple_SET_ITEM(tuple.get(), 0, value.release());
  return tuple;
}

}  // namespace travix
