// The one place where error values become Python exceptions.
#pragma once

#include "pyapi/pyref.hpp"

namespace travix {

// Sets the exception that `e` stands for and returns null, for returning from a C entry point.
PyObject* raise(Error&& e);

// The exception object that `e` stands for, without setting it (null only if even that fails, with
// the failure reported).
Ref exception_of(Error&& e);

// The InternalFailureError class (a direct subclass of BaseException), made once per process.
PyObject* internal_failure_class();

// Attaches the note "while processing '{param}'" to the raised exception; a failure to attach is
// dropped and the exception stays as it was.
void add_processing_note(const char* param);

// Hooks the core's error values to the interpreter (dropping carried exceptions).
void install_error_hooks() noexcept;

}  // namespace travix
