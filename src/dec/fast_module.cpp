// pytravix._fast: the decoder in its shared-text mode, for the companion module's load and loads. Its
// functions take the arguments of travix.unpack and travix.unpackf and raise what they raise; only
// repeated texts come back as one shared str.
#include <new>

#include "dec/unpack.hpp"
#include "fileio/file_contents.hpp"
#include "module/args.hpp"
#include "module/errors.hpp"

namespace travix {
namespace {

// Position in this array is the slot index that the body reads, so the order and the count of 3
// must agree with slots[3].
constexpr const char* kUnpackParams[] = {"buffer", "offset", "max_depth"};
constexpr FunctionSignature kUnpack{"unpack", kUnpackParams, 3};
constexpr const char* kUnpackfParams[] = {"fd", "offset", "max_depth"};
constexpr FunctionSignature kUnpackf{"unpackf", kUnpackfParams, 3};

// Either way the caller gets the interpreter's own convention: null with the exception raised, or
// a reference that it now owns.
PyObject* finish(Result<Ref>&& r) {
  if (!r) return raise(std::move(r).error());
  return r->release();
}

PyObject* unpack_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[3];
  if (!bind(kUnpack, args, nargs, kwnames, slots)) return nullptr;
  ByteInput buffer;
  std::uint64_t offset;
  std::int32_t max_depth;
  // The chain stops at the first conversion that fails, so offset and max_depth are read only
  // after all three have been filled in.
  if (!to_byte_input(slots[0], kUnpack.params[0], buffer) ||
      !to_uint64(slots[1], kUnpack.params[1], offset) || !to_int32(slots[2], kUnpack.params[2], max_depth))
    return nullptr;
  return finish(unpack_shared(buffer.bytes(), offset, max_depth));
}

PyObject* unpackf_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[3];
  if (!bind(kUnpackf, args, nargs, kwnames, slots)) return nullptr;
  std::int64_t fd;
  std::uint64_t offset;
  std::int32_t max_depth;
  if (!to_int64(slots[0], kUnpackf.params[0], fd) || !to_uint64(slots[1], kUnpackf.params[1], offset) ||
      !to_int32(slots[2], kUnpackf.params[2], max_depth))
    return nullptr;
  // The contents stay in this local until the decode returns, because the decoder reads through a
  // span over them.
  auto file = FileContents::read(fd);
  if (!file) return raise(std::move(file).error());
  return finish(unpack_shared(file->bytes(), offset, max_depth));
}

// Out of memory inside the engine surfaces as MemoryError rather than ending the process.
PyObject* py_unpack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    return unpack_body(args, nargs, kwnames);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* py_unpackf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    return unpackf_body(args, nargs, kwnames);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// The flags tell the interpreter the real signature that the double cast hides, so the two must
// change together. The text before "--" becomes the function's __text_signature__ and has to
// follow the parameter arrays.
PyMethodDef g_methods[] = {
    {"unpack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_unpack)),
     METH_FASTCALL | METH_KEYWORDS, "unpack(buffer, offset, max_depth)\n--\n\n"},
    {"unpackf", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_unpackf)),
     METH_FASTCALL | METH_KEYWORDS, "unpackf(fd, offset, max_depth)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Runs for each module object made from the definition, which can be more than once in a process.
int exec_module(PyObject*) {
  install_error_hooks();
  return 0;
}

// Py_MOD_GIL_NOT_USED keeps a free-threaded interpreter from turning the GIL back on at import.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "pytravix._fast", "", 0, g_methods, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace travix

// Hands back the definition, not a module: the interpreter creates the module and then runs the
// exec slot.
PyMODINIT_FUNC PyInit__fast(void) { return PyModuleDef_Init(&travix::g_module); }
