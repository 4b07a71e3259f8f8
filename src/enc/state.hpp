// Per-call state of the encoder: the normalised limits and the three value caches.
//
// A cache never holds more than 255 entries, so each one is a fixed open-addressing table of
// one-byte slots (0 = empty, else index + 1) over an array of entries in order of addition: a lookup
// is one multiply, mostly one probe and one compare.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#include "format/alloc.hpp"
#include "format/bytes.hpp"
#include "format/deflate.hpp"
#include "format/variant.hpp"

namespace travix {

namespace cache_detail {

// Fibonacci hashing onto a table of 2^log2 slots.
template <unsigned kLog2>
constexpr std::size_t slot_of(std::uint64_t h) noexcept {
  return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ull) >> (64 - kLog2));
}

}  // namespace cache_detail

// Integers and floats, keyed by a non-zero 64-bit pattern (the integer itself, or the bits of a
// non-zero finite double: for those, equal bit patterns and numeric equality coincide). Large trees
// look up many more values than the cache can hold, nearly all missing, so the table is sparse
// (255 of 4096 slots at most): a miss is then almost always one predictable probe of an empty slot.
// The first kScanned entries are found by a scan of the array instead, and the slot table is cleared
// and filled only when the cache grows past them: a small message, whose few values a scan finds as
// fast, never pays for clearing 4096 slots (a `rep stos` of 4 KiB, several thousand instructions
// under callgrind).
class WordCache {
 public:
  static constexpr unsigned kLog2 = 12;
  static constexpr std::size_t kSlots = std::size_t{1} << kLog2;
  static constexpr unsigned kScanned = 16;

  // The index of `key`, or -1. `slot` receives the probe position for a following insert().
  int find(std::uint64_t key, std::size_t& slot) const noexcept {
    slot = 0;
    if (count_ < kScanned) return scan(key);
    std::size_t s = cache_detail::slot_of<kLog2>(key);
    while (std::uint8_t e = slots_[s]) {
      if (keys_[e - 1] == key) return e - 1;
      s = (s + 1) & (kSlots - 1);
    }
    slot = s;
    return -1;
  }
  // Adds `key` at the slot find() gave, unless the cache is full.
  void insert(std::uint64_t key, std::size_t slot) noexcept {
    if (count_ < kScanned) {
      append(key);
      return;
    }
    if (count_ >= kCacheCapacity) return;
    keys_[count_] = key;
    slots_[slot] = static_cast<std::uint8_t>(++count_);
  }
  // find() and, on a miss, insert() in one probe: the index of `key`, or -1 after entering it (when
  // there is still room).
  [[gnu::always_inline]] int find_or_add(std::uint64_t key) noexcept {
    if (count_ < kScanned) [[unlikely]]
      return scan_or_add(key);
    std::size_t s = cache_detail::slot_of<kLog2>(key);
    while (std::uint8_t e = slots_[s]) {
      if (keys_[e - 1] == key) return e - 1;
      s = (s + 1) & (kSlots - 1);
    }
    if (count_ < kCacheCapacity) {
      keys_[count_] = key;
      slots_[s] = static_cast<std::uint8_t>(++count_);
    }
    return -1;
  }
  unsigned count() const noexcept { return count_; }
  // Empties the cache for another call: the slot table is stale until the array fills again, when
  // it is cleared and filled anew (as in a new cache).
  void clear() noexcept { count_ = 0; }

 private:
  int scan(std::uint64_t key) const noexcept {
    for (unsigned i = 0; i < count_; ++i)
      if (keys_[i] == key) return static_cast<int>(i);
    return -1;
  }
  [[gnu::noinline]] int scan_or_add(std::uint64_t key) noexcept {
    int i = scan(key);
    if (i < 0) append(key);
    return i;
  }
  // Below kScanned entries: the key goes to the array; the table is made when the array fills.
  void append(std::uint64_t key) noexcept {
    keys_[count_++] = key;
    if (count_ < kScanned) return;
    std::memset(slots_, 0, sizeof slots_);
    for (unsigned e = 0; e < count_; ++e) {
      std::size_t s = cache_detail::slot_of<kLog2>(keys_[e]);
      while (slots_[s] != 0) s = (s + 1) & (kSlots - 1);
      slots_[s] = static_cast<std::uint8_t>(e + 1);
    }
  }

  unsigned count_ = 0;
  std::uint64_t keys_[kCacheCapacity];
  std::uint8_t slots_[kSlots];
};

// Texts of 1 to 250 UTF-8 bytes; entries keep their own copy of the bytes. The caller supplies the
// hash, which may be any function of the text as long as one cache always sees the same one: the
// walk over Python values uses the interpreter's own str hash (kept in every str once computed, and
// always there for dict keys), the Python-free writers text_hash().
class StringCache {
 public:
  static constexpr unsigned kLog2 = 10;
  static constexpr std::size_t kSlots = std::size_t{1} << kLog2;

