// The decoder's check of a whole stream, without building anything (the Validator builder of
// dec/validator.hpp, defined in dec/validate.cpp).
#pragma once

#include <cstdint>
#include <span>

#include "format/error.hpp"

namespace travix {

// Validates the item at `offset` of `buffer`, which must end exactly at the end of the buffer, and
// returns that end (the buffer's length), or the first fault of the stream: the error that unpack
// raises for it. `max_depth` is the raw limit, as given to unpack (format/grammar.hpp). The walk is
// iterative: nesting depth is bounded by memory, not by the C stack.
Result<std::uint64_t> validate_stream(std::span<const std::uint8_t> buffer, std::uint64_t offset,
                                      std::int32_t max_depth);

}  // namespace travix
