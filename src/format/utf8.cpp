#include "format/utf8.hpp"

#include <bit>

#include "format/bytes.hpp"

namespace travix {

namespace {

// What decode_one read at a lead byte: a valid sequence and its code point, or the length of the
// maximal invalid prefix, following the rule that a sequence ends at the first byte that cannot
// continue it.
struct DecodedSequence {
  unsigned len;  // bytes of a valid sequence, or 0 when invalid
  unsigned bad;  // length of the invalid sequence when len == 0 (0: cut off at the end)
  std::uint32_t cp;
};

inline DecodedSequence decode_one(const std::uint8_t* p, std::size_t left) noexcept {
  std::uint8_t b0 = p[0];
  unsigned need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  std::uint32_t cp;
  if (b0 < 0xC2) return {0, 1, 0};  // continuation byte, or overlong two-byte lead
  if (b0 < 0xE0) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 < 0xF0) {
    need = 2;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 < 0xF5) {
    need = 3;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {0, 1, 0};
  }
  for (unsigned k = 1; k <= need; ++k) {
    if (k >= left) return {0, 0, 0};  // the text stops inside the sequence
    std::uint8_t b = p[k];
    std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {0, k, 0};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {need + 1, 0, cp};
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// OR of the eight bytes of a word.
inline std::uint32_t or_bytes(std::uint64_t w) noexcept {
  w |= w >> 32;
  w |= w >> 16;
  w |= w >> 8;
  return static_cast<std::uint32_t>(w & 0xFF);
}

template <class Unit>
void to_units(const std::uint8_t* p, std::size_t n, Unit* out) noexcept {
  std::size_t i = 0;
  while (i < n) {
    // ASCII eight bytes at a time: mixed texts are mostly ASCII.
    while (i + 8 <= n) {
      const std::uint64_t w = load_u64(p + i);
      if (w & kHighBits) break;
      for (int k = 0; k < 8; ++k) out[k] = p[i + k];
      out += 8;
      i += 8;
    }
    if (i >= n) break;
    std::uint8_t b = p[i];
    if (b < 0x80) {
      *out++ = b;
      ++i;
    } else if (b < 0xE0) {
      *out++ = static_cast<Unit>(((b & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu));
      i += 2;
    } else if (b < 0xF0) {
      *out++ = static_cast<Unit>(((b & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu));
      i += 3;
    } else {
      *out++ = static_cast<Unit>(((b & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) |
                                 ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu));
      i += 4;
    }
  }
}

// A byte that continues a sequence, 0x80 to 0xBF, is below -64 as a signed byte.
inline bool is_cont(std::uint8_t b) noexcept { return static_cast<std::int8_t>(b) < -64; }

// Bounds of the second byte of a three-byte sequence by the low bits of its lead byte: E0 excludes
// overlong forms, ED the surrogates.
constexpr std::uint8_t kLo3[16] = {0xA0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                   0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
constexpr std::uint8_t kHi3[16] = {0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF,
                                   0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0x9F, 0xBF, 0xBF};

}  // namespace

Utf8Check check_utf8(const std::uint8_t* p, std::size_t n) noexcept {
  Utf8Check r{true, true, 0, 0, 0, 0};
  std::size_t i = 0, chars = 0;
  std::uint32_t max_cp = 0;
  std::uint64_t ascii_or = 0;  // OR of the ASCII words, folded into max_cp at the end
  while (i < n) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= n) {
      const std::uint64_t w = load_u64(p + i);
      if (w & kHighBits) break;
      ascii_or |= w;
      i += 8;
      chars += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      max_cp |= p[i];
      ++i;
      ++chars;
      continue;
    }
    r.ascii = false;
    DecodedSequence s = decode_one(p + i, n - i);
    if (s.len == 0) {
      r.ok = false;
      r.err_start = i;
      r.err_end = s.bad ? i + s.bad : n;
      return r;
    }
    if (s.cp > max_cp) max_cp = s.cp;
    i += s.len;
    ++chars;
  }
  max_cp |= or_bytes(ascii_or);  // below 0x80: stays within the class of any larger code point
  r.chars = chars;
  r.max_cp = max_cp;
  return r;
}

int utf8_max_lead(const std::uint8_t* p, std::size_t n) noexcept {
  std::size_t i = 0;
  unsigned max_lead = 0;
  for (;;) {
    // An ASCII run, eight bytes at a time, then byte by byte for the tail.
    while (i + 8 <= n) {
      const std::uint64_t w = load_u64(p + i);
      const std::uint64_t high = w & kHighBits;
      if (high) {
        i += static_cast<std::size_t>(std::countr_zero(high)) >> 3;
        break;
      }
      i += 8;
    }
    while (i < n && p[i] < 0x80) ++i;
    if (i >= n) return static_cast<int>(max_lead);
    // A run of multi-byte sequences.
    do {
      const std::uint8_t b = p[i];
      if (b > max_lead) max_lead = b;
      if (b < 0xE0) {
        if (b < 0xC2 || n - i < 2 || !is_cont(p[i + 1])) return -1;
        i += 2;
      } else if (b < 0xF0) {
        if (n - i < 3) return -1;
        const std::uint8_t b1 = p[i + 1];
        if (b1 < kLo3[b & 15] || b1 > kHi3[b & 15] || !is_cont(p[i + 2])) return -1;
        i += 3;
      } else {
        if (b > 0xF4 || n - i < 4) return -1;
        const std::uint8_t b1 = p[i + 1];
        const std::uint8_t lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        if (b1 < lo || b1 > hi || !is_cont(p[i + 2]) || !is_cont(p[i + 3])) return -1;
        i += 4;
      }
    } while (i < n && p[i] >= 0x80);
  }
}

std::size_t utf8_chars(const std::uint8_t* p, std::size_t n) noexcept {
  std::size_t cont = 0, i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t w = load_u64(p + i);
    // Bit 7 of each byte that has bit 7 set and bit 6 clear; their count, summed by one multiply.
    const std::uint64_t c = w & ~(w << 1) & kHighBits;
    cont += static_cast<std::size_t>(((c >> 7) * 0x0101010101010101ull) >> 56);
  }
  for (; i < n; ++i) cont += is_cont(p[i]);
  return n - cont;
}

void utf8_to_ucs1(const std::uint8_t* p, std::size_t n, std::uint8_t* out) noexcept { to_units(p, n, out); }
void utf8_to_ucs2(const std::uint8_t* p, std::size_t n, std::uint16_t* out) noexcept { to_units(p, n, out); }
void utf8_to_ucs4(const std::uint8_t* p, std::size_t n, std::uint32_t* out) noexcept { to_units(p, n, out); }

}  // namespace travix
