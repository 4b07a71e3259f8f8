#include "format/varint.hpp"

namespace travix {

Error var_int_error(const std::uint8_t* buf, std::size_t n, std::size_t p) {
  if (p >= n) return Error::value("[END] Nothing to read at offset: {}", p);
  // Nine continuation bytes are in the buffer: the tenth decides.
  if (n - p >= 10 && (buf[p + 9] & 0x80))
    return Error::value("[END] Int is too long or data corrupted, offset: {}", p + 10);
  return Error::value("[END] Nothing to read at offset: {}", n);
}

}  // namespace travix
