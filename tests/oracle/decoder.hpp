// The earlier decoder, kept as a test oracle (see module.cpp): reads one top item of a stream into a
// flat tree of Value nodes, with every bound, the depth and the trailing bytes checked. No Python
// here: the tree is turned into objects by oracle/build.hpp only after the whole stream was read and
// found complete.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <utility>

#include "format/alloc.hpp"
#include "format/error.hpp"
#include "oracle/value.hpp"

namespace travix::oracle {

// The node array: raw storage that the decoder fills through a pointer of its own, so that writing a
// node is a store and a bound check, not a container call.
class NodeArray {
 public:
  NodeArray() = default;
  NodeArray(const NodeArray&) = delete;
  NodeArray& operator=(const NodeArray&) = delete;
  NodeArray(NodeArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)) {}
  NodeArray& operator=(NodeArray&& o) noexcept {
    NodeArray tmp(std::move(o));
    std::swap(data_, tmp.data_);
    std::swap(size_, tmp.size_);
    std::swap(cap_, tmp.cap_);
    return *this;
  }
  ~NodeArray() { mem_free(data_); }

  Value* data() noexcept { return data_; }
  const Value* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  const Value& operator[](std::size_t i) const noexcept { return data_[i]; }
  Value& operator[](std::size_t i) noexcept { return data_[i]; }
  void clear() noexcept { size_ = 0; }
  void set_size(std::size_t n) noexcept { size_ = n; }
  // Room for at least n nodes; the first size() are kept.
  void reserve(std::size_t n);

 private:
  Value* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

struct DecodedTree {
  // Pre-order nodes; nodes[0] is the top item.
  NodeArray nodes;
  // Inflated texts that String nodes point into. A deque never moves its elements, so the views stay
  // valid while more texts are added.
  std::deque<String, Allocator<String>> texts;
  // Payloads of 4 GiB or more, which a node cannot hold (kBig).
  Vec<BigPayload> big;
  // Position just after the top item; equal to the buffer's length on success.
  std::uint64_t end = 0;

  // The bytes of a String or Bytes node.
  std::span<const std::uint8_t> payload(const Value& v) const noexcept {
    if (v.flags & Value::kBig) [[unlikely]] {
      const BigPayload& b = big[v.big];
      return {b.data, b.len};
    }
    return {v.data, v.n32};
  }
};

// Decodes the item at `offset` of `buffer`, which must end exactly at the end of the buffer.
// `max_depth` of 0 or less means no limit. The walk is iterative: nesting depth is bounded by memory,
// not by the C stack. `buffer` must stay unchanged and alive as long as `out` is used.
Status decode_buffer(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::int32_t max_depth,
                     DecodedTree& out);

}  // namespace travix::oracle
