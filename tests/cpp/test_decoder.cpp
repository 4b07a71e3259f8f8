// The decoder engine without Python: fixtures, exact errors and hostile input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dec/decoder.hpp"
#include "format/utf8.hpp"

namespace travix {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

struct Decoded {
  bool ok;
  DecodedTree tree;
  ErrorKind kind = ErrorKind::Value;
  std::string message;
};

Decoded decode(const Bytes& b, std::uint64_t offset = 1, std::int32_t max_depth = 0) {
  Decoded d;
  Status s = decode_buffer(std::span<const std::uint8_t>(b.data(), b.size()), offset, max_depth, d.tree);
  d.ok = s.has_value();
  if (!d.ok) {
    d.kind = s.error().kind();
    String m = s.error().message();
    d.message.assign(m.data(), m.size());
  }
  return d;
}

std::string text(const DecodedTree& t, const Value& v) {
  auto b = t.payload(v);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(Decoder, DictExample) {
  Bytes b = hex({0x01, 0x11, 0x01, 0x29, 0x61, 0x53, 0x3D, 0x15, 0x19, 0x00});
  Decoded d = decode(b);
  ASSERT_TRUE(d.ok) << d.message;
  EXPECT_EQ(d.tree.end, 10u);
  const auto& n = d.tree.nodes;
  ASSERT_EQ(n.size(), 6u);
  EXPECT_EQ(n[0].kind, ValueKind::Dict);
  EXPECT_EQ(n[0].count, 1u);
  EXPECT_EQ(n[1].kind, ValueKind::String);
  EXPECT_EQ(text(d.tree, n[1]), "a");
  EXPECT_EQ(n[2].kind, ValueKind::List);
  EXPECT_EQ(n[2].count, 3u);
  EXPECT_EQ(n[3].kind, ValueKind::Int);
  EXPECT_EQ(n[3].i, 1);
  EXPECT_EQ(n[4].kind, ValueKind::Float);
  EXPECT_EQ(n[4].d, 2.5);
  EXPECT_EQ(n[5].kind, ValueKind::None);
}

TEST(Decoder, CacheReferencesResolveToTheSameText) {
  Bytes b = hex({0x01, 0x52, 0x2D, 'h', 'e', 'l', 'l', 'o', 0x25, 0x00});
  Decoded d = decode(b);
  ASSERT_TRUE(d.ok) << d.message;
  ASSERT_EQ(d.tree.nodes.size(), 3u);
  EXPECT_EQ(text(d.tree, d.tree.nodes[1]), "hello");
  EXPECT_EQ(text(d.tree, d.tree.nodes[2]), "hello");
  EXPECT_EQ(d.tree.nodes[2].text(), TextClass::Ascii);
  // The entry and the reference name the same cache index, which the builder uses to copy the first
  // str instead of decoding the text again.
  EXPECT_EQ(d.tree.nodes[1].flags & (Value::kCacheEntry | Value::kCacheRef), Value::kCacheEntry);
  EXPECT_EQ(d.tree.nodes[2].flags & (Value::kCacheEntry | Value::kCacheRef), Value::kCacheRef);
  EXPECT_EQ(d.tree.nodes[1].slot, 0u);
  EXPECT_EQ(d.tree.nodes[2].slot, 0u);
}

TEST(Decoder, DictKeysWithTheSameTextShareANumber) {
  // Keys written in full every time, as a writer does once 255 distinct texts have filled the
  // StringCache.
  Bytes b = {0x00, 0x0E, 0x82, 0x02};  // List of 258 items
  for (int i = 0; i < 255; ++i) {
    b.push_back(0x2A);
    b.push_back(static_cast<std::uint8_t>('A' + i / 26));
    b.push_back(static_cast<std::uint8_t>('a' + i % 26));
  }
  // Three dicts: {"id": "id", "name": 1}, {"id": 2, "name": 3}, {"x": 4}.
  const Bytes dicts =
      hex({0x11, 0x02, 0x2A, 'i',  'd',  0x2A, 'i', 'd', 0x2C, 'n',  'a',  'm',  'e',  0x3D, 0x11, 0x02,
           0x2A, 'i',  'd',  0x3E, 0x2C, 'n',  'a', 'm', 'e',  0x3F, 0x11, 0x01, 0x29, 'x',  0x40});
  b.insert(b.end(), dicts.begin(), dicts.end());
  Decoded d = decode(b);
  ASSERT_TRUE(d.ok) << d.message;
  const auto& n = d.tree.nodes;
  const std::size_t k = 256;  // the first dict
  ASSERT_EQ(n[k].kind, ValueKind::Dict);
  const Value& id1 = n[k + 1];
  const Value& id_value = n[k + 2];
  const Value& name1 = n[k + 3];
  const Value& id2 = n[k + 6];
  const Value& name2 = n[k + 8];
  const Value& x = n[k + 11];
  EXPECT_EQ(text(d.tree, id2), "id");
  EXPECT_EQ(text(d.tree, x), "x");
  for (const Value* v : {&id1, &name1, &id2, &name2, &x}) EXPECT_TRUE(v->flags & Value::kKey);
  EXPECT_FALSE(id_value.flags & Value::kKey);  // a value, though its text is a key's
  EXPECT_EQ(id1.key, id2.key);
  EXPECT_EQ(name1.key, name2.key);
  EXPECT_NE(id1.key, name1.key);
  EXPECT_NE(x.key, id1.key);
  EXPECT_NE(x.key, name1.key);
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
    Decoded d = decode(c.b);
    ASSERT_TRUE(d.ok) << d.message;
    EXPECT_EQ(d.tree.nodes[0].i, c.v);
  }
}

TEST(Decoder, FloatsKeepBitsAndSign) {
  Decoded nan = decode(hex({0, 0x0C, 0x7F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34}));
  ASSERT_TRUE(nan.ok);
  std::uint64_t bits;
  std::memcpy(&bits, &nan.tree.nodes[0].d, 8);
  EXPECT_EQ(bits, 0x7FF8000000001234ull);
  Decoded negzero = decode(hex({0, 0x24, 0x00}));
  ASSERT_TRUE(negzero.ok);
  EXPECT_TRUE(std::signbit(negzero.tree.nodes[0].d));
  EXPECT_EQ(negzero.tree.nodes[0].d, 0.0);
  Decoded milli = decode(hex({0, 0x17, 0x01}));
  ASSERT_TRUE(milli.ok);
  EXPECT_EQ(milli.tree.nodes[0].d, 0.001);
}

TEST(Decoder, TextClasses) {
  Decoded latin = decode(hex({0, 0x2A, 0xC3, 0xA9}));
  ASSERT_TRUE(latin.ok);
  EXPECT_EQ(latin.tree.nodes[0].text(), TextClass::Latin1);
  Decoded latin_top = decode(hex({0, 0x2B, 'a', 0xC3, 0xBF}));
  ASSERT_TRUE(latin_top.ok);
  EXPECT_EQ(latin_top.tree.nodes[0].text(), TextClass::Latin1);
  Decoded above_latin = decode(hex({0, 0x2A, 0xC4, 0x80}));  // U+0100
  ASSERT_TRUE(above_latin.ok);
  EXPECT_EQ(above_latin.tree.nodes[0].text(), TextClass::Ucs2);
  Decoded bmp = decode(hex({0, 0x2B, 0xE2, 0x82, 0xAC}));
  ASSERT_TRUE(bmp.ok);
  EXPECT_EQ(bmp.tree.nodes[0].text(), TextClass::Ucs2);
  Decoded astral = decode(hex({0, 0x2D, 'a', 0xF0, 0x9F, 0x98, 0x80}));
  ASSERT_TRUE(astral.ok);
  EXPECT_EQ(astral.tree.nodes[0].text(), TextClass::Ucs4);
  EXPECT_EQ(astral.tree.payload(astral.tree.nodes[0]).size(), 5u);
}

TEST(Decoder, DateTimePartsFoldIntoTheirNode) {
  // DateTimeIana, FloatZero, OptString3 "UTC", then a DateTimeOffset whose key is a cached int.
  Bytes b = hex({0, 0x52, 0x1D, 0x03, 0x2B, 'U', 'T', 'C', 0x1C, 0x15, 0x0F, 0x0B, 0xD0, 0x8C, 0x01});
  Decoded d = decode(b);
  ASSERT_TRUE(d.ok) << d.message;
  const auto& n = d.tree.nodes;
  ASSERT_EQ(n.size(), 4u);
  EXPECT_EQ(n[1].kind, ValueKind::DateTimeIana);
  EXPECT_EQ(n[2].kind, ValueKind::String);
  EXPECT_EQ(text(d.tree, n[2]), "UTC");
  EXPECT_EQ(n[3].kind, ValueKind::DateTimeOffset);
  EXPECT_EQ(n[3].d, 1.5);
  EXPECT_EQ(n[3].offset(), -18000);
}

TEST(Decoder, Errors) {
  struct Case {
    Bytes b;
    std::uint64_t offset;
    std::int32_t depth;
    const char* message;
  };
  const Case cases[] = {
      {hex({0x00, 0x3C}), 0, 0,
       "[UNPARSED] Corrupt data, finished at offset 1, but still have 1 bytes unparsed, total data length "
       "2\n"},
      {hex({}), 0, 0, "[DATA] Data corrupted at offset 0"},
      {hex({0x00}), 1, 0, "[DATA] Data corrupted at offset 1"},
      {hex({0x00}), UINT64_MAX, 0, "[DATA] Data corrupted at offset 18446744073709551615"},
      {hex({0x00, 0x51, 0x00}), 1, 1, "[DEPTH] Nesting depth exceeded maximum of 1"},
      {hex({0x00, 0x51}), 1, 1, "[DEPTH] Nesting depth exceeded maximum of 1"},
      {hex({0x00, 0x53, 0x00, 0x00}), 1, 0, "[DATA] Data corrupted at offset 4"},
      {hex({0x00, 0x4F}), 1, 0, "[TAG] Unknown tag 79"},
      {hex({0x00, 0xFF}), 1, 0, "[TAG] Unknown tag 255"},
      {hex({0x00, 0x0A}), 1, 0, "[END] Nothing to read at offset: 2"},
      {hex({0x00, 0x0A, 0x80}), 1, 0, "[END] Nothing to read at offset: 3"},
      {hex({0x00, 0x0C, 1, 2, 3}), 1, 0,
       "[FLOAT] Not enough bytes, need 8, but have only 3 bytes left at offset 2"},
      {hex({0x00, 0x2B, 0x68, 0x69}), 1, 0, "[STRING] Not enough bytes, need 3, but have only 2 bytes left"},
      {hex({0x00, 0x0D, 0x05, 'a', 'b', 'c', 'd'}), 1, 0,
       "[STRING] Not enough bytes, need 5, but have only 4 bytes left at offset 3"},
      {hex({0x00, 0x13, 0x81, 0x01, 'a'}), 1, 0,
       "[BYTES] Not enough bytes, need 129, but have only 1 bytes left at offset 4"},
      {hex({0x00, 0x27}), 1, 0, "[CACHE] No integer cache index at offset 2"},
      {hex({0x00, 0x26}), 1, 0, "[CACHE] No float cache index at offset 2"},
      {hex({0x00, 0x25}), 1, 0, "[CACHE] No string cache index at offset 2"},
      {hex({0x00, 0x27, 0x00}), 1, 0, "[CACHE] Unexpected integer cache fail: nothing at index 0"},
      {hex({0x00, 0x26, 0x07}), 1, 0, "[CACHE] Unexpected float cache fail: nothing at index 7"},
      {hex({0x00, 0x25, 0xFF}), 1, 0, "[CACHE] Unexpected string cache fail: nothing at index 255"},
      {hex({0x00, 0x1B, 0x09}), 1, 0, "Unexpected type while parsing DateTime, expected Float"},
      {hex({0x00, 0x1C, 0x03, 0x03}), 1, 0, "Unexpected type while parsing DateTime, expected Int"},
      {hex({0x00, 0x1D, 0x03, 0x09}), 1, 0, "Unexpected type while parsing DateTimeIana, expected String"},
      {hex({0x00, 0x1B, 0x51, 0x03}), 1, 0, "Unexpected type while parsing DateTime, expected Float"},
      {hex({0x00, 0x11, 0x01, 0x09}), 1, 0, "[DATA] Data corrupted at offset 4"},
  };
  for (const Case& c : cases) {
    Decoded d = decode(c.b, c.offset, c.depth);
    ASSERT_FALSE(d.ok) << c.message;
    EXPECT_EQ(d.kind, ErrorKind::Value);
    EXPECT_EQ(d.message, c.message);
  }
}

TEST(Decoder, InvalidUtf8AndDeflate) {
  Decoded bad = decode(hex({0x00, 0x2A, 0x41, 0xC3}));
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.kind, ErrorKind::UnicodeDecode);
  Decoded corrupt = decode(hex({0x00, 0x28, 0x02, 0x78, 0x00}));
  ASSERT_FALSE(corrupt.ok);
  EXPECT_EQ(corrupt.kind, ErrorKind::Os);
  Decoded empty = decode(hex({0x00, 0x28, 0x00}));
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.tree.payload(empty.tree.nodes[0]).size(), 0u);
}

