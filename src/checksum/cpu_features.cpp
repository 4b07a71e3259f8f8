#include "checksum/cpu_features.hpp"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define TRAVIX_CPUID 1
#else
#define TRAVIX_CPUID 0
#endif

namespace travix {

namespace {

// Set once the features are known; lets 0 mean "not detected yet" for the cache.
constexpr std::uint32_t kDetected = 1u << 31;

std::atomic<std::uint32_t> cached_features{0};

#if TRAVIX_CPUID
// xgetbv by hand: its intrinsic wants -mxsave, and this file must build for any x86-64.
std::uint64_t read_xcr0() noexcept {
  std::uint32_t lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return static_cast<std::uint64_t>(hi) << 32 | lo;
}
#endif

std::uint32_t detect() noexcept {
  std::uint32_t f = 0;
#if TRAVIX_CPUID
  unsigned eax, ebx, ecx, edx;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return f;
  if (ecx & bit_SSSE3) f |= kCpuSsse3;
  // An instruction set the processor has is usable only if the kernel saves its registers on a context
  // switch, which XCR0 tells (readable once OSXSAVE is set).
  std::uint64_t xcr0 = (ecx & bit_OSXSAVE) != 0 ? read_xcr0() : 0;
  const bool ymm_state = (xcr0 & 0x6) == 0x6;    // SSE and AVX state
  const bool zmm_state = (xcr0 & 0xE6) == 0xE6;  // and opmask, ZMM0-15 high halves, ZMM16-31
  const bool avx = (ecx & bit_AVX) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return f;
  if (avx && ymm_state && (ebx & bit_AVX2)) f |= kCpuAvx2;
  if (zmm_state && (ebx & bit_AVX512F) && (ebx & bit_AVX512BW) && (ecx & bit_AVX512VNNI)) f |= kCpuAvx512Vnni;
#endif
  return f;
}

}  // namespace

std::uint32_t cpu_features() noexcept {
  std::uint32_t f = cached_features.load(std::memory_order_relaxed);
  if (f == 0) [[unlikely]] {
    // Threads racing here compute the same value, so whichever store lands is right.
    f = detect() | kDetected;
    cached_features.store(f, std::memory_order_relaxed);
  }
  return f & ~kDetected;
}

}  // namespace travix
