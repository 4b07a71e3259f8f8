// The typed builder's conversions and checks, out of the reader's loops.
#include "dec/py_typed.hpp"

#include <string_view>

#include "pyapi/datetime_api.hpp"
#include "pyapi/errors.hpp"

namespace travix {

namespace typed {

namespace {
// The node is allocated and never deleted, so the references bound to it at namespace scope stay
// valid until the process ends, whatever order other statics are destroyed in.
const TypeNode& made(TypeKind kind, std::uint16_t accepts, const char* name) {
  auto* n = new TypeNode;
  n->kind = kind;
  n->accepts = accepts;
  n->name = name;
  return *n;
}
// Must stay above kTimePairNode: initialization within a source file runs top to bottom, and
// time_pair() stores this node's address.
const TypeNode& kIntNode = made(TypeKind::Int, bit(ItemKind::Int), "int");
const TypeNode& time_pair() {
  const TypeNode& n = made(TypeKind::Tuple, bit(ItemKind::Array), "time");
  const_cast<TypeNode&>(n).items = {&kIntNode, &kIntNode};
  return n;
}
}  // namespace

const TypeNode& kAnyNode = made(TypeKind::Any, 0x1FF, "Any");
const TypeNode& kFieldKeyNode = made(TypeKind::FieldKey, bit(ItemKind::Text), "str");
const TypeNode& kTimePairNode = time_pair();

const char* kind_name(ItemKind k) noexcept {
  // Indexed by the enumerator's value, so the names must keep ItemKind's order. A kind added
  // without a name would leave a null pointer here, which mismatch() would then append to its
  // message.
  static constexpr const char* kNames[kItemKinds] = {"None",  "bool",  "int",  "float",   "str",
                                                     "bytes", "array", "dict", "datetime"};
  return kNames[static_cast<unsigned>(k)];
}

}  // namespace typed

namespace {

// The repr (or str) of `o` for a message, shortened past 60 characters (not a str).
String text_of(PyObject* o, bool repr = true) {
  // Building a message must not fail in turn: a __repr__ that raises, or text that has no UTF-8
  // form (a lone surrogate), has its exception cleared and a fixed placeholder is returned.
  Ref r = Ref::steal(repr ? PyObject_Repr(o) : PyObject_Str(o));
  Py_ssize_t n = 0;
  const char* s = r ? PyUnicode_AsUTF8AndSize(r.get(), &n) : nullptr;
  if (!s) {
    PyErr_Clear();
    return repr ? "<unprintable value>" : "<unprintable exception>";
  }
  // Copied while `r` is alive, because `s` points into a buffer that the str owns. A repr of size
  // 61 or more becomes 57 plus the three dots, 60 in all; an exception's str is kept whole.
  String text(s, static_cast<std::size_t>(n));
  if (repr && text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}
String repr_of(PyObject* o) { return text_of(o); }
String str_of(PyObject* o) { return text_of(o, false); }

bool is_dict_like(const TypeNode* n) noexcept {
  return n->kind == TypeKind::Dict || n->kind == TypeKind::Dataclass || n->kind == TypeKind::TypedDict;
}

// An error of the caller's own code (a factory, __post_init__, an enum's _missing_) that says the
// data does not fit.
bool says_invalid(PyObject* exc) {
  // Subclasses match too, so a UnicodeDecodeError counts as a ValueError. What does not match is
  // passed on to the caller as its own exception.
  return PyErr_GivenExceptionMatches(exc, PyExc_ValueError) ||
         PyErr_GivenExceptionMatches(exc, PyExc_TypeError);
}

}  // namespace

// Whether the item being read sits in a dict key, at any depth (the innermost key or a tuple that is
// one): the reader's path then ends at that dict.
bool TypedBuilder::in_a_key(std::size_t frames) const noexcept {
  // In a dict-like frame `i` counts keys and values in turn: 0 is the first key, 1 its value, 2
  // the second key. An even count therefore means that a key is being read. `frames` limits the
  // search to the outermost frames, which lets unknown_field() leave out the object itself.
  for (std::size_t k = 0; k < frames; ++k)
    if (is_dict_like(frames_[k].node) && !(frames_[k].i & 1)) return true;
  return false;
}

void TypedBuilder::fail(String message) { fail(std::move(message), in_a_key(frames_.size())); }

// Only records the failure and raises no Python exception: the caller returns null, and
// take_error() later makes the Value error from the message.
void TypedBuilder::fail(String message, bool in_key) {
  message_ = std::move(message);
  in_key_ = in_key;
}

// Moves the pending exception into cause_, which also clears the interpreter's error indicator, so
// that the recorded message is all that is left to report.
void TypedBuilder::fail_with_cause(String message) {
  cause_ = Ref::steal(PyErr_GetRaisedException());
  fail(std::move(message));
}

void TypedBuilder::mismatch(ItemKind k) {
  fail("Expected " + expect_->name + ", got " + typed::kind_name(k));
}

Error TypedBuilder::take_error() {
  // A recorded message wins over any pending exception. Without either, a null was returned with
  // no reason given, which is reported as an internal error. callers_ marks an exception that came
  // out of the caller's own code.
  if (invalid()) return Error::text(ErrorKind::Value, message_);
  if (!PyErr_Occurred()) return Error::internal("building failed without an exception");
  if (callers_) return py_error().callers();
  return py_error();
}

// Allocates what the expected type needs and pushes the frame that add(), dict_set() and closed()
// work on. An Enum or Time target is first built as its underlying form, and `post` remembers the
// real target for closed() to convert to.
auto TypedBuilder::container(ValueKind k, std::uint64_t count) -> Obj {
  const TypeNode* n = fit(k == ValueKind::Dict ? ItemKind::Dict : ItemKind::Array);
  if (!n) [[unlikely]]
    return nullptr;
  const TypeNode* post = nullptr;
  if (n->kind == TypeKind::Enum) {
    post = n;
    n = n->item;
  } else if (n->kind == TypeKind::Time) {
    // A time with an offset arrives as an array of two ints, microseconds since midnight and the
    // offset in seconds, which finish_time() turns into the object.
    post = n;
    n = &typed::kTimePairNode;
  }
  PyObject* c = nullptr;
  bool tracked = false;
  const auto size = static_cast<Py_ssize_t>(count);
  switch (n->kind) {
    case TypeKind::Seq:
      switch (n->seq) {
        case SeqKind::List:
          c = PyList_New(size);
          tracked = true;
          break;
        case SeqKind::Tuple:
          c = PyTuple_New(size);
          tracked = true;
          break;
        case SeqKind::Set:
          c = PySet_New(nullptr);
          break;
        case SeqKind::FrozenSet:
          c = PyFrozenSet_New(nullptr);
          break;
      }
      break;
    case TypeKind::Tuple:
      // The count must match exactly, since each position has its own type and add() writes by
      // index with no bounds check. The message names `post` when there is one, because that is
      // the type that was asked for.
      if (count != n->items.size()) {
        fail("Expected " + (post ? post->name : n->name) + " of " + typed::decimal(n->items.size()) +
             " items, got " + typed::decimal(count));
        return nullptr;
      }
      c = PyTuple_New(size);
      tracked = true;
      break;
    case TypeKind::NamedTuple:
      // Fields with defaults may be left off the end: with 3 fields of which 1 is required, counts
      // 1 to 3 pass, while 0 and 4 fail with "of 1 to 3 items".
      if (count > n->fields.size() || count < n->required) {
        fail("Expected " + n->name + " of " +
             (n->required == n->fields.size()
                  ? typed::decimal(n->required)
                  : typed::decimal(n->required) + " to " + typed::decimal(n->fields.size())) +
             " items, got " + typed::decimal(count));
        return nullptr;
      }
      // Sized by the fields and not by `count`: the slots past the last item stay null, which is
      // how fill_defaults() finds what to fill.
      c = PyTuple_New(static_cast<Py_ssize_t>(n->fields.size()));
      tracked = true;
      break;
    case TypeKind::Dataclass:
      // The values are gathered in a tuple with one slot per field, in field order, and
      // finish_fields() moves them to the object. `count` is not compared here, since the stream
      // may hold unknown keys or leave out fields.
      c = PyTuple_New(static_cast<Py_ssize_t>(n->fields.size()));
      tracked = true;
      break;
    case TypeKind::Dict:
    case TypeKind::TypedDict:
      c = PyDict_New();
      break;
    default:  // Any
      c = any_.container(k, count);
      tracked = k == ValueKind::List || k == ValueKind::Tuple;
      break;
  }
  if (!c) [[unlikely]]
    return nullptr;
  // Python code may run before the container is whole (a factory, an enum's look-up, a zone): its
  // empty slots stay out of the collector's sight until then. (The empty tuple is the interpreter's
  // own and never tracked: it stays so.)
  tracked = tracked && PyObject_GC_IsTracked(c);
  if (tracked) PyObject_GC_UnTrack(c);
  // The -1 says that no key has matched a field yet; the item count and the field to try first
  // both start at 0.
  frames_.push_back(Frame{n, post, c, 0, -1, 0, tracked});
  return c;
}

// Takes over the reference to `o`, on failure too.
bool TypedBuilder::add(Obj c, Obj o) {
  Frame& f = frames_.back();
  const auto i = static_cast<Py_ssize_t>(f.i);
  if (PyList_CheckExact(c)) {
    // Stores the reference without releasing what the slot held, so each index must be written
    // once, into a slot that is still null.
    PyList_SET_ITEM(c, i, o);
    return true;
  }
  if (PyTuple_CheckExact(c)) {
    PyTuple_SET_ITEM(c, i, o);
    return true;
  }
  // A set takes its own reference, so ours is dropped whatever the result. An equal item merges
  // silently; an unhashable one returns false with the exception raised. PySet_Add accepts a
  // frozenset only while nothing else holds it, so it must be filled before it is shared.
  const int r = PySet_Add(c, o);
  Py_DECREF(o);
  return r == 0;
}

// Takes over both references on every path. The key function that ran just before has left the
// matched field's index in `f.field`, or -1 for an unknown key.
bool TypedBuilder::dict_set(Obj c, Obj k, Obj v) {
  Frame& f = frames_.back();
  if (f.node->kind == TypeKind::Dataclass) {
    Py_DECREF(k);
    if (f.field < 0) {
      Py_DECREF(v);
      return true;
    }
    PyObject** slot = &reinterpret_cast<PyTupleObject*>(c)->ob_item[f.field];
    // A repeated key replaces the earlier value and releases it, so the last one wins as it does
    // in a dict. On the first write the slot is null, which the X form allows.
    Py_XSETREF(*slot, v);
    return true;
  }
  if (f.node->kind == TypeKind::TypedDict && f.field < 0) {
    Py_DECREF(k);
    Py_DECREF(v);
    return true;
  }
  // PyDict_SetItem takes its own references, so both of ours are dropped whether or not it
  // succeeded.
  const int r = PyDict_SetItem(c, k, v);
  Py_DECREF(k);
  Py_DECREF(v);
  return r == 0;
}

// Finds the field that the key's bytes name and leaves its index in the frame for the dict_set()
// that follows. A match returns the field's own name object, which cached_field_key() can later
// recognise by address alone.
auto TypedBuilder::field_key(const std::uint8_t* p, std::size_t n, int slot, bool stable) -> Obj {
  Frame& f = frames_.back();
  const Vec<TypeField>& fields = f.node->fields;
  const std::string_view key(reinterpret_cast<const char*>(p), n);
  // Streams written from the class hold its fields in order: the next one is tried first.
  std::size_t j = f.next;
  // With fields a, b, c a stream in that order matches at the first compare each time. If c comes
  // first, the scan finds it at 2 and sets `next` to 3; a following a is then past the end and is
  // scanned for from 0.
  if (j >= fields.size() || fields[j].utf8 != key) {
    for (j = 0; j < fields.size() && fields[j].utf8 != key; ++j) {
    }
  }
  if (j < fields.size()) {
    f.field = static_cast<std::int32_t>(j);
    f.next = static_cast<std::uint32_t>(j + 1);
    PyObject* s = Py_NewRef(fields[j].name.get());
    any_.remember_text(slot, s);
    return s;
  }
  f.field = -1;
  PyObject* s = any_.key_text(p, n, slot, stable);
  if (is_special(s) || !f.node->forbid_unknown) return s;
  return unknown_field(s);
}

// The same search for a key that is already a str. It owns `s` and either returns it or releases
// it.
auto TypedBuilder::cached_field_key(PyObject* s) -> Obj {
  Frame& f = frames_.back();
  const Vec<TypeField>& fields = f.node->fields;
  f.field = -1;
  // Compares addresses, not text: this hits when `s` is the very name object that the class's
  // field holds.
  if (f.next < fields.size() && fields[f.next].name.get() == s) [[likely]] {
    f.field = static_cast<std::int32_t>(f.next++);
    return s;
  }
  // Addresses are tried on all fields before any text is compared, so a known name out of order
  // still costs no byte compare.
  for (std::size_t j = 0; j < fields.size(); ++j) {
    if (fields[j].name.get() == s) {
      f.field = static_cast<std::int32_t>(j);
      f.next = static_cast<std::uint32_t>(j + 1);
      return s;
    }
  }
  // The same text can also sit in another str object, so a miss by address does not yet make the
  // key unknown.
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) {
    Py_DECREF(s);
    return nullptr;
  }
  const std::string_view key(p, static_cast<std::size_t>(n));
  for (std::size_t j = 0; j < fields.size(); ++j) {
    if (fields[j].utf8 == key) {
      f.field = static_cast<std::int32_t>(j);
      f.next = static_cast<std::uint32_t>(j + 1);
      return s;
    }
  }
  // `f.field` is still -1 here, which makes dict_set() drop the value when it arrives.
  if (!f.node->forbid_unknown) return s;
  return unknown_field(s);
}

// Takes over the key's reference, and uses it for the message before dropping it. The object's own
// frame is at an even count while its key is read, so counting that frame would always answer "in
// a key"; one frame fewer asks only about the objects around it.
auto TypedBuilder::unknown_field(PyObject* key) -> Obj {
  // Said of the object, as a missing field is.
  fail("Object contains unknown field " + repr_of(key), in_a_key(frames_.size() - 1));
  Py_DECREF(key);
  return nullptr;
}

namespace {

// A date, a time and a time difference from their integer forms (days since 1970-01-01,
// microseconds since midnight, microseconds); null with nothing raised when out of range.
constexpr std::int64_t kEpochOrdinal = 719163;
constexpr std::int64_t kDayUs = 86400LL * 1000000;

// The range is checked in 64 bits before the cast to int. Day 0 is ordinal 719163, and the lowest
// day accepted, -719162, is ordinal 1, which is 0001-01-01.
PyObject* date_of_days(const PyDateTime_CAPI* api, std::int64_t days) {
  if (days < 1 - kEpochOrdinal || days > date_time::kMaxOrdinal - kEpochOrdinal) return nullptr;
  int y, m, d;
  date_time::ord_to_ymd(static_cast<int>(days + kEpochOrdinal), y, m, d);
  return api->Date_FromDate(y, m, d, api->DateType);
}

PyObject* time_of_us(const PyDateTime_CAPI* api, std::int64_t us, PyObject* tz) {
  // The bound keeps each part within what a time allows. For example 3661000005 gives s = 3661,
  // hence 01:01:01 and 5 microseconds.
  if (us < 0 || us >= kDayUs) return nullptr;
  const auto s = us / 1000000;
  return api->Time_FromTime(static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                            static_cast<int>(s % 60), static_cast<int>(us % 1000000), tz, api->TimeType);
}

// Division truncates towards zero, but a timedelta wants non-negative seconds and microseconds.
// For -1 the remainder -1 becomes 86399999999 and days becomes -1, giving -1 day, 86399 s and
// 999999 us. No range check is needed: 64 bits of microseconds reach about 107 million days, which
// fits both an int and a timedelta.
PyObject* delta_of_us(const PyDateTime_CAPI* api, std::int64_t us) {
  std::int64_t days = us / kDayUs, rest = us % kDayUs;
  if (rest < 0) {
    rest += kDayUs;
    --days;
  }
  return api->Delta_FromDelta(static_cast<int>(days), static_cast<int>(rest / 1000000),
                              static_cast<int>(rest % 1000000), 1, api->DeltaType);
}

}  // namespace

auto TypedBuilder::from_int(const TypeNode* n, std::int64_t v) -> Obj {
  switch (n->kind) {
    case TypeKind::Float:
      return PyFloat_FromDouble(static_cast<double>(v));
    case TypeKind::Date:
    case TypeKind::Time:
    case TypeKind::TimeDelta: {
      const PyDateTime_CAPI* api = datetime_api();
      if (!api) return nullptr;
      PyObject* r = n->kind == TypeKind::Date   ? date_of_days(api, v)
                    : n->kind == TypeKind::Time ? time_of_us(api, v, Py_None)
                                                : delta_of_us(api, v);
      // A null with no exception is the helpers' sign for out of range. An exception already
      // raised is left as it is.
      if (!r && !PyErr_Occurred()) fail(n->name + " out of range: " + typed::decimal(v));
      return r;
    }
    default:
      return converted(n, PyLong_FromLongLong(v));
  }
}

// Takes over the reference to `s`: it is handed on for other kinds, and held by `text` for a UUID
// so that every return releases it.
auto TypedBuilder::from_text(const TypeNode* n, PyObject* s) -> Obj {
  if (n->kind != TypeKind::Uuid) return converted(n, s);
  Ref text = Ref::steal(s);
  Py_ssize_t len = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &len);
  if (!p) return nullptr;
  std::uint8_t b[16];
  std::size_t got = 0;
  const bool hyphens = len == 36;
  if (len == 32 || hyphens) {
    // Takes 32 hex digits in either case, or 36 characters with hyphens exactly at 8, 13, 18 and
    // 23. Any other character ends the loop with fewer than 32 digits, and any other length never
    // enters it, so the single check on `got` covers every failure.
    for (Py_ssize_t i = 0; i < len && got <= 32; ++i) {
      const char c = p[i];
      if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
        if (c != '-') break;
        continue;
      }
      int h = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (h < 0) break;
      // The first digit of a pair assigns the byte, which also initializes it, and the second adds
      // the low half: "a7" gives 0xa0, then 0xa7.
      if (got % 2 == 0)
        b[got / 2] = static_cast<std::uint8_t>(h << 4);
      else
        b[got / 2] |= static_cast<std::uint8_t>(h);
      ++got;
    }
  }
  if (got != 32) {
    fail("Invalid UUID " + repr_of(s));
    return nullptr;
  }
  return uuid_from_bytes(n, b, 16);
}

