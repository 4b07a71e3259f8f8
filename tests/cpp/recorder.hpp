// A builder for the reader (dec/reader.hpp) that records what it is handed as a tree of plain nodes,
// with the ownership rules of the Python builder (a container owns what it was given; set_add and
// dict_set take their items even when they fail), so that tests can see the values read, count the
// objects still alive after a failure, and make any call of the builder fail.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "dec/reader.hpp"
#include "dec/validator.hpp"

namespace travix::test {

struct Node {
  ValueKind kind = ValueKind::None;
  std::int64_t i = 0;
  double d = 0.0;
  std::int32_t offset = 0;
  std::uint64_t count = 0;   // containers: the declared count (pairs for a dict)
  std::string text;          // texts and bytes
  std::vector<Node*> items;  // containers (a dict: key, value, ...); a DateTimeIana: its zone key
  int entry = -1;            // a text that became string cache entry `entry`
  int ref = -1;              // a text read through string cache reference `ref`
  bool key = false;          // a dict key's text written in full
  bool alive = true;
};

template <bool kReserves = false, bool kZones = false>
struct Recorder {
  using Obj = Node*;
  static constexpr bool kReservesByCount = kReserves;
  static constexpr bool kZonesAfterCheck = kZones;

  std::deque<Node> nodes;
  std::vector<std::string> entries;  // the text of each string cache entry
  long live = 0;
  long calls = 0;
  long fail_at = 0;       // the call that fails (counted from 1); 0: none
  bool throw_at = false;  // the failing call, if it makes an object, throws bad_alloc instead
  std::uint64_t largest_count = 0;
  int zones_made = 0;
  bool hashing = true;  // refuse containers as set members and dict keys, as Python does

  bool failing() { return ++calls == fail_at; }
  Node* make(ValueKind k) {
    if (failing()) {
      if (throw_at) throw std::bad_alloc();
      return nullptr;
    }
    Node& n = nodes.emplace_back();
    n.kind = k;
    ++live;
    return &n;
  }
  void drop(Node* n) {
    if (!n) return;
    if (!n->alive) std::abort();  // released twice
    n->alive = false;
    --live;
    for (Node* c : n->items) drop(c);
  }
  bool unhashable(const Node* n) const {
    if (!hashing) return false;
    if (n->kind == ValueKind::List || n->kind == ValueKind::Set || n->kind == ValueKind::Dict) return true;
    if (n->kind == ValueKind::Tuple)
      for (const Node* c : n->items)
        if (c && unhashable(c)) return true;
    return false;
  }

  Obj none() { return make(ValueKind::None); }
  Obj boolean(bool v) { return make(v ? ValueKind::True : ValueKind::False); }
  Obj integer(std::int64_t v) {
    Node* n = make(ValueKind::Int);
    if (n) n->i = v;
    return n;
  }
  Obj real(double v) {
    Node* n = make(ValueKind::Float);
    if (n) n->d = v;
    return n;
  }
  Obj bytes(const std::uint8_t* p, std::size_t len) {
    Node* n = make(len ? ValueKind::Bytes : ValueKind::EmptyBytes);
    if (n) n->text.assign(p, p + len);
    return n;
  }
  Obj empty_text() { return make(ValueKind::String); }
  Obj empty(ValueKind k) { return make(k); }
  Obj container(ValueKind k, std::uint64_t count) {
    if (count > largest_count) largest_count = count;
    Node* c = make(k);
    if (!c) return c;
    c->count = count;
    // Only a reserving builder may trust the count: the reader has checked it against the bytes left.
    if (kReserves && (k == ValueKind::List || k == ValueKind::Tuple)) c->items.assign(count, nullptr);
    return c;
  }
  Obj text(const std::uint8_t* p, std::size_t len, int slot, bool) {
    if (!valid_text(p, len)) return marker<Obj>(kInvalidTextMarker);
    Node* s = make(ValueKind::String);
    if (!s) return s;
    s->text.assign(p, p + len);
    s->entry = slot;
    if (slot >= 0) {
      if (static_cast<std::size_t>(slot) != entries.size()) std::abort();  // entries come in order
      entries.push_back(s->text);
    }
    return s;
  }
  Obj key_text(const std::uint8_t* p, std::size_t len, int slot, bool stable) {
    Node* s = text(p, len, slot, stable);
    if (!is_special(s)) s->key = true;
    return s;
  }
  Obj cached_text(unsigned slot) {
    Node* s = make(ValueKind::String);
    if (!s) return s;
    s->text = entries.at(slot);
    s->ref = static_cast<int>(slot);
    return s;
  }
  static void put(Obj c, std::uint64_t i, Obj o) {
    if (i >= c->items.size()) {
      if (kReserves || i != c->items.size()) std::abort();  // out of the reserved slots, or out of order
      c->items.push_back(nullptr);
    }
    c->items[i] = o;
  }
  void list_set(Obj c, std::uint64_t i, Obj o) { put(c, i, o); }
  void tuple_set(Obj c, std::uint64_t i, Obj o) { put(c, i, o); }
  bool set_add(Obj c, Obj o) {
    if (failing() || unhashable(o)) {
      drop(o);
      return false;
    }
    c->items.push_back(o);
    return true;
  }
  bool dict_set(Obj c, Obj k, Obj v) {
    if (failing() || unhashable(k)) {
      drop(k);
      drop(v);
      return false;
    }
    c->items.push_back(k);
    c->items.push_back(v);
    return true;
  }
  Obj date_time(ValueKind k, double timestamp, std::int32_t offset, Obj zone) {
    if (k == ValueKind::DateTimeIana) ++zones_made;
    Node* n;
    try {
      n = make(k);
    } catch (...) {
      drop(zone);  // taken, as the Python builder takes it, also when it throws
      throw;
    }
    if (!n) {
      drop(zone);
      return nullptr;
    }
    n->d = timestamp;
    n->offset = offset;
    if (zone) n->items.push_back(zone);
    return n;
  }
  void release(Obj o) { drop(o); }
};

}  // namespace travix::test
