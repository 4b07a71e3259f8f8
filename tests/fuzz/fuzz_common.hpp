// Shared pieces of the fuzz targets: the framing of stream inputs, and a check that stops the run with a
// message (libFuzzer saves the input that tripped it). What they read out of an Error they share with
// the C++ tests (tests/cpp/messages.hpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "../cpp/messages.hpp"
#include "format/error.hpp"

namespace travix::fuzz {

// Prints what failed (the broken condition, then up to two texts that explain it) and traps.
[[noreturn, gnu::cold]] inline void fail(std::string_view what, std::string_view detail = {},
                                         std::string_view more = {}) {
  std::fprintf(stderr, "\n*** fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  for (std::string_view s : {detail, more})
    if (!s.empty()) std::fprintf(stderr, "*** %.*s\n", static_cast<int>(s.size()), s.data());
  std::fflush(stderr);
  __builtin_trap();
}

#define FUZZ_CHECK(cond, ...)                                 \
  do {                                                        \
    if (!(cond)) [[unlikely]]                                 \
      ::travix::fuzz::fail(#cond __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), written independently of
// the core's validators.
inline bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    std::uint32_t cp;
    std::size_t len;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      cp = b & 0x1F;
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0F;
      len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (len > n - i) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3Fu);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

using test::message_of;  // the C++ tests' own, so that both read an Error alike

// A stream input: two framing bytes, then the buffer. The first picks the start offset (packed streams
// start at 1, after the protocol byte; 0xF0 and up reach offsets at and beyond the end, up to 2^64 - 1),
// the second is max_depth as a signed byte (0 or less: no limit).
struct StreamInput {
  std::span<const std::uint8_t> buffer;
  std::uint64_t offset;
  std::int32_t max_depth;
};

inline bool frame_stream(const std::uint8_t* data, std::size_t size, StreamInput& in) {
  if (size < 2) return false;
  in.buffer = std::span<const std::uint8_t>(data + 2, size - 2);
  const std::uint8_t o = data[0];
  const std::uint64_t n = in.buffer.size();
  if (o < 0xF0)
    in.offset = o & 0x0F;
  else if (o < 0xF8)
    in.offset = n + (o & 0x07);
  else
    in.offset = UINT64_MAX - (o & 0x07);
  in.max_depth = static_cast<std::int8_t>(data[1]);
  return true;
}

}  // namespace travix::fuzz
