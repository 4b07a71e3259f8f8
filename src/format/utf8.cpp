#include "format/utf8.hpp"

#include <cstring>

namespace travix {

namespace {

// Length of the maximal invalid prefix starting at a lead byte, following the rule that a sequence
// ends at the first byte that cannot continue it.
struct Step {
  unsigned len;   // bytes of a valid sequence, or 0 when invalid
  unsigned bad;   // length of the invalid sequence when len == 0 (0: cut off at the end)
  std::uint32_t cp;
};

inline Step decode_one(const std::uint8_t* p, std::size_t left) noexcept {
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

}  // namespace

Utf8Check check_utf8(const std::uint8_t* p, std::size_t n) noexcept {
  Utf8Check r{true, true, 0, 0, 0, 0};
  std::size_t i = 0, chars = 0;
  std::uint32_t max_cp = 0;
  std::uint64_t ascii_or = 0;  // OR of the ASCII words, folded into max_cp at the end
  while (i < n) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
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
    Step s = decode_one(p + i, n - i);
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

void utf8_to_ucs1(const std::uint8_t* p, std::size_t n, std::uint8_t* out) noexcept { to_units(p, n, out); }
void utf8_to_ucs2(const std::uint8_t* p, std::size_t n, std::uint16_t* out) noexcept { to_units(p, n, out); }
void utf8_to_ucs4(const std::uint8_t* p, std::size_t n, std::uint32_t* out) noexcept { to_units(p, n, out); }

}  // namespace travix
