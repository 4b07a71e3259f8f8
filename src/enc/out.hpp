// Where the encoder's writers put their pieces. Two forms with the same operations, chosen at
// compile time so that the walk and the scalar writers are written once:
//  * FlatOut: one contiguous growable buffer (pack's result, built in place). Every piece is written
//    inline behind a single capacity test; only running out of memory can fail.
//  * SinkOut: any Sink (packf's file writer), handed the pieces exactly as the stream's piece table
//    lists them, so a file object sees the same write() calls whatever the writers combine.
//
// This is the encoder's fast lane (format/error.hpp): every operation returns false on failure, with
// the error kept in `error`; the writers pass the false up without looking at it, and status_of()
// turns it back into a Status once, where the walk ends.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>

#include "enc/state.hpp"
#include "format/error.hpp"
#include "format/sink.hpp"
#include "format/variant.hpp"
#include "format/varint.hpp"

namespace travix {

// The var_int of v < 2^56 as one little-endian word of at most 8 bytes, without a loop: integer
// magnitudes and scaled floats vary in length from one value to the next, which a byte loop keeps
// mispredicting. The 7-bit groups are spread over the word and the continuation bits set by length.
struct SpreadVarInt {
  std::uint64_t word;
  std::size_t len;
};
inline constexpr std::uint64_t kSpreadLimit = std::uint64_t{1} << 56;

namespace out_detail {

// Length and continuation bits of the spread form by the number of leading zero bits of v | 1.
struct SpreadShape {
  std::uint64_t cont[64];
  std::uint8_t len[64];
};
inline constexpr SpreadShape kSpreadShape = [] {
  SpreadShape t{};
  for (unsigned lz = 0; lz < 64; ++lz) {
    unsigned len = (70 - lz) / 7;
    if (len > 8) len = 8;  // v >= 2^56 never takes the spread form
    t.len[lz] = static_cast<std::uint8_t>(len);
    t.cont[lz] = 0x8080808080808080ull & ((std::uint64_t{1} << (8 * (len - 1))) - 1);
  }
  return t;
}();

}  // namespace out_detail

[[gnu::always_inline]] inline SpreadVarInt spread_var_int(std::uint64_t v) noexcept {
  // Halving steps: 28-bit halves to the two 32-bit lanes, 14-bit quarters to the 16-bit lanes,
  // 7-bit groups to the bytes.
  std::uint64_t x = (v & 0xFFFFFFFull) | (v & 0xFFFFFFF0000000ull) << 4;
  x = (x & 0x00003FFF00003FFFull) | (x & 0x0FFFC0000FFFC000ull) << 2;
  x = (x & 0x007F007F007F007Full) | (x & 0x3F803F803F803F80ull) << 1;
  auto lz = static_cast<unsigned>(__builtin_clzll(v | 1));
  return {x | out_detail::kSpreadShape.cont[lz], out_detail::kSpreadShape.len[lz]};
}

// Into d, with room for 10 bytes.
[[gnu::always_inline]] inline std::size_t write_var_int_spread(std::uint64_t v, std::uint8_t* d) noexcept {
  if (std::endian::native != std::endian::little || v >= kSpreadLimit) [[unlikely]]
    return write_var_int(v, d);
  SpreadVarInt sv = spread_var_int(v);
  std::memcpy(d, &sv.word, 8);
  return sv.len;
}

namespace out_detail {

// Builds a Float item (code and big-endian double) at d.
inline void build_float9(std::uint8_t* d, std::uint64_t bits) noexcept {
  d[0] = code(Variant::Float);
  std::uint64_t be = std::endian::native == std::endian::little ? __builtin_bswap64(bits) : bits;
  std::memcpy(d + 1, &be, 8);
}

}  // namespace out_detail

// A contiguous buffer [base_, end_) filled up to cur_, grown by a function its owner supplies.
class FlatOut {
 public:
  FlatOut(const FlatOut&) = delete;
  FlatOut& operator=(const FlatOut&) = delete;

  [[gnu::always_inline]] bool put(std::uint8_t c) {
    if (!reserve(1)) [[unlikely]]
      return false;
    *cur_++ = c;
    return true;
  }
  // A cache reference: code and index byte.
  [[gnu::always_inline]] bool ref(std::uint8_t c, unsigned i) {
    if (!reserve(2)) [[unlikely]]
      return false;
    cur_[0] = c;
    cur_[1] = static_cast<std::uint8_t>(i);
    cur_ += 2;
    return true;
  }
  // A code and a var_int.
  [[gnu::always_inline]] bool coded_var_int(std::uint8_t c, std::uint64_t n) {
    if (!reserve(1 + kMaxVarIntLen)) [[unlikely]]
      return false;
    std::uint8_t* d = cur_;
    d[0] = c;
    cur_ = d + 1 + write_var_int_spread(n, d + 1);
    return true;
  }
  [[gnu::always_inline]] bool float9(std::uint64_t bits) {
    if (!reserve(9)) [[unlikely]]
      return false;
    out_detail::build_float9(cur_, bits);
    cur_ += 9;
    return true;
  }
  // A short string item of 1 to 15 bytes: its code and the bytes.
  [[gnu::always_inline]] bool short_str(const std::uint8_t* p, std::size_t n) {
    if (!reserve(16)) [[unlikely]]
      return false;
    std::uint8_t* d = cur_;
    d[0] = opt_string_code(n);
    copy_short(d + 1, p, n);
    cur_ = d + 1 + n;
    return true;
  }
  // A code, the var_int length n and n payload bytes.
  [[gnu::always_inline]] bool coded_payload(std::uint8_t c, const void* p, std::size_t n) {
    if (!reserve(1 + kMaxVarIntLen + n)) [[unlikely]]
      return false;
    std::uint8_t* d = cur_;
    d[0] = c;
    d += 1 + write_var_int_spread(n, d + 1);
    std::memcpy(d, p, n);
    cur_ = d + n;
    return true;
  }

