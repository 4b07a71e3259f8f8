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

}  // namespace travix
