/*
 * Checks that doubles are written in plain positional digits, with no exponent even at 1e300 or
 * 5e-324, using the fewest digits that still identify the value, and that the count of decimals
 * agrees with such text.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>

#include "format/float_text.hpp"

namespace {

std::string shortest(double x) {
  // The returned length bounds the string, so no terminating zero is relied on.
  char buf[travix::kFloatTextMax];
  return std::string(buf, travix::format_shortest(x, buf));
}

struct Case {
  double x;
  std::string text;
};

class ShortestText : public ::testing::TestWithParam<Case> {};

TEST_P(ShortestText, Positional) { EXPECT_EQ(shortest(GetParam().x), GetParam().text); }

// Zeros pad the text past the significant digits: 2^64 gives 18446744073709552 and then 000. The
// literal 9007199254740993 is 2^53 + 1, which is already ...992 once stored as a double.
INSTANTIATE_TEST_SUITE_P(
    Table, ShortestText,
    ::testing::Values(Case{0.0, "0"}, Case{-0.0, "-0"}, Case{1.5, "1.5"}, Case{-2.25, "-2.25"},
                      Case{100.0, "100"}, Case{1700000000.0, "1700000000"}, Case{123.25, "123.25"},
                      Case{0.1 + 0.2, "0.30000000000000004"}, Case{1e-7, "0.0000001"},
                      Case{1e21, "1" + std::string(21, '0')}, Case{1e23, "1" + std::string(23, '0')},
                      Case{18446744073709551616.0, "18446744073709552000"},
                      Case{9007199254740993.0, "9007199254740992"},
                      Case{-1e300, "-1" + std::string(300, '0')},
                      Case{DBL_MAX, "17976931348623157" + std::string(292, '0')},
                      Case{5e-324, "0." + std::string(323, '0') + "5"}, Case{std::nan(""), "NaN"},
                      Case{INFINITY, "inf"}, Case{-INFINITY, "-inf"}));

TEST(DecimalPlaces, CountsDigitsAfterThePoint) {
  EXPECT_EQ(travix::decimal_places(2.5), 1u);
  EXPECT_EQ(travix::decimal_places(100.0), 0u);
  EXPECT_EQ(travix::decimal_places(1e-7), 7u);
  EXPECT_EQ(travix::decimal_places(0.1 + 0.2), 17u);
  EXPECT_EQ(travix::decimal_places(1e21), 0u);
}

}  // namespace
