#include "format/framer.hpp"

#include <cmath>

#include "format/bytes.hpp"
#include "format/item_codes.hpp"
#include "format/utf8.hpp"
#include "format/variant.hpp"
#include "format/varint.hpp"

namespace travix {

Framer::Framer(std::int32_t max_depth) noexcept : limit_(depth_limit(max_depth)) { reset(); }

void Framer::reset() noexcept {
  room_ = open_containers_allowed(limit_);
  status_ = Status::Incomplete;
  p_ = 0;
  end_ = 0;
  short_ = 1;
  frames_.clear();
  ints_n_ = floats_n_ = strings_n_ = 0;
  fault_ = Fault::None;
}

std::uint64_t Framer::needed() const noexcept {
  if (frames_.empty()) return 2;  // the protocol-version byte and one byte of the item at least
  // Every item still expected takes a byte at least; the one being read is among them.
  std::uint64_t sum = short_;
  for (const Frame& f : frames_) sum = f.left > UINT64_MAX - sum ? UINT64_MAX : sum + f.left;
  return sum == UINT64_MAX ? sum : sum - 1;
}

auto Framer::scan(std::span<const std::uint8_t> stream) -> Status {
  if (status_ != Status::Incomplete) return status_;
  const std::uint8_t* buf = stream.data();
  const std::size_t n = stream.size();
  if (frames_.empty()) {
    if (n == 0) return Status::Incomplete;
    p_ = 1;
    frames_.push_back(Frame{1, FrameKind::Root, ValueKind::None, 0});
  }
  for (;;) {
    while (frames_.back().left == 0) {
      const FrameKind kind = frames_.back().kind;
      frames_.pop_back();
      switch (kind) {
        case FrameKind::Root:
          end_ = p_;
          return status_ = Status::Complete;
        case FrameKind::Items:
          ++room_;
          break;
        case FrameKind::Part:
          break;
      }
    }
    if (p_ >= n) {
      short_ = 1;
      return Status::Incomplete;
    }
    switch (item(buf, n)) {
      case Step::Done:
        break;
      case Step::Short:
        return Status::Incomplete;
      case Step::Bad:
        return status_ = Status::Malformed;
    }
  }
}

// The var_int at q: done (with its value and length), short where the buffer ends inside it, or bad.
auto Framer::var_int(const std::uint8_t* buf, std::size_t n, std::size_t q, VarInt& v) -> Step {
  Result<VarInt> r = read_var_int(buf, n, q);
  if (r) [[likely]] {
    v = *r;
    return Step::Done;
  }
  if (!ends_early(r.error().fault())) return Step::Bad;
  short_ = 1;
  return Step::Short;
}

// The stream needs `more` bytes beyond the buffer's end.
auto Framer::needs(std::uint64_t more) noexcept -> Step {
  short_ = more;
  return Step::Short;
}

// The item at p_ ends at `next`: the innermost frame expects one item fewer.
auto Framer::done(std::size_t next) noexcept -> Step {
  Frame& f = frames_.back();
  --f.left;
  if (f.kind == FrameKind::Part) ++f.part;
  p_ = next;
  return Step::Done;
}

auto Framer::text(const std::uint8_t* t, std::size_t len, bool compressed) -> Step {
  if (compressed) {
    if (!inflater_) inflater_.emplace();
    if (!inflater_->inflate(t, len, inflated_)) return Step::Bad;
    t = reinterpret_cast<const std::uint8_t*>(inflated_.data());
    len = inflated_.size();
  }
  if (!valid_text(t, len)) return Step::Bad;
  if (strings_n_ < kCacheCapacity && string_enters_cache(len)) ++strings_n_;
  return Step::Done;
}

auto Framer::open(std::uint64_t items, std::size_t next) -> Step {
  if (room_ == 0) return Step::Bad;
  --room_;
  --frames_.back().left;
  frames_.push_back(Frame{items, FrameKind::Items, ValueKind::None, 0});
  p_ = next;
  return Step::Done;
}

// Reads the item at p_ (which is below n) of the innermost frame, by the family of its code. Nothing
// of the walk's state changes unless the whole item is there.
auto Framer::item(const std::uint8_t* buf, std::size_t n) -> Step {
  const std::uint8_t tag = buf[p_];
  const ItemCode& ic = item_code(tag);
  const Frame& f = frames_.back();
  // A part of the wrong kind is refused by its code: no bytes after it can mend the stream, though the
  // decoder, which reads the part whole first, may name a fault inside the part instead.
  if (f.kind == FrameKind::Part && ic.kind != date_time_part_kind(f.date_time, f.part)) {
    fault_ = date_time_part_fault(f.date_time, f.part);
    return Step::Bad;
  }
  const std::size_t q = p_ + 1;
  switch (ic.payload) {
    case Payload::Nothing:
    case Payload::InCode:
      return done(q);
    case Payload::Magnitude:
      return magnitude(tag, buf, n, q);
    case Payload::Scaled:
      return scaled(buf, n, q);
    case Payload::Float8:
      return float8(buf, n, q);
    case Payload::ShortText:
      return short_text(ic.short_len, buf, n, q);
    case Payload::SizedText:
    case Payload::DeflatedText:
    case Payload::SizedBytes:
      return sized(ic.payload, buf, n, q);
    case Payload::CacheIndex:
      return cache_ref(ic.kind, buf, n, q);
    case Payload::Count:
      return count(ic.kind, buf, n, q);
    case Payload::ShortCount:
      return open(ic.short_len, q);
    case Payload::Parts:
      return parts(ic.kind, q);
    case Payload::Invalid:
      break;
  }
  return Step::Bad;
}

auto Framer::magnitude(std::uint8_t tag, const std::uint8_t* buf, std::size_t n, std::size_t q) -> Step {
  VarInt m;
  if (const Step s = var_int(buf, n, q, m); s != Step::Done) return s;
  const auto v = static_cast<std::int64_t>(tag == code(Variant::PositiveInt) ? m.value : 0 - m.value);
  if (ints_n_ < kCacheCapacity && int_enters_cache(v)) ++ints_n_;
  return done(q + m.len);
}

auto Framer::scaled(const std::uint8_t* buf, std::size_t n, std::size_t q) -> Step {
  VarInt m;
  if (const Step s = var_int(buf, n, q, m); s != Step::Done) return s;
  // A scaled integer over a power of ten is always finite: it always enters.
  if (floats_n_ < kCacheCapacity) ++floats_n_;
  return done(q + m.len);
}

auto Framer::float8(const std::uint8_t* buf, std::size_t n, std::size_t q) -> Step {
  if (n - q < 8) return needs(8 - (n - q));
  if (floats_n_ < kCacheCapacity && float_enters_cache(load_be_double(buf + q))) ++floats_n_;
  return done(q + 8);
}

auto Framer::short_text(std::size_t len, const std::uint8_t* buf, std::size_t n, std::size_t q) -> Step {
  if (n - q < len) return needs(len - (n - q));
  if (text(buf + q, len, false) != Step::Done) return Step::Bad;
  return done(q + len);
}

auto Framer::sized(Payload payload, const std::uint8_t* buf, std::size_t n, std::size_t q) -> Step {
  VarInt m;
  if (const Step s = var_int(buf, n, q, m); s != Step::Done) return s;
  const std::size_t at = q + m.len;
  if (m.value > n - at) return needs(m.value - (n - at));
  if (payload != Payload::SizedBytes &&
      text(buf + at, static_cast<std::size_t>(m.value), payload == Payload::DeflatedText) != Step::Done)
    return Step::Bad;
  return done(at + static_cast<std::size_t>(m.value));
}

auto Framer::cache_ref(ValueKind kind, const std::uint8_t* buf, std::size_t n, std::size_t q) -> Step {
  if (q >= n) return needs(1);
  const unsigned filled = kind == ValueKind::Int     ? ints_n_
                          : kind == ValueKind::Float ? floats_n_
                                                     : strings_n_;
  if (buf[q] >= filled) return Step::Bad;
  return done(q + 1);
}

auto Framer::count(ValueKind kind, const std::uint8_t* buf, std::size_t n, std::size_t q) -> Step {
  VarInt m;
  if (const Step s = var_int(buf, n, q, m); s != Step::Done) return s;
  if (m.value == 0) return done(q + m.len);
  // A dict's keys and values count one item each.
  const std::uint64_t items = kind != ValueKind::Dict    ? m.value
                              : m.value > UINT64_MAX / 2 ? UINT64_MAX
                                                         : m.value * 2;
  return open(items, q + m.len);
}

auto Framer::parts(ValueKind kind, std::size_t q) -> Step {
  --frames_.back().left;
  frames_.push_back(Frame{date_time_parts(kind), FrameKind::Part, kind, 0});
  p_ = q;
  return Step::Done;
}

}  // namespace travix
