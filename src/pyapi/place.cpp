#include "pyapi/place.hpp"

#include <charconv>

#include "pyapi/once.hpp"

namespace travix {

void PlaceText::number(std::uint64_t i) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, i);
  text_.append(digits, r.ptr);
}

// The repr of a key; keys are nearly always str, whose repr runs no code of the caller's. One whose
// repr fails is written as "?" (the message is about another failure).
void PlaceText::repr(PyObject* o) {
  PyObject* pending = PyErr_GetRaisedException();
  Ref r = Ref::steal(PyObject_Repr(o));
  Py_ssize_t n = 0;
  const char* s = r ? PyUnicode_AsUTF8AndSize(r.get(), &n) : nullptr;
  if (s)
    text_.append(s, static_cast<std::size_t>(n));
  else
    text_ += '?';
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
}

void PlaceText::index(std::uint64_t i) {
  text_ += '[';
  number(i);
  text_ += ']';
}

void PlaceText::item(PyObject* key) {
  text_ += '[';
  repr(key);
  text_ += ']';
}

void PlaceText::attribute(PyObject* name) {
  text_ += '.';
  PyObject* pending = PyErr_GetRaisedException();
  Py_ssize_t n = 0;
  const char* s = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &n) : nullptr;
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
  if (s)
    text_.append(s, static_cast<std::size_t>(n));
  else
    repr(name);  // a name that UTF-8 cannot hold (a lone surrogate): its repr escapes it
}

void PlaceText::key(PyObject* key) {
  text_ += "<key ";
  repr(key);
  text_ += '>';
}

void PlaceText::set_member(std::uint64_t i) {
  text_ += "<set member ";
  number(i);
  text_ += '>';
}

void PlaceText::dict_entry(std::uint64_t i) {
  text_ += "<dict entry ";
  number(i);
  text_ += '>';
}

void PlaceText::dict_key_at(std::uint64_t i) {
  text_ += "<key of entry ";
  number(i);
  text_ += '>';
}

void PlaceText::note_on(PyObject* exc, const char* prefix) const {
  if (!exc || text_.empty() || !PyExceptionInstance_Check(exc)) return;
  PyObject* pending = PyErr_GetRaisedException();
  String note(prefix);
  note += text_;
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
  PyObject* add_note = text ? name_add_note() : nullptr;
  if (add_note) {
    Ref r = Ref::steal(PyObject_CallMethodOneArg(exc, add_note, text.get()));
    (void)r;
  }
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
}

}  // namespace travix
