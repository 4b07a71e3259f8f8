// Compression of long strings as zlib streams.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/alloc.hpp"
#include "format/error.hpp"

namespace travix {

// Compresses n bytes as one zlib stream (level 6, window bits 15, memory level 8, default strategy)
// into `out` (cleared first).
Status deflate_zlib(const std::uint8_t* p, std::size_t n, String& out);

}  // namespace travix
