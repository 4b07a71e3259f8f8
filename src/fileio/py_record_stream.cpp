#include "fileio/py_record_stream.hpp"

#include <algorithm>

#include "fileio/paced_read.hpp"

namespace travix {

namespace {

// The most asked of read() at once; a record that certainly takes more is read in pieces this large.
constexpr std::uint64_t kPiece = std::uint64_t{1} << 20;

// Appends the bytes of `chunk` (any buffer) to `record`; their count.
Result<std::size_t> append_chunk(ByteVec& record, PyObject* chunk) {
  Py_buffer view;
  if (PyObject_GetBuffer(chunk, &view, PyBUF_SIMPLE) < 0) return py_error();
  const auto* p = static_cast<const std::uint8_t*>(view.buf);
  const auto n = static_cast<std::size_t>(view.len);
  try {
    record.insert(record.end(), p, p + n);
  } catch (...) {
    PyBuffer_Release(&view);
    throw;
  }
  PyBuffer_Release(&view);
  return n;
}

}  // namespace

Result<StreamEnd> read_record_from(PyObject* fp, Framer& framer, ByteVec& record, bool peekable,
                                   std::size_t limit) {
  for (;;) {
    switch (framer.scan(std::span<const std::uint8_t>(record.data(), record.size()))) {
      case Framer::Status::Complete:
        return StreamEnd::Complete;
      case Framer::Status::Malformed:
        return StreamEnd::Malformed;
      case Framer::Status::Incomplete:
        break;
    }
    if (limit != 0 && record.size() > limit) return unsized_file_too_long();
    const std::uint64_t want = std::min(framer.needed(), kPiece);
    if (peekable && want < kPiece) {
      // What comes next, of which only the record's bytes are taken. A buffer shows nothing both at
      // the end of its file and where its raw file would block: read() tells them apart below.
      Ref chunk = Ref::steal(PyObject_CallMethod(fp, "peek", "K", static_cast<unsigned long long>(want)));
      if (!chunk) return py_error();
      const std::size_t before = record.size();
      const std::size_t got = TRAVIX_TRY(append_chunk(record, chunk.get()));
      if (got != 0) {
        const Framer::Status s = framer.scan(std::span<const std::uint8_t>(record.data(), record.size()));
        if (s == Framer::Status::Malformed) return StreamEnd::Malformed;
        const std::size_t take = s == Framer::Status::Complete ? framer.end() - before : got;
        Ref taken = Ref::steal(PyObject_CallMethod(fp, "read", "n", static_cast<Py_ssize_t>(take)));
        if (!taken) return py_error();
        continue;
      }
    }
    Ref chunk = Ref::steal(PyObject_CallMethod(fp, "read", "K", static_cast<unsigned long long>(want)));
    if (!chunk) return py_error();
    if (chunk.get() == Py_None) return StreamEnd::WouldBlock;
    const std::size_t got = TRAVIX_TRY(append_chunk(record, chunk.get()));
    if (got > want)
      return Error::make(ErrorKind::Os,
                         "read({}) returned {} bytes, more than it was asked for: the bytes after the record "
                         "cannot be put back",
                         want, got);
    if (got == 0) {
      const Framer::Status s = framer.scan(std::span<const std::uint8_t>(record.data(), record.size()));
      if (s == Framer::Status::Incomplete) return StreamEnd::EndOfFile;
    }
  }
}

}  // namespace travix