// Builds the object without running UUID's __init__. For this node `values` holds two attribute
// names: the first receives the 128-bit integer, read with the first byte as the most significant,
// and the second receives the object in `members`.
auto TypedBuilder::uuid_from_bytes(const TypeNode* n, const std::uint8_t* p, std::size_t len) -> Obj {
  if (len != 16) {
    fail("Expected UUID, got bytes of length " + typed::decimal(len));
    return nullptr;
  }
  Ref value = Ref::steal(PyLong_FromUnsignedNativeBytes(p, 16, Py_ASNATIVEBYTES_BIG_ENDIAN));
  if (!value) return nullptr;
  auto* cls = reinterpret_cast<PyTypeObject*>(n->cls.get());
  Ref u = Ref::steal(cls->tp_alloc(cls, 0));
  if (!u) return nullptr;
  // UUID's own __setattr__ refuses every change: its slots are set as object.__setattr__ sets them.
  if (PyObject_GenericSetAttr(u.get(), PyTuple_GET_ITEM(n->values.get(), 0), value.get()) < 0 ||
      PyObject_GenericSetAttr(u.get(), PyTuple_GET_ITEM(n->values.get(), 1), n->members.get()) < 0)
    return nullptr;
  return u.release();
}

// Turns the raw item into the type that the enum's members have as values, so that the look-up in
// convert() can match. `v` is only borrowed and the result is a new reference; an item of an
// unexpected type comes back unchanged, for the look-up to judge.
auto TypedBuilder::enum_value(const TypeNode* item, PyObject* v) -> Obj {
  switch (item->kind) {
    case TypeKind::Date:
    case TypeKind::Time:
    case TypeKind::TimeDelta:
      // The reader's int: within 64 bits.
      if (PyLong_CheckExact(v)) return from_int(item, PyLong_AsLongLong(v));
      break;
    case TypeKind::Uuid:
      if (PyBytes_CheckExact(v))
        return uuid_from_bytes(item, reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(v)),
                               static_cast<std::size_t>(PyBytes_GET_SIZE(v)));
      if (PyUnicode_CheckExact(v)) return from_text(item, Py_NewRef(v));
      break;
    case TypeKind::Decimal:
      if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v))
        return convert(item, Py_NewRef(v));
      break;
    default:
      break;
  }
  return Py_NewRef(v);
}

