// Adler-32 as zlib defines it: a = 1 + sum of bytes, b = sum of the successive a values, both mod 65521,
// value (b << 16) | a. Several kernels exist, one per instruction set; the best one the processor runs is
// chosen once per process and reached through a cached pointer, so a call on a short buffer costs no more
// than an indirect call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace travix {

// Continues the checksum `adler` (a value as returned by a previous call, 1 to start) over data[0..len).
using Adler32Kernel = std::uint32_t (*)(std::uint32_t adler, const std::uint8_t* data,
                                        std::size_t len) noexcept;

struct Adler32KernelInfo {
  const char* name;  // the instruction set: "sse2", "ssse3", "avx2", "avx512_vnni"; "scalar" off x86
  Adler32Kernel fn;
  bool available;  // this processor and operating system can run it
};

// Every kernel compiled into this build, least preferred first.
std::span<const Adler32KernelInfo> adler32_kernels() noexcept;

namespace detail {
extern std::atomic<Adler32Kernel> adler32_chosen;
Adler32Kernel adler32_choose() noexcept;
}  // namespace detail

// The most capable available kernel; the choice is made on the first call and never changes.
inline Adler32Kernel adler32_best() noexcept {
  Adler32Kernel k = detail::adler32_chosen.load(std::memory_order_acquire);
  return k != nullptr ? k : detail::adler32_choose();
}

// Checksum state. The kernel is fixed when the object is made, so update() is a direct use of it.
class Adler32 {
 public:
  Adler32() noexcept : fn_(adler32_best()) {}

  void update(const std::uint8_t* data, std::size_t len) noexcept { value_ = fn_(value_, data, len); }
  void update(std::span<const std::uint8_t> data) noexcept { update(data.data(), data.size()); }
  std::uint32_t value() const noexcept { return value_; }
  void reset() noexcept { value_ = 1; }

 private:
  Adler32Kernel fn_;
  std::uint32_t value_ = 1;
};

// One-shot checksum of data[0..len).
inline std::uint32_t adler32(const std::uint8_t* data, std::size_t len) noexcept {
  return adler32_best()(1, data, len);
}

}  // namespace travix
