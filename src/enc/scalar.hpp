// The scalar writers of the encoder: the form each integer, float and string takes (a one-byte
// constant, a cache reference, a scaled float, a short, plain or compressed string). Python-free,
// so that the core tests can check every form byte for byte.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "enc/state.hpp"
#include "format/sink.hpp"
#include "format/variant.hpp"
#include "format/varint.hpp"

namespace travix {

// All ones when b, else zero, opaque to the optimiser: selections made with it stay branch-free
// where the condition follows the data at random and a branch would be mispredicted half the time.
inline std::uint64_t mask_of(bool b) noexcept {
  auto m = static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(b);
  __asm__("" : "+r"(m));
  return m;
}
inline std::uint64_t pick(std::uint64_t mask, std::uint64_t a, std::uint64_t b) noexcept {
  return (a & mask) | (b & ~mask);
}

inline Status write_var_int(std::uint64_t n, Sink& sink) {
  if (std::uint8_t* d = sink.room(kMaxVarIntLen)) [[likely]] {
    sink.commit(write_var_int(n, d));
    return {};
  }
  std::uint8_t buf[kMaxVarIntLen];
  return sink.append(buf, write_var_int(n, buf));
}

// The var_int of v < 2^56 as one little-endian word of at most 8 bytes, without a loop: integer
// magnitudes and scaled floats vary in length from one value to the next, which a byte loop keeps
// mispredicting. The 7-bit groups are spread over the word and the continuation bits set by length.
struct SpreadVarInt {
  std::uint64_t word;
  std::size_t len;
};
inline constexpr std::uint64_t kSpreadLimit = std::uint64_t{1} << 56;

inline SpreadVarInt spread_var_int(std::uint64_t v) noexcept {
  std::uint64_t x = (v & 0x7F) | (v & 0x3F80) << 1 | (v & 0x1FC000) << 2 | (v & 0xFE00000) << 3 |
                    (v & 0x7F0000000) << 4 | (v & 0x3F800000000) << 5 | (v & 0x1FC0000000000) << 6 |
                    (v & 0xFE000000000000) << 7;
  auto len = static_cast<std::size_t>((70 - __builtin_clzll(v | 1)) / 7);
  x |= 0x8080808080808080ull & ((std::uint64_t{1} << (8 * (len - 1))) - 1);
  return {x, len};
}

// Into d, with room for 10 bytes.
inline std::size_t write_var_int_spread(std::uint64_t v, std::uint8_t* d) noexcept {
  if (std::endian::native != std::endian::little || v >= kSpreadLimit) [[unlikely]]
    return write_var_int(v, d);
  SpreadVarInt sv = spread_var_int(v);
  std::memcpy(d, &sv.word, 8);
  return sv.len;
}

// A code followed by a var_int: two pieces. Where both would be copied inline anyway (the room for
// the longest pair is there), they are built in place at once, which places them identically.
template <bool kSpread = false>
inline Status write_coded_var_int(std::uint8_t c, std::uint64_t n, Sink& sink) {
  if (std::uint8_t* d = sink.room(1 + kMaxVarIntLen)) [[likely]] {
    d[0] = c;
    sink.commit(1 + (kSpread ? write_var_int_spread(n, d + 1) : write_var_int(n, d + 1)));
    return {};
  }
  TRAVIX_TRY(sink.put(c));
  return write_var_int(n, sink);
}

// The decimal count of the float rule for a finite positive double, exactly as the shortest
// round-trip text defines it, but answered without formatting in the common cases; any value above
// 6 is reported as 7.
//
// Why the arithmetic is exact: a decimal n / 10^d reads back as m exactly when n / 10^d, computed
// in doubles, equals m (n below 2^53 and 10^d are exact doubles, and one IEEE division is correctly
// rounded). If such an n exists and m * 10^d is below 2^50, rounding the computed product finds it:
// the product's error and the distance from n to the exact product together stay below 1.5 units in
// the last place, under 0.19 there. The smallest d with a round-tripping decimal is the number of
// places of the shortest text, because a shorter text at the same magnitude cannot have more
// places, and a text that crosses a power of ten is that power itself.
unsigned decimal_count_slow(double m) noexcept;

// Trailing decimal zeros of n, at most 5 counted (5 for n = 0): 10^k divides n when 2^k and 5^k
// do, and 5^k divides n exactly when n times the inverse of 5^k modulo 2^64 stays at most
// (2^64 - 1) / 5^k.
inline unsigned decimal_zeros(std::uint64_t n) noexcept {
  constexpr std::uint64_t inv5 = 0xCCCCCCCCCCCCCCCDull;  // 5 * inv5 == 1 (mod 2^64)
  constexpr std::uint64_t i1 = inv5, i2 = i1 * inv5, i3 = i2 * inv5, i4 = i3 * inv5, i5 = i4 * inv5;
  constexpr std::uint64_t m = ~std::uint64_t{0};
  unsigned fives = (n * i1 <= m / 5) + (n * i2 <= m / 25) + (n * i3 <= m / 125) +
                   (n * i4 <= m / 625) + (n * i5 <= m / 3125);
  auto twos = static_cast<unsigned>(__builtin_ctzll(n | (std::uint64_t{1} << 63)));  // n = 0: 63
  return fives < twos ? fives : twos;
}

inline unsigned decimal_count(double m) noexcept {
  constexpr double k2p50 = 1125899906842624.0;
  if (m >= 4503599627370496.0) return 0;  // 2^52 and above: every double is whole
  double whole = static_cast<double>(static_cast<std::int64_t>(m));
  if (whole == m) return 0;
  double t = m * 1e6;
  if (t < k2p50) [[likely]] {
    // With d <= 6 places, N = n * 10^(6 - d) is the integer nearest to t (see above, with 10^6 for
    // 10^d). N / 10^6 is the same number as n / 10^d, so one division tells whether it reads back
    // as m, and N's trailing zeros (n, the smallest, has none) give d. Real data mixes both
    // outcomes at random, so everything is computed and the answer selected without a branch (for r
    // == 0 the division test fails).
    double r = static_cast<double>(static_cast<std::int64_t>(t + 0.5));
    std::uint64_t found = mask_of(r / 1e6 == m);
    unsigned d = 6 - decimal_zeros(static_cast<std::uint64_t>(static_cast<std::int64_t>(r)));
    return static_cast<unsigned>(pick(found, d, 7));
  }
  // Large magnitudes with a fraction: each d in turn while the product stays exact enough.
  for (unsigned d = 1; d <= 6; ++d) {
    double td = m * kPow10[d];
    if (td >= k2p50) return decimal_count_slow(m);
    double n = static_cast<double>(static_cast<std::int64_t>(td + 0.5));
    if (n / kPow10[d] == m) return d;
  }
  return 7;
}

inline Status write_int(std::int64_t v, Sink& sink, EncoderState& st) {
  if (static_cast<std::uint64_t>(v) <= 1000) {
    std::uint8_t c = small_int_code(v);
    if (c != 0xFF) return sink.put(c);
  }
  std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  if (mag >= kIntCacheMinMagnitude) {
    // Smaller magnitudes never enter, so looking them up could never succeed.
    std::size_t slot;
    int i = st.int_cache.find(static_cast<std::uint64_t>(v), slot);
    if (i >= 0) {
      std::uint8_t ref[2] = {code(Variant::IntCacheRef), static_cast<std::uint8_t>(i)};
      return sink.append(ref, 2);
    }
    st.int_cache.insert(static_cast<std::uint64_t>(v), slot);
  }
  return write_coded_var_int<true>(code(v < 0 ? Variant::NegativeInt : Variant::PositiveInt), mag,
                                   sink);
}

// Rounding of a non-negative double to the nearest integer, halves away from zero, without a call.
inline double round_half_away(double t) noexcept {
  if (!(t < 4503599627370496.0)) return t;  // 2^52 and above (and infinity): already whole
  double r = static_cast<double>(static_cast<std::int64_t>(t));
  return r + static_cast<double>(t - r >= 0.5);  // the fraction t - r is exact
}

// The scaled integer of a float under the limit, or false when the 8-byte form is to be written.
// Magnitudes whose scaled integer would not fit 64 bits (possible only with a limit of 2^64 or
// more, infinity included) keep the exact 8-byte form rather than a clamped integer. `bounds[d]` is
// limit / 10^d (EncoderState::scaled_bounds).
inline bool scaled_float(double m, double limit, const double* bounds, unsigned& d,
                         std::uint64_t& n) noexcept {
  constexpr double k2p64 = 18446744073709551616.0;
  if (!(limit > 0.0) || !(limit >= m)) return false;
  d = decimal_count(m);
  if (d > 6) return false;
  double t;
  if (d == 0) {
    t = m;
  } else {
    if (!(m < bounds[d])) return false;
    t = round_half_away(m * kPow10[d]);
  }
  if (!(t < k2p64)) return false;
  n = static_cast<std::uint64_t>(t);
  return true;
}

[[gnu::always_inline]] inline Status write_float(double x, Sink& sink, EncoderState& st) {
  if (x == 0.0) return sink.put(code(Variant::FloatZero));
  std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  double m = std::fabs(x);
  if (m <= 1.7976931348623157e308) {  // finite
    std::size_t slot;
    int i = st.float_cache.find(bits, slot);
    if (i >= 0) {
      std::uint8_t ref[2] = {code(Variant::FloatCacheRef), static_cast<std::uint8_t>(i)};
      return sink.append(ref, 2);
    }
    st.float_cache.insert(bits, slot);
  }
  unsigned d;
  std::uint64_t n;
  if (scaled_float(m, st.float_limit, st.scaled_bounds, d, n)) {
    auto c = static_cast<std::uint8_t>(
        (x > 0 ? code(Variant::OptFloatPos0) : code(Variant::OptFloatNeg0)) + d);
    return write_coded_var_int<true>(c, n, sink);
  }
  std::uint8_t item[9];
  std::uint8_t* at = sink.room(9);
  if (!at) [[unlikely]]
    at = item;
  at[0] = code(Variant::Float);
  std::uint64_t be = __builtin_bswap64(bits);
  std::memcpy(at + 1, &be, 8);
  if (at == item) [[unlikely]]
    return sink.append(item, 9);
  sink.commit(9);
  return {};
}

// The long-string tail of write_str: compression when it pays, else the plain form.
Status write_long_str(const std::uint8_t* p, std::size_t n, Sink& sink, EncoderState& st);

inline Status write_str(const std::uint8_t* p, std::size_t n, Sink& sink, EncoderState& st) {
  if (n == 0) return sink.put(code(Variant::EmptyString));
  if (n <= kStringCacheMaxLen) {
    // Longer texts never enter, so looking them up could never succeed.
    std::size_t slot;
    std::uint64_t hash = cache_detail::text_hash(p, n);
    int i = st.string_cache.find(hash, p, n, slot);
    if (i >= 0) {
      std::uint8_t ref[2] = {code(Variant::StringCacheRef), static_cast<std::uint8_t>(i)};
      return sink.append(ref, 2);
    }
    st.string_cache.insert(hash, p, n, slot);
    if (n <= 15) {
      // Code and bytes are one piece.
      std::uint8_t* d = sink.room(16);
      std::uint8_t item[16];
      if (!d) [[unlikely]]
        d = item;
      d[0] = static_cast<std::uint8_t>(40 + n);
      cache_detail::copy_short(d + 1, p, n);
      if (d == item) [[unlikely]]
        return sink.append(item, n + 1);
      sink.commit(n + 1);
      return {};
    }
  }
  return write_long_str(p, n, sink, st);
}

}  // namespace travix
