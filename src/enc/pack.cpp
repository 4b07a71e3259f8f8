#include "enc/pack.hpp"

namespace travix {

Result<Ref> pack(PyObject*, const PackOptions&) {
  return Error::text(ErrorKind::NotImplemented, "pack is not implemented yet");
}

Status packf(PyObject*, PyObject*, const PackOptions&) {
  return Error::text(ErrorKind::NotImplemented, "packf is not implemented yet");
}

Result<Ref> encode_float(double) {
  return Error::text(ErrorKind::NotImplemented, "encode_float is not implemented yet");
}

}  // namespace travix
