/*
 * Matches the arguments of a fast call to a signature's parameters and words the TypeError when
 * they do not fit. bind() fills one slot per parameter, first by position and then by keyword, and
 * afterwards checks for surplus and missing arguments. The helpers before it serve its failures:
 * too_many_positional() counts what was given, and suggestion() uses edit_distance() to find the
 * parameter closest to an unknown keyword.
 */
#include "pyapi/function.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace travix {

namespace {

// The name of a parameter written "name" or "name=default".
std::size_t name_length(const char* param) noexcept { return std::strcspn(param, "="); }

// A keyword that has no UTF-8 form, such as one with a lone surrogate, matches nothing; the
// encoding error is cleared so that bind() can report an unexpected keyword instead.
bool keyword_is(PyObject* kw, const char* param) {
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(kw, &n);
  if (!s) {
    PyErr_Clear();
    return false;
  }
  const std::size_t len = name_length(param);
  return len == static_cast<std::size_t>(n) && std::memcmp(s, param, len) == 0;
}

const char* plural(std::size_t n, const char* one, const char* more) noexcept { return n == 1 ? one : more; }

// The interpreter's measure of how far a misspelt name is from a parameter's: an edit distance where
// moving a character costs 2 and changing its case 1, computed as the interpreter computes it for its
// "Did you mean" suggestions, with the same limits.
constexpr std::size_t kMoveCost = 2;
// This also sizes the row in edit_distance(), so the length check there must come before the row
// is filled.
constexpr std::size_t kMaxSuggestedLength = 40;

// The low five bits are equal for both cases of a letter, so the first test settles most pairs.
// 'a' and 'A' cost 1; 'a' and '!' share those bits too but still differ after lowering, so they
// cost 2.
std::size_t substitution_cost(char a, char b) noexcept {
  if ((a & 31) != (b & 31)) return kMoveCost;
  if (a == b) return 0;
  if ('A' <= a && a <= 'Z') a = static_cast<char>(a + ('a' - 'A'));
  if ('A' <= b && b <= 'Z') b = static_cast<char>(b + ('a' - 'A'));
  return a == b ? 1 : kMoveCost;
}

// Returns the exact distance or, once it is known to exceed max_cost, possibly just max_cost + 1;
// the caller must compare the result with its limit.
std::size_t edit_distance(const char* a, std::size_t a_size, const char* b, std::size_t b_size,
                          std::size_t max_cost) noexcept {
  while (a_size && b_size && a[0] == b[0]) {
    ++a, ++b;
    --a_size, --b_size;
  }
  while (a_size && b_size && a[a_size - 1] == b[b_size - 1]) --a_size, --b_size;
  // What is left of the longer name is all insertions: "key" against "keys" leaves one character
  // and costs 2. This may exceed max_cost.
  if (a_size == 0 || b_size == 0) return (a_size + b_size) * kMoveCost;
  if (a_size > kMaxSuggestedLength || b_size > kMaxSuggestedLength) return max_cost + 1;
  // With the shorter name in a, the row is as short as possible and the subtraction below cannot
  // wrap.
  if (b_size < a_size) {
    std::swap(a, b);
    std::swap(a_size, b_size);
  }
  if ((b_size - a_size) * kMoveCost > max_cost) return max_cost + 1;
  // One row replaces the full table: before round j, row[i] is the cost of turning the first i + 1
  // characters of a into the first j of b.
  std::size_t row[kMaxSuggestedLength];
  for (std::size_t i = 0; i < a_size; ++i) row[i] = (i + 1) * kMoveCost;
  std::size_t result = 0;
  for (std::size_t j = 0; j < b_size; ++j) {
    std::size_t distance = result = j * kMoveCost;
    std::size_t minimum = SIZE_MAX;
    for (std::size_t i = 0; i < a_size; ++i) {
      const std::size_t substitute = distance + substitution_cost(b[j], a[i]);
      // The old row[i] is read before it is overwritten: it is the cell above now and the diagonal
      // for the next i, while result still holds the cell to the left.
      distance = row[i];
      result = std::min(std::min(result, distance) + kMoveCost, substitute);
      row[i] = result;
      minimum = std::min(minimum, result);
    }
    // Costs never fall from one row to the next minimum, so no later row can come back under the
    // limit.
    if (minimum > max_cost) return max_cost + 1;
  }
  return result;
}

// The parameter the interpreter would suggest for the unknown keyword `kw`, or null.
const char* suggestion(PyObject* kw, std::span<const char* const> params) {
  Py_ssize_t n;
  const char* name = PyUnicode_AsUTF8AndSize(kw, &n);
  if (!name) {
    PyErr_Clear();
    return nullptr;
  }
  const auto size = static_cast<std::size_t>(n);
  const char* best = nullptr;
  std::size_t best_distance = SIZE_MAX;
  for (const char* param : params) {
    const std::size_t len = name_length(param);
    if (len == size && std::memcmp(name, param, len) == 0) continue;
    // No more than a third of the characters involved may need a change.
    const std::size_t max_distance = std::min((size + len + 3) * kMoveCost / 6, best_distance - 1);
    // For "siz" and "size" the limit is (3 + 4 + 3) * 2 / 6 = 3 and the distance 2, so "size" is
    // suggested. A later parameter must beat the best so far, so a tie keeps the earlier one.
    // Equal names are skipped, so no distance is 0 and best_distance - 1 does not wrap.
    const std::size_t d = edit_distance(name, size, param, len, max_distance);
    if (d > max_distance) continue;
    if (!best || d < best_distance) {
      best = param;
      best_distance = d;
    }
  }
  return best;
}

Status too_many_positional(const Binding& b, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  // This branch must return before the slots are read, since bind() takes it without having filled
  // them.
  if (!b.python_wording) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd %s given", b.name,
                 b.positional, nargs, nargs == 1 ? "was" : "were");
    return py_error();
  }
  // Keyword-only arguments given as well are counted as the interpreter counts them.
  std::size_t keyword_only = 0;
  if (kwnames)
    for (std::size_t i = b.positional; i < b.params.size(); ++i) keyword_only += slots[i] != nullptr;
  // Counts the leading parameters without a default: for "a" and "b=1" the text becomes "from 1 to
  // 2".
  std::size_t required = 0;
  while (required < b.positional && !std::strchr(b.params[required], '=')) ++required;
  String takes;
  if (required < b.positional) {
    takes = "from ";
    takes += std::to_string(required).c_str();
    takes += " to ";
  }
  takes += std::to_string(b.positional).c_str();
  if (keyword_only > 0)
    PyErr_Format(PyExc_TypeError,
                 "%s() takes %s positional %s but %zd positional %s (and %zu keyword-only %s) were given",
                 b.name, takes.c_str(), plural(b.positional, "argument", "arguments"), nargs,
                 plural(static_cast<std::size_t>(nargs), "argument", "arguments"), keyword_only,
                 plural(keyword_only, "argument", "arguments"));
  else
    PyErr_Format(PyExc_TypeError, "%s() takes %s positional %s but %zd %s given", b.name, takes.c_str(),
                 plural(b.positional, "argument", "arguments"), nargs, nargs == 1 ? "was" : "were");
  return py_error();
}

}  // namespace

