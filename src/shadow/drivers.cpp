#include "shadow/drivers.hpp"

namespace travix {

Result<Ref> explains(std::span<const std::uint8_t>, std::uint64_t, std::int32_t) {
  return Error::text(ErrorKind::NotImplemented, "explains is not implemented yet");
}

Status explain(std::int64_t, PyObject*, std::uint64_t, std::int32_t) {
  return Error::text(ErrorKind::NotImplemented, "explain is not implemented yet");
}

}  // namespace travix
