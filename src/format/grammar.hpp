// Facts of the stream grammar that every reader of a stream follows (the decoder and the explainer):
// the kind of value each type code yields, which values enter the three caches, how deep items may
// nest, and which parts make up a date-time.
#pragma once

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>

#include "format/variant.hpp"

namespace travix {

// String is also a type of the namespace; as a scoped enumerator it cannot clash, but -Wshadow still
// reports it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
enum class ValueKind : std::uint8_t {
  None,
  True,
  False,
  EmptyBytes,
  Bytes,
  Int,
  Float,
  String,
  DateTime,
  DateTimeOffset,
  DateTimeIana,
  List,
  Tuple,
  Set,
  Dict,
  Invalid,  // no value: a byte that is not a type code
};
#pragma GCC diagnostic pop

constexpr bool is_container(ValueKind k) noexcept { return k >= ValueKind::List && k <= ValueKind::Dict; }

namespace grammar_detail {

constexpr std::array<ValueKind, 256> make_kinds() {
  std::array<ValueKind, 256> t{};
  for (auto& k : t) k = ValueKind::Invalid;
  using V = Variant;
  auto set = [&t](V v, ValueKind k) { t[code(v)] = k; };
  set(V::None, ValueKind::None);
  set(V::True, ValueKind::True);
  set(V::False, ValueKind::False);
  set(V::FloatZero, ValueKind::Float);
  set(V::EmptyString, ValueKind::String);
  set(V::EmptyList, ValueKind::List);
  set(V::EmptyTuple, ValueKind::Tuple);
  set(V::EmptySet, ValueKind::Set);
  set(V::EmptyDict, ValueKind::Dict);
  set(V::IntZero, ValueKind::Int);
  set(V::PositiveInt, ValueKind::Int);
  set(V::NegativeInt, ValueKind::Int);
  set(V::Float, ValueKind::Float);
  set(V::String, ValueKind::String);
  set(V::List, ValueKind::List);
  set(V::Tuple, ValueKind::Tuple);
  set(V::Set, ValueKind::Set);
  set(V::Dict, ValueKind::Dict);
  set(V::EmptyBytes, ValueKind::EmptyBytes);
  set(V::Bytes, ValueKind::Bytes);
  for (unsigned c = code(V::OptFloatPos0); c <= code(V::OptFloatPos6); ++c) t[c] = ValueKind::Float;
  for (unsigned c = code(V::OptFloatNeg0); c <= code(V::OptFloatNeg6); ++c) t[c] = ValueKind::Float;
  set(V::DateTime, ValueKind::DateTime);
  set(V::DateTimeOffset, ValueKind::DateTimeOffset);
  set(V::DateTimeIana, ValueKind::DateTimeIana);
  set(V::StringCacheRef, ValueKind::String);
  set(V::FloatCacheRef, ValueKind::Float);
  set(V::IntCacheRef, ValueKind::Int);
  set(V::CompressedString, ValueKind::String);
  for (unsigned c = code(V::OptString1); c <= code(V::OptString15); ++c) t[c] = ValueKind::String;
  for (unsigned c = code(V::OptTuple2); c <= code(V::OptTuple5); ++c) t[c] = ValueKind::Tuple;
  for (unsigned c = code(V::OptInt1000); c <= code(V::OptInt100); ++c) t[c] = ValueKind::Int;
  for (unsigned c = code(V::OptList1); c <= code(V::OptList10); ++c) t[c] = ValueKind::List;
  return t;
}

inline constexpr std::array<ValueKind, 256> kKinds = make_kinds();

}  // namespace grammar_detail

// The kind of value that an item beginning with type code `c` yields (a cache reference yields the
// kind of its cache), or Invalid when `c` is no type code.
constexpr ValueKind kind_of_code(std::uint8_t c) noexcept { return grammar_detail::kKinds[c]; }

// Cache admission. Writer and reader offer every value of these items (and only these) in stream
// order, date-time parts included; each cache keeps the first kCacheCapacity values it admits.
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
// The refusal of a part of the wrong kind; `line` adds the line end that the explainer's messages
// carry.
constexpr const char* date_time_part_error(ValueKind k, unsigned part, bool line = false) noexcept {
  if (part == 0)
    return line ? "Unexpected type while parsing DateTime, expected Float\n"
                : "Unexpected type while parsing DateTime, expected Float";
  if (k == ValueKind::DateTimeOffset)
    return line ? "Unexpected type while parsing DateTime, expected Int\n"
                : "Unexpected type while parsing DateTime, expected Int";
  return line ? "Unexpected type while parsing DateTimeIana, expected String\n"
              : "Unexpected type while parsing DateTimeIana, expected String";
}

}  // namespace travix
