/*
 * Turns the errors of the encoder and the readers into the companion's own Python exceptions.
 * encode_failure and decode_failure first let through what is not theirs to change, then make the
 * engine's error into a Python exception and decide by its class. Those that qualify end in
 * made_error, which raises the new class with the original chained as its cause. Making the
 * exception consumes the Error, so whatever is needed from it has to be read before. The classes
 * are made on first request and kept in a static slot each.
 */
#include "module/companion_errors.hpp"

#include <cstdio>

#include "format/fault.hpp"
#include "pyapi/errors.hpp"
#include "pyapi/once.hpp"

namespace travix::companion {

namespace {

// The name must hold the module and a dot: PyErr_NewExceptionWithDoc splits it there into
// __module__ and __name__.
PyObject* made_class(OnceObject& slot, const char* name, const char* doc, PyObject* base) {
  return slot.get([&] {
    Ref cls = Ref::steal(PyErr_NewExceptionWithDoc(name, doc, base, nullptr));
    return cls;
  });
}

// `err` raised from `cause`: its __cause__ and __context__, as `raise err from cause` leaves them.
Error chained(Ref err, PyObject* cause) {
  if (cause) {
    // Both take the reference they are given.
    PyException_SetCause(err.get(), Ref::borrow(cause).release());
    PyException_SetContext(err.get(), Ref::borrow(cause).release());
  }
  return Error::python(err.release());
}

// A null `cls` means that making the class failed with an exception set, which is then the one
// returned. The other failures here likewise return the Python error of the moment in place of the
// wanted one.
Error made_error(PyObject* cls, const String& message, PyObject* cause) {
  if (!cls) return py_error();
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) return py_error();
  Ref err = Ref::steal(PyObject_CallOneArg(cls, text.get()));
  if (!err) return py_error();
  return chained(std::move(err), cause);
}

// str() can run Python code that raises, and its text can hold lone surrogates that UTF-8 cannot
// encode. Both give the placeholder with the error cleared, so a message can still be built.
String str_of(PyObject* o) {
  Ref text = Ref::steal(PyObject_Str(o));
  Py_ssize_t n = 0;
  const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), &n) : nullptr;
  if (!s) {
    PyErr_Clear();
    return String("<unprintable exception>");
  }
  return String(s, static_cast<std::size_t>(n));
}

// Subclasses match too: a UnicodeEncodeError counts as a ValueError.
bool is_instance_of_any(PyObject* exc, std::initializer_list<PyObject*> classes) {
  for (PyObject* c : classes)
    if (PyErr_GivenExceptionMatches(exc, c)) return true;
  return false;
}

// What a user needs and the reader's message leaves out, followed by ": " (empty when it says
// enough). The reader's words stay as they are: tests and programs match on them.
String plain_words(const Error& e, std::optional<std::uint64_t> length) {
  const Fault f = e.fault();
  // The longest text, the truncation one with a 20-digit count, takes 80 characters and the NUL.
  char words[128];
  // An unset length does not compare equal to 0, so this case needs a length known to be zero.
  if (length == 0 && f == Fault::NoItem) return String("empty input: there is no stream to read: ");
  if (ends_early(f)) {
    if (!length) return String("truncated: the data ends inside the stream: ");
    std::snprintf(words, sizeof words, "truncated: the data ends inside the stream, %llu byte%s into it: ",
                  static_cast<unsigned long long>(*length), *length == 1 ? "" : "s");
    return String(words);
  }
  // For this fault fact(0) is the byte and fact(1) its offset: 0xff and 12 give "unknown type byte
  // 0xff at offset 12: ".
  if (f == Fault::UnknownTag) {
    std::snprintf(words, sizeof words,
                  "unknown type byte 0x%02llx at offset %llu: ", static_cast<unsigned long long>(e.fact(0)),
                  static_cast<unsigned long long>(e.fact(1)));
    return String(words);
  }
  return String();
}

}  // namespace

PyObject* encode_error_class() {
  static OnceObject slot;
  return made_class(slot, "pytravix.EncodeError",
                    "The value holds something the format cannot store; ``__cause__`` is travix's exception.",
                    PyExc_TypeError);
}

PyObject* decode_error_class() {
  static OnceObject slot;
  return made_class(
      slot, "pytravix.DecodeError",
      "The data is not a valid stream, or holds a value that cannot be built in this interpreter.",
      PyExc_ValueError);
}

