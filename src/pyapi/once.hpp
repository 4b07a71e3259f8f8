// Objects made once per interpreter and then only read (imported classes, interned names, the
// exception class, the datetime interface).
//
// No lock is held while an object is made: making one may run Python code (an import hook, a gc
// callback, a signal handler) that calls travix again on the same thread, and a lock would make that
// call wait for itself. Instead every caller that finds the slot empty makes the object and the first
// to publish it wins; the others drop theirs. Every object here is one that may be made twice (an
// import returns the same class, interning the same str).
//
// Objects belong to the interpreter that made them: the main interpreter's live in the slot for the
// life of the process; a sub-interpreter's live in that interpreter's state dictionary and go with it,
// so no interpreter ever sees another's classes or modules.
#pragma once

#include "pyapi/pyref.hpp"

#include <atomic>

namespace travix {

class OnceObject {
 public:
  // Returns a borrowed reference that lives as long as the current interpreter, or null with an
  // exception set.
  template <class Make>
  PyObject* get(Make&& make) {
    PyObject* p = slot_.load(std::memory_order_acquire);
    bool main = PyInterpreterState_Get() == PyInterpreterState_Main();
    if (p != nullptr && main) [[likely]]
      return p;
    if (!main) {
      p = find_in_interpreter();
      if (p != nullptr || PyErr_Occurred()) return p;
    }
    return publish(make(), main);
  }

 private:
  // The current sub-interpreter's object, or null (with an exception set if the look-up failed).
  PyObject* find_in_interpreter();
  // Publishes `made` (null with an exception set if making it failed) unless another caller was
  // first, and returns the object that stays.
  PyObject* publish(Ref made, bool main);
  // The current sub-interpreter's table of once-made objects (a new reference), or null.
  static Ref interpreter_table();

  std::atomic<PyObject*> slot_{nullptr};
};

// Interned names used by the boundary and the adapters.
PyObject* name_add_note();
PyObject* name_write();
PyObject* name_flush();
PyObject* name_key();
PyObject* name_timestamp();
PyObject* name_utcoffset();
PyObject* name_fromutc();

// Imported classes: collections.abc.Sequence, io.TextIOBase, io.RawIOBase, io.FileIO,
// io.BufferedReader, io.BufferedRandom, zoneinfo.ZoneInfo.
PyObject* class_sequence();
PyObject* class_text_io_base();
PyObject* class_raw_io_base();
PyObject* class_file_io();
PyObject* class_buffered_reader();
PyObject* class_buffered_random();
PyObject* class_zone_info();

}  // namespace travix
