// AVX2 kernel: 64 bytes per step in two 256-bit registers. Compiled with -mavx2 alone.
#include "checksum/adler32_kernels.hpp"

#if TRAVIX_X86
#include <immintrin.h>

namespace travix::detail {

namespace {

inline std::uint32_t hsum_epi32(__m256i v) noexcept {
  __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(x));
}

// 32 zero bytes then 32 0xFF: 32 bytes loaded from offset r keep the last r.
alignas(64) constexpr std::uint8_t kTailMask[64] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Adds n bytes (a multiple of 32, at most kAdlerBlock) to a and b, which are reduced before and after.
inline void add_block(std::uint32_t& a, std::uint32_t& b, const std::uint8_t* p, std::size_t n,
                      __m256i w) noexcept {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  // Per 64-byte step: s1 the byte sum, s1_prefix s1 before the step (weight 64), s1_first the sums of
  // first halves (weight 32, since both halves are multiplied by the same weights 32..1), s2 the rest.
  __m256i s1 = zero, s1_prefix = zero, s1_first = zero, s2 = zero;
  const std::uint8_t* end = p + (n & ~std::size_t{63});
  for (; p != end; p += 64) {
    __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    s1_prefix = _mm256_add_epi32(s1_prefix, s1);
    __m256i t0 = _mm256_sad_epu8(d0, zero);
    s1_first = _mm256_add_epi32(s1_first, t0);
    s1 = _mm256_add_epi32(s1, _mm256_add_epi32(t0, _mm256_sad_epu8(d1, zero)));
    // 2 * 255 * (32 + 31) < 2^15: two halves' products share the 16-bit lanes.
    __m256i m = _mm256_add_epi16(_mm256_maddubs_epi16(d0, w), _mm256_maddubs_epi16(d1, w));
    s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(m, ones));
  }
  // An odd 32-byte group is a step whose second half is zero: as if 32 zero bytes followed the block,
  // which adds 32 * (byte sum) to b, taken off below. Lanes may wrap on the way: the sums are exact
  // mod 2^32, and the final b is below 2^32.
  std::uint32_t pad = 0;
  if (n & 32) {
    __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    s1_prefix = _mm256_add_epi32(s1_prefix, s1);
    __m256i t0 = _mm256_sad_epu8(d0, zero);
    s1_first = _mm256_add_epi32(s1_first, t0);
    s1 = _mm256_add_epi32(s1, t0);
    s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(_mm256_maddubs_epi16(d0, w), ones));
    pad = 32;
  }
  s2 =
      _mm256_add_epi32(s2, _mm256_add_epi32(_mm256_slli_epi32(s1_prefix, 6), _mm256_slli_epi32(s1_first, 5)));
  std::uint32_t sum = hsum_epi32(s1);
  b += static_cast<std::uint32_t>(n) * a + (hsum_epi32(s2) - pad * sum);
  a += sum;
  a %= kAdlerMod;
  b %= kAdlerMod;
}

}  // namespace

std::uint32_t adler32_avx2(std::uint32_t adler, const std::uint8_t* p, std::size_t len) noexcept {
  std::uint32_t a = adler & 0xFFFF, b = adler >> 16;
  if (len < 32) return adler32_finish_bytes(a, b, p, len);
  const __m256i w = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                     14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  while (len >= 32) {
    std::size_t n = min_size(len, kAdlerBlock) & ~std::size_t{31};
    add_block(a, b, p, n, w);
    p += n;
    len -= n;
  }
  if (len == 0) return b << 16 | a;
  // The last r < 32 bytes: reload the 32 bytes ending at the end, which lie inside the buffer, and clear
  // the ones already counted. Leading zeros add nothing, and weights 32..1 give the kept bytes r..1.
  std::size_t r = len;
  __m256i d = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + r - 32)),
                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTailMask + r)));
  std::uint32_t s1 = hsum_epi32(_mm256_sad_epu8(d, _mm256_setzero_si256()));
  std::uint32_t s2 = hsum_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(d, w), _mm256_set1_epi16(1)));
  b += static_cast<std::uint32_t>(r) * a + s2;
  a += s1;
  return (b % kAdlerMod) << 16 | (a % kAdlerMod);
}

}  // namespace travix::detail

#endif