// Takes over the reference to `v`. `value` holds it from here on, and `v` remains as a plain alias
// that is valid only while a holder lives.
auto TypedBuilder::convert(const TypeNode* n, Obj v) -> Obj {
  Ref value = Ref::steal(v);
  switch (n->kind) {
    case TypeKind::Enum: {
      // This range test relies on TypeKind's order: the kinds that enum_value() converts must stay
      // after DateTime and up to Decimal.
      if (n->item->kind > TypeKind::DateTime && n->item->kind <= TypeKind::Decimal) {
        value = Ref::steal(enum_value(n->item, v));
        if (!value) return nullptr;
        // The assignment above may have freed the raw item, so the alias must follow the new
        // value.
        v = value.get();
      }
      PyObject* member = nullptr;
      const int found = PyDict_GetItemRef(n->members.get(), v, &member);
      if (found > 0) return member;
      if (found < 0) PyErr_Clear();  // an unhashable value: the class may still take it
      // A value missing from the table goes to the class itself, whose _missing_ may still supply
      // a member.
      PyObject* r = PyObject_CallOneArg(n->cls.get(), v);
      if (r) return r;
      Ref exc = Ref::steal(PyErr_GetRaisedException());
      if (!says_invalid(exc.get())) {
        PyErr_SetRaisedException(exc.release());
        callers_ = true;
        return nullptr;
      }
      fail("Invalid enum value " + repr_of(v) + " for " + n->name);
      return nullptr;
    }
    case TypeKind::Literal: {
      const Py_ssize_t count = PyTuple_GET_SIZE(n->values.get());
      for (Py_ssize_t j = 0; j < count; ++j) {
        PyObject* pair = PyTuple_GET_ITEM(n->values.get(), j);
        PyObject* raw = PyTuple_GET_ITEM(pair, 0);
        // Python holds True == 1 == 1.0, so without the exact type check a literal 1 would accept
        // True.
        if (Py_TYPE(raw) != Py_TYPE(v)) continue;
        const int same = PyObject_RichCompareBool(raw, v, Py_EQ);
        if (same < 0) return nullptr;
        if (same) return Py_NewRef(PyTuple_GET_ITEM(pair, 1));
      }
      fail("Expected " + n->name + ", got " + repr_of(v));
      return nullptr;
    }
    case TypeKind::Decimal: {
      // A float goes through its repr, so 0.1 becomes Decimal("0.1") and not the long expansion of
      // its binary value.
      Ref text = PyFloat_Check(v) ? Ref::steal(PyObject_Repr(v)) : std::move(value);
      if (!text) return nullptr;
      PyObject* r = PyObject_CallOneArg(n->cls.get(), text.get());
      // The decimal module reports bad text with InvalidOperation, an ArithmeticError. Other
      // exceptions stay raised.
      if (!r && PyErr_ExceptionMatches(PyExc_ArithmeticError)) {
        PyErr_Clear();
        fail("Invalid Decimal " + repr_of(text.get()));
      }
      return r;
    }
    default:
      return value.release();
  }
}

