// Processor features the kernels are chosen by, detected once per process.
#pragma once

#include <cstdint>

namespace travix {

enum CpuFeature : std::uint32_t {
  kCpuSsse3 = 1u << 0,
  kCpuAvx2 = 1u << 1,        // with the operating system saving the 256-bit state
  kCpuAvx512Vnni = 1u << 2,  // AVX-512 F, BW and VNNI, with the 512-bit and mask state saved
};

// The CpuFeature bits of this processor; 0 off x86.
std::uint32_t cpu_features() noexcept;

}  // namespace travix
