// Inflation of compressed texts on arbitrary bytes. The one-shot inflate_zlib and a reused Inflater
// must give the same outcome for the same bytes, and both must agree with a plain streaming inflate
// through a small window: accepted exactly when the bytes are one complete zlib stream and nothing
// more, with the same text, and each failure named after what zlib found.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "format/inflate.hpp"
#include "fuzz_common.hpp"

using namespace travix;

namespace {

struct Outcome {
  bool ok;
  std::string text;  // the inflated text, or the error message
};

Outcome outcome(Status st, const String& out) {
  if (!st) {
    FUZZ_CHECK(st.error().kind() == ErrorKind::Os, fuzz::message_of(st.error()));
    return {false, fuzz::message_of(st.error())};
  }
  return {true, std::string(out.data(), out.size())};
}

Outcome one_shot(const std::uint8_t* p, std::size_t c) {
  String out;
  Status st = inflate_zlib(p, c, out);
  return outcome(std::move(st), out);
}

// The reference: zlib's inflate with the default window, fed everything at once and emptied through
// a fixed buffer until it ends, fails, or can go no further.
enum class Ref { End, Corrupt, Truncated };

Ref reference(const std::uint8_t* p, std::size_t c, std::string& text, std::size_t& used) {
  z_stream z{};
  FUZZ_CHECK(inflateInit(&z) == Z_OK);
  z.next_in = const_cast<Bytef*>(p);
  z.avail_in = static_cast<uInt>(c);
  Bytef window[16384];
  int rc;
  do {
    z.next_out = window;
    z.avail_out = sizeof window;
    rc = inflate(&z, Z_NO_FLUSH);
    text.append(reinterpret_cast<const char*>(window), sizeof window - z.avail_out);
  } while (rc == Z_OK);
  used = c - z.avail_in;
  inflateEnd(&z);
  if (rc == Z_STREAM_END) return Ref::End;
  if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) return Ref::Corrupt;
  FUZZ_CHECK(rc == Z_BUF_ERROR, "unexpected zlib result");
  return Ref::Truncated;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Outcome whole = one_shot(data, size);

  if (size == 0) {
    FUZZ_CHECK(whole.ok && whole.text.empty(), "no bytes stand for the empty text");
  } else {
    std::string text;
    std::size_t used;
    switch (reference(data, size, text, used)) {
      case Ref::End:
        if (used == size) {
          FUZZ_CHECK(whole.ok, "a complete stream refused", whole.text);
          FUZZ_CHECK(whole.text == text, "inflated text differs from zlib's");
        } else {
          FUZZ_CHECK(!whole.ok && whole.text == "failed to write whole buffer",
                     "bytes after the end of the stream", whole.text);
        }
        break;
      case Ref::Corrupt:
        FUZZ_CHECK(!whole.ok && whole.text == "corrupt deflate stream", "a corrupt stream", whole.text);
        break;
      case Ref::Truncated:
        FUZZ_CHECK(
            !whole.ok && whole.text == "deflate decompression error: stream ends before its final block",
            "a stream cut short", whole.text);
        break;
    }
  }

  // One inflater for several streams in a row: the whole input, a first part of it, the whole again.
  // Each must come out as if it had an inflater of its own.
  Inflater inflater;
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  for (std::size_t c : {size, cut, size}) {
    String out;
    Status st = inflater.inflate(data, c, out);
    const Outcome reused = outcome(std::move(st), out);
    const Outcome fresh = c == size ? whole : one_shot(data, c);
    FUZZ_CHECK(reused.ok == fresh.ok && reused.text == fresh.text, "a reused inflater carries state over");
  }
  return 0;
}