// The base is made first, and deriving from it lets an `except DecodeError` catch this class as
// well.
PyObject* validation_error_class() {
  static OnceObject slot;
  PyObject* base = decode_error_class();
  if (!base) return nullptr;
  return made_class(
      slot, "pytravix.ValidationError",
      "The data is a valid stream but does not fit the type it is decoded as: the message "
      "says what was\nexpected, what was found and where; ``path`` holds where (``$.items[1].id``).",
      base);
}

// PyModule_AddObjectRef takes a reference of its own, so the borrowed classes can be passed as
// they are. The first failure returns -1 with the exception set.
int add_error_classes(PyObject* module) {
  PyObject* encode = encode_error_class();
  if (!encode || PyModule_AddObjectRef(module, "EncodeError", encode) < 0) return -1;
  PyObject* decode = decode_error_class();
  if (!decode || PyModule_AddObjectRef(module, "DecodeError", decode) < 0) return -1;
  PyObject* validation = validation_error_class();
  if (!validation || PyModule_AddObjectRef(module, "ValidationError", validation) < 0) return -1;
  return 0;
}

Error encode_failure(Error&& e, const EncoderHooks& hooks) {
  if (e.is_callers()) return std::move(e);
  // Only these kinds can turn into one of the four classes tested below. A Python error may be of
  // any class, so the test on the exception object decides for it.
  switch (e.kind()) {
    case ErrorKind::Value:
    case ErrorKind::Overflow:
    case ErrorKind::Type:
    case ErrorKind::Attribute:
    case ErrorKind::Python:
      break;
    default:
      return std::move(e);
  }
  Ref exc = exception_of(std::move(e));
  if (!exc) return py_error();
  // Python code that raised it left its frames on it; travix and the C functions it calls leave none.
  Ref traceback = Ref::steal(PyException_GetTraceback(exc.get()));
  // `e` has been moved from by now, so an exception that passes unchanged goes back as the object
  // just made.
  if (traceback || !is_instance_of_any(exc.get(), {PyExc_AttributeError, PyExc_OverflowError, PyExc_TypeError,
                                                   PyExc_ValueError}))
    return Error::python(exc.release());
  String message = str_of(exc.get());
  if (!hooks.place.empty()) {
    message += " at ";
    message += hooks.place.text();
  }
  return made_error(encode_error_class(), message, exc.get());
}

bool is_decode_failure(PyObject* exc) {
  return is_instance_of_any(
      exc, {PyExc_ValueError, PyExc_OSError, PyExc_TypeError, PyExc_OverflowError, PyExc_KeyError});
}

// str() of a KeyError is the repr of its argument, quotes included: KeyError('no key') would read
// "'no key'". Taking args[0] gives the bare words.
String decode_message(PyObject* exc) {
  String message;
  if (PyErr_GivenExceptionMatches(exc, PyExc_KeyError)) {
    Ref args = Ref::steal(PyObject_GetAttrString(exc, "args"));
    if (args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) > 0)
      message = str_of(PyTuple_GET_ITEM(args.get(), 0));
    else
      message = str_of(exc);
    // Drops a failed lookup of args, which would otherwise stay pending while the message is used.
    PyErr_Clear();
  } else {
    message = str_of(exc);
  }
  while (!message.empty() && message.back() == '\n') message.pop_back();
  return message;
}

Result<std::int32_t> depth_limit(std::int32_t max_depth) {
  if (max_depth >= 0) [[likely]]
    return max_depth;
  PyErr_Format(PyExc_ValueError, "max_depth must be 0 (no limit) or more, not %d",
               static_cast<int>(max_depth));
  add_processing_note("max_depth");
  return py_error();
}

Error decode_error(const String& message, PyObject* cause) {
  return made_error(decode_error_class(), message, cause);
}

Error decode_failure(Error&& e, std::optional<std::uint64_t> length) {
  if (e.is_callers()) return std::move(e);
  switch (e.kind()) {
    case ErrorKind::Internal:
      return std::move(e);
    // A nonzero code is a system error of reading the file and passes. With code 0 the error came
    // from no system call and is treated as one of the stream.
    case ErrorKind::Os:
      if (e.os_code() != 0) return std::move(e);
      break;
    default:
      break;
  }
  // Must come before exception_of, which takes `e` and with it the fault and its facts.
  String message = plain_words(e, length);
  Ref exc = exception_of(std::move(e));
  if (!exc) return py_error();
  // Any other class, a MemoryError for instance, goes on without the plain words.
  if (!is_decode_failure(exc.get())) return Error::python(exc.release());
  message += decode_message(exc.get());
  return decode_error(message, exc.get());
}

}  // namespace travix::companion
