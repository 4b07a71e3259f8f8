// Entry point of the decoder for unpack and unpackf.
#pragma once

#include <cstdint>
#include <span>

#include "pyapi/pyref.hpp"

namespace travix {

// Decodes the one item at `offset` that must end exactly at the end of `buffer`, builds the Python
// value and returns the tuple (value, end offset). Every str read is a new object.
Result<Ref> unpack(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::int32_t max_depth);

}  // namespace travix
