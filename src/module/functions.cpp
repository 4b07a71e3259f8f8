// The boundary frame of every function: bind, convert in parameter order, run the work, build the
// result or raise the error value.
#include "module/functions.hpp"

#include <new>

#include "checksum/adler32.hpp"
#include "dec/unpack.hpp"
#include "enc/pack.hpp"
#include "fileio/file_contents.hpp"
#include "format/varint.hpp"
#include "module/args.hpp"
#include "module/errors.hpp"
#include "shadow/drivers.hpp"

namespace travix {

namespace {

#define TRAVIX_SIGNATURE(var, name, ...)                       \
  static constexpr const char* var##_params[] = {__VA_ARGS__}; \
  static constexpr FunctionSignature var { name, var##_params, sizeof(var##_params) / sizeof(const char*) }

PyObject* finish(Result<Ref>&& r) {
  if (!r) return raise(std::move(r).error());
  return r->release();
}

PyObject* finish_none(Status&& s) {
  if (!s) return raise(std::move(s).error());
  Py_RETURN_NONE;
}

PyObject* uint_result(std::uint64_t v) {
  PyObject* o = PyLong_FromUnsignedLongLong(v);
  if (!o) return raise(object_creation_failed("int"));
  return o;
}

PyObject* bytes_result(const void* p, std::size_t n) {
  PyObject* o = PyBytes_FromStringAndSize(static_cast<const char*>(p), static_cast<Py_ssize_t>(n));
  if (!o) return raise(object_creation_failed("bytes"));
  return o;
}

#define TRAVIX_BIND(sig, n) \
  PyObject* slots[n];       \
  if (!bind(sig, args, nargs, kwnames, slots)) return nullptr

#define TRAVIX_ARG(sig, i, conv, var) \
  if (!conv(slots[i], sig.params[i], var)) return nullptr

// Out of memory inside the engines surfaces as MemoryError rather than ending the process.
#define TRAVIX_FN(fn)                                                                        \
  PyObject* body_##fn(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);           \
  PyObject* py_##fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
    try {                                                                                    \
      return body_##fn(args, nargs, kwnames);                                                \
    } catch (const std::bad_alloc&) {                                                        \
      return PyErr_NoMemory();                                                               \
    }                                                                                        \
  }                                                                                          \
  PyObject* body_##fn(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

TRAVIX_SIGNATURE(sig_checksum, "checksum", "bts");
TRAVIX_FN(checksum) {
  TRAVIX_BIND(sig_checksum, 1);
  std::span<const std::uint8_t> bts;
  TRAVIX_ARG(sig_checksum, 0, to_bytes_view, bts);
  return uint_result(adler32(bts.data(), bts.size()));
}

TRAVIX_SIGNATURE(sig_checksum_file, "checksum_file", "fd");
TRAVIX_FN(checksum_file) {
  TRAVIX_BIND(sig_checksum_file, 1);
  std::int64_t fd;
  TRAVIX_ARG(sig_checksum_file, 0, to_int64, fd);
  auto sum = adler32_of_file(fd);
  if (!sum) return raise(std::move(sum).error());
  return uint_result(*sum);
}

TRAVIX_SIGNATURE(sig_decode_varint, "decode_varint", "buffer", "offset");
TRAVIX_FN(decode_varint) {
  TRAVIX_BIND(sig_decode_varint, 2);
  ByteInput buffer;
  std::uint64_t offset;
  TRAVIX_ARG(sig_decode_varint, 0, to_byte_input, buffer);
  TRAVIX_ARG(sig_decode_varint, 1, to_uint64, offset);
  auto v = read_var_int(buffer.bytes().data(), buffer.bytes().size(), offset);
  if (!v) return raise(std::move(v).error());
  PyObject* tuple = Py_BuildValue("(KI)", static_cast<unsigned long long>(v->value), v->len);
  if (!tuple) return raise(object_creation_failed("tuple"));
  return tuple;
}

TRAVIX_SIGNATURE(sig_encode_varint, "encode_varint", "number");
TRAVIX_FN(encode_varint) {
  TRAVIX_BIND(sig_encode_varint, 1);
  std::uint64_t number;
  TRAVIX_ARG(sig_encode_varint, 0, to_uint64, number);
  std::uint8_t out[kMaxVarIntLen];
  return bytes_result(out, write_var_int(number, out));
}

TRAVIX_SIGNATURE(sig_encode_float, "encode_float", "value");
TRAVIX_FN(encode_float) {
  TRAVIX_BIND(sig_encode_float, 1);
  double value;
  TRAVIX_ARG(sig_encode_float, 0, to_double, value);
  return finish(travix::encode_float(value));
}

TRAVIX_SIGNATURE(sig_pack, "pack", "data", "protocol_version", "max_depth", "float_limit",
                 "string_length_limit");
TRAVIX_FN(pack) {
  TRAVIX_BIND(sig_pack, 5);
  PackOptions o;
  TRAVIX_ARG(sig_pack, 1, to_uint8, o.protocol_version);
  TRAVIX_ARG(sig_pack, 2, to_int32, o.max_depth);
  TRAVIX_ARG(sig_pack, 3, to_double, o.float_limit);
  TRAVIX_ARG(sig_pack, 4, to_int32, o.string_length_limit);
  return finish(travix::pack(slots[0], o));
}

TRAVIX_SIGNATURE(sig_packf, "packf", "py_file", "data", "protocol_version", "max_depth", "float_limit",
                 "string_length_limit");
TRAVIX_FN(packf) {
  TRAVIX_BIND(sig_packf, 6);
  PackOptions o;
  TRAVIX_ARG(sig_packf, 2, to_uint8, o.protocol_version);
  TRAVIX_ARG(sig_packf, 3, to_int32, o.max_depth);
  TRAVIX_ARG(sig_packf, 4, to_double, o.float_limit);
  TRAVIX_ARG(sig_packf, 5, to_int32, o.string_length_limit);
  return finish_none(travix::packf(slots[0], slots[1], o));
}

TRAVIX_SIGNATURE(sig_unpack, "unpack", "buffer", "offset", "max_depth");
TRAVIX_FN(unpack) {
  TRAVIX_BIND(sig_unpack, 3);
  ByteInput buffer;
  std::uint64_t offset;
  std::int32_t max_depth;
  TRAVIX_ARG(sig_unpack, 0, to_byte_input, buffer);
  TRAVIX_ARG(sig_unpack, 1, to_uint64, offset);
  TRAVIX_ARG(sig_unpack, 2, to_int32, max_depth);
  return finish(travix::unpack(buffer.bytes(), offset, max_depth));
}

TRAVIX_SIGNATURE(sig_unpackf, "unpackf", "fd", "offset", "max_depth");
TRAVIX_FN(unpackf) {
  TRAVIX_BIND(sig_unpackf, 3);
  std::int64_t fd;
  std::uint64_t offset;
  std::int32_t max_depth;
  TRAVIX_ARG(sig_unpackf, 0, to_int64, fd);
  TRAVIX_ARG(sig_unpackf, 1, to_uint64, offset);
  TRAVIX_ARG(sig_unpackf, 2, to_int32, max_depth);
  auto file = FileContents::read(fd);
  if (!file) return raise(std::move(file).error());
  return finish(travix::unpack(file->bytes(), offset, max_depth));
}

TRAVIX_SIGNATURE(sig_explains, "explains", "buffer", "offset", "max_depth");
TRAVIX_FN(explains) {
  TRAVIX_BIND(sig_explains, 3);
  ByteInput buffer;
  std::uint64_t offset;
  std::int32_t max_depth;
  TRAVIX_ARG(sig_explains, 0, to_byte_input, buffer);
  TRAVIX_ARG(sig_explains, 1, to_uint64, offset);
  TRAVIX_ARG(sig_explains, 2, to_int32, max_depth);
  return finish(travix::explains(buffer.bytes(), offset, max_depth));
}

TRAVIX_SIGNATURE(sig_explain, "explain", "file_descriptor", "py_file", "offset", "max_depth");
TRAVIX_FN(explain) {
  TRAVIX_BIND(sig_explain, 4);
  std::int64_t fd;
  std::uint64_t offset;
  std::int32_t max_depth;
  TRAVIX_ARG(sig_explain, 0, to_int64, fd);
  TRAVIX_ARG(sig_explain, 2, to_uint64, offset);
  TRAVIX_ARG(sig_explain, 3, to_int32, max_depth);
  return finish_none(travix::explain(fd, slots[1], offset, max_depth));
}

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

#define TRAVIX_DEF(fn, sigtext) \
  {#fn, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_##fn)), kFlags, #fn sigtext "\n--\n\n"}

}  // namespace

PyMethodDef g_functions[kFunctionCount] = {
    TRAVIX_DEF(checksum, "(bts)"),
    TRAVIX_DEF(checksum_file, "(fd)"),
    TRAVIX_DEF(decode_varint, "(buffer, offset)"),
    TRAVIX_DEF(encode_varint, "(number)"),
    TRAVIX_DEF(encode_float, "(value)"),
    TRAVIX_DEF(pack, "(data, protocol_version, max_depth, float_limit, string_length_limit)"),
    TRAVIX_DEF(packf, "(py_file, data, protocol_version, max_depth, float_limit, string_length_limit)"),
    TRAVIX_DEF(unpack, "(buffer, offset, max_depth)"),
    TRAVIX_DEF(unpackf, "(fd, offset, max_depth)"),
    TRAVIX_DEF(explains, "(buffer, offset, max_depth)"),
    TRAVIX_DEF(explain, "(file_descriptor, py_file, offset, max_depth)"),
};

}  // namespace travix
