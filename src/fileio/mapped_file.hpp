// A read-only view of a whole open file, by memory mapping, behind a borrowed OS handle.
#pragma once

#include <cstdint>
#include <span>

#include "format/error.hpp"

namespace travix {

class MappedFile {
 public:
  // Maps the whole file behind `handle` (a POSIX descriptor) from offset 0. The handle is neither
  // closed nor repositioned. An empty file gives an empty view without any mapping.
  static Result<MappedFile> open(std::int64_t handle);

  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

 private:
  MappedFile(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}
  void release() noexcept;

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace travix
