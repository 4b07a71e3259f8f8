// travix_oracle: the earlier two-pass decoder (a flat node array first, objects after), kept only to
// check the one-pass decoder against it. Test builds only; never installed.
//   unpack(buffer, offset, max_depth) -> (value, end), as travix.unpack was.
#include "oracle/build.hpp"
#include "oracle/decoder.hpp"
#include "pyapi/extension_module.hpp"
#include "pyapi/function.hpp"

namespace travix::oracle {
namespace {

Result<Ref> unpack(const ByteInput& buffer, std::uint64_t offset, std::int32_t max_depth) {
  DecodedTree tree;
  TRAVIX_TRY(decode_buffer(buffer.bytes(), offset, max_depth, tree));
  Ref value = TRAVIX_TRY(build_value(tree));
  Ref end = TRAVIX_TRY(created(PyLong_FromUnsignedLongLong(tree.end), "int"));
  Ref tuple = TRAVIX_TRY(created(PyTuple_New(2), "tuple"));
  PyTuple_SET_ITEM(tuple.get(), 0, value.release());
  PyTuple_SET_ITEM(tuple.get(), 1, end.release());
  return tuple;
}

constexpr Signature kUnpack{"unpack", {"buffer", "offset", "max_depth"}};

PyMethodDef g_functions[] = {function_def<kUnpack, unpack>()};

ExtensionModule g_module("travix_oracle", g_functions);

}  // namespace
}  // namespace travix::oracle

PyMODINIT_FUNC PyInit_travix_oracle(void) { return travix::oracle::g_module.init(); }
