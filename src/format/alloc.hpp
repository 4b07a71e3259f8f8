// Allocation for everything travix owns: mimalloc behind standard-container adapters. The process-wide
// malloc belongs to the interpreter and is never replaced.
#pragma once

#include <mimalloc.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace travix {

template <class T>
using Vec = std::vector<T, mi_stl_allocator<T>>;

using String = std::basic_string<char, std::char_traits<char>, mi_stl_allocator<char>>;
using ByteVec = Vec<std::uint8_t>;

// Class-level operator new/delete through mimalloc, for objects allocated one by one.
struct MiAllocated {
  static void* operator new(std::size_t n) { return mi_new(n); }
  static void operator delete(void* p) noexcept { mi_free(p); }
};

}  // namespace travix
