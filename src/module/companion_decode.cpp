// The companion's loads and load, and the reading of records from files.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "dec/py_builder.hpp"
#include "dec/validate.hpp"
#include "fileio/interpreter_pace.hpp"
#include "format/fault.hpp"
#include "format/framer.hpp"
#include "module/companion.hpp"
#include "module/companion_errors.hpp"
#include "pyapi/errors.hpp"

namespace travix::companion {

namespace {

// The interpreter lock is let go around each system read; what is read into is the call's own.
class Outside {
 public:
  explicit Outside(InterpreterPace& pace) noexcept : pace_(pace) { pace_.leave(); }
  Outside(const Outside&) = delete;
  Outside& operator=(const Outside&) = delete;
  ~Outside() { pace_.enter(); }

 private:
  InterpreterPace& pace_;
};

// Whether a whole, well-formed stream begins at `offset` of `bytes`.
bool begins_a_record(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::int32_t max_depth) {
  if (offset >= bytes.size()) return false;
  Framer framer(max_depth);
  return framer.scan(bytes.subspan(offset)) == Framer::Status::Complete;
}

}  // namespace

Result<Ref> decode_record(std::span<const std::uint8_t> bytes, std::int32_t max_depth, PyObject* object_hook,
                          bool& hook_raised, KeyCache* keys) {
  if (object_hook && object_hook != Py_None)
    return decode_value<true, true>(bytes, 1, max_depth, object_hook, &hook_raised, keys);
  return decode_value<true>(bytes, 1, max_depth, nullptr, nullptr, keys);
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

Result<Ref> loads(const BytesLike& data, std::optional<std::int32_t> max_depth, PyObject* object_hook,
                  KeyCache* keys) {
  const std::int32_t depth = max_depth.value_or(0);
  bool hook_raised = false;
  Result<Ref> r = decode_record(data.bytes(), depth, object_hook, hook_raised, keys);
  if (r) [[likely]]
    return r;
  Error e = std::move(r).error();
  if (hook_raised) return e;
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
  return decode_failure(std::move(e));
}

Result<RecordAt> read_record_at(std::int64_t fd, std::uint64_t offset, std::int32_t max_depth,
                                PyObject* object_hook, bool& hook_raised) {
  if (fd < 0 || fd > INT_MAX) return Error::os_system(EBADF);
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return Error::os_system(EINVAL);
  constexpr std::size_t kFirstPiece = 4 << 10;
  constexpr std::size_t kMaxPiece = 16 << 20;
  InterpreterPace pace;
  Framer framer(max_depth);
  ByteVec bytes;
  std::size_t have = 0;
  for (;;) {
    // What the record certainly still takes, but no less than what was read so far (a large record
    // is read in few pieces) and no more than kMaxPiece: a length that the file cannot hold does not
    // make the buffer larger than what the file gave, and a pending signal is looked at between
    // pieces that take milliseconds.
    const std::uint64_t want = std::clamp<std::uint64_t>(
        framer.needed(), kFirstPiece, std::clamp<std::uint64_t>(have, kFirstPiece, kMaxPiece));
    bytes.resize(have + static_cast<std::size_t>(want));
    ssize_t got;
    int error;
    {
      Outside outside(pace);
      got = ::pread(static_cast<int>(fd), bytes.data() + have, static_cast<std::size_t>(want),
                    static_cast<off_t>(offset + have));
      error = errno;
    }
    if (got < 0) {
      if (error != EINTR) return Error::os_system(error);
      // Interrupted: a handler that raises ends the read, any other lets it go on.
      TRAVIX_TRY(pace.check());
      continue;
    }
    if (got == 0) {
      bytes.resize(have);
      RecordAt cut;
      cut.cut_short = std::move(bytes);
      return cut;
    }
    have += static_cast<std::size_t>(got);
    const std::span<const std::uint8_t> read(bytes.data(), have);
    switch (framer.scan(read)) {
      case Framer::Status::Complete: {
        RecordAt record;
        record.end = offset + framer.end();
        record.value =
            TRAVIX_TRY(decode_record(read.first(framer.end()), max_depth, object_hook, hook_raised));
        return record;
      }
      case Framer::Status::Incomplete:
        TRAVIX_TRY(pace.check());
        break;
      case Framer::Status::Malformed:
        return malformed(framer, read, max_depth);
    }
  }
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

Result<Ref> cut_short(const ByteInput& record, std::int32_t max_depth, PyObject* where) {
  const char* text = PyUnicode_AsUTF8(where);
  if (!text) return py_error();
  return end_of_records(record.bytes(), max_depth, text);
}

}  // namespace travix::companion
