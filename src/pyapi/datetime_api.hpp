// The datetime module's C interface, imported once per process on first use.
#pragma once

#include "pyapi/pyref.hpp"

#include <datetime.h>

namespace travix {

// The interface, or null with the import's exception set.
const PyDateTime_CAPI* datetime_api();

}  // namespace travix
