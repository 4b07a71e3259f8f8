// Decoding by type: the plan of a type (what each item must be and what it becomes), and the builder
// that the reader (dec/reader.hpp) runs with it, which builds the caller's classes directly and
// checks every item against the plan as it is read.
//
// The plan is a graph of nodes, worked out once per type (pytravix/_types.py describes the type; the
// companion turns the description into nodes and caches them). A node says which kinds of stream item
// it reads and what it makes of them; recursive types refer back to a node.
//
// The builder keeps a stack of the containers it has open, parallel to the reader's: the reader tells
// it which item of the innermost container comes next (at()), so the node that item must match is
// known before it is read, and hands it each finished container (closed()), which the builder turns
// into what the plan asks (a dataclass from the values of its fields, a named tuple, an enum member).
// A dict key read where a dataclass or TypedDict expects a field name is matched by its bytes: a key
// that names a field becomes that field's name, without a str made for it.
//
// Data that does not fit fails the build with a message of what was expected and what was found; the
// decoding entry adds where (the reader's open containers) and raises pytravix.ValidationError.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

#include "dec/py_builder.hpp"
#include "format/alloc.hpp"
#include "pyapi/pyref.hpp"

namespace travix {

// The kinds of stream item, as plans index them.
enum class ItemKind : std::uint8_t { None, Bool, Int, Float, Text, Bytes, Array, Dict, DateTime };
inline constexpr unsigned kItemKinds = 9;
inline constexpr std::uint16_t bit(ItemKind k) noexcept { return std::uint16_t(1u << unsigned(k)); }

enum class TypeKind : std::uint8_t {
  Any,
  None,
  Bool,
  Int,
  Float,
  Str,
  Bytes,
  DateTime,
  Date,
  Time,
  TimeDelta,
  Uuid,
  Decimal,
  Seq,         // list, set, frozenset or tuple of one item type
  Tuple,       // tuple of fixed length
  Dict,        // dict of key and value types
  Union,       // a member per item kind
  Literal,     // one of given values
  Enum,        // a member by value
  Dataclass,   // fields from a dict
  NamedTuple,  // fields from an array
  TypedDict,   // a dict with fields
  FieldKey,    // a dict key where a field name is expected (the builder's own)
};

enum class SeqKind : std::uint8_t { List, Tuple, Set, FrozenSet };

struct TypeNode;

struct TypeField {
  Ref name;     // the field's name (a str)
  String utf8;  // its bytes, to match keys with
  const TypeNode* type = nullptr;
  // Optional: may be absent, and is then left out (a TypedDict's NotRequired, a dataclass field that
  // __init__ does not take).
  enum Has : std::uint8_t { Required, Default, Factory, Optional } has = Required;
  Ref value;  // the default or the factory
};

struct TypeNode : MiAllocated {
  TypeKind kind = TypeKind::Any;
  SeqKind seq = SeqKind::List;
  std::uint16_t accepts = 0;  // bits of ItemKind
  bool forbid_unknown = false;
  bool post_init = false;
  std::uint32_t required = 0;                // fields without a default
  String name;                               // for messages
  const TypeNode* item = nullptr;            // Seq: the items; Dict: the values; Enum: the values as read
  const TypeNode* key = nullptr;             // Dict: the keys
  Vec<const TypeNode*> items;                // Tuple
  const TypeNode* by_kind[kItemKinds] = {};  // Union
  Vec<TypeField> fields;                     // Dataclass, NamedTuple, TypedDict
  Ref cls;      // Dataclass, NamedTuple, Enum; Uuid: uuid.UUID; Decimal: decimal.Decimal
  Ref members;  // Enum: value -> member (a dict); Uuid: SafeUUID.unknown
  Ref values;   // Literal: a tuple of (value as read, value given) pairs

  bool takes(ItemKind k) const noexcept { return (accepts & bit(k)) != 0; }
};

// The nodes of one plan, the type itself first. Immutable once made.
struct TypePlan : MiAllocated {
  Vec<std::unique_ptr<TypeNode>> nodes;
  const TypeNode* root() const noexcept { return nodes.front().get(); }
};

namespace typed {

// The builder's own nodes (anything; a dict key where a field name is expected; the pair of an aware
// time), made when the module is loaded and never destroyed: nothing is left to free at exit, when
// the allocator may be gone.
extern const TypeNode& kAnyNode;
extern const TypeNode& kFieldKeyNode;
extern const TypeNode& kTimePairNode;

// A number in decimal, for messages.
template <class T>
String decimal(T v) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  return String(digits, r.ptr);
}

// The name of a stream item kind in messages.
const char* kind_name(ItemKind k) noexcept;

}  // namespace typed

class TypedBuilder {
 public:
  using Obj = PyObject*;
  static constexpr bool kReservesByCount = true;
  static constexpr bool kZonesAfterCheck = true;
  static constexpr bool kTyped = true;

