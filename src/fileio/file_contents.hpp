// The bytes of a whole open file, read into private memory behind a borrowed POSIX descriptor.
//
// Reading (pread from offset 0 until end of file) rather than mapping keeps every later read of the
// bytes stable: another process or thread that rewrites or truncates the file while a call runs cannot
// change what the decoder has already validated, and cannot end the process with SIGBUS. pread never
// moves the descriptor, which is why a pipe, FIFO or socket is refused (ESPIPE) instead of drained.
#pragma once

#include <cstdint>
#include <span>

#include "checksum/adler32.hpp"
#include "format/error.hpp"

namespace travix {

class FileContents {
 public:
  // Reads the file behind `handle` from offset 0 to its end. The handle is neither closed nor moved.
  static Result<FileContents> read(std::int64_t handle);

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

// Adler-32 of the file behind `handle` from offset 0 to its end, read in pieces through one small
// buffer, so a file of any size is checksummed without holding it in memory.
Result<std::uint32_t> adler32_of_file(std::int64_t handle);

}  // namespace travix
