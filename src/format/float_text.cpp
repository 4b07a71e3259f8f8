#include "format/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace travix {

std::size_t format_shortest(double x, char* out) noexcept {
  if (std::isnan(x)) {
    std::memcpy(out, "NaN", 3);
    return 3;
  }
  if (std::isinf(x)) {
    if (x < 0) {
      std::memcpy(out, "-inf", 4);
      return 4;
    }
    std::memcpy(out, "inf", 3);
    return 3;
  }
  // Fixed notation without a precision is the shortest representation that round-trips.
  auto r = std::to_chars(out, out + kFloatTextMax, x, std::chars_format::fixed);
  return static_cast<std::size_t>(r.ptr - out);
}

unsigned decimal_places(double m) noexcept {
  // Whole numbers (every double from 2^52 up is one) have no fraction digits.
  if (m >= 4503599627370496.0 || m == std::floor(m)) return 0;
  char buf[kFloatTextMax];
  std::size_t n = format_shortest(m, buf);
  const char* dot = static_cast<const char*>(std::memchr(buf, '.', n));
  return dot ? static_cast<unsigned>(buf + n - dot - 1) : 0;
}

}  // namespace travix