  // A table this small is cleared in a few vector stores; a scan of the first entries instead would
  // add a test to every look-up of a large message.
  StringCache() noexcept { std::memset(slots_, 0, sizeof slots_); }
  StringCache(const StringCache&) = delete;
  StringCache& operator=(const StringCache&) = delete;
  ~StringCache() {
    if (arena_ != inline_arena_) mem_free(arena_);
  }

  // `ident` optionally names the text's source object (0: none): an entry entered from the same
  // object matches without comparing bytes. The caller keeps every object it names alive while the
  // cache is in use, so a name never passes to a different text.
  [[gnu::always_inline]] int find(std::uint64_t hash, const std::uint8_t* p, std::size_t n, std::size_t& slot,
                                  std::uintptr_t ident = 0) const noexcept {
    std::size_t s = cache_detail::slot_of<kLog2>(hash);
    while (std::uint8_t e = slots_[s]) {
      const Entry& en = entries_[e - 1];
      if (en.hash == hash &&
          ((ident != 0 && en.ident == ident) || (en.len == n && same_bytes(arena_ + en.off, p, n))))
        return e - 1;
      s = (s + 1) & (kSlots - 1);
    }
    slot = s;
    return -1;
  }
  void insert(std::uint64_t hash, const std::uint8_t* p, std::size_t n, std::size_t slot,
              std::uintptr_t ident = 0) {
    if (count_ >= kCacheCapacity) return;
    if (n > arena_cap_ - arena_used_) grow_arena(n);
    auto off = static_cast<std::uint32_t>(arena_used_);
    // Most cached texts are short keys, copied without a call.
    if (n <= 16)
      copy_short(arena_ + off, p, n);
    else
      std::memcpy(arena_ + off, p, n);
    arena_used_ += n;
    entries_[count_] = Entry{hash, ident, off, static_cast<std::uint32_t>(n)};
    slots_[slot] = static_cast<std::uint8_t>(++count_);
  }
  // find() and, on a miss, insert() in one probe; `entered()` is called when the text enters.
  template <class Entered>
  [[gnu::always_inline]] int find_or_add(std::uint64_t hash, const std::uint8_t* p, std::size_t n,
                                         std::uintptr_t ident, Entered&& entered) {
    std::size_t slot;
    int i = find(hash, p, n, slot, ident);
    if (i < 0 && count_ < kCacheCapacity) [[unlikely]] {
      insert(hash, p, n, slot, ident);
      entered();
    }
    return i;
  }
  [[gnu::always_inline]] int find_or_add(std::uint64_t hash, const std::uint8_t* p, std::size_t n) {
    return find_or_add(hash, p, n, 0, [] {});
  }
  unsigned count() const noexcept { return count_; }
  // Empties the cache for another call. Only the slots in use are cleared: each entry's is found
  // from its hash (the probe runs on over slots cleared before it, as it looks for the entry's own
  // number); a cache filled past a quarter of its slots is cleared whole. The copies of the texts
  // keep their memory.
  void clear() noexcept {
    if (count_ * 4 > kSlots) {
      std::memset(slots_, 0, sizeof slots_);
    } else {
      for (unsigned e = 0; e < count_; ++e) {
        std::size_t s = cache_detail::slot_of<kLog2>(entries_[e].hash);
        while (slots_[s] != e + 1) s = (s + 1) & (kSlots - 1);
        slots_[s] = 0;
      }
    }
    count_ = 0;
    arena_used_ = 0;
  }

 private:
  struct Entry {
    std::uint64_t hash;
    std::uintptr_t ident;
    std::uint32_t off;
    std::uint32_t len;
  };
  // The copies of the texts start in the object itself and move to the heap when they outgrow it
  // (entries hold offsets, which stay valid).
  [[gnu::noinline]] void grow_arena(std::size_t n) {
    std::size_t cap = arena_cap_ * 4 > arena_used_ + n ? arena_cap_ * 4 : arena_used_ + n;
    auto* a = static_cast<std::uint8_t*>(mem_alloc(cap));
    if (!a) throw std::bad_alloc();
    std::memcpy(a, arena_, arena_used_);
    if (arena_ != inline_arena_) mem_free(arena_);
    arena_ = a;
    arena_cap_ = cap;
  }

  static constexpr std::size_t kInlineArena = 512;
  std::uint8_t slots_[kSlots];
  unsigned count_ = 0;
  std::uint8_t* arena_ = inline_arena_;
  std::size_t arena_used_ = 0;
  std::size_t arena_cap_ = kInlineArena;
  Entry entries_[kCacheCapacity];
  std::uint8_t inline_arena_[kInlineArena];
};

// What compressing each long text gave, so that a text that recurs (beyond the string cache: longer
// than 250 bytes, or after the cache is full) is compressed once per call. The compressor is
// deterministic, so the remembered outcome is exactly what compressing again would give. Bounded:
// past kMaxTextBytes of remembered texts, new texts are compressed without being remembered.
class CompressMemo {
 public:
  static constexpr std::size_t kMaxTextBytes = std::size_t{8} << 20;

