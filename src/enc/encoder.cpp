#include "enc/encoder.hpp"

#include <atomic>
#include <climits>

#include "enc/scalar.hpp"
#include "module/args.hpp"
#include "module/datetime_api.hpp"
#include "module/once.hpp"

namespace travix {

Result<EncoderTypes> EncoderTypes::fetch() {
  // datetime_api() verifies the capsule on every call; the interface never changes once imported.
  static std::atomic<const PyDateTime_CAPI*> cached{nullptr};
  const PyDateTime_CAPI* api = cached.load(std::memory_order_acquire);
  if (!api) [[unlikely]] {
    api = datetime_api();
    if (!api) return object_creation_failed("the datetime C interface");
    cached.store(api, std::memory_order_release);
  }
  return EncoderTypes{api->DateTimeType, api->DeltaType};
}

namespace {

// The interpreter's guard against running out of C stack: with no depth limit a container that
// holds itself ends in RecursionError instead of a crash. The guard measures the stack itself, so
// asking at every eighth level of nested non-empty containers is enough (eight of our frames are a
// small fraction of the margin it keeps) and spares the common shallow trees the calls.
class RecursionGuard {
 public:
  explicit RecursionGuard(std::uint32_t depth) noexcept
      : state_(depth % 8 != 0                                  ? kSkipped
               : Py_EnterRecursiveCall(" while encoding") == 0 ? kEntered
                                                               : kFailed) {}
  ~RecursionGuard() {
    if (state_ == kEntered) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  bool failed() const noexcept { return state_ == kFailed; }

 private:
  enum State : std::uint8_t { kSkipped, kEntered, kFailed };
  State state_;
};

[[gnu::cold]] Error unsupported_type(PyTypeObject* type) {
  Ref name = Ref::steal(PyType_GetName(type));
  if (!name) return py_error();
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (!s) return py_error();
  String m("Unsupported type-");
  m.append(s, static_cast<std::size_t>(n));
  return Error::text(ErrorKind::Attribute, m);
}

[[gnu::cold]] Error depth_exceeded() {
  return Error::text(ErrorKind::Value, "Depth exceeded maximum");
}

[[gnu::cold]] Error changed_during_iteration(
    const char* what, std::source_location where = std::source_location::current()) {
  return Error::internal(what, where);
}

// "{type}: {str(exc)}" of the raised exception, which is consumed.
[[gnu::cold]] String describe_raised() {
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  String m;
  if (!exc) return String("no exception was set");
  Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(exc.get())));
  Ref text = Ref::steal(PyObject_Str(exc.get()));
  if (!type_name || !text) {
    PyErr_Clear();
    return String("an exception that cannot be described");
  }
  Py_ssize_t n;
  if (const char* s = PyUnicode_AsUTF8AndSize(type_name.get(), &n))
    m.append(s, static_cast<std::size_t>(n));
  else
    PyErr_Clear();
  if (const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n); s && n > 0) {
    m += ": ";
    m.append(s, static_cast<std::size_t>(n));
  } else {
    PyErr_Clear();
  }
  return m;
}

class Encoder {
 public:
  // `sink_runs_python`: appending may call Python code (a file object's write()).
  Encoder(Sink& sink, EncoderState& st, const EncoderTypes& types, bool sink_runs_python) noexcept
      : sink_(sink), st_(st), types_(types) {
#ifdef Py_GIL_DISABLED
    (void)sink_runs_python;
    hold_items_ = true;  // other threads may change a container at any moment
#else
    hold_items_ = sink_runs_python;
#endif
  }

