// Allocation for everything travix owns: mimalloc behind standard-container adapters. The process-wide
// malloc belongs to the interpreter and is never replaced.
//
// A TRAVIX_SYSTEM_ALLOC build sends all of it to the C library's malloc instead, so that a sanitizer
// that intercepts malloc sees every buffer and node the module makes. Code outside this header
// allocates through mem_alloc, mem_realloc and mem_free, never through mi_* directly, so that the
// switch reaches it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#ifdef TRAVIX_SYSTEM_ALLOC
#include <malloc.h>

#include <cstdlib>
#else
#include <mimalloc.h>
#endif

namespace travix {

#ifdef TRAVIX_SYSTEM_ALLOC

// mimalloc answers a request of 0 bytes with a block and realloc(p, 0) with a block too, where the C
// library may give back null (and realloc frees p): asking for at least one byte keeps both builds
// alike for callers that test for null.
inline void* mem_alloc(std::size_t n) noexcept { return std::malloc(n ? n : 1); }
inline void* mem_realloc(void* p, std::size_t n) noexcept { return std::realloc(p, n ? n : 1); }
inline void mem_free(void* p) noexcept { std::free(p); }
inline std::size_t mem_usable_size(const void* p) noexcept {
  return malloc_usable_size(const_cast<void*>(p));
}
// Blocks from malloc are aligned for every fundamental type, which is all that callers ask for.
inline void* mem_realloc_aligned(void* p, std::size_t n, std::size_t align) noexcept {
  return align <= alignof(std::max_align_t) ? mem_realloc(p, n) : nullptr;
}

template <class T>
struct Allocator {
  using value_type = T;
  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    std::size_t bytes;
    if (__builtin_mul_overflow(n, sizeof(T), &bytes)) throw std::bad_array_new_length();
    void* p = mem_alloc(bytes);
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { mem_free(p); }
  friend bool operator==(const Allocator&, const Allocator&) noexcept { return true; }
};

#else

inline void* mem_alloc(std::size_t n) noexcept { return mi_malloc(n); }
inline void* mem_realloc(void* p, std::size_t n) noexcept { return mi_realloc(p, n); }
inline void mem_free(void* p) noexcept { mi_free(p); }
inline std::size_t mem_usable_size(const void* p) noexcept { return mi_usable_size(p); }
inline void* mem_realloc_aligned(void* p, std::size_t n, std::size_t align) noexcept {
  return mi_realloc_aligned(p, n, align);
}

template <class T>
using Allocator = mi_stl_allocator<T>;

#endif

// count * size bytes, or null if the product overflows (zlib's allocation hook asks in this form).
inline void* mem_alloc_n(std::size_t count, std::size_t size) noexcept {
  std::size_t n;
  return __builtin_mul_overflow(count, size, &n) ? nullptr : mem_alloc(n);
}

template <class T>
using Vec = std::vector<T, Allocator<T>>;

using String = std::basic_string<char, std::char_traits<char>, Allocator<char>>;
using ByteVec = Vec<std::uint8_t>;

// Class-level operator new/delete through the module's allocator, for objects allocated one by one.
struct MiAllocated {
  static void* operator new(std::size_t n) {
    void* p = mem_alloc(n);
    if (!p) throw std::bad_alloc();
    return p;
  }
  static void operator delete(void* p) noexcept { mem_free(p); }
};

}  // namespace travix
