// Shortest round-trip decimal text of a double, written positionally (never with an exponent).
#pragma once

#include <cstddef>

namespace travix {

// Enough for any double in positional notation: 309 integer digits, or "-0." and 1074 fraction digits.
inline constexpr std::size_t kFloatTextMax = 1100;

// Writes the shortest text that reads back as `x`: an integral value has no point ("1700000000", "0"),
// negative values (negative zero included) begin with "-", NaN is "NaN", the infinities "inf" and
// "-inf". Returns the length; `out` needs kFloatTextMax bytes.
std::size_t format_shortest(double x, char* out) noexcept;

// Digits after the decimal point in the shortest positional text of a finite non-negative double;
// 0 for whole numbers.
unsigned decimal_places(double m) noexcept;

}  // namespace travix
