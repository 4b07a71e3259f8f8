// The companion's two exception classes and the one place where the engines' errors become them.
#pragma once

#include <cstdint>
#include <optional>

#include "enc/py_encoder.hpp"
#include "pyapi/pyref.hpp"

namespace travix::companion {

// pytravix.EncodeError (a TypeError) and pytravix.DecodeError (a ValueError), made once per
// interpreter; borrowed, null with an exception raised if making one failed.
PyObject* encode_error_class();
PyObject* decode_error_class();
// pytravix.ValidationError, the DecodeError of data that is a valid stream but does not fit the type
// it is decoded as; borrowed as the others.
PyObject* validation_error_class();

// Adds EncodeError, DecodeError and ValidationError to the module.
int add_error_classes(PyObject* module);

// What dumps and dump end with for the error `e`. A value the format cannot hold (the exceptions of
// travix itself or of the C code it calls: AttributeError, OverflowError, TypeError, ValueError)
// becomes an EncodeError whose message is the original one followed by the value's place, with the
// original as __cause__. The caller's own exceptions (an error marked Error::is_callers: raised by
// default or by the file) and every other kind pass unchanged.
Error encode_failure(Error&& e, const EncoderHooks& hooks);

// What the readers end with for the error `e` of a stream: a DecodeError with the message on one line
// and the original as __cause__, for a malformed stream or one that cannot be built here (ValueError,
// OSError, TypeError, OverflowError, KeyError). The caller's own exceptions (an error marked
// Error::is_callers: raised by object_hook), system errors of reading a file, internal failures and
// any other exception pass unchanged.
//
// Where the reader's words do not say what a user needs, plain words come first, the reader's message
// after them: "empty input: there is no stream to read: ...", "truncated: the data ends inside the
// stream, N bytes into it: ..." for the faults that only bytes cut short cause, "unknown type byte
// 0xff at offset N: ...". `length`, the count of bytes read as the stream, when the caller knows it.
Error decode_failure(Error&& e, std::optional<std::uint64_t> length = std::nullopt);

// The companion's max_depth: 0, the default, for no limit, or the deepest level allowed. travix itself
// takes any negative value as no limit too; the companion refuses one (ValueError noted "while
// processing 'max_depth'", as the option's other errors are) rather than guess what it meant.
Result<std::int32_t> depth_limit(std::int32_t max_depth);
inline Result<std::int32_t> depth_limit(std::optional<std::int32_t> max_depth) {
  return depth_limit(max_depth.value_or(0));
}

// Whether `exc` is of the classes that a malformed or unbuildable stream raises.
bool is_decode_failure(PyObject* exc);

// The message of a DecodeError made of `exc`: its str() (a KeyError's argument itself), without the
// line feed the reader ends its message about trailing bytes with.
String decode_message(PyObject* exc);

// DecodeError(message), caused by `cause` (null: none).
Error decode_error(const String& message, PyObject* cause);

}  // namespace travix::companion
