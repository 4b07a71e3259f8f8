/*
 * Handles the rarer cases of the scalar writers: decimal counts taken from the text form, scaled
 * floats past the short range, and long texts, whose outcome is sought in the state's memo before
 * the deflater runs.
 */
#include "enc/scalar.hpp"

#include "format/float_text.hpp"

namespace travix {

unsigned decimal_count_slow(double m) noexcept {
  unsigned d = decimal_places(m);
  return d > 6 ? 7 : d;
}

bool scaled_float_large(double m, const double* bounds, unsigned& d, std::uint64_t& n) noexcept {
  constexpr double k2p64 = 18446744073709551616.0;
  d = decimal_count(m);
  if (d > 6) return false;
  double t;
  if (d == 0) {
    // No bound test: put_float has already checked m <= scaled_limit, inclusive for d == 0.
    t = m;
  } else {
    if (!(m < bounds[d])) return false;
    t = round_half_away(m * kPow10[d]);
  }
  // Converting 2^64 or more to uint64_t would be undefined.
  if (!(t < k2p64)) return false;
  n = static_cast<std::uint64_t>(t);
  return true;
}

Result<CompressMemo::Outcome> compress_pays(const std::uint8_t* p, std::size_t n, EncoderState& st) {
  std::uint64_t hash = text_hash(p, n);
  CompressMemo::Outcome known;
  if (st.compress_memo.find(hash, p, n, known)) return known;
  // Only a stream shorter than n + 3 bytes is used; the compressor stops once it is past that.
  bool pays = TRAVIX_TRY(st.deflater.compress_below(p, n, n + 3, st.compressed));
  // The stream points into st.compressed, so it must be written before the next compression reuses
  // that buffer.
  CompressMemo::Outcome now{pays ? reinterpret_cast<const std::uint8_t*>(st.compressed.data()) : nullptr,
                            pays ? st.compressed.size() : 0};
  st.compress_memo.add(hash, p, n, now.stream, now.size);
  return now;
}

}  // namespace travix