  TypedBuilder(const TypeNode* root, KeyCache* keys) noexcept : expect_(root) { any_.use_key_cache(keys); }
  TypedBuilder(const TypedBuilder&) = delete;
  TypedBuilder& operator=(const TypedBuilder&) = delete;

  // -- the reader's calls

  // Item i of the innermost open container comes next.
  void at(std::uint64_t i) noexcept {
    Frame& f = frames_.back();
    f.i = i;
    const TypeNode* n = f.node;
    switch (n->kind) {
      case TypeKind::Seq:
        expect_ = n->item;
        return;
      case TypeKind::Tuple:
        expect_ = n->items[i];
        return;
      case TypeKind::NamedTuple:
        expect_ = n->fields[i].type;
        return;
      case TypeKind::Dict:
        expect_ = i & 1 ? n->item : n->key;
        return;
      case TypeKind::Dataclass:
      case TypeKind::TypedDict:
        expect_ = !(i & 1)       ? &typed::kFieldKeyNode
                  : f.field >= 0 ? n->fields[f.field].type
                                 : &typed::kAnyNode;
        return;
      default:
        expect_ = &typed::kAnyNode;
        return;
    }
  }
  // The zone key of a date-time is read next: a text of the date-time's own.
  void zone_part() noexcept {
    saved_ = expect_;
    expect_ = &typed::kAnyNode;
  }

  Obj none() {
    const TypeNode* n = fit(ItemKind::None);
    if (!n) [[unlikely]]
      return nullptr;
    return converted(n, Py_NewRef(Py_None));
  }
  Obj boolean(bool v) {
    const TypeNode* n = fit(ItemKind::Bool);
    if (!n) [[unlikely]]
      return nullptr;
    return converted(n, Py_NewRef(v ? Py_True : Py_False));
  }
  Obj integer(std::int64_t v) {
    const TypeNode* n = fit(ItemKind::Int);
    if (!n) [[unlikely]]
      return nullptr;
    if (n->kind == TypeKind::Int || n->kind == TypeKind::Any) [[likely]]
      return PyLong_FromLongLong(v);
    return from_int(n, v);
  }
  Obj real(double v) {
    const TypeNode* n = fit(ItemKind::Float);
    if (!n) [[unlikely]]
      return nullptr;
    if (n->kind == TypeKind::Float || n->kind == TypeKind::Any) [[likely]]
      return PyFloat_FromDouble(v);
    return converted(n, PyFloat_FromDouble(v));
  }
  Obj bytes(const std::uint8_t* p, std::size_t n) {
    const TypeNode* t = fit(ItemKind::Bytes);
    if (!t) [[unlikely]]
      return nullptr;
    if (t->kind == TypeKind::Uuid) return uuid_from_bytes(t, p, n);
    return converted(t, any_.bytes(p, n));
  }
  Obj empty_text() {
    if (expect_->kind == TypeKind::FieldKey)
      return field_key(reinterpret_cast<const std::uint8_t*>(""), 0, -1, true);
    return text_value(any_.empty_text());
  }
  Obj text(const std::uint8_t* p, std::size_t n, int slot, bool stable) {
    return text_value(any_.text(p, n, slot, stable));
  }
  Obj key_text(const std::uint8_t* p, std::size_t n, int slot, bool stable) {
    if (expect_->kind == TypeKind::FieldKey) return field_key(p, n, slot, stable);
    return text_value(any_.key_text(p, n, slot, stable));
  }
  Obj cached_text(unsigned slot) {
    PyObject* s = any_.cached_text(slot);
    if (expect_->kind == TypeKind::FieldKey) return cached_field_key(s);
    return text_value(s);
  }
  Obj date_time(ValueKind k, double timestamp, std::int32_t offset, Obj zone) {
    if (zone) expect_ = saved_;
    const TypeNode* n = fit(ItemKind::DateTime);
    if (!n) [[unlikely]] {
      Py_XDECREF(zone);
      return nullptr;
    }
    return converted(n, any_.date_time(k, timestamp, offset, zone));
  }

  // As the untyped builder: a zone already made needs no check of the whole stream first. (A
  // date-time that does not fit fails the decode before the zone is used.)
  bool zone_at_hand(Obj zone) noexcept { return any_.zone_at_hand(zone); }

  Obj empty(ValueKind k) {
    Obj c = container(k, 0);
    return c ? closed(k, c) : nullptr;
  }
  Obj container(ValueKind k, std::uint64_t count);

  void list_set(Obj c, std::uint64_t, Obj o) noexcept { add(c, o); }
  void tuple_set(Obj c, std::uint64_t, Obj o) noexcept { add(c, o); }
  bool set_add(Obj c, Obj o) { return add(c, o); }
  bool dict_set(Obj c, Obj k, Obj v);
  // The container `c` is whole: what the plan makes of it (taken over), or null.
  Obj closed(ValueKind k, Obj c);
  void release(Obj o) noexcept { Py_XDECREF(o); }

