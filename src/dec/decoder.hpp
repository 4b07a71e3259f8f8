// The decoder engine: reads one top item of a stream into a flat tree of Value nodes, with every
// bound, the depth and the trailing bytes checked. No Python here: the tree is turned into objects by
// dec/build.hpp only after the whole stream was read and found complete.
#pragma once

#include <cstdint>
#include <deque>
#include <span>

#include "dec/value.hpp"
#include "format/alloc.hpp"
#include "format/error.hpp"

namespace travix {

struct DecodedTree {
  // Pre-order nodes; nodes[0] is the top item.
  Vec<Value> nodes;
  // Inflated texts that String nodes point into. A deque never moves its elements, so the views stay
  // valid while more texts are added.
  std::deque<String, mi_stl_allocator<String>> texts;
  // Position just after the top item; equal to the buffer's length on success.
  std::uint64_t end = 0;
};

// Decodes the item at `offset` of `buffer`, which must end exactly at the end of the buffer.
// `max_depth` of 0 or less means no limit. The walk is iterative: nesting depth is bounded by memory,
// not by the C stack. `buffer` must stay unchanged and alive as long as `out` is used.
Status decode_buffer(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::int32_t max_depth,
                     DecodedTree& out);

}  // namespace travix
