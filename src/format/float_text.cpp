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
  // The shortest digits come from the scientific form: fixed notation would print the exact binary
  // value of large numbers (2^64 as 18446744073709551616) where fewer digits already round-trip.
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  const char* p = sci;
  const char* end = r.ptr;
  char* o = out;
  if (*p == '-') *o++ = *p++;
  char digits[20];
  int k = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[k++] = *p;
    ++p;
  }
  int e = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, e);
  if (e >= k - 1) {  // whole number: the digits, then zeros
    std::memcpy(o, digits, static_cast<std::size_t>(k));
    o += k;
    std::memset(o, '0', static_cast<std::size_t>(e - (k - 1)));
    o += e - (k - 1);
  } else if (e >= 0) {  // the point falls inside the digits
    std::memcpy(o, digits, static_cast<std::size_t>(e + 1));
    o += e + 1;
    *o++ = '.';
    std::memcpy(o, digits + e + 1, static_cast<std::size_t>(k - e - 1));
    o += k - e - 1;
  } else {  // below one: zeros after the point, then the digits
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', static_cast<std::size_t>(-e - 1));
    o += -e - 1;
    std::memcpy(o, digits, static_cast<std::size_t>(k));
    o += k;
  }
  return static_cast<std::size_t>(o - out);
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
