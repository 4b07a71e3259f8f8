// The overlapping loads of format/bytes.hpp at every length where their cases meet: a load one byte
// off reads or writes outside the run, or misses a byte inside it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "format/bytes.hpp"

namespace travix {
namespace {

constexpr std::size_t kGuard = 16;
constexpr std::size_t kMaxRun = 48;

// Runs start kGuard bytes in; the buffer holds distinct non-zero bytes.
struct Buffer {
  std::uint8_t b[kMaxRun + 2 * kGuard];

  explicit Buffer(std::uint8_t seed) {
    for (std::size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<std::uint8_t>(seed + 7 * i + 1);
  }
  std::uint8_t* run() { return b + kGuard; }
};

TEST(Bytes, CopyBytesCopiesExactlyTheRun) {
  const Buffer src(0);
  for (std::size_t n = 0; n <= kMaxRun; ++n) {
    Buffer dst(0);
    std::memset(dst.b, 0xEE, sizeof dst.b);
    copy_bytes(dst.run(), src.b + kGuard, n);
    for (std::size_t i = 0; i < sizeof dst.b; ++i) {
      const bool inside = i >= kGuard && i < kGuard + n;
      ASSERT_EQ(dst.b[i], inside ? src.b[i] : 0xEE) << "n=" << n << " i=" << i;
    }
  }
}

TEST(Bytes, ShortAsciiSeesAHighBitAnywhere) {
  for (std::size_t n = 0; n <= 16; ++n) {
    std::uint8_t v[16 + 2 * kGuard];
    std::memset(v, 0x80, sizeof v);  // high bits around the run must not count
    std::uint8_t* p = v + kGuard;
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>('a' + i);
    EXPECT_TRUE(short_ascii(p, n)) << "n=" << n;
    for (std::size_t i = 0; i < n; ++i) {
      p[i] |= 0x80;
      EXPECT_FALSE(short_ascii(p, n)) << "n=" << n << " i=" << i;
      p[i] &= 0x7F;
    }
  }
}

// The hash tables of dict key texts take equal words and length for equal texts.
TEST(Bytes, ShortRunWordsDependOnEveryByteAndNothingElse) {
  for (std::size_t n = 0; n <= 16; ++n) {
    Buffer a(0), b(99);
    std::memcpy(b.run(), a.run(), n);
    const RunWords wa = short_run_words(a.run(), n);
    const RunWords wb = short_run_words(b.run(), n);
    EXPECT_TRUE(wa.a == wb.a && wa.b == wb.b) << "n=" << n;
    for (std::size_t i = 0; i < n; ++i) {
      b.run()[i] ^= 0x40;
      const RunWords wc = short_run_words(b.run(), n);
      EXPECT_FALSE(wa.a == wc.a && wa.b == wc.b) << "n=" << n << " i=" << i;
      b.run()[i] ^= 0x40;
    }
  }
}

TEST(Bytes, LoadBeDoubleReadsBigEndian) {
  const std::uint8_t one_and_a_half[8] = {0x3F, 0xF8, 0, 0, 0, 0, 0, 0};
  const std::uint8_t minus_two[9] = {0xAA, 0xC0, 0, 0, 0, 0, 0, 0, 0};  // unaligned
  EXPECT_EQ(load_be_double(one_and_a_half), 1.5);
  EXPECT_EQ(load_be_double(minus_two + 1), -2.0);
}

}  // namespace
}  // namespace travix
