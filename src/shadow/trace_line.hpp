// One line of the explainer's trace (src/shadow), formatted in place.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "format/alloc.hpp"
#include "format/error.hpp"
#include "format/float_text.hpp"
#include "format/sink.hpp"

namespace travix {

// One trace line, formatted in place and handed to the sink in a single append. Lines are short
// except where they carry a float (up to kFloatTextMax characters) or a zone name of any length; the
// inline buffer covers the first, the rare second spills to the heap.
class TraceLine {
 public:
  // User-provided, so that `TraceLine()` does not zero the inline buffer first.
  TraceLine() noexcept {}
  TraceLine(const TraceLine&) = delete;
  TraceLine& operator=(const TraceLine&) = delete;

  // One tab per level below the first, at most ten. Levels start at 1; written so that the compiler
  // sees the bound too.
  TraceLine& indent(std::uint64_t level) {
    const std::size_t t = static_cast<std::size_t>(level - 1 < 10 ? level - 1 : 10);
    std::memset(room(t), '\t', t);
    n_ += t;
    return *this;
  }
  TraceLine& lit(std::string_view s) {
    // An empty view may have no address at all (an empty zone key), which memcpy must not see.
    if (s.empty()) return *this;
    std::memcpy(room(s.size()), s.data(), s.size());
    n_ += s.size();
    return *this;
  }
  TraceLine& text(std::string_view s) { return lit(s); }
  TraceLine& u(std::uint64_t v) {
    char* p = room(20);
    n_ = static_cast<std::size_t>(std::to_chars(p, p + 20, v).ptr - data_);
    return *this;
  }
  TraceLine& i(std::int64_t v) {
    char* p = room(20);
    n_ = static_cast<std::size_t>(std::to_chars(p, p + 20, v).ptr - data_);
    return *this;
  }
  TraceLine& f(double v) {
    n_ += format_shortest(v, room(kFloatTextMax));
    return *this;
  }
  // Uppercase hexadecimal without padding: 12 is "C", 0 is "0".
  TraceLine& hex(std::uint8_t v) {
    char* p = room(2);
    char* e = std::to_chars(p, p + 2, v, 16).ptr;
    for (char* c = p; c != e; ++c)
      if (*c >= 'a') *c = static_cast<char>(*c - 'a' + 'A');
    n_ = static_cast<std::size_t>(e - data_);
    return *this;
  }
  // Ends the line and appends it to the sink.
  Status to(Sink& sink) {
    *room(1) = '\n';
    ++n_;
    return sink.append(data_, n_);
  }

 private:
  char* room(std::size_t k) {
    if (k > cap_ - n_) [[unlikely]]
      grow(k);
    return data_ + n_;
  }
  void grow(std::size_t k) {
    std::size_t want = n_ + k;
    if (want < cap_ * 2) want = cap_ * 2;
    bool inline_data = data_ == buf_;
    heap_.resize(want);
    if (inline_data) std::memcpy(heap_.data(), buf_, n_);
    data_ = heap_.data();
    cap_ = heap_.size();
  }

  char buf_[2048];
  char* data_ = buf_;
  std::size_t n_ = 0;
  std::size_t cap_ = sizeof buf_;
  String heap_;
};

}  // namespace travix
