#include "dec/build.hpp"

#include <cstring>

#include "format/utf8.hpp"
#include "module/datetime_api.hpp"
#include "module/once.hpp"

namespace travix {

namespace {

// The str of a validated text, made at its final size and storage kind, so that no decoder of the
// interpreter needs to scan it again.
Result<Ref> make_str(const Value& v) {
  const auto n = static_cast<Py_ssize_t>(v.len);
  PyObject* s;
  switch (v.text) {
    case TextClass::Ascii:
      // One-character strings come from the interpreter's own table, as its decoders give them.
      if (n == 1) return checked(PyUnicode_FromOrdinal(v.data[0]));
      s = PyUnicode_New(n, 127);
      if (!s) return py_error();
      std::memcpy(PyUnicode_1BYTE_DATA(s), v.data, v.len);
      return Ref::steal(s);
    case TextClass::Latin1:
      s = PyUnicode_New(v.chars, 255);
      if (!s) return py_error();
      utf8_to_ucs1(v.data, v.len, PyUnicode_1BYTE_DATA(s));
      return Ref::steal(s);
    case TextClass::Ucs2:
      s = PyUnicode_New(v.chars, 0xFFFF);
      if (!s) return py_error();
      utf8_to_ucs2(v.data, v.len, PyUnicode_2BYTE_DATA(s));
      return Ref::steal(s);
    case TextClass::Ucs4:
      s = PyUnicode_New(v.chars, 0x10FFFF);
      if (!s) return py_error();
      utf8_to_ucs4(v.data, v.len, PyUnicode_4BYTE_DATA(s));
      return Ref::steal(s);
    case TextClass::Long:
      break;
  }
  return checked(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(v.data), n, nullptr));
}

// datetime.fromtimestamp(timestamp, tz) through the datetime C API. `key` is the zone key's node of a
// DateTimeIana.
Result<Ref> make_date_time(const Value& v, const Value* key) {
  const PyDateTime_CAPI* api = datetime_api();
  if (!api) return py_error();
  Ref tz;
  if (v.kind == ValueKind::DateTimeOffset) {
    // The low 32 bits of the stored integer, as a signed number of seconds.
    const auto seconds = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v.offset)));
    Ref delta = TRAVIX_TRY(checked(api->Delta_FromDelta(0, seconds, 0, 1, api->DeltaType)));
    tz = TRAVIX_TRY(checked(api->TimeZone_FromTimeZone(delta.get(), nullptr)));
  } else if (v.kind == ValueKind::DateTimeIana) {
    PyObject* zone_info = class_zone_info();
    if (!zone_info) return py_error();
    Ref name = TRAVIX_TRY(make_str(*key));
    tz = TRAVIX_TRY(checked(PyObject_CallOneArg(zone_info, name.get())));
    if (!PyObject_TypeCheck(tz.get(), api->TZInfoType)) {
      String m("'");
      m += Py_TYPE(tz.get())->tp_name;
      m += "' object cannot be converted to 'tzinfo'";
      return Error::text(ErrorKind::Type, m);
    }
  }
  Ref timestamp = TRAVIX_TRY(checked(PyFloat_FromDouble(v.d)));
  Ref args = TRAVIX_TRY(checked(PyTuple_Pack(2, timestamp.get(), tz ? tz.get() : Py_None)));
  return checked(api->DateTime_FromTimestamp(reinterpret_cast<PyObject*>(api->DateTimeType), args.get(), nullptr));
}

// A container being filled; its object owns the children already placed.
struct Frame {
  Ref obj;
  Ref key;  // a dict's key waiting for its value
  std::uint64_t size;
  std::uint64_t filled = 0;
  ValueKind kind;
};

}  // namespace

Result<Ref> build_value(const DecodedTree& tree) {
  const Value* nodes = tree.nodes.data();
  std::size_t i = 0;
  Vec<Frame> stack;
  for (;;) {
    const Value& v = nodes[i++];
    Ref obj;
    switch (v.kind) {
      case ValueKind::None: obj = Ref::borrow(Py_None); break;
      case ValueKind::True: obj = Ref::borrow(Py_True); break;
      case ValueKind::False: obj = Ref::borrow(Py_False); break;
      case ValueKind::EmptyBytes:
      case ValueKind::Bytes:
        obj = TRAVIX_TRY(checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data),
                                                           static_cast<Py_ssize_t>(v.len))));
        break;
      case ValueKind::Int: obj = TRAVIX_TRY(checked(PyLong_FromLongLong(v.i))); break;
      case ValueKind::Float: obj = TRAVIX_TRY(checked(PyFloat_FromDouble(v.d))); break;
      case ValueKind::String: obj = TRAVIX_TRY(make_str(v)); break;
      case ValueKind::DateTime:
      case ValueKind::DateTimeOffset: obj = TRAVIX_TRY(make_date_time(v, nullptr)); break;
      case ValueKind::DateTimeIana:
        obj = TRAVIX_TRY(make_date_time(v, &nodes[i]));
        ++i;
        break;
      case ValueKind::List:
      case ValueKind::Tuple:
      case ValueKind::Set:
      case ValueKind::Dict: {
        // The counts are real now: the decoder found every child.
        const auto n = static_cast<Py_ssize_t>(v.count);
        PyObject* c = v.kind == ValueKind::List    ? PyList_New(n)
                      : v.kind == ValueKind::Tuple ? PyTuple_New(n)
                      : v.kind == ValueKind::Set   ? PySet_New(nullptr)
                                                   : _PyDict_NewPresized(n);
        obj = TRAVIX_TRY(checked(c));
        if (n != 0) {
          stack.push_back(Frame{std::move(obj), Ref(), v.count, 0, v.kind});
          continue;
        }
        break;
      }
    }
    // Place the finished object into the innermost open container, closing every container it fills.
    for (;;) {
      if (stack.empty()) return obj;
      Frame& f = stack.back();
      if (f.kind == ValueKind::List) {
        PyList_SET_ITEM(f.obj.get(), static_cast<Py_ssize_t>(f.filled), obj.release());
      } else if (f.kind == ValueKind::Tuple) {
        PyTuple_SET_ITEM(f.obj.get(), static_cast<Py_ssize_t>(f.filled), obj.release());
      } else if (f.kind == ValueKind::Set) {
        if (PySet_Add(f.obj.get(), obj.get()) < 0) return py_error();
      } else if (!f.key) {
        f.key = std::move(obj);
        break;
      } else {
        if (PyDict_SetItem(f.obj.get(), f.key.get(), obj.get()) < 0) return py_error();
        f.key.reset();
      }
      if (++f.filled < f.size) break;
      obj = std::move(f.obj);
      stack.pop_back();
    }
  }
}

}  // namespace travix
