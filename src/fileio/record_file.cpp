#include "fileio/record_file.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "fileio/paced_read.hpp"

namespace travix {

Result<RecordBytes> read_record_at(std::int64_t handle, std::uint64_t offset, Framer& framer,
                                   ReadPace& pace) {
  if (handle < 0 || handle > INT_MAX) return Error::os_system(EBADF);
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return Error::os_system(EINVAL);
  constexpr std::size_t kFirstPiece = 4 << 10;
  constexpr std::size_t kMaxPiece = 16 << 20;
  const int fd = static_cast<int>(handle);
  RecordBytes r{Framer::Status::Incomplete, {}};
  std::size_t have = 0;
  Outside outside(pace);
  for (;;) {
    // What the record certainly still takes, but no less than what was read so far (a large record
    // is read in few pieces) and no more than kMaxPiece: a length that the file cannot hold does not
    // make the buffer larger than what the file gave, and a pending signal is looked at between
    // pieces that take milliseconds.
    const std::uint64_t want = std::clamp<std::uint64_t>(
        framer.needed(), kFirstPiece, std::clamp<std::uint64_t>(have, kFirstPiece, kMaxPiece));
    r.bytes.resize(have + static_cast<std::size_t>(want));
    const std::size_t got = TRAVIX_TRY(
        read_at(outside, fd, r.bytes.data() + have, static_cast<std::size_t>(want), offset + have));
    if (got == 0) {
      r.bytes.resize(have);
      return r;
    }
    have += got;
    r.status = framer.scan(std::span<const std::uint8_t>(r.bytes.data(), have));
    if (r.status != Framer::Status::Incomplete) {
      r.bytes.resize(have);
      return r;
    }
    TRAVIX_TRY(outside.check());
  }
}

}  // namespace travix
