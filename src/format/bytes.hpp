// Unaligned word loads, and the overlapping loads that handle a short run of bytes without a loop or a
// library call: a run of n bytes with w <= n <= 2w is covered by its first and its last w-byte word,
// which overlap when n < 2w, so two loads (and two stores) read or copy it whatever n is. With them:
// short compares and copies, and the hash of bytes that the caches of the Python-free writers use.
//
// The loads stand for a few instructions written out at their call sites, so they are always inlined:
// otherwise they weigh in the inliner's estimate of a hot caller, which then may stop inlining others.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace travix {

[[gnu::always_inline]] inline std::uint32_t load_u32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

[[gnu::always_inline]] inline std::uint64_t load_u64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The double stored as 8 big-endian bytes at p (an item's Float payload).
inline double load_be_double(const std::uint8_t* p) noexcept {
  std::uint64_t bits = load_u64(p);
  if constexpr (std::endian::native == std::endian::little) bits = std::byteswap(bits);
  return std::bit_cast<double>(bits);
}

// Sixteen bytes moved as one value (one vector register).
struct Bytes16 {
  std::uint8_t b[16];
};

// Copies p[0..n) to d, for sizeof(Word) <= n <= 2 * sizeof(Word): both loads come before both stores.
template <class Word>
[[gnu::always_inline]] inline void copy_ends(std::uint8_t* d, const std::uint8_t* p, std::size_t n) noexcept {
  Word first, last;
  std::memcpy(&first, p, sizeof(Word));
  std::memcpy(&last, p + n - sizeof(Word), sizeof(Word));
  std::memcpy(d, &first, sizeof(Word));
  std::memcpy(d + n - sizeof(Word), &last, sizeof(Word));
}

// Copies n bytes; runs of up to 32 bytes (most dict keys and short texts) with two overlapping moves
// instead of a call.
inline void copy_bytes(void* dst, const void* src, std::size_t n) noexcept {
  auto* d = static_cast<std::uint8_t*>(dst);
  const auto* s = static_cast<const std::uint8_t*>(src);
  if (n > 16 && n <= 32) {
    copy_ends<Bytes16>(d, s, n);
  } else if (n >= 8 && n <= 16) {
    copy_ends<std::uint64_t>(d, s, n);
  } else if (n >= 4 && n < 8) {
    copy_ends<std::uint32_t>(d, s, n);
  } else {
    std::memcpy(d, s, n);
  }
}

// Whether a short run (up to 16 bytes) is pure ASCII.
inline bool short_ascii(const std::uint8_t* p, std::size_t n) noexcept {
  if (n >= 8) return ((load_u64(p) | load_u64(p + n - 8)) & 0x8080808080808080ull) == 0;
  if (n >= 4) return ((load_u32(p) | load_u32(p + n - 4)) & 0x80808080u) == 0;
  if (n == 0) return true;
  return ((p[0] | p[n >> 1] | p[n - 1]) & 0x80) == 0;
}

// Two words that, with n, determine a run of up to 16 bytes (of a longer one, its first and last 8
// bytes): the key of a short text in a hash table. Unused bits are zero.
struct RunWords {
  std::uint64_t a, b;
};

[[gnu::always_inline]] inline RunWords short_run_words(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = load_u64(p);
    b = load_u64(p + n - 8);
  } else if (n >= 4) {
    a = load_u32(p) | static_cast<std::uint64_t>(load_u32(p + n - 4)) << 32;
  } else if (n > 0) {
    a = p[0] | static_cast<std::uint64_t>(p[n >> 1]) << 8 | static_cast<std::uint64_t>(p[n - 1]) << 16;
  }
  return {a, b};
}

// Small copies and compares without a library call: the texts here are short, and a call costs
// more than the bytes. Loads overlap instead of looping over single bytes.
[[gnu::always_inline]] inline bool same_bytes(const std::uint8_t* a, const std::uint8_t* b,
                                              std::size_t n) noexcept {
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (load_u64(a + i) != load_u64(b + i)) return false;
    return load_u64(a + n - 8) == load_u64(b + n - 8);
  }
  if (n >= 4) return load_u32(a) == load_u32(b) && load_u32(a + n - 4) == load_u32(b + n - 4);
  return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

// A hash of bytes, for the string cache of the Python-free writers (the walk over Python values
// reuses the interpreter's str hash instead, which dict keys always carry) and for the memo of long
// texts. Multiply-fold mixing of overlapping 8-byte words; collisions only cost a compare.
inline std::uint64_t fold(std::uint64_t a, std::uint64_t b) noexcept {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t text_hash(const std::uint8_t* p, std::size_t n) noexcept {
  constexpr std::uint64_t k1 = 0xa0761d6478bd642full, k2 = 0xe7037ed1a0b428dbull;
  std::uint64_t a, b;
  if (n > 16) {
    // 16 bytes per step; the last step's words overlap the end.
    std::uint64_t h = n;
    std::size_t i = 0;
    for (; i + 16 < n; i += 16) h = fold(load_u64(p + i) ^ k1, load_u64(p + i + 8) ^ h);
    a = load_u64(p + n - 16) ^ h;
    b = load_u64(p + n - 8);
  } else if (n >= 8) {
    a = load_u64(p);
    b = load_u64(p + n - 8);
  } else if (n >= 4) {
    a = load_u32(p);
    b = load_u32(p + n - 4);
  } else {
    a = static_cast<std::uint64_t>(p[0]) | static_cast<std::uint64_t>(p[n / 2]) << 8 |
        static_cast<std::uint64_t>(p[n - 1]) << 16;
    b = 0;
  }
  return fold(a ^ k1, b ^ k2 ^ n);
}

// Copies 1 to 16 bytes.
inline void copy_short(std::uint8_t* d, const std::uint8_t* p, std::size_t n) noexcept {
  if (n >= 8) {
    copy_ends<std::uint64_t>(d, p, n);
  } else if (n >= 4) {
    copy_ends<std::uint32_t>(d, p, n);
  } else {
    d[0] = p[0];
    d[n / 2] = p[n / 2];
    d[n - 1] = p[n - 1];
  }
}

}  // namespace travix
