// SSSE3 kernel: pmaddubsw weights 16 bytes per instruction. Compiled with -mssse3 alone.
#include "checksum/adler32_kernels.hpp"

#if TRAVIX_X86
#include <tmmintrin.h>

#include "checksum/adler32_sse.hpp"

namespace travix::detail {

namespace {

// Adds n bytes (a multiple of 32, at most kAdlerBlock) to a and b, which are reduced before and after.
inline void add_block(std::uint32_t& a, std::uint32_t& b, const std::uint8_t* p, std::size_t n) noexcept {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i w_hi = _mm_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17);
  const __m128i w_lo = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  // s1: byte sum; s1_prefix: s1 before each 32-byte group (weight 32); s2: each group's own weighted sum.
  __m128i s1 = zero, s1_prefix = zero, s2 = zero;
  for (const std::uint8_t* end = p + n; p != end; p += 32) {
    __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    s1_prefix = _mm_add_epi32(s1_prefix, s1);
    s1 = _mm_add_epi32(s1, _mm_add_epi32(_mm_sad_epu8(d0, zero), _mm_sad_epu8(d1, zero)));
    // Both halves' 16-bit products fit one lane: 255 * (32 + 31) + 255 * (16 + 15) < 2^15.
    __m128i m = _mm_add_epi16(_mm_maddubs_epi16(d0, w_hi), _mm_maddubs_epi16(d1, w_lo));
    s2 = _mm_add_epi32(s2, _mm_madd_epi16(m, ones));
  }
  fold_block(a, b, n, s1, s1_prefix, s2);
}

}  // namespace

std::uint32_t adler32_ssse3(std::uint32_t adler, const std::uint8_t* p, std::size_t len) noexcept {
  return adler32_by_blocks(adler, p, len, add_block);
}

}  // namespace travix::detail

#endif
