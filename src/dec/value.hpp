// The decoder's tree node. A decoded tree is one flat array of these in pre-order: a container node is
// followed by its children (a dict by key, value, key, value, ...), so the tree needs no allocation per
// node and is walked front to back without recursion. Text and byte payloads are views into the call's
// buffer, or into inflated text owned by the tree; both outlive the walk that builds the objects.
#pragma once

#include <cstdint>
#include <type_traits>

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
  DateTime,        // timestamp in `d`
  DateTimeOffset,  // timestamp in `d`, offset in seconds in `offset`
  DateTimeIana,    // timestamp in `d`; the zone key is the String node that follows
  List,
  Tuple,
  Set,
  Dict,
};
#pragma GCC diagnostic pop

// Storage class of a text once it is a Python str, known from validation, so that the str can be
// made at its final size and kind in one step.
enum class TextClass : std::uint8_t {
  Ascii,   // every byte below 0x80: chars == len
  Latin1,  // largest code point below 0x100
  Ucs2,    // largest code point below 0x10000
  Ucs4,
  Long,    // more code points than `chars` can count: left to the interpreter's own decoder
};

struct Value {
  ValueKind kind;
  union {
    TextClass text;      // String
    bool nested;         // List, Tuple, Set, Dict: some child is itself a container with items
  };
  std::uint32_t chars;   // String: number of code points, unless text is Long
  union {
    std::int64_t i;              // Int
    double d;                    // Float, DateTime*: the timestamp
    const std::uint8_t* data;    // String, Bytes
    std::uint64_t count;         // List, Tuple, Set: items; Dict: pairs
  };
  union {
    std::uint64_t len;     // String, Bytes: bytes of the payload
    std::int64_t offset;   // DateTimeOffset: seconds east of UTC, as stored
  };
};

static_assert(sizeof(Value) == 24);
static_assert(std::is_trivially_copyable_v<Value>);

constexpr bool is_container(ValueKind k) noexcept { return k >= ValueKind::List; }

}  // namespace travix
