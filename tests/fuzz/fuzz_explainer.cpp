// The explainer on arbitrary bytes, start offsets and depth limits, into the memory sink. The trace is
// framed by its opening line and one closing outcome, the text is valid UTF-8 (the module hands it to
// Python as a str), and the number of lines stays proportional to the input. A second run into a sink
// that keeps every append apart sees each line as its own piece and must give the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/sink.hpp"
#include "fuzz_common.hpp"
#include "shadow/explainer.hpp"

using namespace travix;

namespace {

// The closing line shows the error's own message.
String own_message(Error&& e) { return e.message(); }

// No inline room at all: every append reaches overflow() and is kept as one piece.
class PieceSink final : public Sink {
 public:
  std::vector<std::string> pieces;

 private:
  Status overflow(const std::uint8_t* p, std::size_t n) override {
    pieces.emplace_back(reinterpret_cast<const char*>(p), n);
    return {};
  }
};

bool is_closing(std::string_view line) {
  return line.starts_with("Parsing stopped at offset ") || line.starts_with("[ERROR] ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::StreamInput in;
  if (!fuzz::frame_stream(data, size, in)) return -1;
  MemorySink sink(64);
  FUZZ_CHECK(explain_trace(in.buffer, in.offset, in.max_depth, sink, own_message).has_value(),
             "the memory sink never fails, so neither does the trace");
  const std::string_view text = sink.view();
  FUZZ_CHECK(fuzz::valid_utf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
             "the trace is not valid UTF-8");

  PieceSink pieces;
  FUZZ_CHECK(explain_trace(in.buffer, in.offset, in.max_depth, pieces, own_message).has_value());
  const auto& p = pieces.pieces;
  std::string joined;
  for (const std::string& s : p) {
    FUZZ_CHECK(!s.empty() && s.back() == '\n', "a piece that is not one whole line");
    joined += s;
  }
  FUZZ_CHECK(joined == text, "the trace depends on the sink");
  FUZZ_CHECK(p.size() <= 8 * in.buffer.size() + 4, "trace lines out of proportion to the input");

  FUZZ_CHECK(p.size() >= 2, "a trace has an opening and a closing line");
  FUZZ_CHECK(p[0] == "Parsing started at offset " + std::to_string(in.offset) + ", total length " +
                         std::to_string(in.buffer.size()) + "\n",
             p[0]);
  // The outcome: a stop line (and, when bytes are left over, the error about them), or the walk's error.
  std::size_t closing = 1;
  const std::string& last = p.back();
  if (last.starts_with("[ERROR] Corrupt data, finished at offset ")) {
    FUZZ_CHECK(p.size() >= 3 && p[p.size() - 2].starts_with("Parsing stopped at offset "), last);
    closing = 2;
  } else {
    FUZZ_CHECK(
        last.starts_with("Parsing stopped at offset ") || last.starts_with("[ERROR] Parsing stopped: "),
        last);
  }
  for (std::size_t k = 1; k + closing < p.size(); ++k) FUZZ_CHECK(!is_closing(p[k]), p[k]);
  return 0;
}
