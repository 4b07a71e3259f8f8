// The explainer engine (src/shadow holds the explainer: this engine and its drivers). It is a second
// reader of the stream grammar that, instead of building values, writes a line-by-line trace of
// everything it reads into a Sink and ends with the first fault it meets (format/fault.hpp: the same
// fault, with the same facts, as the decoder's). Python-free: the same walk
// feeds the in-memory text of explains and the file-object writer of explain.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "format/alloc.hpp"
#include "format/error.hpp"
#include "format/sink.hpp"

namespace travix {

// Explains the item at `offset` of `input` at nesting level 1 and returns its end offset. The lines
// are appended to `sink` as they are produced. `limit` is the normalised depth limit (depth_limit(),
// format/grammar.hpp). The walk keeps its own stack, so the nesting of the input is bounded only by
// memory, never by the C stack.
//
// Every fault found in the input is returned as an error; those told as a line (format/fault.hpp) are
// also written where they occur. A failing append to the sink stops the walk with the sink's error.
Result<std::uint64_t> explain_walk(std::span<const std::uint8_t> input, std::uint64_t offset,
                                   std::uint32_t limit, Sink& sink);

// Turns the walk's failure into the message text shown in the closing line (UTF-8).
using DescribeError = String (*)(Error&&);

// The whole trace of one call: the opening line, the walk, and its closing lines. A walk failure is
// reported inside the trace; only a failure to append the opening line or a closing line is
// returned. `max_depth` as given to explain (the raw limit; format/grammar.hpp).
Status explain_trace(std::span<const std::uint8_t> input, std::uint64_t offset, std::int32_t max_depth,
                     Sink& sink, DescribeError describe);

}  // namespace travix
