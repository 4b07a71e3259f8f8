#include "shadow/py_drivers.hpp"

#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "fileio/py_file_writer.hpp"
#include "fileio/py_interpreter_pace.hpp"
#include "format/fault.hpp"
#include "format/sink.hpp"
#include "pyapi/errors.hpp"
#include "shadow/explainer.hpp"
#include "shadow/white_space.hpp"

namespace travix {

namespace {

constexpr std::string_view kStrFailed = "<exception str() failed>";

// The closing line shows the failure as Python would print it: the str() of the exception that the
// error stands for (so a UnicodeDecodeError reads as the interpreter words it).
String describe(Error&& e) {
  Ref exc = exception_of(std::move(e));
  if (!exc) {
    PyErr_Clear();
    return String(kStrFailed);
  }
  Ref text = Ref::steal(PyObject_Str(exc.get()));
  if (!text) {
    PyErr_Clear();
    return String(kStrFailed);
  }
  Py_ssize_t n = 0;
  if (const char* u = PyUnicode_AsUTF8AndSize(text.get(), &n)) return String(u, static_cast<std::size_t>(n));
  PyErr_Clear();
  // A message with lone surrogates has no UTF-8 form; the trace shows them escaped instead.
  Ref b = Ref::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "backslashreplace"));
  if (!b) {
    PyErr_Clear();
    return String(kStrFailed);
  }
  return String(PyBytes_AS_STRING(b.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.get())));
}

// The text of explains, built straight into the result: pieces gather in a small buffer that is
// appended to a PyUnicodeWriter whenever it fills, so the trace exists once (in the str being built)
// rather than as a UTF-8 copy followed by its decoded str.
class StrSink final : public Sink {
 public:
  StrSink() : writer_(PyUnicodeWriter_Create(0)) {
    ptr_ = buf_;
    size_ = 0;
    cap_ = sizeof buf_;
  }
  ~StrSink() {
    if (writer_) PyUnicodeWriter_Discard(writer_);
  }

  Result<Ref> finish() {
    TRAVIX_TRY(drain());
    PyUnicodeWriter* w = std::exchange(writer_, nullptr);
    return created(PyUnicodeWriter_Finish(w), "str");
  }

 private:
  Status overflow(const std::uint8_t* p, std::size_t n) override {
    TRAVIX_TRY(drain());
    if (n < cap_) {
      std::memcpy(ptr_, p, n);
      size_ = n;
      return {};
    }
    return write(p, n);
  }

  // Moves the buffered text into the writer. Pieces are whole lines, so the buffer never ends inside
  // a character.
  Status drain() {
    Status s = write(ptr_, size_);
    size_ = 0;
    return s;
  }

  Status write(const std::uint8_t* p, std::size_t n) {
    if (!writer_) return object_creation_failed("str");
    if (n == 0) return {};
    if (PyUnicodeWriter_WriteUTF8(writer_, reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n)) < 0)
      return object_creation_failed("str");
    return {};
  }

  PyUnicodeWriter* writer_;
  std::uint8_t buf_[16384];
};

}  // namespace

Result<Ref> explains(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::int32_t max_depth) {
  StrSink text;
  TRAVIX_TRY(explain_trace(buffer, offset, max_depth, text, describe));
  return text.finish();
}

namespace {

// The summary's name of each kind of item (ValueKind order; empty bytes are counted as bytes).
constexpr std::array<const char*, StreamTally::kKinds> kKindNames{"None",
                                                                  "True",
                                                                  "False",
                                                                  "",
                                                                  "bytes",
                                                                  "int",
                                                                  "float",
                                                                  "str",
                                                                  "datetime",
                                                                  "datetime with offset",
                                                                  "datetime with zone",
                                                                  "list",
                                                                  "tuple",
                                                                  "set",
                                                                  "dict"};
constexpr std::array<const char*, 3> kCacheNames{"int", "float", "str"};

Status set_item(PyObject* dict, const char* key, Ref value) {
  if (!value || PyDict_SetItemString(dict, key, value.get()) < 0) return object_creation_failed("dict");
  return {};
}

}  // namespace

Result<Ref> explain_summary(std::span<const std::uint8_t> buffer, std::uint64_t offset,
                            std::int32_t max_depth) {
  StreamTally t;
  Result<std::uint64_t> end = explain_tally(buffer, offset, max_depth, t);
  // Bytes after the item are the fault that explain's trace closes on.
  String error;
  if (!end) {
    const String words = describe(std::move(end).error());
    error = String(strip_white_space(words));
  } else if (*end < buffer.size())
    error = explainer_fault(Fault::Unparsed, *end, buffer.size() - *end, buffer.size()).message();
  const std::string_view tag = "[ERROR] ";
  if (std::string_view(error).starts_with(tag)) error.erase(0, tag.size());
  while (!error.empty() && error.back() == '\n') error.pop_back();

  Ref items = TRAVIX_TRY(created(PyDict_New(), "dict"));
  for (std::size_t k = 0; k < StreamTally::kKinds; ++k) {
    const StreamTally::Row& row = t.items[k];
    if (row.count == 0) continue;
    TRAVIX_TRY(set_item(items.get(), kKindNames[k], Ref::steal(Py_BuildValue("(KK)", row.count, row.bytes))));
  }
  Ref hits = TRAVIX_TRY(created(PyDict_New(), "dict"));
  for (std::size_t c = 0; c < 3; ++c)
    TRAVIX_TRY(set_item(hits.get(), kCacheNames[c],
                        Ref::steal(Py_BuildValue("(KKL)", t.hits[c].count, t.hits[c].bytes, t.saved[c]))));
  Ref summary = TRAVIX_TRY(created(PyDict_New(), "dict"));
  TRAVIX_TRY(set_item(summary.get(), "items", std::move(items)));
  TRAVIX_TRY(set_item(summary.get(), "cache_hits", std::move(hits)));
  TRAVIX_TRY(
      set_item(summary.get(), "compressed",
               Ref::steal(Py_BuildValue("(KKK)", t.compressed.count, t.compressed.bytes, t.inflated))));
  TRAVIX_TRY(set_item(summary.get(), "depth", Ref::steal(PyLong_FromUnsignedLongLong(t.depth))));
  TRAVIX_TRY(set_item(summary.get(), "end",
                      end ? Ref::steal(PyLong_FromUnsignedLongLong(*end)) : Ref::borrow(Py_None)));
  TRAVIX_TRY(set_item(summary.get(), "error",
                      error.empty()
                          ? Ref::borrow(Py_None)
                          : Ref::steal(PyUnicode_DecodeUTF8(
                                error.data(), static_cast<Py_ssize_t>(error.size()), "backslashreplace"))));
  return summary;
}

Status explain(std::int64_t fd, PyObject* file, std::uint64_t offset, std::int32_t max_depth) {
  // The writer first: a file object without write() is refused before the descriptor is touched.
  FileObjectWriter writer;
  TRAVIX_TRY(writer.open(file));
  // Declared after the writer, so the file's bytes are released before the writer's clean-up.
  InterpreterPace pace;
  FileContents input = TRAVIX_TRY(FileContents::read(fd, pace));
  TRAVIX_TRY(explain_trace(input.bytes(), offset, max_depth, writer, describe));
  return writer.finish();
}

}  // namespace travix
