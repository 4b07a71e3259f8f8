// The companion's functions (pytravix.dumps, dump, loads, load): travix's engines with the
// conventions of json and pickle (keyword options with defaults, two exception classes, records read
// one by one) and the caller's hooks (default, object_hook), at the cost of a call of travix's own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "format/framer.hpp"
#include "pyapi/args.hpp"
#include "pyapi/function.hpp"

namespace travix {
class KeyCache;
struct TypePlan;
}  // namespace travix

namespace travix::companion {

// The options of the entry points, each parameter with its default written once: the signatures
// below are made of them, and the defaults the functions apply are read from them (pytravix exports
// them as DEFAULT_FLOAT_LIMIT, DEFAULT_STRING_LENGTH_LIMIT and PROTOCOL_VERSION).
inline constexpr char kFloatLimitParam[] = "float_limit=2251799813685248";  // 2**51
inline constexpr char kStringLengthLimitParam[] = "string_length_limit=0";
inline constexpr char kMaxDepthParam[] = "max_depth=0";
inline constexpr char kProtocolVersionParam[] = "protocol_version=1";
inline constexpr char kDefaultParam[] = "default=None";
inline constexpr char kObjectHookParam[] = "object_hook=None";
inline constexpr char kTypeParam[] = "type=None";
inline constexpr char kForbidUnknownParam[] = "forbid_unknown_fields=False";

// The whole number after the '=' of a parameter with a default.
constexpr std::uint64_t default_of(const char* param) {
  while (*param != '=') ++param;
  std::uint64_t v = 0;
  for (++param; *param; ++param) v = v * 10 + static_cast<std::uint64_t>(*param - '0');
  return v;
}

inline constexpr double kDefaultFloatLimit = static_cast<double>(default_of(kFloatLimitParam));
inline constexpr std::int32_t kDefaultStringLengthLimit =
    static_cast<std::int32_t>(default_of(kStringLengthLimitParam));
inline constexpr std::uint8_t kDefaultProtocolVersion =
    static_cast<std::uint8_t>(default_of(kProtocolVersionParam));
static_assert(kDefaultFloatLimit == 2251799813685248.0 && default_of(kMaxDepthParam) == 0);

inline constexpr Signature kDumps{"dumps",
                                  {"obj", "*", kFloatLimitParam, kStringLengthLimitParam, kMaxDepthParam,
                                   kProtocolVersionParam, kDefaultParam}};
inline constexpr Signature kDump{"dump",
                                 {"obj", "fp", "*", kFloatLimitParam, kStringLengthLimitParam, kMaxDepthParam,
                                  kProtocolVersionParam, kDefaultParam}};
inline constexpr Signature kLoads{
    "loads", {"data", "*", kMaxDepthParam, kObjectHookParam, kTypeParam, kForbidUnknownParam}};
inline constexpr Signature kLoad{
    "load", {"fp", "*", kMaxDepthParam, kObjectHookParam, kTypeParam, kForbidUnknownParam}};

// What a record is built with: the caller's object hook (null: none), the interpreter's cache of
// short keys (null: none) and the plan of the type it is decoded as (null: untyped).
struct Building {
  PyObject* object_hook = nullptr;
  KeyCache* keys = nullptr;
  const TypePlan* plan = nullptr;
};

// TypeError for an object hook given with a type, which builds every dict itself.
Status refuse_hook_with_type(PyObject* object_hook, PyObject* type);

Status dump(PyObject* obj, PyObject* fp, std::optional<double> float_limit,
            std::optional<std::int32_t> string_length_limit, std::optional<std::int32_t> max_depth,
            std::optional<std::uint8_t> protocol_version, PyObject* default_fn);
// loads and load with what their records are built with.
Result<Ref> loads(const BytesLike& data, std::optional<std::int32_t> max_depth, const Building& how);
Result<Ref> load(PyObject* fp, std::optional<std::int32_t> max_depth, const Building& how);
// load bound to the module (for its plans of types).
Result<Ref> load_in(PyObject* module, PyObject* fp, std::optional<std::int32_t> max_depth,
                    PyObject* object_hook, PyObject* type, PyObject* forbid_unknown_fields);

// The first error of the stream `bytes` that `framer` called malformed, as unpack reports it for the
// whole stream.
Error malformed(const Framer& framer, std::span<const std::uint8_t> bytes, std::int32_t max_depth);

// The value of the one stream that `bytes` hold, its protocol byte first, with repeated texts
// shared (and short keys from `how.keys`, when given); by the type's plan when there is one, or
// through the object hook when there is one, whose exception comes back marked the caller's
// (Error::is_callers), as does a ValidationError.
Result<Ref> decode_record(std::span<const std::uint8_t> bytes, std::int32_t max_depth, const Building& how);

// Refuses (io.UnsupportedOperation, naming `function`) a file whose reads do not wait for the bytes
// and that cannot seek: a record read in part could neither be returned nor put back.
Status refuse_non_blocking(PyObject* fp, const char* function);
// The same for a file whose descriptor the caller has already asked for.
Status refuse_non_blocking(PyObject* fp, int fd, const char* function);
// BlockingIOError for a read of a record that would block, with the `lost` bytes of the record read so
// far that cannot be put back (0: none, or the file can seek).
Error would_block(std::size_t lost);
// The same as a function of the module, for the companion's iter_load (`function`: a str).
Status refuse_non_blocking_file(PyObject* fp, PyObject* function);
inline constexpr Signature kRefuseNonBlocking{"refuse_non_blocking", {"fp", "function"}};

// The exception for the record `record` that the end of the input cuts short ("{where} ends inside
// a record, N bytes into it: ..."), or EOFError when it is empty; returned, not raised.
Result<Ref> end_of_records(std::span<const std::uint8_t> record, std::int32_t max_depth, const char* where);

// Adds the Unpacker class to the module: 0, or -1 with an exception raised.
int add_unpacker(PyObject* module);

}  // namespace travix::companion
