// One record of a Python file object (streams written one after another), read through read(n), and
// peek(n) where the file is one of the interpreter's buffers, never asking for more than the record
// still takes: the file is left right after the record, and a pipe's record is had as soon as its
// last byte has arrived, without waiting for the next.
#pragma once

#include <cstdint>

#include "format/alloc.hpp"
#include "format/framer.hpp"
#include "pyapi/pyref.hpp"

namespace travix {

enum class StreamEnd : std::uint8_t {
  Complete,    // the record is the first framer.end() bytes read
  Malformed,   // no bytes to come can make a stream of what was read
  EndOfFile,   // the file ends inside the record (or, with nothing read, before it)
  WouldBlock,  // a raw file's read() returned None: nothing more is there yet
};

// Reads into `record` with `framer` (fresh) until it has its answer. `peekable`: the file is one of the
// interpreter's buffers. `limit`: the most a record may hold, or 0 (a file that reports no size and
// may never end). A read() that returns more than it was asked for is an OSError: the bytes after the
// record could not be put back.
Result<StreamEnd> read_record_from(PyObject* fp, Framer& framer, ByteVec& record, bool peekable,
                                   std::size_t limit);

}  // namespace travix
