#include "enc/py_encoder.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <new>
#include <type_traits>

#include "enc/py_app_types.hpp"
#include "enc/scalar.hpp"
#include "format/grammar.hpp"
#include "pyapi/args.hpp"
#include "pyapi/datetime_api.hpp"
#include "pyapi/errors.hpp"
#include "pyapi/once.hpp"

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
  return EncoderTypes{api->DateTimeType, api->DeltaType, Py_TYPE(api->TimeZone_UTC)};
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

[[gnu::cold]] Error depth_exceeded() { return Error::text(ErrorKind::Value, "Depth exceeded maximum"); }

[[gnu::cold]] Error changed_during_iteration(const char* what,
                                             std::source_location where = std::source_location::current()) {
  return Error::internal(what, where);
}

// "{type}: {str(exc)}" of an exception.
[[gnu::cold]] String describe(PyObject* exc) {
  String m;
  if (!exc) return String("no exception was set");
  Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(exc)));
  Ref text = Ref::steal(PyObject_Str(exc));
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

// An internal failure "{what}{description of the raised exception}", with that exception (taken
// from the interpreter) as its cause, so that the caller sees what their code raised.
[[gnu::cold]] Error failed_because_of_raised(String what,
                                             std::source_location where = std::source_location::current()) {
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  what += describe(exc.get());
  return Error::internal(what, where).caused_by(exc.release());
}

// The string cache's hash of a str: the interpreter's own, which every str keeps once computed
// (dict keys always have it). It is a function of the text alone, as the cache requires, and
// computing it here leaves it in place for the interpreter's later use.
[[gnu::noinline]] std::uint64_t str_hash_now(PyObject* o) {
  // The base type's function, also for a subclass: equal texts must hash alike whatever their
  // class. It cannot fail for a str.
  return static_cast<std::uint64_t>(PyUnicode_Type.tp_hash(o));
}

[[gnu::always_inline]] inline std::uint64_t str_hash(PyObject* o) {
  Py_ssize_t* at = &reinterpret_cast<PyASCIIObject*>(o)->hash;
#ifdef Py_GIL_DISABLED
  Py_hash_t h = __atomic_load_n(at, __ATOMIC_RELAXED);
#else
  Py_hash_t h = *at;
#endif
  if (h == -1) [[unlikely]]
    return str_hash_now(o);
  return static_cast<std::uint64_t>(h);
}

// The objects that name string cache entries, which must stay alive while the cache is in use: a
// text is known by its object's address too. Held from the first (kHeldFromStart) or, in a walk
// where Python code runs only where hold_all() is called first, recorded as they come and held from
// that point on: until then nothing can drop them, as the caller holds the value they are part of.
// The first few sit in place, so that a small message allocates nothing for them.
template <bool kHeldFromStart>
class NamedObjects {
 public:
  NamedObjects() noexcept = default;
  NamedObjects(const NamedObjects&) = delete;
  NamedObjects& operator=(const NamedObjects&) = delete;
  ~NamedObjects() {
    if (held_)
      for (unsigned i = 0; i < n_; ++i) held(i).~Ref();
  }
  void add(PyObject* o) {
    if (n_ < kInline) {
      if (held_)
        new (&held(n_)) Ref(Ref::borrow(o));
      else
        named(n_) = o;
      ++n_;
    } else if (held_) {
      more_.push_back(Ref::borrow(o));
    } else {
      pending_.push_back(o);
    }
  }
  // From here on every object named so far and later is held.
  void hold_all() {
    if (held_) return;
    held_ = true;
    for (unsigned i = 0; i < n_; ++i) {
      PyObject* o = named(i);
      new (&held(i)) Ref(Ref::borrow(o));
    }
    for (PyObject* o : pending_) more_.push_back(Ref::borrow(o));
    pending_.clear();
  }

 private:
  static constexpr unsigned kInline = 16;
  // Slot i: a borrowed pointer until hold_all(), a Ref after.
  static_assert(sizeof(Ref) == sizeof(PyObject*));
  Ref& held(unsigned i) noexcept { return *std::launder(reinterpret_cast<Ref*>(storage_ + i * sizeof(Ref))); }
  PyObject*& named(unsigned i) noexcept {
    return *std::launder(reinterpret_cast<PyObject**>(storage_ + i * sizeof(Ref)));
  }
  bool held_ = kHeldFromStart;
  unsigned n_ = 0;
  alignas(Ref) unsigned char storage_[kInline * sizeof(Ref)];
  Vec<Ref> more_;
  Vec<PyObject*> pending_;
};

// The walk, for one output form. `kHold`: every element is held by its container's loop while it is
// written (see "Who keeps what alive" below). `kDefault`: values the format cannot hold go to the
// caller's default function (a walk of its own, so that the walks without one pay nothing for it).
template <class O, bool kHold, bool kDefault = false>
class Walker {
 public:
  Walker(O& out, EncoderState& st, const EncoderTypes& types, EncoderHooks* hooks) noexcept
      : out_(out),
        st_(st),
        types_(types),
        open_allowed_(static_cast<std::uint32_t>(
            std::min<std::uint64_t>(open_containers_allowed(st.depth_limit), UINT32_MAX))),
        hooks_(hooks) {}

