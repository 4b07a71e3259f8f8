// Inflation of compressed texts: one inflater reused over many streams, failures included.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "format/fault.hpp"
#include "format/inflate.hpp"
#include "messages.hpp"

namespace travix {
namespace {

std::vector<std::uint8_t> compress(const std::string& text) {
  // compressBound gives the worst case; compress2 then overwrites size with the length really
  // written, which the resize below cuts the buffer to.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::vector<std::uint8_t> out(size);
  EXPECT_EQ(::compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                        static_cast<uLong>(text.size()), 6),
            Z_OK);
  out.resize(size);
  return out;
}

// The inflater's refusal: the fault, as an error of the operating-system kind worded by the catalogue.
testing::AssertionResult refused_with(const Status& s, Fault f) {
  if (s) return testing::AssertionFailure() << "inflated";
  const std::string got = test::message_of(s.error());
  const std::string want = test::message_of(deflate_fault(f));
  // Fault, kind and wording must each match, so a right fault with the wrong message still fails.
  if (s.error().fault() == f && s.error().kind() == ErrorKind::Os && got == want)
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "refused with " << words(s.error().fault()).name << ": \"" << got
                                     << "\", not with " << words(f).name << ": \"" << want << "\"";
}

TEST(Inflate, ReusedInflaterRecoversAfterEveryFailure) {
  const std::string texts[] = {"", "a", std::string(5000, 'x'),
                               "gr\xc3\xbc\xc3\x9f " + std::string(300, 'y')};
  // The inflater and the output string are shared by all rounds, so state left behind by a failure
  // or a longer text would spoil the next success.
  Inflater inflater;
  String out;
  for (int round = 0; round < 3; ++round) {
    for (const std::string& t : texts) {
      auto z = compress(t);
      ASSERT_TRUE(inflater.inflate(z.data(), z.size(), out).has_value());
      EXPECT_EQ(std::string(out.data(), out.size()), t);
      // Each kind of failure, then the same inflater must work again.
      auto extra = z;
      // The stream itself is whole here; the one byte after its end is what must be refused.
      extra.push_back(0);
      EXPECT_TRUE(refused_with(inflater.inflate(extra.data(), extra.size(), out), Fault::DeflateLeftover));
      auto bad = z;
      // The last byte belongs to the Adler-32 checksum, so the data still decodes and just the
      // final comparison fails.
      bad.at(bad.size() - 1) ^= 1;
      EXPECT_TRUE(refused_with(inflater.inflate(bad.data(), bad.size(), out), Fault::DeflateCorrupt));
      // Dropping four bytes removes exactly the checksum: the text is complete but the stream is
      // not.
      EXPECT_TRUE(refused_with(inflater.inflate(z.data(), z.size() - 4, out), Fault::DeflateCut));
    }
  }
}

TEST(Inflate, EmptyInputIsTheEmptyText) {
  // Starts non-empty so that the test proves the output is cleared, not merely left alone.
  String out("left over");
  ASSERT_TRUE(inflate_zlib(nullptr, 0, out).has_value());
  EXPECT_TRUE(out.empty());
}

TEST(Inflate, HighRatioGrowsTheOutput) {
  // 4 MiB of one letter shrinks to a few KiB, so the output must grow far beyond the input's size.
  std::string big(1 << 22, 'z');
  auto z = compress(big);
  String out;
  ASSERT_TRUE(inflate_zlib(z.data(), z.size(), out).has_value());
  EXPECT_EQ(out.size(), big.size());
  EXPECT_EQ(std::string(out.data(), out.size()), big);
}

}  // namespace
}  // namespace travix
