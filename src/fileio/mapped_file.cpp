/*
 * Turns a borrowed descriptor into a read-only view of its file with fstat and mmap. A null data_
 * with size 0 stands for "no mapping", the state of an empty file and of a moved-from object
 * alike, and release() unmaps only when data_ is set.
 */
#include "fileio/mapped_file.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

namespace travix {

Result<MappedFile> MappedFile::open(std::int64_t handle) {
  // A handle outside the descriptor range can name no open file.
  if (handle < INT_MIN || handle > INT_MAX) return Error::os_system(EBADF);
  int fd = static_cast<int>(handle);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::os_system(errno);
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_size < 0 || size > static_cast<std::uint64_t>(PTRDIFF_MAX))
    return Error::os_text(OsKind::InvalidData, "memory map length overflows isize");
  // mmap refuses a length of 0 with EINVAL, so an empty file must not reach it.
  if (size == 0) return MappedFile(nullptr, 0);
  void* p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return Error::os_system(errno);
  return MappedFile(static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(size));
}

MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  // Without this check a self-move would unmap the view it has to keep.
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() noexcept {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace travix
