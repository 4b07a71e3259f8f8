#include "dec/build.hpp"

#include <cstring>
#include <optional>

#include "format/utf8.hpp"
#include "module/datetime_api.hpp"
#include "module/once.hpp"

namespace travix {

namespace {

// The str of a validated text, made at its final size and storage kind, so that no decoder of the
// interpreter needs to scan it again. Null with the interpreter's exception set on failure.
PyObject* make_str(const Value& v) {
  const auto n = static_cast<Py_ssize_t>(v.len);
  PyObject* s;
  switch (v.text) {
    case TextClass::Ascii:
      // One-character strings come from the interpreter's own table, as its decoders give them.
      if (n == 1) return PyUnicode_FromOrdinal(v.data[0]);
      s = PyUnicode_New(n, 127);
      if (s) std::memcpy(PyUnicode_1BYTE_DATA(s), v.data, v.len);
      return s;
    case TextClass::Latin1:
      s = PyUnicode_New(v.chars, 255);
      if (s) utf8_to_ucs1(v.data, v.len, PyUnicode_1BYTE_DATA(s));
      return s;
    case TextClass::Ucs2:
      s = PyUnicode_New(v.chars, 0xFFFF);
      if (s) utf8_to_ucs2(v.data, v.len, PyUnicode_2BYTE_DATA(s));
      return s;
    case TextClass::Ucs4:
      s = PyUnicode_New(v.chars, 0x10FFFF);
      if (s) utf8_to_ucs4(v.data, v.len, PyUnicode_4BYTE_DATA(s));
      return s;
    case TextClass::Long:
      break;
  }
  return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(v.data), n, nullptr);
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
    Ref name = TRAVIX_TRY(checked(make_str(*key)));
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

PyObject* new_container(const Value& v) {
  const auto n = static_cast<Py_ssize_t>(v.count);
  switch (v.kind) {
    case ValueKind::List: return PyList_New(n);
    case ValueKind::Tuple: return PyTuple_New(n);
    case ValueKind::Set: return PySet_New(nullptr);
    // Not _PyDict_NewPresized: it makes a table for keys of any type, which a dict of str keys (the
    // common case) keeps for good, larger and slower than the compact table PyDict_New grows into.
    default: return PyDict_New();
  }
}

// The object of the node at i, which is no container with items; i moves past it (and past the key
// node of a DateTimeIana). Null on failure, with the error in `failure` or else raised by the
// interpreter.
inline PyObject* make_leaf(const Value* nodes, std::size_t& i, std::optional<Error>& failure) {
  const Value& v = nodes[i++];
  switch (v.kind) {
    case ValueKind::None: return Py_NewRef(Py_None);
    case ValueKind::True: return Py_NewRef(Py_True);
    case ValueKind::False: return Py_NewRef(Py_False);
    case ValueKind::Int: return PyLong_FromLongLong(v.i);
    case ValueKind::Float: return PyFloat_FromDouble(v.d);
    case ValueKind::String: return make_str(v);
    case ValueKind::EmptyBytes:
    case ValueKind::Bytes:
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data), static_cast<Py_ssize_t>(v.len));
    case ValueKind::List:
    case ValueKind::Tuple:
    case ValueKind::Set:
    case ValueKind::Dict:
      return new_container(v);  // empty
    case ValueKind::DateTime:
    case ValueKind::DateTimeOffset:
    case ValueKind::DateTimeIana: {
      const Value* key = nullptr;
      if (v.kind == ValueKind::DateTimeIana) key = &nodes[i++];
      Result<Ref> r = make_date_time(v, key);
      if (!r) {
        failure.emplace(std::move(r).error());
        return nullptr;
      }
      return r->release();
    }
  }
  return nullptr;
}

Error leaf_error(std::optional<Error>& failure) {
  if (failure) return std::move(*failure);
  return py_error();
}

// Fills a container whose children are all leaves, without the stack.
Status fill_flat(PyObject* c, const Value& v, const Value* nodes, std::size_t& i) {
  std::optional<Error> failure;
  const std::uint64_t count = v.count;
  switch (v.kind) {
    case ValueKind::List:
      for (std::uint64_t k = 0; k < count; ++k) {
        PyObject* o = make_leaf(nodes, i, failure);
        if (!o) [[unlikely]]
          return leaf_error(failure);
        PyList_SET_ITEM(c, static_cast<Py_ssize_t>(k), o);
      }
      return {};
    case ValueKind::Tuple:
      for (std::uint64_t k = 0; k < count; ++k) {
        PyObject* o = make_leaf(nodes, i, failure);
        if (!o) [[unlikely]]
          return leaf_error(failure);
        PyTuple_SET_ITEM(c, static_cast<Py_ssize_t>(k), o);
      }
      return {};
    case ValueKind::Set:
      for (std::uint64_t k = 0; k < count; ++k) {
        Ref o = Ref::steal(make_leaf(nodes, i, failure));
        if (!o) [[unlikely]]
          return leaf_error(failure);
        if (PySet_Add(c, o.get()) < 0) [[unlikely]]
          return py_error();
      }
      return {};
    default:
      for (std::uint64_t k = 0; k < count; ++k) {
        Ref key = Ref::steal(make_leaf(nodes, i, failure));
        if (!key) [[unlikely]]
          return leaf_error(failure);
        Ref value = Ref::steal(make_leaf(nodes, i, failure));
        if (!value) [[unlikely]]
          return leaf_error(failure);
        if (PyDict_SetItem(c, key.get(), value.get()) < 0) [[unlikely]]
          return py_error();
      }
      return {};
  }
}

// A container being filled; its object owns the children already placed.
struct Frame {
  Ref obj;
  Ref key;  // a dict's key waiting for its value
  std::uint64_t size;
  std::uint64_t filled;
  ValueKind kind;
};

}  // namespace

Result<Ref> build_value(const DecodedTree& tree) {
  const Value* nodes = tree.nodes.data();
  std::size_t i = 0;
  std::optional<Error> failure;
  Vec<Frame> stack;
  for (;;) {
    const Value& v = nodes[i];
    Ref obj;
    if (is_container(v.kind) && v.count != 0) {
      ++i;
      // The counts are real now: the decoder found every child.
      obj = Ref::steal(new_container(v));
      if (!obj) return py_error();
      if (v.nested) {
        stack.push_back(Frame{std::move(obj), Ref(), v.count, 0, v.kind});
        continue;
      }
      TRAVIX_TRY(fill_flat(obj.get(), v, nodes, i));
    } else {
      obj = Ref::steal(make_leaf(nodes, i, failure));
      if (!obj) return leaf_error(failure);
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
