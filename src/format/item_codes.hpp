// One description of the items, per type code: the kind of value an item yields, the shape of what
// follows its code, the count that a short form carries, and whether its value is offered to a cache.
// The three readers of a stream (the decoder, the explainer, the framer) and the writer's short forms
// (format/variant.hpp) follow it.
#pragma once

#include <array>
#include <cstdint>

#include "format/variant.hpp"

namespace travix {

// The kind of value of an item, and with it the one enum of container kinds (List to Dict) and of
// date-time kinds that the readers use for what they have open.
//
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
constexpr bool is_date_time(ValueKind k) noexcept {
  return k >= ValueKind::DateTime && k <= ValueKind::DateTimeIana;
}

// What follows the code of an item.
enum class Payload : std::uint8_t {
  Nothing,       // the code is the whole item
  InCode,        // the code is the whole item and names a small integer (small_int_value)
  Magnitude,     // a var_int: the integer's magnitude, its sign in the code
  Scaled,        // a var_int: the float's magnitude times 10^short_len, its sign in the code
  Float8,        // 8 bytes: an IEEE 754 double, big-endian
  SizedText,     // a var_int length, then that many bytes of UTF-8
  DeflatedText,  // a var_int length, then that many bytes of a zlib stream of UTF-8
  ShortText,     // short_len bytes of UTF-8
  SizedBytes,    // a var_int length, then that many bytes
  Count,         // a var_int count, then that many items (pairs, for a dict)
  ShortCount,    // short_len items
  Parts,         // the date-time's parts, items of their own (format/grammar.hpp)
  CacheIndex,    // one byte: an index into the cache of the item's kind
  Invalid,       // not a type code
};

struct ItemCode {
  ValueKind kind = ValueKind::Invalid;
  Payload payload = Payload::Invalid;
  std::uint8_t short_len = 0;  // ShortText: bytes; ShortCount: items; Scaled: decimal places
  bool offered = false;        // the value is offered to the cache of its kind (format/grammar.hpp)
};

namespace item_codes_detail {

constexpr std::array<ItemCode, 256> make_item_codes() {
  std::array<ItemCode, 256> t{};
  using V = Variant;
  using K = ValueKind;
  using P = Payload;
  auto set = [&t](V v, K k, P p, bool offered = false) { t[code(v)] = ItemCode{k, p, 0, offered}; };
  set(V::None, K::None, P::Nothing);
  set(V::True, K::True, P::Nothing);
  set(V::False, K::False, P::Nothing);
  set(V::FloatZero, K::Float, P::Nothing);
  set(V::EmptyString, K::String, P::Nothing);
  set(V::EmptyList, K::List, P::Nothing);
  set(V::EmptyTuple, K::Tuple, P::Nothing);
  set(V::EmptySet, K::Set, P::Nothing);
  set(V::EmptyDict, K::Dict, P::Nothing);
  set(V::IntZero, K::Int, P::Nothing);
  set(V::EmptyBytes, K::EmptyBytes, P::Nothing);
  set(V::PositiveInt, K::Int, P::Magnitude, true);
  set(V::NegativeInt, K::Int, P::Magnitude, true);
  set(V::Float, K::Float, P::Float8, true);
  set(V::String, K::String, P::SizedText, true);
  set(V::CompressedString, K::String, P::DeflatedText, true);
  set(V::Bytes, K::Bytes, P::SizedBytes);
  set(V::List, K::List, P::Count);
  set(V::Tuple, K::Tuple, P::Count);
  set(V::Set, K::Set, P::Count);
  set(V::Dict, K::Dict, P::Count);
  set(V::DateTime, K::DateTime, P::Parts);
  set(V::DateTimeOffset, K::DateTimeOffset, P::Parts);
  set(V::DateTimeIana, K::DateTimeIana, P::Parts);
  set(V::StringCacheRef, K::String, P::CacheIndex);
  set(V::FloatCacheRef, K::Float, P::CacheIndex);
  set(V::IntCacheRef, K::Int, P::CacheIndex);
  for (unsigned places = 0; places <= 6; ++places) {
    t[code(V::OptFloatPos0) + places] =
        ItemCode{K::Float, P::Scaled, static_cast<std::uint8_t>(places), true};
    t[code(V::OptFloatNeg0) + places] =
        ItemCode{K::Float, P::Scaled, static_cast<std::uint8_t>(places), true};
  }
  for (unsigned c = code(V::OptString1); c <= code(V::OptString15); ++c)
    t[c] = ItemCode{K::String, P::ShortText,
                    static_cast<std::uint8_t>(opt_string_len(static_cast<std::uint8_t>(c))), true};
  for (unsigned c = code(V::OptTuple2); c <= code(V::OptTuple5); ++c)
    t[c] = ItemCode{K::Tuple, P::ShortCount,
                    static_cast<std::uint8_t>(opt_tuple_len(static_cast<std::uint8_t>(c)))};
  for (unsigned c = code(V::OptList1); c <= code(V::OptList10); ++c)
    t[c] = ItemCode{K::List, P::ShortCount,
                    static_cast<std::uint8_t>(opt_list_len(static_cast<std::uint8_t>(c)))};
  for (unsigned c = code(V::OptInt1000); c <= code(V::OptInt100); ++c) t[c] = ItemCode{K::Int, P::InCode};
  return t;
}

inline constexpr std::array<ItemCode, 256> kItemCodes = make_item_codes();

// The short forms' two directions agree, and the table knows exactly the codes of the format.
constexpr bool short_forms_agree() {
  for (unsigned n = 1; n <= 15; ++n)
    if (kItemCodes[opt_string_code(n)].short_len != n) return false;
  for (unsigned n = 2; n <= 5; ++n)
    if (kItemCodes[opt_tuple_code(n)].short_len != n ||
        kItemCodes[opt_tuple_code(n)].kind != ValueKind::Tuple)
      return false;
  for (unsigned n = 1; n <= 10; ++n)
    if (kItemCodes[opt_list_code(n)].short_len != n || kItemCodes[opt_list_code(n)].kind != ValueKind::List)
      return false;
  for (unsigned c = 0; c < 256; ++c)
    if ((kItemCodes[c].payload != Payload::Invalid) != is_variant(static_cast<std::uint8_t>(c))) return false;
  return true;
}
static_assert(short_forms_agree());

}  // namespace item_codes_detail

constexpr const ItemCode& item_code(std::uint8_t c) noexcept { return item_codes_detail::kItemCodes[c]; }

// The kind of value that an item beginning with type code `c` yields (a cache reference yields the
// kind of its cache), or Invalid when `c` is no type code.
constexpr ValueKind kind_of_code(std::uint8_t c) noexcept { return item_code(c).kind; }

}  // namespace travix
