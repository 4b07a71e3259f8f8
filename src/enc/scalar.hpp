// The scalar writers of the encoder: the form each integer, float and string takes (a one-byte
// constant, a cache reference, a scaled float, a short, plain or compressed string). Python-free,
// so that the core tests can check every form byte for byte.
//
// The put_* templates write into either output form of enc/out.hpp and report failure as false
// (the error stays in the output); the walk over Python values uses them directly. write_int,
// write_float and write_str are the same writers over a Sink, returning a Status.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "enc/out.hpp"
#include "enc/state.hpp"
#include "format/sink.hpp"
#include "format/variant.hpp"
#include "format/varint.hpp"

namespace travix {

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

// n / 10^K when 10^K divides n, else n unchanged with false: n must end in K zero bits, and n >> K,
// multiplied by the inverse of 5^K (mod 2^64), stays at most (2^64 - 1) / 5^K only when 5^K divides it
// (the product is then the exact quotient).
template <unsigned K>
[[gnu::always_inline]] inline bool strip_decimal_zeros(std::uint64_t& n) noexcept {
  constexpr std::uint64_t inv5 = 0xCCCCCCCCCCCCCCCDull;  // 5 * inv5 == 1 (mod 2^64)
  constexpr std::uint64_t five = K == 1 ? 5 : 125;
  constexpr std::uint64_t inv = K == 1 ? inv5 : inv5 * inv5 * inv5;
  static_assert((K == 1 || K == 3) && five * inv == 1);
  if ((n & ((std::uint64_t{1} << K) - 1)) != 0) return false;
  const std::uint64_t q = (n >> K) * inv;
  if (q > ~std::uint64_t{0} / five) return false;
  n = q;
  return true;
}
[[gnu::always_inline]] inline bool strip_decimal_zero(std::uint64_t& n) noexcept {
  return strip_decimal_zeros<1>(n);
}

// n without its trailing decimal zeros, six at most, and how many were taken. Most values end in
// another digit, which the first step tells; the five zeros at most that can follow come off three,
// one and one at a time (any count up to five in three steps, without a loop).
[[gnu::always_inline]] inline unsigned strip_six_decimal_zeros(std::uint64_t& n) noexcept {
  if (!strip_decimal_zeros<1>(n)) return 0;
  return 1 + (strip_decimal_zeros<3>(n) ? 3 : 0) + (strip_decimal_zeros<1>(n) ? 1 : 0) +
         (strip_decimal_zeros<1>(n) ? 1 : 0);
}

// Above this, m * 10^6 leaves the range where the arithmetic below is exact.
inline constexpr double kShortDecimalLimit = 1125899906842624.0;  // 2^50

// The decimal count d of m (> 0, finite) where t = m * 10^6, computed in doubles, is below 2^50: 0
// to 6, or 7 for more places; with d <= 6 also n, the integer for which n / 10^d reads back as m.
//
// Why: with d <= 6 places, N = n * 10^(6 - d) is the integer nearest to t (see above, with 10^6 for
// 10^d). N / 10^6 is the same number as n / 10^d, so one division tells whether it reads back as m,
// and stripping N's trailing zeros (n, the smallest, has none; a whole m has six) gives n and d. As
// that n is the integer nearest to the computed m * 10^d, it is also round(m * 10^d).
//
// The division is the whole test, also for the values with more places (most measured data) that it
// rejects. A cheaper necessary test in front of it (is t within 10^6 * ulp(m) / 2 + ulp(t) / 2 of
// an integer?) saves the division for those, but adds a second branch whose outcome follows the
// data at random; without it the decision takes 1.6M fewer instructions per call on canada (111k
// floats), with identical results. What remains costly is the branch on the outcome itself: every later
// byte's position depends on it, so the processor predicts it, and the data (a few values with six places
// scattered among values with fifteen) defeats the prediction. A form without the branch (both encodings
// built, one kept by selects) chains every float's position to the previous float's division and
// measured twice as slow; keeping this decision and making only the choice of form by masks still
// measured 1.5 times as slow (every float then pays for both encodings).
//
// N comes from adding and subtracting 2^52, which rounds to the nearest integer in two additions
// (ties to even where a conversion would round them up; a tie is 0.5 away from t, and no value
// whose N / 10^6 reads back as m lies there).
[[gnu::always_inline]] inline unsigned short_decimal(double m, double t, std::uint64_t& n) noexcept {
  constexpr double k2p52 = 4503599627370496.0;
  double r = (t + k2p52) - k2p52;
  if (r / 1e6 != m) return 7;  // also for r == 0, as m > 0
  auto big_n = static_cast<std::uint64_t>(r);
  const unsigned d = 6 - strip_six_decimal_zeros(big_n);
  n = big_n;
  return d;
}

// Below 2^33, where the spacing of doubles is at most 2^-20, under 10^-6.
inline constexpr double kMillionthsLimit = 8589934592.0;

// The decimal count of m in [2^50 / 10^6, 2^33) with a fraction, `whole` its integer part: the
// magnitude of date-time timestamps written with their microseconds (2005 to 2242), which the short
// test above cannot take (m * 10^6 is past 2^50) and the loop below would hand to the text.
//
// Why it is exact: a decimal of at most six places is a multiple of 10^-6, and the doubles that read
// back as m lie within half a spacing of it, an interval narrower than 10^-6, so at most one such
// decimal reads back: the multiple nearest to m, N / 10^6, less than half of 10^-6 away. N is found
// from the fraction, m - whole (exact), times 10^6, which is off by at most 2^-34 before rounding to
// the nearest integer, and N < 2^53 is exact as a double: one correctly rounded division tells
// whether it reads back. If it does, its places are six less N's trailing zeros (fewer than six: m is
// not whole); if it does not, no decimal of six places or fewer does (7).
[[gnu::always_inline]] inline unsigned large_decimal(double m, std::int64_t whole) noexcept {
  constexpr double k2p52 = 4503599627370496.0;
  const double millionths = (m - static_cast<double>(whole)) * 1e6;
  std::uint64_t big_n =
      static_cast<std::uint64_t>(whole) * 1000000 + static_cast<std::uint64_t>((millionths + k2p52) - k2p52);
  if (static_cast<double>(big_n) / 1e6 != m) return 7;
  return 6 - strip_six_decimal_zeros(big_n);
}

[[gnu::always_inline]] inline unsigned decimal_count(double m) noexcept {
  double t = m * 1e6;
  if (t < kShortDecimalLimit) [[likely]] {
    std::uint64_t n;
    return short_decimal(m, t, n);
  }
  if (m >= 4503599627370496.0) return 0;  // 2^52 and above: every double is whole
  const auto whole = static_cast<std::int64_t>(m);
  if (static_cast<double>(whole) == m) return 0;
  if (m < kMillionthsLimit) return large_decimal(m, whole);
  // Large magnitudes with a fraction: each d in turn while the product stays exact enough.
  for (unsigned d = 1; d <= 6; ++d) {
    double td = m * kPow10[d];
    if (td >= kShortDecimalLimit) return decimal_count_slow(m);
    double n = static_cast<double>(static_cast<std::int64_t>(td + 0.5));
    if (n / kPow10[d] == m) return d;
  }
  return 7;
}

// Rounding of a non-negative double to the nearest integer, halves away from zero, without a call.
inline double round_half_away(double t) noexcept {
  if (!(t < 4503599627370496.0)) return t;  // 2^52 and above (and infinity): already whole
  double r = static_cast<double>(static_cast<std::int64_t>(t));
  return r + static_cast<double>(t - r >= 0.5);  // the fraction t - r is exact
}

// scaled_float for magnitudes outside the short range: the rule as written, n = round(m * 10^d).
// Magnitudes whose scaled integer would not fit 64 bits (possible only with a limit of 2^64 or
// more) keep the exact 8-byte form rather than a clamped integer.
bool scaled_float_large(double m, const double* bounds, unsigned& d, std::uint64_t& n) noexcept;

// The scaled form of a finite magnitude m with 0 < m <= the limit: its code offset d and integer n,
// or false when the 8-byte form is to be written. `bounds[d]` is limit / 10^d
// (EncoderState::scaled_bounds); the bound is exclusive for d >= 1.
[[gnu::always_inline]] inline bool scaled_float(double m, const double* bounds, unsigned& d,
                                                std::uint64_t& n) noexcept {
  double t = m * 1e6;
  if (t < kShortDecimalLimit) [[likely]] {
    d = short_decimal(m, t, n);
    return d == 0 || (d <= 6 && m < bounds[d]);
  }
  return scaled_float_large(m, bounds, d, n);
}

template <class O>
[[gnu::always_inline]] inline bool put_int(std::int64_t v, O& out, EncoderState& st) {
  if (static_cast<std::uint64_t>(v) <= 1000) {
    std::uint8_t c = small_int_code(v);
    if (c != 0xFF) return out.put(c);
  }
  std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  if (mag >= kIntCacheMinMagnitude) {
    // Smaller magnitudes never enter, so looking them up could never succeed.
    int i = st.int_cache.find_or_add(static_cast<std::uint64_t>(v));
    if (i >= 0) return out.ref(code(Variant::IntCacheRef), static_cast<unsigned>(i));
  }
  return out.coded_var_int(code(v < 0 ? Variant::NegativeInt : Variant::PositiveInt), mag);
}

template <class O>
[[gnu::always_inline]] inline bool put_float(double x, O& out, EncoderState& st) {
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63, kInf = 0x7FF0000000000000ull;
  std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  std::uint64_t abits = bits & ~kSign;
  if (abits == 0) return out.put(code(Variant::FloatZero));  // -0.0 as well
  if (abits < kInf) [[likely]] {
    // Finite: the cache first (keyed by the bit pattern, which for non-zero finite doubles is
    // numeric equality), then the scaled form, whose limit test is a plain comparison.
    int i = st.float_cache.find_or_add(bits);
    if (i >= 0) return out.ref(code(Variant::FloatCacheRef), static_cast<unsigned>(i));
    double m = std::bit_cast<double>(abits);
    unsigned d;
    std::uint64_t n;
    if (m <= st.scaled_limit && scaled_float(m, st.scaled_bounds, d, n)) {
      auto c = static_cast<std::uint8_t>(
          ((bits & kSign) ? code(Variant::OptFloatNeg0) : code(Variant::OptFloatPos0)) + d);
      return out.coded_var_int(c, n);
    }
  }
  // NaN and the infinities are never cached, nor scaled (an infinite limit would admit the
  // infinities, but no integer holds them).
  return out.float9(bits);
}

// The compressed form of a long text: a zlib stream shorter than n + 3 bytes to be written instead
// of the text, or a null stream when compression does not pay.
Result<CompressMemo::Outcome> compress_pays(const std::uint8_t* p, std::size_t n, EncoderState& st);

// Texts that are not cached and not short: compression when it pays, else the plain form.
template <class O>
[[gnu::noinline]] bool put_long_text(const std::uint8_t* p, std::size_t n, O& out, EncoderState& st) {
  if (n >= 16 && st.string_length_limit != 0 && n > st.string_length_limit) {
    Result<CompressMemo::Outcome> c = compress_pays(p, n, st);
    if (!c) {
      out.error.emplace(std::move(c).error());
      return false;
    }
    if (c->stream) return out.coded_payload(code(Variant::CompressedString), c->stream, c->size);
  }
  return out.coded_payload(code(Variant::String), p, n);
}

struct NoObject {
  void operator()() const noexcept {}
};

// A text of n UTF-8 bytes; `hash` is the cache's hash of it and `ident` the optional name of its
// source object (see StringCache), read only for texts of 1 to 250 bytes; `entered()` is called
// when the text enters the cache.
template <class O, class Entered = NoObject>
[[gnu::always_inline]] inline bool put_text(std::uint64_t hash, const std::uint8_t* p, std::size_t n, O& out,
                                            EncoderState& st, std::uintptr_t ident = 0,
                                            Entered&& entered = {}) {
  if (n == 0) return out.put(code(Variant::EmptyString));
  if (n <= kStringCacheMaxLen) {
    // Longer texts never enter, so looking them up could never succeed.
    int i = st.string_cache.find_or_add(hash, p, n, ident, entered);
    if (i >= 0) return out.ref(code(Variant::StringCacheRef), static_cast<unsigned>(i));
    if (n <= 15) return out.short_str(p, n);
  }
  return put_long_text(p, n, out, st);
}

// The same writers over a Sink.
inline Status write_int(std::int64_t v, Sink& sink, EncoderState& st) {
  SinkOut out(sink);
  return status_of(out, put_int(v, out, st));
}
inline Status write_float(double x, Sink& sink, EncoderState& st) {
  SinkOut out(sink);
  return status_of(out, put_float(x, out, st));
}
inline Status write_str(const std::uint8_t* p, std::size_t n, Sink& sink, EncoderState& st) {
  SinkOut out(sink);
  std::uint64_t hash = n != 0 && n <= kStringCacheMaxLen ? text_hash(p, n) : 0;
  return status_of(out, put_text(hash, p, n, out, st));
}

}  // namespace travix
