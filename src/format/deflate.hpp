// Compression of long strings as zlib streams: level 6, window bits 15, memory level 8, default
// strategy, all input at once, then the finishing flush.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/alloc.hpp"
#include "format/error.hpp"

namespace travix {

// A compressor kept for one encoding call. Setting up a deflate state allocates and clears a few
// hundred kilobytes, which would dominate the cost of compressing a short text; so the state is
// made on first use and reset between texts (a reset stream produces the same bytes as a new one).
class Deflater {
 public:
  Deflater() noexcept = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater();

  // Compresses n bytes as one zlib stream into `out` when the stream takes fewer than `below`
  // bytes: returns true with `out` holding exactly the stream, or false (and `out` unspecified)
  // when it does not fit. Compression stops as soon as the output would reach `below` bytes.
  // Compressor failures are OSErrors "deflate compression error[: {zlib's message}]".
  Result<bool> compress_below(const std::uint8_t* p, std::size_t n, std::size_t below, String& out);

 private:
  struct State;
  State* s_ = nullptr;
};

// Compresses n bytes as one zlib stream into `out` (cleared first).
Status deflate_zlib(const std::uint8_t* p, std::size_t n, String& out);

}  // namespace travix
