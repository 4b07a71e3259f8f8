// The functions of an extension module. Each is written as a plain C++ function of its converted
// arguments that returns its value or its error; function_def() makes from it and its Signature the C
// entry point that the interpreter calls (binding, conversion in parameter order, the result or the
// exception, MemoryError for running out of memory) and the method definition that registers it.
// Every parameter is positional-or-keyword and required.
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
// the binding of its arguments and its text signature are made.
template <std::size_t N>
struct Signature {
  const char* name;
  const char* params[N];
};

// Binds fast-call arguments into `slots` (one per parameter, borrowed references), or fails with the
// TypeError the interpreter raises for a call that does not fit the parameters.
Status bind(const char* name, std::span<const char* const> params, PyObject* const* args, Py_ssize_t nargs,
            PyObject* kwnames, PyObject** slots);

namespace function_detail {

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

// Binds, converts each argument to the type `fn` takes it as, and calls `fn`. A signature with more or
// fewer parameters than `fn` has does not compile.
template <class R, class... P>
R call(R (*fn)(P...), const char* name, std::span<const char* const, sizeof...(P)> params,
       PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[sizeof...(P)];
  TRAVIX_TRY(bind(name, params, args, nargs, kwnames, slots));
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> R {
    std::tuple<std::remove_cvref_t<P>...> values;
    Status converted;
    ((converted = convert_arg(slots[I], params[I], std::get<I>(values))) && ...);
    if (!converted) return std::move(converted).error();
    return fn(std::get<I>(values)...);
  }(std::index_sequence_for<P...>{});
}

// The C entry point of `Fn` under the signature `S`. Running out of memory unwinds to here as
// std::bad_alloc (see format/error.hpp) and is raised as MemoryError.
template <const auto& S, auto Fn>
PyObject* entry_point(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  try {
    return to_python(
        call(Fn, S.name, std::span<const char* const, std::size(S.params)>(S.params), args, nargs, kwnames));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

}  // namespace function_detail

// The method definition of `Fn`, which takes the parameters of `S` in their order (as PyObject*,
// ByteInput, a span of bytes or a number; see pyapi/args.hpp) and returns Result<Ref>, or Status for
// a function that returns None. The function is static: its __self__ is None.
template <const auto& S, auto Fn>
PyMethodDef function_def() noexcept {
  return {S.name,
          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_detail::entry_point<S, Fn>)),
          METH_FASTCALL | METH_KEYWORDS | METH_STATIC, function_detail::kTextSignature<S>.data()};
}

}  // namespace travix
