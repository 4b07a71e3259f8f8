// The application types that the companion's walk writes as plain items: dataclass instances, Enum
// members, UUIDs, decimals, dates, times, time spans, byte buffers, frozensets and the subclasses of
// the built-in types. What a type is gets worked out once and kept in a small cache per encoder
// state; the scalar ones are converted here to the plain value they are written as, and the walk
// (enc/py_encoder.cpp) writes those and the containers.
#pragma once

#include <cstdint>
#include <memory>

#include "format/alloc.hpp"
#include "pyapi/pyref.hpp"

namespace travix {

enum class AppKind : std::uint8_t {
  None,       // none of these: `default`, or an unsupported type
  Dataclass,  // a dict of its fields, in order
  Enum,       // its `_value_`, as any value
  Uuid,       // its 16 bytes, big-endian
  Decimal,    // the text str() gives
  Date,       // days since 1970-01-01
  Time,       // microseconds since midnight, or with a fixed offset (those, the offset in seconds)
  Timedelta,  // microseconds
  Buffer,     // bytearray, memoryview: bytes, in C order
  // Subclasses of the built-in types (and frozenset), written as the base type from their own
  // storage.
  Str,
  Int,
  Float,
  Bytes,
  List,
  Tuple,
  Dict,
  Set,
  // A list, tuple or dict subclass that iterates its own way (an OrderedDict): written as the base
  // type makes a value of it, list(o), tuple(o) or dict(o).
  Rebuilt,
};

// How one attribute of an instance is read. InDict and InSlot run no Python code (but for an
// attribute missing from __dict__ or an unset slot, which go to getattr() for its answer).
struct AttrRead {
  enum Mode : std::uint8_t {
    InDict,     // from the instance's __dict__ (no data descriptor of that name on the class)
    InSlot,     // from the object's memory, where the class's member descriptor says
    ByGetattr,  // through getattr(): anything else (a custom __getattribute__, a property)
  };
  PyObject* name;  // borrowed from the type's `names`
  Py_ssize_t offset;
  Mode mode;
};

struct AppType {
  AppKind kind = AppKind::None;
  // Rebuilt: the base type that makes the value. Decimal: the class whose str() is used.
  PyTypeObject* base = nullptr;
  // The attributes read, as a tuple of str: the dataclass's fields; ("_value_",) for an Enum,
  // ("int",) for a UUID. Interned, so that an instance's __dict__ has the same objects as keys.
  Ref names;
  Vec<AttrRead> reads;         // one per name
  bool str_runs_code = false;  // Decimal: its class's str() is Python code
};

// Reads the attributes of one instance of `type` in their order, each once. `ran_code` is set when a
// read calls getattr(), which may run Python code.
class AttrReader {
 public:
  AttrReader(PyObject* o, const AppType& type, bool& ran_code) noexcept
      : o_(o), type_(type), ran_code_(ran_code) {}
  AttrReader(const AttrReader&) = delete;
  AttrReader& operator=(const AttrReader&) = delete;

  // The value of attribute `i` (a new reference), or null with the exception set (the AttributeError
  // of an unset attribute among them).
  [[gnu::always_inline]] Ref next(std::size_t i) {
    const AttrRead& r = type_.reads[i];
    if (r.mode == AttrRead::InDict && dict_ && in_order_) [[likely]]
      if (Ref v = in_order(r.name)) [[likely]]
        return v;
    return next_slowly(r);
  }

 private:
  // An instance made by the dataclass's __init__ holds its fields in order: each is the next entry of
  // __dict__, found without hashing. The first that is not turns to look-ups.
  [[gnu::always_inline]] Ref in_order(PyObject* name) {
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    Ref found;
    Py_BEGIN_CRITICAL_SECTION(dict_.get());
    if (PyDict_Next(dict_.get(), &pos_, &k, &v) && k == name) found = Ref::borrow(v);
    Py_END_CRITICAL_SECTION();
    if (!found) [[unlikely]]
      in_order_ = false;
    return found;
  }
  Ref next_slowly(const AttrRead& r);
  Ref in_dict(PyObject* name);
  Ref by_getattr(PyObject* name);
  PyObject* o_;
  const AppType& type_;
  bool& ran_code_;
  Ref dict_;              // the instance's __dict__, once asked for
  Py_ssize_t pos_ = 0;    // PyDict_Next's position while the keys come in field order
  bool in_order_ = true;  // no key out of order yet
};

// What each type met so far is: an open-addressing table keyed by the type object and its version tag,
// which the interpreter changes whenever the class or one of its bases is modified (and never gives to
// another type), so an entry can neither outlive its class's facts nor pass to a new class at the same
// address. It holds no reference to the types. A program meets a handful of such types, each many
// times: the table is emptied only when it fills. One cache serves one call at a time; an entry dropped
// during a call stays valid until end_call(), as the walk may still use it.
class AppTypeCache {
 public:
  AppTypeCache() = default;
  AppTypeCache(const AppTypeCache&) = delete;
  AppTypeCache& operator=(const AppTypeCache&) = delete;

