/*
 * Turns the core's error values into Python exception objects. raise() sets what exception_of()
 * makes; exception_of() detaches the cause, passes the rest to build() and links the cause to the
 * result, while build() picks a class through exception_type() or hands back an exception the
 * error already carries. Ownership moves along this path, so the Error is spent by it. A failure
 * while building becomes the resulting exception, except for an internal error, where the process
 * aborts instead.
 */
#include "pyapi/errors.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pyapi/once.hpp"

namespace travix {

namespace {

// The kinds without a class of their own end in plain OSError. OutOfMemory gives MemoryError,
// which is not an OSError, so an "except OSError" clause does not catch it.
PyObject* os_exception_type(OsKind k) {
  switch (k) {
    case OsKind::NotFound:
      return PyExc_FileNotFoundError;
    case OsKind::PermissionDenied:
      return PyExc_PermissionError;
    case OsKind::ConnectionRefused:
      return PyExc_ConnectionRefusedError;
    case OsKind::ConnectionReset:
      return PyExc_ConnectionResetError;
    case OsKind::ConnectionAborted:
      return PyExc_ConnectionAbortedError;
    case OsKind::BrokenPipe:
      return PyExc_BrokenPipeError;
    case OsKind::AlreadyExists:
      return PyExc_FileExistsError;
    case OsKind::WouldBlock:
      return PyExc_BlockingIOError;
    case OsKind::NotADirectory:
      return PyExc_NotADirectoryError;
    case OsKind::IsADirectory:
      return PyExc_IsADirectoryError;
    case OsKind::TimedOut:
      return PyExc_TimeoutError;
    case OsKind::Interrupted:
      return PyExc_InterruptedError;
    case OsKind::OutOfMemory:
      return PyExc_MemoryError;
    case OsKind::InvalidData:
    case OsKind::WriteZero:
    case OsKind::Other:
      break;
  }
  return PyExc_OSError;
}

// The result is borrowed. Null stands for ErrorKind::Python, which build() deals with before it
// asks for a class.
PyObject* exception_type(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::Value:
      return PyExc_ValueError;
    case ErrorKind::Overflow:
      return PyExc_OverflowError;
    case ErrorKind::Type:
      return PyExc_TypeError;
    case ErrorKind::Attribute:
      return PyExc_AttributeError;
    case ErrorKind::Os:
      return os_exception_type(e.os_kind());
    case ErrorKind::UnicodeDecode:
      return PyExc_UnicodeDecodeError;
    case ErrorKind::Internal:
      return internal_failure_class();
    case ErrorKind::Python:
      break;
  }
  return nullptr;
}

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "travix: fatal: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// Builds the exception object of `e`; null with the secondary failure raised when that fails.
PyObject* build(Error&& e) {
  if (e.kind() == ErrorKind::Python) {
    // Releasing hands the reference over to the caller, so the error no longer drops the exception
    // when it is destroyed.
    if (PyObject* exc = static_cast<PyObject*>(e.release_python_exception())) return exc;
    PyErr_SetString(PyExc_SystemError, "travix: error without an exception");
    return nullptr;
  }
  if (e.kind() == ErrorKind::UnicodeDecode) {
    // UnicodeDecodeError takes the input and the failing range instead of one message, so it
    // cannot go through the single-argument call at the end.
    std::string_view b = e.bytes();
    return PyUnicodeDecodeError_Create("utf-8", b.data(), static_cast<Py_ssize_t>(b.size()),
                                       static_cast<Py_ssize_t>(e.start()), static_cast<Py_ssize_t>(e.end()),
                                       "invalid utf-8");
  }
  String msg = e.message();
  if (e.kind() == ErrorKind::Internal) {
    const auto& w = e.where();
    std::fprintf(stderr, "travix: internal failure at %s:%u (%s): %s\n", w.file_name(),
                 static_cast<unsigned>(w.line()), w.function_name(), msg.c_str());
    std::fflush(stderr);
  }
  PyObject* type = exception_type(e);
  if (!type) {
    if (e.kind() == ErrorKind::Internal) fatal("cannot create InternalFailureError");
    return nullptr;
  }
  // With "replace", a message that is not valid UTF-8 still yields text; a strict decode would put
  // a decoding error in place of the one being reported.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace"));
  if (!text) return nullptr;
  return PyObject_CallOneArg(type, text.get());
}

}  // namespace

PyObject* internal_failure_class() {
  // Callers get a borrowed reference and must not release it. The function aborts when the class
  // cannot be made, so they need no null check.
  static OnceObject cls;
  PyObject* c = cls.get([] {
    return Ref::steal(PyErr_NewExceptionWithDoc(
        "travix._core.InternalFailureError",
        "A failure that travix treats as impossible; it derives from BaseException so that ordinary "
        "'except Exception' clauses do not swallow it.",
        PyExc_BaseException, nullptr));
  });
  if (!c) fatal("cannot create the InternalFailureError class");
  return c;
}

Ref exception_of(Error&& e) {
  // Both the kind and the cause are taken before the move, because build() consumes the error.
  bool internal = e.kind() == ErrorKind::Internal;
  Ref cause = Ref::steal(static_cast<PyObject*>(e.release_cause()));
  PyObject* exc = build(std::move(e));
  if (!exc) {
    if (internal) fatal("cannot raise InternalFailureError");
    // build() left its own failure raised; fetching it clears the indicator and makes that failure
    // the result.
    return Ref::steal(PyErr_GetRaisedException());
  }
  // PyException_SetCause steals the reference, hence the release. If the check fails, the Ref
  // drops the cause.
  if (cause && PyExceptionInstance_Check(exc)) PyException_SetCause(exc, cause.release());
  return Ref::steal(exc);
}

PyObject* raise(Error&& e) {
  Ref exc = exception_of(std::move(e));
  PyErr_SetRaisedException(exc.release());
  return nullptr;
}

Error object_creation_failed(const char* what, std::source_location where) {
  // A pending exception is reported as unraisable, which also clears it, so the internal error
  // returned here can be raised with nothing else set.
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  String msg("failed to create ");
  msg += what;
  return Error::internal(msg, where);
}

void add_processing_note(const char* param) {
  // The exception is taken off the indicator because the calls below must not run with one set;
  // each path after this point puts it back.
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  if (!exc) return;
  // A parameter with a default is written "name=default" in its signature.
  String text("while processing '");
  // For "data=None" the length is 4 and the note reads "while processing 'data'".
  text.append(param, std::strcspn(param, "="));
  text += '\'';
  Ref note = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  PyObject* method = note ? name_add_note() : nullptr;
  if (method) {
    Ref r = Ref::steal(PyObject_CallMethodOneArg(exc.get(), method, note.get()));
    if (!r) PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  PyErr_SetRaisedException(exc.release());
}

void install_error_hooks() noexcept {
  // The core holds the exception as a plain pointer; Py_XDECREF accepts null, so an error that
  // carries none can be dropped too.
  Error::set_python_drop([](void* p) noexcept { Py_XDECREF(static_cast<PyObject*>(p)); });
}

}  // namespace travix
