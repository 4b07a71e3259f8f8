// What the two 128-bit kernels (SSE2 in adler32_sse2.cpp, SSSE3 in adler32_ssse3.cpp) share besides
// their driver (adler32_by_blocks in adler32_kernels.hpp): the end of a block, where its vector sums are
// folded into a and b. The kernels differ only in how they weight a block's bytes. SSE2 instructions
// only, so that the SSE2 kernel's file can include it; internal linkage, as for everything in
// adler32_kernels.hpp.
#pragma once

#include <emmintrin.h>

#include "checksum/adler32_kernels.hpp"

namespace travix::detail {

namespace {

inline std::uint32_t hsum_epi32(__m128i v) noexcept {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
}

// Adds a block of n bytes to a and b, which are reduced before and after, from its vector sums: s1 the
// byte sum; s1_prefix the sum of s1 before each 32-byte group, i.e. 1/32 of what the earlier groups add
// to b; s2 what each group adds to b within itself.
inline void fold_block(std::uint32_t& a, std::uint32_t& b, std::size_t n, __m128i s1, __m128i s1_prefix,
                       __m128i s2) noexcept {
  s2 = _mm_add_epi32(s2, _mm_slli_epi32(s1_prefix, 5));
  b += static_cast<std::uint32_t>(n) * a + hsum_epi32(s2);
  a += hsum_epi32(s1);
  a %= kAdlerMod;
  b %= kAdlerMod;
}

}  // namespace

}  // namespace travix::detail
