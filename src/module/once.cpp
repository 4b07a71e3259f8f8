/*
 * Makes the interned strings and imported classes on first use and hands out borrowed references
 * to them. Each accessor has its own static slot, which runs the maker only while it is empty; a
 * maker that fails leaves it empty, so the next call tries again.
 */
#include "module/once.hpp"

namespace travix {

namespace {

PyObject* interned(OnceObject& slot, const char* s) {
  return slot.get([s] { return Ref::steal(PyUnicode_InternFromString(s)); });
}

PyObject* imported(OnceObject& slot, const char* module, const char* attr) {
  return slot.get([=] { return Ref::steal(PyImport_ImportModuleAttrString(module, attr)); });
}

}  // namespace

// The slot must be local to each generated function: one shared slot would return the first name
// made for all of them.
#define TRAVIX_NAME(fn, text)    \
  PyObject* fn() {               \
    static OnceObject slot;      \
    return interned(slot, text); \
  }
TRAVIX_NAME(name_add_note, "add_note")
TRAVIX_NAME(name_write, "write")
TRAVIX_NAME(name_flush, "flush")
TRAVIX_NAME(name_key, "key")
TRAVIX_NAME(name_timestamp, "timestamp")
TRAVIX_NAME(name_utcoffset, "utcoffset")
#undef TRAVIX_NAME

PyObject* class_sequence() {
  static OnceObject slot;
  return imported(slot, "collections.abc", "Sequence");
}

PyObject* class_text_io_base() {
  static OnceObject slot;
  return imported(slot, "io", "TextIOBase");
}

PyObject* class_zone_info() {
  static OnceObject slot;
  return imported(slot, "zoneinfo", "ZoneInfo");
}

}  // namespace travix
