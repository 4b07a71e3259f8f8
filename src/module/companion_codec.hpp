// The companion's codec objects, pytravix.Encoder and pytravix.Decoder, and what dumps and loads
// share with them: options converted once, in the object, and the state a call needs kept for the
// next one. Both are heap types of pytravix._fast, made per module object, whose state (per
// interpreter) also holds the cache of short dict keys that every companion decode takes keys from.
//
// Free of the GIL: an object is immutable once made (options and hooks set by its constructor, and
// only visited by the collector); the encoder state a call needs is claimed from the object with an
// atomic exchange and given back after the call, so that a call on another thread (or a re-entrant
// one, from `default`) that finds none makes its own.
#pragma once

#include <optional>

#include "module/companion.hpp"
#include "pyapi/extension_module.hpp"

namespace travix::companion {

// The state of pytravix._fast, for its module definition.
extern const ExtensionModule::State kCodecModuleState;

// Adds Encoder and Decoder to the module and sets up its state: 0, or -1 with an exception raised.
int add_codec_types(PyObject* module);

// dumps and loads, bound to the module (for its state).
Result<Ref> dumps_in(PyObject* module, PyObject* obj, std::optional<double> float_limit,
                     std::optional<std::int32_t> string_length_limit, std::optional<std::int32_t> max_depth,
                     std::optional<std::uint8_t> protocol_version, PyObject* default_fn);
Result<Ref> loads_in(PyObject* module, const BytesLike& data, std::optional<std::int32_t> max_depth,
                     PyObject* object_hook, PyObject* type, PyObject* forbid_unknown_fields);

// dumps_exact(obj, default): dumps(obj, default=default) with the other options at their defaults,
// but the application types that dumps writes as plain items (dataclasses, Enums, UUIDs, ...) go to
// `default` like any other value the format lacks: for pytravix.dask, whose frames must give back
// values of the types they were given.
inline constexpr Signature kDumpsExact{"dumps_exact", {"obj", "default"}};
Result<Ref> dumps_exact_in(PyObject* module, PyObject* obj, PyObject* default_fn);

// The cache of short dict keys of the module's interpreter, which lives as long as the module.
KeyCache* key_cache_of(PyObject* module) noexcept;

// The module's plans of types (a dict), without or with unknown fields refused.
PyObject* plan_cache_of(PyObject* module, bool forbid_unknown) noexcept;

// key_cache_size(): how many short keys the module's cache holds (for the tests of its bound).
PyMethodDef key_cache_size_def() noexcept;

}  // namespace travix::companion
