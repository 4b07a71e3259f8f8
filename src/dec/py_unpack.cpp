/*
 * Hands the arguments unchanged to decode_tuple<false>, whose result or error is returned as is.
 */
#include "dec/py_unpack.hpp"

#include "dec/py_builder.hpp"

namespace travix {

Result<Ref> unpack(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::int32_t max_depth) {
  return decode_tuple<false>(buffer, offset, max_depth);
}

}  // namespace travix
