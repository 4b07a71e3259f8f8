// Module definition and multi-phase initialisation.
#include "module/errors.hpp"
#include "module/functions.hpp"

namespace travix {
namespace {

int exec_module(PyObject* module) {
  install_error_hooks();
  for (PyMethodDef& def : g_functions) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    Ref fn = Ref::steal(PyCMethod_New(&def, module, module_name.get(), nullptr));
    if (!fn) return -1;
    Ref name = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!name) return -1;
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
      PyErr_Clear();
      all = Ref::steal(PyList_New(0));
      if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    }
    if (PyList_Append(all.get(), name.get()) < 0) return -1;
    if (PyObject_SetAttr(module, name.get(), fn.get()) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "travix", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace travix

PyMODINIT_FUNC PyInit_travix(void) { return PyModuleDef_Init(&travix::g_module); }
