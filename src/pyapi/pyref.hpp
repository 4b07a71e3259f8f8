// The one owning reference type for PyObject*. Every strong reference travix holds lives in a Ref,
// but for four owners that hold raw ones by design, each releasing them itself:
//  - the decoder's fast lane (dec/reader.hpp, dec/py_builder.*): the objects in flight between the
//    builder and the reader's frames are plain pointers, handed over as the stream is read (a Ref per
//    value would cost a test per step), and the builder's tables of first strs;
//  - the companion's key cache (dec/py_key_cache.hpp): its slots are atomic words, written once and
//    dropped with the module's state;
//  - pack's output (enc/py_pack.cpp, BytesOut): the bytes object that the stream grows in, resized in
//    place, until it is handed to a Ref at the end;
//  - the core's error value (format/error.hpp): it is Python-free, so it carries an exception as an
//    opaque pointer, dropped through the hook that errors.cpp installs.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "format/error.hpp"

namespace travix {

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    Ref tmp(std::move(o));
    std::swap(p_, tmp.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // Takes over a new reference (as returned by most of the C API); null stays null.
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Adds a reference of our own to a borrowed one.
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset() noexcept { Ref tmp(std::move(*this)); }
  // The slot for an out-parameter that receives a new reference (PyDict_GetItemRef and the like).
  PyObject** out() noexcept {
    reset();
    return &p_;
  }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// The exception currently raised in the interpreter, taken into an error value.
inline Error py_error() { return Error::python(PyErr_GetRaisedException()); }

// Builds a result or carries the raised exception: for calls that return a new reference or NULL.
inline Result<Ref> checked(PyObject* p) {
  if (!p) [[unlikely]]
    return py_error();
  return Ref::steal(p);
}

// An interpreter object whose creation failed is an internal failure: the pending exception is
// reported through the unraisable hook first.
Error object_creation_failed(const char* what, std::source_location where = std::source_location::current());

// A new reference whose creation failing is treated as an internal failure.
inline Result<Ref> created(PyObject* p, const char* what,
                           std::source_location where = std::source_location::current()) {
  if (!p) [[unlikely]]
    return object_creation_failed(what, where);
  return Ref::steal(p);
}

}  // namespace travix
