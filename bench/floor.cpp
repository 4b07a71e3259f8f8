// The decoding floor: a module, built for the benchmarks only, that makes the output tree of unpack
// from a tape of pre-decoded items with nothing but the interpreter's object-creation calls. No
// reading, no validation, no bounds: whatever unpack spends beyond this is the cost of reading the
// stream. A second builder shares one str per distinct text (as marshal does), the floor of a decoder
// allowed to return shared strings.
//
//   tape = bench_floor.record(value)     # value as unpack returns it
//   bench_floor.build(tape)              # every str a new object, repeats copied with their hash
//   bench_floor.build_shared(tape)       # one str object per distinct text
//
// It also carries the client requests that bench/instructions.py uses to count instructions of a
// measured loop only (no-ops outside valgrind), and the other side of the split: travix's own reader
// over a stream with no object made (bench_floor.read_only(stream)).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <datetime.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "dec/validate.hpp"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define BENCH_FLOOR_CALLGRIND 1
#else
#define BENCH_FLOOR_CALLGRIND 0
#endif

namespace {

enum class Op : std::uint8_t {
  None,
  True,
  False,
  Int,     // b: the value as int64
  UInt,    // b: the value, above INT64_MAX
  Float,   // b: the bits of the double
  Ascii,   // first occurrence of an ASCII text: a bytes at arena + b
  Text,    // first occurrence of any other text: a bytes of UTF-8 at arena + b
  Repeat,  // a text seen before: a is its number (texts are numbered in order of first occurrence)
  Bytes,   // a bytes at arena + b
  List,    // b items follow (for a dict, b key/value pairs)
  Tuple,
  Set,
  Dict,
  DateTime,  // a: index into the date-time parts
};

struct Item {
  Op op;
  std::uint32_t a;
  std::uint64_t b;
};
static_assert(sizeof(Item) == 16);

struct DateParts {
  int year, month, day, hour, minute, second, usecond, fold;
  PyObject* tz;  // borrowed: the tape keeps the recorded tree alive
};

struct Tape {
  std::vector<Item> items;
  std::string arena;
  std::vector<DateParts> dates;
  std::uint32_t texts = 0;    // distinct texts of more than one character
  std::uint64_t repeats = 0;  // occurrences of a text seen before
  PyObject* source = nullptr;
  std::size_t max_depth = 0;
};

constexpr const char* kCapsule = "bench_floor.tape";
constexpr std::size_t kDepthLimit = 20000;

class Recorder {
 public:
  explicit Recorder(Tape& t) : t_(t) {}

