// pytravix._fast: the companion's dumps, dump, loads and load (module/companion.hpp) with its two
// exception classes, and what its Python half builds on. unpack and unpackf take the arguments of
// travix.unpack and travix.unpackf and raise what they raise, but for the decoder's shared-text mode:
// repeated texts come back as one shared str. The other functions read records, streams written one
// after another, through the framer (format/framer.hpp): a stream's end is found first, and the
// decoder then reads exactly that stream. explain_summary is the explainer's tally of a stream, for
// `travix explain --summary`.
#include <algorithm>
#include <climits>

#include "dec/unpack.hpp"
#include "fileio/file_contents.hpp"
#include "fileio/interpreter_pace.hpp"
#include "format/framer.hpp"
#include "module/companion.hpp"
#include "module/companion_docs.hpp"
#include "module/companion_errors.hpp"
#include "module/functions.hpp"
#include "pyapi/errors.hpp"
#include "pyapi/extension_module.hpp"
#include "shadow/drivers.hpp"

namespace travix {
namespace {

inline constexpr Signature kUnpackfStream{"unpackf_stream", {"fd", "offset", "max_depth"}};
inline constexpr Signature kFramer{"framer", {"max_depth"}};
inline constexpr Signature kFrame{"frame", {"framer", "buffer", "start"}};
inline constexpr Signature kDecodeError{"decode_error", {"exc"}};
inline constexpr Signature kExplainSummary{"explain_summary", {"buffer", "offset", "max_depth"}};

Result<Ref> unpack_shared_text(const ByteInput& buffer, std::uint64_t offset, std::int32_t max_depth) {
  return unpack_shared(buffer.bytes(), offset, max_depth);
}

Result<Ref> unpackf_shared_text(std::int64_t fd, std::uint64_t offset, std::int32_t max_depth) {
  InterpreterPace pace;
  FileContents file = TRAVIX_TRY(FileContents::read(fd, pace));
  return unpack_shared(file.bytes(), offset, max_depth);
}

// unpackf_stream(fd, offset, max_depth): the record at `offset` of the file as (value, end), or the
// count of bytes from `offset` on (0 at a clean end) when they are a stream cut short.
Result<Ref> unpackf_stream(std::int64_t fd, std::uint64_t offset, std::int32_t max_depth) {
  bool hook_raised = false;
  companion::RecordAt r = TRAVIX_TRY(companion::read_record_at(fd, offset, max_depth, nullptr, hook_raised));
  if (!r.value) return created(PyLong_FromUnsignedLongLong(r.cut_short.size()), "int");
  Ref end = TRAVIX_TRY(created(PyLong_FromUnsignedLongLong(r.end), "int"));
  Ref tuple = TRAVIX_TRY(created(PyTuple_New(2), "tuple"));
  PyTuple_SET_ITEM(tuple.get(), 0, r.value.release());
  PyTuple_SET_ITEM(tuple.get(), 1, end.release());
  return tuple;
}

// explain_summary(buffer, offset, max_depth): what the stream is made of, for `travix explain
// --summary` (shadow/drivers.hpp).
Result<Ref> explain_summary_of(const ByteInput& buffer, std::uint64_t offset, std::int32_t max_depth) {
  return explain_summary(buffer.bytes(), offset, max_depth);
}

// decode_error(exc): the companion's DecodeError for `exc`, an exception of a malformed stream.
Result<Ref> decode_error_of(PyObject* exc) {
  if (!PyExceptionInstance_Check(exc)) return Error::text(ErrorKind::Type, "an exception is required");
  return exception_of(companion::decode_error(companion::decode_message(exc), exc));
}

// A framer kept between calls in a capsule, with the depth limit its streams are decoded with.
struct FramerState {
  Framer framer;
  std::int32_t max_depth;
};

constexpr const char* kFramerName = "pytravix._fast.framer";

void drop_framer(PyObject* capsule) noexcept {
  delete static_cast<FramerState*>(PyCapsule_GetPointer(capsule, kFramerName));
}

Result<Ref> new_framer(std::int32_t max_depth) {
  auto* state = new FramerState{Framer(max_depth), max_depth};
  PyObject* capsule = PyCapsule_New(state, kFramerName, drop_framer);
  if (!capsule) {
    delete state;
    return py_error();
  }
  return Ref::steal(capsule);
}

// Scans the stream that begins at `start` of `buffer` with the framer, from where its last call
// stopped. Returns the stream's end in the buffer when it is complete (the framer is then ready for
// the next stream), or minus the bytes it certainly still needs; raises the stream's first error,
// its offsets counted from `start`, when it is malformed.
Result<Ref> frame(PyObject* capsule, PyObject* buffer, std::uint64_t start) {
  auto* state = static_cast<FramerState*>(PyCapsule_GetPointer(capsule, kFramerName));
  if (!state) return py_error();
  // No Python code runs while the framer reads, so the bytes cannot change under it.
  HeldBytes view;
  TRAVIX_TRY(view.view_in_place(buffer));
  const std::span<const std::uint8_t> all = view.bytes();
  if (start > all.size()) return Error::value("start {} is beyond the buffer's {} bytes", start, all.size());
  const std::span<const std::uint8_t> stream = all.subspan(start);
  Framer& framer = state->framer;
  switch (framer.scan(stream)) {
    case Framer::Status::Complete: {
      const std::uint64_t end = start + framer.end();
      framer.reset();
      return created(PyLong_FromUnsignedLongLong(end), "int");
    }
    case Framer::Status::Incomplete:
      return created(
          PyLong_FromLongLong(-static_cast<long long>(std::min<std::uint64_t>(framer.needed(), LLONG_MAX))),
          "int");
    case Framer::Status::Malformed:
      break;
  }
  return companion::malformed(framer, stream, state->max_depth);
}

PyMethodDef g_functions[] = {
    function_def<companion::kDumps, companion::dumps, companion::kDumpsDoc>(),
    function_def<companion::kDump, companion::dump, companion::kDumpDoc>(),
    function_def<companion::kLoads, companion::loads, companion::kLoadsDoc>(),
    function_def<companion::kLoad, companion::load, companion::kLoadDoc>(),
    function_def<companion::kCutShort, companion::cut_short>(),
    function_def<companion::kRefuseNonBlocking, companion::refuse_non_blocking_file>(),
    function_def<kDecodeError, decode_error_of>(),
    function_def<kUnpack, unpack_shared_text>(),
    function_def<kUnpackf, unpackf_shared_text>(),
    function_def<kUnpackfStream, unpackf_stream>(),
    function_def<kFramer, new_framer>(),
    function_def<kFrame, frame>(),
    function_def<kExplainSummary, explain_summary_of>(),
};

ExtensionModule g_module("pytravix._fast", g_functions, companion::add_error_classes);

}  // namespace
}  // namespace travix

PyMODINIT_FUNC PyInit__fast(void) { return travix::g_module.init(); }
