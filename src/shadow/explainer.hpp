// The explainer engine (src/shadow holds the explainer: this engine and its drivers). It is a second
// reader of the stream grammar that, instead of building values, writes a line-by-line trace of
// everything it reads into a Sink and ends with the first fault it meets (format/fault.hpp: the same
// fault, with the same facts, as the decoder's). Python-free: the same walk
// feeds the in-memory text of explains and the file-object writer of explain.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "format/alloc.hpp"
#include "format/error.hpp"
#include "format/item_codes.hpp"
#include "format/sink.hpp"

namespace travix {

// Explains the item at `offset` of `input` at nesting level 1 and returns its end offset. The lines
// are appended to `sink` as they are produced. `limit` is the normalised depth limit (depth_limit(),
// format/grammar.hpp). The walk keeps its own stack, so the nesting of the input is bounded only by
// memory, never by the C stack.
//
// Every fault found in the input is returned as an error; those told as a line (format/fault.hpp) are
// also written where they occur. A failing append to the sink stops the walk with the sink's error.
//
// With a tally, the walk also counts what the stream is made of (explain --summary), up to the first
// fault.
struct StreamTally;
Result<std::uint64_t> explain_walk(std::span<const std::uint8_t> input, std::uint64_t offset,
                                   std::uint32_t limit, Sink& sink, StreamTally* tally = nullptr);

// What the items of a stream are and where its bytes go. An item's bytes are its own: a container's
// code and count, a date-time's code; their members and parts are items of their own. A reference to
// a cache is counted by its cache, not with the items of its kind.
struct StreamTally {
  struct Row {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
  };
  static constexpr std::size_t kKinds = static_cast<std::size_t>(ValueKind::Invalid);
  std::array<Row, kKinds> items{};  // by ValueKind
  // The references to the integer, float and string caches, and the bytes they saved: what their
  // values took where they entered the cache, less the references themselves.
  std::array<Row, 3> hits{};
  std::array<std::int64_t, 3> saved{};
  Row compressed{};  // the items of compressed texts, and below the bytes of their texts
  std::uint64_t inflated = 0;
  std::uint64_t depth = 0;  // the deepest level of an item; the top item is at level 1
  // The bytes of the item that put each entry into each cache, in cache order (a compressed text's
  // item may be long however short its text).
  std::array<Vec<std::uint64_t>, 3> entered{};
};

// The walk of explain_trace, tallied into `tally` instead of traced: the end offset of the item at
// `offset`, or the first fault, with the tally of what came before it. `max_depth` as in explain_trace.
Result<std::uint64_t> explain_tally(std::span<const std::uint8_t> input, std::uint64_t offset,
                                    std::int32_t max_depth, StreamTally& tally);

// Turns the walk's failure into the message text shown in the closing line (UTF-8).
using DescribeError = String (*)(Error&&);

// The whole trace of one call: the opening line, the walk, and its closing lines. A walk failure is
// reported inside the trace; only a failure to append the opening line or a closing line is
// returned. `max_depth` as given to explain (the raw limit; format/grammar.hpp).
Status explain_trace(std::span<const std::uint8_t> input, std::uint64_t offset, std::int32_t max_depth,
                     Sink& sink, DescribeError describe);

}  // namespace travix
