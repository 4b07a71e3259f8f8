#include "shadow/white_space.hpp"

#include <cstddef>

namespace travix {

namespace {

// Byte length of the White_Space character that starts at p, or 0.
std::size_t white_space_at(const unsigned char* p, std::size_t n) noexcept {
  if (n == 0) return 0;
  unsigned char b = p[0];
  if ((b >= 0x09 && b <= 0x0D) || b == 0x20) return 1;
  if (b == 0xC2 && n >= 2 && (p[1] == 0x85 || p[1] == 0xA0)) return 2;  // U+0085, U+00A0
  if (n < 3) return 0;
  if (b == 0xE1 && p[1] == 0x9A && p[2] == 0x80) return 3;  // U+1680
  if (b == 0xE2 && p[1] == 0x80 && (p[2] <= 0x8A || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF) &&
      p[2] >= 0x80)
    return 3;                                               // U+2000..U+200A, U+2028, U+2029, U+202F
  if (b == 0xE2 && p[1] == 0x81 && p[2] == 0x9F) return 3;  // U+205F
  if (b == 0xE3 && p[1] == 0x80 && p[2] == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string_view strip_white_space(std::string_view text) noexcept {
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t b = 0, e = text.size();
  while (std::size_t k = white_space_at(p + b, e - b)) b += k;
  // From the end: White_Space characters are one to three bytes long, and in valid UTF-8 a match of
  // a whole character at the end cannot be the tail of a longer one (its first byte is a lead byte).
  while (e > b) {
    std::size_t k = 0;
    for (std::size_t len = 1; len <= 3 && len <= e - b; ++len) {
      if (white_space_at(p + e - len, len) == len) {
        k = len;
        break;
      }
    }
    if (k == 0) break;
    e -= k;
  }
  return text.substr(b, e - b);
}

}  // namespace travix
