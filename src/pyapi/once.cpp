#include "pyapi/once.hpp"

namespace travix {

Ref OnceObject::interpreter_table() {
  PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!state) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "travix: no interpreter state dictionary");
    return Ref();
  }
  Ref table;
  if (PyDict_GetItemStringRef(state, "travix.once", table.out()) < 0) return Ref();
  if (table) [[likely]]
    return table;
  // Only on a free-threaded build can two threads of one interpreter both get here and each make a
  // table (with the interpreter lock, nothing between the look-up and the install lets another
  // thread run). The first to install its own keeps it and the others take that one: the table is
  // never replaced, so what it holds lives as long as the interpreter.
  Ref made = Ref::steal(PyDict_New());
  Ref key = Ref::steal(PyUnicode_FromString("travix.once"));
  if (!made || !key || PyDict_SetDefaultRef(state, key.get(), made.get(), table.out()) < 0) return Ref();
  return table;
}

PyObject* OnceObject::find_in_interpreter() {
  Ref table = interpreter_table();
  if (!table) return nullptr;
  Ref key = Ref::steal(PyLong_FromVoidPtr(this));
  if (!key) return nullptr;
  Ref found;
  if (PyDict_GetItemRef(table.get(), key.get(), found.out()) < 0) return nullptr;
  // The table keeps the object alive for as long as the interpreter lives: nothing is removed from
  // it, and it is never replaced.
  return found.get();
}

PyObject* OnceObject::publish(Ref made, bool main) {
  if (!made) return nullptr;
  if (main) {
    PyObject* expected = nullptr;
    // Kept for the life of the process once published.
    if (slot_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return made.release();
    return expected;
  }
  Ref table = interpreter_table();
  if (!table) return nullptr;
  Ref key = Ref::steal(PyLong_FromVoidPtr(this));
  if (!key) return nullptr;
  Ref kept;
  if (PyDict_SetDefaultRef(table.get(), key.get(), made.get(), kept.out()) < 0) return nullptr;
  return kept.get();
}

namespace {

PyObject* interned(OnceObject& slot, const char* s) {
  return slot.get([s] { return Ref::steal(PyUnicode_InternFromString(s)); });
}

PyObject* imported(OnceObject& slot, const char* module, const char* attr) {
  return slot.get([=] { return Ref::steal(PyImport_ImportModuleAttrString(module, attr)); });
}

}  // namespace

PyObject* name_add_note() {
  static OnceObject slot;
  return interned(slot, "add_note");
}

PyObject* name_write() {
  static OnceObject slot;
  return interned(slot, "write");
}

PyObject* name_flush() {
  static OnceObject slot;
  return interned(slot, "flush");
}

PyObject* name_key() {
  static OnceObject slot;
  return interned(slot, "key");
}

PyObject* name_timestamp() {
  static OnceObject slot;
  return interned(slot, "timestamp");
}

PyObject* name_utcoffset() {
  static OnceObject slot;
  return interned(slot, "utcoffset");
}

PyObject* name_fromutc() {
  static OnceObject slot;
  return interned(slot, "fromutc");
}

PyObject* class_sequence() {
  static OnceObject slot;
  return imported(slot, "collections.abc", "Sequence");
}

PyObject* class_text_io_base() {
  static OnceObject slot;
  return imported(slot, "io", "TextIOBase");
}

PyObject* class_raw_io_base() {
  static OnceObject slot;
  return imported(slot, "io", "RawIOBase");
}

PyObject* class_file_io() {
  static OnceObject slot;
  return imported(slot, "io", "FileIO");
}

PyObject* class_buffered_reader() {
  static OnceObject slot;
  return imported(slot, "io", "BufferedReader");
}

PyObject* class_buffered_random() {
  static OnceObject slot;
  return imported(slot, "io", "BufferedRandom");
}

PyObject* class_zone_info() {
  static OnceObject slot;
  return imported(slot, "zoneinfo", "ZoneInfo");
}

}  // namespace travix