  bool value(PyObject* v, std::size_t depth) {
    if (depth > kDepthLimit) {
      PyErr_SetString(PyExc_RecursionError, "tree too deep to record");
      return false;
    }
    if (depth > t_.max_depth) t_.max_depth = depth;
    if (v == Py_None) return push(Op::None, 0, 0);
    if (v == Py_True) return push(Op::True, 0, 0);
    if (v == Py_False) return push(Op::False, 0, 0);
    if (PyLong_CheckExact(v)) {
      int overflow = 0;
      const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
      if (!overflow) return push(Op::Int, 0, static_cast<std::uint64_t>(x));
      const unsigned long long u = PyLong_AsUnsignedLongLong(v);
      if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
      return push(Op::UInt, 0, u);
    }
    if (PyFloat_CheckExact(v)) {
      const double d = PyFloat_AS_DOUBLE(v);
      std::uint64_t bits;
      std::memcpy(&bits, &d, 8);
      return push(Op::Float, 0, bits);
    }
    if (PyUnicode_CheckExact(v)) return text(v);
    if (PyBytes_CheckExact(v)) {
      const std::size_t off = t_.arena.size();
      t_.arena.append(PyBytes_AS_STRING(v), static_cast<std::size_t>(PyBytes_GET_SIZE(v)));
      return push(Op::Bytes, length(PyBytes_GET_SIZE(v)), off);
    }
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
      const bool list = PyList_CheckExact(v);
      const Py_ssize_t n = list ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
      if (!push(list ? Op::List : Op::Tuple, 0, static_cast<std::uint64_t>(n))) return false;
      for (Py_ssize_t k = 0; k < n; ++k)
        if (!value(list ? PyList_GET_ITEM(v, k) : PyTuple_GET_ITEM(v, k), depth + 1)) return false;
      return true;
    }
    if (PyDict_CheckExact(v)) {
      if (!push(Op::Dict, 0, static_cast<std::uint64_t>(PyDict_GET_SIZE(v)))) return false;
      Py_ssize_t pos = 0;
      PyObject *key, *val;
      while (PyDict_Next(v, &pos, &key, &val))
        if (!value(key, depth + 1) || !value(val, depth + 1)) return false;
      return true;
    }
    if (PySet_CheckExact(v)) {
      if (!push(Op::Set, 0, static_cast<std::uint64_t>(PySet_GET_SIZE(v)))) return false;
      PyObject* it = PyObject_GetIter(v);
      if (!it) return false;
      while (PyObject* key = PyIter_Next(it)) {
        const bool ok = value(key, depth + 1);
        Py_DECREF(key);  // the set, held by the tape's source, keeps it alive
        if (!ok) {
          Py_DECREF(it);
          return false;
        }
      }
      Py_DECREF(it);
      return !PyErr_Occurred();
    }
    if (PyDateTime_CheckExact(v)) {
      PyObject* tz = PyDateTime_DATE_GET_TZINFO(v);
      t_.dates.push_back(DateParts{PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v),
                                   PyDateTime_DATE_GET_HOUR(v), PyDateTime_DATE_GET_MINUTE(v),
                                   PyDateTime_DATE_GET_SECOND(v), PyDateTime_DATE_GET_MICROSECOND(v),
                                   PyDateTime_DATE_GET_FOLD(v), tz});
      return push(Op::DateTime, static_cast<std::uint32_t>(t_.dates.size() - 1), 0);
    }
    PyErr_Format(PyExc_TypeError, "cannot record a value of type %s", Py_TYPE(v)->tp_name);
    return false;
  }

 private:
  bool push(Op op, std::uint32_t a, std::uint64_t b) {
    t_.items.push_back(Item{op, a, b});
    return true;
  }

  std::uint32_t length(Py_ssize_t n) {
    if (n > static_cast<Py_ssize_t>(UINT32_MAX)) throw std::length_error("item longer than 4 GiB");
    return static_cast<std::uint32_t>(n);
  }

  bool text(PyObject* v) {
    Py_ssize_t n;
    const char* u = PyUnicode_AsUTF8AndSize(v, &n);
    if (!u) return false;
    const bool ascii = PyUnicode_IS_ASCII(v);
    // One-character texts come from the interpreter's table whichever way they are made: never a
    // repeat, so that the builders keep no slot for them.
    if (PyUnicode_GET_LENGTH(v) > 1) {
      auto [it, fresh] = seen_.try_emplace(std::string(u, static_cast<std::size_t>(n)), t_.texts);
      if (!fresh) {
        ++t_.repeats;
        return push(Op::Repeat, it->second, 0);
      }
      ++t_.texts;
    }
    const std::size_t off = t_.arena.size();
    t_.arena.append(u, static_cast<std::size_t>(n));
    return push(ascii ? Op::Ascii : Op::Text, length(n), off);
  }

  Tape& t_;
  std::unordered_map<std::string, std::uint32_t> seen_;
};

// The maximum character of a str's storage kind, as PyUnicode_New takes it.
inline Py_UCS4 max_char_of(PyObject* s) {
  if (PyUnicode_IS_ASCII(s)) return 0x7F;
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
      return 0xFF;
    case PyUnicode_2BYTE_KIND:
      return 0xFFFF;
    default:
      return 0x10FFFF;
  }
}

template <bool kShared>
class Builder {
 public:
  Builder(const Tape& t, PyObject** firsts)
      : p_(t.items.data()), arena_(t.arena.data()), dates_(t.dates.data()), firsts_(firsts) {}

  // The object of the item at the cursor, which moves past it and its children. Leaves are made
  // here, inline in each container's loop; containers out of line.
  [[gnu::always_inline]] inline PyObject* item() {
    const Item& x = *p_++;
    switch (x.op) {
      case Op::None:
        return Py_NewRef(Py_None);
      case Op::True:
        return Py_NewRef(Py_True);
      case Op::False:
        return Py_NewRef(Py_False);
      case Op::Int:
        return PyLong_FromLongLong(static_cast<long long>(x.b));
      case Op::UInt:
        return PyLong_FromUnsignedLongLong(x.b);
      case Op::Float: {
        double d;
        std::memcpy(&d, &x.b, 8);
        return PyFloat_FromDouble(d);
      }
      case Op::Ascii: {
        if (x.a == 1) return PyUnicode_FromOrdinal(static_cast<unsigned char>(arena_[x.b]));
        PyObject* s = PyUnicode_New(x.a, 0x7F);
        if (!s) return nullptr;
        std::memcpy(PyUnicode_1BYTE_DATA(s), arena_ + x.b, x.a);
        if (x.a > 1) firsts_[next_++] = s;
        return s;
      }
      case Op::Text: {
        PyObject* s = PyUnicode_DecodeUTF8(arena_ + x.b, x.a, nullptr);
        if (s && PyUnicode_GET_LENGTH(s) > 1) firsts_[next_++] = s;
        return s;
      }
      case Op::Repeat:
        return repeat(x.a);
      case Op::Bytes:
        return PyBytes_FromStringAndSize(arena_ + x.b, x.a);
      case Op::DateTime: {
        const DateParts& d = dates_[x.a];
        return PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(d.year, d.month, d.day, d.hour, d.minute,
                                                              d.second, d.usecond, d.tz, d.fold,
                                                              PyDateTimeAPI->DateTimeType);
      }
      default:
        return container(x);
    }
  }

