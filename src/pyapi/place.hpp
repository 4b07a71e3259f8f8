// Where a value sits in the tree it belongs to, written as the companion's messages write it: items of
// lists, tuples and dicts as subscripts (['a'][1]['price']), a dataclass's fields as attributes
// (['a'].price), and the places that have no subscript in angle brackets (<key 'k'>, <set member 2>,
// <dict entry 3>, <key of entry 0>).
#pragma once

#include <cstdint>

#include "format/alloc.hpp"
#include "pyapi/pyref.hpp"

namespace travix {

class PlaceText {
 public:
  void index(std::uint64_t i);        // [3]
  void item(PyObject* key);           // ['price']
  void key(PyObject* key);            // <key 'price'>: the key itself
  void attribute(PyObject* name);     // .price: a field, by its name (a str)
  void set_member(std::uint64_t i);   // <set member 2>: the i-th member the set gave
  void dict_entry(std::uint64_t i);   // <dict entry 3>: the i-th entry, its key unknown
  void dict_key_at(std::uint64_t i);  // <key of entry 0>: the key of the i-th entry

  // Puts `outer`, the step of an enclosing container, in front of the steps written so far.
  void enclose(PlaceText&& outer) {
    outer.text_ += text_;
    text_ = std::move(outer.text_);
  }

  bool empty() const noexcept { return text_.empty(); }
  const String& text() const noexcept { return text_; }

  // Adds the note "{prefix}{place}" to the exception `exc`; a failure to add it is dropped, and an
  // exception pending before is kept.
  void note_on(PyObject* exc, const char* prefix) const;

 private:
  void number(std::uint64_t i);
  void repr(PyObject* o);
  String text_;
};

}  // namespace travix
