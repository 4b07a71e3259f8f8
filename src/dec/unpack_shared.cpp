/*
 * Forwards to decode_tuple with its template flag on and returns its Result unchanged.
 */
#include "dec/py_builder.hpp"
#include "dec/unpack.hpp"

namespace travix {

Result<Ref> unpack_shared(std::span<const std::uint8_t> buffer, std::uint64_t offset,
                          std::int32_t max_depth) {
  return decode_tuple<true>(buffer, offset, max_depth);
}

}  // namespace travix
