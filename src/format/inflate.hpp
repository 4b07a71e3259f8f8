// Inflation of the zlib streams of compressed strings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/alloc.hpp"
#include "format/error.hpp"

namespace travix {

// Inflates the c bytes of one zlib stream (window bits 15) into `out` (cleared first). Failures are
// OSErrors: "corrupt deflate stream" for bad data, "failed to write whole buffer" when the stream ends
// before the c bytes do, and "deflate decompression error: ..." when the stream is cut short.
Status inflate_zlib(const std::uint8_t* p, std::size_t c, String& out);

// The same for many streams in a row: the inflater's state and window are set up once and reset
// between streams, which matters when a stream holds many short compressed texts.
class Inflater {
 public:
  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater();

  Status inflate(const std::uint8_t* p, std::size_t c, String& out);

 private:
  struct State;
  State* state_ = nullptr;
};

}  // namespace travix