TEST(Decoder, HugeCountsAreClaimsOnly) {
  // A list, a dict and a set claiming 2^63 and 2^64 - 1 entries in a few bytes.
  const Bytes cases[] = {
      hex({0x00, 0x0E, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
      hex({0x00, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x09}),
      hex({0x00, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00}),
  };
  for (const Bytes& b : cases) {
    Decoded d = decode(b);
    ASSERT_FALSE(d.ok);
    EXPECT_EQ(d.message, "[DATA] Data corrupted at offset " + std::to_string(b.size()));
    EXPECT_LT(d.tree.nodes.capacity(), 64u);
  }
}

TEST(Decoder, DeepNestingIsIterative) {
  constexpr std::size_t depth = std::size_t{1} << 20;
  Bytes b(depth + 2, 0x51);
  b[0] = 0x00;
  b[depth + 1] = 0x00;
  Decoded d = decode(b);
  ASSERT_TRUE(d.ok) << d.message;
  EXPECT_EQ(d.tree.nodes.size(), depth + 1);
  Decoded limited = decode(b, 1, 1000);
  EXPECT_EQ(limited.message, "[DEPTH] Nesting depth exceeded maximum of 1000");
}

TEST(Decoder, CachesStopAt255) {
  // 256 distinct texts, then a reference to index 254 and one to 255.
  Bytes b = {0x00, 0x0E};
  b.push_back(0x82);
  b.push_back(0x02);  // 258 items
  for (int i = 0; i < 256; ++i) {
    b.push_back(0x2A);
    b.push_back(static_cast<std::uint8_t>('A' + i / 26));
    b.push_back(static_cast<std::uint8_t>('a' + i % 26));
  }
  b.push_back(0x25);
  b.push_back(254);
  Bytes ok = b;
  ok.push_back(0x04);
  Decoded d = decode(ok);
  ASSERT_TRUE(d.ok) << d.message;
  EXPECT_EQ(text(d.tree, d.tree.nodes[257]), text(d.tree, d.tree.nodes[255]));
  b.push_back(0x25);
  b.push_back(255);
  EXPECT_EQ(decode(b).message, "[CACHE] Unexpected string cache fail: nothing at index 255");
}

TEST(Decoder, EveryPrefixFailsCleanly) {
  Bytes b =
      hex({0x00, 0x11, 0x02, 0x2D, 'h',  'e',  'l',  'l',  'o',  0x38, 0x0A, 0x80, 0x80, 0x01, 0x0C, 0x40,
           0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18, 0x25, 0x00, 0x1C, 0x15, 0x0F, 0x0B, 0xD0, 0x8C, 0x01});
  Decoded whole = decode(b);
  ASSERT_TRUE(whole.ok) << whole.message;
  for (std::size_t k = 1; k < b.size(); ++k) {
    Bytes prefix(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(k));
    EXPECT_FALSE(decode(prefix).ok) << k;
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
    Decoded d = decode(b, rng() % 2, static_cast<std::int32_t>(rng() % 4));
    if (d.ok) {
      EXPECT_EQ(d.tree.end, b.size());
    }
  }
  for (int byte = 0; byte < 256; ++byte) decode(hex({0x00, byte}));
}

// The decoder's fast validation (utf8_max_lead), the builder's code point count (utf8_chars) and the
// conversions against the full checker, on random texts built from valid and invalid pieces.
TEST(Decoder, FastUtf8AgreesWithTheFullCheck) {
  std::mt19937_64 rng(777);
  const Bytes pieces[] = {
      hex({'a'}), hex({'z', 'y', 'x', 'w', 'v', 'u', 't', 's', 'r'}), hex({0xC3, 0xA9}), hex({0xC2, 0x80}),
      hex({0xC4, 0x80}), hex({0xDF, 0xBF}), hex({0xE0, 0xA0, 0x80}), hex({0xE3, 0x81, 0x82}),
      hex({0xED, 0x9F, 0xBF}), hex({0xEF, 0xBF, 0xBF}), hex({0xF0, 0x90, 0x80, 0x80}),
      hex({0xF4, 0x8F, 0xBF, 0xBF}), hex({0xF0, 0x9F, 0x98, 0x80}),
      // invalid: overlong, surrogate, above U+10FFFF, stray continuation, bad leads, cut sequences
      hex({0xC0, 0x80}), hex({0xC1, 0xBF}), hex({0xE0, 0x9F, 0xBF}), hex({0xED, 0xA0, 0x80}),
      hex({0xF4, 0x90, 0x80, 0x80}), hex({0xF5, 0x80, 0x80, 0x80}), hex({0x80}), hex({0xBF}), hex({0xFF}),
      hex({0xE3, 0x81}), hex({0xF0, 0x9F, 0x98}), hex({0xC3}), hex({0xE3, 0x41, 0x82})};
  for (int round = 0; round < 20000; ++round) {
    Bytes t;
    const int k = static_cast<int>(rng() % 12);
    const bool allow_bad = rng() % 3 == 0;
    for (int j = 0; j < k; ++j) {
      std::size_t pick = rng() % (allow_bad ? std::size(pieces) : 13);
      t.insert(t.end(), pieces[pick].begin(), pieces[pick].end());
    }
    const Utf8Check full = check_utf8(t.data(), t.size());
    const int lead = utf8_max_lead(t.data(), t.size());
    ASSERT_EQ(lead >= 0, full.ok) << round;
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
