#include "format/varint.hpp"

#include "format/fault.hpp"

namespace travix {

Error var_int_error(const std::uint8_t* buf, std::size_t n, std::size_t p) {
  if (p >= n) return decoder_fault(Fault::VarIntCut, p);
  // Nine continuation bytes are in the buffer: the tenth decides.
  if (n - p >= 10 && (buf[p + 9] & 0x80)) return decoder_fault(Fault::VarIntTooLong, p + 10);
  return decoder_fault(Fault::VarIntCut, n);
}

}  // namespace travix
