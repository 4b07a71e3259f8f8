// Append-only destination of the encoder (bytes) and of the explainer (UTF-8 text), in the {fmt}
// style: pointer, size and capacity inline, and one cold path that makes room when a piece does not
// fit. The memory form grows; the file form hands its buffer to a Python file object.
//
// Every append returns a Status (a file object's write() can fail). The encoder's output forms
// (enc/out.hpp) are another interface, with verbs of their own that return bool: its fast lane, see
// format/error.hpp.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "format/alloc.hpp"
#include "format/error.hpp"

namespace travix {

class Sink {
 public:
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Appends n bytes. Pieces strictly shorter than the free space are copied inline.
  Status append(const void* p, std::size_t n) {
    if (n < cap_ - size_) [[likely]] {
      std::memcpy(ptr_ + size_, p, n);
      size_ += n;
      return {};
    }
    return overflow(static_cast<const std::uint8_t*>(p), n);
  }
  Status append(std::string_view s) { return append(s.data(), s.size()); }
  Status append_byte(std::uint8_t b) {
    if (size_ + 1 < cap_) [[likely]] {
      ptr_[size_++] = b;
      return {};
    }
    return overflow(&b, 1);
  }

  // In-place form of append() for the encoder's small pieces: where a piece of up to n bytes would be
  // copied inline, the address to build it at (then commit() its actual length); null otherwise,
  // and the piece goes through append(). Pieces land exactly as append() would place them.
  std::uint8_t* room(std::size_t n) noexcept { return n < cap_ - size_ ? ptr_ + size_ : nullptr; }
  void commit(std::size_t m) noexcept { size_ += m; }

  std::size_t size() const noexcept { return size_; }

 protected:
  Sink() = default;
  ~Sink() = default;
  // Makes room for or disposes of a piece that did not fit inline; must leave the invariants of
  // ptr_, size_ and cap_ intact.
  virtual Status overflow(const std::uint8_t* p, std::size_t n) = 0;

  std::uint8_t* ptr_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// The memory form: a growable buffer that never fails.
class MemorySink final : public Sink {
 public:
  explicit MemorySink(std::size_t initial = 4096) { reserve_exact(initial); }
  ~MemorySink() { mem_free(ptr_); }

  const std::uint8_t* data() const noexcept { return ptr_; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(ptr_), size_}; }

 private:
  Status overflow(const std::uint8_t* p, std::size_t n) override;
  void reserve_exact(std::size_t cap);
};

}  // namespace travix