  // The top value, at level 1; the caller holds it.
  bool top(PyObject* o) {
    Pin caller(o);
    return value(o, 1, caller);
  }

  // The depth of every value is checked by its container before the first child is looked at (the
  // top value stands at level 1, which any limit admits). Exact types only, compared by identity;
  // the types are disjoint, so the order of the tests only decides how soon the common ones are
  // found.
  //
  // Who keeps what alive. Python code can run in the middle of a walk (a time zone's methods, and
  // with a file sink its write()), and it may drop any element from its container. In a memory walk
  // it runs only inside date-times, so a container is held (by `parent`, its Pin) from just before
  // the first child that is a container or a date-time: then every container on the path down to
  // running Python code is held, and a date-time holds itself. Containers of scalars only, and
  // scalars, are written from borrowed references, which nothing can invalidate meanwhile. With a
  // sink that runs Python code (or without the interpreter lock) every container is held from the
  // start and every element by its container's loop as well.
  class Pin {
   public:
    explicit Pin(PyObject* o) noexcept : o_(o) {
      if constexpr (kHold) held_ = Ref::borrow(o);
    }
    void ensure() noexcept {
      if (!held_) held_ = Ref::borrow(o_);
    }

   private:
    PyObject* o_;
    Ref held_;
  };

  [[gnu::always_inline]] bool value(PyObject* o, std::uint32_t depth, Pin& parent) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type) return text(o);
    if (t == &PyLong_Type) return integer(o);
    if (t == &PyFloat_Type) return put_float(PyFloat_AS_DOUBLE(o), out_, st_);
    if (t == &PyDict_Type) {
      parent.ensure();
      return dict(o, depth);
    }
    if (t == &PyList_Type) {
      parent.ensure();
      return list(o, depth);
    }
    if (o == Py_None) return out_.put(code(Variant::None));
    if (t == &PyBool_Type) return out_.put(code(o == Py_True ? Variant::True : Variant::False));
    parent.ensure();
    return other(o, t, depth);
  }

 private:
  [[gnu::cold]] bool fail(Error e) {
    out_.error.emplace(std::move(e));
    return false;
  }
  [[gnu::cold]] bool fail_raised() { return fail(py_error()); }

  // What a failing element is to its container: an item (of a list, tuple or set, or a dict's value),
  // a dict's key, or a dataclass's field.
  enum class Role : std::uint8_t { Item, Key, Field };

  // On the way out of an element that failed: a note on the exception that says where the element
  // sits ("when packing list item 3", "when packing dict item 'price'"), one per enclosing container,
  // so an unsupported value deep in a tree can be found. Failures of the nesting itself (the depth
  // limit, the stack guard) and of the file object get none.
  [[gnu::cold]] [[gnu::noinline]] bool located(PyObject* container, Py_ssize_t index, PyObject* key = nullptr,
                                               Role role = Role::Item) {
    if (!out_.error) return false;
    if constexpr (requires { out_.sink_failed; }) {
      if (out_.sink_failed) return false;
    }
    if (hooks_ && place_) [[unlikely]]
      add_place(container, index, key, role);
    if (!locate_) return false;
    Ref exc = exception_of(std::move(*out_.error));
    out_.error.reset();
    if (!exc) exc = Ref::steal(PyErr_GetRaisedException());
    PyObject* saved = PyErr_GetRaisedException();  // nothing should be pending; keep it if it is
    Ref note;
    const char* type = Py_TYPE(container)->tp_name;
    if (key)
      note = Ref::steal(PyUnicode_FromFormat(role == Role::Key     ? "when packing %s key %R"
                                             : role == Role::Field ? "when packing %s field %R"
                                                                   : "when packing %s item %R",
                                             type, key));
    else if (PyDict_Check(container))
      note = Ref::steal(PyUnicode_FromFormat("when packing %s entry %zd", type, index));
    else
      note = Ref::steal(PyUnicode_FromFormat("when packing %s item %zd", type, index));
    // add_note() of an exception class defined in Python may be overridden and run any code.
    if (exc && PyType_HasFeature(Py_TYPE(exc.get()), Py_TPFLAGS_HEAPTYPE)) ran_code_ = true;
    PyObject* add_note = note ? name_add_note() : nullptr;
    if (add_note && exc && PyExceptionInstance_Check(exc.get())) {
      Ref r = Ref::steal(PyObject_CallMethodOneArg(exc.get(), add_note, note.get()));
      if (!r) PyErr_Clear();
    } else {
      PyErr_Clear();
    }
    PyErr_SetRaisedException(saved);
    out_.error.emplace(Error::python(exc.release()));
    return false;
  }

  // The step of the failing value's place in `container`, in front of the steps inside it.
  void add_place(PyObject* container, Py_ssize_t index, PyObject* key, Role role) {
    PlaceText step;
    const auto i = static_cast<std::uint64_t>(index);
    if (key && role == Role::Key)
      step.key(key);
    else if (key && role == Role::Field)
      step.attribute(key);
    else if (PyAnySet_Check(container))
      step.set_member(i);
    else if (PyDict_Check(container))
      key ? step.item(key) : step.dict_entry(i);
    else
      step.index(i);
    hooks_->place.enclose(std::move(step));
  }

  // Before the first child of a non-empty container `o`: the stack guard, and the depth limit, which
  // every child would fail alike. The companion's message names the first child as the place of a
  // value beyond the limit (a dataclass's: its first field, `first_field`).
  bool enter_children(const RecursionGuard& guard, std::uint32_t depth, PyObject* o,
                      PyObject* first_field = nullptr) {
    if (guard.failed()) [[unlikely]] {
      locate_ = place_ = false;
      return fail_raised();
    }
    if (depth > open_allowed_) [[unlikely]] {
      locate_ = false;
      if (hooks_) first_field ? add_place(o, 0, first_field, Role::Field) : first_child_place(o);
      return fail(depth_exceeded());
    }
    return true;
  }

  [[gnu::cold]] [[gnu::noinline]] void first_child_place(PyObject* o) {
    if (!PyDict_Check(o)) return add_place(o, 0, nullptr, Role::Item);
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    Ref key, val;
    if (dict_next(o, pos, k, v, key, val)) add_place(o, 0, k, Role::Item);
  }

  [[gnu::noinline]] bool other(PyObject* o, PyTypeObject* t, std::uint32_t depth) {
    if (t == &PyTuple_Type) return tuple(o, depth);
    if (t == types_.datetime) return datetime(o);
    if (t == &PyBytes_Type) return bytes(o);
    if (t == &PySet_Type) return set(o, depth);
    if (hooks_ && hooks_->app_types) return app_value(o, t, depth);
    return not_covered(o, t, depth);
  }

  bool not_covered(PyObject* o, PyTypeObject* t, std::uint32_t depth) {
    if constexpr (kDefault) return substitute(o, depth);
    return fail(unsupported_type(t));
  }

  // The companion's application types (enc/py_app_types.hpp), each written as the plain value the
  // table there names, and what none of them covers as before. A type is looked at once per cache;
  // Python code may run then, and where a value's reading calls it, so `o` is held throughout.
  [[gnu::noinline]] bool app_value(PyObject* o, PyTypeObject* t, std::uint32_t depth) {
    const AppType* a = hooks_->app_types->find(t);
    if (!a) [[unlikely]] {
      a = hooks_->app_types->learn(t, ran_code_);
      if (!a) return fail_raised();
    }
    const Ref self = Ref::borrow(o);
    switch (a->kind) {
      case AppKind::Dataclass:
        return dataclass(o, *a, depth);
      case AppKind::Enum:
        return enum_member(o, *a, depth);
      case AppKind::Uuid:
        return uuid(o, *a);
      case AppKind::Decimal:
        return decimal(o, *a);
      case AppKind::Date:
        return put_int(date_days(o), out_, st_);
      case AppKind::Time:
        return time(o, depth);
      case AppKind::Timedelta: {
        std::int64_t us;
        if (!timedelta_microseconds(o, us)) return fail_raised();
        return put_int(us, out_, st_);
      }
      case AppKind::Buffer:
        return buffer(o);
      case AppKind::Str:
        return text(o);
      case AppKind::Int:
        return integer(o);
      case AppKind::Float:
        return put_float(PyFloat_AS_DOUBLE(o), out_, st_);
      case AppKind::Bytes:
        return bytes(o);
      case AppKind::List:
        return list(o, depth);
      case AppKind::Tuple:
        return tuple(o, depth);
      case AppKind::Dict:
        return dict(o, depth);
      case AppKind::Set:
        return set(o, depth);
      case AppKind::Rebuilt:
        return rebuilt(o, *a, depth);
      case AppKind::None:
        break;
    }
    return not_covered(o, t, depth);
  }

  // A dataclass instance: a dict of its fields in order, keyed by their names, as the dict would be
  // written (its fields one level deeper).
  bool dataclass(PyObject* o, const AppType& a, std::uint32_t depth) {
    PyObject* names = a.names.get();
    const Py_ssize_t n = PyTuple_GET_SIZE(names);
    if (n == 0) return out_.put(code(Variant::EmptyDict));
    if (!out_.coded_var_int(code(Variant::Dict), static_cast<std::uint64_t>(n))) return false;
    Pin self(o);
    RecursionGuard guard(depth);
    if (!enter_children(guard, depth, o, PyTuple_GET_ITEM(names, 0))) return false;
    AttrReader fields(o, a, ran_code_);
    for (Py_ssize_t i = 0; i < n; ++i) {
      // The names live in the cache's entry, which outlasts the call: a note may name them.
      PyObject* name = PyTuple_GET_ITEM(names, i);
      Ref v = fields.next(static_cast<std::size_t>(i));
      if (!v) {
        fail_raised();
        return located(o, i, name, Role::Field);
      }
      if (!text(name) || !value(v.get(), depth + 1, self)) return located(o, i, name, Role::Field);
    }
    return true;
  }

  // An Enum member: its value in its place. A value that leads back to its member would never end;
  // the stack guard, asked at every member, stops it.
  bool enum_member(PyObject* o, const AppType& a, std::uint32_t depth) {
    AttrReader attrs(o, a, ran_code_);
    Ref v = attrs.next(0);
    if (!v) return fail_raised();
    RecursionGuard guard(0);
    if (guard.failed()) [[unlikely]] {
      locate_ = place_ = false;
      return fail_raised();
    }
    Pin held(v.get());
    return value(v.get(), depth, held);
  }

  bool uuid(PyObject* o, const AppType& a) {
    AttrReader attrs(o, a, ran_code_);
    Ref v = attrs.next(0);
    std::uint8_t b[16];
    if (!v || !uuid_bytes(v.get(), b)) return fail_raised();
    return out_.coded_payload(code(Variant::Bytes), b, sizeof b);
  }

  // The text of the base class's str(), so that a subclass is written as the decimal it holds.
  bool decimal(PyObject* o, const AppType& a) {
    if (a.str_runs_code) ran_code_ = true;
    Ref s = Ref::steal(a.base->tp_str(o));
    if (!s) return fail_raised();
    if (!PyUnicode_Check(s.get())) {
      PyErr_Format(PyExc_TypeError, "str() of a decimal returned %T", s.get());
      return fail_raised();
    }
    return text(s.get());
  }

  // A time of day: its microseconds, or with a fixed offset in whole seconds the tuple (microseconds,
  // offset), written as that tuple would be. One whose zone has no such offset is not covered.
  bool time(PyObject* o, std::uint32_t depth) {
    const std::int64_t us = time_microseconds(o);
    if (PyDateTime_TIME_GET_TZINFO(o) == Py_None) return put_int(us, out_, st_);
    std::int64_t seconds = 0;
    bool covered = false;
    if (!time_offset_seconds(o, seconds, covered, ran_code_)) return fail_raised();
    if (!covered) return not_covered(o, Py_TYPE(o), depth);
    Ref pair = Ref::steal(Py_BuildValue("(LL)", static_cast<long long>(us), static_cast<long long>(seconds)));
    if (!pair) return fail_raised();
    return tuple(pair.get(), depth);
  }

  // bytearray and memoryview, held through their buffer (which cannot be resized meanwhile).
  bool buffer(PyObject* o) {
    if (PyType_HasFeature(Py_TYPE(o), Py_TPFLAGS_HEAPTYPE)) ran_code_ = true;  // a __buffer__ of its own
    BufferBytes b;
    if (!b.take(o)) return fail_raised();
    if (b.size() == 0) return out_.put(code(Variant::EmptyBytes));
    return out_.coded_payload(code(Variant::Bytes), b.data(), b.size());
  }

  // A subclass that iterates its own way, written as its base type makes a value of it.
  bool rebuilt(PyObject* o, const AppType& a, std::uint32_t depth) {
    ran_code_ = true;
    Ref r = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(a.base), o));
    if (!r) return fail_raised();
    Pin held(r.get());
    held.ensure();
    return value(r.get(), depth, held);
  }

  // A value of a type the format cannot hold, replaced by what default_fn returns for it. A result
  // that needs default_fn again comes back here at once (the walk writes it in the value's place) and
  // continues the chain, up to kMaxDefaultRounds calls in a row; a result that is the very value it
  // was given is refused at once. What default_fn raises is the caller's.
  [[gnu::noinline]] bool substitute(PyObject* o, std::uint32_t depth) {
    ran_code_ = true;
    const unsigned round = o == chain_value_ ? chain_round_ + 1 : 0;
    if (round == kMaxDefaultRounds) return fail(default_gave_up(Py_TYPE(o)));
    Ref r = Ref::steal(PyObject_CallOneArg(hooks_->default_fn, o));
    if (!r) return fail(py_error().callers());
    if (r.get() == o) return fail(unsupported_type(Py_TYPE(o)));
    chain_value_ = r.get();
    chain_round_ = round;
    Pin held(r.get());
    held.ensure();
    const bool written = value(r.get(), depth, held);
    // The result goes with `r`: its address may name another object later.
    chain_value_ = nullptr;
    return written;
  }

  [[gnu::cold]] static Error default_gave_up(PyTypeObject* t) {
    Error e = unsupported_type(t);
    if (e.kind() == ErrorKind::Python) return e;
    String m = e.message();
    m += " (default returned values of unsupported types ";
    char digits[16];
    auto r = std::to_chars(digits, digits + sizeof digits, kMaxDefaultRounds);
    m.append(digits, r.ptr);
    m += " times in a row)";
    return Error::text(ErrorKind::Attribute, m);
  }

  [[gnu::always_inline]] bool integer(PyObject* o) {
    auto* l = reinterpret_cast<PyLongObject*>(o);
    std::uintptr_t tag = l->long_value.lv_tag;
    std::int64_t v;
    if (tag < (std::uintptr_t{2} << _PyLong_NON_SIZE_BITS)) [[likely]] {
      v = PyUnstable_Long_CompactValue(l);
    } else if (tag < (std::uintptr_t{3} << _PyLong_NON_SIZE_BITS)) {
      // Two digits (identifiers, timestamps in milliseconds): below 2^60, read in place.
      std::uint64_t mag = l->long_value.ob_digit[0] | static_cast<std::uint64_t>(l->long_value.ob_digit[1])
                                                          << PyLong_SHIFT;
      auto sign = 1 - static_cast<std::int64_t>(tag & _PyLong_SIGN_MASK);
      v = sign * static_cast<std::int64_t>(mag);
    } else {
      return wide_integer(o);
    }
    return put_int(v, out_, st_);
  }

  [[gnu::noinline]] bool wide_integer(PyObject* o) {
    long long w = PyLong_AsLongLong(o);
    if (w == -1 && PyErr_Occurred()) return fail_raised();
    if (w == LLONG_MIN) return fail(Error::text(ErrorKind::Overflow, "[MIN] Integer is out of bounds"));
    return put_int(w, out_, st_);
  }

  // Any str, subclasses included (a zone key's text may be one).
  [[gnu::always_inline]] bool text(PyObject* o) {
    const std::uint8_t* p;
    Py_ssize_t n;
    if (PyUnicode_IS_COMPACT_ASCII(o)) [[likely]] {
      p = reinterpret_cast<const std::uint8_t*>(reinterpret_cast<PyASCIIObject*>(o) + 1);
      n = PyUnicode_GET_LENGTH(o);
    } else {
      p = reinterpret_cast<const std::uint8_t*>(PyUnicode_AsUTF8AndSize(o, &n));
      if (!p) return fail_raised();
    }
    auto len = static_cast<std::size_t>(n);
    std::uint64_t hash = len - 1 < kStringCacheMaxLen ? str_hash(o) : 0;
    // The cache knows each text it holds by its object too (keys recur as the same object), which
    // is then held here until the walk ends.
    return put_text(hash, p, len, out_, st_, reinterpret_cast<std::uintptr_t>(o),
                    [this, o] { named_.add(o); });
  }

  [[gnu::noinline]] bool bytes(PyObject* o) {
    Py_ssize_t n = PyBytes_GET_SIZE(o);
    if (n == 0) return out_.put(code(Variant::EmptyBytes));
    return out_.coded_payload(code(Variant::Bytes), PyBytes_AS_STRING(o), static_cast<std::size_t>(n));
  }

  // The containers: see "Who keeps what alive" above.
  [[gnu::noinline]] bool list(PyObject* o, std::uint32_t depth) {
    Py_ssize_t n = PyList_GET_SIZE(o);
    if (n == 0) return out_.put(code(Variant::EmptyList));
    if (!(n <= 10 ? out_.put(opt_list_code(static_cast<std::uint64_t>(n)))
                  : out_.coded_var_int(code(Variant::List), static_cast<std::uint64_t>(n))))
      return false;
    Pin self(o);
    RecursionGuard guard(depth);
    if (!enter_children(guard, depth, o)) return false;
    // The count is written: a list whose size changes from here on cannot be completed, neither one
    // that shrank nor one that grew (its new items would be lost without a word). The size is checked
    // where Python code may have run: after each item, and before the first where writing the count
    // may have called a file's write().
    if constexpr (!std::is_same_v<O, FlatOut>)
      if (PyList_GET_SIZE(o) != n) [[unlikely]]
        return fail(changed_during_iteration("list changed size during iteration"));
    Py_ssize_t i = 0;
    do {
#ifdef Py_GIL_DISABLED
      // Another thread may change the list between the check and this read.
      Ref hold = Ref::steal(PyList_GetItemRef(o, i));
      if (!hold) [[unlikely]] {
        PyErr_Clear();
        return fail(changed_during_iteration("list changed size during iteration"));
      }
      PyObject* item = hold.get();
#else
      PyObject* item = PyList_GET_ITEM(o, i);
      Ref hold;
      if constexpr (kHold) hold = Ref::borrow(item);
#endif
      if (!value(item, depth + 1, self)) return located(o, i);
      if (PyList_GET_SIZE(o) != n) [[unlikely]]
        return fail(changed_during_iteration("list changed size during iteration"));
    } while (++i < n);
    return true;
  }

  // A tuple cannot change and holds its items for as long as we hold the tuple.
  [[gnu::noinline]] bool tuple(PyObject* o, std::uint32_t depth) {
    Py_ssize_t n = PyTuple_GET_SIZE(o);
    if (n == 0) return out_.put(code(Variant::EmptyTuple));
    if (!(n >= 2 && n <= 5 ? out_.put(opt_tuple_code(static_cast<std::uint64_t>(n)))
                           : out_.coded_var_int(code(Variant::Tuple), static_cast<std::uint64_t>(n))))
      return false;
    Pin self(o);
    RecursionGuard guard(depth);
    if (!enter_children(guard, depth, o)) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!value(PyTuple_GET_ITEM(o, i), depth + 1, self)) return located(o, i);
    return true;
  }

  // One step of a dict's iteration, under the dict's critical section (nothing on builds with the
  // interpreter lock); the entry is taken into references of our own there when it needs holding
  // (with a default function, whose code may drop the key that a note would name).
  // A str key runs no Python code, so the value stays valid while the key is written.
  bool dict_next(PyObject* o, Py_ssize_t& pos, PyObject*& k, PyObject*& v, Ref& key, Ref& val) {
    int more;
    Py_BEGIN_CRITICAL_SECTION(o);
    more = PyDict_Next(o, &pos, &k, &v);
    if (more && (kHold || kDefault || Py_TYPE(k) != &PyUnicode_Type)) {
      key = Ref::borrow(k);
      val = Ref::borrow(v);
    }
    Py_END_CRITICAL_SECTION();
    return more != 0;
  }

  // The size is checked before every step and once more after the last entry, and the dict must
  // yield exactly the count that was written in the header.
  [[gnu::noinline]] bool dict(PyObject* o, std::uint32_t depth) {
    Py_ssize_t n = PyDict_GET_SIZE(o);
    if (n == 0) return out_.put(code(Variant::EmptyDict));
    if (!out_.coded_var_int(code(Variant::Dict), static_cast<std::uint64_t>(n))) return false;
    Pin self(o);
    RecursionGuard guard(depth);
    if (!enter_children(guard, depth, o)) return false;
    Py_ssize_t pos = 0;
    for (Py_ssize_t i = 0;; ++i) {
      if (PyDict_GET_SIZE(o) != n) [[unlikely]]
        return fail(changed_during_iteration("dictionary changed size during iteration"));
      PyObject* k = nullptr;
      PyObject* v = nullptr;
      Ref key, val;
      bool more = dict_next(o, pos, k, v, key, val);
      if (i == n) {
        if (more) [[unlikely]]
          return fail(changed_during_iteration("dictionary keys changed during iteration"));
        return true;
      }
      if (!more) [[unlikely]]
        return fail(changed_during_iteration("dictionary keys changed during iteration"));
      // Keys are nearly always str: straight to its writer.
      // A str key is borrowed from the dict: after Python code has run it may be gone, and the note
      // gives the entry's position instead.
      if (!(Py_TYPE(k) == &PyUnicode_Type ? text(k) : value(k, depth + 1, self)))
        return located(o, i, key || !ran_code_ ? k : nullptr, Role::Key);
      if (!value(v, depth + 1, self)) return located(o, i, key || !ran_code_ ? k : nullptr);
    }
  }

  // Through the set's own iterator, which is safe against concurrent change and reports a resize;
  // the iterator must yield exactly the count written in the header.
  [[gnu::noinline]] bool set(PyObject* o, std::uint32_t depth) {
    // As with lists and dicts, the size macro is an atomic read on a free-threaded build.
    Py_ssize_t n = PySet_GET_SIZE(o);
    if (n == 0) return out_.put(code(Variant::EmptySet));
    if (!out_.coded_var_int(code(Variant::Set), static_cast<std::uint64_t>(n))) return false;
    Pin self(o);
    RecursionGuard guard(depth);
    if (!enter_children(guard, depth, o)) return false;
    // The set's own iterator also for a subclass (frozenset's is the same): a set is written from its
    // storage, as set(o) copies it, whatever __iter__ a subclass defines.
    Ref it = Ref::steal(PySet_Type.tp_iter(o));
    if (!it) return fail(set_iteration_failed());
    for (Py_ssize_t i = 0;; ++i) {
      Ref item = Ref::steal(PyIter_Next(it.get()));
      if (!item && PyErr_Occurred()) return fail(set_iteration_failed());
      if (i == n) {
        if (item) return fail(set_iteration_failed("set changed size during iteration"));
        return true;
      }
      if (!item) return fail(set_iteration_failed("set changed size during iteration"));
      if (!value(item.get(), depth + 1, self)) return located(o, i);
    }
  }

  [[gnu::cold]] static Error set_iteration_failed(
      const char* what = nullptr, std::source_location where = std::source_location::current()) {
    String m("set iteration should be infallible: ");
    if (!what) return failed_because_of_raised(std::move(m), where);
    m += what;
    return Error::internal(m, where);
  }

  // A date-time: DateTime, DateTimeIana or DateTimeOffset and its parts, which stand at the
  // date-time's own level and are not depth-checked.
  //
  // The timestamp is what the datetime's timestamp() returns and the offset what its zone's
  // utcoffset(None) returns. Where the datetime module computes them without Python code (a naive
  // datetime, an exact datetime.timezone) or with one call of the zone's utcoffset() (an exact
  // zoneinfo.ZoneInfo), they are computed here the same way; any other zone gets the method calls.
  //
  // A date-time whose stored parts the decoder cannot turn back into a datetime (near the ends of the
  // range, where the reading leaves years 1..9999) is refused: no reader could read the stream. A
  // naive one is read in the reader's local time; it is checked in this process's.
  [[gnu::noinline]] bool datetime(PyObject* o) {
    ran_code_ = true;  // the time zone's methods are Python code (taken so for every date-time)
    PyObject* tz = PyDateTime_DATE_GET_TZINFO(o);
    double ts;
    if (tz == Py_None) {
      if (!date_time::local_timestamp(o, ts)) return fail_raised();
      if (!date_time::surely_read_back(ts) && !reads_back(o, ts, Ref::borrow(Py_None))) return false;
      return out_.put(code(Variant::DateTime)) && put_float(ts, out_, st_);
    }
    std::int64_t offset_us;
    if (Py_TYPE(tz) == types_.timezone && date_time::timezone_offset(tz, offset_us)) {
      // A timezone has no attribute `key` (its class and its bases are immutable), and its
      // utcoffset() is its fixed offset; the seconds written drop the microseconds (days * 86400 +
      // seconds of the timedelta).
      const std::int64_t seconds = offset_us >= 0 ? offset_us / 1000000 : -((-offset_us - 1) / 1000000) - 1;
      ts = date_time::aware_timestamp(o, offset_us);
      if (!offset_surely_read_back(ts, seconds) && !offset_reads_back(o, ts, seconds)) return false;
      return out_.put(code(Variant::DateTimeOffset)) && put_float(ts, out_, st_) &&
             put_int(seconds, out_, st_);
    }
    // Python code may run from here on (the zone's methods, zoneinfo's import).
    named_.hold_all();
    Ref self = Ref::borrow(o);
    Ref zone = Ref::borrow(tz);
    if (date_time::is_zone_info(Py_TYPE(tz))) {
      if (!zone_timestamp(o, tz, ts)) return false;
    } else {
      PyObject* ts_name = name_timestamp();
      if (!ts_name) return fail(object_creation_failed("str"));
      Ref ts_obj = Ref::steal(PyObject_CallMethodNoArgs(o, ts_name));
      if (!ts_obj) return fail_raised();
      ts = PyFloat_AsDouble(ts_obj.get());
      if (ts == -1.0 && PyErr_Occurred()) return fail_raised();
    }
    return zoned(o, zone.get(), ts);
  }

  // Whether the decoder makes a datetime of `ts` in `zone` (None: local time); if not, the date-time
  // `o` is refused with an OverflowError that says why.
  [[gnu::cold]] [[gnu::noinline]] bool reads_back(PyObject* o, double ts, Ref zone) {
    if (!zone) return fail_raised();
    const PyDateTime_CAPI* api = datetime_api();
    if (!api) return fail_raised();
    if (date_time::reads_back(api, ts, zone.get())) return true;
    return not_read_back(o, ts,
                         zone.get() == Py_None ? " in local time (checked in this process's zone)" : "");
  }

  // The OverflowError of a date-time `o` stored as `ts` that the decoder cannot read back, for the
  // raised exception that says why.
  [[gnu::cold]] bool not_read_back(PyObject* o, double ts, const char* where) {
    Ref why = Ref::steal(PyErr_GetRaisedException());
    Ref stamp = Ref::steal(PyFloat_FromDouble(ts));
    if (!stamp) return fail_raised();
    PyErr_Format(PyExc_OverflowError,
                 "date-time out of range: %R is stored as the timestamp %R, which cannot be read back%s: %S",
                 o, stamp.get(), where, why ? why.get() : Py_None);
    return fail_raised();
  }

  // Whether the decoder surely reads back a date-time stored with `ts` and `seconds`: the seconds
  // written drop the offset's fraction, so an offset just short of -24 h is written as -24 h, which is
  // no zone's.
  static bool offset_surely_read_back(double ts, std::int64_t seconds) noexcept {
    return date_time::surely_read_back(ts) && seconds > -86400 && seconds < 86400;
  }

  // reads_back() for a date-time stored with a fixed offset: the decoder makes its zone anew (and
  // fails as reads_back() does when it cannot).
  [[gnu::cold]] bool offset_reads_back(PyObject* o, double ts, std::int64_t seconds) {
    const PyDateTime_CAPI* api = datetime_api();
    if (!api) return fail_raised();
    Ref zone = Ref::steal(date_time::fixed_zone(api, seconds));
    if (!zone && (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_OverflowError)))
      return not_read_back(o, ts, "");
    return reads_back(o, ts, std::move(zone));
  }

  // reads_back() for a date-time stored with the key `key` of its zone `tz`: the decoder looks the key
  // up as zoneinfo.ZoneInfo, which gives `tz` itself when `tz` is one. A key that is not found fails
  // whatever the timestamp: that is not a matter of range, and is left to the reader.
  [[gnu::cold]] bool key_reads_back(PyObject* o, double ts, PyObject* tz, PyObject* key) {
    if (date_time::is_zone_info(Py_TYPE(tz))) return reads_back(o, ts, Ref::borrow(tz));
    PyObject* zone_info = class_zone_info();
    Ref zone = zone_info ? Ref::steal(PyObject_CallOneArg(zone_info, key)) : Ref();
    if (!zone) {
      PyErr_Clear();
      return true;
    }
    return reads_back(o, ts, std::move(zone));
  }

  // timestamp() of a datetime in a zoneinfo.ZoneInfo, as the datetime module computes it.
  bool zone_timestamp(PyObject* o, PyObject* tz, double& ts) {
    if (!date_time::zone_timestamp(o, tz, types_.timedelta, ts)) return fail_raised();
    return true;
  }

  // An aware datetime `o` whose zone is `tz`, after its timestamp: its key, or its offset.
  bool zoned(PyObject* o, PyObject* tz, double ts) {
    PyObject* key_name = name_key();
    if (!key_name) return fail(object_creation_failed("str"));
    PyObject* key_raw = nullptr;
    int found = PyObject_GetOptionalAttr(tz, key_name, &key_raw);
    Ref key = Ref::steal(key_raw);
    if (found > 0) {
      Ref text_obj = Ref::steal(PyObject_Str(key.get()));
      if (!text_obj) {
        Result<Ref> r = unprintable(key.get());
        if (!r) return fail(std::move(r).error());
        text_obj = std::move(*r);
      }
      if (!date_time::surely_read_back(ts) && !key_reads_back(o, ts, tz, text_obj.get())) return false;
      return out_.put(code(Variant::DateTimeIana)) && put_float(ts, out_, st_) && text(text_obj.get());
    }
    if (found < 0) PyErr_Clear();  // whatever the lookup raised, the zone is taken as a fixed offset
    PyObject* offset_name = name_utcoffset();
    if (!offset_name) return fail(object_creation_failed("str"));
    Ref offset = Ref::steal(PyObject_CallMethodOneArg(tz, offset_name, Py_None));
    if (!offset) return fail(failed_because_of_raised(String("tzinfo.utcoffset(None) failed: ")));
    if (!PyObject_TypeCheck(offset.get(), types_.timedelta)) {
      raise_not_instance(offset.get(), "timedelta");
      return fail_raised();
    }
    std::int64_t seconds = static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(offset.get())) * 86400 +
                           PyDateTime_DELTA_GET_SECONDS(offset.get());
    if (!offset_surely_read_back(ts, seconds) && !offset_reads_back(o, ts, seconds)) return false;
    return out_.put(code(Variant::DateTimeOffset)) && put_float(ts, out_, st_) && put_int(seconds, out_, st_);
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

  O& out_;
  EncoderState& st_;
  const EncoderTypes& types_;
  // How many containers with items may be open around an item, in the walk's 32-bit count of levels
  // (no limit: more than there can be).
  std::uint32_t open_allowed_;
  EncoderHooks* hooks_;
  PyObject* chain_value_ = nullptr;  // what default_fn returned last, while it is being written
  unsigned chain_round_ = 0;         // how many calls in a row gave a value that needs another
  bool locate_ = true;               // whether a failure gets notes that say where it happened
  bool place_ = true;                // whether it gets a place in the hooks (not past the stack guard)
  bool ran_code_ = false;            // whether Python code may have run (borrowed dict keys may be gone)
  // Python code runs in a walk without a default function, into memory, only where a date-time calls
  // out (the other walks hold from the start).
  NamedObjects<kHold || kDefault || !std::is_same_v<O, FlatOut>> named_;
};

}  // namespace

Status encode_value(PyObject* value, FlatOut& out, EncoderState& state, const EncoderTypes& types,
                    EncoderHooks* hooks) {
#ifdef Py_GIL_DISABLED
  constexpr bool kHold = true;  // other threads may change a container at any moment
#else
  constexpr bool kHold = false;
#endif
  if (hooks && hooks->default_fn) [[unlikely]] {
    Walker<FlatOut, kHold, true> walker(out, state, types, hooks);
    return status_of(out, walker.top(value));
  }
  Walker<FlatOut, kHold> walker(out, state, types, hooks);
  return status_of(out, walker.top(value));
}

Status encode_value(PyObject* value, Sink& sink, EncoderState& state, const EncoderTypes& types,
                    EncoderHooks* hooks) {
  SinkOut out(sink);
  bool ok;
  if (hooks && hooks->default_fn) {
    Walker<SinkOut, true, true> walker(out, state, types, hooks);
    ok = walker.top(value);
  } else {
    Walker<SinkOut, true> walker(out, state, types, hooks);
    ok = walker.top(value);
  }
  // What the sink's file object raised is the caller's.
  if (!ok && out.sink_failed && out.error) (void)std::move(*out.error).callers();
  return status_of(out, ok);
}

}  // namespace travix
