/*
 * Picks a checksum kernel by matching each table entry's required feature bits against the
 * processor's. The header's adler32_best() calls the chooser while the cached pointer is null; the
 * public listing applies the same test to every entry.
 */
#include "checksum/adler32.hpp"

#include <array>

#include "checksum/adler32_kernels.hpp"
#include "checksum/cpu_features.hpp"

namespace travix {

namespace detail {

std::atomic<Adler32Kernel> adler32_chosen{nullptr};

namespace {

struct KernelEntry {
  const char* name;
  Adler32Kernel fn;
  std::uint32_t needs;  // CpuFeature bits
};

// Least preferred first.
constexpr KernelEntry kKernels[] = {
#if TRAVIX_X86
    {"sse2", adler32_baseline, 0},
    {"ssse3", adler32_ssse3, kCpuSsse3},
    {"avx2", adler32_avx2, kCpuAvx2},
    {"avx512_vnni", adler32_avx512_vnni, kCpuAvx512Vnni},
#else
    {"scalar", adler32_baseline, 0},
#endif
};

constexpr std::size_t kKernelCount = sizeof(kKernels) / sizeof(kKernels[0]);

}  // namespace

Adler32Kernel adler32_choose() noexcept {
  std::uint32_t have = cpu_features();
  Adler32Kernel k = adler32_baseline;
  for (const KernelEntry& e : kKernels) {
    // The last match wins, so table order is the preference; needs of 0 matches on any processor.
    if ((e.needs & have) == e.needs) k = e.fn;
  }
  // Threads racing through a first call can each store; equal feature bits give the same pointer,
  // so no lock is needed.
  adler32_chosen.store(k, std::memory_order_release);
  return k;
}

}  // namespace detail

std::span<const Adler32KernelInfo> adler32_kernels() noexcept {
  // Static, so the returned span outlives the call.
  static const std::array<Adler32KernelInfo, detail::kKernelCount> table = [] {
    std::array<Adler32KernelInfo, detail::kKernelCount> t{};
    std::uint32_t have = cpu_features();
    for (std::size_t i = 0; i < t.size(); ++i) {
      const detail::KernelEntry& e = detail::kKernels[i];
      t[i] = {e.name, e.fn, (e.needs & have) == e.needs};
    }
    return t;
  }();
  return table;
}

}  // namespace travix