  std::size_t size() const noexcept { return static_cast<std::size_t>(cur_ - base_); }
  const std::uint8_t* data() const noexcept { return base_; }

  std::optional<Error> error;

 protected:
  // Makes room for `need` more bytes at cur_ (moving the buffer if it must), or records the
  // failure in `error` and returns false.
  using GrowFn = bool (*)(FlatOut&, std::size_t need);
  explicit FlatOut(GrowFn grow) noexcept : grow_(grow) {}
  ~FlatOut() = default;

  [[gnu::always_inline]] bool reserve(std::size_t n) {
    return static_cast<std::size_t>(end_ - cur_) >= n || grow_(*this, n);
  }

  std::uint8_t* base_ = nullptr;
  std::uint8_t* cur_ = nullptr;
  std::uint8_t* end_ = nullptr;

 private:
  GrowFn grow_;
};

// FlatOut over a buffer of the module's allocator, for the Python-free writers and their tests.
class VecOut final : public FlatOut {
 public:
  explicit VecOut(std::size_t initial = 64) : FlatOut(&VecOut::grow) { resize_buffer(initial); }
  ~VecOut() { mem_free(base_); }

 private:
  static bool grow(FlatOut& self, std::size_t need) {
    auto& v = static_cast<VecOut&>(self);
    std::size_t cap = static_cast<std::size_t>(v.end_ - v.base_);
    std::size_t want = v.size() + need;
    v.resize_buffer(cap * 2 > want ? cap * 2 : want);
    return true;
  }
  void resize_buffer(std::size_t cap);
};

inline void VecOut::resize_buffer(std::size_t cap) {
  std::size_t used = size();
  auto* p = static_cast<std::uint8_t*>(mem_realloc(base_, cap < 16 ? 16 : cap));
  if (!p) throw std::bad_alloc();
  end_ = p + (cap < 16 ? 16 : cap);
  base_ = p;
  cur_ = p + used;
}

// Any Sink, one append per piece of the stream's piece table: a code, a cache reference, a Float
// item, a short string item, a var_int, a payload. Where the sink has room inline for a code and
// its var_int together they are built in place at once, which places them exactly as two appends.
class SinkOut {
 public:
  explicit SinkOut(Sink& sink) noexcept : s_(sink) {}
  SinkOut(const SinkOut&) = delete;
  SinkOut& operator=(const SinkOut&) = delete;

  bool put(std::uint8_t c) { return keep(s_.append_byte(c)); }
  bool ref(std::uint8_t c, unsigned i) {
    std::uint8_t r[2] = {c, static_cast<std::uint8_t>(i)};
    return keep(s_.append(r, 2));
  }
  bool coded_var_int(std::uint8_t c, std::uint64_t n) {
    if (std::uint8_t* d = s_.room(1 + kMaxVarIntLen)) [[likely]] {
      d[0] = c;
      s_.commit(1 + write_var_int_spread(n, d + 1));
      return true;
    }
    if (!put(c)) return false;
    std::uint8_t buf[kMaxVarIntLen];
    return keep(s_.append(buf, write_var_int_spread(n, buf)));
  }
  bool float9(std::uint64_t bits) {
    if (std::uint8_t* d = s_.room(9)) [[likely]] {
      out_detail::build_float9(d, bits);
      s_.commit(9);
      return true;
    }
    std::uint8_t item[9];
    out_detail::build_float9(item, bits);
    return keep(s_.append(item, 9));
  }
  bool short_str(const std::uint8_t* p, std::size_t n) {
    std::uint8_t item[16];
    std::uint8_t* d = s_.room(16);
    if (!d) d = item;
    d[0] = opt_string_code(n);
    copy_short(d + 1, p, n);
    if (d == item) return keep(s_.append(item, n + 1));
    s_.commit(n + 1);
    return true;
  }
  bool coded_payload(std::uint8_t c, const void* p, std::size_t n) {
    return coded_var_int(c, n) && keep(s_.append(p, n));
  }

  std::optional<Error> error;
  // Set when `error` came from the sink (the file object) rather than from a value.
  bool sink_failed = false;

 private:
  bool keep(Status st) {
    if (st) [[likely]]
      return true;
    error.emplace(std::move(st).error());
    sink_failed = true;
    return false;
  }

  Sink& s_;
};

// The Status of a finished sequence of operations on either form.
template <class O>
Status status_of(O& out, bool ok) {
  if (ok) return {};
  if (out.error) return std::move(*out.error);
  return Error::internal("an encoder step failed without an error");
}

}  // namespace travix
