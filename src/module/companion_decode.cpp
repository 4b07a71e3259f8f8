// The companion's loads, and what its readers of records share: the decoding of one record, the
// error of a malformed one and of one cut short.
#include <cstdio>

#include "dec/py_builder.hpp"
#include "dec/validate.hpp"
#include "format/fault.hpp"
#include "format/framer.hpp"
#include "module/companion.hpp"
#include "module/companion_errors.hpp"
#include "module/companion_typed.hpp"
#include "pyapi/errors.hpp"

namespace travix::companion {

namespace {

// Whether a whole, well-formed stream begins at `offset` of `bytes`.
bool begins_a_record(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::int32_t max_depth) {
  if (offset >= bytes.size()) return false;
  Framer framer(max_depth);
  return framer.scan(bytes.subspan(offset)) == Framer::Status::Complete;
}

}  // namespace

Result<Ref> decode_record(std::span<const std::uint8_t> bytes, std::int32_t max_depth, const Building& how) {
  if (how.plan) return decode_typed(bytes, max_depth, *how.plan, how.keys);
  if (how.object_hook && how.object_hook != Py_None)
    return decode_value<true, true>(bytes, 1, max_depth, how.object_hook, how.keys);
  return decode_value<true>(bytes, 1, max_depth, nullptr, how.keys);
}

Status refuse_hook_with_type(PyObject* object_hook, PyObject* type) {
  if (object_hook && object_hook != Py_None && type && type != Py_None)
    return Error::text(ErrorKind::Type,
                       "object_hook cannot be given with type: the type says what each dict becomes");
  return {};
}

Error malformed(const Framer& framer, std::span<const std::uint8_t> bytes, std::int32_t max_depth) {
  auto r = validate_stream(bytes, 1, max_depth);
  if (r) return Error::internal("the framer refused a stream that the decoder reads");
  Error e = std::move(r).error();
  // Where the framer refused the stream before its bytes ran out, the decoder, stopped by their end,
  // names the fault that the rest of the stream leads to.
  if (framer.fault() != Fault::None && ends_early(e.fault())) return decoder_fault(framer.fault());
  return e;
}

Result<Ref> loads(const BytesLike& data, std::optional<std::int32_t> max_depth, const Building& how) {
  const std::int32_t depth = TRAVIX_TRY(depth_limit(max_depth));
  Result<Ref> r = decode_record(data.bytes(), depth, how);
  if (r) [[likely]]
    return r;
  Error e = std::move(r).error();
  if (e.is_callers()) return e;
  if (e.fault() == Fault::Unparsed && begins_a_record(data.bytes(), e.fact(0), depth)) {
    const std::uint64_t offset = e.fact(0), more = e.fact(1);
    Ref cause = exception_of(std::move(e));
    char message[256];
    std::snprintf(
        message, sizeof message,
        "[UNPARSED] a second record follows the first at offset %llu (%llu more bytes): loads takes "
        "one record; read records one by one with load, iter_load or Unpacker",
        static_cast<unsigned long long>(offset), static_cast<unsigned long long>(more));
    return decode_error(String(message), cause.get());
  }
  return decode_failure(std::move(e), data.bytes().size());
}

Result<Ref> end_of_records(std::span<const std::uint8_t> bytes, std::int32_t max_depth, const char* where) {
  if (bytes.empty())
    return created(PyObject_CallFunction(PyExc_EOFError, "s", "no more records: the file ends here"),
                   "EOFError");
  // The decoder's own error on the record (it has one: its bytes end too soon).
  Ref cause;
  if (Result<Ref> r = decode_value<true>(bytes, 1, max_depth); !r) {
    Ref exc = exception_of(std::move(r).error());
    if (exc && is_decode_failure(exc.get())) cause = std::move(exc);
  }
  char head[160];
  std::snprintf(head, sizeof head, "%s ends inside a record, %zu byte%s into it", where, bytes.size(),
                bytes.size() == 1 ? "" : "s");
  String message(head);
  if (cause) {
    message += ": ";
    message += decode_message(cause.get());
  }
  return exception_of(decode_error(message, cause.get()));
}

}  // namespace travix::companion
