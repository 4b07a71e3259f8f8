/*
 * Gathers bytes in a fixed buffer and passes them to a Python object's write(), turning the
 * different replies into a count of bytes taken. open() checks the file object and sets the state
 * the rest relies on. overflow() drains the buffer through empty_buffer() when a chunk does not
 * fit, and sends large chunks straight to write_through(). Both loops go through hand_over(),
 * which makes the call to write(), until the bytes are taken or a call fails. finish() drains once
 * more and then flushes; the destructor drains what is left unless hand_over() recorded a failed
 * or unfinished call.
 */
#include "fileio/py_file_writer.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "format/utf8.hpp"
#include "pyapi/once.hpp"

namespace travix {

namespace {

// Whether a failure of write() is an InterruptedError, which the callers retry; any other exception
// travels unchanged.
bool interrupted(const Error& e) {
  auto* exc = static_cast<PyObject*>(e.python_exception());
  return exc && PyErr_GivenExceptionMatches(exc, PyExc_InterruptedError);
}

String with_number(String s, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room. It writes no
  // terminator, hence the append by length.
  char num[24];
  auto r = std::to_chars(num, num + sizeof num, v);
  s.append(num, r.ptr);
  return s;
}

Error not_utf8(const Utf8Check& c, std::size_t n) {
  String m("Tried to write non-utf8 data to a TextIO object. Invalid utf-8 from byte ");
  m = with_number(std::move(m), c.err_start);
  m += " to byte ";
  m = with_number(std::move(m), c.err_end);
  m += " of a chunk of ";
  m = with_number(std::move(m), n);
  m += " bytes";
  return Error::internal(m);
}

Error took_too_much() {
  return Error::os_text(OsKind::InvalidData, "write() reported more data written than it was given");
}

// Bytes taken by the first `chars` characters of valid UTF-8, or n + 1 when there are fewer.
std::size_t bytes_of_chars(const std::uint8_t* p, std::size_t n, std::uint64_t chars) {
  // Counts lead bytes, skipping continuation bytes (10xxxxxx). For C3 A9 61 (two characters, n =
  // 3), chars = 1 stops at the second lead byte and gives 2, chars = 2 gives 3, and chars = 3
  // gives 4, which the caller sees as too many.
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      if (seen == chars) return i;
      ++seen;
    }
  }
  return seen == chars ? n : n + 1;
}

// The count returned by write(), converted like an unsigned 64-bit argument.
Result<unsigned long long> to_count(PyObject* r) {
  unsigned long long count;
  if (PyLong_Check(r)) {
    count = PyLong_AsUnsignedLongLong(r);
  } else {
    Ref index = Ref::steal(PyNumber_Index(r));
    if (!index) return py_error();
    count = PyLong_AsUnsignedLongLong(index.get());
  }
  // The all-ones value is both the error return and a legitimate result for 2^64 - 1; only a
  // pending exception tells them apart.
  if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return py_error();
  return count;
}

}  // namespace

FileObjectWriter::~FileObjectWriter() {
  if (!file_ || in_write_ || raised_ || size_ == 0) return;
  // The caller's error travels as a value, so nothing should be pending; keep anything that is.
  PyObject* pending = PyErr_GetRaisedException();
  Status ignored = empty_buffer();
  (void)ignored;
  if (pending) PyErr_SetRaisedException(pending);
}

