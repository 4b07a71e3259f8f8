// The framer against the decoder, on random streams, damaged copies of them and streams followed by
// more bytes: it must end a stream where the decoder does, call malformed only what no further bytes
// can mend, and say the same whichever pieces the bytes arrive in. TRAVIX_FRAMER_CASES sets the number
// of streams (default 20000).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <span>
#include <string>

#include "dec/validate.hpp"
#include "format/framer.hpp"
#include "random_streams.hpp"

namespace travix {
namespace {

using test::Bytes;
using Status = Framer::Status;

std::string text_of(const Error& e) {
  const String m = e.message();
  return std::string(m.data(), m.size());
}

std::string hex_of(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

std::span<const std::uint8_t> prefix(const Bytes& b, std::size_t n) { return {b.data(), n}; }

// The errors with which the decoder says that the bytes ended before the stream did.
bool ran_out(const std::string& m, std::size_t n) {
  const std::string at = std::to_string(n);
  return m.find("Not enough bytes") != std::string::npos || m == "[DATA] Data corrupted at offset " + at ||
         m == "[END] Nothing to read at offset: " + at ||
         (m.starts_with("[CACHE] No ") && m.ends_with("cache index at offset " + at));
}

struct Outcome {
  Status status;
  std::uint64_t end;
};

Outcome frame_whole(const Bytes& b, std::int32_t depth) {
  Framer f(depth);
  const Status s = f.scan(prefix(b, b.size()));
  return {s, s == Status::Complete ? f.end() : 0};
}

void check(const Bytes& b, std::int32_t depth, std::mt19937_64& rng, const Bytes& other) {
  const std::string where = hex_of(b) + " depth " + std::to_string(depth);
  const Outcome got = frame_whole(b, depth);
  auto whole = validate_stream(prefix(b, b.size()), 1, depth);
  switch (got.status) {
    case Status::Complete: {
      ASSERT_TRUE(validate_stream(prefix(b, got.end), 1, depth)) << where;
      if (got.end < b.size()) {
        ASSERT_FALSE(whole) << where;
        ASSERT_TRUE(
            text_of(whole.error())
                .starts_with("[UNPARSED] Corrupt data, finished at offset " + std::to_string(got.end) + ","))
            << where << " " << text_of(whole.error());
      } else {
        ASSERT_TRUE(whole) << where;
      }
      break;
    }
    case Status::Malformed: {
      ASSERT_FALSE(whole) << where;
      ASSERT_FALSE(ran_out(text_of(whole.error()), b.size())) << where << " " << text_of(whole.error());
      Bytes longer = b;
      longer.insert(longer.end(), other.begin(), other.end());
      auto more = validate_stream(prefix(longer, longer.size()), 1, depth);
      ASSERT_FALSE(more) << where;
      ASSERT_FALSE(text_of(more.error()).starts_with("[UNPARSED]")) << where;
      break;
    }
    case Status::Incomplete: {
      ASSERT_FALSE(whole) << where;
      ASSERT_TRUE(ran_out(text_of(whole.error()), b.size())) << where << " " << text_of(whole.error());
      break;
    }
  }
  // The same answer from the bytes in random pieces, and no other answer on the way.
  Framer f(depth);
  std::size_t have = 0;
  Status s = Status::Incomplete;
  while (s == Status::Incomplete && have < b.size()) {
    have += 1 + rng() % (rng() % 4 == 0 ? b.size() : 4);
    if (have > b.size()) have = b.size();
    s = f.scan(prefix(b, have));
    if (got.status == Status::Complete && have < got.end) {
      ASSERT_EQ(s, Status::Incomplete) << where;
    }
  }
  ASSERT_EQ(s, got.status) << where << " in pieces";
  if (s == Status::Complete) {
    ASSERT_EQ(f.end(), got.end) << where;
  }
}

TEST(Framer, AgreesWithTheDecoder) {
  const char* env = std::getenv("TRAVIX_FRAMER_CASES");
  const long cases = env ? std::atol(env) : 20000;
  std::mt19937_64 rng(20261217);
  test::Writer w(rng);
  Bytes previous = w.stream();
  long outcomes[3] = {0, 0, 0};
  for (long k = 0; k < cases; ++k) {
    const Bytes b = w.stream();
    const std::int32_t depth = static_cast<std::int32_t>(rng() % 4 == 0 ? rng() % 5 : 0);
    // A record followed by the next one, or by a piece of one.
    Bytes two = b;
    two.insert(two.end(), previous.begin(),
               previous.begin() + static_cast<std::ptrdiff_t>(rng() % (previous.size() + 1)));
    check(two, depth, rng, previous);
    for (int m = 0; m < 4; ++m) {
      Bytes d = b;
      const int rounds = 1 + static_cast<int>(rng() % 3);
      for (int j = 0; j < rounds; ++j) test::damage(d, previous, rng);
      check(d, depth, rng, previous);
      outcomes[static_cast<int>(frame_whole(d, depth).status)]++;
      if (HasFatalFailure()) return;
    }
    previous = b;
  }
  // The damage reaches all three answers.
  for (long c : outcomes) EXPECT_GT(c, cases / 20);
}

// needed() is a promise to a reader that must not read past the stream: the stream really takes that
// many more bytes, at every point where it can be cut.
TEST(Framer, NeverAsksForMoreThanTheStreamHolds) {
  std::mt19937_64 rng(7);
  test::Writer w(rng);
  for (int k = 0; k < 2000; ++k) {
    const Bytes b = w.stream();
    Framer f(0);
    for (std::size_t cut = 0; cut < b.size(); ++cut) {
      ASSERT_EQ(f.scan(prefix(b, cut)), Status::Incomplete) << hex_of(b) << " cut " << cut;
      ASSERT_GE(f.needed(), 1u);
      ASSERT_LE(f.needed(), b.size() - cut) << hex_of(b) << " cut " << cut;
    }
    ASSERT_EQ(f.scan(prefix(b, b.size())), Status::Complete);
    ASSERT_EQ(f.end(), b.size());
    f.reset();
    ASSERT_EQ(f.scan(prefix(b, b.size())), Status::Complete) << "after reset";
  }
}

}  // namespace
}  // namespace travix
