// The former name of validate_stream (dec/validate.hpp), kept only while the Python-side callers
// (dec/py_builder.hpp, module/fast_module.cpp) still use it; it goes once they call validate_stream.
#pragma once

#include "dec/validate.hpp"

namespace travix {

inline Result<std::uint64_t> decode_buffer(std::span<const std::uint8_t> buffer, std::uint64_t offset,
                                           std::int32_t max_depth) {
  return validate_stream(buffer, offset, max_depth);
}

}  // namespace travix
