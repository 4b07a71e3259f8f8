// The one-pass reader against the earlier two-pass decoder (tests/oracle): on random valid streams and
// on damaged copies of them, both must accept the same streams, stop with the same first error, and
// read the same values. TRAVIX_READER_CASES sets the number of streams (default 30000).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dec/reader.hpp"
#include "dec/validate.hpp"
#include "messages.hpp"
#include "oracle/decoder.hpp"
#include "random_streams.hpp"
#include "recorder.hpp"

namespace travix {
namespace {

using test::Bytes;
using test::damage;
using test::Node;
using test::Writer;

// Compares doubles by bit pattern: a NaN equals itself when its bits agree, and -0.0 differs from
// 0.0, neither of which holds with ==.
std::string bits(double d) { return std::to_string(std::bit_cast<std::uint64_t>(d)); }

// The values of an accepted stream in pre-order, from the oracle's nodes.
std::vector<std::string> flatten(const oracle::DecodedTree& t) {
  std::vector<std::string> out;
  // A flat loop is enough because children are nodes of their own: a container adds one line with
  // its count, and its items follow as later entries.
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    const oracle::Value& v = t.nodes[i];
    using K = oracle::ValueKind;
    auto payload = [&](const oracle::Value& x) {
      auto p = t.payload(x);
      return std::string(p.begin(), p.end());
    };
    switch (v.kind) {
      case K::None:
        out.push_back("None");
        break;
      case K::True:
        out.push_back("True");
        break;
      case K::False:
        out.push_back("False");
        break;
      case K::Int:
        out.push_back("int " + std::to_string(v.i));
        break;
      case K::Float:
        out.push_back("float " + bits(v.d));
        break;
      case K::String:
        out.push_back("str " + payload(v));
        break;
      case K::EmptyBytes:
      case K::Bytes:
        out.push_back("bytes " + payload(v));
        break;
      case K::DateTime:
        out.push_back("datetime " + bits(v.d));
        break;
      case K::DateTimeOffset:
        out.push_back("datetime " + bits(v.d) + " " + std::to_string(v.offset()));
        break;
      case K::DateTimeIana:
        // The zone's name is not part of this line; it is expected as the next entry, matching the
        // recursive overload below, which adds it from the node's first item.
        out.push_back("datetime " + bits(v.d) + " zone");
        break;
      case K::List:
      case K::Tuple:
      case K::Set:
      case K::Dict:
        // The distance from List is written instead of the raw enumerator, since the oracle has
        // its own enum. The container kinds must therefore keep the same order after List in both.
        out.push_back("container " + std::to_string(static_cast<int>(v.kind) - static_cast<int>(K::List)) +
                      " " + std::to_string(v.count));
        break;
      case K::Invalid:  // the oracle makes no node of this kind
        out.push_back("invalid");
        break;
    }
  }
  return out;
}

// Must spell each value exactly as the overload above does, because the two lists are compared as
// strings; change a wording in both or in neither.
void flatten(const Node* n, std::vector<std::string>& out) {
  switch (n->kind) {
    case ValueKind::None:
      out.push_back("None");
      return;
    case ValueKind::True:
      out.push_back("True");
      return;
    case ValueKind::False:
      out.push_back("False");
      return;
    case ValueKind::Int:
      out.push_back("int " + std::to_string(n->i));
      return;
    case ValueKind::Float:
      out.push_back("float " + bits(n->d));
      return;
    case ValueKind::String:
      out.push_back("str " + n->text);
      return;
    case ValueKind::EmptyBytes:
    case ValueKind::Bytes:
      out.push_back("bytes " + n->text);
      return;
    case ValueKind::DateTime:
      out.push_back("datetime " + bits(n->d));
      return;
    case ValueKind::DateTimeOffset:
      out.push_back("datetime " + bits(n->d) + " " + std::to_string(n->offset));
      return;
    case ValueKind::DateTimeIana:
      out.push_back("datetime " + bits(n->d) + " zone");
      flatten(n->items.at(0), out);
      return;
    default: {
      // A dict holds its keys and values as separate items, so three pairs are six items: the line
      // says 3, then six children are flattened.
      const std::size_t count = n->kind == ValueKind::Dict ? n->items.size() / 2 : n->items.size();
      out.push_back("container " +
                    std::to_string(static_cast<int>(n->kind) - static_cast<int>(ValueKind::List)) + " " +
                    std::to_string(count));
      for (const Node* c : n->items) flatten(c, out);
    }
  }
}

// Joins the message with the kinds, the bytes and the range, so that one string comparison also
// catches errors that read alike but differ in a field.
std::string text_of(const Error& e) {
  return test::message_of(e) + " kind " + std::to_string(static_cast<int>(e.kind())) + " os " +
         std::to_string(static_cast<int>(e.os_kind())) + " text " + std::string(e.bytes()) + " at " +
         std::to_string(e.start()) + ".." + std::to_string(e.end());
}

std::string hex_of(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// One stream, offset and depth limit: the same outcome from both, and the same values when accepted.
void compare(const Bytes& b, std::uint64_t offset, std::int32_t depth, long& accepted) {
  const std::span<const std::uint8_t> s(b.data(), b.size());
  auto got = validate_stream(s, offset, depth);
  oracle::DecodedTree tree;
  Status want = oracle::decode_buffer(s, offset, depth, tree);
  const std::string where =
      hex_of(b) + " offset " + std::to_string(offset) + " depth " + std::to_string(depth);
  // Must come before the errors are compared: once both sides agree, a refusal by one means that
  // the other has an error to read as well.
  ASSERT_EQ(got.has_value(), want.has_value())
      << where << "\n"
      << (got ? "" : text_of(got.error())) << (want ? "" : text_of(want.error()));
  if (!got) {
    ASSERT_EQ(text_of(got.error()), text_of(want.error())) << where;
    return;
  }
  // On success the result is the offset where the stream ends, so both must also consume the same
  // number of bytes.
  ASSERT_EQ(*got, tree.end) << where;
  ++accepted;
  test::Recorder<> rec;
  rec.hashing = false;
  Reader<test::Recorder<>> r(rec, s, depth);
  // Validation yielded just an end offset, so the stream is read a second time, now building
  // nodes. It was accepted with the same offset and depth, so this read has to succeed.
  Node* top = r.read(offset);
  ASSERT_TRUE(top) << where;
  std::vector<std::string> values;
  flatten(top, values);
  ASSERT_EQ(values, flatten(tree)) << where;
}

TEST(Reader, AgreesWithTheTwoPassDecoder) {
  const char* env = std::getenv("TRAVIX_READER_CASES");
  // A setting of 0, or one that is not a number, runs no streams, and the closing check then fails
  // on 0 > 0.
  const long cases = env ? std::atol(env) : 30000;
  // The fixed seed makes a failing case come back on the next run. Adding or reordering draws from
  // rng changes the streams that follow.
  std::mt19937_64 rng(20240611);
  Writer w(rng);
  // Damage takes a second stream as material, so one is made before the loop to serve the first
  // round.
  Bytes previous = w.stream();
  long accepted = 0, valid = 0;
  for (long k = 0; k < cases; ++k) {
    Bytes b = w.stream();
    // About one stream in four draws a limit from 0 to 4; the others get 0, which means no limit.
    const std::int32_t depth = static_cast<std::int32_t>(rng() % 4 == 0 ? rng() % 5 : 0);
    compare(b, 1, depth, accepted);
    // Counts undamaged streams, including those that the depth limit makes both decoders refuse.
    valid += 1;
    for (int m = 0; m < 4; ++m) {
      Bytes d = b;
      const int rounds = 1 + static_cast<int>(rng() % 3);
      for (int j = 0; j < rounds; ++j) damage(d, previous, rng);
      // About one damaged copy in eight starts at offset 0, 1 or 2 instead of the usual 1, so
      // reads from the wrong place are compared too.
      compare(d, rng() % 8 == 0 ? rng() % 3 : 1, depth, accepted);
      // A failed ASSERT in compare returns from compare alone; without this check the loop would
      // run on and bury the first mismatch.
      if (HasFatalFailure()) return;
    }
    // Every prefix of a few of them.
    if (k % 64 == 0)
      for (std::size_t cut = 0; cut < b.size(); ++cut)
        compare(Bytes(b.begin(), b.begin() + cut), 1, 0, accepted);
    // Covers the prefixes above, whose failures the check inside the inner loop does not see.
    if (HasFatalFailure()) return;
    previous = std::move(b);
  }
  // The damage leaves a fair share of streams readable.
  EXPECT_GT(accepted, valid);
}

}  // namespace
}  // namespace travix
