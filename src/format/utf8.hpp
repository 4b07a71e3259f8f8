// Validation of well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), and
// conversion of validated text into the fixed-width code units of a str's storage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/bytes.hpp"

namespace travix {

struct Utf8Check {
  bool ok;
  bool ascii;             // every byte below 0x80 (meaningful when ok)
  std::uint32_t max_cp;   // bound of the largest code point within its str storage class (when ok)
  std::size_t chars;      // number of code points (when ok)
  std::size_t err_start;  // first invalid sequence (when !ok)
  std::size_t err_end;    // its end: start + its length, or the input length when it is cut off
};

Utf8Check check_utf8(const std::uint8_t* p, std::size_t n) noexcept;

// Validation alone, for the decoder's hot path: the largest lead byte of text that is valid UTF-8 (0
// when it is pure ASCII), or -1 when it is not valid (check_utf8 then tells where). The largest lead
// byte gives the storage class: up to 0xC3 every code point is below 0x100, below 0xF0 below 0x10000.
int utf8_max_lead(const std::uint8_t* p, std::size_t n) noexcept;

// The readers' rule for the bytes of a text: valid UTF-8, short ASCII texts (most keys) told at once.
inline bool valid_text(const std::uint8_t* p, std::size_t n) noexcept {
  return (n <= 16 && short_ascii(p, n)) || utf8_max_lead(p, n) >= 0;
}

// Number of code points of text that is valid UTF-8: the bytes that are not continuation bytes.
std::size_t utf8_chars(const std::uint8_t* p, std::size_t n) noexcept;

// Writes the code points of `n` bytes of text that check_utf8 accepted into `out`, which has room for
// its `chars` code points, each of which must fit the unit type (max_cp decides which one).
void utf8_to_ucs1(const std::uint8_t* p, std::size_t n, std::uint8_t* out) noexcept;
void utf8_to_ucs2(const std::uint8_t* p, std::size_t n, std::uint16_t* out) noexcept;
void utf8_to_ucs4(const std::uint8_t* p, std::size_t n, std::uint32_t* out) noexcept;

}  // namespace travix
