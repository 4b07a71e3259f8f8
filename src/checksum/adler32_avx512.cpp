// AVX-512 VNNI kernel: vpdpbusd multiplies 64 bytes by their weights and accumulates in one instruction.
// Tails are read without a byte loop: short inputs by a masked load, longer ones by reloading their last
// 64 bytes. Compiled with -mavx512f -mavx512bw -mavx512vnni alone.
#include "checksum/adler32_kernels.hpp"

#if TRAVIX_X86
#include <immintrin.h>

namespace travix::detail {

namespace {

alignas(64) constexpr std::uint8_t kWeights[64] = {
    64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43,
    42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21,
    20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1};

// 64 zero bytes then 64 0xFF: the 64 bytes from offset r keep the last r.
alignas(64) constexpr std::uint8_t kTailMask[128] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

constexpr std::size_t kStep = 256;

// 256-byte steps per block, besides the tail of the last block. Per step a 32-bit lane of a byte sum gains
// at most 4 * 255, so the four prefix-sum vectors added together reach 4 * 1020 * N * (N - 1) / 2 after
// N steps: 2.14e9 for N = 1024. Every other lane stays far smaller.
constexpr std::size_t kBlockSteps = 1024;

// Blocks of fewer steps than this, not counting the tail, are summed in 32 bits, b included, since b stays
// below 65535 + 5375 * 65535 + 255 * 5375 * 5376 / 2 < 2^32 (lanes may wrap on the way: the sums are
// exact mod 2^32). Larger blocks widen the lanes to 64 bits first, so there no lane may wrap.
constexpr std::size_t kNarrowSteps = 21;

// Sums mod 2^32 of all 32-bit lanes of x and of y, as x | y << 32, in one reduction: the lanes are first
// added in pairs, x's into the low and y's into the high half of each 64-bit lane.
inline std::uint64_t hsum_pair(__m512i x, __m512i y) noexcept {
  x = _mm512_add_epi32(x, _mm512_srli_epi64(x, 32));
  __m512i m = _mm512_mask_add_epi32(x, 0xAAAA, y, _mm512_slli_epi64(y, 32));
  __m256i h = _mm256_add_epi32(_mm512_castsi512_si256(m), _mm512_extracti64x4_epi64(m, 1));
  __m128i q = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  q = _mm_add_epi32(q, _mm_unpackhi_epi64(q, q));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(q));
}

// Pairs of 32-bit lanes added into 64-bit lanes.
inline __m512i widen_pairs(__m512i x) noexcept {
  return _mm512_add_epi64(_mm512_and_si512(x, _mm512_set1_epi64(0xFFFFFFFF)), _mm512_srli_epi64(x, 32));
}

inline std::uint64_t hsum_epi64(__m512i v) noexcept {
  __m256i h = _mm256_add_epi64(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
  __m128i q = _mm_add_epi64(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  q = _mm_add_epi64(q, _mm_unpackhi_epi64(q, q));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(q));
}

// Under 256 bytes: whole vectors one after another, then the rest by a masked load that reads nothing
// past the input, as if padded with zeros to 64 bytes. The padding counts each byte pad more times in b,
// which is taken off at the end.
inline std::uint32_t short_input(std::uint32_t a, std::uint32_t b, const std::uint8_t* p,
                                 std::size_t len) noexcept {
  const __m512i w = _mm512_load_si512(kWeights);
  const __m512i zero = _mm512_setzero_si512();
  const std::uint32_t n = static_cast<std::uint32_t>(len);
  // s1 in psadbw's 64-bit lanes, pre the prefix sums of s1 (weight 64), s2 the dot products.
  __m512i s1 = zero, pre = zero, s2 = zero;
  for (; len >= 64; len -= 64, p += 64) {
    __m512i d = _mm512_loadu_si512(p);
    pre = _mm512_add_epi32(pre, s1);
    s1 = _mm512_add_epi32(s1, _mm512_sad_epu8(d, zero));
    s2 = _mm512_dpbusd_epi32(s2, d, w);
  }
  std::uint32_t pad = 0;
  if (len != 0) {
    __m512i d = _mm512_maskz_loadu_epi8((__mmask64{1} << len) - 1, p);
    pre = _mm512_add_epi32(pre, s1);
    s1 = _mm512_add_epi32(s1, _mm512_sad_epu8(d, zero));
    s2 = _mm512_dpbusd_epi32(s2, d, w);
    pad = 64 - static_cast<std::uint32_t>(len);
  }
  std::uint64_t sums = hsum_pair(s1, _mm512_add_epi32(_mm512_slli_epi32(pre, 6), s2));
  std::uint32_t sum = static_cast<std::uint32_t>(sums), weighted = static_cast<std::uint32_t>(sums >> 32);
  b += n * a + (weighted - pad * sum);
  a += sum;
  return (b % kAdlerMod) << 16 | (a % kAdlerMod);
}

}  // namespace

std::uint32_t adler32_avx512_vnni(std::uint32_t adler, const std::uint8_t* p, std::size_t len) noexcept {
  std::uint32_t a = adler & 0xFFFF, b = adler >> 16;
  if (len < kStep) return short_input(a, b, p, len);

  const __m512i w = _mm512_load_si512(kWeights);
  const __m512i ones = _mm512_set1_epi8(1);
  const __m512i zero = _mm512_setzero_si512();
  // 256-byte steps in four interleaved chains of 64 bytes, as vpdpbusd's latency is four times its issue
  // interval. The byte sums are vpdpbusd products with ones, accumulated by the instruction itself, where
  // psadbw would need an add per vector. Before each step s1_k is added to pre_k: the weight 256 the step
  // gives every byte before it. Within a step chain k's bytes weigh 64 * (3 - k) more than the shared
  // weights 64..1 give them; that is put back from the final s1_k.
  for (;;) {
    const bool last = len < (kBlockSteps + 1) * kStep;
    const std::size_t full = last ? len & ~(kStep - 1) : kBlockSteps * kStep;
    const std::size_t tail = last ? len & (kStep - 1) : 0;
    __m512i s1_0 = zero, s1_1 = zero, s1_2 = zero, s1_3 = zero;
    __m512i pre_0 = zero, pre_1 = zero, pre_2 = zero, pre_3 = zero;
    __m512i s2_0 = zero, s2_1 = zero, s2_2 = zero, s2_3 = zero;
    auto step = [&](__m512i d0, __m512i d1, __m512i d2, __m512i d3) {
      pre_0 = _mm512_add_epi32(pre_0, s1_0);
      pre_1 = _mm512_add_epi32(pre_1, s1_1);
      pre_2 = _mm512_add_epi32(pre_2, s1_2);
      pre_3 = _mm512_add_epi32(pre_3, s1_3);
      s1_0 = _mm512_dpbusd_epi32(s1_0, d0, ones);
      s1_1 = _mm512_dpbusd_epi32(s1_1, d1, ones);
      s1_2 = _mm512_dpbusd_epi32(s1_2, d2, ones);
      s1_3 = _mm512_dpbusd_epi32(s1_3, d3, ones);
      s2_0 = _mm512_dpbusd_epi32(s2_0, d0, w);
      s2_1 = _mm512_dpbusd_epi32(s2_1, d1, w);
      s2_2 = _mm512_dpbusd_epi32(s2_2, d2, w);
      s2_3 = _mm512_dpbusd_epi32(s2_3, d3, w);
    };
    for (const std::uint8_t* end = p + full; p != end; p += kStep) {
      step(_mm512_loadu_si512(p), _mm512_loadu_si512(p + 64), _mm512_loadu_si512(p + 128),
           _mm512_loadu_si512(p + 192));
      // Pins each accumulator to one register: without it GCC renames them every step and copies them
      // back at its end, which measurably slows the loop. GCC's choice is fragile here (the lambda and
      // the tail's use of s2_0 matter too): check the loop for vmovdqa after changing this code.
      __asm__(""
              : "+v"(s1_0), "+v"(s1_1), "+v"(s1_2), "+v"(s1_3), "+v"(pre_0), "+v"(pre_1), "+v"(pre_2),
                "+v"(pre_3), "+v"(s2_0), "+v"(s2_1), "+v"(s2_2), "+v"(s2_3));
    }
    const std::size_t n = full + tail;
    len -= n;
    __m512i t01 = _mm512_add_epi32(s1_0, s1_1);
    __m512i t012 = _mm512_add_epi32(t01, s1_2);
    __m512i sum = _mm512_add_epi32(t012, s1_3);
    __m512i lead = _mm512_add_epi32(_mm512_add_epi32(s1_0, t01), t012);
    // The tail, whole vectors one after another, then the last 64 bytes of the input with those already
    // counted cleared. That puts 64 - r zeros before the last r bytes, so each byte before them is
    // counted that many more times in b; corr takes it off. lead gathers the weight-64 prefix sums. The
    // dot products all go to s2_0: spread over the chains, they lead GCC to copy an accumulator back and
    // forth on every step of the loop above.
    __m512i corr = zero;
    if (tail != 0) {
      auto add_vector = [&](__m512i d) {
        lead = _mm512_add_epi32(lead, sum);
        sum = _mm512_dpbusd_epi32(sum, d, ones);
        s2_0 = _mm512_dpbusd_epi32(s2_0, d, w);
      };
      if (tail >= 64) add_vector(_mm512_loadu_si512(p));
      if (tail >= 128) add_vector(_mm512_loadu_si512(p + 64));
      if (tail >= 192) add_vector(_mm512_loadu_si512(p + 128));
      p += tail;
      if (std::size_t r = tail % 64; r != 0) {
        corr = _mm512_mullo_epi32(sum, _mm512_set1_epi32(static_cast<int>(64 - r)));
        add_vector(_mm512_and_si512(_mm512_loadu_si512(p - 64), _mm512_loadu_si512(kTailMask + r)));
      }
    }
    __m512i pre = _mm512_add_epi32(_mm512_add_epi32(pre_0, pre_1), _mm512_add_epi32(pre_2, pre_3));
    __m512i dot = _mm512_add_epi32(_mm512_add_epi32(s2_0, s2_1), _mm512_add_epi32(s2_2, s2_3));
    __m512i rest = _mm512_add_epi32(_mm512_slli_epi32(lead, 6), dot);
    if (full < kNarrowSteps * kStep) {
      __m512i weighted = _mm512_sub_epi32(_mm512_add_epi32(_mm512_slli_epi32(pre, 8), rest), corr);
      std::uint64_t sums = hsum_pair(sum, weighted);
      b += static_cast<std::uint32_t>(n) * a + static_cast<std::uint32_t>(sums >> 32);
      a = (a + static_cast<std::uint32_t>(sums)) % kAdlerMod;
      b %= kAdlerMod;
    } else {
      __m512i weighted = _mm512_add_epi64(_mm512_slli_epi64(widen_pairs(pre), 8), widen_pairs(rest));
      weighted = _mm512_sub_epi64(weighted, widen_pairs(corr));
      std::uint64_t s1 = hsum_epi64(widen_pairs(sum));
      std::uint64_t bb = b + n * a + hsum_epi64(weighted);
      a = static_cast<std::uint32_t>((a + s1) % kAdlerMod);
      b = static_cast<std::uint32_t>(bb % kAdlerMod);
    }
    if (last) return b << 16 | a;
  }
}

}  // namespace travix::detail

#endif
