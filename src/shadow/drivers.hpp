// The explain drivers: the trace of a stream as a str, or written into a file object.
#pragma once

#include <cstdint>
#include <span>

#include "pyapi/pyref.hpp"

namespace travix {

// The whole trace of the item at `offset` of `buffer`, as a str.
Result<Ref> explains(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::int32_t max_depth);

// The trace of the file behind `fd`, written into the file object `file`.
Status explain(std::int64_t fd, PyObject* file, std::uint64_t offset, std::int32_t max_depth);

}  // namespace travix