auto TypedBuilder::closed(ValueKind, Obj c) -> Obj {
  // Copied before the pop because the finishers still need it. With the frame gone, a failure they
  // record is placed relative to the containers around this object.
  const Frame f = frames_.back();
  frames_.pop_back();
  // An object must not be tracked twice, hence the second test.
  if (f.tracked && !PyObject_GC_IsTracked(c)) PyObject_GC_Track(c);
  PyObject* r;
  switch (f.node->kind) {
    case TypeKind::Dataclass:
      r = finish_fields(f, c);
      break;
    case TypeKind::NamedTuple:
      r = finish_named_tuple(f, c);
      break;
    case TypeKind::TypedDict:
      r = finish_typed_dict(f, c);
      break;
    default:
      r = c;
      break;
  }
  if (!r || !f.post) return r;
  if (f.post->kind == TypeKind::Time) return finish_time(r);
  return convert(f.post, r);
}

namespace {

// Fills the fields that the stream left out from their defaults (an optional one stays empty); false
// when a required one is missing (`missing` is then its index) or a factory failed (an exception
// raised).
bool fill_defaults(const TypeNode* n, PyObject* values, std::size_t& missing, bool& raised) {
  // Runs in field order, so the first missing required field is the one reported, and factories of
  // earlier fields have already run by then.
  for (std::size_t j = 0; j < n->fields.size(); ++j) {
    PyObject** slot = &reinterpret_cast<PyTupleObject*>(values)->ob_item[j];
    if (*slot) continue;
    const TypeField& field = n->fields[j];
    switch (field.has) {
      case TypeField::Default:
        *slot = Py_NewRef(field.value.get());
        break;
      case TypeField::Factory:
        *slot = PyObject_CallNoArgs(field.value.get());
        if (!*slot) {
          raised = true;
          return false;
        }
        break;
      case TypeField::Optional:
        break;
      case TypeField::Required:
        missing = j;
        return false;
    }
  }
  return true;
}

}  // namespace

