/*
 * Decodes in two passes, first the buffer into a flat tree, then that tree into Python objects,
 * returned in a pair with the tree's end.
 */
#include "dec/unpack.hpp"

#include "dec/build.hpp"
#include "dec/decoder.hpp"

namespace travix {

Result<Ref> unpack(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::int32_t max_depth) {
  DecodedTree tree;
  TRAVIX_TRY(decode_buffer(buffer, offset, max_depth, tree));
  Ref value = TRAVIX_TRY(build_value(tree));
  Ref end = TRAVIX_TRY(created(PyLong_FromUnsignedLongLong(tree.end), "int"));
  Ref tuple = TRAVIX_TRY(created(PyTuple_New(2), "tuple"));
  // PyTuple_SET_ITEM steals the reference, so release() must give up ownership here.
  PyTuple_SET_ITEM(tuple.get(), 0, value.release());
  PyTuple_SET_ITEM(tuple.get(), 1, end.release());
  return tuple;
}

}  // namespace travix
