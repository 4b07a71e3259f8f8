// The encoder's walk over a Python value: exact-type dispatch, depth limit, container headers and
// date-times. The scalar forms are those of enc/scalar.hpp.
#pragma once

#include "enc/out.hpp"
#include "enc/state.hpp"
#include "format/sink.hpp"
#include "pyapi/place.hpp"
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

class AppTypeCache;

// What the companion's dumps and dump add to a walk.
struct EncoderHooks {
  // Where the application types (enc/py_app_types.hpp) are known once per type: with a cache, the walk
  // writes them as plain items; without one (travix's walk, and the companion's where values must come
  // back as they went in) they go to default_fn or are unsupported. Borrowed.
  AppTypeCache* app_types = nullptr;
  // Called with each value whose exact type the format cannot hold; what it returns is written in
  // the value's place (and given to it again while that is still such a value, a bounded number of
  // times). Borrowed: the caller's argument.
  PyObject* default_fn = nullptr;
  // After a failure: where the failing value sits (empty for the top value).
  PlaceText place;
};

// How many times in a row default_fn may return a value that needs it again.
inline constexpr unsigned kMaxDefaultRounds = 100;

// Writes one complete item for `value`, the top value standing at level 1, into a memory buffer.
Status encode_value(PyObject* value, FlatOut& out, EncoderState& state, const EncoderTypes& types,
                    EncoderHooks* hooks = nullptr);

// The same into a sink whose appends may call Python code (a file object's write()).
Status encode_value(PyObject* value, Sink& sink, EncoderState& state, const EncoderTypes& types,
                    EncoderHooks* hooks = nullptr);

}  // namespace travix
