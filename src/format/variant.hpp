// The one-byte type code that begins every item of a stream: the single definition shared by the
// encoder and the three readers (the decoder, the explainer, the framer).
//
// Naming: the type is `Variant`, after the format's own name for the code; the code byte of one item,
// as a variable or parameter, is called its tag (`std::uint8_t tag`), and the messages and trace lines
// say "tag" too (the UnknownTag fault of format/fault.hpp, "[Tag 12 / 0xC]"). A tag and a Variant are
// the same byte.
#pragma once

#include <array>
#include <cstdint>

namespace travix {

// Some codes share their names with types of the namespace (String); as scoped enumerators they
// cannot clash, but -Wshadow still reports them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
enum class Variant : std::uint8_t {
  None = 0,
  True = 1,
  False = 2,
  FloatZero = 3,
  EmptyString = 4,
  EmptyList = 5,
  EmptyTuple = 6,
  EmptySet = 7,
  EmptyDict = 8,
  IntZero = 9,
  PositiveInt = 10,
  NegativeInt = 11,
  Float = 12,
  String = 13,
  List = 14,
  Tuple = 15,
  Set = 16,
  Dict = 17,
  EmptyBytes = 18,
  Bytes = 19,
  OptFloatPos0 = 20,
  OptFloatPos1,
  OptFloatPos2,
  OptFloatPos3,
  OptFloatPos4,
  OptFloatPos5,
  OptFloatPos6 = 26,
  DateTime = 27,
  DateTimeOffset = 28,
  DateTimeIana = 29,
  OptFloatNeg0 = 30,
  OptFloatNeg1,
  OptFloatNeg2,
  OptFloatNeg3,
  OptFloatNeg4,
  OptFloatNeg5,
  OptFloatNeg6 = 36,
  StringCacheRef = 37,
  FloatCacheRef = 38,
  IntCacheRef = 39,
  CompressedString = 40,
  OptString1 = 41,
  OptString15 = 55,
  OptTuple2 = 56,
  OptTuple5 = 59,
  OptInt1000 = 60,
  OptInt1 = 61,
  OptInt13 = 73,
  OptInt15 = 74,
  OptInt20 = 75,
  OptInt24 = 76,
  OptInt50 = 77,
  OptInt100 = 78,
  OptList1 = 81,
  OptList10 = 90,
};
#pragma GCC diagnostic pop

constexpr std::uint8_t code(Variant v) noexcept { return static_cast<std::uint8_t>(v); }

// Codes 0 to 78 and 81 to 90 are valid; 79, 80 and 91 to 255 are not: the decoder and the explainer
// report such a byte as the UnknownTag fault (format/fault.hpp), the framer calls the stream malformed.
constexpr bool is_variant(std::uint8_t b) noexcept { return b <= 78 || (b >= 81 && b <= 90); }

// Small integers with a one-byte code: 0 (IntZero), 1..13, 15, 20, 24, 50, 100, 1000.
// Returns the code, or 0xFF when the value has none.
constexpr std::uint8_t small_int_code(std::int64_t v) noexcept {
  if (v >= 1 && v <= 13) return static_cast<std::uint8_t>(60 + v);
  switch (v) {
    case 0:
      return code(Variant::IntZero);
    case 15:
      return code(Variant::OptInt15);
    case 20:
      return code(Variant::OptInt20);
    case 24:
      return code(Variant::OptInt24);
    case 50:
      return code(Variant::OptInt50);
    case 100:
      return code(Variant::OptInt100);
    case 1000:
      return code(Variant::OptInt1000);
    default:
      return 0xFF;
  }
}

// The integer of a one-byte integer code 60..78.
constexpr std::int64_t small_int_value(std::uint8_t c) noexcept {
  constexpr std::array<std::int16_t, 19> table = {1000, 1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                  10,   11, 12, 13, 15, 20, 24, 50, 100};
  return table[static_cast<std::size_t>(c - 60)];
}

// Powers of ten of the scaled float forms, exact as doubles.
inline constexpr double kPow10[7] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0, 1000000.0};

// The short forms: a count carried by the code, for the writer (count to code) and the readers (code to
// count). Strings of 1 to 15 bytes, tuples of 2 to 5 items, lists of 1 to 10 items.
constexpr std::uint8_t opt_string_code(std::uint64_t len) noexcept {
  return static_cast<std::uint8_t>(code(Variant::OptString1) - 1 + len);
}
constexpr unsigned opt_string_len(std::uint8_t c) noexcept { return c - (code(Variant::OptString1) - 1u); }
constexpr std::uint8_t opt_tuple_code(std::uint64_t n) noexcept {
  return static_cast<std::uint8_t>(code(Variant::OptTuple2) - 2 + n);
}
constexpr unsigned opt_tuple_len(std::uint8_t c) noexcept { return c - (code(Variant::OptTuple2) - 2u); }
constexpr std::uint8_t opt_list_code(std::uint64_t n) noexcept {
  return static_cast<std::uint8_t>(code(Variant::OptList1) - 1 + n);
}
constexpr unsigned opt_list_len(std::uint8_t c) noexcept { return c - (code(Variant::OptList1) - 1u); }

// Cache limits shared by writer and reader.
inline constexpr unsigned kCacheCapacity = 255;
inline constexpr std::uint64_t kStringCacheMaxLen = 250;
inline constexpr std::uint64_t kIntCacheMinMagnitude = 16384;

}  // namespace travix
