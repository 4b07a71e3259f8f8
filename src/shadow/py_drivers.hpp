// The explain drivers: the trace of a stream as a str, or written into a file object.
#pragma once

#include <cstdint>
#include <span>

#include "pyapi/pyref.hpp"

namespace travix {

// The whole trace of the item at `offset` of `buffer`, as a str.
Result<Ref> explains(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::int32_t max_depth);

// What the item at `offset` of `buffer` is made of (explain --summary), as a dict: "items", by kind,
// and "cache_hits", by cache, of (count, bytes) pairs, with the bytes saved as a third member of a
// cache's; "compressed" (count, bytes, bytes of text); "depth"; "end", the end offset of the item, and
// "error", the first fault's words, each None when there is none. The counts stop at the first fault.
Result<Ref> explain_summary(std::span<const std::uint8_t> buffer, std::uint64_t offset,
                            std::int32_t max_depth);

// The trace of the file behind `fd`, written into the file object `file`.
Status explain(std::int64_t fd, PyObject* file, std::uint64_t offset, std::int32_t max_depth);

}  // namespace travix
