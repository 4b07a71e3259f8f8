#include "pyapi/function.hpp"

#include <cstring>

namespace travix {

namespace {

bool keyword_is(PyObject* kw, const char* name) {
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(kw, &n);
  if (!s) {
    PyErr_Clear();
    return false;
  }
  return std::strlen(name) == static_cast<std::size_t>(n) &&
         std::memcmp(s, name, static_cast<std::size_t>(n)) == 0;
}

}  // namespace

Status bind(const char* name, std::span<const char* const> params, PyObject* const* args, Py_ssize_t nargs,
            PyObject* kwnames, PyObject** slots) {
  const std::size_t nparams = params.size();
  if (static_cast<std::size_t>(nargs) > nparams) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd %s given", name, nparams,
                 nargs, nargs == 1 ? "was" : "were");
    return py_error();
  }
  for (std::size_t i = 0; i < nparams; ++i)
    slots[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* kw = PyTuple_GET_ITEM(kwnames, k);
      std::size_t i = 0;
      while (i < nparams && !keyword_is(kw, params[i])) ++i;
      if (i == nparams) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, kw);
        return py_error();
      }
      if (slots[i]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", name, params[i]);
        return py_error();
      }
      slots[i] = args[nargs + k];
    }
  }
  std::size_t missing = 0;
  for (std::size_t i = static_cast<std::size_t>(nargs); i < nparams; ++i)
    if (!slots[i]) ++missing;
  if (missing == 0) return {};

  String names;
  std::size_t listed = 0;
  for (std::size_t i = static_cast<std::size_t>(nargs); i < nparams; ++i) {
    if (slots[i]) continue;
    if (listed > 0) {
      if (missing > 2) names += ',';
      names += listed + 1 == missing ? " and " : " ";
    }
    names += '\'';
    names += params[i];
    names += '\'';
    ++listed;
  }
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional %s: %s", name, missing,
               missing == 1 ? "argument" : "arguments", names.c_str());
  return py_error();
}

}  // namespace travix
