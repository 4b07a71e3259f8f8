#include "enc/py_app_types.hpp"

#include <bit>
#include <cstring>

#include "pyapi/datetime_api.hpp"
#include "pyapi/once.hpp"

namespace travix {

namespace {

PyObject* interned(OnceObject& slot, const char* s) {
  return slot.get([s] { return Ref::steal(PyUnicode_InternFromString(s)); });
}

PyObject* name_dataclass_fields() {
  static OnceObject slot;
  return interned(slot, "__dataclass_fields__");
}
PyObject* name_value_attr() {
  static OnceObject slot;
  return interned(slot, "_value_");
}
PyObject* name_int() {
  static OnceObject slot;
  return interned(slot, "int");
}
PyObject* name_name() {
  static OnceObject slot;
  return interned(slot, "name");
}
PyObject* name_field_type() {
  static OnceObject slot;
  return interned(slot, "_field_type");
}
PyObject* name_utcoffset_method() {
  static OnceObject slot;
  return interned(slot, "utcoffset");
}

// The object `attr` of the module `module` if that module has been imported (a class of a module that
// was never imported has no instances), read from sys.modules and the module's dict, where no code
// runs: a new reference, or null without an exception.
Ref imported(const char* module, const char* attr) {
  PyObject* modules = PyImport_GetModuleDict();
  Ref m, found;
  if (!modules || !PyDict_CheckExact(modules) || PyDict_GetItemStringRef(modules, module, m.out()) <= 0 ||
      !PyModule_CheckExact(m.get()) ||
      PyDict_GetItemStringRef(PyModule_GetDict(m.get()), attr, found.out()) <= 0) {
    PyErr_Clear();
    return Ref();
  }
  return found;
}

bool is_subclass(PyTypeObject* t, const Ref& cls) {
  return cls && PyType_Check(cls.get()) && PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(cls.get()));
}

// Whether instances of `t` keep their attributes in a __dict__ that getattr() consults as usual.
bool plain_instance_dict(PyTypeObject* t) {
  return t->tp_getattro == PyObject_GenericGetAttr &&
         (t->tp_dictoffset != 0 || PyType_HasFeature(t, Py_TPFLAGS_MANAGED_DICT));
}

// How to read `name` from instances of `t`: a data descriptor of the class comes before the
// instance's __dict__ (a slot is one, read where its member says); anything unusual goes through
// getattr().
AttrRead read_of(PyTypeObject* t, PyObject* name) {
  AttrRead r{name, 0, AttrRead::ByGetattr};
  if (t->tp_getattro != PyObject_GenericGetAttr) return r;
  Ref descr = Ref::steal(_PyType_LookupRef(t, name));
  if (descr && Py_TYPE(descr.get())->tp_descr_set) {
    if (Py_IS_TYPE(descr.get(), &PyMemberDescr_Type)) {
      const PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(descr.get())->d_member;
      if (m->type == Py_T_OBJECT_EX && !(m->flags & Py_RELATIVE_OFFSET))
        r = {name, m->offset, AttrRead::InSlot};
    }
    return r;
  }
  if (plain_instance_dict(t)) r.mode = AttrRead::InDict;
  return r;
}

// The object in a slot (null: unset). The setter of a slot holds the object's critical section on a
// free-threaded build, so the read and its reference are taken in it.
Ref slot_value(PyObject* o, Py_ssize_t offset) {
  Ref v;
  Py_BEGIN_CRITICAL_SECTION(o);
  v = Ref::borrow(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + offset));
  Py_END_CRITICAL_SECTION();
  return v;
}

// `names` (a tuple of interned str) as the attributes that `a` reads, with how each is read.
void set_reads(AppType& a, PyTypeObject* t, Ref names) {
  const Py_ssize_t n = PyTuple_GET_SIZE(names.get());
  a.reads.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) a.reads.push_back(read_of(t, PyTuple_GET_ITEM(names.get(), i)));
  a.names = std::move(names);
}

// A tuple of the one interned name `name` (null with the exception set when it could not be made).
Ref name_tuple(PyObject* name) {
  if (!name) return Ref();
  return Ref::steal(PyTuple_Pack(1, name));
}

// An attribute of one of the dataclasses module's Field objects: from its slot, or through getattr()
// for a Field that keeps it elsewhere.
Ref field_attr(PyObject* field, PyObject* name, bool& ran_code) {
  const AttrRead r = read_of(Py_TYPE(field), name);
  if (r.mode == AttrRead::InSlot)
    if (Ref v = slot_value(field, r.offset)) return v;
  ran_code = true;
  return Ref::steal(PyObject_GetAttr(field, name));
}

