#include "pyapi/datetime_api.hpp"

#include "pyapi/once.hpp"

namespace travix {

const PyDateTime_CAPI* datetime_api() {
  static OnceObject capsule;
  PyObject* c =
      capsule.get([] { return Ref::steal(PyImport_ImportModuleAttrString("datetime", "datetime_CAPI")); });
  if (!c) return nullptr;
  return static_cast<const PyDateTime_CAPI*>(PyCapsule_GetPointer(c, PyDateTime_CAPSULE_NAME));
}

}  // namespace travix
