// The decoder engine without Python: values as the reader hands them to a builder, exact errors,
// hostile input, and what happens to the objects made so far when building fails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dec/reader.hpp"
#include "dec/validate.hpp"
#include "format/fault.hpp"
#include "format/utf8.hpp"
#include "messages.hpp"
#include "recorder.hpp"

namespace travix {
namespace {

using test::FaultFacts;
using test::Node;
using test::Recorder;
using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

std::span<const std::uint8_t> span(const Bytes& b) { return {b.data(), b.size()}; }

struct Checked {
  bool ok;
  std::uint64_t end = 0;
  ErrorKind kind = ErrorKind::Value;
  FaultFacts fault;
  std::string message;
};

Checked refusal(const Error& e) { return {false, 0, e.kind(), test::fault_of(e), test::message_of(e)}; }

Checked check(const Bytes& b, std::uint64_t offset = 1, std::int32_t max_depth = 0) {
  auto r = validate_stream(span(b), offset, max_depth);
  if (!r) return refusal(r.error());
  return {true, *r, ErrorKind::Value, {}, {}};
}

// Whether the decoder refused with this fault and these facts, as the catalogue words them.
testing::AssertionResult refuses(const Checked& got, const FaultFacts& want) {
  if (got.ok) return testing::AssertionFailure() << "accepted, ending at " << got.end;
  const Error expected = test::decoder_error(want);
  const std::string words = test::message_of(expected);
  if (got.fault == want && got.kind == expected.kind() && got.message == words)
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "refused with " << got.fault << ": \"" << got.message << "\" (kind "
                                     << int(got.kind) << "), not with " << want << ": \"" << words
                                     << "\" (kind " << int(expected.kind()) << ")";
}

// The value of a valid stream, read with a recorder.
template <class R = Recorder<>>
struct Read {
  R rec;
  Node* top = nullptr;
  explicit Read(const Bytes& b, std::uint64_t offset = 1) {
    Reader<R> r(rec, span(b), 0);
    top = r.read(offset);
    if (!top) ADD_FAILURE() << r.take_error().message();
  }
};

TEST(Decoder, DictExample) {
  Read d(hex({0x01, 0x11, 0x01, 0x29, 0x61, 0x53, 0x3D, 0x15, 0x19, 0x00}));
  ASSERT_TRUE(d.top);
  EXPECT_EQ(check(hex({0x01, 0x11, 0x01, 0x29, 0x61, 0x53, 0x3D, 0x15, 0x19, 0x00})).end, 10u);
  const Node& dict = *d.top;
  EXPECT_EQ(dict.kind, ValueKind::Dict);
  ASSERT_EQ(dict.items.size(), 2u);
  EXPECT_EQ(dict.items[0]->text, "a");
  EXPECT_TRUE(dict.items[0]->key);
  const Node& list = *dict.items[1];
  EXPECT_EQ(list.kind, ValueKind::List);
  ASSERT_EQ(list.items.size(), 3u);
  EXPECT_EQ(list.items[0]->kind, ValueKind::Int);
  EXPECT_EQ(list.items[0]->i, 1);
  EXPECT_EQ(list.items[1]->kind, ValueKind::Float);
  EXPECT_EQ(list.items[1]->d, 2.5);
  EXPECT_EQ(list.items[2]->kind, ValueKind::None);
}

TEST(Decoder, CacheReferencesNameTheirEntry) {
  Read d(hex({0x01, 0x52, 0x2D, 'h', 'e', 'l', 'l', 'o', 0x25, 0x00}));
  ASSERT_TRUE(d.top);
  const Node& a = *d.top->items[0];
  const Node& b = *d.top->items[1];
  EXPECT_EQ(a.text, "hello");
  EXPECT_EQ(a.entry, 0);
  EXPECT_EQ(b.text, "hello");
  EXPECT_EQ(b.ref, 0);
}

TEST(Decoder, OnlyDictKeysWrittenInFullAreKeys) {
  // [{"id": "id"}, {"id": ref 0}, DateTimeIana(0.0, "id")]: a value with a key's text, and a zone key,
  // are no keys; a key read through the cache is a reference.
  Read d(hex({0x00, 0x53, 0x11, 0x01, 0x2A, 'i',  'd',  0x2A, 'i', 'd', 0x11,
              0x01, 0x25, 0x00, 0x25, 0x01, 0x1D, 0x03, 0x2A, 'i', 'd'}));
  ASSERT_TRUE(d.top);
  const Node& d1 = *d.top->items[0];
  const Node& d2 = *d.top->items[1];
  EXPECT_TRUE(d1.items[0]->key);
  EXPECT_FALSE(d1.items[1]->key);
  EXPECT_EQ(d2.items[0]->ref, 0);
  EXPECT_FALSE(d2.items[0]->key);
  const Node& dt = *d.top->items[2];
  ASSERT_EQ(dt.kind, ValueKind::DateTimeIana);
  EXPECT_FALSE(dt.items.at(0)->key);
  EXPECT_EQ(dt.items.at(0)->entry, 2);
}

TEST(Decoder, IntegerWrapping) {
  struct Case {
    Bytes b;
    std::int64_t v;
  };
  const Case cases[] = {
      {hex({0, 0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), INT64_MIN},
      {hex({0, 0x0B, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), INT64_MIN},
      {hex({0, 0x0B, 0x00}), 0},
      {hex({0, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), -1},
      {hex({0, 0x0B, 0x01}), -1},
      {hex({0, 0x3C}), 1000},
      {hex({0, 0x4A}), 15},
  };
  for (const Case& c : cases) {
    Read d(c.b);
    ASSERT_TRUE(d.top);
    EXPECT_EQ(d.top->i, c.v);
  }
}

TEST(Decoder, FloatsKeepBitsAndSign) {
  Read nan(hex({0, 0x0C, 0x7F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34}));
  ASSERT_TRUE(nan.top);
  std::uint64_t bits;
  std::memcpy(&bits, &nan.top->d, 8);
  EXPECT_EQ(bits, 0x7FF8000000001234ull);
  Read negzero(hex({0, 0x24, 0x00}));
  ASSERT_TRUE(negzero.top);
  EXPECT_TRUE(std::signbit(negzero.top->d));
  EXPECT_EQ(negzero.top->d, 0.0);
  Read milli(hex({0, 0x17, 0x01}));
  ASSERT_TRUE(milli.top);
  EXPECT_EQ(milli.top->d, 0.001);
}

TEST(Decoder, DateTimePartsReachTheBuilderTogether) {
  // DateTimeIana, FloatZero, OptString3 "UTC", then a DateTimeOffset whose offset is a cached int.
  Read d(hex({0, 0x52, 0x1D, 0x03, 0x2B, 'U', 'T', 'C', 0x1C, 0x15, 0x0F, 0x0B, 0xD0, 0x8C, 0x01}));
  ASSERT_TRUE(d.top);
  const Node& iana = *d.top->items[0];
  EXPECT_EQ(iana.kind, ValueKind::DateTimeIana);
  EXPECT_EQ(iana.d, 0.0);
  EXPECT_EQ(iana.items.at(0)->text, "UTC");
  const Node& off = *d.top->items[1];
  EXPECT_EQ(off.kind, ValueKind::DateTimeOffset);
  EXPECT_EQ(off.d, 1.5);
  EXPECT_EQ(off.offset, -18000);
  // Only the low 32 bits of the offset count.
  Read wide(hex({0, 0x1C, 0x03, 0x0A, 0x90, 0x9C, 0x80, 0x80, 0x10}));  // 2^32 + 3600
  ASSERT_TRUE(wide.top);
  EXPECT_EQ(wide.top->offset, 3600);
}

TEST(Decoder, Errors) {
  struct Case {
    Bytes b;
    std::uint64_t offset;
    std::int32_t depth;
    FaultFacts want;
  };
  // Each fault with its facts, "{0}" to "{2}" of its words; a depth fault's are the limit, the level of
  // the first item beyond it and that item's offset, of which the decoder's words name only the limit.
  const Case cases[] = {
      {hex({0x00, 0x3C}), 0, 0, {Fault::Unparsed, {1, 1, 2}}},
      {hex({}), 0, 0, {Fault::NoItem, {0}}},
      {hex({0x00}), 1, 0, {Fault::NoItem, {1}}},
      {hex({0x00}), UINT64_MAX, 0, {Fault::NoItem, {UINT64_MAX}}},
      {hex({0x00, 0x51, 0x00}), 1, 1, {Fault::Depth, {1, 2, 2}}},
      {hex({0x00, 0x51}), 1, 1, {Fault::Depth, {1, 2, 2}}},
      {hex({0x00, 0x53, 0x00, 0x00}), 1, 0, {Fault::NoItem, {4}}},
      {hex({0x00, 0x4F}), 1, 0, {Fault::UnknownTag, {79, 1}}},
      {hex({0x00, 0xFF}), 1, 0, {Fault::UnknownTag, {255, 1}}},
      {hex({0x00, 0x0A}), 1, 0, {Fault::VarIntCut, {2}}},
      {hex({0x00, 0x0A, 0x80}), 1, 0, {Fault::VarIntCut, {3}}},
      {hex({0x00, 0x0C, 1, 2, 3}), 1, 0, {Fault::FloatCut, {8, 3, 2}}},
      {hex({0x00, 0x2B, 0x68, 0x69}), 1, 0, {Fault::ShortStringCut, {3, 2}}},
      {hex({0x00, 0x0D, 0x05, 'a', 'b', 'c', 'd'}), 1, 0, {Fault::StringCut, {5, 4, 3}}},
      {hex({0x00, 0x13, 0x81, 0x01, 'a'}), 1, 0, {Fault::BytesCut, {129, 1, 4}}},
      {hex({0x00, 0x27}), 1, 0, {Fault::IntCacheIndexMissing, {2}}},
      {hex({0x00, 0x26}), 1, 0, {Fault::FloatCacheIndexMissing, {2}}},
      {hex({0x00, 0x25}), 1, 0, {Fault::StringCacheIndexMissing, {2}}},
      {hex({0x00, 0x27, 0x00}), 1, 0, {Fault::IntCacheMiss, {0}}},
      {hex({0x00, 0x26, 0x07}), 1, 0, {Fault::FloatCacheMiss, {7}}},
      {hex({0x00, 0x25, 0xFF}), 1, 0, {Fault::StringCacheMiss, {255}}},
      {hex({0x00, 0x1B, 0x09}), 1, 0, {Fault::TimestampNotFloat}},
      {hex({0x00, 0x1C, 0x03, 0x03}), 1, 0, {Fault::OffsetNotInt}},
      {hex({0x00, 0x1D, 0x03, 0x09}), 1, 0, {Fault::ZoneNotString}},
      {hex({0x00, 0x1B, 0x51, 0x03}), 1, 0, {Fault::TimestampNotFloat}},
      {hex({0x00, 0x11, 0x01, 0x09}), 1, 0, {Fault::NoItem, {4}}},
      // A part of the wrong kind is read whole first: an error inside it comes first, and the depth
      // limit counts a container part at the date-time's own level.
      {hex({0x00, 0x1B, 0x52, 0x03, 0x4F}), 1, 0, {Fault::UnknownTag, {79, 4}}},
      {hex({0x00, 0x1B, 0x1B, 0x09}), 1, 0, {Fault::TimestampNotFloat}},
      {hex({0x00, 0x51, 0x1B, 0x51, 0x03}), 1, 2, {Fault::Depth, {2, 3, 4}}},
      {hex({0x00, 0x51, 0x1B, 0x51, 0x03}), 1, 3, {Fault::TimestampNotFloat}},
      // The refusal comes when the part ends, before the bytes after the item are looked at.
      {hex({0x00, 0x1B, 0x09, 0x00}), 1, 0, {Fault::TimestampNotFloat}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_TRUE(refuses(check(cases[i].b, cases[i].offset, cases[i].depth), cases[i].want)) << "case " << i;
}

TEST(Decoder, InvalidUtf8AndDeflate) {
  auto bad = validate_stream(span(hex({0x00, 0x2B, 0x41, 0xC3, 0x41})), 1, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::UnicodeDecode);
  EXPECT_EQ(bad.error().bytes(),
            "A\xC3"
            "A");
  EXPECT_EQ(bad.error().start(), 1u);
  EXPECT_EQ(bad.error().end(), 2u);
  EXPECT_EQ(check(hex({0x00, 0x28, 0x02, 0x78, 0x00})).kind, ErrorKind::Os);
  EXPECT_TRUE(check(hex({0x00, 0x28, 0x00})).ok);
}

TEST(Decoder, CountsBeyondTheBytesLeftReserveNothing) {
  // A list, a dict and a set claiming 2^63 and 2^64 - 1 entries in a few bytes, and a tuple claiming
  // one item more than there are bytes.
  const Bytes cases[] = {
      hex({0x00, 0x0E, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
      hex({0x00, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x09}),
      hex({0x00, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00}),
      hex({0x00, 0x0F, 0x04, 0x09, 0x09, 0x09}),
  };
  for (const Bytes& b : cases) {
    EXPECT_TRUE(refuses(check(b), {Fault::NoItem, {b.size()}}));
    Recorder<true> rec;
    {
      Reader<Recorder<true>> r(rec, span(b), 0);
      EXPECT_FALSE(r.read(1));
      EXPECT_EQ(r.outcome(), Reader<Recorder<true>>::Outcome::Unfinished);
    }
    EXPECT_EQ(rec.largest_count, 0u);
    EXPECT_EQ(rec.live, 0);
  }
}

TEST(Decoder, DeepNestingIsIterative) {
  constexpr std::size_t depth = std::size_t{1} << 20;
  Bytes b(depth + 2, 0x51);
  b[0] = 0x00;
  b[depth + 1] = 0x00;
  EXPECT_TRUE(check(b).ok);
  EXPECT_TRUE(refuses(check(b, 1, 1000), {Fault::Depth, {1000, 1001, 1001}}));
  // Date-time parts of the wrong kind, each inside the one before, are as deep as memory allows.
  Bytes parts(depth + 2, 0x1B);
  parts[0] = 0x00;
  parts[depth + 1] = 0x03;
  EXPECT_TRUE(refuses(check(parts), {Fault::TimestampNotFloat}));
}

TEST(Decoder, CachesStopAt255) {
  // 256 distinct texts, then a reference to index 254 and one to 255.
  Bytes b = {0x00, 0x0E, 0x82, 0x02};  // a list of 258 items
  for (int i = 0; i < 256; ++i) {
    b.push_back(0x2A);
    b.push_back(static_cast<std::uint8_t>('A' + i / 26));
    b.push_back(static_cast<std::uint8_t>('a' + i % 26));
  }
  b.push_back(0x25);
  b.push_back(254);
  Bytes ok = b;
  ok.push_back(0x04);
  Read d(ok);
  ASSERT_TRUE(d.top);
  EXPECT_EQ(d.top->items[256]->text, d.top->items[254]->text);
  EXPECT_EQ(d.top->items[255]->entry, -1);
  b.push_back(0x25);
  b.push_back(255);
  EXPECT_TRUE(refuses(check(b), {Fault::StringCacheMiss, {255}}));
}

TEST(Decoder, EveryPrefixFailsCleanly) {
  Bytes b =
      hex({0x00, 0x11, 0x02, 0x2D, 'h',  'e',  'l',  'l',  'o',  0x38, 0x0A, 0x80, 0x80, 0x01, 0x0C, 0x40,
           0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18, 0x25, 0x00, 0x1C, 0x15, 0x0F, 0x0B, 0xD0, 0x8C, 0x01});
  ASSERT_TRUE(check(b).ok);
  for (std::size_t k = 1; k < b.size(); ++k) {
    Bytes prefix(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(k));
    EXPECT_FALSE(check(prefix).ok) << k;
  }
}

TEST(Decoder, RandomInputNeverCrashes) {
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    Bytes b(1 + rng() % 64);
    for (auto& x : b) {
      // Bias towards valid codes so that the walk gets somewhere.
      std::uint64_t r = rng();
      x = static_cast<std::uint8_t>(r % 4 == 0 ? r >> 8 : (r >> 8) % 91);
    }
    Checked d = check(b, rng() % 2, static_cast<std::int32_t>(rng() % 4));
    if (d.ok) {
      EXPECT_EQ(d.end, b.size());
    }
  }
  for (int byte = 0; byte < 256; ++byte) check(hex({0x00, byte}));
}

// A stream with containers of every kind, nested, a date-time with a zone, texts and both failures
// that a builder can meet: each call of the builder made to fail in turn, and unhashable members.
TEST(Decoder, FailedBuildingReleasesEverything) {
  // [{"id": [1, (2, "id")], "k": {(), (1, 2)}}, DateTimeIana(0.0, "UTC"), ([1], b"", {(0, 0): [1] * 10})]
  const Bytes b =
      hex({0x00, 0x53, 0x11, 0x02, 0x2A, 'i',  'd',  0x52, 0x3D, 0x38, 0x3E, 0x25, 0x00, 0x29, 'k',  0x10,
           0x02, 0x06, 0x38, 0x3D, 0x3E, 0x1D, 0x03, 0x2B, 'U',  'T',  'C',  0x0F, 0x03, 0x51, 0x3D, 0x12,
           0x11, 0x01, 0x38, 0x09, 0x09, 0x5A, 0x3D, 0x3D, 0x3D, 0x3D, 0x3D, 0x3D, 0x3D, 0x3D, 0x3D, 0x3D});
  using R = Reader<Recorder<true, true>>;
  long calls;
  {
    Recorder<true, true> rec;
    {
      R r(rec, span(b), 0);
      Node* top = r.read(1);
      ASSERT_TRUE(top);
      rec.release(top);
    }
    EXPECT_EQ(rec.live, 0);
    calls = rec.calls;
  }
  for (long k = 1; k <= calls; ++k) {
    Recorder<true, true> rec;
    rec.fail_at = k;
    {
      R r(rec, span(b), 0);
      EXPECT_FALSE(r.read(1)) << k;
      EXPECT_EQ(r.outcome(), R::Outcome::BuildFailed) << k;
    }
    EXPECT_EQ(rec.live, 0) << k;
  }
  // Running out of memory anywhere unwinds through the reader, which releases what it holds: the
  // containers being filled and a dict key waiting for its value.
  for (long k = 1; k <= calls; ++k) {
    Recorder<true, true> rec;
    rec.fail_at = k;
    rec.throw_at = true;
    try {
      R r(rec, span(b), 0);
      Node* top = r.read(1);
      if (top) rec.release(top);
    } catch (const std::bad_alloc&) {
    }
    EXPECT_EQ(rec.live, 0) << k;
  }
  // A list as a set member: the set and everything around it go.
  const Bytes unhashable = hex({0x00, 0x53, 0x2A, 'a', 'b', 0x10, 0x02, 0x3D, 0x51, 0x3D, 0x3D});
  Recorder<true, true> rec;
  {
    R r(rec, span(unhashable), 0);
    EXPECT_FALSE(r.read(1));
    EXPECT_EQ(r.outcome(), R::Outcome::BuildFailed);
  }
  EXPECT_EQ(rec.live, 0);
}

TEST(Decoder, NoZoneIsMadeBeforeTheStreamIsKnownValid) {
  using R = Reader<Recorder<true, true>>;
  struct Case {
    Bytes b;
    FaultFacts want;  // Fault::None: valid
  };
  const Case cases[] = {
      {hex({0x00, 0x52, 0x1D, 0x03, 0x2B, 'U', 'T', 'C', 0x3D}), {}},
      {hex({0x00, 0x52, 0x1D, 0x03, 0x2B, 'U', 'T', 'C', 0x3D, 0x00}), {Fault::Unparsed, {9, 1, 10}}},
      {hex({0x00, 0x53, 0x1D, 0x03, 0x2B, 'U', 'T', 'C', 0x3D}), {Fault::NoItem, {9}}},
      {hex({0x00, 0x52, 0x1D, 0x03, 0x2B, 'U', 'T', 'C', 0x4F}), {Fault::UnknownTag, {79, 8}}},
  };
  for (const Case& c : cases) {
    Recorder<true, true> rec;
    R r(rec, span(c.b), 0);
    Node* top = r.read(1);
    if (c.want.fault == Fault::None) {
      ASSERT_TRUE(top);
      EXPECT_EQ(rec.zones_made, 1);
      rec.release(top);
      continue;
    }
    ASSERT_FALSE(top);
    EXPECT_EQ(rec.zones_made, 0);
    ASSERT_EQ(r.outcome(), R::Outcome::Malformed);
    EXPECT_TRUE(refuses(refusal(r.take_error()), c.want));
  }
}

// The fast validation (utf8_max_lead), the code point count (utf8_chars) and the conversions against
// the full checker, on random texts built from valid and invalid pieces. The pieces hold both sides of
// every bound that a lead byte sets on the byte after it.
TEST(Decoder, FastUtf8AgreesWithTheFullCheck) {
  std::mt19937_64 rng(777);
  constexpr std::size_t kValid = 14;  // the pieces before the invalid ones
  const Bytes pieces[] = {
      hex({'a'}), hex({'z', 'y', 'x', 'w', 'v', 'u', 't', 's', 'r'}), hex({0xC3, 0xA9}), hex({0xC2, 0x80}),
      hex({0xC4, 0x80}), hex({0xDF, 0xBF}), hex({0xE0, 0xA0, 0x80}), hex({0xE3, 0x81, 0x82}),
      hex({0xED, 0x9F, 0xBF}), hex({0xEE, 0x80, 0x80}), hex({0xEF, 0xBF, 0xBF}),
      hex({0xF0, 0x90, 0x80, 0x80}), hex({0xF4, 0x8F, 0xBF, 0xBF}), hex({0xF0, 0x9F, 0x98, 0x80}),
      // invalid: overlong, surrogate, above U+10FFFF, stray continuation, bad leads, cut sequences,
      // continuations out of range
      hex({0xC0, 0x80}), hex({0xC1, 0xBF}), hex({0xE0, 0x80, 0x80}), hex({0xE0, 0x9F, 0xBF}),
      hex({0xED, 0xA0, 0x80}), hex({0xED, 0xBF, 0xBF}), hex({0xF0, 0x80, 0x80, 0x80}),
      hex({0xF0, 0x8F, 0xBF, 0xBF}), hex({0xF4, 0x90, 0x80, 0x80}), hex({0xF4, 0xBF, 0xBF, 0xBF}),
      hex({0xF5, 0x80, 0x80, 0x80}), hex({0xF8}), hex({0x80}), hex({0xBF}), hex({0xFF}), hex({0xE3, 0x81}),
      hex({0xF0, 0x9F, 0x98}), hex({0xC3}), hex({0xE3, 0x41, 0x82}), hex({0xC2, 0x7F}), hex({0xC2, 0xC0}),
      hex({0xE1, 0x80, 0xC0}), hex({0xF1, 0x80, 0x80, 0xC0})};
  // Each invalid piece where the fast check meets it: at the start, at every place of a word of an
  // ASCII run, at the end, and in a run of sequences.
  for (std::size_t bad = kValid; bad < std::size(pieces); ++bad) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (const std::size_t after : {0u, 1u, 8u, 9u}) {
        for (const bool sequences : {false, true}) {
          Bytes t(before, 'a');
          if (sequences) t.insert(t.end(), {0xC3, 0xA9, 0xE3, 0x81, 0x82, 0xF0, 0x9F, 0x98, 0x80});
          t.insert(t.end(), pieces[bad].begin(), pieces[bad].end());
          t.insert(t.end(), after, 'a');
          const std::string where = std::to_string(bad) + " " + std::to_string(before) + " " +
                                    std::to_string(after) + " " + std::to_string(sequences);
          ASSERT_FALSE(check_utf8(t.data(), t.size()).ok) << where;
          ASSERT_LT(utf8_max_lead(t.data(), t.size()), 0) << where;
          ASSERT_FALSE(valid_text(t.data(), t.size())) << where;
        }
      }
    }
  }
  for (int round = 0; round < 20000; ++round) {
    Bytes t;
    const int k = static_cast<int>(rng() % 12);
    const bool allow_bad = rng() % 3 == 0;
    for (int j = 0; j < k; ++j) {
      std::size_t pick = rng() % (allow_bad ? std::size(pieces) : kValid);
      t.insert(t.end(), pieces[pick].begin(), pieces[pick].end());
    }
    const Utf8Check full = check_utf8(t.data(), t.size());
    const int lead = utf8_max_lead(t.data(), t.size());
    ASSERT_EQ(lead >= 0, full.ok) << round;
    ASSERT_EQ(valid_text(t.data(), t.size()), full.ok) << round;
    if (!full.ok) continue;
    const std::uint32_t max_cp = full.max_cp;
    if (lead == 0) {
      EXPECT_LT(max_cp, 0x80u);
    } else if (lead <= 0xC3) {
      EXPECT_TRUE(max_cp >= 0x80 && max_cp < 0x100) << round;
    } else if (lead < 0xF0) {
      EXPECT_TRUE(max_cp >= 0x100 && max_cp < 0x10000) << round;
    } else {
      EXPECT_GE(max_cp, 0x10000u);
    }
    ASSERT_EQ(utf8_chars(t.data(), t.size()), full.chars);
    // Every conversion that the class allows gives the same code points.
    std::vector<std::uint32_t> u4(full.chars);
    utf8_to_ucs4(t.data(), t.size(), u4.data());
    if (max_cp < 0x10000) {
      std::vector<std::uint16_t> u2(full.chars);
      utf8_to_ucs2(t.data(), t.size(), u2.data());
      for (std::size_t c = 0; c < full.chars; ++c) ASSERT_EQ(u2[c], u4[c]);
    }
    if (max_cp < 0x100) {
      std::vector<std::uint8_t> u1(full.chars);
      utf8_to_ucs1(t.data(), t.size(), u1.data());
      for (std::size_t c = 0; c < full.chars; ++c) ASSERT_EQ(u1[c], u4[c]);
    }
    // Round trip through a plain encoder.
    Bytes back;
    for (std::uint32_t cp : u4) {
      if (cp < 0x80) {
        back.push_back(static_cast<std::uint8_t>(cp));
      } else if (cp < 0x800) {
        back.push_back(static_cast<std::uint8_t>(0xC0 | cp >> 6));
        back.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
        back.push_back(static_cast<std::uint8_t>(0xE0 | cp >> 12));
        back.push_back(static_cast<std::uint8_t>(0x80 | (cp >> 6 & 0x3F)));
        back.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
      } else {
        back.push_back(static_cast<std::uint8_t>(0xF0 | cp >> 18));
        back.push_back(static_cast<std::uint8_t>(0x80 | (cp >> 12 & 0x3F)));
        back.push_back(static_cast<std::uint8_t>(0x80 | (cp >> 6 & 0x3F)));
        back.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
      }
    }
    ASSERT_EQ(back, t) << round;
  }
}

}  // namespace
}  // namespace travix
