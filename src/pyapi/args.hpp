// Conversion of one bound argument of a module function, chosen by the type the function takes it as.
// Each conversion fails with the exception that the interpreter's own conversion raises, noted
// "while processing '{param}'".
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "format/alloc.hpp"
#include "pyapi/pyref.hpp"

namespace travix {

// The object itself, unconverted.
inline Status convert_arg(PyObject* o, const char*, PyObject*& out) noexcept {
  out = o;
  return {};
}
Status convert_arg(PyObject* o, const char* param, std::uint8_t& out);
Status convert_arg(PyObject* o, const char* param, std::int32_t& out);
Status convert_arg(PyObject* o, const char* param, std::int64_t& out);
Status convert_arg(PyObject* o, const char* param, std::uint64_t& out);
Status convert_arg(PyObject* o, const char* param, double& out);
// Borrowed bytes: bytes or a bytes subclass, read in place.
Status convert_arg(PyObject* o, const char* param, std::span<const std::uint8_t>& out);

// The bytes of an argument for the length of a call: read in place through the object's buffer,
// which is held until then, or a copy of them.
class HeldBytes {
 public:
  HeldBytes() noexcept = default;
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes() {
    if (view_.obj) PyBuffer_Release(&view_);
  }

  std::span<const std::uint8_t> bytes() const noexcept { return span_; }

  // Any buffer of `o`, read in place as its raw memory: for a caller under which no Python code runs
  // while the bytes are read, so that they cannot change.
  Status view_in_place(PyObject* o) {
    if (PyObject_GetBuffer(o, &view_, PyBUF_SIMPLE) < 0) return py_error();
    span_ = {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    return {};
  }

 protected:
  Py_buffer view_{};
  ByteVec copy_;
  std::span<const std::uint8_t> span_;
};

// A byte buffer argument of the readers: bytes, any object with a buffer of unsigned bytes
// (bytearray, memoryview, array('B'), mmap), or any sequence of ints 0..255, with the same bytes
// whichever form it comes in. What cannot change while it is read is read in place: bytes, and a
// memoryview over bytes (held for the call, so it cannot be released meanwhile). Any other buffer is
// copied once, because Python code that runs during the call (a time zone constructor) or another
// thread could change it under the reader; other sequences are collected item by item.
class ByteInput : public HeldBytes {
  friend Status convert_arg(PyObject* o, const char* param, ByteInput& out);
};

Status convert_arg(PyObject* o, const char* param, ByteInput& out);

// The companion's bytes-like argument: any object with a buffer, taken as its raw memory in C order
// (as memoryview.tobytes() gives it). bytes and a memoryview over bytes are read in place, any other
// buffer is copied once (Python code may run while it is read). Anything else is refused with
// TypeError "a bytes-like object is required, not '{type}'".
class BytesLike : public HeldBytes {
  friend Status convert_arg(PyObject* o, const char* param, BytesLike& out);
};

Status convert_arg(PyObject* o, const char* param, BytesLike& out);

// An argument with a default: left empty when the call leaves it out.
template <class T>
Status convert_arg(PyObject* o, const char* param, std::optional<T>& out) {
  if (!o) return {};
  T v;
  TRAVIX_TRY(convert_arg(o, param, v));
  out = v;
  return {};
}

// Raises TypeError "'{type}' object is not an instance of '{target}'" ("'None' is not an instance of
// '{target}'" for None), as the interpreter words failed instance checks.
void raise_not_instance(PyObject* o, const char* target);

}  // namespace travix
