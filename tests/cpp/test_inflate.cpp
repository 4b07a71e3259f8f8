// Inflation of compressed texts: one inflater reused over many streams, failures included.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "format/inflate.hpp"

namespace travix {
namespace {

std::vector<std::uint8_t> compress(const std::string& text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::vector<std::uint8_t> out(size);
  EXPECT_EQ(::compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                        static_cast<uLong>(text.size()), 6),
            Z_OK);
  out.resize(size);
  return out;
}

std::string message(const Status& s) {
  String m = s.error().message();
  return std::string(m.data(), m.size());
}

TEST(Inflate, ReusedInflaterRecoversAfterEveryFailure) {
  const std::string texts[] = {"", "a", std::string(5000, 'x'),
                               "gr\xc3\xbc\xc3\x9f " + std::string(300, 'y')};
  Inflater inflater;
  String out;
  for (int round = 0; round < 3; ++round) {
    for (const std::string& t : texts) {
      auto z = compress(t);
      ASSERT_TRUE(inflater.inflate(z.data(), z.size(), out).has_value());
      EXPECT_EQ(std::string(out.data(), out.size()), t);
      // Each kind of failure, then the same inflater must work again.
      auto extra = z;
      extra.push_back(0);
      Status s = inflater.inflate(extra.data(), extra.size(), out);
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(message(s), "failed to write whole buffer");
      auto bad = z;
      bad.at(bad.size() - 1) ^= 1;
      s = inflater.inflate(bad.data(), bad.size(), out);
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(message(s), "corrupt deflate stream");
      s = inflater.inflate(z.data(), z.size() - 4, out);
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(message(s), "deflate decompression error: stream ends before its final block");
      EXPECT_EQ(s.error().kind(), ErrorKind::Os);
    }
  }
}

TEST(Inflate, EmptyInputIsTheEmptyText) {
  String out("left over");
  ASSERT_TRUE(inflate_zlib(nullptr, 0, out).has_value());
  EXPECT_TRUE(out.empty());
}

TEST(Inflate, HighRatioGrowsTheOutput) {
  std::string big(1 << 22, 'z');
  auto z = compress(big);
  String out;
  ASSERT_TRUE(inflate_zlib(z.data(), z.size(), out).has_value());
  EXPECT_EQ(out.size(), big.size());
  EXPECT_EQ(std::string(out.data(), out.size()), big);
}

}  // namespace
}  // namespace travix