  Error take_error();

  // Whether the build failed because the data does not fit the type (the message is then message()
  // and the place is the reader's), and the exception that caused it, if any (a __post_init__'s).
  bool invalid() const noexcept { return !message_.empty(); }
  const String& message() const noexcept { return message_; }
  PyObject* cause() const noexcept { return cause_.get(); }
  // Whether the failure is in a dict key (the path given ends at the dict).
  bool in_key() const noexcept { return in_key_; }

 private:
  struct Frame {
    const TypeNode* node;
    const TypeNode* post;  // applied once the container is whole (an enum of containers; a time pair)
    PyObject* obj;         // the reader's
    std::uint64_t i;
    std::int32_t field;  // dataclass, TypedDict: the field of the key just read, -1: unknown
    std::uint32_t next;  // the field expected next
    bool tracked;        // a list or tuple to show to the collector once whole
  };

  // The node the item of kind k is read as, or null (failed) when the type takes no such item.
  const TypeNode* fit(ItemKind k) {
    const TypeNode* n = expect_;
    if (n->kind == TypeKind::Union) n = n->by_kind[static_cast<unsigned>(k)];
    if (n && n->takes(k)) [[likely]]
      return n;
    mismatch(k);
    return nullptr;
  }

  bool add(Obj c, Obj o);
  Obj text_value(Obj s) {
    if (is_special(s)) [[unlikely]]
      return s;
    const TypeNode* n = fit(ItemKind::Text);
    if (!n) [[unlikely]] {
      Py_DECREF(s);
      return nullptr;
    }
    if (n->kind == TypeKind::Str || n->kind == TypeKind::Any) [[likely]]
      return s;
    return from_text(n, s);
  }

  [[gnu::noinline]] Obj field_key(const std::uint8_t* p, std::size_t n, int slot, bool stable);
  [[gnu::noinline]] Obj cached_field_key(PyObject* s);
  Obj unknown_field(PyObject* key);
  [[gnu::noinline]] Obj from_int(const TypeNode* n, std::int64_t v);
  [[gnu::noinline]] Obj from_text(const TypeNode* n, PyObject* s);
  [[gnu::noinline]] Obj uuid_from_bytes(const TypeNode* n, const std::uint8_t* p, std::size_t len);
  // `v` (taken over) as the node wants it: an enum member, a literal checked, a Decimal.
  Obj converted(const TypeNode* n, Obj v) {
    if (!v || n->kind == TypeKind::Any || n->kind <= TypeKind::DateTime) [[likely]]
      return v;
    return convert(n, v);
  }
  [[gnu::noinline]] Obj convert(const TypeNode* n, Obj v);
  // An enum's value of an application type (a date, a UUID, ...) from its plain form `v`, as `item`
  // reads it; a value of another kind as it is, for the look-up to refuse.
  Obj enum_value(const TypeNode* item, PyObject* v);
  Obj finish_fields(const Frame& f, Obj c);
  Obj finish_named_tuple(const Frame& f, Obj c);
  Obj finish_typed_dict(const Frame& f, Obj c);
  Obj finish_time(Obj pair);

  [[gnu::cold]] void mismatch(ItemKind k);
  bool in_a_key(std::size_t frames) const noexcept;
  [[gnu::cold]] void fail(String message);
  [[gnu::cold]] void fail(String message, bool in_key);
  [[gnu::cold]] void fail_with_cause(String message);

  // The open containers: a few inline, so that a small message allocates nothing for them.
  class Frames {
   public:
    Frames() noexcept = default;
    Frames(const Frames&) = delete;
    Frames& operator=(const Frames&) = delete;
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    const Frame& operator[](std::size_t i) const noexcept { return at_(i); }
    Frame& back() noexcept { return at_(size_ - 1); }
    const Frame& back() const noexcept { return at_(size_ - 1); }
    void pop_back() noexcept { --size_; }
    void push_back(const Frame& f) {
      if (size_ < kInline)
        inline_[size_] = f;
      else if (size_ - kInline < more_.size())
        more_[size_ - kInline] = f;
      else
        more_.push_back(f);
      ++size_;
    }

   private:
    static constexpr std::size_t kInline = 8;
    Frame& at_(std::size_t i) noexcept { return i < kInline ? inline_[i] : more_[i - kInline]; }
    const Frame& at_(std::size_t i) const noexcept { return i < kInline ? inline_[i] : more_[i - kInline]; }
    Frame inline_[kInline];
    std::size_t size_ = 0;
    Vec<Frame> more_;
  };

  PyBuilder<true> any_;
  const TypeNode* expect_;
  const TypeNode* saved_ = nullptr;
  Frames frames_;
  String message_;
  Ref cause_;
  bool in_key_ = false;
  bool callers_ = false;  // the failure is an exception of the caller's code
};

}  // namespace travix
