// Float text: format_shortest for every double that the input's bits spell. The text is positional
// (digits, at most one point, a leading minus), reads back through strtod to the same bits, has no
// digit to spare (as many significant digits as the shortest scientific form), and decimal_places
// counts the digits after its point.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "format/float_text.hpp"
#include "fuzz_common.hpp"

using namespace travix;

namespace {

// Significant digits of the shortest round-trip text, from the library's scientific form.
int shortest_digits(double x) {
  char sci[40];
  const auto r = std::to_chars(sci, sci + sizeof sci, std::fabs(x), std::chars_format::scientific);
  int k = 0;
  for (const char* p = sci; p != r.ptr && *p != 'e'; ++p) k += *p >= '0' && *p <= '9';
  return k;
}

void check(double x) {
  // Guard bytes after the promised maximum catch a write past it.
  static char buf[kFloatTextMax + 16];
  std::memset(buf, 0x5A, sizeof buf);
  const std::size_t n = format_shortest(x, buf);
  FUZZ_CHECK(n > 0 && n <= kFloatTextMax, "length");
  for (std::size_t k = kFloatTextMax; k < sizeof buf; ++k)
    FUZZ_CHECK(buf[k] == 0x5A, "wrote past kFloatTextMax");
  const std::string text(buf, n);

  if (std::isnan(x)) {
    FUZZ_CHECK(text == "NaN", text);
    return;
  }
  if (std::isinf(x)) {
    FUZZ_CHECK(text == (x < 0 ? "-inf" : "inf"), text);
    return;
  }
  // Shape: [-]digits[.digits], no exponent, no needless zeros.
  std::size_t i = 0;
  if (text[0] == '-') ++i;
  FUZZ_CHECK(std::signbit(x) == (i == 1), "sign", text);
  const std::size_t int_start = i;
  while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
  const std::size_t int_digits = i - int_start;
  FUZZ_CHECK(int_digits >= 1, "no integer digits", text);
  FUZZ_CHECK(int_digits == 1 || text[int_start] != '0', "leading zero", text);
  std::size_t frac_digits = 0;
  if (i < n) {
    FUZZ_CHECK(text[i] == '.', "unexpected character", text);
    ++i;
    const std::size_t frac_start = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    frac_digits = i - frac_start;
    FUZZ_CHECK(i == n, "unexpected character after the fraction", text);
    FUZZ_CHECK(frac_digits >= 1 && text[n - 1] != '0', "empty fraction or trailing zero", text);
  }

  // Round trip through the C library's reader.
  const double back = std::strtod(text.c_str(), nullptr);
  FUZZ_CHECK(std::memcmp(&back, &x, sizeof x) == 0, "does not read back to the same bits", text);

  // No more significant digits than the shortest form: count them without leading zeros and, for
  // whole numbers, without the zeros that only place the point.
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  const std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) {
    FUZZ_CHECK(x == 0, text);
  } else {
    std::size_t end = digits.size();
    if (frac_digits == 0)
      while (end > lead + 1 && digits[end - 1] == '0') --end;
    FUZZ_CHECK(static_cast<int>(end - lead) <= shortest_digits(x), "more digits than needed", text);
  }

  if (!std::signbit(x)) FUZZ_CHECK(decimal_places(x) == frac_digits, "decimal_places disagrees", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::size_t k = 0; k + 8 <= size; k += 8) {
    std::uint64_t bits;
    std::memcpy(&bits, data + k, 8);
    double x;
    std::memcpy(&x, &bits, 8);
    check(x);
    check(-x);
    // The scaled-float forms of the stream divide a whole number by a power of ten.
    const double m = static_cast<double>(bits >> 11);
    check(m / 1e6);
    check(m / 1e3);
  }
  return 0;
}
