// The scalar writers of the encoder: the form each integer, float and string takes (a one-byte
// constant, a cache reference, a scaled float, a short, plain or compressed string). Python-free, so
// that the core tests can check every form byte for byte.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "enc/state.hpp"
#include "format/sink.hpp"
#include "format/variant.hpp"
#include "format/varint.hpp"

namespace travix {

inline Status write_var_int(std::uint64_t n, Sink& sink) {
  if (std::uint8_t* d = sink.room(kMaxVarIntLen)) [[likely]] {
    sink.commit(write_var_int(n, d));
    return {};
  }
  std::uint8_t buf[kMaxVarIntLen];
  return sink.append(buf, write_var_int(n, buf));
}

// The decimal count of the float rule for a finite positive double, exactly as the shortest
// round-trip text defines it, but answered without formatting in the common cases; any value above 6
// is reported as 7.
//
// Why the arithmetic is exact: a decimal with d places reads back as m exactly when n / 10^d,
// computed in doubles, equals m (n below 2^53 and 10^d are exact doubles, and one IEEE division is
// correctly rounded). If such an n exists and m * 10^d is below 2^50, rounding the computed product
// finds it: the product's error and the distance from n to the exact product together stay below
// 1.5 units in the last place, under 0.19 there. The smallest d with a round-tripping decimal is the
// number of places of the shortest text, because a shorter text at the same magnitude cannot have
// more places, and a text that crosses a power of ten is that power itself.
unsigned decimal_count_slow(double m) noexcept;

inline unsigned decimal_count(double m) noexcept {
  constexpr double k2p50 = 1125899906842624.0;
  if (m >= 4503599627370496.0) return 0;  // 2^52 and above: every double is whole
  double whole = static_cast<double>(static_cast<std::int64_t>(m));
  if (whole == m) return 0;
  double t = m * 1e6;
  if (t < k2p50) [[likely]] {
    // With d <= 6 places, n * 10^(6 - d) is the integer N nearest to t, less than 1.5 units in the
    // last place of t away; further off, no such n exists. Otherwise N's trailing zeros give d.
    double r = static_cast<double>(static_cast<std::int64_t>(t + 0.5));
    if (std::fabs(t - r) >= t * 0x1p-51) return 7;
    auto n = static_cast<std::uint64_t>(r);
    unsigned d = 6;
    while (d > 0 && n % 10 == 0) {
      n /= 10;
      --d;
    }
    return static_cast<double>(n) / kPow10[d] == m ? d : 7;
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
  TRAVIX_TRY(sink.put(code(v < 0 ? Variant::NegativeInt : Variant::PositiveInt)));
  return write_var_int(mag, sink);
}

// The scaled integer of a float under the limit, or false when the 8-byte form is to be written.
// Magnitudes whose scaled integer would not fit 64 bits (possible only with a limit of 2^64 or more,
// infinity included) keep the exact 8-byte form rather than a clamped integer.
inline bool scaled_float(double m, double limit, unsigned& d, std::uint64_t& n) noexcept {
  constexpr double k2p64 = 18446744073709551616.0;
  if (!(limit > 0.0) || !(limit >= m)) return false;
  d = decimal_count(m);
  if (d > 6) return false;
  double t;
  if (d == 0) {
    t = m;
  } else {
    if (!(m < limit / kPow10[d])) return false;
    t = std::round(m * kPow10[d]);
  }
  if (!(t < k2p64)) return false;
  n = static_cast<std::uint64_t>(t);
  return true;
}

inline Status write_float(double x, Sink& sink, EncoderState& st) {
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
  if (scaled_float(m, st.float_limit, d, n)) {
    auto c = static_cast<std::uint8_t>((x > 0 ? code(Variant::OptFloatPos0) : code(Variant::OptFloatNeg0)) + d);
    TRAVIX_TRY(sink.put(c));
    return write_var_int(n, sink);
  }
  std::uint8_t item[9];
  item[0] = code(Variant::Float);
  std::uint64_t be = __builtin_bswap64(bits);
  std::memcpy(item + 1, &be, 8);
  return sink.append(item, 9);
}

// The long-string tail of write_str: compression when it pays, else the plain form.
Status write_long_str(const std::uint8_t* p, std::size_t n, Sink& sink, EncoderState& st);

// `hash` must be equal for equal texts; it is used only for texts of at most 250 bytes.
inline Status write_str(const std::uint8_t* p, std::size_t n, std::uint64_t hash, Sink& sink,
                        EncoderState& st) {
  if (n == 0) return sink.put(code(Variant::EmptyString));
  if (n <= kStringCacheMaxLen) {
    // Longer texts never enter, so looking them up could never succeed.
    std::size_t slot;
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
