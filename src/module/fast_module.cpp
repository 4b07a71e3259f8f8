// pytravix._fast: the decoder in its shared-text mode, for the companion module's load and loads. Its
// functions take the arguments of travix.unpack and travix.unpackf and raise what they raise; only
// repeated texts come back as one shared str.
#include "dec/unpack.hpp"
#include "fileio/interpreter_pace.hpp"
#include "module/functions.hpp"
#include "pyapi/extension_module.hpp"

namespace travix {
namespace {

Result<Ref> unpack_shared_text(const ByteInput& buffer, std::uint64_t offset, std::int32_t max_depth) {
  return unpack_shared(buffer.bytes(), offset, max_depth);
}

Result<Ref> unpackf_shared_text(std::int64_t fd, std::uint64_t offset, std::int32_t max_depth) {
  InterpreterPace pace;
  FileContents file = TRAVIX_TRY(FileContents::read(fd, pace));
  return unpack_shared(file.bytes(), offset, max_depth);
}

PyMethodDef g_functions[] = {
    function_def<kUnpack, unpack_shared_text>(),
    function_def<kUnpackf, unpackf_shared_text>(),
};

ExtensionModule g_module("pytravix._fast", g_functions);

}  // namespace
}  // namespace travix

PyMODINIT_FUNC PyInit__fast(void) { return travix::g_module.init(); }
