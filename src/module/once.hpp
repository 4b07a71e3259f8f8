// Process-wide objects made once and then only read (imported classes, interned names, the exception
// class). The interpreter lock is released before the one-time guard is entered and retaken inside it,
// so that two threads making the same object cannot deadlock on the lock.
#pragma once

#include "module/pyref.hpp"

#include <atomic>
#include <mutex>

namespace travix {

class OnceObject {
 public:
  // Returns a borrowed reference kept for the life of the process, or null with an exception set.
  template <class Make>
  PyObject* get(Make&& make) {
    if (PyObject* p = slot_.load(std::memory_order_acquire)) [[likely]]
      return p;
    return slow(std::forward<Make>(make));
  }

 private:
  template <class Make>
  PyObject* slow(Make&& make) {
    PyThreadState* ts = PyEval_SaveThread();
    std::lock_guard lock(mu_);
    PyEval_RestoreThread(ts);
    if (PyObject* p = slot_.load(std::memory_order_acquire)) return p;
    Ref made = make();
    if (!made) return nullptr;
    PyObject* p = made.release();  // kept for the life of the process
    slot_.store(p, std::memory_order_release);
    return p;
  }

  std::atomic<PyObject*> slot_{nullptr};
  std::mutex mu_;
};

// Interned names used by the boundary and the adapters.
PyObject* name_add_note();
PyObject* name_write();
PyObject* name_flush();
PyObject* name_key();
PyObject* name_timestamp();
PyObject* name_utcoffset();

// Imported classes: collections.abc.Sequence, io.TextIOBase, zoneinfo.ZoneInfo.
PyObject* class_sequence();
PyObject* class_text_io_base();
PyObject* class_zone_info();

}  // namespace travix