  struct Outcome {
    const std::uint8_t* stream;  // null: compression does not pay
    std::size_t size;
  };

  // The remembered outcome for the n bytes at p with text_hash() `hash`, if any.
  bool find(std::uint64_t hash, const std::uint8_t* p, std::size_t n, Outcome& out) const noexcept {
    if (entries_.empty()) return false;
    std::size_t mask = table_.size() - 1;
    for (std::size_t s = static_cast<std::size_t>(hash) & mask;; s = (s + 1) & mask) {
      std::uint32_t e = table_[s];
      if (e == 0) return false;
      const Entry& en = entries_[e - 1];
      if (en.hash == hash && en.text_len == n && std::memcmp(texts_.data() + en.text_off, p, n) == 0) {
        out = {en.pays ? streams_.data() + en.stream_off : nullptr, en.stream_len};
        return true;
      }
    }
  }

  // Forgets every outcome; memory beyond kKeptBytes is given back.
  void clear() noexcept {
    constexpr std::size_t kKeptBytes = std::size_t{64} << 10;
    if (entries_.empty()) [[likely]]
      return;
    if (texts_.capacity() + streams_.capacity() > kKeptBytes) {
      *this = CompressMemo();
      return;
    }
    entries_.clear();
    table_.clear();
    texts_.clear();
    streams_.clear();
  }

  // Remembers an outcome (`stream` null when compression does not pay), unless the memo is full.
  void add(std::uint64_t hash, const std::uint8_t* p, std::size_t n, const std::uint8_t* stream,
           std::size_t size) {
    if (n > kMaxTextBytes - texts_.size()) return;
    if ((entries_.size() + 1) * 2 > table_.size()) grow();
    Entry en{hash,
             static_cast<std::uint32_t>(texts_.size()),
             static_cast<std::uint32_t>(n),
             static_cast<std::uint32_t>(streams_.size()),
             static_cast<std::uint32_t>(size),
             stream != nullptr};
    texts_.insert(texts_.end(), p, p + n);
    if (stream) streams_.insert(streams_.end(), stream, stream + size);
    entries_.push_back(en);
    place(static_cast<std::uint32_t>(entries_.size()));
  }

 private:
  struct Entry {
    std::uint64_t hash;
    std::uint32_t text_off, text_len, stream_off, stream_len;
    bool pays;
  };

  void place(std::uint32_t e) {
    std::size_t mask = table_.size() - 1;
    std::size_t s = static_cast<std::size_t>(entries_[e - 1].hash) & mask;
    while (table_[s] != 0) s = (s + 1) & mask;
    table_[s] = e;
  }
  void grow() {
    table_.assign(table_.empty() ? 64 : table_.size() * 2, 0);
    for (std::uint32_t e = 1; e <= entries_.size(); ++e) place(e);
  }

  Vec<Entry> entries_;
  Vec<std::uint32_t> table_;  // power-of-two size, at most half full; 0 = empty, else index + 1
  ByteVec texts_;
  ByteVec streams_;
};

// One encoding call's caches, compressor and normalised limits. A state may serve call after call
// (the companion's Encoder keeps one): reset() empties it for the next.
struct EncoderState {
  EncoderState(double float_limit_, std::uint64_t string_length_limit_, std::uint32_t depth_limit_) {
    set_limits(float_limit_, string_length_limit_, depth_limit_);
  }

  void set_limits(double float_limit_, std::uint64_t string_length_limit_,
                  std::uint32_t depth_limit_) noexcept {
    float_limit = float_limit_;
    string_length_limit = string_length_limit_;
    depth_limit = depth_limit_;
    for (unsigned d = 0; d <= 6; ++d) scaled_bounds[d] = float_limit / kPow10[d];
    scaled_limit = float_limit > 0.0 ? float_limit : -1.0;
  }

  // The caches emptied for another call; the limits stay. The compressor and the buffers keep their
  // memory (the memo of long texts up to a bound).
  void reset() noexcept {
    int_cache.clear();
    float_cache.clear();
    string_cache.clear();
    compress_memo.clear();
  }

  double float_limit;                 // never negative; 0 or NaN: no scaled floats
  double scaled_limit;                // float_limit where it allows scaled floats, else -1
  double scaled_bounds[7];            // float_limit / 10^d, the same divisions once per call
  std::uint64_t string_length_limit;  // 0: no compression
  std::uint32_t depth_limit;          // normalised (depth_limit(), format/grammar.hpp); 0: no limit
  WordCache int_cache;
  WordCache float_cache;
  StringCache string_cache;
  Deflater deflater;
  String compressed;  // reused output of the compressor
  CompressMemo compress_memo;
};

// Normalisation of the limits as given to pack and packf.
constexpr double normalise_float_limit(double v) noexcept { return v < 0.0 ? 0.0 : v; }
constexpr std::uint64_t normalise_string_length_limit(std::int32_t v) noexcept {
  return v < 1 ? 0 : static_cast<std::uint64_t>(v);
}

}  // namespace travix