  Status write_value(PyObject* o, std::uint32_t depth) {
    // The depth of every value is checked by its container (the top value stands at level 1, which
    // any limit admits), before the first child is looked at.
    // Exact types only, compared by identity; the types are disjoint, so this order is only the
    // documented one, not a precedence.
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyBool_Type) return sink_.put(code(o == Py_True ? Variant::True : Variant::False));
    if (t == types_.datetime) return write_datetime(o);
    if (t == &PyLong_Type) return write_long(o);
    if (t == &PyFloat_Type) return write_float(PyFloat_AS_DOUBLE(o), sink_, st_);
    if (o == Py_None) return sink_.put(code(Variant::None));
    if (t == &PyUnicode_Type) return write_unicode(o);
    if (t == &PyBytes_Type) return write_bytes(o);
    if (t == &PyList_Type) return write_list(o, depth);
    if (t == &PyTuple_Type) return write_tuple(o, depth);
    if (t == &PySet_Type) return write_set(o, depth);
    if (t == &PyDict_Type) return write_dict(o, depth);
    return unsupported_type(t);
  }

 private:
  // Before the first child of a non-empty container: the stack guard, and the depth limit, which
  // every child would fail alike.
  Status enter_children(const RecursionGuard& guard, std::uint32_t depth) {
    if (guard.failed()) [[unlikely]]
      return py_error();
    if (st_.max_depth != 0 && depth + 1 > st_.max_depth) [[unlikely]]
      return depth_exceeded();
    return {};
  }

  Status header(Variant long_form, std::size_t count) {
    return write_coded_var_int(code(long_form), count, sink_);
  }

  Status write_long(PyObject* o) {
    auto* l = reinterpret_cast<PyLongObject*>(o);
    std::int64_t v;
    if (PyUnstable_Long_IsCompact(l)) [[likely]] {
      v = PyUnstable_Long_CompactValue(l);
    } else {
      long long w = PyLong_AsLongLong(o);
      if (w == -1 && PyErr_Occurred()) return py_error();
      if (w == LLONG_MIN) return Error::text(ErrorKind::Overflow, "[MIN] Integer is out of bounds");
      v = w;
    }
    return write_int(v, sink_, st_);
  }

  // Any str, subclasses included (a zone key's text may be one).
  Status write_unicode(PyObject* o) {
    const std::uint8_t* p;
    Py_ssize_t n;
    if (PyUnicode_IS_COMPACT_ASCII(o)) [[likely]] {
      p = static_cast<const std::uint8_t*>(PyUnicode_DATA(o));
      n = PyUnicode_GET_LENGTH(o);
    } else {
      p = reinterpret_cast<const std::uint8_t*>(PyUnicode_AsUTF8AndSize(o, &n));
      if (!p) return py_error();
    }
    return write_str(p, static_cast<std::size_t>(n), sink_, st_);
  }

  [[gnu::noinline]] Status write_bytes(PyObject* o) {
    Py_ssize_t n = PyBytes_GET_SIZE(o);
    if (n == 0) return sink_.put(code(Variant::EmptyBytes));
    TRAVIX_TRY(header(Variant::Bytes, static_cast<std::size_t>(n)));
    return sink_.append(PyBytes_AS_STRING(o), static_cast<std::size_t>(n));
  }

  // Who keeps what alive. Python code can run in the middle of a walk (a time zone's methods, and
  // with a file sink its write()), and it may drop any element from its container. Containers and
  // date-times, the only values during which Python code runs in a memory walk, hold a reference to
  // themselves while they are written; with a sink that runs Python code (or without the
  // interpreter lock) every element is held by its container's loop as well. Otherwise scalars are
  // written from borrowed references, which nothing can invalidate meanwhile.
  [[gnu::noinline]] Status write_list(PyObject* o, std::uint32_t depth) {
    Py_ssize_t n = PyList_GET_SIZE(o);
    if (n == 0) return sink_.put(code(Variant::EmptyList));
    if (n <= 10) {
      TRAVIX_TRY(sink_.put(static_cast<std::uint8_t>(80 + n)));
    } else {
      TRAVIX_TRY(header(Variant::List, static_cast<std::size_t>(n)));
    }
    Ref self = Ref::borrow(o);
    RecursionGuard guard(depth);
    TRAVIX_TRY(enter_children(guard, depth));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // The count is already written: a list that shrank cannot be completed.
#ifdef Py_GIL_DISABLED
      Ref hold = Ref::steal(PyList_GetItemRef(o, i));
      if (!hold) {
        PyErr_Clear();
        return changed_during_iteration("list changed size during iteration");
      }
      PyObject* item = hold.get();
#else
      if (i >= PyList_GET_SIZE(o)) [[unlikely]]
        return changed_during_iteration("list changed size during iteration");
      PyObject* item = PyList_GET_ITEM(o, i);
      Ref hold;
      if (hold_items_) hold = Ref::borrow(item);
#endif
      TRAVIX_TRY(write_value(item, depth + 1));
    }
    return {};
  }

  // A tuple cannot change and holds its items for as long as we hold the tuple.
  [[gnu::noinline]] Status write_tuple(PyObject* o, std::uint32_t depth) {
    Py_ssize_t n = PyTuple_GET_SIZE(o);
    if (n == 0) return sink_.put(code(Variant::EmptyTuple));
    if (n >= 2 && n <= 5) {
      TRAVIX_TRY(sink_.put(static_cast<std::uint8_t>(54 + n)));
    } else {
      TRAVIX_TRY(header(Variant::Tuple, static_cast<std::size_t>(n)));
    }
    Ref self = Ref::borrow(o);
    RecursionGuard guard(depth);
    TRAVIX_TRY(enter_children(guard, depth));
    for (Py_ssize_t i = 0; i < n; ++i) TRAVIX_TRY(write_value(PyTuple_GET_ITEM(o, i), depth + 1));
    return {};
  }

  // Entries are fetched one at a time under the dict's critical section (nothing on builds with the
  // interpreter lock), and taken into references of our own there when they need holding. The size
  // is checked before every step and once more after the last entry, and the dict must yield
  // exactly the count that was written in the header.
  [[gnu::noinline]] Status write_dict(PyObject* o, std::uint32_t depth) {
    Py_ssize_t n = PyDict_GET_SIZE(o);
    if (n == 0) return sink_.put(code(Variant::EmptyDict));
    TRAVIX_TRY(header(Variant::Dict, static_cast<std::size_t>(n)));
    Ref self = Ref::borrow(o);
    RecursionGuard guard(depth);
    TRAVIX_TRY(enter_children(guard, depth));
    Py_ssize_t pos = 0;
    for (Py_ssize_t i = 0;; ++i) {
      if (PyDict_GET_SIZE(o) != n) [[unlikely]]
        return changed_during_iteration("dictionary changed size during iteration");
      PyObject* k = nullptr;
      PyObject* v = nullptr;
      int more;
      Ref key, value;
      Py_BEGIN_CRITICAL_SECTION(o);
      more = PyDict_Next(o, &pos, &k, &v);
      // A str key runs no Python code, so the value stays valid while the key is written.
      if (more && (hold_items_ || Py_TYPE(k) != &PyUnicode_Type)) {
        key = Ref::borrow(k);
        value = Ref::borrow(v);
      }
      Py_END_CRITICAL_SECTION();
      if (i == n) {
        if (more) [[unlikely]]
          return changed_during_iteration("dictionary keys changed during iteration");
        return {};
      }
      if (!more) [[unlikely]]
        return changed_during_iteration("dictionary keys changed during iteration");
      // Keys are nearly always str: straight to its writer (the exact types are disjoint, so the
      // dispatch order does not matter).
      if (Py_TYPE(k) == &PyUnicode_Type) {
        TRAVIX_TRY(write_unicode(k));
      } else {
        TRAVIX_TRY(write_value(k, depth + 1));
      }
      TRAVIX_TRY(write_value(v, depth + 1));
    }
  }

  // Through the set's own iterator, which is safe against concurrent change and reports a resize;
  // the iterator must yield exactly the count written in the header.
  [[gnu::noinline]] Status write_set(PyObject* o, std::uint32_t depth) {
    Py_ssize_t n = PySet_GET_SIZE(o);
    if (n == 0) return sink_.put(code(Variant::EmptySet));
    TRAVIX_TRY(header(Variant::Set, static_cast<std::size_t>(n)));
    Ref self = Ref::borrow(o);
    RecursionGuard guard(depth);
    TRAVIX_TRY(enter_children(guard, depth));
    Ref it = Ref::steal(PyObject_GetIter(o));
    if (!it) return set_iteration_failed();
    for (Py_ssize_t i = 0;; ++i) {
      Ref item = Ref::steal(PyIter_Next(it.get()));
      if (!item && PyErr_Occurred()) return set_iteration_failed();
      if (i == n) {
        if (item) return set_iteration_failed("set changed size during iteration");
        return {};
      }
      if (!item) return set_iteration_failed("set changed size during iteration");
      TRAVIX_TRY(write_value(item.get(), depth + 1));
    }
  }

  [[gnu::cold]] static Error set_iteration_failed(
      const char* what = nullptr, std::source_location where = std::source_location::current()) {
    String m("set iteration should be infallible: ");
    if (what)
      m += what;
    else
      m += describe_raised();
    return Error::internal(m, where);
  }

  // A date-time: DateTime, DateTimeIana or DateTimeOffset and its parts, which stand at the
  // date-time's own level and are not depth-checked.
  [[gnu::cold]] Status write_datetime(PyObject* o) {
    Ref self = Ref::borrow(o);
    PyObject* ts_name = name_timestamp();
    if (!ts_name) return object_creation_failed("str");
    Ref ts_obj = TRAVIX_TRY(checked(PyObject_CallMethodNoArgs(o, ts_name)));
    double ts = PyFloat_AsDouble(ts_obj.get());
    if (ts == -1.0 && PyErr_Occurred()) return py_error();
    Ref tz = Ref::borrow(PyDateTime_DATE_GET_TZINFO(o));
    if (tz.get() == Py_None) {
      TRAVIX_TRY(sink_.put(code(Variant::DateTime)));
      return write_float(ts, sink_, st_);
    }
    PyObject* key_name = name_key();
    if (!key_name) return object_creation_failed("str");
    PyObject* key_raw = nullptr;
    int found = PyObject_GetOptionalAttr(tz.get(), key_name, &key_raw);
    Ref key = Ref::steal(key_raw);
    if (found > 0) {
      TRAVIX_TRY(sink_.put(code(Variant::DateTimeIana)));
      TRAVIX_TRY(write_float(ts, sink_, st_));
      Ref text = Ref::steal(PyObject_Str(key.get()));
      if (!text) text = TRAVIX_TRY(unprintable(key.get()));
      return write_unicode(text.get());
    }
    if (found < 0)
      PyErr_Clear();  // whatever the lookup raised, the zone is taken as a fixed offset
    PyObject* offset_name = name_utcoffset();
    if (!offset_name) return object_creation_failed("str");
    Ref offset = Ref::steal(PyObject_CallMethodOneArg(tz.get(), offset_name, Py_None));
    if (!offset) {
      String m("tzinfo.utcoffset(None) failed: ");
      m += describe_raised();
      return Error::internal(m);
    }
    if (!PyObject_TypeCheck(offset.get(), types_.timedelta)) {
      raise_not_instance(offset.get(), "timedelta");
      return py_error();
    }
    std::int64_t seconds =
        static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(offset.get())) * 86400 +
        PyDateTime_DELTA_GET_SECONDS(offset.get());
    TRAVIX_TRY(sink_.put(code(Variant::DateTimeOffset)));
    TRAVIX_TRY(write_float(ts, sink_, st_));
    return write_int(seconds, sink_, st_);
  }

  // The text written for a zone key whose str() raised: the exception goes to the unraisable hook.
  [[gnu::cold]] static Result<Ref> unprintable(PyObject* key) {
    PyErr_WriteUnraisable(key);
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(key)));
    if (!name) {
      PyErr_Clear();
      return created(PyUnicode_FromString("<unprintable object>"), "str");
    }
    return created(PyUnicode_FromFormat("<unprintable %U object>", name.get()), "str");
  }

  Sink& sink_;
  EncoderState& st_;
  const EncoderTypes& types_;
  bool hold_items_;
};

}  // namespace

Status encode_value(PyObject* value, Sink& sink, EncoderState& state, const EncoderTypes& types,
                    bool sink_runs_python) {
  return Encoder(sink, state, types, sink_runs_python).write_value(value, 1);
}

}  // namespace travix
