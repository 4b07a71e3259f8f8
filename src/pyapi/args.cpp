#include "pyapi/args.hpp"

#include <climits>
#include <cstring>

#include "pyapi/errors.hpp"
#include "pyapi/once.hpp"

namespace travix {

namespace {

constexpr const char* kRangeMessage = "out of range integral type conversion attempted";

Error fail(const char* param) {
  add_processing_note(param);
  return py_error();
}

// Long conversion through the interpreter, then a range check of our own.
Result<long> long_in_range(PyObject* o, const char* param, long lo, long hi) {
  long v = PyLong_AsLong(o);
  if (v == -1 && PyErr_Occurred()) return fail(param);
  if (v < lo || v > hi) {
    PyErr_SetString(PyExc_OverflowError, kRangeMessage);
    return fail(param);
  }
  return v;
}

// An exact int of one digit at most (below 2^30 in magnitude), as the interpreter's own conversions
// read it first: the common argument, taken without a call.
bool small_exact_int(PyObject* o, long& v) noexcept {
  if (!PyLong_CheckExact(o) || !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) return false;
  v = static_cast<long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o)));
  return true;
}

}  // namespace

Status convert_arg(PyObject* o, const char* param, std::uint8_t& out) {
  long v;
  if (small_exact_int(o, v) && v >= 0 && v <= 255) [[likely]] {
    out = static_cast<std::uint8_t>(v);
    return {};
  }
  out = static_cast<std::uint8_t>(TRAVIX_TRY(long_in_range(o, param, 0, 255)));
  return {};
}

Status convert_arg(PyObject* o, const char* param, std::int32_t& out) {
  long v;
  if (small_exact_int(o, v)) [[likely]] {
    out = static_cast<std::int32_t>(v);
    return {};
  }
  out = static_cast<std::int32_t>(TRAVIX_TRY(long_in_range(o, param, INT32_MIN, INT32_MAX)));
  return {};
}

Status convert_arg(PyObject* o, const char* param, std::int64_t& out) {
  long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) return fail(param);
  out = v;
  return {};
}

Status convert_arg(PyObject* o, const char* param, std::uint64_t& out) {
  long small;
  if (small_exact_int(o, small) && small >= 0) [[likely]] {
    out = static_cast<std::uint64_t>(small);
    return {};
  }
  unsigned long long v;
  if (PyLong_Check(o)) {
    v = PyLong_AsUnsignedLongLong(o);
  } else {
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) return fail(param);
    v = PyLong_AsUnsignedLongLong(index.get());
  }
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail(param);
  out = v;
  return {};
}

Status convert_arg(PyObject* o, const char* param, double& out) {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return {};
  }
  double v;
  if (PyLong_CheckExact(o)) {
    // What int.__float__ computes, without making the float object that PyFloat_AsDouble asks it
    // for: a magnitude below 2^53 converts exactly (a compact value, or two digits read in place, as
    // 2**51 is), others through the same PyLong_AsDouble (with its OverflowError).
    auto* l = reinterpret_cast<PyLongObject*>(o);
    const std::uintptr_t tag = l->long_value.lv_tag;
    if (PyUnstable_Long_IsCompact(l)) {
      v = static_cast<double>(PyUnstable_Long_CompactValue(l));
    } else if (tag < (std::uintptr_t{3} << _PyLong_NON_SIZE_BITS) &&
               l->long_value.ob_digit[1] < (digit{1} << (53 - PyLong_SHIFT))) {
      const std::uint64_t mag =
          l->long_value.ob_digit[0] | static_cast<std::uint64_t>(l->long_value.ob_digit[1]) << PyLong_SHIFT;
      const double m = static_cast<double>(mag);
      v = (tag & _PyLong_SIGN_MASK) != 0 ? -m : m;
    } else {
      v = PyLong_AsDouble(o);
    }
  } else {
    v = PyFloat_AsDouble(o);
  }
  if (v == -1.0 && PyErr_Occurred()) return fail(param);
  out = v;
  return {};
}

void raise_not_instance(PyObject* o, const char* target) {
  if (o == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", target);
    return;
  }
  Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(o)));
  if (!qualname) return;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", qualname.get(), target);
}

Status convert_arg(PyObject* o, const char* param, std::span<const std::uint8_t>& out) {
  if (!PyBytes_Check(o)) {
    raise_not_instance(o, "bytes");
    return fail(param);
  }
  out = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)),
         static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
  return {};
}

