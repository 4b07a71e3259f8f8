// Entry points of the encoder.
#pragma once

#include <cstdint>

#include "pyapi/pyref.hpp"

namespace travix {

// Options of pack and packf exactly as converted at the boundary; the encoder normalises them.
struct PackOptions {
  std::uint8_t protocol_version;
  std::int32_t max_depth;
  double float_limit;
  std::int32_t string_length_limit;
};

// Encodes `data` into a new bytes object whose first byte is the protocol version.
Result<Ref> pack(PyObject* data, const PackOptions& options);

// Encodes `data` into the file object `file` through its write() method; flushes it once at the end.
Status packf(PyObject* file, PyObject* data, const PackOptions& options);

// The bytes of one float item under fixed settings, without a protocol byte.
Result<Ref> encode_float(double value);

}  // namespace travix
