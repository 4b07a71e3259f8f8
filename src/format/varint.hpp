// var_int: unsigned 64-bit, base 128, least significant group first, at most 10 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/error.hpp"

namespace travix {

inline constexpr std::size_t kMaxVarIntLen = 10;

struct VarInt {
  std::uint64_t value;
  std::uint32_t len;  // bytes read, 1..10
};

// Out-of-line error path of read_var_int.
Error var_int_error(const std::uint8_t* buf, std::size_t n, std::size_t p);

// Reads the var_int at p of buf[0..n). Faults (format/fault.hpp): VarIntCut at p, or at n when the
// buffer ends inside the var_int, and VarIntTooLong at p + 10.
inline Result<VarInt> read_var_int(const std::uint8_t* buf, std::size_t n, std::size_t p) {
  if (p < n) [[likely]] {
    std::uint8_t b = buf[p];
    if (b < 0x80) return VarInt{b, 1};
    std::uint64_t v = b & 0x7Fu;
    std::size_t end = n - p < 9 ? n - p : 9;
    for (std::size_t k = 1; k < end; ++k) {
      b = buf[p + k];
      v |= static_cast<std::uint64_t>(b & 0x7Fu) << (7 * k);
      if (b < 0x80) return VarInt{v, static_cast<std::uint32_t>(k + 1)};
    }
    if (n - p >= 10) {
      b = buf[p + 9];
      if (b < 0x80) return VarInt{v | (static_cast<std::uint64_t>(b & 1u) << 63), 10};
    }
  }
  return var_int_error(buf, n, p);
}

// Writes the shortest form of v into out (at least 10 bytes); returns the number of bytes.
inline std::size_t write_var_int(std::uint64_t v, std::uint8_t* out) noexcept {
  std::size_t i = 0;
  while (v >= 0x80) {
    out[i++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[i++] = static_cast<std::uint8_t>(v);
  return i;
}

}  // namespace travix
