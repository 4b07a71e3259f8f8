// The explainer on arbitrary bytes, start offsets and depth limits, into the memory sink. The trace is
// framed by its opening line and one closing outcome, the text is valid UTF-8 (the module hands it to
// Python as a str), and the number of lines stays proportional to the input. A second run into a sink
// that keeps every append apart sees each line as its own piece and must give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "format/fault.hpp"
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

constexpr std::string_view kStopped = "Parsing stopped at offset ";

bool is_closing(std::string_view line) { return line.starts_with(kStopped) || line.starts_with("[ERROR] "); }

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
  // The outcome: the walk's error, or a stop line where the walk ended and, when bytes are left over,
  // the catalogue's trailer about them, with the facts that the end and the length give.
  std::size_t closing = 1;
  const std::string& last = p.back();
  if (!last.starts_with("[ERROR] Parsing stopped: ")) {
    if (p.size() >= 3 && p[p.size() - 2].starts_with(kStopped)) closing = 2;
    const std::string& stop = p[p.size() - closing];
    FUZZ_CHECK(stop.starts_with(kStopped), stop);
    const std::uint64_t end = std::strtoull(stop.c_str() + kStopped.size(), nullptr, 10);
    const std::uint64_t len = in.buffer.size();
    FUZZ_CHECK(end <= len, stop);
    std::string want = std::string(kStopped) + std::to_string(end) + "\n";
    if (end < len) want += fuzz::message_of(explainer_fault(Fault::Unparsed, end, len - end, len));
    std::string got = stop;
    if (closing == 2) got += last;
    FUZZ_CHECK(got == want, got, want);
  }
  for (std::size_t k = 1; k + closing < p.size(); ++k) FUZZ_CHECK(!is_closing(p[k]), p[k]);
  return 0;
}
