// The definition of an extension module whose attributes are its functions, with __all__ listing them
// in order. Initialised in phases, and declared free of the GIL: nothing here relies on it.
#pragma once

#include <span>

#include "pyapi/pyref.hpp"

namespace travix {

class ExtensionModule {
 public:
  // Adds attributes other than the functions to a new module: 0, or -1 with an exception raised.
  using AddAttributes = int (*)(PyObject* module);

  // Per-interpreter state of each module object: `size` bytes, zeroed when the module is made (and
  // then set up by `add`), visited, cleared and freed by the hooks as PyModuleDef's m_traverse,
  // m_clear and m_free.
  struct State {
    Py_ssize_t size;
    traverseproc traverse;
    inquiry clear;
    freefunc free;
  };

  // `functions` (made by function_def, pyapi/function.hpp) must outlive the module.
  ExtensionModule(const char* name, std::span<PyMethodDef> functions, AddAttributes add = nullptr,
                  State state = {}) noexcept;
  ExtensionModule(const ExtensionModule&) = delete;
  ExtensionModule& operator=(const ExtensionModule&) = delete;

  // The result of the module's PyInit_ function.
  PyObject* init() noexcept { return PyModuleDef_Init(&def_); }

 private:
  // Hooks the error values to the interpreter and adds the functions.
  static int exec(PyObject* module);

  // First: exec() finds the object from the definition that the module was made from.
  PyModuleDef def_;
  PyModuleDef_Slot slots_[3];
  std::span<PyMethodDef> functions_;
  AddAttributes add_;
};

}  // namespace travix