auto TypedBuilder::finish_fields(const Frame& f, Obj c) -> Obj {
  Ref values = Ref::steal(c);
  const TypeNode* n = f.node;
  std::size_t missing = 0;
  bool raised = false;
  if (!fill_defaults(n, c, missing, raised)) {
    if (raised)
      callers_ = true;
    else
      fail("Object missing required field " + repr_of(n->fields[missing].name.get()));
    return nullptr;
  }
  auto* cls = reinterpret_cast<PyTypeObject*>(n->cls.get());
  Ref obj = Ref::steal(cls->tp_alloc(cls, 0));
  if (!obj) return nullptr;
  // As the generated __init__ sets them, frozen classes included.
  for (std::size_t j = 0; j < n->fields.size(); ++j) {
    PyObject* v = PyTuple_GET_ITEM(c, j);
    // A null slot is an optional field the stream left out: the attribute is simply not set.
    if (v && PyObject_GenericSetAttr(obj.get(), n->fields[j].name.get(), v) < 0) return nullptr;
  }
  if (n->post_init) {
    Ref r = Ref::steal(PyObject_CallMethod(obj.get(), "__post_init__", nullptr));
    if (!r) {
      if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) {
        callers_ = true;
        return nullptr;
      }
      // The exception is taken off first because str_of() runs Python code and clears errors of
      // its own. It is then put back, since fail_with_cause() fetches it from the interpreter.
      PyObject* exc = PyErr_GetRaisedException();
      String m = str_of(exc);
      PyErr_SetRaisedException(exc);
      fail_with_cause(m);
      return nullptr;
    }
  }
  return obj.release();
}

