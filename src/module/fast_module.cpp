// pytravix._fast: the companion's dumps, dump, loads and load (module/companion.hpp), its Encoder,
// Decoder and Unpacker, its two exception classes, and what its Python half builds on; explain_summary
// is the explainer's tally of a stream, for `travix explain --summary`.
#include "module/companion.hpp"
#include "module/companion_codec.hpp"
#include "module/companion_docs.hpp"
#include "module/companion_errors.hpp"
#include "pyapi/args.hpp"
#include "pyapi/extension_module.hpp"
#include "shadow/py_drivers.hpp"

namespace travix {
namespace {

inline constexpr Signature kExplainSummary{"explain_summary", {"buffer", "offset", "max_depth"}};

// explain_summary(buffer, offset, max_depth): what the stream is made of, for `travix explain
// --summary` (shadow/py_drivers.hpp).
Result<Ref> explain_summary_of(const ByteInput& buffer, std::uint64_t offset, std::int32_t max_depth) {
  return explain_summary(buffer.bytes(), offset, max_depth);
}

// The module's attributes beside its functions: the classes, and the defaults of the options as pytravix
// exports them.
int add_attributes(PyObject* module) {
  if (companion::add_error_classes(module) < 0 || companion::add_codec_types(module) < 0 ||
      companion::add_unpacker(module) < 0)
    return -1;
  if (PyModule_Add(module, "DEFAULT_FLOAT_LIMIT", PyLong_FromDouble(companion::kDefaultFloatLimit)) < 0 ||
      PyModule_AddIntConstant(module, "DEFAULT_STRING_LENGTH_LIMIT", companion::kDefaultStringLengthLimit) <
          0 ||
      PyModule_AddIntConstant(module, "PROTOCOL_VERSION", companion::kDefaultProtocolVersion) < 0)
    return -1;
  return 0;
}

PyMethodDef g_functions[] = {
    bound_function_def<companion::kDumps, companion::dumps_in, companion::kDumpsDoc>(),
    bound_function_def<companion::kDumpsExact, companion::dumps_exact_in>(),
    function_def<companion::kDump, companion::dump, companion::kDumpDoc>(),
    bound_function_def<companion::kLoads, companion::loads_in, companion::kLoadsDoc>(),
    bound_function_def<companion::kLoad, companion::load_in, companion::kLoadDoc>(),
    function_def<companion::kRefuseNonBlocking, companion::refuse_non_blocking_file>(),
    companion::key_cache_size_def(),
    function_def<kExplainSummary, explain_summary_of>(),
};

ExtensionModule g_module("pytravix._fast", g_functions, add_attributes, companion::kCodecModuleState);

}  // namespace
}  // namespace travix

PyMODINIT_FUNC PyInit__fast(void) { return travix::g_module.init(); }
