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

// A method's begins with "$self", which the interpreter drops from the signature of a bound method.
inline constexpr char kSelf[] = "$self";

template <const auto& S, bool Method>
constexpr std::size_t text_signature_size() noexcept {
  std::size_t n = length(S.name) + 1 + length(kSignatureEnd) + 1 + (Method ? length(kSelf) : 0);
  for (std::size_t i = 0; i < std::size(S.params); ++i) n += length(S.params[i]) + (i > 0 || Method ? 2 : 0);
  return n;
}

template <const auto& S, bool Method = false>
inline constexpr auto kTextSignature = [] {
  std::array<char, text_signature_size<S, Method>()> text{};
  std::size_t at = 0;
  auto add = [&](const char* s) {
    for (std::size_t i = 0; s[i] != '\0'; ++i) text[at++] = s[i];
  };
  add(S.name);
  add("(");
  if (Method) add(kSelf);
  for (std::size_t i = 0; i < std::size(S.params); ++i) {
    if (i > 0 || Method) add(", ");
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

// Binds, converts each argument to a parameter type P of the signature R(P...), and calls `invoke` with
// the converted values. A signature with more or fewer parameters than P does not compile.
template <const auto& S, class R, class... P, class Invoke>
R bind_and_call(Invoke&& invoke, std::type_identity<R(P...)>, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames) {
  static constexpr auto& params = kParams<S>;
  static_assert(params.size() == sizeof...(P), "the signature and the function differ in parameters");
  static constexpr Binding binding{S.name, params, kStar<S>, kPythonWording<S>};
  PyObject* slots[sizeof...(P) + 1];
  PyObject* const* bound = args;
  // Every parameter given by position, the common call, is bound as it stands.
  if (kwnames || static_cast<std::size_t>(nargs) != sizeof...(P) || kStar<S> < sizeof...(P)) [[unlikely]] {
    TRAVIX_TRY(bind(binding, args, nargs, kwnames, slots));
    bound = slots;
  }
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> R {
    std::tuple<std::remove_cvref_t<P>...> values;
    Status converted;
    ((converted = convert_arg(bound[I], params[I], std::get<I>(values))) && ...);
    if (!converted) return std::move(converted).error();
    return invoke(std::get<I>(values)...);
  }(std::index_sequence_for<P...>{});
}

// Binds, converts each argument to the type `fn` takes it as, and calls `fn`.
template <const auto& S, class R, class... P>
R call(R (*fn)(P...), PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind_and_call<S>(fn, std::type_identity<R(P...)>{}, args, nargs, kwnames);
}

// The same for a method: `fn` takes the object first, then the bound arguments.
template <const auto& S, class Self, class R, class... P>
R call_method(R (*fn)(Self&, P...), Self& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind_and_call<S>([&](auto&... values) { return fn(self, values...); }, std::type_identity<R(P...)>{},
                          args, nargs, kwnames);
}

// The C entry point of `Fn` under the signature `S`. Running out of memory unwinds to here as
// std::bad_alloc (see format/error.hpp) and is raised as MemoryError.
template <const auto& S, auto Fn>
PyObject* entry_point(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  try {
    return to_python(call<S>(Fn, args, nargs, kwnames));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// The text signature followed by a docstring (of a method, with `Method`).
template <const auto& S, const auto& Doc, bool Method = false>
inline constexpr auto kDocumented = [] {
  constexpr auto& sig = kTextSignature<S, Method>;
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

}  // namespace travix
