// Argument binding and conversion at the boundary. Every parameter of the module's functions is
// positional-or-keyword and required.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "format/alloc.hpp"
#include "module/pyref.hpp"

namespace travix {

struct FunctionSignature {
  const char* name;
  std::span<const char* const> params;
  std::size_t required;
};

// Binds fast-call arguments into slots (one per parameter, borrowed references). On failure raises
// the binding TypeError and returns false.
bool bind(const FunctionSignature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** slots);

// Conversions of one bound argument. Each returns false with the exception raised and the note
// "while processing '{param}'" attached.
bool to_uint8(PyObject* o, const char* param, std::uint8_t& out);
bool to_int32(PyObject* o, const char* param, std::int32_t& out);
bool to_int64(PyObject* o, const char* param, std::int64_t& out);
bool to_uint64(PyObject* o, const char* param, std::uint64_t& out);
bool to_double(PyObject* o, const char* param, double& out);
// Borrowed bytes: bytes or a bytes subclass, read in place.
bool to_bytes_view(PyObject* o, const char* param, std::span<const std::uint8_t>& out);
// A byte buffer argument of the readers: bytes, any object with a buffer of unsigned bytes
// (bytearray, memoryview, array('B'), mmap), or any sequence of ints 0..255, with the same bytes
// whichever form it comes in. What cannot change while it is read is read in place: bytes, and a
// memoryview over bytes (held for the call, so it cannot be released meanwhile). Any other buffer is
// copied once, because Python code that runs during the call (a time zone constructor) or another
// thread could change it under the reader; other sequences are collected item by item.
class ByteInput {
 public:
  ByteInput() noexcept = default;
  ByteInput(const ByteInput&) = delete;
  ByteInput& operator=(const ByteInput&) = delete;
  ~ByteInput() {
    if (view_.obj) PyBuffer_Release(&view_);
  }

  std::span<const std::uint8_t> bytes() const noexcept { return span_; }

 private:
  friend bool to_byte_input(PyObject* o, const char* param, ByteInput& out);
  Py_buffer view_{};
  ByteVec copy_;
  std::span<const std::uint8_t> span_;
};

bool to_byte_input(PyObject* o, const char* param, ByteInput& out);

// Raises TypeError "'{type}' object is not an instance of '{target}'" ("'None' is not an instance of
// '{target}'" for None), as the interpreter words failed instance checks.
void raise_not_instance(PyObject* o, const char* target);

// Converts one argument with `conv` and binds the parameter name to its note; use as
//   if (!convert(slots, sig, 1, to_uint8, value)) return nullptr;
template <class Conv, class T>
inline bool convert(PyObject* const* slots, const FunctionSignature& sig, std::size_t i, Conv conv, T& out) {
  return conv(slots[i], sig.params[i], out);
}

}  // namespace travix
