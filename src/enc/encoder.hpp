// The encoder's walk over a Python value: exact-type dispatch, depth limit, container headers and
// date-times. The scalar forms are those of enc/scalar.hpp.
#pragma once

#include "enc/out.hpp"
#include "enc/state.hpp"
#include "format/sink.hpp"
#include "pyapi/pyref.hpp"

namespace travix {

// Type objects compared by identity; the built-in ones are static, datetime.datetime, timedelta and
// timezone come from the datetime module's C interface.
struct EncoderTypes {
  PyTypeObject* datetime;
  PyTypeObject* timedelta;
  PyTypeObject* timezone;

  // Fails with InternalFailureError when the datetime C interface cannot be imported.
  static Result<EncoderTypes> fetch();
};

// Writes one complete item for `value`, the top value standing at level 1, into a memory buffer.
Status encode_value(PyObject* value, FlatOut& out, EncoderState& state, const EncoderTypes& types);

// The same into a sink whose appends may call Python code (a file object's write()).
Status encode_value(PyObject* value, Sink& sink, EncoderState& state, const EncoderTypes& types);

}  // namespace travix