 private:
  PyObject* repeat(std::uint32_t n) {
    PyObject* first = firsts_[n];
    if constexpr (kShared) {
      return Py_NewRef(first);
    } else {
      // As unpack does: a new str with the first one's code units, and its hash once a dict has
      // computed it; an unhashed copy becomes the one later copies come from.
      const Py_ssize_t len = PyUnicode_GET_LENGTH(first);
      PyObject* s = PyUnicode_New(len, max_char_of(first));
      if (!s) return nullptr;
      std::memcpy(PyUnicode_DATA(s), PyUnicode_DATA(first),
                  static_cast<std::size_t>(len) * PyUnicode_KIND(first));
      const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(first)->hash;
      if (hash != -1)
        reinterpret_cast<PyASCIIObject*>(s)->hash = hash;
      else
        firsts_[n] = s;
      return s;
    }
  }

  [[gnu::noinline]] PyObject* container(const Item& x) {
    const auto n = static_cast<Py_ssize_t>(x.b);
    switch (x.op) {
      case Op::List: {
        PyObject* c = PyList_New(n);
        if (!c) return nullptr;
        for (Py_ssize_t k = 0; k < n; ++k) {
          PyObject* o = item();
          if (!o) return drop(c);
          PyList_SET_ITEM(c, k, o);
        }
        return c;
      }
      case Op::Tuple: {
        PyObject* c = PyTuple_New(n);
        if (!c) return nullptr;
        for (Py_ssize_t k = 0; k < n; ++k) {
          PyObject* o = item();
          if (!o) return drop(c);
          PyTuple_SET_ITEM(c, k, o);
        }
        return c;
      }
      case Op::Set: {
        PyObject* c = PySet_New(nullptr);
        if (!c) return nullptr;
        for (Py_ssize_t k = 0; k < n; ++k) {
          PyObject* o = item();
          if (!o) return drop(c);
          const int r = PySet_Add(c, o);
          Py_DECREF(o);
          if (r < 0) return drop(c);
        }
        return c;
      }
      default: {
        PyObject* c = PyDict_New();
        if (!c) return nullptr;
        for (Py_ssize_t k = 0; k < n; ++k) {
          PyObject* key = item();
          if (!key) return drop(c);
          PyObject* val = item();
          if (!val) {
            Py_DECREF(key);
            return drop(c);
          }
          const int r = PyDict_SetItem(c, key, val);
          Py_DECREF(key);
          Py_DECREF(val);
          if (r < 0) return drop(c);
        }
        return c;
      }
    }
  }

  static PyObject* drop(PyObject* c) {
    Py_DECREF(c);
    return nullptr;
  }

  const Item* p_;
  const char* arena_;
  const DateParts* dates_;
  PyObject** firsts_;  // borrowed: each is held by the tree being built
  std::uint32_t next_ = 0;
};

Tape* tape_of(PyObject* capsule) { return static_cast<Tape*>(PyCapsule_GetPointer(capsule, kCapsule)); }

void tape_free(PyObject* capsule) {
  Tape* t = tape_of(capsule);
  if (!t) return;
  Py_XDECREF(t->source);
  delete t;
}

PyObject* record(PyObject*, PyObject* value) {
  auto* t = new (std::nothrow) Tape;
  if (!t) return PyErr_NoMemory();
  try {
    Recorder r(*t);
    if (!r.value(value, 1)) {
      delete t;
      return nullptr;
    }
  } catch (const std::exception& e) {
    delete t;
    PyErr_SetString(PyExc_MemoryError, e.what());
    return nullptr;
  }
  t->items.shrink_to_fit();
  t->source = Py_NewRef(value);
  PyObject* c = PyCapsule_New(t, kCapsule, tape_free);
  if (!c) {
    Py_DECREF(t->source);
    delete t;
  }
  return c;
}

