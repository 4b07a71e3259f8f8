// Random valid streams and damaged copies of them, for the tests that hold the core's readers to one
// another.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "format/variant.hpp"

namespace travix::test {

using Bytes = std::vector<std::uint8_t>;

// Writes random valid streams, keeping the three caches as a reader fills them so that references
// point at entries that exist.
class Writer {
 public:
  // The generator is held by reference, so it must outlive the writer, and each draw advances the
  // caller's sequence.
  explicit Writer(std::mt19937_64& rng) : rng_(rng) {}

  // Writes the byte 0x01 and then one root value. The caches start empty for each stream, since a
  // reference carried over from the last one could name an entry that this stream has not made.
  Bytes stream() {
    out_.assign(1, 0x01);
    ints_.clear();
    floats_.clear();
    strings_.clear();
    // From 1 to 60. value() takes one off per call, and the count may pass below zero because a
    // container already begun still writes all the elements it declared.
    budget_ = 1 + static_cast<int>(pick(60));
    value(0);
    return out_;
  }

 private:
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
  bool coin() { return rng_() & 1; }
  void byte(unsigned b) { out_.push_back(static_cast<std::uint8_t>(b)); }
  // Seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes 0xAC
  // 0x02.
  void var(std::uint64_t v) {
    while (v >= 0x80) {
      byte(static_cast<unsigned>(v | 0x80) & 0xFF);
      v >>= 7;
    }
    byte(static_cast<unsigned>(v));
  }

  void integer() {
    if (!ints_.empty() && pick(4) == 0) {
      byte(code(Variant::IntCacheRef));
      byte(static_cast<unsigned>(pick(ints_.size())));
      return;
    }
    switch (pick(4)) {
      case 0:
        byte(code(Variant::IntZero));
        return;
      case 1:
        byte(60 + static_cast<unsigned>(pick(19)));
        return;
      default: {
        // A third of the draws take all 64 bits. Of the rest, a third fall in 16384..16483, where
        // var() has just gone from two bytes to three.
        const std::uint64_t m = pick(3) == 0 ? rng_() : pick(3) == 0 ? 16384 + pick(100) : pick(40000);
        const bool negative = coin();
        byte(negative ? code(Variant::NegativeInt) : code(Variant::PositiveInt));
        var(m);
        // Negated as unsigned, so it wraps instead of overflowing: 5 with the negative code is
        // cached as -5, and 2^64 - 1 with the positive one as -1.
        const auto v = static_cast<std::int64_t>(negative ? 0 - m : m);
        if (int_enters_cache(v) && ints_.size() < kCacheCapacity) ints_.push_back(v);
      }
    }
  }

  void real() {
    if (!floats_.empty() && pick(4) == 0) {
      byte(code(Variant::FloatCacheRef));
      byte(static_cast<unsigned>(pick(floats_.size())));
      return;
    }
    double d;
    switch (pick(3)) {
      case 0:
        byte(code(Variant::FloatZero));
        return;
      case 1: {
        // Besides infinity and negative zero, the last item can be any bit pattern at all, NaNs
        // included.
        const double pool[] = {1.5, -0.0, 1e300, 2.5e-300, 0.1, 1.0 / 0.0, std::bit_cast<double>(rng_())};
        d = pool[pick(std::size(pool))];
        std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
        byte(code(Variant::Float));
        for (int k = 7; k >= 0; --k) byte(static_cast<unsigned>(bits >> (8 * k)) & 0xFF);
        break;
      }
      default: {
        const unsigned decimals = static_cast<unsigned>(pick(7));
        const bool negative = coin();
        const std::uint64_t m = pick(1000000);
        // The number of decimals, 0 to 6, is added to the base code, so the codes of each sign
        // must be consecutive. With m = 1234 and two decimals, d is 12.34.
        byte((negative ? code(Variant::OptFloatNeg0) : code(Variant::OptFloatPos0)) + decimals);
        var(m);
        d = static_cast<double>(m);
        if (decimals) d /= kPow10[decimals];
        if (negative) d = -d;
      }
    }
    if (float_enters_cache(d) && floats_.size() < kCacheCapacity) floats_.push_back(d);
  }

  void text() {
    if (!strings_.empty() && pick(3) == 0) {
      byte(code(Variant::StringCacheRef));
      byte(static_cast<unsigned>(pick(strings_.size())));
      return;
    }
    static const char* const pool[] = {"",
                                       "a",
                                       "id",
                                       "name",
                                       "\xC3\xA9t\xC3\xA9",
                                       "\xE2\x82\xAC",
                                       "k9",
                                       "sixteen chars!!",
                                       "\xF0\x9F\x98\x80x",
                                       "a longer text that is more than sixteen bytes",
                                       "UTC"};
    std::string t = pool[pick(std::size(pool))];
    if (coin()) t += std::to_string(pick(30));
    // An empty text goes out half the time as the one-byte code, which returns before the cache
    // step, and otherwise as a full string of length zero.
    if (t.empty() && coin()) {
      byte(code(Variant::EmptyString));
      return;
    }
    switch (pick(4)) {
      case 0: {
        // compress() takes the room in cap and leaves the size it used there, so the length
        // written is that of the compressed bytes, not of the text.
        uLongf cap = compressBound(t.size());
        std::vector<Bytef> z(cap);
        compress(z.data(), &cap, reinterpret_cast<const Bytef*>(t.data()), t.size());
        byte(code(Variant::CompressedString));
        var(cap);
        out_.insert(out_.end(), z.begin(), z.begin() + static_cast<std::ptrdiff_t>(cap));
        break;
      }
      case 1:
        // Lengths 1 to 15 give codes 41 to 55, just below the short tuples' 56. The 15-byte pool
        // text fits bare but goes over to the general form once a digit is appended.
        if (!t.empty() && t.size() <= 15) {
          byte(40 + static_cast<unsigned>(t.size()));
          out_.insert(out_.end(), t.begin(), t.end());
          break;
        }
        [[fallthrough]];
      default:
        byte(code(Variant::String));
        var(t.size());
        out_.insert(out_.end(), t.begin(), t.end());
    }
    // Tested with the length of the plain text, also when it was written compressed.
    if (string_enters_cache(t.size()) && strings_.size() < kCacheCapacity) strings_.push_back(t);
  }