Status FileObjectWriter::open(PyObject* file, WriterConventions conventions) {
  PyObject* write = name_write();
  if (!write) return object_creation_failed("str");
  conventions_ = conventions;
  if (conventions == WriterConventions::Companion) {
    Ref method = Ref::steal(PyObject_GetAttr(file, write));
    if (!method) return py_error();
    PyObject* raw_io = class_raw_io_base();
    if (!raw_io) return py_error();
    int raw = PyObject_IsInstance(file, raw_io);
    if (raw < 0) return py_error();
    is_raw_ = raw != 0;
    is_text_ = false;
  } else {
    int has = PyObject_HasAttrWithError(file, write);
    if (has < 0) return py_error();
    if (has == 0) return Error::text(ErrorKind::Type, "Object does not have a .write() method.");
    PyObject* text_io = class_text_io_base();
    if (!text_io) return py_error();
    int text = PyObject_IsInstance(file, text_io);
    if (text < 0) return py_error();
    is_text_ = text != 0;
  }
  // Set only after the checks have passed: a new writer whose open() failed has no file, so
  // overflow() refuses data and the destructor does nothing.
  file_ = Ref::borrow(file);
  ptr_ = buf_;
  size_ = 0;
  cap_ = kCapacity;
  return {};
}

Result<FileObjectWriter::HandOver> FileObjectWriter::hand_over(const std::uint8_t* p, std::size_t n) {
  // The error gets a reference of its own, so raised_ keeps the exception for later calls.
  if (raised_) return Error::python(Ref::borrow(raised_.get()).release());
  PyObject* write = name_write();
  if (!write) return object_creation_failed("str");
  // Stays set if building the argument fails: the clean-up must not try the same bytes again.
  in_write_ = true;
  Ref arg;
  if (is_text_) {
    Utf8Check c = check_utf8(p, n);
    if (!c.ok) return not_utf8(c, n);
    arg = TRAVIX_TRY(created(
        PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n), "strict"), "str"));
  } else {
    arg = TRAVIX_TRY(created(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n)), "bytes"));
  }
  // The empty first slot is what PY_VECTORCALL_ARGUMENTS_OFFSET promises: the callee may overwrite
  // args[0] for the length of the call. The count of 2 covers the file object and the chunk.
  PyObject* args[3] = {nullptr, file_.get(), arg.get()};
  Ref result =
      Ref::steal(PyObject_VectorcallMethod(write, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  in_write_ = false;
  if (!result) {
    Error e = py_error();
    if (interrupted(e)) return HandOver{0, true};
    if (void* exc = e.python_exception()) raised_ = Ref::borrow(static_cast<PyObject*>(exc));
    return e;
  }
  if (conventions_ == WriterConventions::Companion) {
    Result<unsigned long long> taken = companion_count(result.get(), n);
    if (!taken) {
      // As if write() had raised it: the file is not written to again.
      if (void* exc = taken.error().python_exception()) raised_ = Ref::borrow(static_cast<PyObject*>(exc));
      return std::move(taken).error();
    }
    written_ += *taken;
    return HandOver{static_cast<std::size_t>(*taken), false};
  }
  if (result.get() == Py_None)
    return Error::os_text(OsKind::Other, "write() returned None, expected number of bytes written");
  Result<unsigned long long> counted = to_count(result.get());
  if (!counted) {
    if (interrupted(counted.error())) return HandOver{0, true};
    return std::move(counted).error();
  }
  const unsigned long long count = *counted;
  std::size_t taken;
  if (is_text_) {
    // A text file counts characters; the bytes taken are those of that many leading characters.
    taken = bytes_of_chars(p, n, count);
  } else {
    // Compared before the cast, so a huge count cannot wrap into a plausible one; n + 1 marks it
    // as too many for the check below.
    taken = count > n ? n + 1 : static_cast<std::size_t>(count);
  }
  if (taken > n) return took_too_much();
  return HandOver{taken, false};
}

Result<unsigned long long> FileObjectWriter::companion_count(PyObject* result, std::size_t n) {
  if (result == Py_None) {
    if (!is_raw_) return n;
    // BlockingIOError(EAGAIN, message, characters_written)
    Ref exc = Ref::steal(PyObject_CallFunction(PyExc_BlockingIOError, "isK", EAGAIN,
                                               "write could not complete without blocking",
                                               static_cast<unsigned long long>(written_)));
    if (!exc) return py_error();
    return Error::python(exc.release());
  }
  Ref index = Ref::steal(PyNumber_Index(result));
  long long count = -1;
  if (index) {
    int overflow = 0;
    count = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow) count = -1;
  }
  // Drops the exception of a result that is no integer. Such a result leaves count at -1, as does
  // one too large for long long, so both end in the same OSError below.
  PyErr_Clear();
  if (count < 0 || static_cast<unsigned long long>(count) > n) {
    PyErr_Format(PyExc_OSError, "write() returned %R, expected a number of bytes written between 0 and %zu",
                 result, n);
    return py_error();
  }
  return static_cast<unsigned long long>(count);
}

