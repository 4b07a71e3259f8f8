// The bytes of a whole open file, read into private memory behind a borrowed POSIX descriptor.
//
// Reading (pread from offset 0) rather than mapping keeps every later read of the bytes stable: another
// process or thread that rewrites or truncates the file while a call runs cannot change what the
// decoder has already validated, and cannot end the process with SIGBUS. pread never moves the
// descriptor, which is why a pipe, FIFO or socket is refused (ESPIPE) instead of drained.
//
// How much is read: a regular file is read to the size it reports when the call starts (a snapshot, as
// a mapping of it would be: what it gains meanwhile is not read, and what it loses ends the read
// early), a block device to its capacity. A file that reports no size (the pseudo files of /proc, a
// character device) is read to its end, but no further than kUnsizedLimit bytes: a device that never
// ends (/dev/zero) fails with an OSError instead of filling memory or running forever.
#pragma once

#include <cstdint>
#include <span>

#include "checksum/adler32.hpp"
#include "format/error.hpp"

namespace travix {

// What a long read asks of its caller. Around the system reads the caller may let other threads run
// (the memory read into is the read's own), and between pieces it may end the read: an error from
// check() (a pending Ctrl-C, say) becomes the read's.
class ReadPace {
 public:
  virtual void leave() noexcept {}  // before the read's own work, which touches nothing shared
  virtual void enter() noexcept {}  // back from it
  virtual Status check() { return ok(); }

 protected:
  ~ReadPace() = default;
};

// The most a file without a reported size may hold.
inline constexpr std::uint64_t kUnsizedLimit = std::uint64_t{256} << 20;

class FileContents {
 public:
  // Reads the file behind `handle` from offset 0 (see above for how far). The handle is neither closed
  // nor moved.
  static Result<FileContents> read(std::int64_t handle, ReadPace& pace);

  FileContents(FileContents&& o) noexcept;
  FileContents& operator=(FileContents&& o) noexcept;
  FileContents(const FileContents&) = delete;
  FileContents& operator=(const FileContents&) = delete;
  ~FileContents();

  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

 private:
  FileContents() = default;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Adler-32 of the bytes FileContents::read would give, read in pieces through one small buffer, so a
// file of any size is checksummed without holding it in memory.
Result<std::uint32_t> adler32_of_file(std::int64_t handle, ReadPace& pace);

}  // namespace travix
