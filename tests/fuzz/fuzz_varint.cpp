// var_int: read_var_int at every position of arbitrary bytes against a plain loop that follows the
// format's rules (seven bits a byte, least significant first, at most ten bytes), with the exact fault
// and offset of every refusal; and write_var_int's shortest form for numbers taken from the input, read
// back whole.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "format/fault.hpp"
#include "format/varint.hpp"
#include "fuzz_common.hpp"

using namespace travix;

namespace {

struct Plain {
  bool ok;
  std::uint64_t value;
  std::uint32_t len;
  test::FaultFacts fault;  // a refusal's fault, with the offset it names
};

Plain plain_read(const std::uint8_t* buf, std::size_t n, std::size_t p) {
  if (p >= n) return {false, 0, 0, {Fault::VarIntCut, {p}}};
  std::uint64_t v = 0;
  for (std::uint32_t k = 0; k < 10; ++k) {
    if (p + k >= n) return {false, 0, 0, {Fault::VarIntCut, {n}}};
    const std::uint8_t b = buf[p + k];
    // Bits beyond the 64th, which only a tenth byte can carry, are dropped.
    if (k < 9)
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * k);
    else
      v |= static_cast<std::uint64_t>(b & 0x01) << 63;
    if (b < 0x80) return {true, v, k + 1, {}};
  }
  return {false, 0, 0, {Fault::VarIntTooLong, {p + 10}}};
}

unsigned shortest_len(std::uint64_t v) {
  unsigned len = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++len;
  }
  return len;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every start position, and one past the end.
  for (std::size_t p = 0; p <= size; ++p) {
    const Plain want = plain_read(data, size, p);
    Result<VarInt> got = read_var_int(data, size, p);
    FUZZ_CHECK(got.has_value() == want.ok, "accepts what the plain reader refuses, or the reverse");
    if (!got) {
      const test::FaultFacts fault = test::fault_of(got.error());
      FUZZ_CHECK(fault == want.fault, to_string(fault) + " | " + to_string(want.fault));
      // Worded by the catalogue, as the decoder words it.
      const std::string expected = fuzz::message_of(test::decoder_error(want.fault));
      FUZZ_CHECK(got.error().kind() == ErrorKind::Value && fuzz::message_of(got.error()) == expected,
                 fuzz::message_of(got.error()) + " | " + expected);
      continue;
    }
    FUZZ_CHECK(got->value == want.value && got->len == want.len, "a different value or length");
    // The shortest form of the value, read back; the same bytes when the input was shortest itself.
    std::uint8_t out[kMaxVarIntLen];
    const std::size_t w = write_var_int(got->value, out);
    FUZZ_CHECK(w == shortest_len(got->value) && w <= got->len, "not the shortest form");
    Result<VarInt> again = read_var_int(out, w, 0);
    FUZZ_CHECK(again && again->value == got->value && again->len == w, "the written form does not read back");
    // (A tenth byte above 1 carries bits that are dropped, so its shortest form differs from it.)
    if (w == got->len && (w < kMaxVarIntLen || data[p + 9] <= 1))
      FUZZ_CHECK(std::memcmp(out, data + p, w) == 0, "two shortest forms of one number");
  }

  // Numbers from the input's bits, written into a buffer with room to spare and read back.
  for (std::size_t k = 0; k + 8 <= size; k += 8) {
    std::uint64_t v;
    std::memcpy(&v, data + k, 8);
    for (std::uint64_t x : {v, v >> (v & 63), ~v}) {
      std::uint8_t out[kMaxVarIntLen + 6];
      std::memset(out, 0xFF, sizeof out);
      const std::size_t w = write_var_int(x, out);
      FUZZ_CHECK(w == shortest_len(x) && w <= kMaxVarIntLen);
      FUZZ_CHECK(out[w] == 0xFF, "write_var_int wrote past its form");
      for (std::size_t m = 0; m + 1 < w; ++m) FUZZ_CHECK(out[m] & 0x80, "a continuation bit missing");
      FUZZ_CHECK(out[w - 1] < 0x80, "the last byte continues");
      Result<VarInt> r = read_var_int(out, sizeof out, 0);
      FUZZ_CHECK(r && r->value == x && r->len == w, "round trip");
    }
  }
  return 0;
}