  void container(int depth, ValueKind k) {
    // Up to five elements while more than 8 of the budget is left, then at most one, so that the
    // tree closes soon after the budget runs low.
    const std::uint64_t n = pick(budget_ > 8 ? 6 : 2);
    const bool dict = k == ValueKind::Dict;
    if (k == ValueKind::List && n >= 1 && n <= 10 && coin()) {
      byte(80 + static_cast<unsigned>(n));
    } else if (k == ValueKind::Tuple && n >= 2 && n <= 5 && coin()) {
      byte(54 + static_cast<unsigned>(n));
    } else if (n == 0 && coin()) {
      byte(k == ValueKind::List    ? code(Variant::EmptyList)
           : k == ValueKind::Tuple ? code(Variant::EmptyTuple)
           : k == ValueKind::Set   ? code(Variant::EmptySet)
                                   : code(Variant::EmptyDict));
      return;
    } else {
      byte(k == ValueKind::List    ? code(Variant::List)
           : k == ValueKind::Tuple ? code(Variant::Tuple)
           : k == ValueKind::Set   ? code(Variant::Set)
                                   : code(Variant::Dict));
      var(n);
    }
    // For a dict, n counts pairs, so each turn writes a key and a value. Set members and dict keys
    // come from scalar(), because a list, set or dict there could not be hashed. Repeated members
    // and keys are not avoided.
    for (std::uint64_t i = 0; i < n; ++i) {
      if (dict) {
        if (coin())
          text();
        else
          scalar();
      }
      (k == ValueKind::Set ? scalar() : value(depth + 1));
    }
  }

  void scalar() {
    switch (pick(5)) {
      case 0:
        byte(static_cast<unsigned>(pick(3)));
        return;
      case 1:
        integer();
        return;
      case 2:
        real();
        return;
      default:
        text();
    }
  }

  // Writes one value of any kind. Containers begin at depths 0 to 6, so whatever lies at depth 7
  // is a scalar and the recursion ends even with budget left.
  void value(int depth) {
    --budget_;
    const unsigned r = static_cast<unsigned>(pick(16));
    if (r < 7 || budget_ <= 0 || depth > 6) return scalar();
    if (r == 7) {
      if (coin()) {
        byte(code(Variant::EmptyBytes));
      } else {
        byte(code(Variant::Bytes));
        const std::size_t n = pick(20);
        var(n);
        for (std::size_t i = 0; i < n; ++i) byte(static_cast<unsigned>(pick(256)));
      }
      return;
    }
    if (r == 8) {
      const unsigned kind = static_cast<unsigned>(pick(3));
      // Three consecutive codes: a timestamp alone, with an integer after it, or with a text after
      // it. These parts go through the usual writers, so they may be cache references or add
      // entries themselves.
      byte(code(Variant::DateTime) + kind);
      real();
      if (kind == 1) integer();
      if (kind == 2) text();
      return;
    }
    constexpr ValueKind kinds[] = {ValueKind::List, ValueKind::Tuple, ValueKind::Set, ValueKind::Dict};
    // Here r is 9 to 15, so a list comes up once (12) and the tuple, set and dict twice each.
    container(depth, kinds[r % 4]);
  }

  std::mt19937_64& rng_;
  Bytes out_;
  // The writer reads back just the sizes of these three, to pick an index that exists.
  std::vector<std::int64_t> ints_;
  std::vector<double> floats_;
  std::vector<std::string> strings_;
  int budget_ = 0;
};

// Makes one random change after the first byte, which stays as it is. The result may still be
// valid or even unchanged, so callers cannot count on a refusal. `other` must be a different
// vector from b, which is resized before `other` is read.
inline void damage(Bytes& b, const Bytes& other, std::mt19937_64& rng) {
  if (b.size() < 2) return;
  const std::size_t n = b.size();
  const std::size_t at = 1 + rng() % (n - 1);
  switch (rng() % 7) {
    case 0:
      b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      break;
    case 1:
      // Three times in four the new byte is 0 to 90, the range that ends with the highest short
      // list code, so it often reads as another value's code.
      b[at] = static_cast<std::uint8_t>(rng() % 4 ? rng() % 91 : rng());
      break;
    case 2:
      b.resize(at);
      break;
    case 3:
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), 1 + rng() % 3, static_cast<std::uint8_t>(rng()));
      break;
    case 4:
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
              b.begin() + static_cast<std::ptrdiff_t>(std::min(n, at + 1 + rng() % 4)));
      break;
    case 5: {
      const std::size_t len = 1 + rng() % std::min<std::size_t>(8, n - at);
      // Copied out first, since a vector may not insert a range of its own elements.
      Bytes run(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(at + len));
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
      break;
    }
    default:
      if (other.size() > 1) {
        // Joins the head of b to a tail of the other stream, without that stream's first byte.
        // Cache references in the tail then meet the entries that b's head made.
        const std::size_t from = 1 + rng() % (other.size() - 1);
        b.resize(at);
        b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
      }
  }
}

}  // namespace travix::test
