#include "shadow/drivers.hpp"

#include <string_view>

#include "fileio/file_writer.hpp"
#include "fileio/mapped_file.hpp"
#include "format/sink.hpp"
#include "module/errors.hpp"
#include "shadow/explainer.hpp"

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

}  // namespace

Result<Ref> explains(std::span<const std::uint8_t> buffer, std::uint64_t offset, std::int32_t max_depth) {
  MemorySink text;
  TRAVIX_TRY(explain_trace(buffer, offset, max_depth, text, describe));
  return created(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(text.data()),
                                      static_cast<Py_ssize_t>(text.size()), nullptr),
                 "str");
}

Status explain(std::int64_t fd, PyObject* file, std::uint64_t offset, std::int32_t max_depth) {
  // The writer first: a file object without write() is refused before the descriptor is touched.
  FileObjectWriter writer;
  TRAVIX_TRY(writer.open(file));
  // Declared after the writer, so the mapping is released before the writer's clean-up.
  MappedFile input = TRAVIX_TRY(MappedFile::open(fd));
  TRAVIX_TRY(explain_trace(input.bytes(), offset, max_depth, writer, describe));
  return writer.finish();
}

}  // namespace travix
