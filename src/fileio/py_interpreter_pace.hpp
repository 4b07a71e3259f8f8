// How the interpreter paces a long read of a file: other threads run while the system reads into the
// call's own memory, and a signal handler that raises (Ctrl-C's KeyboardInterrupt) ends the read with
// its exception between pieces.
#pragma once

#include "fileio/file_contents.hpp"
#include "pyapi/pyref.hpp"

namespace travix {

class InterpreterPace final : public ReadPace {
 public:
  void leave() noexcept override { saved_ = PyEval_SaveThread(); }
  void enter() noexcept override { PyEval_RestoreThread(saved_); }
  Status check() override {
    if (PyErr_CheckSignals() < 0) return py_error();
    return ok();
  }

 private:
  PyThreadState* saved_ = nullptr;
};

}  // namespace travix
