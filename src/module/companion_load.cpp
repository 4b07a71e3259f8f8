// The companion's load: the next record of a binary file, and nothing past it.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "dec/py_builder.hpp"
#include "fileio/py_interpreter_pace.hpp"
#include "fileio/py_record_stream.hpp"
#include "fileio/record_file.hpp"
#include "format/framer.hpp"
#include "module/companion.hpp"
#include "module/companion_codec.hpp"
#include "module/companion_errors.hpp"
#include "module/companion_typed.hpp"
#include "pyapi/once.hpp"

namespace travix::companion {

namespace {

PyObject* given(PyObject* hook) noexcept { return hook == Py_None ? nullptr : hook; }

// The exception for a record that the end of the file cuts short (EOFError when it is empty).
Error ended(std::span<const std::uint8_t> record, std::int32_t max_depth) {
  Ref exc = TRAVIX_TRY(end_of_records(record, max_depth, "the file"));
  return Error::python(exc.release());
}

// The descriptor of `fp` and its file's mode, when `fp` is a raw file of the system or one of the
// interpreter's buffers over one (exact types: a subclass may read otherwise, and a wrapper such as
// gzip's reports the descriptor of the file it decodes from). `found` is false otherwise.
struct Descriptor {
  bool found = false;
  bool raw = false;  // io.FileIO itself
  int fd = -1;
  mode_t mode = 0;
};

Result<Descriptor> descriptor_of(PyObject* fp) {
  Descriptor d;
  PyObject* file_io = class_file_io();
  PyObject* buffered_reader = class_buffered_reader();
  PyObject* buffered_random = class_buffered_random();
  if (!file_io || !buffered_reader || !buffered_random) return py_error();
  auto* kind = reinterpret_cast<PyObject*>(Py_TYPE(fp));
  d.raw = kind == file_io;
  if (!d.raw) {
    if (kind != buffered_reader && kind != buffered_random) return d;
    Ref raw = Ref::steal(PyObject_GetAttrString(fp, "raw"));
    if (!raw) return py_error();
    if (reinterpret_cast<PyObject*>(Py_TYPE(raw.get())) != file_io) return d;
  }
  Ref fileno = Ref::steal(PyObject_CallMethod(fp, "fileno", nullptr));
  // io.UnsupportedOperation is both an OSError and a ValueError.
  if (!fileno) {
    if (PyErr_ExceptionMatches(PyExc_OSError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      return d;
    }
    return py_error();
  }
  const long fd = PyLong_AsLong(fileno.get());
  if (fd == -1 && PyErr_Occurred()) return py_error();
  struct stat st;
  if (fd < 0 || fd > INT_MAX || ::fstat(static_cast<int>(fd), &st) != 0) return d;
  d.found = true;
  d.fd = static_cast<int>(fd);
  d.mode = st.st_mode;
  return d;
}

// The record through the descriptor, read from the file's position with pread; the file is moved past
// it once it is whole and built.
Result<Ref> load_by_descriptor(PyObject* fp, int fd, std::int32_t max_depth, const Building& how) {
  Ref tell = Ref::steal(PyObject_CallMethod(fp, "tell", nullptr));
  if (!tell) return py_error();
  const long long start = PyLong_AsLongLong(tell.get());
  if (start == -1 && PyErr_Occurred()) return py_error();
  Framer framer(max_depth);
  InterpreterPace pace;
  RecordBytes r = TRAVIX_TRY(read_record_at(fd, static_cast<std::uint64_t>(start), framer, pace));
  const std::span<const std::uint8_t> bytes(r.bytes.data(), r.bytes.size());
  switch (r.status) {
    case Framer::Status::Incomplete:
      return ended(bytes, max_depth);
    case Framer::Status::Malformed:
      return decode_failure(malformed(framer, bytes, max_depth));
    case Framer::Status::Complete:
      break;
  }
  Result<Ref> value = decode_record(bytes.first(framer.end()), max_depth, how);
  if (!value) return decode_failure(std::move(value).error());
  Ref moved =
      Ref::steal(PyObject_CallMethod(fp, "seek", "K", static_cast<unsigned long long>(start) + framer.end()));
  if (!moved) return py_error();
  return value;
}

// The next record through read(n). A record not read whole (cut short, a read that would block or
// failed) leaves a file that can seek where the record began, so that nothing is lost and a later call
// reads it again; a malformed one too. `start`: where it began, or -1 when the file cannot seek.
Result<Ref> load_by_read(PyObject* fp, std::int32_t max_depth, const Building& how, bool peekable,
                         std::size_t limit, long long start) {
  Framer framer(max_depth);
  ByteVec record;
  Result<StreamEnd> end = read_record_from(fp, framer, record, peekable, limit);
  const std::span<const std::uint8_t> read(record.data(), record.size());
  if (!end || *end != StreamEnd::Complete) {
    if (start >= 0 && !record.empty()) {
      Ref back = Ref::steal(PyObject_CallMethod(fp, "seek", "L", start));
      if (!back) return py_error();
    }
    if (!end) return std::move(end).error();
    switch (*end) {
      case StreamEnd::Malformed:
        return decode_failure(malformed(framer, read, max_depth));
      case StreamEnd::EndOfFile:
        return ended(read, max_depth);
      case StreamEnd::WouldBlock:
      case StreamEnd::Complete:
        break;
    }
    return would_block(start >= 0 ? 0 : record.size());
  }
  Result<Ref> value = decode_record(read.first(framer.end()), max_depth, how);
  if (!value) return decode_failure(std::move(value).error());
  return value;
}

// Whether `fp` answers seekable() with true (a file without the method cannot seek).
Result<bool> can_seek(PyObject* fp) {
  Ref yes = Ref::steal(PyObject_CallMethod(fp, "seekable", nullptr));
  if (!yes) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py_error();
    PyErr_Clear();
    return false;
  }
  const int r = PyObject_IsTrue(yes.get());
  if (r < 0) return py_error();
  return r != 0;
}

// The timeout of the socket behind a socket's file (makefile()), or -1 when `fp` is no such file.
Result<double> socket_timeout(PyObject* fp) {
  Ref raw;
  if (PyObject_GetOptionalAttrString(fp, "raw", raw.out()) < 0) return py_error();
  Ref sock;
  if (PyObject_GetOptionalAttrString(raw ? raw.get() : fp, "_sock", sock.out()) < 0) return py_error();
  if (!sock) return -1.0;
  Ref timeout = Ref::steal(PyObject_CallMethod(sock.get(), "gettimeout", nullptr));
  if (!timeout) return py_error();
  if (timeout.get() == Py_None) return -1.0;
  const double t = PyFloat_AsDouble(timeout.get());
  if (t == -1.0 && PyErr_Occurred()) return py_error();
  return t;
}

}  // namespace

// BlockingIOError for a read that would block `lost` bytes into a record that cannot be put back.
Error would_block(std::size_t lost) {
  Result<Ref> message = created(
      lost == 0 ? PyUnicode_FromString("read could not complete without blocking")
                : PyUnicode_FromFormat("read could not complete without blocking, and the %zu bytes of the "
                                       "record read so far cannot be put back: read a non-blocking file "
                                       "with pytravix.Unpacker",
                                       lost),
      "str");
  if (!message) return std::move(message).error();
  Result<Ref> exc =
      created(PyObject_CallFunction(PyExc_BlockingIOError, "iO", EAGAIN, message->get()), "BlockingIOError");
  if (!exc) return std::move(exc).error();
  return Error::python(exc->release());
}

Status refuse_non_blocking(PyObject* fp, const char* function) {
  Ref fileno = Ref::steal(PyObject_CallMethod(fp, "fileno", nullptr));
  if (!fileno) {
    // No descriptor (io.UnsupportedOperation is both an OSError and a ValueError): nothing to tell.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_OSError) &&
        !PyErr_ExceptionMatches(PyExc_ValueError))
      return py_error();
    PyErr_Clear();
    return {};
  }
  const long fd = PyLong_AsLong(fileno.get());
  if (fd == -1 && PyErr_Occurred()) return py_error();
  if (fd < 0 || fd > INT_MAX) return {};
  return refuse_non_blocking(fp, static_cast<int>(fd), function);
}

