// Where a stream ends, found in bytes that arrive piece by piece (a socket, a pipe, a file of records
// written one after another), without building anything.
//
// The framer walks the grammar as the decoder does (the item lengths, the three cache fill counts that
// decide which references are valid, the UTF-8 and deflate checks of texts, the depth rule, the kinds of
// date-time parts) so that it calls a stream complete exactly where the decoder would accept it, and
// malformed exactly where no more bytes could make the decoder accept it. It keeps its place between
// calls: the stack of open containers with the items each still expects, and the cache counts. A call
// resumes at the first byte of the item the previous call could not finish, so a record that arrives a
// few bytes at a time is not walked again from its start: each item's header is looked at once per call
// that ends inside it, and its payload (a text's bytes) once, when the whole of it is there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "format/alloc.hpp"
#include "format/grammar.hpp"
#include "format/inflate.hpp"
#include "format/item_codes.hpp"
#include "format/varint.hpp"

namespace travix {

class Framer {
 public:
  enum class Status : std::uint8_t {
    Complete,    // end() is the stream's length; bytes after it are not looked at
    Incomplete,  // what is there is a valid beginning: needed() more bytes at least
    Malformed,   // no bytes to come can make a valid stream of it
  };

  // `max_depth` as the decoder takes it (depth_limit()).
  explicit Framer(std::int32_t max_depth) noexcept;
  Framer(const Framer&) = delete;
  Framer& operator=(const Framer&) = delete;

  // Scans the bytes of one stream received so far, from its first (the protocol-version byte). Each
  // call gives the bytes of the previous call again, followed by any that have arrived since. Complete
  // and Malformed stay until reset().
  Status scan(std::span<const std::uint8_t> stream);

  std::uint64_t end() const noexcept { return end_; }
  // After Incomplete: how many more bytes the stream certainly takes (at least 1), so that a reader of
  // a file can ask for them without reading past the stream.
  std::uint64_t needed() const noexcept;

  // After Malformed: the fault that decided it where the framer knows it before the decoder would
  // (a date-time part of the wrong kind, refused by its code), else Fault::None.
  Fault fault() const noexcept { return fault_; }

  // Ready for the next stream, with the same depth limit.
  void reset() noexcept;

 private:
  enum class FrameKind : std::uint8_t { Root, Items, Part };
  struct Frame {
    std::uint64_t left;  // items still expected (a dict's keys and values count one each)
    FrameKind kind;
    ValueKind date_time;  // Part: the kind of date-time
    std::uint8_t part;    // Part: the part expected next
  };
  // How reading the item at p_ went: done (p_ moved on), short of `short_` bytes, or malformed.
  enum class Step : std::uint8_t { Done, Short, Bad };

  // One method per family of item codes (format/item_codes.hpp); each reads the item at p_, whose
  // payload begins at q, and returns as item() does.
  Step item(const std::uint8_t* buf, std::size_t n);
  Step magnitude(std::uint8_t tag, const std::uint8_t* buf, std::size_t n, std::size_t q);
  Step scaled(const std::uint8_t* buf, std::size_t n, std::size_t q);
  Step float8(const std::uint8_t* buf, std::size_t n, std::size_t q);
  Step short_text(std::size_t len, const std::uint8_t* buf, std::size_t n, std::size_t q);
  Step sized(Payload payload, const std::uint8_t* buf, std::size_t n, std::size_t q);
  Step cache_ref(ValueKind kind, const std::uint8_t* buf, std::size_t n, std::size_t q);
  Step count(ValueKind kind, const std::uint8_t* buf, std::size_t n, std::size_t q);
  Step parts(ValueKind kind, std::size_t q);

  Step var_int(const std::uint8_t* buf, std::size_t n, std::size_t q, VarInt& v);
  Step text(const std::uint8_t* t, std::size_t len, bool compressed);
  Step open(std::uint64_t items, std::size_t next);
  Step needs(std::uint64_t more) noexcept;
  Step done(std::size_t next) noexcept;

  std::uint32_t limit_;
  std::uint64_t room_ = 0;
  Status status_ = Status::Incomplete;
  std::size_t p_ = 0;
  std::uint64_t end_ = 0;
  std::uint64_t short_ = 1;
  Vec<Frame> frames_;
  unsigned ints_n_ = 0;
  unsigned floats_n_ = 0;
  unsigned strings_n_ = 0;
  Fault fault_ = Fault::None;
  std::optional<Inflater> inflater_;
  String inflated_;
};

}  // namespace travix
