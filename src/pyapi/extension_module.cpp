/*
 * Builds a module in its exec phase, once for each module object made from the definition. exec()
 * finds its ExtensionModule through the definition, installs the error hooks, then adds each
 * function and its name to the module and to __all__, and finally runs the optional add hook.
 */
#include "pyapi/extension_module.hpp"

#include <cstddef>
#include <type_traits>

#include "pyapi/errors.hpp"

namespace travix {

ExtensionModule::ExtensionModule(const char* name, std::span<PyMethodDef> functions, AddAttributes add,
                                 State state) noexcept
    : def_{PyModuleDef_HEAD_INIT, name,        "",        state.size, nullptr, slots_,
           state.traverse,        state.clear, state.free},
      slots_{{Py_mod_exec, reinterpret_cast<void*>(&ExtensionModule::exec)},
             {Py_mod_gil, Py_MOD_GIL_NOT_USED},
             {0, nullptr}},
      functions_(functions),
      add_(add) {}

int ExtensionModule::exec(PyObject* module) {
  static_assert(std::is_standard_layout_v<ExtensionModule> && offsetof(ExtensionModule, def_) == 0);
  // The definition is the first member of a standard-layout class, so its address is also the
  // object's; the assertion above stops the build if a member is placed before it.
  const auto* self = reinterpret_cast<const ExtensionModule*>(PyModule_GetDef(module));
  if (!self) return -1;
  install_error_hooks();
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  Ref all = Ref::steal(PyList_New(0));
  if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  for (PyMethodDef& def : self->functions_) {
    Ref fn = Ref::steal(PyCMethod_New(&def, module, module_name.get(), nullptr));
    if (!fn) return -1;
    Ref name = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!name) return -1;
    if (PyList_Append(all.get(), name.get()) < 0) return -1;
    if (PyObject_SetAttr(module, name.get(), fn.get()) < 0) return -1;
  }
  // The hook runs last, with the functions and __all__ already in place, and its result becomes
  // that of the whole phase.
  return self->add_ ? self->add_(module) : 0;
}

}  // namespace travix
