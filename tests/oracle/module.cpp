// travix_oracle: the earlier two-pass decoder (a flat node array first, objects after), kept only to
// check the one-pass decoder against it. Test builds only; never installed.
//   unpack(buffer, offset, max_depth) -> (value, end), as travix.unpack was.
#include <new>

#include "module/args.hpp"
#include "module/errors.hpp"
#include "oracle/build.hpp"
#include "oracle/decoder.hpp"

namespace travix::oracle {
namespace {

constexpr const char* kParams[] = {"buffer", "offset", "max_depth"};
constexpr FunctionSignature kUnpack{"unpack", kParams, 3};

Result<Ref> unpack(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::int32_t max_depth) {
  DecodedTree tree;
  TRAVIX_TRY(decode_buffer(buffer, offset, max_depth, tree));
  Ref value = TRAVIX_TRY(build_value(tree));
  Ref end = TRAVIX_TRY(created(PyLong_FromUnsignedLongLong(tree.end), "int"));
  Ref tuple = TRAVIX_TRY(created(PyTuple_New(2), "tuple"));
  PyTuple_SET_ITEM(tuple.get(), 0, value.release());
  PyTuple_SET_ITEM(tuple.get(), 1, end.release());
  return tuple;
}

PyObject* py_unpack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    PyObject* slots[3];
    if (!bind(kUnpack, args, nargs, kwnames, slots)) return nullptr;
    ByteInput buffer;
    std::uint64_t offset;
    std::int32_t max_depth;
    if (!to_byte_input(slots[0], kParams[0], buffer) || !to_uint64(slots[1], kParams[1], offset) ||
        !to_int32(slots[2], kParams[2], max_depth))
      return nullptr;
    Result<Ref> r = unpack(buffer.bytes(), offset, max_depth);
    if (!r) return raise(std::move(r).error());
    return r->release();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyMethodDef g_methods[] = {
    {"unpack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_unpack)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject*) {
  install_error_hooks();
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "travix_oracle", "", 0, g_methods, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace travix::oracle

PyMODINIT_FUNC PyInit_travix_oracle(void) { return PyModuleDef_Init(&travix::oracle::g_module); }
