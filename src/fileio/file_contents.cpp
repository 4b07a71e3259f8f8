#include "fileio/file_contents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "format/alloc.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>
#include <utility>

namespace travix {

namespace {

// A descriptor to read, with the size fstat reports for it (0 for files that do not know their size,
// such as those of /proc).
struct Descriptor {
  int fd;
  std::size_t size_hint;
  bool empty;  // an empty file behind a descriptor that cannot read: nothing to read, and no error
};

// The descriptor behind `handle` after checking that it can be one.
Result<Descriptor> checked_descriptor(std::int64_t handle) {
  // A handle outside the descriptor range can name no open file.
  if (handle < INT_MIN || handle > INT_MAX) return Error::os_system(EBADF);
  int fd = static_cast<int>(handle);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::os_system(errno);
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > static_cast<std::uint64_t>(PTRDIFF_MAX))
    return Error::os_text(OsKind::InvalidData, "memory map length overflows isize");
  const auto size = static_cast<std::size_t>(st.st_size);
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
  return Descriptor{fd, size, false};
}

// One pread, retried when a signal interrupts it: the count read (0 at end of file) or the failure.
Result<std::size_t> read_at(int fd, std::uint8_t* p, std::size_t n, std::size_t at) {
  for (;;) {
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(at));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return Error::os_system(errno);
  }
}

}  // namespace

Result<FileContents> FileContents::read(std::int64_t handle) {
  const Descriptor d = TRAVIX_TRY(checked_descriptor(handle));
  FileContents out;
  if (d.empty) return out;
  const int fd = d.fd;
  const std::size_t hint = d.size_hint;
  // One byte beyond the reported size, so that a file that did not change ends with the second read.
  std::size_t cap = hint < PTRDIFF_MAX - 4096 ? hint + 1 : hint;
  if (cap < 4096) cap = 4096;
  out.data_ = static_cast<std::uint8_t*>(mem_alloc(cap));
  if (out.data_ == nullptr) throw std::bad_alloc();
  for (;;) {
    if (out.size_ == cap) {
      // The file grew while it was read, or did not report its size.
      if (cap > PTRDIFF_MAX / 2)
        return Error::os_text(OsKind::InvalidData, "memory map length overflows isize");
      cap *= 2;
      auto* grown = static_cast<std::uint8_t*>(mem_realloc(out.data_, cap));
      if (grown == nullptr) throw std::bad_alloc();
      out.data_ = grown;
    }
    std::size_t got = TRAVIX_TRY(read_at(fd, out.data_ + out.size_, cap - out.size_, out.size_));
    if (got == 0) break;
    out.size_ += got;
  }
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

Result<std::uint32_t> adler32_of_file(std::int64_t handle) {
  const Descriptor d = TRAVIX_TRY(checked_descriptor(handle));
  Adler32 sum;
  if (d.empty) return sum.value();
  const int fd = d.fd;
  // Small enough to stay in the second-level cache between the copy out of the page cache and the
  // checksum, large enough that the system calls do not show.
  constexpr std::size_t kPiece = std::size_t{256} << 10;
  struct Piece {
    std::uint8_t* p = static_cast<std::uint8_t*>(mem_alloc(kPiece));
    ~Piece() { mem_free(p); }
  } buf;
  if (buf.p == nullptr) throw std::bad_alloc();
  std::size_t at = 0;
  for (;;) {
    std::size_t got = TRAVIX_TRY(read_at(fd, buf.p, kPiece, at));
    if (got == 0) break;
    sum.update(buf.p, got);
    at += got;
  }
  return sum.value();
}

}  // namespace travix
