// The companion's two exception classes and the one place where the engines' errors become them.
#pragma once

#include "enc/encoder.hpp"
#include "pyapi/pyref.hpp"

namespace travix::companion {

// pytravix.EncodeError (a TypeError) and pytravix.DecodeError (a ValueError), made once per
// interpreter; borrowed, null with an exception raised if making one failed.
PyObject* encode_error_class();
PyObject* decode_error_class();

// Adds EncodeError and DecodeError to the module.
int add_error_classes(PyObject* module);

// What dumps and dump end with for the error `e`. A value the format cannot hold (the exceptions of
// travix itself or of the C code it calls: AttributeError, OverflowError, TypeError, ValueError)
// becomes an EncodeError whose message is the original one followed by the value's place, with the
// original as __cause__. The caller's own exceptions (raised by default, the file, or Python code
// that the encoder ran: such an exception carries that code's traceback) and every other kind pass
// unchanged.
Error encode_failure(Error&& e, const EncoderHooks& hooks);

// What the readers end with for the error `e` of a stream: a DecodeError with the message on one line
// and the original as __cause__, for a malformed stream or one that cannot be built here (ValueError,
// OSError, TypeError, OverflowError, KeyError). System errors of reading a file, internal failures
// and any other exception pass unchanged.
Error decode_failure(Error&& e);

// Whether `exc` is of the classes that a malformed or unbuildable stream raises.
bool is_decode_failure(PyObject* exc);

// The message of a DecodeError made of `exc`: its str() (a KeyError's argument itself), without the
// line feed the reader ends its message about trailing bytes with.
String decode_message(PyObject* exc);

// DecodeError(message), caused by `cause` (null: none).
Error decode_error(const String& message, PyObject* cause);

}  // namespace travix::companion
