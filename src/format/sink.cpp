#include "format/sink.hpp"

#include <new>

namespace travix {

void MemorySink::reserve_exact(std::size_t cap) {
  if (cap < 16) cap = 16;
  auto* p = static_cast<std::uint8_t*>(mem_realloc(ptr_, cap));
  if (!p) throw std::bad_alloc();
  ptr_ = p;
  cap_ = cap;
}

Status MemorySink::overflow(const std::uint8_t* p, std::size_t n) {
  std::size_t need = size_ + n + 1;  // inline appends need strictly more room than the piece
  std::size_t cap = cap_ * 2;
  if (cap < need) cap = need;
  reserve_exact(cap);
  std::memcpy(ptr_ + size_, p, n);
  size_ += n;
  return {};
}

}  // namespace travix
