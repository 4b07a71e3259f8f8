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

// Whether the decoder refused the bytes for ending before the stream did.
bool ran_out(const Error& e) { return ends_early(e.fault()); }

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

struct Outcome {
  Status status;
  std::uint64_t end;
};

Outcome frame_whole(const Bytes& b, std::int32_t depth) {
  Framer f(depth);
  const Status s = f.scan(prefix(b, b.size()));
  return {s, s == Status::Complete ? f.end() : 0};
}

Fault frame_fault(const Bytes& b, std::int32_t depth) {
  Framer f(depth);
  f.scan(prefix(b, b.size()));
  return f.fault();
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
        ASSERT_EQ(whole.error().fault(), Fault::Unparsed) << where;
        ASSERT_EQ(whole.error().fact(0), got.end) << where;
      } else {
        ASSERT_TRUE(whole) << where;
      }
      break;
    }
    case Status::Malformed: {
      ASSERT_FALSE(whole) << where;
      // The decoder may still be reading a part of the wrong kind when the bytes end; the framer has
      // refused it by its code.
      if (frame_fault(b, depth) == Fault::None) {
        ASSERT_FALSE(ran_out(whole.error())) << where;
      }
      Bytes longer = b;
      longer.insert(longer.end(), other.begin(), other.end());
      auto more = validate_stream(prefix(longer, longer.size()), 1, depth);
      ASSERT_FALSE(more) << where;
      ASSERT_NE(more.error().fault(), Fault::Unparsed) << where;
      break;
    }
    case Status::Incomplete: {
      ASSERT_FALSE(whole) << where;
      ASSERT_TRUE(ran_out(whole.error())) << where << " " << words(whole.error().fault()).name;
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

// A date-time part of the wrong kind cannot be mended by the bytes still to come: the stream is
// malformed at the part's code, however much the part itself announces, and the fault is the one the
// decoder reports once it has read the part whole.
TEST(Framer, RefusesAPartOfTheWrongKindByItsCode) {
  struct Case {
    Bytes stream;
    Fault fault;
  };
  const Case cases[] = {
      {{0x01, 0x1b, 0x0d, 0x05, 0x61, 0x62}, Fault::TimestampNotFloat},              // a cut String
      {{0x01, 0x1b, 0x0f, 0xff, 0xff, 0xff, 0xff, 0x0f}, Fault::TimestampNotFloat},  // 4 GiB of Bytes
      {{0x01, 0x1c, 0x03, 0x0d, 0x09}, Fault::OffsetNotInt},
      {{0x01, 0x1d, 0x03, 0x09}, Fault::ZoneNotString},
      {{0x01, 0x0e, 0x02, 0x1b, 0x0e, 0x03}, Fault::TimestampNotFloat},  // nested, a list as the part
  };
  for (const Case& c : cases) {
    const std::string where = hex_of(c.stream);
    for (std::size_t n = 1; n <= c.stream.size(); ++n) {
      Framer f(0);
      const Status s = f.scan(prefix(c.stream, n));
      if (n < c.stream.size() && s == Status::Incomplete) continue;
      ASSERT_EQ(s, Status::Malformed) << where << " at " << n;
      ASSERT_EQ(f.fault(), c.fault) << where;
      break;
    }
  }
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