Status refuse_non_blocking(PyObject* fp, int fd, const char* function) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || !(flags & O_NONBLOCK)) return {};
  if (TRAVIX_TRY(can_seek(fp))) return {};
  // A socket with a timeout is non-blocking underneath, but its file fails for good once the timeout
  // passes (every later read is refused), so no later call can begin inside a record.
  if (TRAVIX_TRY(socket_timeout(fp)) > 0) return {};
  Ref unsupported = Ref::steal(PyImport_ImportModuleAttrString("io", "UnsupportedOperation"));
  if (!unsupported) return py_error();
  PyErr_Format(unsupported.get(),
               "%s() cannot read a non-blocking file that cannot seek: the bytes of a record not yet "
               "whole would be lost; feed what arrives to pytravix.Unpacker instead",
               function);
  return py_error();
}

Status refuse_non_blocking_file(PyObject* fp, PyObject* function) {
  const char* name = PyUnicode_AsUTF8(function);
  if (!name) return py_error();
  return refuse_non_blocking(fp, name);
}

Result<Ref> load(PyObject* fp, std::optional<std::int32_t> max_depth, const Building& given_how) {
  const std::int32_t depth = TRAVIX_TRY(depth_limit(max_depth));
  Building how = given_how;
  how.object_hook = given(how.object_hook);
  PyObject* text_io = class_text_io_base();
  if (!text_io) return py_error();
  const int text = PyObject_IsInstance(fp, text_io);
  if (text < 0) return py_error();
  if (text) return Error::text(ErrorKind::Type, "load() needs a binary file, not a text file");
  Descriptor d = TRAVIX_TRY(descriptor_of(fp));
  std::size_t limit = 0;
  if (d.found) {
    if (d.raw && S_ISREG(d.mode) && TRAVIX_TRY(can_seek(fp))) return load_by_descriptor(fp, d.fd, depth, how);
    if (S_ISCHR(d.mode)) limit = kUnsizedLimit;
    TRAVIX_TRY(refuse_non_blocking(fp, d.fd, "load"));
  } else {
    TRAVIX_TRY(refuse_non_blocking(fp, "load"));
  }
  long long start = -1;
  if (TRAVIX_TRY(can_seek(fp))) {
    Ref tell = Ref::steal(PyObject_CallMethod(fp, "tell", nullptr));
    if (!tell) return py_error();
    start = PyLong_AsLongLong(tell.get());
    if (start == -1 && PyErr_Occurred()) return py_error();
  }
  PyObject* buffered_reader = class_buffered_reader();
  PyObject* buffered_random = class_buffered_random();
  if (!buffered_reader || !buffered_random) return py_error();
  auto* kind = reinterpret_cast<PyObject*>(Py_TYPE(fp));
  return load_by_read(fp, depth, how, kind == buffered_reader || kind == buffered_random, limit, start);
}

Result<Ref> load_in(PyObject* module, PyObject* fp, std::optional<std::int32_t> max_depth,
                    PyObject* object_hook, PyObject* type, PyObject* forbid_unknown_fields) {
  TRAVIX_TRY(refuse_hook_with_type(object_hook, type));
  const PlanRef plan = TRAVIX_TRY(plan_of(module, type, forbid_unknown_fields));
  return load(fp, max_depth, Building{object_hook, key_cache_of(module), plan.plan});
}

}  // namespace travix::companion
