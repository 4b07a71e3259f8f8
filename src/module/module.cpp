// The travix extension module.
#include "module/functions.hpp"
#include "pyapi/extension_module.hpp"

namespace travix {
namespace {

ExtensionModule g_module("travix", travix_functions());

}  // namespace
}  // namespace travix

PyMODINIT_FUNC PyInit_travix(void) { return travix::g_module.init(); }
