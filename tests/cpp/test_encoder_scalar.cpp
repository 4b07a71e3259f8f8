/*
 * Checks the scalar side of the encoder by running each fast routine beside a slower reference:
 * the shortest text for decimal counts, zlib's own output for bounded compression, a plain loop
 * for variable-length integers. Most tests draw many inputs from generators with fixed seeds, so a
 * failing value turns up again on the next run. The write tests go through an EncoderState whose
 * caches outlive a call, so the bytes expected from one write depend on the writes before it.
 * Tests that need empty caches therefore build a state of their own.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "enc/scalar.hpp"
#include "format/deflate.hpp"
#include "format/float_text.hpp"

namespace travix {
namespace {

// Folds every count above six into 7, the one answer decimal_count gives for "more than six
// places". The sum 0.1 + 0.2 is 0.30000000000000004, with 17 places, and so counts as 7.
unsigned capped(unsigned d) { return d > 6 ? 7 : d; }

// The arithmetic decimal count must agree with the shortest-text definition everywhere.
TEST(DecimalCount, AgreesWithShortestTextOnRandomDoubles) {
  std::mt19937_64 rng(12345);
  std::uniform_int_distribution<int> digits(0, 9);
  std::uniform_int_distribution<std::int64_t> mant(0, (std::int64_t{1} << 62));
  for (int i = 0; i < 3'000'000; ++i) {
    double m;
    switch (i % 5) {
      case 0: {  // any finite positive bit pattern
        // Clearing the top bit drops the sign; infinities, NaNs and zero are still possible and
        // are skipped below.
        std::uint64_t bits = rng() & 0x7FFFFFFFFFFFFFFFull;
        m = std::bit_cast<double>(bits);
        if (!std::isfinite(m) || m == 0.0) continue;
        break;
      }
      case 1:  // short decimals at every magnitude
        // The random shift spreads the integer over all sizes up to 2^62, and the divisor runs to
        // 10^9, so some of these values have more places than the six that are counted exactly.
        m = static_cast<double>(mant(rng) >> (rng() % 62)) / std::pow(10.0, digits(rng));
        break;
      case 2:  // neighbours of short decimals
        m = static_cast<double>(mant(rng) >> (rng() % 62)) / std::pow(10.0, digits(rng) % 7);
        // One step to the next double usually turns a short decimal into one with a long shortest
        // text, so a count that accepts "nearly" short values fails here.
        m = (rng() & 1) ? std::nextafter(m, 0.0) : std::nextafter(m, INFINITY);
        break;
      case 3:  // magnitudes where the fast path gives way to the text
        // The shift leaves 53 bits, which a double holds exactly, and ldexp changes only the
        // exponent, so no rounding enters the value under test.
        m = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80));
        break;
      default: {  // timestamps in microseconds and their neighbours, around 2^50 / 10^6 to 2^33
        const std::uint64_t micros = (std::uint64_t{1} << 49) + (rng() >> (10 + rng() % 4));
        m = static_cast<double>(micros) / kPow10[6 - rng() % 3];
        if (rng() % 4 == 0) m = (rng() & 1) ? std::nextafter(m, 0.0) : std::nextafter(m, INFINITY);
        break;
      }
    }
    // A large shift can leave zero in the cases above. Putting the comparison inside the negation
    // makes it skip a NaN too, which "m <= 0.0" would let through.
    if (!(m > 0.0) || !std::isfinite(m)) continue;
    ASSERT_EQ(decimal_count(m), capped(decimal_places(m))) << std::hexfloat << m;
  }
}

// Values at the edges of the count: 1e-6 is the last power of ten counted exactly and 1e-7 the
// first that is not. 4503599627370495.5 lies just under 2^52, where doubles are 0.5 apart;
// 1125899906842.625 just over 2^50 / 10^3; and 8589934591.999999 just under 2^33.
TEST(DecimalCount, Landmarks) {
  EXPECT_EQ(decimal_count(1.5), 1u);
  EXPECT_EQ(decimal_count(100.0), 0u);
  EXPECT_EQ(decimal_count(0.001), 3u);
  EXPECT_EQ(decimal_count(1e-6), 6u);
  EXPECT_EQ(decimal_count(1e-7), 7u);
  EXPECT_EQ(decimal_count(0.1 + 0.2), 7u);
  EXPECT_EQ(decimal_count(1e21), 0u);
  EXPECT_EQ(decimal_count(5e-324), 7u);
  EXPECT_EQ(decimal_count(4503599627370495.5), 1u);
  EXPECT_EQ(decimal_count(1125899906842.625), 3u);
  EXPECT_EQ(decimal_count(999999.9999995), 7u);
  EXPECT_EQ(decimal_count(1797541503.123456), 6u);
  EXPECT_EQ(decimal_count(1797541503.5), 1u);
  EXPECT_EQ(decimal_count(8589934591.999999), 6u);
  EXPECT_EQ(decimal_count(1797541503.1234567), 7u);
}

// The scaled form (code offset and integer) against the rule spelled out with the shortest text:
// d places, n = round(m * 10^d) in doubles, the bound m < limit / 10^d for d >= 1.
TEST(ScaledFloat, AgreesWithTheRule) {
  std::mt19937_64 rng(99);
  // The first limit is 2^51. The last, 1e300, lets whole numbers past 2^64 through to the check,
  // where they must be refused because n cannot hold them.
  const double limits[] = {2251799813685248.0, 1e9, 1000.0, 15.0, 1.0, 1e300};
  for (int i = 0; i < 2'000'000; ++i) {
    double limit = limits[static_cast<std::size_t>(i) % std::size(limits)];
    double m;
    switch (i % 3) {
      case 0:  // short decimals and their neighbours
        m = static_cast<double>(rng() >> (rng() % 64)) / kPow10[rng() % 7];
        if (rng() & 1) m = (rng() & 1) ? std::nextafter(m, 0.0) : std::nextafter(m, INFINITY);
        break;
      case 1:  // whole numbers near and past the exact range
        m = static_cast<double>(rng() >> (rng() % 64));
        break;
      default:  // anything
        m = std::bit_cast<double>(rng() & 0x7FFFFFFFFFFFFFFFull);
        break;
    }
    // Values above the limit are never handed to scaled_float, so this test says nothing about its
    // answer for them.
    if (!(m > 0.0) || !std::isfinite(m) || !(m <= limit)) continue;
    double bounds[7];
    // With a limit of 1000, bounds[2] is 10: 9.99 may be scaled to 999, while 10.01 is refused
    // although it is below the limit itself.
    for (unsigned d = 0; d <= 6; ++d) bounds[d] = limit / kPow10[d];
    unsigned want_d = decimal_places(m);
    bool want = want_d <= 6 && (want_d == 0 || m < bounds[want_d]);
    double want_t = want_d == 0 ? m : want ? round_half_away(m * kPow10[want_d]) : 0.0;
    // The constant is 2^64. Besides being part of the rule, this keeps the cast of want_t below
    // defined, since converting a double that large to a 64-bit integer is undefined.
    want = want && want_t < 18446744073709551616.0;
    // 99 is no possible count, so a call that returns true without setting d is caught.
    unsigned d = 99;
    std::uint64_t n = 0;
    ASSERT_EQ(scaled_float(m, bounds, d, n), want) << std::hexfloat << m << " " << limit;
    if (want) {
      ASSERT_EQ(d, want_d) << std::hexfloat << m;
      ASSERT_EQ(n, static_cast<std::uint64_t>(want_t)) << std::hexfloat << m;
    }
  }
}

std::string bytes_of(MemorySink& s) { return std::string(s.view()); }

struct Fixture {
  EncoderState st{0.0, 0, 0};
  MemorySink sink{16};
};

// The values 20000 to 20254 take indexes 0 to 254 and fill the cache; the other 45 are written
// without being added.
TEST(WriteInt, CacheFillsTo255AndStops) {
  Fixture f;
  for (std::int64_t v = 20000; v < 20300; ++v) ASSERT_TRUE(write_int(v, f.sink, f.st));
  EXPECT_EQ(f.st.int_cache.count(), 255u);
  std::size_t before = f.sink.size();
  ASSERT_TRUE(write_int(20254, f.sink, f.st));
  ASSERT_TRUE(write_int(20255, f.sink, f.st));
  std::string out = bytes_of(f.sink).substr(before);
  // 20254 comes back as a reference to index 254 (0x27 0xfe). 20255 found no room, so it is
  // written in full again: 0x0a, then 31 + 30 * 128 + 1 * 16384 in groups of seven bits.
  EXPECT_EQ(out, std::string("\x27\xfe\x0a\x9f\x9e\x01", 6));
}

TEST(WriteInt, CollidingKeysStayDistinct) {
  // Many keys probing through the same neighbourhood must each find their own index.
  Fixture f;
  std::vector<std::int64_t> keys;
  // The keys differ only in bits 40 to 47, so a hash that leans on the low bits sends them all to
  // one place. There are exactly 255, so none is turned away by a full cache.
  for (int i = 0; i < 255; ++i) keys.push_back((std::int64_t{i} << 40) + 16384);
  for (auto k : keys) ASSERT_TRUE(write_int(k, f.sink, f.st));
  for (int i = 0; i < 255; ++i) {
    std::size_t slot;
    // Indexes follow the order of insertion, so key i must be found at i; a probe that stops at a
    // neighbour's entry returns another number.
    EXPECT_EQ(f.st.int_cache.find(static_cast<std::uint64_t>(keys[i]), slot), i);
  }
}

TEST(WriteStr, CacheComparesBytes) {
  Fixture f;
  // Texts sharing their first and last eight bytes, and texts of every length around the word
  // boundaries of the hash and the compare.
  std::vector<std::string> texts;
  // Both fixed parts are eight bytes long, which leaves only the four digits in the middle to tell
  // these texts apart.
  for (int i = 0; i < 40; ++i) texts.push_back("prefix--" + std::to_string(1000 + i) + "--suffix");
  for (std::size_t n = 1; n <= 40; ++n) {
    texts.push_back(std::string(n, 'a'));
    texts.push_back(std::string(n - 1, 'a') + 'b');
    texts.push_back('b' + std::string(n - 1, 'a'));
  }
  for (const auto& t : texts)
    ASSERT_TRUE(write_str(reinterpret_cast<const std::uint8_t*>(t.data()), t.size(), f.sink, f.st));
  std::size_t before = f.sink.size();
  unsigned distinct = f.st.string_cache.count();
  // With 159 distinct texts the cache never fills, so on this second pass each text must come out
  // as a two-byte reference and add no entry.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& t = texts[i];
    ASSERT_TRUE(write_str(reinterpret_cast<const std::uint8_t*>(t.data()), t.size(), f.sink, f.st));
  }
  EXPECT_EQ(f.st.string_cache.count(), distinct);
  std::string refs = bytes_of(f.sink).substr(before);
  ASSERT_EQ(refs.size(), 2 * texts.size());
  // "b" + "" and "" + "b" coincide for n = 1, so indexes are checked against first appearance.
  std::vector<std::string> order;
  for (const auto& t : texts)
    if (std::find(order.begin(), order.end(), t) == order.end()) order.push_back(t);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The first forty texts have indexes 0 to 39, "a" has 40 and "b" 41; the second "b" is 41
    // again, and "aa" follows with 42.
    auto at = std::find(order.begin(), order.end(), texts[i]) - order.begin();
    EXPECT_EQ(refs[2 * i], '\x25');
    EXPECT_EQ(static_cast<std::uint8_t>(refs[2 * i + 1]), at) << texts[i];
  }
}

TEST(WriteStr, CompressesOnlyWhenItPays) {
  std::string text(5000, 'q');
  EncoderState st(0.0, 100, 0);
  MemorySink sink(16);
  ASSERT_TRUE(write_str(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), sink, st));
  std::string out = bytes_of(sink);
  ASSERT_EQ(static_cast<std::uint8_t>(out[0]), 40);
  // Byte 0 is the code 40; the length of the compressed stream starts at position 1, and the
  // stream fills the rest of the output.
  auto v = read_var_int(reinterpret_cast<const std::uint8_t*>(out.data()), out.size(), 1);
  ASSERT_TRUE(v);
  std::string stream = out.substr(1 + v->len);
  ASSERT_EQ(stream.size(), v->value);
  std::string back(text.size(), '\0');
  uLongf back_len = back.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &back_len,
                       reinterpret_cast<const Bytef*>(stream.data()), stream.size()),
            Z_OK);
  EXPECT_EQ(back.substr(0, back_len), text);

  // Random bytes do not compress: the plain form follows, and the reused compressor still works.
  std::mt19937 rng(1);
  std::string noise(3000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng() & 0xFF);
  MemorySink sink2(16);
  ASSERT_TRUE(write_str(reinterpret_cast<const std::uint8_t*>(noise.data()), noise.size(), sink2, st));
  EXPECT_EQ(static_cast<std::uint8_t>(bytes_of(sink2)[0]), 13);
  MemorySink sink3(16);
  // The same state is used after the attempt that did not pay. Equal bytes also show that the
  // repeated text is compressed anew in the output and not replaced by a cache reference.
  ASSERT_TRUE(write_str(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), sink3, st));
  EXPECT_EQ(bytes_of(sink3), out);
}

TEST(Deflater, BoundedOutputAgreesWithTheFullStream) {
  std::mt19937 rng(7);
  // One Deflater serves all rounds, and each round ends with a stream that does not fit, so the
  // next round also proves that an abandoned attempt leaves nothing behind.
  Deflater d;
  for (int round = 0; round < 200; ++round) {
    std::size_t n = 16 + rng() % 2000;
    std::string text(n, '\0');
    auto alphabet = static_cast<unsigned>(2 + rng() % 90);
    for (auto& c : text) c = static_cast<char>('!' + rng() % alphabet);
    String full;
    ASSERT_TRUE(deflate_zlib(reinterpret_cast<const std::uint8_t*>(text.data()), n, full));
    String bounded;
    // The outer result tells whether compression worked at all, the inner one whether the stream
    // stayed below the bound; not fitting is no error.
    auto fits = d.compress_below(reinterpret_cast<const std::uint8_t*>(text.data()), n, n + 3, bounded);
    ASSERT_TRUE(fits);
    EXPECT_EQ(*fits, full.size() < n + 3) << n << " " << full.size();
    if (*fits) {
      EXPECT_EQ(bounded, full);
    }
    // Exactly at the edge: a stream of c bytes fits below c + 1 and not below c.
    auto at =
        d.compress_below(reinterpret_cast<const std::uint8_t*>(text.data()), n, full.size() + 1, bounded);
    ASSERT_TRUE(at);
    EXPECT_TRUE(*at);
    EXPECT_EQ(bounded, full);
    auto under =
        d.compress_below(reinterpret_cast<const std::uint8_t*>(text.data()), n, full.size(), bounded);
    ASSERT_TRUE(under);
    EXPECT_FALSE(*under);
  }
}

}  // namespace
}  // namespace travix

namespace travix {
namespace {

TEST(VarInt, SpreadFormMatchesTheLoop) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t v = rng() >> (rng() % 64);
    // The first 130 rounds take powers of two and the numbers one below them, where the length
    // changes: 127 needs one byte, 128 two. The modulo keeps the shift under 64, beyond which it
    // is undefined.
    if (i < 130) v = i < 65 ? (std::uint64_t{1} << (i % 64)) : (std::uint64_t{1} << (i % 64)) - 1;
    std::uint8_t a[16] = {}, b[16] = {};
    std::size_t la = write_var_int(v, a);
    std::size_t lb = write_var_int_spread(v, b);
    ASSERT_EQ(la, lb) << v;
    ASSERT_EQ(std::memcmp(a, b, la), 0) << v;
  }
}

}  // namespace
}  // namespace travix

namespace travix {
namespace {

TEST(StripDecimalZero, DividesExactlyByTen) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 300000; ++i) {
    std::uint64_t n = (rng() >> (rng() % 60)) + 1;
    // Up to 100000 times a power of ten gives as many as eleven trailing zeros, more than the six
    // that may be stripped.
    if (i % 3 == 0) n = (n % 100000 + 1) * static_cast<std::uint64_t>(kPow10[rng() % 7]);
    // Values just below 2^64, where an intermediate result that overflows would show.
    if (i % 7 == 0) n = ~std::uint64_t{0} - rng() % 1000;
    std::uint64_t m = n;
    bool stripped = strip_decimal_zero(m);
    ASSERT_EQ(stripped, n % 10 == 0) << n;
    ASSERT_EQ(m, stripped ? n / 10 : n) << n;
    std::uint64_t want = n;
    unsigned zeros = 0;
    // The reference stops at six as well: 10^7 must give a count of 6 and leave 10.
    while (zeros < 6 && want % 10 == 0) {
      want /= 10;
      ++zeros;
    }
    m = n;
    ASSERT_EQ(strip_six_decimal_zeros(m), zeros) << n;
    ASSERT_EQ(m, want) << n;
  }
}

}  // namespace
}  // namespace travix

namespace travix {
namespace {

TEST(CompressMemo, TellsTextsApartUnderOneHash) {
  CompressMemo memo;
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back("text number " + std::to_string(i) + " and more");
  // Every text under the same hash: only length and bytes can tell them apart.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(texts[i].data());
    // This string dies at the end of each pass, so the lookups below succeed only if the memo
    // keeps its own copy of the stream.
    std::string stream = "stream" + std::to_string(i);
    // A null stream records a text that has no compressed form. Finding it still returns true,
    // which sets "known, without a stream" apart from "never seen".
    if (i % 3 == 0)
      memo.add(42, p, texts[i].size(), nullptr, 0);
    else
      memo.add(42, p, texts[i].size(), reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size());
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    CompressMemo::Outcome o{};
    ASSERT_TRUE(memo.find(42, reinterpret_cast<const std::uint8_t*>(texts[i].data()), texts[i].size(), o));
    if (i % 3 == 0) {
      EXPECT_EQ(o.stream, nullptr);
    } else {
      ASSERT_NE(o.stream, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.stream), o.size), "stream" + std::to_string(i));
    }
  }
  // As long as the stored text 7 and different only in its last byte, so the comparison has to
  // reach the end. The lookup under 43 then shows that a known text is not found under another
  // hash.
  std::string other = "text number 7 and mord";
  CompressMemo::Outcome o{};
  EXPECT_FALSE(memo.find(42, reinterpret_cast<const std::uint8_t*>(other.data()), other.size(), o));
  EXPECT_FALSE(memo.find(43, reinterpret_cast<const std::uint8_t*>(texts[7].data()), texts[7].size(), o));
}

// The in-place buffer of pack and the piecewise sink of packf must give the same stream for the same
// sequence of values, including across the buffer's growth.
TEST(Outputs, FlatAndSinkFormsAgree) {
  std::mt19937_64 rng(11);
  // Each output has its own state, so both caches fill in step. With a shared one, the second
  // write of a value would find the entry made by the first and come out as a reference.
  EncoderState st_flat(1e9, 20, 0), st_sink(1e9, 20, 0);
  VecOut flat(1);
  MemorySink sink(1);
  SinkOut piecewise(sink);
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) {
    std::string t(rng() % (i % 7 == 0 ? 300 : 20), 'a');
    // Odd texts use three letters and compress well, even ones all 26; every seventh may reach 299
    // bytes, the others 19, and empty texts occur.
    for (auto& c : t) c = static_cast<char>('a' + rng() % (i % 2 ? 3 : 26));
    texts.push_back(t);
  }
  for (int i = 0; i < 20000; ++i) {
    switch (rng() % 3) {
      case 0: {
        auto v = static_cast<std::int64_t>(rng() >> (rng() % 64)) * ((rng() & 1) ? 1 : -1);
        if (v == INT64_MIN) v = 0;
        ASSERT_TRUE(put_int(v, flat, st_flat));
        ASSERT_TRUE(put_int(v, piecewise, st_sink));
        break;
      }
      case 1: {
        double x = static_cast<double>(rng() % 2000000) / kPow10[rng() % 8] * ((rng() & 1) ? 1 : -1);
        // Any bit pattern, so NaNs, infinities and tiny values pass through both forms too.
        if (rng() % 5 == 0) x = std::bit_cast<double>(rng());
        ASSERT_TRUE(put_float(x, flat, st_flat));
        ASSERT_TRUE(put_float(x, piecewise, st_sink));
        break;
      }
      default: {
        const auto& t = texts[rng() % texts.size()];
        const auto* p = reinterpret_cast<const std::uint8_t*>(t.data());
        // Only texts of 1 to 250 bytes are hashed; the others are passed with 0.
        std::uint64_t hash = t.empty() || t.size() > 250 ? 0 : text_hash(p, t.size());
        ASSERT_TRUE(put_text(hash, p, t.size(), flat, st_flat));
        ASSERT_TRUE(put_text(hash, p, t.size(), piecewise, st_sink));
        break;
      }
    }
  }
  // The sizes must match first, because the comparison below reads flat.size() bytes from both.
  ASSERT_EQ(flat.size(), sink.size());
  EXPECT_EQ(std::memcmp(flat.data(), sink.data(), flat.size()), 0);
}

}  // namespace
}  // namespace travix
