/*
 * Walks a stream with a builder that creates no objects.
 */
#include "dec/validate.hpp"

#include "dec/validator.hpp"

namespace travix {

template class Reader<Validator>;

Result<std::uint64_t> validate_stream(std::span<const std::uint8_t> buffer, std::uint64_t offset,
                                      std::int32_t max_depth) {
  Validator v;
  Reader<Validator> r(v, buffer, max_depth);
  // The result is an absolute end, not a length consumed: 12 bytes read from offset 4 give 12.
  if (r.read(offset)) return buffer.size();
  return r.take_error();
}

}  // namespace travix
