// Decoding by type in the companion: the plans of types (described by pytravix._types, made into
// nodes here and kept per interpreter, one per type and option), the decoding of a record by a plan,
// and pytravix.ValidationError for data that does not fit.
#pragma once

#include <cstdint>
#include <span>

#include "dec/py_typed.hpp"
#include "pyapi/pyref.hpp"

namespace travix::companion {

// A plan and what keeps it alive (the object that owns it).
struct PlanRef {
  Ref owner;
  const TypePlan* plan = nullptr;
  explicit operator bool() const noexcept { return plan != nullptr; }
};

// The plan of `type` (None: no plan), worked out on first use and kept by the module's state:
// `forbid_unknown` (a truth value) refuses dict keys that name no field of a dataclass or TypedDict.
// TypeError for a type that cannot be decoded.
Result<PlanRef> plan_of(PyObject* module, PyObject* type, PyObject* forbid_unknown);

// The value of the one stream that `bytes` hold, built by `plan`. Data that does not fit raises
// ValidationError (marked the caller's error, so that it passes unchanged).
Result<Ref> decode_typed(std::span<const std::uint8_t> bytes, std::int32_t max_depth, const TypePlan& plan,
                         KeyCache* keys);

}  // namespace travix::companion
