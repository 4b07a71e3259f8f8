// Facts of the stream grammar that every reader of a stream follows (the decoder, the explainer and the
// framer), beyond the description of each item (format/item_codes.hpp): which values enter the three
// caches, how deep items may nest, and which parts make up a date-time.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>

#include "format/fault.hpp"
#include "format/item_codes.hpp"
#include "format/variant.hpp"

namespace travix {

// Cache admission. Writer and reader offer every value of the items whose code is marked `offered`
// (format/item_codes.hpp), and only these, in stream order, date-time parts included; each cache keeps
// the first kCacheCapacity values it admits.
//   integers: PositiveInt and NegativeInt items whose magnitude, as a signed 64-bit value, is at
//             least kIntCacheMinMagnitude (-2^63 has none and never enters);
//   floats:   Float and scaled-float items whose value is finite;
//   strings:  String, CompressedString and short-form string items whose text (inflated, for a
//             compressed one) is at most kStringCacheMaxLen bytes long.
constexpr bool int_enters_cache(std::int64_t v) noexcept {
  return v != INT64_MIN && (v >= static_cast<std::int64_t>(kIntCacheMinMagnitude) ||
                            v <= -static_cast<std::int64_t>(kIntCacheMinMagnitude));
}
inline bool float_enters_cache(double v) noexcept { return std::isfinite(v); }
constexpr bool string_enters_cache(std::uint64_t text_len) noexcept { return text_len <= kStringCacheMaxLen; }

// Depth. The top item is at level 1 and the items of a container one level below it; a date-time's
// parts are at the date-time's own level. With a limit, no item may be deeper than it: a container
// with items at the limit's level is refused.
//
// Two forms of the limit travel through the code, told apart by name and type: `std::int32_t
// max_depth` is the argument as the caller gave it (0 or less: no limit), `std::uint32_t limit` the
// normalised one that depth_limit() makes of it (0: no limit), which the walks compare levels with.
constexpr std::uint32_t depth_limit(std::int32_t max_depth) noexcept {
  return max_depth > 0 ? static_cast<std::uint32_t>(max_depth) : 0;  // 0: no limit
}
constexpr bool level_allowed(std::uint64_t level, std::uint32_t limit) noexcept {
  return limit == 0 || level <= limit;
}
// The same rule counted in containers: how many containers with items may be open at once around an
// item (those at levels 1 to limit - 1), or UINT64_MAX without a limit.
constexpr std::uint64_t open_containers_allowed(std::uint32_t limit) noexcept {
  return limit == 0 ? UINT64_MAX : limit - 1;
}

// Date-times. The parts follow the date-time's code as items of their own: the timestamp, which must
// be a Float; then, for DateTimeOffset, the offset in seconds, an Int of which only the low 32 bits
// count (as a signed number); for DateTimeIana, the zone key, a String. A part of another kind is
// refused once that part has been read whole.
constexpr unsigned date_time_parts(ValueKind k) noexcept { return k == ValueKind::DateTime ? 1u : 2u; }
constexpr ValueKind date_time_part_kind(ValueKind k, unsigned part) noexcept {
  return part == 0 ? ValueKind::Float : k == ValueKind::DateTimeOffset ? ValueKind::Int : ValueKind::String;
}
constexpr std::int32_t date_time_offset(std::int64_t part) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(part)));
}
// The cache faults of a reference into the cache of kind k (Int, Float or String).
constexpr Fault missing_cache_index_fault(ValueKind k) noexcept {
  return k == ValueKind::Int     ? Fault::IntCacheIndexMissing
         : k == ValueKind::Float ? Fault::FloatCacheIndexMissing
                                 : Fault::StringCacheIndexMissing;
}
constexpr Fault cache_miss_fault(ValueKind k) noexcept {
  return k == ValueKind::Int     ? Fault::IntCacheMiss
         : k == ValueKind::Float ? Fault::FloatCacheMiss
                                 : Fault::StringCacheMiss;
}

// The refusal of a part of the wrong kind.
constexpr Fault date_time_part_fault(ValueKind k, unsigned part) noexcept {
  return part == 0                        ? Fault::TimestampNotFloat
         : k == ValueKind::DateTimeOffset ? Fault::OffsetNotInt
                                          : Fault::ZoneNotString;
}

}  // namespace travix
