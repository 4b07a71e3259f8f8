/*
 * Runs the encoder once per call: pack() and packf() put the version byte in a sink, then walk the
 * value with a fresh EncoderState, so no state carries over between calls. They differ in the
 * sink, memory or a file writer; encode_float() skips the walk and writes its scalar directly.
 */
#include "enc/pack.hpp"

#include "enc/encoder.hpp"
#include "enc/scalar.hpp"
#include "fileio/file_writer.hpp"

namespace travix {

namespace {

EncoderState state_for(const PackOptions& o) {
  return EncoderState(normalise_float_limit(o.float_limit),
                      normalise_string_length_limit(o.string_length_limit),
                      normalise_max_depth(o.max_depth));
}

}  // namespace

Result<Ref> pack(PyObject* data, const PackOptions& options) {
  EncoderTypes types = TRAVIX_TRY(EncoderTypes::fetch());
  MemorySink sink(4096);
  TRAVIX_TRY(sink.put(options.protocol_version));
  EncoderState state = state_for(options);
  TRAVIX_TRY(encode_value(data, sink, state, types, false));
  // The bytes object takes its own copy, so the sink's memory can go on return.
  return created(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(sink.data()),
                                           static_cast<Py_ssize_t>(sink.size())),
                 "bytes");
}

Status packf(PyObject* file, PyObject* data, const PackOptions& options) {
  // The writer is checked before anything else, so an object without write() costs no encoding.
  FileObjectWriter writer;
  TRAVIX_TRY(writer.open(file));
  // Fetched before the first put, so a failed datetime import emits no version byte.
  EncoderTypes types = TRAVIX_TRY(EncoderTypes::fetch());
  TRAVIX_TRY(writer.put(options.protocol_version));
  EncoderState state = state_for(options);
  // A failed walk returns before finish(); output already handed to the file is not taken back.
  TRAVIX_TRY(encode_value(data, writer, state, types, true));
  return writer.finish();
}

Result<Ref> encode_float(double value) {
  // These limits go in as they stand, bypassing state_for().
  EncoderState state(268435455.0, 100, 1000);
  MemorySink sink(16);
  TRAVIX_TRY(write_float(value, sink, state));
  return created(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(sink.data()),
                                           static_cast<Py_ssize_t>(sink.size())),
                 "bytes");
}

}  // namespace travix
