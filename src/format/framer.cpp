#include "format/framer.hpp"

#include <cmath>

#include "format/bytes.hpp"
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

// The var_int at q, as read_var_int reads it: the buffer ending inside it is a short read, an eleventh
// byte is malformed.
auto Framer::var_int(const std::uint8_t* buf, std::size_t n, std::size_t q, std::uint64_t& value,
                     std::size_t& len) -> Step {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < kMaxVarIntLen; ++k) {
    if (q + k >= n) {
      short_ = 1;
      return Step::Short;
    }
    const std::uint8_t b = buf[q + k];
    if (k == kMaxVarIntLen - 1) {
      if (b >= 0x80) return Step::Bad;
      v |= static_cast<std::uint64_t>(b & 1u) << 63;
    } else {
      v |= static_cast<std::uint64_t>(b & 0x7Fu) << (7 * k);
      if (b >= 0x80) continue;
    }
    value = v;
    len = k + 1;
    return Step::Done;
  }
  return Step::Bad;  // not reached
}

auto Framer::text(const std::uint8_t* t, std::size_t len, bool compressed) -> Step {
  if (compressed) {
    if (!inflater_) inflater_.emplace();
    if (!inflater_->inflate(t, len, inflated_)) return Step::Bad;
    t = reinterpret_cast<const std::uint8_t*>(inflated_.data());
    len = inflated_.size();
  }
  if (!((len <= 16 && short_ascii(t, len)) || utf8_max_lead(t, len) >= 0)) return Step::Bad;
  if (strings_n_ < kCacheCapacity && string_enters_cache(len)) ++strings_n_;
  return Step::Done;
}

auto Framer::open(std::uint64_t items) -> Step {
  if (room_ == 0) return Step::Bad;
  --room_;
  --frames_.back().left;
  frames_.push_back(Frame{items, FrameKind::Items, ValueKind::None, 0});
  return Step::Done;
}

// Reads the item at p_ (which is below n) of the innermost frame. Nothing of the walk's state changes
// unless the whole item is there.
auto Framer::item(const std::uint8_t* buf, std::size_t n) -> Step {
  const std::size_t p = p_;
  const std::size_t q = p + 1;
  const std::uint8_t tag = buf[p];
  Frame& f = frames_.back();
  // A part of the wrong kind is refused by its code: no bytes after it can mend the stream, though the
  // decoder, which reads the part whole first, may name a fault inside the part instead.
  if (f.kind == FrameKind::Part && kind_of_code(tag) != date_time_part_kind(f.date_time, f.part)) {
    fault_ = date_time_part_fault(f.date_time, f.part);
    return Step::Bad;
  }
  std::uint64_t m = 0;
  std::size_t len = 0;
  Step s = Step::Done;
  std::size_t next = q;
  switch (tag) {
    case code(Variant::None):
    case code(Variant::True):
    case code(Variant::False):
    case code(Variant::FloatZero):
    case code(Variant::EmptyString):
    case code(Variant::EmptyList):
    case code(Variant::EmptyTuple):
    case code(Variant::EmptySet):
    case code(Variant::EmptyDict):
    case code(Variant::IntZero):
    case code(Variant::EmptyBytes):
    case code(Variant::OptInt1000)... code(Variant::OptInt100):
      break;
    case code(Variant::PositiveInt):
    case code(Variant::NegativeInt): {
      if ((s = var_int(buf, n, q, m, len)) != Step::Done) return s;
      const auto v = static_cast<std::int64_t>(tag == code(Variant::PositiveInt) ? m : 0 - m);
      if (ints_n_ < kCacheCapacity && int_enters_cache(v)) ++ints_n_;
      next = q + len;
      break;
    }
    case code(Variant::IntCacheRef):
    case code(Variant::FloatCacheRef):
    case code(Variant::StringCacheRef): {
      if (q >= n) {
        short_ = 1;
        return Step::Short;
      }
      const unsigned filled = tag == code(Variant::IntCacheRef)     ? ints_n_
                              : tag == code(Variant::FloatCacheRef) ? floats_n_
                                                                    : strings_n_;
      if (buf[q] >= filled) return Step::Bad;
      next = q + 1;
      break;
    }
    case code(Variant::Float):
      if (n - q < 8) {
        short_ = 8 - (n - q);
        return Step::Short;
      }
      if (floats_n_ < kCacheCapacity && float_enters_cache(load_be_double(buf + q))) ++floats_n_;
      next = q + 8;
      break;
    case code(Variant::OptFloatPos0)... code(Variant::OptFloatPos6):
    case code(Variant::OptFloatNeg0)... code(Variant::OptFloatNeg6):
      // A scaled integer over a power of ten is always finite: it always enters.
      if ((s = var_int(buf, n, q, m, len)) != Step::Done) return s;
      if (floats_n_ < kCacheCapacity) ++floats_n_;
      next = q + len;
      break;
    case code(Variant::OptString1)... code(Variant::OptString15):
      len = opt_string_len(tag);
      if (n - q < len) {
        short_ = len - (n - q);
        return Step::Short;
      }
      if (text(buf + q, len, false) != Step::Done) return Step::Bad;
      next = q + len;
      break;
    case code(Variant::String):
    case code(Variant::CompressedString):
    case code(Variant::Bytes): {
      if ((s = var_int(buf, n, q, m, len)) != Step::Done) return s;
      const std::size_t at = q + len;
      if (m > n - at) {
        short_ = m - (n - at);
        return Step::Short;
      }
      if (tag != code(Variant::Bytes) &&
          text(buf + at, static_cast<std::size_t>(m), tag == code(Variant::CompressedString)) != Step::Done)
        return Step::Bad;
      next = at + static_cast<std::size_t>(m);
      break;
    }
    case code(Variant::List):
    case code(Variant::Tuple):
    case code(Variant::Set):
    case code(Variant::Dict): {
      if ((s = var_int(buf, n, q, m, len)) != Step::Done) return s;
      if (m == 0) {
        next = q + len;
        break;
      }
      const std::uint64_t items = tag != code(Variant::Dict) ? m : m > UINT64_MAX / 2 ? UINT64_MAX : m * 2;
      if (open(items) != Step::Done) return Step::Bad;
      p_ = q + len;
      return Step::Done;
    }
    case code(Variant::OptTuple2)... code(Variant::OptTuple5):
    case code(Variant::OptList1)... code(Variant::OptList10):
      if (open(tag >= code(Variant::OptList1) ? opt_list_len(tag) : opt_tuple_len(tag)) != Step::Done)
        return Step::Bad;
      p_ = q;
      return Step::Done;
    case code(Variant::DateTime):
    case code(Variant::DateTimeOffset):
    case code(Variant::DateTimeIana): {
      const ValueKind k = kind_of_code(tag);
      --f.left;
      frames_.push_back(Frame{date_time_parts(k), FrameKind::Part, k, 0});
      p_ = q;
      return Step::Done;
    }
    default:
      return Step::Bad;
  }
  --f.left;
  if (f.kind == FrameKind::Part) ++f.part;
  p_ = next;
  return Step::Done;
}

}  // namespace travix