  // What `t` is, if the cache knows.
  const AppType* find(PyTypeObject* t) const noexcept {
    for (std::size_t i = slot_of(t);; i = (i + 1) & (kSlots - 1)) {
      const Slot& s = slots_[i];
      if (s.type == t) [[likely]]
        return s.version != 0 && s.version == version_of(t) ? s.facts.get() : nullptr;
      if (!s.type) return nullptr;
    }
  }
  // What `t` is, worked out now and kept. It reads the classes and modules involved without running
  // Python code, and imports nothing; `ran_code` is set where it could not (a dataclass whose fields
  // are not the dataclasses module's own). Null with the exception set.
  const AppType* learn(PyTypeObject* t, bool& ran_code);

  // After a call: the entries dropped during it go.
  void end_call() noexcept { retired_.clear(); }

 private:
  static constexpr unsigned kLog2 = 6;
  static constexpr std::size_t kSlots = std::size_t{1} << kLog2;
  static constexpr unsigned kMaxEntries = kSlots / 2;
  struct Slot {
    PyTypeObject* type = nullptr;
    unsigned version = 0;
    std::unique_ptr<AppType> facts;
  };
  static std::size_t slot_of(PyTypeObject* t) noexcept {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(t) * 0x9E3779B97F4A7C15ull) >>
                                    (64 - kLog2));
  }
  static unsigned version_of(PyTypeObject* t) noexcept {
    return __atomic_load_n(&t->tp_version_tag, __ATOMIC_RELAXED);
  }
  // The slot of `t`'s entry, or the empty one where it would go.
  Slot& place_of(PyTypeObject* t) noexcept {
    std::size_t i = slot_of(t);
    while (slots_[i].type && slots_[i].type != t) i = (i + 1) & (kSlots - 1);
    return slots_[i];
  }

  Slot slots_[kSlots];
  unsigned entries_ = 0;
  Vec<std::unique_ptr<AppType>> retired_;
};

// The conversions of the scalar kinds; those that can fail return false with the exception set.

// Days from 1970-01-01 to the date `o`.
std::int64_t date_days(PyObject* o) noexcept;

// Microseconds since midnight of the time `o`, without its zone.
std::int64_t time_microseconds(PyObject* o) noexcept;

// The offset of the time `o`, which has a zone, in whole seconds east of UTC: true with `covered`
// false when it has no fixed offset in whole seconds. Calls the zone's utcoffset(None) (and sets
// `ran_code`) unless it is an exact datetime.timezone.
bool time_offset_seconds(PyObject* o, std::int64_t& seconds, bool& covered, bool& ran_code);

// The time span `o` in microseconds; OverflowError "timedelta out of range: ..." beyond what a
// signed 64-bit integer holds (-2**63 included, as for ints).
bool timedelta_microseconds(PyObject* o, std::int64_t& us);

// The 16 bytes of the UUID whose `int` is `value`, big-endian.
bool uuid_bytes(PyObject* value, std::uint8_t (&out)[16]);

// The bytes of a buffer object in C order, held (or copied) for as long as this lives.
class BufferBytes {
 public:
  BufferBytes() noexcept = default;
  BufferBytes(const BufferBytes&) = delete;
  BufferBytes& operator=(const BufferBytes&) = delete;
  ~BufferBytes() {
    if (view_.obj) PyBuffer_Release(&view_);
  }
  bool take(PyObject* o);
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  Py_buffer view_{};
  ByteVec copy_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace travix
