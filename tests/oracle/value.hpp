// The decoder's tree node. A decoded tree is one flat array of these in pre-order: a container node is
// followed by its children (a dict by key, value, key, value, ...), so the tree needs no allocation per
// node and is walked front to back without recursion. Text and byte payloads are views into the call's
// buffer, or into inflated text owned by the tree; both outlive the walk that builds the objects.
//
// A node is 16 bytes: the decoder writes one per item and the builder reads it back, so on large
// inputs the array is a good share of the memory traffic of a call.
#pragma once

#include <cstdint>
#include <type_traits>

#include "format/grammar.hpp"

namespace travix::oracle {

using ::travix::is_container;
using ::travix::ValueKind;

// Storage class of a text once it is a Python str, known from validation, so that the str can be
// made at its final size and kind in one step.
enum class TextClass : std::uint8_t {
  Ascii,   // every byte below 0x80: chars == len
  Latin1,  // largest code point below 0x100
  Ucs2,    // largest code point below 0x10000
  Ucs4,
  Long,  // longer than a node can say: left to the interpreter's own decoder
};

struct Value {
  // Bits of `flags`.
  static constexpr std::uint8_t kClassMask = 0x07;   // String: its TextClass
  static constexpr std::uint8_t kCacheEntry = 0x08;  // String: entered StringCache at index `slot`
  static constexpr std::uint8_t kCacheRef = 0x10;    // String: read through StringCacheRef `slot`
  static constexpr std::uint8_t kNested = 0x20;      // container: some child is a container with items
  static constexpr std::uint8_t kBig = 0x40;         // String, Bytes: payload in DecodedTree::big[big]
  static constexpr std::uint8_t kKey = 0x80;         // String: a dict key text, of key number `key`

  ValueKind kind;
  std::uint8_t flags;
  std::uint8_t slot;
  // Dict keys written in full (not through StringCacheRef) that have the same text share a key
  // number, so that the builder can give every such key after the first a copy of the first, hash
  // included. Numbers go to the first 255 distinct key texts of up to 16 bytes.
  std::uint8_t key;
  // String, Bytes without kBig: bytes of the payload. DateTimeOffset: the low 32 bits of the stored
  // offset, the only part that counts.
  std::uint32_t n32;
  union {
    std::int64_t i;            // Int
    double d;                  // Float, DateTime*: the timestamp
    const std::uint8_t* data;  // String, Bytes without kBig
    std::uint64_t big;         // String, Bytes with kBig
    std::uint64_t count;       // List, Tuple, Set: items; Dict: pairs
  };

  TextClass text() const noexcept { return static_cast<TextClass>(flags & kClassMask); }
  bool nested() const noexcept { return (flags & kNested) != 0; }
  std::int32_t offset() const noexcept { return static_cast<std::int32_t>(n32); }
};

static_assert(sizeof(Value) == 16);
static_assert(std::is_trivially_copyable_v<Value>);

// A payload too long for `n32`.
struct BigPayload {
  const std::uint8_t* data;
  std::uint64_t len;
};

}  // namespace travix::oracle
