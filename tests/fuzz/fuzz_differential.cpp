// The decoder and the explainer are two readers of one grammar: fed the same bytes, offset and depth
// limit they must accept the same streams, stop at the same offset, and fail with the same first error.
// The explainer words its errors in its own way; expected_explainer_message() maps each of the decoder's
// messages to the explainer's, and the trace's closing line must then carry that text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dec/decoder.hpp"
#include "format/sink.hpp"
#include "fuzz_common.hpp"
#include "shadow/explainer.hpp"

using namespace travix;

namespace {

std::optional<Error> g_walk_error;

// Keeps the walk's error for the comparison and shows its own message, as the tests of the core do.
String keep_error(Error&& e) {
  String m = e.message();
  g_walk_error.emplace(std::move(e));
  return m;
}

struct Expected {
  std::string text;
  bool prefix_only = false;  // the decoder's message lacks a number that the explainer's has
};

bool take(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// The explainer's message for a ValueError of the decoder.
Expected expected_explainer_message(std::string_view d, std::int32_t max_depth) {
  std::string_view rest = d;
  if (take(rest, "[DATA] Data corrupted at offset ")) return {"No data at offset " + std::string(rest)};
  if (take(rest, "[DEPTH] Nesting depth exceeded maximum of ")) {
    // The decoder refuses the container; the explainer its first item, one level deeper, at an offset
    // that the decoder's message does not give.
    const std::string limit(rest);
    FUZZ_CHECK(limit == std::to_string(max_depth), std::string(d));
    return {"Nesting depth " + std::to_string(static_cast<std::int64_t>(max_depth) + 1) +
                " exceeded maximum of " + limit + " at offset ",
            true};
  }
  if (take(rest, "[END] Nothing to read at offset: "))
    return {"While parsing var_int - no data to read at offset " + std::string(rest)};
  if (take(rest, "[END] Int is too long or data corrupted, offset: "))
    return {"While parsing var_int - int is too long or data corrupted at offset: " + std::string(rest)};
  if (take(rest, "[FLOAT] ") || take(rest, "[STRING] ") || take(rest, "[BYTES] ") || take(rest, "[TAG] "))
    return {std::string(rest)};
  if (take(rest, "[CACHE] No string cache index at offset "))
    return {"No string cache index at offset " + std::string(rest)};
  if (take(rest, "[CACHE] No float cache index at offset "))
    return {"Expect float cache index, but nothing to read at offset " + std::string(rest)};
  if (take(rest, "[CACHE] No integer cache index at offset "))
    return {"Expect integer cache index, but nothing to read at offset " + std::string(rest)};
  for (std::string_view kind : {"string", "float", "integer"}) {
    const std::string from = "[CACHE] Unexpected " + std::string(kind) + " cache fail: nothing at index ";
    if (take(rest, from))
      return {"Unexpected " + std::string(kind) + " cache failure - no data at index " + std::string(rest)};
  }
  if (d.starts_with("Unexpected type while parsing ")) return {std::string(d)};
  fuzz::fail("a decoder message with no explainer counterpart", d);
}

std::string stop_line(std::uint64_t end) { return "Parsing stopped at offset " + std::to_string(end) + "\n"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::StreamInput in;
  if (!fuzz::frame_stream(data, size, in)) return -1;

  Result<std::uint64_t> decoded = decode_buffer(in.buffer, in.offset, in.max_depth);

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
  if (dm.starts_with("[UNPARSED] ")) {
    // The item itself is fine for both; the explainer reports the bytes after it as the decoder does.
    FUZZ_CHECK(!g_walk_error, "the explainer fails on an item that the decoder read whole", dm);
    std::string_view tail = std::string_view(dm).substr(11);
    FUZZ_CHECK(take(tail, "Corrupt data, finished at offset "), dm);
    const std::string end(tail.substr(0, tail.find(',')));
    FUZZ_CHECK(trace.ends_with(stop_line(std::stoull(end)) + "[ERROR] " +
                               std::string(strip_white_space(dm.substr(11))) + "\n"),
               "the explainer reports the unread bytes differently", dm);
    return 0;
  }

  FUZZ_CHECK(g_walk_error.has_value(), "the explainer accepts a stream that the decoder refuses", dm);
  const Error& we = *g_walk_error;
  const std::string wm = fuzz::message_of(we);
  // The closing line carries the walk's message without its surrounding white space.
  FUZZ_CHECK(trace.ends_with("\n[ERROR] Parsing stopped: " + std::string(strip_white_space(wm)) + "\n"),
             "closing line", wm);
  FUZZ_CHECK(de.kind() == we.kind(), "different error kinds", dm + " | " + wm);
  switch (de.kind()) {
    case ErrorKind::UnicodeDecode:
      FUZZ_CHECK(de.bytes() == we.bytes() && de.start() == we.start() && de.end() == we.end(),
                 "different invalid text");
      break;
    case ErrorKind::Os:
      FUZZ_CHECK(de.os_kind() == we.os_kind() && dm == wm, "different inflate failure", dm + " | " + wm);
      break;
    case ErrorKind::Value: {
      const Expected want = expected_explainer_message(dm, in.max_depth);
      const std::string_view got = strip_white_space(wm);
      FUZZ_CHECK(want.prefix_only ? got.starts_with(want.text) : got == want.text, "different first error",
                 dm + " | " + wm);
      break;
    }
    default:
      fuzz::fail("an error of an unexpected kind", dm + " | " + wm);
  }
  return 0;
}
