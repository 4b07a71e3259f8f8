// pytravix._fast: the decoder in its shared-text mode, for the companion module's load and loads. Its
// unpack and unpackf take the arguments of travix.unpack and travix.unpackf and raise what they raise;
// only repeated texts come back as one shared str. The other functions read records, streams written
// one after another, through the framer (format/framer.hpp): a stream's end is found first, and the
// decoder then reads exactly that stream.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "dec/decoder.hpp"
#include "dec/py_builder.hpp"
#include "dec/unpack.hpp"
#include "fileio/interpreter_pace.hpp"
#include "format/framer.hpp"
#include "module/functions.hpp"
#include "pyapi/extension_module.hpp"

namespace travix {
namespace {

inline constexpr Signature kUnpackfStream{"unpackf_stream", {"fd", "offset", "max_depth"}};
inline constexpr Signature kFramer{"framer", {"max_depth"}};
inline constexpr Signature kFrame{"frame", {"framer", "buffer", "start"}};

Result<Ref> unpack_shared_text(const ByteInput& buffer, std::uint64_t offset, std::int32_t max_depth) {
  return unpack_shared(buffer.bytes(), offset, max_depth);
}

Result<Ref> unpackf_shared_text(std::int64_t fd, std::uint64_t offset, std::int32_t max_depth) {
  InterpreterPace pace;
  FileContents file = TRAVIX_TRY(FileContents::read(fd, pace));
  return unpack_shared(file.bytes(), offset, max_depth);
}

// The first error of the malformed stream at `start` of `bytes`, as unpack reports it.
Error malformed(std::span<const std::uint8_t> bytes, std::uint64_t start, std::int32_t max_depth) {
  auto r = decode_buffer(bytes, start + 1, max_depth);
  if (r) return Error::internal("the framer refused a stream that the decoder reads");
  return std::move(r).error();
}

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

// The record whose stream begins at `offset` of the file behind `fd`, read with pread in pieces that grow
// with the record (never reading much past it: a file of many records is not read whole for each), without
// moving the descriptor: (value, end), or the count of bytes from `offset` on (0 at a clean end) when they
// are a stream cut short. A malformed stream raises its first error, offsets counted from `offset`.
Result<Ref> unpackf_stream(std::int64_t fd, std::uint64_t offset, std::int32_t max_depth) {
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
    if (got == 0) return created(PyLong_FromUnsignedLongLong(have), "int");
    have += static_cast<std::size_t>(got);
    const std::span<const std::uint8_t> read(bytes.data(), have);
    switch (framer.scan(read)) {
      case Framer::Status::Complete: {
        // The end is the file's offset, not the record's.
        Ref end = TRAVIX_TRY(created(PyLong_FromUnsignedLongLong(offset + framer.end()), "int"));
        Ref tuple = TRAVIX_TRY(created(PyTuple_New(2), "tuple"));
        Ref value = TRAVIX_TRY(decode_value<true>(read.first(framer.end()), 1, max_depth));
        PyTuple_SET_ITEM(tuple.get(), 0, value.release());
        PyTuple_SET_ITEM(tuple.get(), 1, end.release());
        return tuple;
      }
      case Framer::Status::Incomplete:
        TRAVIX_TRY(pace.check());
        break;
      case Framer::Status::Malformed:
        return malformed(read, 0, max_depth);
    }
  }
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

// A buffer read in place for the length of a call. No Python code runs meanwhile, so its bytes
// cannot change under the framer.
class BufferView {
 public:
  BufferView() noexcept = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (view_.obj) PyBuffer_Release(&view_);
  }
  Status get(PyObject* o) {
    if (PyObject_GetBuffer(o, &view_, PyBUF_SIMPLE) < 0) return py_error();
    return ok();
  }
  std::span<const std::uint8_t> bytes() const noexcept {
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

// Scans the stream that begins at `start` of `buffer` with the framer, from where its last call
// stopped. Returns the stream's end in the buffer when it is complete (the framer is then ready for
// the next stream), or minus the bytes it certainly still needs; raises the stream's first error,
// its offsets counted from `start`, when it is malformed.
Result<Ref> frame(PyObject* capsule, PyObject* buffer, std::uint64_t start) {
  auto* state = static_cast<FramerState*>(PyCapsule_GetPointer(capsule, kFramerName));
  if (!state) return py_error();
  BufferView view;
  TRAVIX_TRY(view.get(buffer));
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
  return malformed(stream, 0, state->max_depth);
}

PyMethodDef g_functions[] = {
    function_def<kUnpack, unpack_shared_text>(),
    function_def<kUnpackf, unpackf_shared_text>(),
    function_def<kUnpackfStream, unpackf_stream>(),
    function_def<kFramer, new_framer>(),
    function_def<kFrame, frame>(),
};

ExtensionModule g_module("pytravix._fast", g_functions);

}  // namespace
}  // namespace travix

PyMODINIT_FUNC PyInit__fast(void) { return travix::g_module.init(); }
