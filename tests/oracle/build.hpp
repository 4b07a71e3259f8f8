// Turns a decoded tree into Python objects, after the whole stream was read and found complete.
#pragma once

#include "oracle/decoder.hpp"
#include "pyapi/pyref.hpp"

namespace travix::oracle {

// Builds the value of `tree` (nodes[0] and what follows it). The walk is iterative, so any nesting
// depth that decoded also builds. Exceptions raised by the interpreter while building (an unhashable
// set member or dict key, a date-time out of range, an unknown zone key) are returned unchanged, and
// every object made so far is released.
Result<Ref> build_value(const DecodedTree& tree);

}  // namespace travix::oracle
