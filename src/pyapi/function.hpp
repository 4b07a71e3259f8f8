// The functions of an extension module. Each is written as a plain C++ function of its converted
// arguments that returns its value or its error; function_def() makes from it and its Signature the C
// entry point that the interpreter calls (binding, conversion in parameter order, the result or the
// exception, MemoryError for running out of memory) and the method definition that registers it.
// A parameter is positional-or-keyword and required, unless its signature says otherwise (below).
#pragma once

#include <array>
#include <cstddef>
#include <new>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "pyapi/args.hpp"
#include "pyapi/errors.hpp"
#include "pyapi/pyref.hpp"

namespace travix {

// A function's name and parameter names: the one statement of its Python signature, from which both
// the binding of its arguments and its text signature are made. As in a Python signature, a parameter
// written "name=default" may be left out, and those after a "*" are keyword-only; the function then
// takes an omitted one as an empty value (a null PyObject*, an empty std::optional) and applies the
// default itself.
template <std::size_t N>
struct Signature {
  const char* name;
  const char* params[N];
};

// How a signature binds: its parameters ("*" left out) and how many of them may come by position.
struct Binding {
  const char* name;
  std::span<const char* const> params;
  std::size_t positional;
  // The wording of the interpreter's own errors for Python functions; the module travix keeps the
  // wording it has always had ("takes 1 positional arguments").
  bool python_wording;
};

// Binds fast-call arguments into `slots` (one per parameter, borrowed references; null for a
// parameter with a default that was left out), or fails with the TypeError the interpreter raises
// for a call that does not fit the parameters.
Status bind(const Binding& binding, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
            PyObject** slots);

namespace function_detail {

constexpr bool is_star(const char* s) noexcept { return s[0] == '*' && s[1] == '\0'; }

constexpr bool has_default(const char* s) noexcept {
  for (; *s; ++s)
    if (*s == '=') return true;
  return false;
}

// The index of "*" in the signature, or its length.
template <const auto& S>
inline constexpr std::size_t kStar = [] {
  for (std::size_t i = 0; i < std::size(S.params); ++i)
    if (is_star(S.params[i])) return i;
  return std::size(S.params);
}();

// The parameters without "*".
template <const auto& S>
inline constexpr auto kParams = [] {
  constexpr std::size_t n = std::size(S.params) - (kStar<S> < std::size(S.params) ? 1 : 0);
  std::array<const char*, n> params{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < std::size(S.params); ++i)
    if (!is_star(S.params[i])) params[at++] = S.params[i];
  return params;
}();

template <const auto& S>
inline constexpr bool kPythonWording = [] {
  if (kStar<S> < std::size(S.params)) return true;
  for (std::size_t i = 0; i < std::size(S.params); ++i)
    if (has_default(S.params[i])) return true;
  return false;
}();

constexpr std::size_t length(const char* s) noexcept {
  std::size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// The docstring "name(a, b)\n--\n\n": the interpreter takes a docstring that begins with the name and
// its parameters, up to the "--" line, as the function's __text_signature__ (inspect.signature reads
// it); with nothing after that line, __doc__ is None.
inline constexpr char kSignatureEnd[] = ")\n--\n\n";

template <const auto& S>
constexpr std::size_t text_signature_size() noexcept {
  std::size_t n = length(S.name) + 1 + length(kSignatureEnd) + 1;
  for (std::size_t i = 0; i < std::size(S.params); ++i) n += length(S.params[i]) + (i > 0 ? 2 : 0);
  return n;
}

template <const auto& S>
inline constexpr auto kTextSignature = [] {
  std::array<char, text_signature_size<S>()> text{};
  std::size_t at = 0;
  auto add = [&](const char* s) {
    for (std::size_t i = 0; s[i] != '\0'; ++i) text[at++] = s[i];
  };
  add(S.name);
  add("(");
  for (std::size_t i = 0; i < std::size(S.params); ++i) {
    if (i > 0) add(", ");
    add(S.params[i]);
  }
  add(kSignatureEnd);
  return text;
}();

inline PyObject* to_python(Result<Ref>&& r) {
  if (!r) [[unlikely]]
    return raise(std::move(r).error());
  return r->release();
}

inline PyObject* to_python(Status&& s) {
  if (!s) [[unlikely]]
    return raise(std::move(s).error());
  Py_RETURN_NONE;
}

// Binds, converts each argument to the type `fn` takes it as, and calls `fn`; with kSelf, `fn` takes
// the object the call is bound to (`self`) first. A signature with more or fewer parameters than `fn`
// has does not compile.
template <const auto& S, bool kSelf = false, class R, class... P>
R call(R (*fn)(P...), PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto& params = kParams<S>;
  static constexpr std::size_t kLead = kSelf ? 1 : 0;
  static constexpr std::size_t kCount = sizeof...(P) - kLead;
  static_assert(params.size() + kLead == sizeof...(P), "the signature and the function differ in parameters");
  static constexpr Binding binding{S.name, params, kStar<S>, kPythonWording<S>};
  PyObject* slots[kCount > 0 ? kCount : 1];
  PyObject* const* bound = args;
  // Every parameter given by position, the common call, is bound as it stands; so is a call that
  // gives the positional ones and no keyword (the keyword-only ones left at their defaults).
  if constexpr (kStar<S> < kCount) {
    if (!kwnames && static_cast<std::size_t>(nargs) == kStar<S>) [[likely]] {
      for (std::size_t i = 0; i < kCount; ++i) slots[i] = i < kStar<S> ? args[i] : nullptr;
      bound = slots;
    } else {
      TRAVIX_TRY(bind(binding, args, nargs, kwnames, slots));
      bound = slots;
    }
  } else if (kwnames || static_cast<std::size_t>(nargs) != kCount) [[unlikely]] {
    TRAVIX_TRY(bind(binding, args, nargs, kwnames, slots));
    bound = slots;
  }
  using All = std::tuple<std::remove_cvref_t<P>...>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> R {
    std::tuple<std::tuple_element_t<I + kLead, All>...> values;
    // Each conversion's status is looked at where it is made; only a failure is moved out (a
    // move-assignment per argument cost every call a few instructions for each parameter).
    Status failed;
    const auto take = [&failed](Status&& s) {
      if (s) [[likely]]
        return true;
      failed = std::move(s);
      return false;
    };
    if (!(take(convert_arg(bound[I], params[I], std::get<I>(values))) && ...)) [[unlikely]]
      return std::move(failed).error();
    if constexpr (kSelf)
      return fn(self, std::get<I>(values)...);
    else
      return fn(std::get<I>(values)...);
  }(std::make_index_sequence<kCount>{});
}

// The C entry point of `Fn` under the signature `S`. Running out of memory unwinds to here as
// std::bad_alloc (see format/error.hpp) and is raised as MemoryError.
template <const auto& S, auto Fn, bool kSelf = false>
PyObject* entry_point(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  try {
    return to_python(call<S, kSelf>(Fn, self, args, nargs, kwnames));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// The text signature followed by a docstring.
template <const auto& S, const auto& Doc>
inline constexpr auto kDocumented = [] {
  constexpr auto& sig = kTextSignature<S>;
  std::array<char, sig.size() - 1 + std::size(Doc)> text{};
  std::size_t at = 0;
  for (std::size_t i = 0; i + 1 < sig.size(); ++i) text[at++] = sig[i];
  for (std::size_t i = 0; i < std::size(Doc); ++i) text[at++] = Doc[i];
  return text;
}();

inline constexpr char kNoDoc[] = "";

}  // namespace function_detail

// The method definition of `Fn`, which takes the parameters of `S` in their order (as PyObject*,
// ByteInput, a span of bytes or a number, or std::optional of these; see pyapi/args.hpp) and returns
// Result<Ref>, or Status for a function that returns None. The function is static: its __self__ is
// None. `Doc`, a character array, is its docstring.
template <const auto& S, auto Fn, const auto& Doc = function_detail::kNoDoc>
PyMethodDef function_def() noexcept {
  return {S.name,
          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_detail::entry_point<S, Fn>)),
          METH_FASTCALL | METH_KEYWORDS | METH_STATIC, function_detail::kDocumented<S, Doc>.data()};
}

// The same for a function that takes the object it is bound to first, `Fn(PyObject* self, ...)`: a
// method of a type (self: the instance), or a module function that reads its module's state (self:
// the module).
template <const auto& S, auto Fn, const auto& Doc = function_detail::kNoDoc>
PyMethodDef bound_function_def() noexcept {
  return {
      S.name,
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_detail::entry_point<S, Fn, true>)),
      METH_FASTCALL | METH_KEYWORDS, function_detail::kDocumented<S, Doc>.data()};
}

// Calls `Fn` as function_def's entry point would, with the arguments of a tuple and a dict (a type's
// tp_new): for constructors bound by a Signature.
template <const auto& S, auto Fn>
PyObject* call_with_tuple(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  Vec<PyObject*> stack;
  Ref kwnames;
  try {
    stack.reserve(static_cast<std::size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) stack.push_back(PyTuple_GET_ITEM(args, i));
    if (nkw > 0) {
      kwnames = Ref::steal(PyTuple_New(nkw));
      if (!kwnames) return nullptr;
      Py_ssize_t pos = 0, k = 0;
      PyObject *key, *value;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(key));
        stack.push_back(value);
      }
    }
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return function_detail::entry_point<S, Fn, true>(self, stack.data(), nargs, kwnames.get());
}

}  // namespace travix