// args holds the nargs positional values followed by the keyword values in the order of kwnames.
// slots needs room for every parameter and receives borrowed references.
Status bind(const Binding& b, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  const std::size_t nparams = b.params.size();
  const auto given = static_cast<std::size_t>(nargs);
  // Only the plain wording reports a surplus at once. With the interpreter's wording, keywords are
  // bound first, so a bad keyword is reported ahead of it and keyword-only arguments can be
  // counted.
  if (given > b.positional && !b.python_wording) return too_many_positional(b, nargs, kwnames, slots);
  for (std::size_t i = 0; i < nparams; ++i) slots[i] = i < given && i < b.positional ? args[i] : nullptr;
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* kw = PyTuple_GET_ITEM(kwnames, k);
      std::size_t i = 0;
      while (i < nparams && !keyword_is(kw, b.params[i])) ++i;
      if (i == nparams) {
        const char* suggested = b.python_wording ? suggestion(kw, b.params) : nullptr;
        if (suggested)
          PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'. Did you mean '%.*s'?",
                       b.name, kw, static_cast<int>(name_length(suggested)), suggested);
        else
          PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", b.name, kw);
        return py_error();
      }
      // The slot may have been filled by position or by an earlier keyword.
      if (slots[i]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%.*s'", b.name,
                     static_cast<int>(name_length(b.params[i])), b.params[i]);
        return py_error();
      }
      slots[i] = args[nargs + k];
    }
  }
  if (given > b.positional) return too_many_positional(b, nargs, kwnames, slots);
  // No surplus is left here, so the slots below given are filled and the search can start after
  // them.
  std::size_t missing = 0;
  for (std::size_t i = given; i < nparams; ++i)
    if (!slots[i] && !std::strchr(b.params[i], '=')) ++missing;
  if (missing == 0) return {};

  // Required keyword-only parameters are not reported here: no signature has one.
  String names;
  // Two missing names read "'a' and 'b'"; three read "'a', 'b', and 'c'", with a comma before the
  // "and" as well.
  std::size_t listed = 0;
  for (std::size_t i = given; i < nparams; ++i) {
    if (slots[i] || std::strchr(b.params[i], '=')) continue;
    if (listed > 0) {
      if (missing > 2) names += ',';
      names += listed + 1 == missing ? " and " : " ";
    }
    names += '\'';
    names.append(b.params[i], name_length(b.params[i]));
    names += '\'';
    ++listed;
  }
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional %s: %s", b.name, missing,
               missing == 1 ? "argument" : "arguments", names.c_str());
  return py_error();
}

}  // namespace travix