template <bool kShared>
PyObject* build(PyObject*, PyObject* capsule) {
  const Tape* t = tape_of(capsule);
  if (!t) return nullptr;
  // The slots of the first strs live on the stack for the common sizes, as a decoder's cache would.
  PyObject* small[512];
  std::vector<PyObject*> large;
  PyObject** firsts = small;
  if (t->texts > std::size(small)) {
    large.resize(t->texts);
    firsts = large.data();
  }
  Builder<kShared> b(*t, firsts);
  return b.item();
}

PyObject* stats(PyObject*, PyObject* capsule) {
  const Tape* t = tape_of(capsule);
  if (!t) return nullptr;
  return Py_BuildValue("{s:n,s:n,s:I,s:K,s:n,s:n}", "items", static_cast<Py_ssize_t>(t->items.size()),
                       "text_bytes", static_cast<Py_ssize_t>(t->arena.size()), "distinct_texts", t->texts,
                       "repeats", static_cast<unsigned long long>(t->repeats), "date_times",
                       static_cast<Py_ssize_t>(t->dates.size()), "depth",
                       static_cast<Py_ssize_t>(t->max_depth));
}

// The packed stream read and checked by travix's reader with a builder that makes nothing: the reading
// that unpack does on top of what the floor does.
PyObject* read_only(PyObject*, PyObject* stream) {
  if (!PyBytes_Check(stream)) {
    PyErr_SetString(PyExc_TypeError, "read_only() takes the bytes of a packed stream");
    return nullptr;
  }
  const auto r = travix::validate_stream({reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(stream)),
                                          static_cast<std::size_t>(PyBytes_GET_SIZE(stream))},
                                         1, 0);
  if (!r) {
    PyErr_SetString(PyExc_ValueError, "not a valid stream");
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(*r);
}

// Callgrind's collection switch; the state is tracked here since the client request only toggles.
bool collecting = false;

PyObject* collect(PyObject*, PyObject* on) {
  const int want = PyObject_IsTrue(on);
  if (want < 0) return nullptr;
  if (static_cast<bool>(want) != collecting) {
#if BENCH_FLOOR_CALLGRIND
    CALLGRIND_TOGGLE_COLLECT;
#endif
    collecting = want;
  }
  Py_RETURN_NONE;
}

PyObject* instrument(PyObject*, PyObject*) {
#if BENCH_FLOOR_CALLGRIND
  CALLGRIND_START_INSTRUMENTATION;
#endif
  Py_RETURN_NONE;
}

// Writes callgrind's counts since the last dump to a file of their own, marked with `name`, and
// starts counting from zero: several measured loops in one process (no-op elsewhere).
PyObject* dump(PyObject*, PyObject* name) {
  const char* s = PyUnicode_AsUTF8(name);
  if (!s) return nullptr;
#if BENCH_FLOOR_CALLGRIND
  CALLGRIND_DUMP_STATS_AT(s);
#endif
  Py_RETURN_NONE;
}

PyObject* on_valgrind(PyObject*, PyObject*) {
#if BENCH_FLOOR_CALLGRIND
  return PyBool_FromLong(RUNNING_ON_VALGRIND != 0);
#else
  Py_RETURN_FALSE;
#endif
}

PyMethodDef methods[] = {
    {"record", record, METH_O, "record(value) -> tape: the pre-decoded items of a value tree."},
    {"build", build<false>, METH_O,
     "build(tape) -> value, every str a new object (repeats copied with their hash)."},
    {"build_shared", build<true>, METH_O, "build_shared(tape) -> value, one str object per distinct text."},
    {"stats", stats, METH_O, "stats(tape) -> dict of item, text and depth counts."},
    {"read_only", read_only, METH_O, "read_only(stream) -> end: travix's reader with no object made."},
    {"collect", collect, METH_O, "collect(on): switch callgrind's event collection (no-op elsewhere)."},
    {"instrument", instrument, METH_NOARGS,
     "instrument(): start callgrind's instrumentation (no-op elsewhere)."},
    {"dump", dump, METH_O, "dump(name): write callgrind's counts since the last dump, marked name."},
    {"on_valgrind", on_valgrind, METH_NOARGS, "on_valgrind() -> bool"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT,
                      "bench_floor",
                      "Object-creation floor of decoding, for the benchmarks.",
                      -1,
                      methods,
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_bench_floor() {
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) return nullptr;
  return PyModule_Create(&module);
}