// The names of the fields of the dataclass `t` whose __dataclass_fields__ is `fields`, as
// dataclasses.fields() lists them (the entries of the dict whose _field_type is the module's _FIELD,
// leaving out ClassVar and InitVar pseudo-fields): a tuple of interned str; null without an exception
// for an attribute of that name that the dataclasses module did not make, with one on failure.
Ref field_names(PyObject* fields, bool& ran_code) {
  Ref marker = imported("dataclasses", "_FIELD");
  if (!marker || !PyDict_Check(fields)) return Ref();
  Ref values = Ref::steal(PyDict_Values(fields));
  if (!values) return Ref();
  const Py_ssize_t n = PyList_GET_SIZE(values.get());
  Ref names = Ref::steal(PyList_New(0));
  PyObject* name_attr = name_name();
  PyObject* type_attr = name_field_type();
  if (!names || !name_attr || !type_attr) return Ref();
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* field = PyList_GET_ITEM(values.get(), i);
    Ref kind = field_attr(field, type_attr, ran_code);
    if (!kind) return Ref();
    if (kind.get() != marker.get()) continue;
    Ref name = field_attr(field, name_attr, ran_code);
    if (!name) return Ref();
    if (!PyUnicode_Check(name.get())) {
      PyErr_Format(PyExc_TypeError, "dataclass field name must be a str, not %T", name.get());
      return Ref();
    }
    PyObject* s = PyUnicode_CheckExact(name.get()) ? name.release() : PyUnicode_FromObject(name.get());
    if (!s) return Ref();
    PyUnicode_InternInPlace(&s);
    Ref interned_name = Ref::steal(s);
    if (PyList_Append(names.get(), interned_name.get()) < 0) return Ref();
  }
  return Ref::steal(PyList_AsTuple(names.get()));
}

// The facts of `t`, or false with the exception set. The order decides between kinds that overlap:
// an Enum member before the built-in type it may derive from (an IntEnum is an int), a dataclass
// before a built-in base.
bool work_out(PyTypeObject* t, AppType& a, bool& ran_code) {
  if (is_subclass(Py_TYPE(t), imported("enum", "EnumType"))) {
    a.kind = AppKind::Enum;
    Ref names = name_tuple(name_value_attr());
    if (!names) return false;
    set_reads(a, t, std::move(names));
    return true;
  }
  PyObject* fields_attr = name_dataclass_fields();
  if (!fields_attr) return false;
  if (Ref fields = Ref::steal(_PyType_LookupRef(t, fields_attr))) {
    if (Ref names = field_names(fields.get(), ran_code)) {
      a.kind = AppKind::Dataclass;
      set_reads(a, t, std::move(names));
      return true;
    }
    if (PyErr_Occurred()) return false;
  }
  const unsigned long flags = PyType_GetFlags(t);
  PyTypeObject* base = nullptr;
  if (flags & Py_TPFLAGS_UNICODE_SUBCLASS) {
    a.kind = AppKind::Str;
  } else if (flags & Py_TPFLAGS_LONG_SUBCLASS) {
    a.kind = AppKind::Int;
  } else if (PyType_IsSubtype(t, &PyFloat_Type)) {
    a.kind = AppKind::Float;
  } else if (flags & Py_TPFLAGS_BYTES_SUBCLASS) {
    a.kind = AppKind::Bytes;
  } else if (flags & Py_TPFLAGS_LIST_SUBCLASS) {
    a.kind = AppKind::List;
    base = &PyList_Type;
  } else if (flags & Py_TPFLAGS_TUPLE_SUBCLASS) {
    a.kind = AppKind::Tuple;
    base = &PyTuple_Type;
  } else if (flags & Py_TPFLAGS_DICT_SUBCLASS) {
    a.kind = AppKind::Dict;
    base = &PyDict_Type;
  } else if (PyType_IsSubtype(t, &PySet_Type) || PyType_IsSubtype(t, &PyFrozenSet_Type)) {
    a.kind = AppKind::Set;
  } else if (PyType_IsSubtype(t, &PyByteArray_Type) || t == &PyMemoryView_Type) {
    a.kind = AppKind::Buffer;
  }
  // list(o), tuple(o) and dict(o) read a subclass's own storage unless it iterates its own way.
  if (base && t->tp_iter != base->tp_iter) {
    a.kind = AppKind::Rebuilt;
    a.base = base;
  }
  if (a.kind != AppKind::None) return true;
  // The datetime module is imported: every call asks for its C interface first.
  const PyDateTime_CAPI* api = datetime_api();
  if (!api) return false;
  if (PyType_IsSubtype(t, api->DateType)) {
    // A datetime (and a subclass of it) is not a date here.
    if (!PyType_IsSubtype(t, api->DateTimeType)) a.kind = AppKind::Date;
    return true;
  }
  if (PyType_IsSubtype(t, api->TimeType)) {
    a.kind = AppKind::Time;
    return true;
  }
  if (PyType_IsSubtype(t, api->DeltaType)) {
    a.kind = AppKind::Timedelta;
    return true;
  }
  if (is_subclass(t, imported("uuid", "UUID"))) {
    a.kind = AppKind::Uuid;
    Ref names = name_tuple(name_int());
    if (!names) return false;
    set_reads(a, t, std::move(names));
    return true;
  }
  if (Ref decimal = imported("decimal", "Decimal"); is_subclass(t, decimal)) {
    a.kind = AppKind::Decimal;
    // The base class's str(): a subclass is written as the decimal it holds. The class lives as long
    // as the decimal module, which its instances keep alive.
    a.base = reinterpret_cast<PyTypeObject*>(decimal.get());
    a.str_runs_code = PyType_HasFeature(a.base, Py_TPFLAGS_HEAPTYPE);
  }
  return true;
}

}  // namespace

