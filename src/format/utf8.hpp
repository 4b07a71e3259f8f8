// Validation of well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <cstdint>

namespace travix {

struct Utf8Check {
  bool ok;
  bool ascii;            // every byte below 0x80 (meaningful when ok)
  std::uint32_t max_cp;  // bound of the largest code point within its str storage class (when ok)
  std::size_t chars;     // number of code points (when ok)
  std::size_t err_start; // first invalid sequence (when !ok)
  std::size_t err_end;   // its end: start + its length, or the input length when it is cut off
};

Utf8Check check_utf8(const std::uint8_t* p, std::size_t n) noexcept;

}  // namespace travix
