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

struct EncoderHooks;
struct EncoderState;
struct EncoderTypes;

// Encodes `data` into a new bytes object whose first byte is the protocol version.
Result<Ref> pack(PyObject* data, const PackOptions& options, EncoderHooks* hooks = nullptr);

// pack with a state the caller keeps (emptied by it between calls) and the types it fetched.
Result<Ref> pack_with(PyObject* data, std::uint8_t protocol_version, EncoderState& state,
                      const EncoderTypes& types, EncoderHooks* hooks);

// Encodes `data` into the file object `file` through its write() method; flushes it once at the end.
Status packf(PyObject* file, PyObject* data, const PackOptions& options);

// packf for the companion's dump: the file's conventions are pickle.dump's (fileio/py_file_writer.hpp),
// and every exception of the file object is the caller's (Error::is_callers).
Status dump_to_file(PyObject* file, PyObject* data, const PackOptions& options, EncoderHooks& hooks);

// The bytes of one float item under fixed settings, without a protocol byte.
Result<Ref> encode_float(double value);

}  // namespace travix
