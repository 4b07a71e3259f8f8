// The kernel every processor runs: SSE2 on x86-64, where it is part of the architecture, and plain C++
// elsewhere.
#include "checksum/adler32_kernels.hpp"

#if TRAVIX_X86
#include "checksum/adler32_sse.hpp"
#endif

namespace travix::detail {

#if TRAVIX_X86

namespace {

// SSE2 has no byte multiply, so bytes are summed per position in 16-bit lanes and the positions weighted
// once per run of groups instead of once per group. pmaddwd reads the lanes as signed, so a run is at most
// 128 groups: 128 * 255 < 2^15.
constexpr std::size_t kGroupsPerRun = 128;

// Adds n bytes (a multiple of 32, at most kAdlerBlock) to a and b, which are reduced before and after.
inline void add_block(std::uint32_t& a, std::uint32_t& b, const std::uint8_t* p, std::size_t n) noexcept {
  const __m128i zero = _mm_setzero_si128();
  const __m128i w0 = _mm_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25);
  const __m128i w1 = _mm_setr_epi16(24, 23, 22, 21, 20, 19, 18, 17);
  const __m128i w2 = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i w3 = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  // s1: byte sum (psadbw, two 64-bit lanes whose high halves stay zero); s1_prefix: s1 before each group,
  // i.e. 1/32 of what the earlier groups add to b; s2: what each group adds to b within itself.
  __m128i s1 = zero, s1_prefix = zero, s2 = zero;
  std::size_t groups = n / 32;
  while (groups != 0) {
    std::size_t run = min_size(groups, kGroupsPerRun);
    groups -= run;
    __m128i c0 = zero, c1 = zero, c2 = zero, c3 = zero;
    for (; run != 0; --run, p += 32) {
      __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      s1_prefix = _mm_add_epi32(s1_prefix, s1);
      s1 = _mm_add_epi32(s1, _mm_add_epi32(_mm_sad_epu8(d0, zero), _mm_sad_epu8(d1, zero)));
      c0 = _mm_add_epi16(c0, _mm_unpacklo_epi8(d0, zero));
      c1 = _mm_add_epi16(c1, _mm_unpackhi_epi8(d0, zero));
      c2 = _mm_add_epi16(c2, _mm_unpacklo_epi8(d1, zero));
      c3 = _mm_add_epi16(c3, _mm_unpackhi_epi8(d1, zero));
    }
    s2 = _mm_add_epi32(s2, _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(c0, w0), _mm_madd_epi16(c1, w1)),
                                         _mm_add_epi32(_mm_madd_epi16(c2, w2), _mm_madd_epi16(c3, w3))));
  }
  fold_block(a, b, n, s1, s1_prefix, s2);
}

}  // namespace

std::uint32_t adler32_baseline(std::uint32_t adler, const std::uint8_t* p, std::size_t len) noexcept {
  return adler32_by_blocks(adler, p, len, add_block);
}

#else

std::uint32_t adler32_baseline(std::uint32_t adler, const std::uint8_t* p, std::size_t len) noexcept {
  std::uint32_t a = adler & 0xFFFF, b = adler >> 16;
  while (len >= kAdlerBlock) {
    for (std::size_t g = 0; g < kAdlerBlock / 32; ++g, p += 32) adler32_add_bytes(a, b, p, 32);
    a %= kAdlerMod;
    b %= kAdlerMod;
    len -= kAdlerBlock;
  }
  for (; len >= 32; len -= 32, p += 32) adler32_add_bytes(a, b, p, 32);
  return adler32_finish_bytes(a, b, p, len);
}

#endif

}  // namespace travix::detail