const AppType* AppTypeCache::learn(PyTypeObject* t, bool& ran_code) {
  // The tag is read before the facts: a class changed while they are worked out gets a new tag, and
  // the entry is missed next time.
  const unsigned version = PyUnstable_Type_AssignVersionTag(t) ? version_of(t) : 0;
  auto facts = std::make_unique<AppType>();
  if (!work_out(t, *facts, ran_code)) return nullptr;
  const AppType* found = facts.get();
  if (version == 0) {
    // A class whose versions ran out is worked out each time it is met.
    retired_.push_back(std::move(facts));
    return found;
  }
  Slot* s = &place_of(t);
  if (!s->type && entries_ == kMaxEntries) {
    // Full: start again. The entries may still be in use by the walk until the call ends.
    for (Slot& each : slots_) {
      if (each.facts) retired_.push_back(std::move(each.facts));
      each = Slot{};
    }
    entries_ = 0;
    s = &place_of(t);
  }
  if (s->facts) retired_.push_back(std::move(s->facts));  // the class changed since
  entries_ += !s->type;
  *s = Slot{t, version, std::move(facts)};
  return found;
}

Ref AttrReader::by_getattr(PyObject* name) {
  ran_code_ = true;
  return Ref::steal(PyObject_GetAttr(o_, name));
}

Ref AttrReader::in_dict(PyObject* name) {
  if (!dict_) {
    dict_ = Ref::steal(PyObject_GenericGetDict(o_, nullptr));
    if (!dict_) return Ref();
    if (Ref v = in_order(name)) return v;
  }
  Ref v;
  const int r = PyDict_GetItemRef(dict_.get(), name, v.out());
  if (r != 0) return v;
  // Not in __dict__: the class attribute, or the AttributeError, as getattr() gives them.
  return by_getattr(name);
}

Ref AttrReader::next_slowly(const AttrRead& r) {
  switch (r.mode) {
    case AttrRead::InDict:
      return in_dict(r.name);
    case AttrRead::InSlot:
      if (Ref v = slot_value(o_, r.offset)) return v;
      break;  // unset: getattr() raises its AttributeError
    case AttrRead::ByGetattr:
      break;
  }
  return by_getattr(r.name);
}

std::int64_t date_days(PyObject* o) noexcept {
  return date_time::ymd_to_ord(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o)) -
         std::int64_t{719163};
}

std::int64_t time_microseconds(PyObject* o) noexcept {
  const std::int64_t s =
      (PyDateTime_TIME_GET_HOUR(o) * 60 + PyDateTime_TIME_GET_MINUTE(o)) * 60 + PyDateTime_TIME_GET_SECOND(o);
  return s * 1000000 + PyDateTime_TIME_GET_MICROSECOND(o);
}

