// The write side of file objects: an 8192-byte buffer in front of a Python object's write(), shared
// by packf (bytes) and explain (trace text). A text file object (io.TextIOBase) receives str
// chunks, any other object bytes chunks.
//
// The companion's dump writes to binary files with the conventions of pickle.dump: bytes chunks
// whatever the file (a text file refuses them itself), a file without flush() is not flushed, and
// write() may return None, which a raw file (io.RawIOBase) means as "nothing written, it would
// block" (BlockingIOError) and any other file as "all of it". Every other count must be a whole
// number of the bytes given, else OSError.
#pragma once

#include "format/sink.hpp"
#include "pyapi/pyref.hpp"

namespace travix {

enum class WriterConventions : std::uint8_t { Module, Companion };

class FileObjectWriter final : public Sink {
 public:
  static constexpr std::size_t kCapacity = 8192;

  FileObjectWriter() = default;
  // Clean-up: hands what is still buffered to write() once more, ignoring the outcome, unless a
  // hand-over was interrupted or write() has raised; never calls flush().
  ~FileObjectWriter();

  // Checks that `file` has a write attribute (TypeError "Object does not have a .write() method."
  // otherwise; the companion's: the AttributeError of looking it up) and whether it is a text file
  // object. Must succeed before anything is appended.
  Status open(PyObject* file, WriterConventions conventions = WriterConventions::Module);

  // Empties the buffer into write(), then calls flush() once.
  Status finish();

 private:
  // What one call of write() did: the number of bytes it took, or its failure. `interrupted` marks
  // an InterruptedError raised by write(), which the callers retry with the same bytes.
  struct HandOver {
    std::size_t taken = 0;
    bool interrupted = false;
  };

  Status overflow(const std::uint8_t* p, std::size_t n) override;
  // One call of write() with the bytes p[0..n).
  Result<HandOver> hand_over(const std::uint8_t* p, std::size_t n);
  // Hands bytes to write() until all are taken (retrying interrupted calls). After a call that took
  // only part of what it was given, the rest goes in pieces sized by what the last call took, so a
  // file object that takes little at a time does not make every call copy the whole remainder.
  Status write_through(const std::uint8_t* p, std::size_t n, const char* zero_message);
  Status empty_buffer();

  // The count write() returned, checked by the companion's conventions: the bytes taken.
  Result<unsigned long long> companion_count(PyObject* result, std::size_t n);

  Ref file_;
  WriterConventions conventions_ = WriterConventions::Module;
  bool is_raw_ = false;        // the companion's: io.RawIOBase
  std::uint64_t written_ = 0;  // bytes the file has taken
  bool is_text_ = false;
  bool in_write_ = false;
  // The exception write() raised (other than InterruptedError). Once it is set write() is never
  // called again: the bytes of that call may have been written in part, and handing them over once
  // more could write them twice. Every later hand-over fails with the same exception.
  Ref raised_;
  std::uint8_t buf_[kCapacity];
};

}  // namespace travix
