// The module's eleven functions: the Python signature of each (its one home; pytravix._fast takes
// unpack's and unpackf's from here), and their method definitions in registration order.
#pragma once

#include <span>

#include "pyapi/function.hpp"

namespace travix {

inline constexpr Signature kChecksum{"checksum", {"bts"}};
inline constexpr Signature kChecksumFile{"checksum_file", {"fd"}};
inline constexpr Signature kDecodeVarint{"decode_varint", {"buffer", "offset"}};
inline constexpr Signature kEncodeVarint{"encode_varint", {"number"}};
inline constexpr Signature kEncodeFloat{"encode_float", {"value"}};
inline constexpr Signature kPack{
    "pack", {"data", "protocol_version", "max_depth", "float_limit", "string_length_limit"}};
inline constexpr Signature kPackf{
    "packf", {"py_file", "data", "protocol_version", "max_depth", "float_limit", "string_length_limit"}};
inline constexpr Signature kUnpack{"unpack", {"buffer", "offset", "max_depth"}};
inline constexpr Signature kUnpackf{"unpackf", {"fd", "offset", "max_depth"}};
inline constexpr Signature kExplains{"explains", {"buffer", "offset", "max_depth"}};
inline constexpr Signature kExplain{"explain", {"file_descriptor", "py_file", "offset", "max_depth"}};

std::span<PyMethodDef> travix_functions() noexcept;

}  // namespace travix
