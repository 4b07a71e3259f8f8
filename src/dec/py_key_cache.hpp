// Short dict keys kept across decoding calls, so that a key seen before comes back as the same str
// with its hash already computed: building it is then a reference, and its dict insertion hashes
// nothing. One cache per interpreter (it lives in the companion module's state).
//
// Bounded and lock-free: a fixed table of write-once slots indexed by a hash of the key's bytes. A
// slot is filled by a compare-and-swap from null with a str that is complete (its hash computed)
// before it is published, and it keeps that str until the cache is dropped with its interpreter: a
// reader's acquire load sees either null or a finished str that stays valid for the interpreter's
// life, so a look-up is a load, a length and byte compare and a new reference, with no lock on
// either build. A key whose slot holds another key is simply not cached (the caller's per-call memo
// still shares it within one stream).
#pragma once

#include <atomic>
#include <cstdint>

#include "format/bytes.hpp"
#include "pyapi/pyref.hpp"

namespace travix {

class KeyCache {
 public:
  // Keys of 1 to kMaxLen ASCII bytes enter; kSlots of them at most (a few tens of KiB in all).
  static constexpr std::size_t kMaxLen = 16;
  static constexpr unsigned kLog2 = 10;
  static constexpr std::size_t kSlots = std::size_t{1} << kLog2;

  // `h`: a hash of the bytes whose top bits pick the slot (the builder's memo key hash).
  static std::size_t slot_of(std::uint64_t h) noexcept { return static_cast<std::size_t>(h >> (64 - kLog2)); }
  static std::uintptr_t tag_of(std::uint64_t h) noexcept {
    return static_cast<std::uintptr_t>(h >> (64 - kLog2 - kTagBits)) & kTagMask;
  }

  // A new reference to the cached str of the n bytes (n <= kMaxLen) whose short_run_words() are
  // `w`, or null.
  [[gnu::always_inline]] PyObject* find(std::size_t n, const RunWords& w, std::uint64_t h) const noexcept {
    const std::uintptr_t v = slots_[slot_of(h)].load(std::memory_order_acquire);
    if (v != 0 && ((v ^ tag_of(h)) & kTagMask) == 0) [[likely]] {
      auto* s = reinterpret_cast<PyObject*>(v & ~kTagMask);
      if (same(s, n, w)) [[likely]]
        return Py_NewRef(s);
    }
    return nullptr;
  }

  // Offers `s`, the new str of a key whose hash is `h`, to the cache. Returns whether the
  // cache now gives `s` for these bytes. `s` is hashed here, before it can be published.
  bool offer(std::uint64_t h, PyObject* s) noexcept {
    std::atomic<std::uintptr_t>& slot = slots_[slot_of(h)];
    if (slot.load(std::memory_order_relaxed) != 0) return false;
    const auto address = reinterpret_cast<std::uintptr_t>(s);
    if ((address & kTagMask) != 0) [[unlikely]]
      return false;
    const auto* a = reinterpret_cast<const PyASCIIObject*>(s);
    if (!a->state.ascii || !a->state.compact || a->length < 1 ||
        static_cast<std::size_t>(a->length) > kMaxLen)
      return false;
    if (PyObject_Hash(s) == -1) [[unlikely]] {
      PyErr_Clear();
      return false;
    }
    std::uintptr_t expected = 0;
    Py_INCREF(s);
    if (slot.compare_exchange_strong(expected, address | tag_of(h), std::memory_order_release,
                                     std::memory_order_relaxed))
      return true;
    Py_DECREF(s);
    return false;
  }

  // How many slots are filled (for tests and statistics).
  std::size_t filled() const noexcept {
    std::size_t n = 0;
    for (const auto& slot : slots_) n += slot.load(std::memory_order_relaxed) != 0;
    return n;
  }

  // Drops every key: only when no call can use the cache any more (the module is being freed).
  void drop() noexcept {
    for (auto& slot : slots_)
      Py_XDECREF(reinterpret_cast<PyObject*>(slot.exchange(0, std::memory_order_relaxed) & ~kTagMask));
  }

 private:
  // Every str here is compact ASCII: its bytes follow the header.
  static bool same(PyObject* s, std::size_t n, const RunWords& w) noexcept {
    const auto* a = reinterpret_cast<const PyASCIIObject*>(s);
    if (static_cast<std::size_t>(a->length) != n) return false;
    const RunWords x = short_run_words(reinterpret_cast<const std::uint8_t*>(a + 1), n);
    return x.a == w.a && x.b == w.b;
  }

  static constexpr unsigned kTagBits = 3;
  static constexpr std::uintptr_t kTagMask = (std::uintptr_t{1} << kTagBits) - 1;

  // 0, or the address of a str with tag_of() of its hash in the low bits.
  std::atomic<std::uintptr_t> slots_[kSlots];
};

}  // namespace travix
