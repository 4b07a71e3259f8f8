// The explainer walk over the Python-free sinks: exact trace framing, deep nesting without the C stack,
// failing sinks, and the closing line's white-space stripping.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "format/fault.hpp"
#include "format/sink.hpp"
#include "messages.hpp"
#include "shadow/explainer.hpp"
#include "shadow/white_space.hpp"

namespace travix {
namespace {

using test::message_of;

String plain_message(Error&& e) { return e.message(); }

// A fault's explainer words as they stand in a trace line, which ends them itself.
std::string line_of(const test::FaultFacts& f) {
  std::string words = message_of(test::explainer_error(f));
  if (words.ends_with('\n')) words.pop_back();
  return words;
}

std::string trace(const std::vector<std::uint8_t>& in, std::uint64_t offset = 0, std::int32_t max_depth = 0) {
  MemorySink sink(16);
  EXPECT_TRUE(explain_trace(in, offset, max_depth, sink, plain_message).has_value());
  return std::string(sink.view());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t e = text.find('\n', b);
    EXPECT_NE(e, std::string::npos) << "every line ends with a line feed";
    if (e == std::string::npos) break;
    out.push_back(text.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

// Keeps only a count and the most recent output, for traces too large to hold.
class TailSink final : public Sink {
 public:
  TailSink() {
    ptr_ = buf_;
    cap_ = sizeof buf_;
  }
  std::uint64_t total() const { return total_ + size_; }
  std::string tail() const { return tail_ + std::string(reinterpret_cast<const char*>(buf_), size_); }

 private:
  Status overflow(const std::uint8_t* p, std::size_t n) override {
    total_ += size_ + n;
    tail_.assign(reinterpret_cast<const char*>(buf_), size_);
    tail_.append(reinterpret_cast<const char*>(p), n);
    size_ = 0;
    return {};
  }
  std::uint8_t buf_[1 << 16];
  std::uint64_t total_ = 0;
  std::string tail_;
};

// Accepts `budget` bytes, then fails every append that needs room, like a file object that stops
// accepting writes.
class FailingSink final : public Sink {
 public:
  explicit FailingSink(std::size_t budget) : budget_(budget) {
    ptr_ = buf_;
    cap_ = budget < sizeof buf_ ? budget : sizeof buf_;
  }
  std::string text() const { return std::string(reinterpret_cast<const char*>(buf_), size_); }
  int failures = 0;

 private:
  Status overflow(const std::uint8_t*, std::size_t) override {
    ++failures;
    return Error::text(ErrorKind::Value, "sink refused the piece");
  }
  std::uint8_t buf_[4096];
  std::size_t budget_;
};

TEST(Explainer, ListOfIntAndStringExample) {
  std::vector<std::string> expected = {
      "Parsing started at offset 0, total length 5",
      "-------------- [Offset 0] [Tag 82 / 0x52] [Nesting level 1]---------------",
      "List tag found, attempting to parse it",
      "\tIt is an optimized list, no need to parse its size",
      "\tList expects 2 elements",
      "\tProcessed List element 0",
      "-------------- [Offset 1] [Tag 61 / 0x3D] [Nesting level 2]---------------",
      "\tOptimized int tag found, attempting to parse it",
      "\tInteger=1 parsed",
      "\tProcessed List element 1",
      "-------------- [Offset 2] [Tag 42 / 0x2A] [Nesting level 2]---------------",
      "\tString tag found, attempting to parse it",
      "\tParsing of a string started at offset 3",
      "\tIt is an optimized string, no need to parse its size; expected string size is 2",
      "\tString with len=2 parsed, pushing to cache",
      "\tList with 2 elements fully parsed",
      "Parsing stopped at offset 5",
  };
  EXPECT_EQ(lines_of(trace({0x52, 0x3D, 0x2A, 0x61, 0x62})), expected);
}

TEST(Explainer, IndentationStopsAtTenTabs) {
  // Twelve nested one-item lists around None: the None sits at level 13.
  std::vector<std::uint8_t> in(13, 0x51);
  in.back() = 0x00;
  auto lines = lines_of(trace(in));
  EXPECT_EQ(lines[lines.size() - 2], "\tList with 1 elements fully parsed");  // the top list's own lines
  bool found = false;
  for (const auto& l : lines) {
    if (l.ends_with("None object parsed.")) {
      EXPECT_EQ(l, std::string(10, '\t') + "None object parsed.");
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST(Explainer, DeepNestingUsesNoCStack) {
  constexpr std::size_t depth = 1u << 20;
  std::vector<std::uint8_t> in(depth + 1, 0x51);
  in.back() = 0x00;
  TailSink ok_sink;
  auto end = explain_walk(in, 0, 0, ok_sink);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, in.size());
  EXPECT_TRUE(ok_sink.tail().ends_with("List with 1 elements fully parsed\n"));

  in.pop_back();  // the innermost list now has nothing to hold
  TailSink bad_sink;
  auto failed = explain_walk(in, 0, 0, bad_sink);
  ASSERT_FALSE(failed.has_value());
  const test::FaultFacts no_item{Fault::NoItem, {depth}};
  EXPECT_EQ(test::fault_of(failed.error()), no_item);
  EXPECT_EQ(message_of(failed.error()), message_of(test::explainer_error(no_item)));
  // The failure stops the walk: no enclosing list reports itself parsed.
  EXPECT_TRUE(bad_sink.tail().ends_with(line_of(no_item) + "\n"));
}

TEST(Explainer, DeepNestingRespectsMaxDepth) {
  std::vector<std::uint8_t> in(1001, 0x51);
  in.back() = 0x00;
  auto lines = lines_of(trace(in, 0, 500));
  // The limit, the level of the first item beyond it, and that item's offset.
  const std::string depth = line_of({Fault::Depth, {500, 501, 500}});
  EXPECT_EQ(lines[lines.size() - 2], depth);
  EXPECT_EQ(lines.back(), "[ERROR] Parsing stopped: " + depth);
}

TEST(Explainer, FailingSinkStopsTheWalkWithItsError) {
  std::vector<std::uint8_t> in = {0x52, 0x3D, 0x2A, 0x61, 0x62};
  FailingSink sink(200);
  auto end = explain_walk(in, 0, 0, sink);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(message_of(end.error()), "sink refused the piece");
  EXPECT_EQ(sink.failures, 1) << "no line is attempted after the failing one";
  // Only whole lines reached the sink.
  EXPECT_TRUE(sink.text().ends_with("\n"));
}

TEST(Explainer, FailingClosingLineIsReturned) {
  std::vector<std::uint8_t> in = {0x52, 0x3D, 0x2A, 0x61, 0x62};
  FailingSink sink(200);
  auto st = explain_trace(in, 0, 0, sink, plain_message);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(message_of(st.error()), "sink refused the piece");
  EXPECT_EQ(sink.failures, 2);  // the walk's line, then the closing error line
}

TEST(Explainer, WalkFailureDescribedInClosingLine) {
  // The describe hook sees the walk's own error value.
  static int calls = 0;
  calls = 0;
  auto describe = [](Error&& e) -> String {
    ++calls;
    EXPECT_EQ(e.kind(), ErrorKind::Value);
    return String(" \t\u3000custom: text\u2028\r\n");
  };
  MemorySink sink(16);
  std::vector<std::uint8_t> in = {0x0A, 0x80};
  ASSERT_TRUE(explain_trace(in, 0, 0, sink, describe).has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sink.view().ends_with("\n[ERROR] Parsing stopped: custom: text\n"));
}

TEST(Explainer, HostileInputTraceStaysProportional) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> in(rng() % 48);
    for (auto& b : in) {
      // Bias towards the codes that nest and the varint continuation bit.
      std::uint32_t r = static_cast<std::uint32_t>(rng());
      b = (r & 3) == 0 ? static_cast<std::uint8_t>(0x51 + (r >> 8) % 10) : static_cast<std::uint8_t>(r >> 8);
    }
    MemorySink sink(16);
    ASSERT_TRUE(
        explain_trace(in, rng() % 4, static_cast<std::int32_t>(rng() % 4), sink, plain_message).has_value());
    auto lines = lines_of(std::string(sink.view()));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_LE(lines.size(), 8 * in.size() + 4);
    const std::string& last = lines.back();
    EXPECT_TRUE(last.starts_with("Parsing stopped at offset ") || last.starts_with("[ERROR] ")) << last;
  }
}

struct StripCase {
  const char* in;
  const char* out;
};

class StripWhiteSpace : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripWhiteSpace, BothEnds) {
  EXPECT_EQ(strip_white_space(GetParam().in), std::string_view(GetParam().out));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StripWhiteSpace,
    ::testing::Values(StripCase{"", ""}, StripCase{" \t\n\v\f\r", ""}, StripCase{"a: b\n", "a: b"},
                      StripCase{"\xC2\x85x\xC2\xA0", "x"},                      // U+0085, U+00A0
                      StripCase{"\xE1\x9A\x80x\xE2\x80\x8A", "x"},              // U+1680, U+200A
                      StripCase{"\xE2\x80\xA8x\xE2\x80\xA9\xE2\x80\xAF", "x"},  // U+2028, U+2029, U+202F
                      StripCase{"\xE2\x81\x9Fx\xE3\x80\x80", "x"},              // U+205F, U+3000
                      StripCase{"\x1Cx\x1F", "\x1Cx\x1F"},                      // separators, not White_Space
                      StripCase{"\xE2\x80\x8B"
                                "x",
                                "\xE2\x80\x8B"
                                "x"},                       // U+200B is not White_Space
                      StripCase{"x\xC3\xA0", "x\xC3\xA0"},  // à ends in 0xA0
                      StripCase{"\xE2\x80\x85", ""}));

}  // namespace
}  // namespace travix
