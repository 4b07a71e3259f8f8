// Internal to the Adler-32 kernels and their dispatch.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define TRAVIX_X86 1
#else
#define TRAVIX_X86 0
#endif

namespace travix::detail {

std::uint32_t adler32_baseline(std::uint32_t adler, const std::uint8_t* p, std::size_t len) noexcept;
#if TRAVIX_X86
std::uint32_t adler32_ssse3(std::uint32_t adler, const std::uint8_t* p, std::size_t len) noexcept;
std::uint32_t adler32_avx2(std::uint32_t adler, const std::uint8_t* p, std::size_t len) noexcept;
std::uint32_t adler32_avx512_vnni(std::uint32_t adler, const std::uint8_t* p, std::size_t len) noexcept;
#endif

inline constexpr std::uint32_t kAdlerMod = 65521;

// Bytes summed between two reductions when the sums are 32-bit. Starting from a, b < 65521, n bytes of
// 0xFF take b to b + n*a + 255*n*(n+1)/2, which stays below 2^32 up to n = 5552; this is the largest
// multiple of 32 under that.
inline constexpr std::size_t kAdlerBlock = 5536;

// Each kernel's file is compiled for its own instruction set, so helpers shared through this header get
// internal linkage: an ordinary inline function would be one definition across files, and the linker
// could keep the copy compiled with AVX2 for the baseline kernel to call.
namespace {

inline std::size_t min_size(std::size_t x, std::size_t y) noexcept { return x < y ? x : y; }

// Adds n bytes one at a time, without reduction; the caller bounds n so that nothing overflows.
inline void adler32_add_bytes(std::uint32_t& a, std::uint32_t& b, const std::uint8_t* p,
                              std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    a += p[i];
    b += a;
  }
}

// The whole checksum of a short tail (n < kAdlerBlock) starting from reduced a and b.
inline std::uint32_t adler32_finish_bytes(std::uint32_t a, std::uint32_t b, const std::uint8_t* p,
                                          std::size_t n) noexcept {
  adler32_add_bytes(a, b, p, n);
  return (b % kAdlerMod) << 16 | (a % kAdlerMod);
}

// The driver of the kernels that sum whole 32-byte groups: the groups go to add_block(a, b, p, n) in
// blocks of n bytes (a multiple of 32, at most kAdlerBlock), which adds them to a and b and reduces
// both; the last bytes, fewer than 32, are added one at a time.
template <class AddBlock>
inline std::uint32_t adler32_by_blocks(std::uint32_t adler, const std::uint8_t* p, std::size_t len,
                                       AddBlock add_block) noexcept {
  std::uint32_t a = adler & 0xFFFF, b = adler >> 16;
  while (len >= 32) {
    std::size_t n = min_size(len, kAdlerBlock) & ~std::size_t{31};
    add_block(a, b, p, n);
    p += n;
    len -= n;
  }
  return adler32_finish_bytes(a, b, p, len);
}

}  // namespace
}  // namespace travix::detail