bool time_offset_seconds(PyObject* o, std::int64_t& seconds, bool& covered, bool& ran_code) {
  const PyDateTime_CAPI* api = datetime_api();
  if (!api) return false;
  PyObject* tz = PyDateTime_TIME_GET_TZINFO(o);
  std::int64_t us;
  if (Py_TYPE(tz) == Py_TYPE(api->TimeZone_UTC) && date_time::timezone_offset(tz, us)) {
    covered = us % 1000000 == 0;
    seconds = us / 1000000;
    return true;
  }
  // The time's own utcoffset() asks its zone with None and checks the answer as datetime does.
  PyObject* method = name_utcoffset_method();
  if (!method) return false;
  ran_code = true;
  Ref offset = Ref::steal(PyObject_CallMethodNoArgs(o, method));
  if (!offset) return false;
  if (offset.get() == Py_None) {
    covered = false;
    return true;
  }
  us = (static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(offset.get())) * 86400 +
        PyDateTime_DELTA_GET_SECONDS(offset.get())) *
           1000000 +
       PyDateTime_DELTA_GET_MICROSECONDS(offset.get());
  covered = us % 1000000 == 0;
  seconds = us / 1000000;
  return true;
}

bool timedelta_microseconds(PyObject* o, std::int64_t& us) {
  const __int128 n =
      (static_cast<__int128>(PyDateTime_DELTA_GET_DAYS(o)) * 86400 + PyDateTime_DELTA_GET_SECONDS(o)) *
          1000000 +
      PyDateTime_DELTA_GET_MICROSECONDS(o);
  if (n > INT64_MAX || n <= INT64_MIN) [[unlikely]] {
    // The count has at most 20 digits (999999999 days); a Python int spells it.
    const bool negative = n < 0;
    unsigned __int128 m = negative ? -static_cast<unsigned __int128>(n) : static_cast<unsigned __int128>(n);
    char digits[48];
    char* p = digits + sizeof digits;
    *--p = '\0';
    do {
      *--p = static_cast<char>('0' + static_cast<int>(m % 10));
      m /= 10;
    } while (m != 0);
    if (negative) *--p = '-';
    PyErr_Format(PyExc_OverflowError,
                 "timedelta out of range: %R is %s microseconds, beyond the signed 64-bit integers", o, p);
    return false;
  }
  us = static_cast<std::int64_t>(n);
  return true;
}

bool uuid_bytes(PyObject* value, std::uint8_t (&out)[16]) {
  if (PyLong_CheckExact(value)) {
    // Read from the digits in place: the common UUID has five of them, the top one within 8 bits.
    constexpr std::size_t kMaxDigits = (128 + PyLong_SHIFT - 1) / PyLong_SHIFT;
    auto* l = reinterpret_cast<PyLongObject*>(value);
    const std::uintptr_t tag = l->long_value.lv_tag;
    const std::size_t ndigits = tag >> _PyLong_NON_SIZE_BITS;
    const digit* d = l->long_value.ob_digit;
    if ((tag & _PyLong_SIGN_MASK) != 2 &&
        (ndigits < kMaxDigits ||
         (ndigits == kMaxDigits && (d[ndigits - 1] >> (128 - PyLong_SHIFT * (kMaxDigits - 1))) == 0))) {
      unsigned __int128 acc = 0;
      for (std::size_t i = ndigits; i-- > 0;) acc = acc << PyLong_SHIFT | d[i];
      auto big_endian = [](std::uint64_t w) {
        return std::endian::native == std::endian::little ? __builtin_bswap64(w) : w;
      };
      const std::uint64_t hi = big_endian(static_cast<std::uint64_t>(acc >> 64));
      const std::uint64_t lo = big_endian(static_cast<std::uint64_t>(acc));
      std::memcpy(out, &hi, 8);
      std::memcpy(out + 8, &lo, 8);
      return true;
    }
  }
  const Py_ssize_t n = PyLong_AsNativeBytes(
      value, out, 16,
      Py_ASNATIVEBYTES_BIG_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER | Py_ASNATIVEBYTES_REJECT_NEGATIVE);
  if (n < 0) return false;
  if (n > 16) {
    PyErr_SetString(PyExc_OverflowError, "UUID int does not fit 16 bytes");
    return false;
  }
  return true;
}

bool BufferBytes::take(PyObject* o) {
  if (PyObject_GetBuffer(o, &view_, PyBUF_FULL_RO) < 0) return false;
  size_ = static_cast<std::size_t>(view_.len);
  if (PyBuffer_IsContiguous(&view_, 'C')) {
    data_ = static_cast<const std::uint8_t*>(view_.buf);
    return true;
  }
  copy_.resize(size_);
  if (size_ > 0 && PyBuffer_ToContiguous(copy_.data(), &view_, view_.len, 'C') < 0) return false;
  data_ = copy_.data();
  return true;
}

}  // namespace travix
