// Errors are values. An Error records what went wrong (a kind, and a message template with its numbers
// or a text of its own, and for a malformed stream the fault of format/fault.hpp) and is turned into a
// Python exception only at the module boundary. A Python
// exception raised by code that the engines call travels inside the Error unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <source_location>
#include <string_view>
#include <utility>

#include "format/alloc.hpp"

namespace travix {

enum class ErrorKind : std::uint8_t {
  Value,          // ValueError
  Overflow,       // OverflowError
  Type,           // TypeError
  Attribute,      // AttributeError
  UnicodeDecode,  // UnicodeDecodeError: bytes(), start(), end()
  Os,             // OSError or the subclass of os_kind(); os_code() set for system errors
  Internal,       // InternalFailureError
  Python,         // an exception object raised by Python code, carried as it is
};

// Kinds of operating-system failure that select an OSError subclass at the boundary.
enum class OsKind : std::uint8_t {
  Other,
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  TimedOut,
  Interrupted,
  OutOfMemory,
  InvalidData,
  WriteZero,
};

enum class Fault : std::uint8_t;  // format/fault.hpp

// Classification of a POSIX errno value.
OsKind os_kind_of_errno(int code) noexcept;

class [[nodiscard]] Error {
 public:
  // A message template: every "{}" is replaced, in order, by the next number in unsigned decimal, and
  // "{0}", "{1}", "{2}" by that number (so two wordings of one fault can place its facts differently).
  // The template must outlive the error (string literals only).
  static Error make(ErrorKind kind, const char* fmt, std::uint64_t a = 0, std::uint64_t b = 0,
                    std::uint64_t c = 0);
  static Error value(const char* fmt, std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0) {
    return make(ErrorKind::Value, fmt, a, b, c);
  }
  // An error whose message is a text of its own.
  static Error text(ErrorKind kind, std::string_view message);
  static Error os_system(int code);                          // "{strerror} (os error {code})"
  static Error os_text(OsKind kind, std::string_view text);  // OSError subclass of kind, own text
  static Error unicode_decode(std::string_view bytes, std::uint64_t start, std::uint64_t end);
  static Error internal(std::string_view message,
                        std::source_location where = std::source_location::current());
  // Takes over one strong reference to an exception object (a PyObject*, opaque here).
  static Error python(void* exception);

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  ~Error() = default;

  ErrorKind kind() const noexcept;
  OsKind os_kind() const noexcept;
  int os_code() const noexcept;  // 0 unless a system error
  std::uint64_t start() const noexcept;
  std::uint64_t end() const noexcept;
  std::string_view bytes() const noexcept;  // the offending bytes of a UnicodeDecode error
  const std::source_location& where() const noexcept;
  // The fault of the stream that this error reports (Fault::None for any other failure), and its
  // facts: the numbers of the template.
  Fault fault() const noexcept;
  std::uint64_t fact(unsigned i) const noexcept;
  Error&& for_fault(Fault f) && noexcept;

  // The message text, formatted on demand.
  String message() const;

  // The carried exception object (kind Python); release() hands its reference to the caller.
  void* python_exception() const noexcept;
  void* release_python_exception() noexcept;

  // Marks the error as the caller's own: an exception raised by code the caller handed in (a hook, a
  // file object), which a boundary that translates errors passes on unchanged.
  Error&& callers() && noexcept;
  bool is_callers() const noexcept;

  // An exception raised by Python code that led to this error (a time zone method that failed, say),
  // given as the `__cause__` of the exception this error becomes. Takes over one strong reference.
  Error&& caused_by(void* exception) && noexcept;
  void* release_cause() noexcept;

  // The Python side installs the function that drops a carried exception reference
  // (install_error_hooks, pyapi/errors.hpp). The core never holds one unless the Python side gave it.
  using DropFn = void (*)(void*) noexcept;
  static void set_python_drop(DropFn fn) noexcept;

 private:
  struct Data;
  struct Deleter {
    void operator()(Data* d) const noexcept;
  };
  explicit Error(Data* d) noexcept : d_(d) {}
  std::unique_ptr<Data, Deleter> d_;
};

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(Error&& e) : std::expected<T, Error>(std::unexpect, std::move(e)) {}
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace travix

// How failures travel: two forms, and running out of memory.
//
// Result<T> and Status. Every function that can fail returns one, and its caller passes the error on
// with TRAVIX_TRY or handles it. A failure that the interpreter reports its own way (a null result
// with an exception raised, from a C API call or from a pyapi helper shaped like one: once.hpp,
// datetime_api.hpp) becomes an Error right at the call (pyapi/pyref.hpp: py_error, checked, created).
// The entry points of the extension modules turn the Error they end with into the exception
// (pyapi/errors.hpp is the one place that does).
//
// The fast lane of the two hot paths, where a step runs once per value or per piece: a Result is
// returned through memory, a flag in a register, which makes a step of a walk cost about a quarter
// more (21 instructions against 17, measured under callgrind). There the step returns false (or a
// null object), and the error waits beside the walk until the caller that returns a Result takes it,
// once.
//  - The encoder's output forms (enc/out.hpp): every put of a piece returns bool; the error is kept in
//    the form's `error`, and status_of() makes the walk's Status.
//  - The decoder's reader and its builders (dec/reader.hpp, dec/py_builder.hpp): a made object that
//    is null is a failure; the reader keeps its own error, the builder its reason (for the Python
//    builder, the raised exception), and Reader::run() makes the Result, the one place that decides
//    which of the two a caller sees.
// Apart from these two and the interpreter's own calls, no bool or null carries a failure.
//
// Running out of memory. What travix allocates itself (alloc.hpp's containers and String, MiAllocated
// objects, the growth of the sinks and the encoder's buffers, the file reader's buffer) throws
// std::bad_alloc when the allocator has nothing left, as the standard containers do. It is not made
// into an Error where it happens: nearly every step may allocate, and a Result on every append would
// tax the hot paths for a failure that practically never comes. It unwinds instead. Everything held
// on the way is owned (Ref, containers, the sinks and writers), so unwinding releases it, and it is
// caught once per call, in the C entry point that pyapi/function.hpp makes for every module function,
// which raises MemoryError. Nothing else stops it, except where the memory only saves work and the
// call goes on without it (the decoder's key memo, dec/py_builder.cpp). It never crosses a frame of C
// code: what C code calls back (zlib's allocation hook) allocates with mem_alloc and reports null. The
// interpreter's own allocations are not part of this: a failed C API call returns null with
// MemoryError raised, which becomes an Error like any other exception.

// Propagates the error of a Result-returning expression; yields its value otherwise.
#define TRAVIX_TRY(expr)                                        \
  ({                                                            \
    auto&& travix_try_r_ = (expr);                              \
    if (!travix_try_r_) [[unlikely]]                            \
      return ::travix::Error(std::move(travix_try_r_).error()); \
    *std::move(travix_try_r_);                                  \
  })
