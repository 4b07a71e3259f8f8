// The decoder and the explainer are two readers of one grammar (the framer, the third, has fuzz_framer):
// fed the same bytes, offset and depth limit they must accept the same streams, stop at the same offset,
// and fail with the same first fault (format/fault.hpp) and the same facts. Each words the fault its own
// way, from the one catalogue: the trace's closing line must carry the explainer's words for the
// decoder's fault.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dec/validator.hpp"
#include "format/fault.hpp"
#include "format/sink.hpp"
#include "fuzz_common.hpp"
#include "shadow/explainer.hpp"
#include "shadow/white_space.hpp"

using namespace travix;

namespace {

std::optional<Error> g_walk_error;

// Keeps the walk's error for the comparison and shows its own message, as the tests of the core do.
String keep_error(Error&& e) {
  String m = e.message();
  g_walk_error.emplace(std::move(e));
  return m;
}

std::string stop_line(std::uint64_t end) { return "Parsing stopped at offset " + std::to_string(end) + "\n"; }

// The explainer's words for the decoder's fault, with the decoder's facts, as one line.
std::string explainer_words(const Error& decoder_error) {
  const Fault f = decoder_error.fault();
  std::string w = fuzz::message_of(
      explainer_fault(f, decoder_error.fact(0), decoder_error.fact(1), decoder_error.fact(2)));
  if (w.ends_with('\n')) w.pop_back();
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::StreamInput in;
  if (!fuzz::frame_stream(data, size, in)) return -1;

  Result<std::uint64_t> decoded = validate_stream(in.buffer, in.offset, in.max_depth);

  g_walk_error.reset();
  MemorySink sink(256);
  FUZZ_CHECK(explain_trace(in.buffer, in.offset, in.max_depth, sink, keep_error).has_value());
  const std::string_view trace = sink.view();

  if (decoded) {
    FUZZ_CHECK(!g_walk_error, "the decoder accepts a stream that the explainer refuses",
               fuzz::message_of(*g_walk_error));
    FUZZ_CHECK(trace.ends_with("\n" + stop_line(*decoded)), "the explainer stops elsewhere");
    return 0;
  }

  const Error& de = decoded.error();
  const std::string dm = fuzz::message_of(de);
  FUZZ_CHECK(de.fault() != Fault::None, "a decoder failure that is no fault of the catalogue", dm);
  if (words(de.fault()).told == Told::Trailer) {
    // The item itself is fine for both; the explainer reports the bytes after it in its closing lines.
    FUZZ_CHECK(!g_walk_error, "the explainer fails on an item that the decoder read whole", dm);
    FUZZ_CHECK(trace.ends_with(stop_line(de.fact(0)) + explainer_words(de) + "\n"),
               "the explainer reports the unread bytes differently", dm);
    return 0;
  }

  FUZZ_CHECK(g_walk_error.has_value(), "the explainer accepts a stream that the decoder refuses", dm);
  const Error& we = *g_walk_error;
  const std::string wm = fuzz::message_of(we);
  // The closing line carries the walk's message without its surrounding white space.
  FUZZ_CHECK(trace.ends_with("\n[ERROR] Parsing stopped: " + std::string(strip_white_space(wm)) + "\n"),
             "closing line", wm);
  FUZZ_CHECK(de.fault() == we.fault() && de.kind() == we.kind(), "different faults", dm + " | " + wm);
  for (unsigned i = 0; i < 3; ++i)
    FUZZ_CHECK(de.fact(i) == we.fact(i), "the same fault with other facts", dm + " | " + wm);
  if (words(de.fault()).told == Told::Same) {
    // Made by code that both readers share: the same error, to the bytes of an invalid text.
    FUZZ_CHECK(dm == wm && de.bytes() == we.bytes(), "different errors of shared code", dm + " | " + wm);
  } else {
    FUZZ_CHECK(strip_white_space(wm) == explainer_words(de), "not the catalogue's words", dm + " | " + wm);
  }
  return 0;
}
