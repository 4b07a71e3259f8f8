// One record of a file of records (streams written one after another), read through the file's
// descriptor from a given offset, without moving the descriptor and without reading much past the
// record: a file of many records is not read whole for each.
#pragma once

#include <cstdint>

#include "fileio/file_contents.hpp"
#include "format/alloc.hpp"
#include "format/framer.hpp"

namespace travix {

struct RecordBytes {
  // Complete: the record is the first framer.end() bytes. Incomplete: the file ends inside the record,
  // whose bytes these are (none at a clean end). Malformed: the bytes read, which no more bytes could
  // make a stream of.
  Framer::Status status;
  ByteVec bytes;
};

// Reads with pread from `offset` of the file behind `handle`, in pieces that grow with the record,
// until `framer` (fresh) has its answer or the file ends.
Result<RecordBytes> read_record_at(std::int64_t handle, std::uint64_t offset, Framer& framer, ReadPace& pace);

}  // namespace travix
