// The module's functions, each a plain function of its converted arguments (pyapi/function.hpp makes
// the C entry points): the work, and the value it returns or the error it fails with.
#include "module/functions.hpp"

#include "checksum/adler32.hpp"
#include "dec/py_unpack.hpp"
#include "enc/py_pack.hpp"
#include "fileio/py_interpreter_pace.hpp"
#include "format/varint.hpp"
#include "shadow/py_drivers.hpp"

namespace travix {

// The Python names are those of the signatures in functions.hpp.
namespace entry {

// The parameter type decides what Python may pass: a span admits bytes objects only and views them
// in place, so a bytearray raises TypeError here, while the functions below that take ByteInput
// also accept other byte buffers and sequences of ints from 0 to 255.
Result<Ref> checksum(std::span<const std::uint8_t> bts) {
  return created(PyLong_FromUnsignedLongLong(adler32(bts.data(), bts.size())), "int");
}

Result<Ref> checksum_file(std::int64_t fd) {
  InterpreterPace pace;
  std::uint32_t sum = TRAVIX_TRY(adler32_of_file(fd, pace));
  return created(PyLong_FromUnsignedLongLong(sum), "int");
}

Result<Ref> decode_varint(const ByteInput& buffer, std::uint64_t offset) {
  VarInt v = TRAVIX_TRY(read_var_int(buffer.bytes().data(), buffer.bytes().size(), offset));
  return created(Py_BuildValue("(KI)", static_cast<unsigned long long>(v.value), v.len), "tuple");
}

Result<Ref> encode_varint(std::uint64_t number) {
  std::uint8_t out[kMaxVarIntLen];
  std::size_t n = write_var_int(number, out);
  // Only the first n bytes of the array are copied into the new object, so the array may live on
  // the stack.
  return created(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out), static_cast<Py_ssize_t>(n)),
                 "bytes");
}

// The qualified name is needed: a plain encode_float would find this very function and recurse
// without end.
Result<Ref> encode_float(double value) { return travix::encode_float(value); }

Result<Ref> pack(PyObject* data, std::uint8_t protocol_version, std::int32_t max_depth, double float_limit,
                 std::int32_t string_length_limit) {
  // The options are filled by position, so their order here must stay that of the struct's fields;
  // max_depth and string_length_limit share a type, and swapping them would still compile.
  return travix::pack(data, {protocol_version, max_depth, float_limit, string_length_limit});
}

Status packf(PyObject* py_file, PyObject* data, std::uint8_t protocol_version, std::int32_t max_depth,
             double float_limit, std::int32_t string_length_limit) {
  return travix::packf(py_file, data, {protocol_version, max_depth, float_limit, string_length_limit});
}

Result<Ref> unpack(const ByteInput& buffer, std::uint64_t offset, std::int32_t max_depth) {
  return travix::unpack(buffer.bytes(), offset, max_depth);
}

Result<Ref> unpackf(std::int64_t fd, std::uint64_t offset, std::int32_t max_depth) {
  InterpreterPace pace;
  FileContents file = TRAVIX_TRY(FileContents::read(fd, pace));
  // `file` must outlive this call, which reads its bytes. The offset counts within the contents
  // already read.
  return travix::unpack(file.bytes(), offset, max_depth);
}

Result<Ref> explains(const ByteInput& buffer, std::uint64_t offset, std::int32_t max_depth) {
  return travix::explains(buffer.bytes(), offset, max_depth);
}

Status explain(std::int64_t file_descriptor, PyObject* py_file, std::uint64_t offset,
               std::int32_t max_depth) {
  return travix::explain(file_descriptor, py_file, offset, max_depth);
}

}  // namespace entry

namespace {

// Each entry pairs a signature with its function, whose parameters must keep the order of the
// signature's names. No null entry closes the array: its length travels in the span returned
// below.
PyMethodDef g_functions[] = {
    function_def<kChecksum, entry::checksum>(),
    function_def<kChecksumFile, entry::checksum_file>(),
    function_def<kDecodeVarint, entry::decode_varint>(),
    function_def<kEncodeVarint, entry::encode_varint>(),
    function_def<kEncodeFloat, entry::encode_float>(),
    function_def<kPack, entry::pack>(),
    function_def<kPackf, entry::packf>(),
    function_def<kUnpack, entry::unpack>(),
    function_def<kUnpackf, entry::unpackf>(),
    function_def<kExplains, entry::explains>(),
    function_def<kExplain, entry::explain>(),
};

}  // namespace

std::span<PyMethodDef> travix_functions() noexcept { return g_functions; }

}  // namespace travix