Status FileObjectWriter::write_through(const std::uint8_t* p, std::size_t n, const char* zero_message) {
  std::size_t offer = n;
  while (n > 0) {
    std::size_t piece = offer < n ? offer : n;
    // A text file object receives whole characters: the piece ends before a continuation byte.
    if (is_text_ && piece < n) {
      while (piece > 0 && (p[piece] & 0xC0) == 0x80) --piece;
    }
    HandOver h = TRAVIX_TRY(hand_over(p, piece));
    if (h.interrupted) continue;
    // Taking nothing without an error would repeat this loop forever, so it counts as a failure.
    if (h.taken == 0) return Error::os_text(OsKind::WriteZero, zero_message);
    // Offers twice what was taken, but at least one buffer's worth: after 3000 bytes taken the
    // next offer is 8192, after 10000 it is 20000. A call that takes its whole piece leaves the
    // offer as it is.
    if (h.taken < piece) offer = h.taken < kCapacity / 2 ? kCapacity : 2 * h.taken;
    p += h.taken;
    n -= h.taken;
  }
  return {};
}

Status FileObjectWriter::empty_buffer() {
  Status status;
  std::size_t done = 0;
  while (done < size_) {
    auto h = hand_over(buf_ + done, size_ - done);
    if (!h) {
      status = std::move(h).error();
      break;
    }
    if (h->interrupted) continue;
    if (h->taken == 0) {
      status = Error::os_text(OsKind::WriteZero, "failed to write the buffered data");
      break;
    }
    done += h->taken;
  }
  // Whatever was taken leaves the buffer, also after a failure.
  if (done != 0) {
    // The ranges may overlap, so memcpy would not do. With size_ 8000 and done 3000, the last 5000
    // bytes move to the front.
    std::memmove(buf_, buf_ + done, size_ - done);
    size_ -= done;
  }
  return status;
}

Status FileObjectWriter::overflow(const std::uint8_t* p, std::size_t n) {
  if (!file_) return Error::internal("write to a file object writer that is not open");
  std::size_t free = cap_ - size_;
  // Earlier bytes must reach the file before these. With 8000 buffered and n = 300, only 192 are
  // free, so the buffer is drained first and the 300 bytes then start it afresh. A chunk of 8192
  // or more finds the buffer empty either way, so writing it directly keeps the order.
  if (n > free) TRAVIX_TRY(empty_buffer());
  if (n < kCapacity) {
    std::memcpy(ptr_ + size_, p, n);
    size_ += n;
    return {};
  }
  return write_through(p, n, "failed to write whole buffer");
}

Status FileObjectWriter::finish() {
  TRAVIX_TRY(empty_buffer());
  PyObject* flush = name_flush();
  if (!flush) return object_creation_failed("str");
  // Only these conventions tolerate a missing flush(); under the others the call below reports it
  // as the error of finish().
  if (conventions_ == WriterConventions::Companion) {
    int has = PyObject_HasAttrWithError(file_.get(), flush);
    if (has < 0) return py_error();
    if (has == 0) return {};
  }
  PyObject* args[2] = {nullptr, file_.get()};
  Ref r = Ref::steal(PyObject_VectorcallMethod(flush, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!r) return py_error();
  return {};
}

}  // namespace travix
