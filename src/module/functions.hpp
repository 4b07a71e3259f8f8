// The module's eleven functions, in registration order.
#pragma once

#include "module/pyref.hpp"

namespace travix {

inline constexpr int kFunctionCount = 11;
extern PyMethodDef g_functions[kFunctionCount];

}  // namespace travix
