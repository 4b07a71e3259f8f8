#include "fileio/file_contents.hpp"

#include "fileio/paced_read.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif
#include "format/alloc.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>
#include <utility>

namespace travix {

namespace {

// The most one system call reads: small enough that a pending signal is looked at within a few
// milliseconds, since a read from the page cache does not stop for one.
constexpr std::size_t kMaxPiece = std::size_t{8} << 20;

// A descriptor to read, and how far.
struct Descriptor {
  int fd;
  std::uint64_t size;  // the reported size, or kUnsizedLimit when the file reports none
  bool sized;
};

// The capacity of a block device, which fstat reports as 0; 0 when it cannot be asked.
std::uint64_t device_capacity([[maybe_unused]] int fd) {
#ifdef BLKGETSIZE64
  std::uint64_t bytes = 0;
  if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0) return bytes;
#endif
  return 0;
}

// The descriptor behind `handle` after checking that it can be one.
Result<Descriptor> checked_descriptor(std::int64_t handle) {
  // A handle outside the descriptor range can name no open file.
  if (handle < INT_MIN || handle > INT_MAX) return Error::os_system(EBADF);
  int fd = static_cast<int>(handle);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::os_system(errno);
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > static_cast<std::uint64_t>(PTRDIFF_MAX))
    return Error::os_text(OsKind::InvalidData, "memory map length overflows isize");
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode)) size = device_capacity(fd);
  // A descriptor opened for writing only, or only to name the file, cannot be read. An empty file
  // needs no reading, so it reads as empty whatever the descriptor allows; otherwise a write-only
  // descriptor is the access error it is, as a read-only mapping of it would report, rather than a
  // bad descriptor.
  int flags = ::fcntl(fd, F_GETFL);
#ifdef O_PATH
  const bool path_only = flags >= 0 && (flags & O_PATH) != 0;
#else
  const bool path_only = false;
#endif
  const bool write_only = flags >= 0 && (flags & O_ACCMODE) == O_WRONLY;
  if ((write_only || path_only) && size == 0) return Descriptor{fd, 0, true};
  if (write_only) return Error::os_system(EACCES);
  if (size > static_cast<std::uint64_t>(PTRDIFF_MAX))
    return Error::os_text(OsKind::InvalidData, "memory map length overflows isize");
  // A regular file of size 0 may still have content (those of /proc do), and so may a device.
  if (size == 0) return Descriptor{fd, kUnsizedLimit, false};
  return Descriptor{fd, size, true};
}

// Reads the file in pieces, each into the room that `room(at)` gives for the bytes from `at` on (a
// pointer and how many bytes fit there, at least one) and then handed to `use(p, got)`, until the end
// of the file or its size. A file without a size is read one byte past the limit, to tell whether it
// ends there. Returns the count read; between pieces the caller may end the read.
template <class Room, class Use>
Result<std::uint64_t> read_pieces(const Descriptor& d, ReadPace& pace, Room room, Use use) {
  const std::uint64_t limit = d.sized ? d.size : d.size + 1;
  std::uint64_t at = 0;
  std::uint64_t unchecked = 0;
  Outside outside(pace);
  while (at < limit) {
    if (unchecked >= kMaxPiece) {
      unchecked = 0;
      TRAVIX_TRY(outside.check());
    }
    const auto [p, fits] = room(at);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({kMaxPiece, fits, limit - at}));
    const std::size_t got = TRAVIX_TRY(read_at(outside, d.fd, p, n, at));
    if (got == 0) break;
    use(p, got);
    at += got;
    unchecked += got;
  }
  if (!d.sized && at > d.size) return unsized_file_too_long();
  return at;
}

}  // namespace

Error unsized_file_too_long() {
  return Error::os_text(OsKind::Other, "the file reports no size and does not end within 268435456 bytes");
}
static_assert(kUnsizedLimit == 268435456);

Result<FileContents> FileContents::read(std::int64_t handle, ReadPace& pace) {
  const Descriptor d = TRAVIX_TRY(checked_descriptor(handle));
  FileContents out;
  if (d.size == 0) return out;
  // A file with a size gets its room at once; one without grows it as it gives bytes.
  std::size_t cap = d.sized ? static_cast<std::size_t>(d.size) : std::size_t{64} << 10;
  out.data_ = static_cast<std::uint8_t*>(mem_alloc(cap));
  if (out.data_ == nullptr) throw std::bad_alloc();
  auto room = [&](std::uint64_t at) {
    if (at == cap) {
      // Only a file without a size gets here, and never beyond its limit and the byte past it.
      cap = static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{cap} * 2, d.size + 1));
      auto* grown = static_cast<std::uint8_t*>(mem_realloc(out.data_, cap));
      if (grown == nullptr) throw std::bad_alloc();
      out.data_ = grown;
    }
    return std::pair{out.data_ + at, std::uint64_t{cap - at}};
  };
  out.size_ = static_cast<std::size_t>(
      TRAVIX_TRY(read_pieces(d, pace, room, [](const std::uint8_t*, std::size_t) {})));
  return out;
}

FileContents::FileContents(FileContents&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

FileContents& FileContents::operator=(FileContents&& o) noexcept {
  if (this != &o) {
    mem_free(data_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

FileContents::~FileContents() { mem_free(data_); }

Result<std::uint32_t> adler32_of_file(std::int64_t handle, ReadPace& pace) {
  const Descriptor d = TRAVIX_TRY(checked_descriptor(handle));
  Adler32 sum;
  if (d.size == 0) return sum.value();
  // Small enough to stay in the second-level cache between the copy out of the page cache and the
  // checksum, large enough that the system calls do not show.
  constexpr std::size_t kPiece = std::size_t{256} << 10;
  struct Piece {
    std::uint8_t* p = static_cast<std::uint8_t*>(mem_alloc(kPiece));
    ~Piece() { mem_free(p); }
  } buf;
  if (buf.p == nullptr) throw std::bad_alloc();
  TRAVIX_TRY(read_pieces(
      d, pace, [&](std::uint64_t) { return std::pair{buf.p, std::uint64_t{kPiece}}; },
      [&](const std::uint8_t* p, std::size_t got) { sum.update(p, got); }));
  return sum.value();
}

}  // namespace travix
