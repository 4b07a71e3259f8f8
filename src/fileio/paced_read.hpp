// What the readers of descriptors share: reading out of the caller's lock, one pread at a time, and
// the limit of a file that reports no size.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "fileio/file_contents.hpp"

namespace travix {

// Out of the caller's lock for the read's own work, back in on every way out.
class Outside {
 public:
  explicit Outside(ReadPace& pace) : pace_(pace) { pace_.leave(); }
  ~Outside() { pace_.enter(); }
  Outside(const Outside&) = delete;
  Outside& operator=(const Outside&) = delete;

  // Asks the caller, from inside its lock, whether to go on.
  Status check() {
    pace_.enter();
    struct Again {
      ReadPace& pace;
      ~Again() { pace.leave(); }
    } again{pace_};
    return pace_.check();
  }

 private:
  ReadPace& pace_;
};

// One pread: the count read (0 at end of file) or the failure. A signal that interrupts it is shown
// to the caller, which may end the read; otherwise the call is made again.
inline Result<std::size_t> read_at(Outside& outside, int fd, std::uint8_t* p, std::size_t n,
                                   std::uint64_t at) {
  for (;;) {
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(at));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return Error::os_system(errno);
    TRAVIX_TRY(outside.check());
  }
}

// The failure of a file without a reported size that goes on past kUnsizedLimit bytes.
Error unsized_file_too_long();

}  // namespace travix
