// The framer on arbitrary bytes, whole and in pieces, against validate_stream: a stream it calls complete
// is one the decoder reads (and the decoder's complaint about the bytes after it names the same end), a
// stream it calls malformed the decoder refuses for a reason other than running out of bytes, one it
// calls incomplete the decoder refuses for running out; the pieces change none of that.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dec/validate.hpp"
#include "format/framer.hpp"
#include "fuzz_common.hpp"

using namespace travix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::StreamInput in;
  if (!fuzz::frame_stream(data, size, in)) return -1;
  if (in.offset == 0 || in.offset > in.buffer.size()) return -1;
  // The framer's bytes begin with the stream's protocol-version byte, one before the item.
  const std::span<const std::uint8_t> stream = in.buffer.subspan(in.offset - 1);
  const std::size_t n = stream.size();

  Framer whole(in.max_depth);
  const Framer::Status got = whole.scan(stream);
  auto decoded = validate_stream(stream, 1, in.max_depth);
  const std::string dm = decoded ? std::string() : fuzz::message_of(decoded.error());
  const Fault df = decoded ? Fault::None : decoded.error().fault();
  switch (got) {
    case Framer::Status::Complete:
      FUZZ_CHECK(validate_stream(stream.first(whole.end()), 1, in.max_depth).has_value(),
                 "the decoder refuses a stream that the framer calls complete");
      if (whole.end() < n)
        FUZZ_CHECK(df == Fault::Unparsed && decoded.error().fact(0) == whole.end(),
                   "the decoder ends the stream elsewhere", dm);
      else
        FUZZ_CHECK(decoded.has_value(), "the decoder refuses the whole", dm);
      break;
    case Framer::Status::Malformed:
      // A date-time part of the wrong kind is refused by its code, where the decoder may still be
      // reading the part when the bytes end.
      FUZZ_CHECK(!decoded && df != Fault::Unparsed && (whole.fault() != Fault::None || !ends_early(df)),
                 "the framer calls malformed what the decoder does not", dm);
      break;
    case Framer::Status::Incomplete:
      FUZZ_CHECK(!decoded && ends_early(df), "the framer calls incomplete what the decoder does not", dm);
      FUZZ_CHECK(whole.needed() >= 1);
      break;
  }

  // The same bytes in pieces whose sizes follow from the input.
  Framer pieces(in.max_depth);
  std::uint32_t seed = data[0] * 2654435761u ^ static_cast<std::uint32_t>(size);
  std::size_t have = 0;
  Framer::Status s = Framer::Status::Incomplete;
  while (s == Framer::Status::Incomplete && have < n) {
    seed = seed * 1664525u + 1013904223u;
    have = std::min(n, have + 1 + (seed >> 24) % 9);
    s = pieces.scan(stream.first(have));
    if (got == Framer::Status::Complete && have < whole.end())
      FUZZ_CHECK(s == Framer::Status::Incomplete, "a piece ends the stream early");
  }
  FUZZ_CHECK(s == got, "the pieces change the answer");
  if (s == Framer::Status::Complete) FUZZ_CHECK(pieces.end() == whole.end(), "the pieces change the end");
  return 0;
}