namespace {

// A buffer whose items are unsigned bytes, laid out in one dimension: its raw memory is exactly the
// sequence of ints that iterating it would give.
bool is_byte_buffer(const Py_buffer& v) noexcept {
  if (v.itemsize != 1 || v.ndim != 1) return false;
  const char* f = v.format;
  if (f == nullptr) return true;
  if (*f == '@' || *f == '=' || *f == '<' || *f == '>' || *f == '!') ++f;
  return f[0] == 'B' && f[1] == '\0';
}

// Whether iterating `o` gives the items of its buffer, so that reading the buffer takes them as the
// iteration would: a sequence whose buffer, iteration and item access are all its type's C code. A
// class written in Python may give any of them a meaning of its own, and an object that only offers a
// buffer is no sequence at all.
bool items_are_its_buffer(PyObject* o) {
  if (PyMemoryView_Check(o)) return true;
  if (!PySequence_Check(o)) return false;
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  struct Method {
    const char* name;
    bool optional;  // without __iter__, iteration goes through __getitem__
  };
  for (Method m : {Method{"__buffer__", false}, Method{"__iter__", true}, Method{"__getitem__", false}}) {
    PyObject* raw;
    const int r = PyObject_GetOptionalAttrString(type, m.name, &raw);
    if (r < 0) {
      // Then the iteration decides, and meets the failure again if there is one.
      PyErr_Clear();
      return false;
    }
    const Ref found = Ref::steal(raw);
    if (!(found ? Py_IS_TYPE(found.get(), &PyWrapperDescr_Type) : m.optional)) return false;
  }
  return true;
}

}  // namespace

Status convert_arg(PyObject* o, const char* param, ByteInput& out) {
  if (PyBytes_Check(o)) {
    out.span_ = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)),
                 static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
    return {};
  }
  if (PyObject_CheckBuffer(o) && (PyByteArray_Check(o) || items_are_its_buffer(o))) {
    Py_buffer& v = out.view_;
    if (PyObject_GetBuffer(o, &v, PyBUF_FULL_RO) < 0) return fail(param);
    if (is_byte_buffer(v)) {
      const bool contiguous = PyBuffer_IsContiguous(&v, 'C') != 0;
      if (contiguous && PyMemoryView_Check(o) && PyBytes_Check(PyMemoryView_GET_BASE(o))) {
        out.span_ = {static_cast<const std::uint8_t*>(v.buf), static_cast<std::size_t>(v.len)};
        return {};
      }
      out.copy_.resize(static_cast<std::size_t>(v.len));
      if (contiguous) {
        if (v.len > 0) std::memcpy(out.copy_.data(), v.buf, static_cast<std::size_t>(v.len));
      } else if (PyBuffer_ToContiguous(out.copy_.data(), &v, v.len, 'C') < 0) {
        return fail(param);
      }
      PyBuffer_Release(&v);
      out.span_ = {out.copy_.data(), out.copy_.size()};
      return {};
    }
    // Items of another kind: read as a sequence below, item by item, as any sequence is.
    PyBuffer_Release(&v);
  }
  ByteVec& vec = out.copy_;
  vec.clear();
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a byte sequence: encode it to bytes first");
    return fail(param);
  }
  if (PySequence_Check(o)) {
    Py_ssize_t hint = PySequence_Size(o);
    if (hint < 0) {
      PyErr_Clear();
      hint = 0;
    }
    Ref it = Ref::steal(PyObject_GetIter(o));
    if (!it) return fail(param);
    // The size is only the object's claim: reserve no more than a modest amount ahead of the items.
    vec.reserve(static_cast<std::size_t>(hint < (1 << 16) ? hint : (1 << 16)));
    for (;;) {
      PyObject* raw;
      int r = PyIter_NextItem(it.get(), &raw);
      if (r < 0) return fail(param);
      if (r == 0) break;
      Ref item = Ref::steal(raw);
      std::uint8_t b;
      TRAVIX_TRY(convert_arg(item.get(), param, b));
      vec.push_back(b);
    }
    out.span_ = {vec.data(), vec.size()};
    return {};
  }
  PyObject* seq = class_sequence();
  if (!seq) return fail(param);
  raise_not_instance(o, "Sequence");
  return fail(param);
}

Status convert_arg(PyObject* o, const char*, BytesLike& out) {
  if (PyBytes_Check(o)) {
    out.span_ = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)),
                 static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
    return {};
  }
  if (!PyObject_CheckBuffer(o)) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
    if (!name) return py_error();
    PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not %R", name.get());
    return py_error();
  }
  Py_buffer& v = out.view_;
  if (PyObject_GetBuffer(o, &v, PyBUF_FULL_RO) < 0) return py_error();
  if (PyMemoryView_Check(o) && PyBytes_Check(PyMemoryView_GET_BASE(o)) && is_byte_buffer(v) &&
      PyBuffer_IsContiguous(&v, 'C')) {
    out.span_ = {static_cast<const std::uint8_t*>(v.buf), static_cast<std::size_t>(v.len)};
    return {};
  }
  out.copy_.resize(static_cast<std::size_t>(v.len));
  if (v.len > 0 && PyBuffer_ToContiguous(out.copy_.data(), &v, v.len, 'C') < 0) return py_error();
  PyBuffer_Release(&v);
  out.span_ = {out.copy_.data(), out.copy_.size()};
  return {};
}

}  // namespace travix
