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

}  // namespace

Utf8Check check_utf8(const std::uint8_t* p, std::size_t n) noexcept {
  Utf8Check r{true, true, 0, 0, 0, 0};
  std::size_t i = 0, chars = 0;
  std::uint32_t max_cp = 0;
  while (i < n) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      for (int k = 0; k < 8; ++k) max_cp |= p[i + k];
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
  r.chars = chars;
  r.max_cp = max_cp;
  return r;
}

}  // namespace travix
