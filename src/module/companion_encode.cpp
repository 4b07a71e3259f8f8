// The companion's dump (dumps is module/companion_codec.cpp's, with the Encoder).
#include "enc/py_app_types.hpp"
#include "enc/py_encoder.hpp"
#include "enc/py_pack.hpp"
#include "module/companion.hpp"
#include "module/companion_errors.hpp"

namespace travix::companion {

namespace {

// Fills in the default for each option left out. The depth goes through depth_limit, so a negative
// max_depth ends here with its ValueError, while an omitted one becomes 0, no limit.
Result<PackOptions> options_of(std::optional<double> float_limit,
                               std::optional<std::int32_t> string_length_limit,
                               std::optional<std::int32_t> max_depth,
                               std::optional<std::uint8_t> protocol_version) {
  const std::int32_t depth = TRAVIX_TRY(depth_limit(max_depth));
  return PackOptions{protocol_version.value_or(kDefaultProtocolVersion), depth,
                     float_limit.value_or(kDefaultFloatLimit),
                     string_length_limit.value_or(kDefaultStringLengthLimit)};
}

// None and an absent hook both come out as null, and the pointer stays borrowed from the caller.
PyObject* given(PyObject* hook) noexcept { return hook == Py_None ? nullptr : hook; }

}  // namespace

Status dump(PyObject* obj, PyObject* fp, std::optional<double> float_limit,
            std::optional<std::int32_t> string_length_limit, std::optional<std::int32_t> max_depth,
            std::optional<std::uint8_t> protocol_version, PyObject* default_fn) {
  AppTypeCache app_types;  // one call's: a file's writes outweigh working the types out again
  EncoderHooks hooks;
  hooks.default_fn = given(default_fn);
  hooks.app_types = &app_types;
  // The options are checked before dump_to_file runs, so a refused max_depth leaves the file
  // untouched.
  const PackOptions options =
      TRAVIX_TRY(options_of(float_limit, string_length_limit, max_depth, protocol_version));
  Status s = dump_to_file(fp, obj, options, hooks);
  // hooks must still be alive here: encode_failure reads hooks.place to say where the value
  // stands.
  if (!s) return encode_failure(std::move(s).error(), hooks);
  return s;
}

}  // namespace travix::companion