auto TypedBuilder::finish_named_tuple(const Frame& f, Obj c) -> Obj {
  Ref values = Ref::steal(c);
  std::size_t missing = 0;
  bool raised = false;
  if (!fill_defaults(f.node, c, missing, raised)) {
    if (raised)
      callers_ = true;
    else
      fail("Object missing required field " + repr_of(f.node->fields[missing].name.get()));
    return nullptr;
  }
  // tuple's own constructor is called with the subclass as the type, so a __new__ defined by the
  // class does not run. It expects one argument, the iterable, hence the tuple around the values.
  Ref args = Ref::steal(PyTuple_Pack(1, c));
  if (!args) return nullptr;
  return PyTuple_Type.tp_new(reinterpret_cast<PyTypeObject*>(f.node->cls.get()), args.get(), nullptr);
}

auto TypedBuilder::finish_typed_dict(const Frame& f, Obj c) -> Obj {
  Ref d = Ref::steal(c);
  for (const TypeField& field : f.node->fields) {
    // Only required keys are looked for; others may be absent. This has to wait until the dict is
    // closed, as keys can come in any order.
    if (field.has != TypeField::Required) continue;
    const int has = PyDict_Contains(c, field.name.get());
    if (has < 0) return nullptr;
    if (!has) {
      fail("Object missing required field " + repr_of(field.name.get()));
      return nullptr;
    }
  }
  return d.release();
}

auto TypedBuilder::finish_time(Obj pair) -> Obj {
  Ref p = Ref::steal(pair);
  const long long us = PyLong_AsLongLong(PyTuple_GET_ITEM(pair, 0));
  const long long offset = PyLong_AsLongLong(PyTuple_GET_ITEM(pair, 1));
  // One check serves both conversions: -1 is also a valid result, so only the raised exception
  // tells an int beyond 64 bits apart.
  if (PyErr_Occurred()) return nullptr;
  const PyDateTime_CAPI* api = datetime_api();
  if (!api) return nullptr;
  // Python wants an offset strictly inside 24 hours: 86399 seconds passes and 86400 does not.
  if (offset <= -86400 || offset >= 86400) {
    fail("time offset out of range: " + typed::decimal(offset));
    return nullptr;
  }
  Ref zone = Ref::steal(date_time::fixed_zone(api, offset));
  if (!zone) return nullptr;
  PyObject* r = time_of_us(api, us, zone.get());
  if (!r && !PyErr_Occurred()) fail("time out of range: " + typed::decimal(us));
  return r;
}

}  // namespace travix
