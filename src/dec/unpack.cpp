#include "dec/unpack.hpp"

namespace travix {

Result<Ref> unpack(std::span<const std::uint8_t>, std::uint64_t, std::int32_t) {
  return Error::text(ErrorKind::NotImplemented, "unpack is not implemented yet");
}

}  // namespace travix
