#include "oracle/build.hpp"

#include <cstring>
#include <optional>

#include "format/bytes.hpp"
#include "format/utf8.hpp"
#include "format/variant.hpp"
#include "pyapi/datetime_api.hpp"
#include "pyapi/once.hpp"

namespace travix::oracle {

namespace {

// The code units of a str that PyUnicode_New made (compact), without the checks of PyUnicode_DATA.
inline void* compact_data(PyObject* s) noexcept {
  auto* a = reinterpret_cast<PyASCIIObject*>(s);
  return a->state.ascii ? static_cast<void*>(a + 1)
                        : static_cast<void*>(reinterpret_cast<PyCompactUnicodeObject*>(s) + 1);
}

PyObject* new_container(const Value& v) {
  const auto n = static_cast<Py_ssize_t>(v.count);
  switch (v.kind) {
    case ValueKind::List:
      return PyList_New(n);
    case ValueKind::Tuple:
      return PyTuple_New(n);
    case ValueKind::Set:
      return PySet_New(nullptr);
    // Not _PyDict_NewPresized: it makes a table for keys of any type, which a dict of str keys (the
    // common case) keeps for good, larger and slower than the compact table PyDict_New grows into.
    default:
      return PyDict_New();
  }
}

inline bool opens(const Value& v) noexcept { return is_container(v.kind) && v.count != 0; }

// A container being filled; its object owns the children already placed.
struct OpenContainer {
  Ref obj;
  Ref key;  // a dict's key waiting for its value
  std::uint64_t size;
  std::uint64_t filled;
  ValueKind kind;
};

class Builder {
 public:
  explicit Builder(const DecodedTree& tree) noexcept : tree_(tree), nodes_(tree.nodes.data()) {}

  Result<Ref> run();

 private:
  PyObject* str(const Value& v);
  PyObject* str_from_text(const Value& v);
  PyObject* str_copy(Ref& first);
  PyObject* leaf(std::size_t& i);
  PyObject* child(std::size_t& i);
  [[gnu::noinline]] PyObject* date_time(const Value& v, std::size_t& i);
  Result<Ref> make_date_time(const Value& v, const Value* key);
  Status fill_flat(PyObject* c, const Value& v, std::size_t& i);
  Status place(OpenContainer& f, Ref obj);
  Error leaf_error();

  const DecodedTree& tree_;
  const Value* nodes_;
  std::optional<Error> failure_;  // a failure of a leaf that is no raised exception
  // The first str made for each StringCache entry. A later copy of the entry (StringCacheRef) is made
  // from it: its code units are copied as they are, and so is its hash once a dict insertion has
  // computed it, so that the copy, a new object of its own, goes into a dict without being hashed
  // again. Dict keys are most of the cache references in typical data.
  Ref first_[kCacheCapacity];
  // The same for dict keys written in full, by key number (Value::key): their copies go into their
  // dicts without being hashed again.
  Ref first_key_[kCacheCapacity];
};

// The str of a validated text, made at its final size and storage kind, so that no decoder of the
// interpreter needs to scan it again. Null with the interpreter's exception set on failure.
PyObject* Builder::str_from_text(const Value& v) {
  const TextClass cls = v.text();
  if (cls == TextClass::Long) [[unlikely]] {
    const auto t = tree_.payload(v);
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(t.data()), static_cast<Py_ssize_t>(t.size()),
                                nullptr);
  }
  const std::size_t len = v.n32;
  PyObject* s;
  if (cls == TextClass::Ascii) [[likely]] {
    // One-character strings come from the interpreter's own table, as its decoders give them.
    if (len == 1) return PyUnicode_FromOrdinal(v.data[0]);
    s = PyUnicode_New(static_cast<Py_ssize_t>(len), 0x7F);
    if (s) copy_bytes(reinterpret_cast<PyASCIIObject*>(s) + 1, v.data, len);
    return s;
  }
  const std::size_t chars = utf8_chars(v.data, len);
  switch (cls) {
    case TextClass::Latin1:
      if (chars == 1) {
        std::uint8_t c;
        utf8_to_ucs1(v.data, len, &c);
        return PyUnicode_FromOrdinal(c);
      }
      s = PyUnicode_New(static_cast<Py_ssize_t>(chars), 0xFF);
      if (s) utf8_to_ucs1(v.data, len, PyUnicode_1BYTE_DATA(s));
      return s;
    case TextClass::Ucs2:
      s = PyUnicode_New(static_cast<Py_ssize_t>(chars), 0xFFFF);
      if (s) utf8_to_ucs2(v.data, len, PyUnicode_2BYTE_DATA(s));
      return s;
    default:
      s = PyUnicode_New(static_cast<Py_ssize_t>(chars), 0x10FFFF);
      if (s) utf8_to_ucs4(v.data, len, PyUnicode_4BYTE_DATA(s));
      return s;
  }
}

// A new str equal to `first_ref`, the str of the same text made earlier.
PyObject* Builder::str_copy(Ref& first_ref) {
  PyObject* first = first_ref.get();
  const auto* a = reinterpret_cast<const PyASCIIObject*>(first);
  const Py_ssize_t len = a->length;
  const unsigned kind = a->state.kind;
  if (len == 1 && kind == PyUnicode_1BYTE_KIND) return PyUnicode_FromOrdinal(PyUnicode_1BYTE_DATA(first)[0]);
  const Py_UCS4 max_char = a->state.ascii                 ? 0x7F
                           : kind == PyUnicode_1BYTE_KIND ? 0xFF
                           : kind == PyUnicode_2BYTE_KIND ? 0xFFFF
                                                          : 0x10FFFF;
  PyObject* s = PyUnicode_New(len, max_char);
  if (!s) [[unlikely]]
    return nullptr;
  // `first` comes from PyUnicode_New, here or in the interpreter's decoder, and so is compact; the
  // general accessor stays for safety.
  const void* src = a->state.compact ? compact_data(first) : PyUnicode_DATA(first);
  copy_bytes(compact_data(s), src, static_cast<std::size_t>(len) * kind);
  const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(first)->hash;
  if (hash != -1) {
    // The hash of equal text: what hashing the copy would compute and cache.
    reinterpret_cast<PyASCIIObject*>(s)->hash = hash;
  } else {
    // Not hashed yet: the copy becomes the one that later copies come from, in case it is hashed as a
    // dict key before they are made.
    first_ref = Ref::borrow(s);
  }
  return s;
}

inline PyObject* Builder::str(const Value& v) {
  if (v.flags & Value::kKey) {
    Ref& first = first_key_[v.key];
    if (first) return str_copy(first);
    PyObject* s = str_from_text(v);
    if (s) {
      first = Ref::borrow(s);
      if (v.flags & Value::kCacheEntry) first_[v.slot] = Ref::borrow(s);
    }
    return s;
  }
  if (v.flags & Value::kCacheRef) {
    if (Ref& first = first_[v.slot]) [[likely]]
      return str_copy(first);
  }
  PyObject* s = str_from_text(v);
  if (s && (v.flags & (Value::kCacheEntry | Value::kCacheRef))) first_[v.slot] = Ref::borrow(s);
  return s;
}

// datetime.fromtimestamp(timestamp, tz) through the datetime C API. `key` is the zone key's node of a
// DateTimeIana.
Result<Ref> Builder::make_date_time(const Value& v, const Value* key) {
  const PyDateTime_CAPI* api = datetime_api();
  if (!api) return py_error();
  Ref tz;
  if (v.kind == ValueKind::DateTimeOffset) {
    Ref delta = TRAVIX_TRY(checked(api->Delta_FromDelta(0, v.offset(), 0, 1, api->DeltaType)));
    tz = TRAVIX_TRY(checked(api->TimeZone_FromTimeZone(delta.get(), nullptr)));
  } else if (v.kind == ValueKind::DateTimeIana) {
    // The key is made first: it is an ordinary string item, which may be a cache entry of its own.
    Ref name = TRAVIX_TRY(checked(str(*key)));
    PyObject* zone_info = class_zone_info();
    if (!zone_info) return py_error();
    tz = TRAVIX_TRY(checked(PyObject_CallOneArg(zone_info, name.get())));
    if (!PyObject_TypeCheck(tz.get(), api->TZInfoType)) {
      String m("'");
      m += Py_TYPE(tz.get())->tp_name;
      m += "' object cannot be converted to 'tzinfo'";
      return Error::text(ErrorKind::Type, m);
    }
  }
  Ref timestamp = TRAVIX_TRY(checked(PyFloat_FromDouble(v.d)));
  Ref args = TRAVIX_TRY(checked(PyTuple_Pack(2, timestamp.get(), tz ? tz.get() : Py_None)));
  return checked(
      api->DateTime_FromTimestamp(reinterpret_cast<PyObject*>(api->DateTimeType), args.get(), nullptr));
}

PyObject* Builder::date_time(const Value& v, std::size_t& i) {
  const Value* key = nullptr;
  if (v.kind == ValueKind::DateTimeIana) key = &nodes_[i++];
  Result<Ref> r = make_date_time(v, key);
  if (!r) {
    failure_.emplace(std::move(r).error());
    return nullptr;
  }
  return r->release();
}

// The object of the node at i, which is no container with items; i moves past it (and past the key
// node of a DateTimeIana). Null on failure, with the error in failure_ or else raised by the
// interpreter.
inline PyObject* Builder::leaf(std::size_t& i) {
  const Value& v = nodes_[i++];
  switch (v.kind) {
    case ValueKind::String:
      return str(v);
    case ValueKind::None:
      return Py_NewRef(Py_None);
    case ValueKind::True:
      return Py_NewRef(Py_True);
    case ValueKind::False:
      return Py_NewRef(Py_False);
    case ValueKind::Int:
      return PyLong_FromLongLong(v.i);
    case ValueKind::Float:
      return PyFloat_FromDouble(v.d);
    case ValueKind::EmptyBytes:
    case ValueKind::Bytes: {
      const auto b = tree_.payload(v);
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                       static_cast<Py_ssize_t>(b.size()));
    }
    case ValueKind::List:
    case ValueKind::Tuple:
    case ValueKind::Set:
    case ValueKind::Dict:
      return new_container(v);  // empty
    case ValueKind::DateTime:
    case ValueKind::DateTimeOffset:
    case ValueKind::DateTimeIana:
      return date_time(v, i);
    case ValueKind::Invalid:  // the decoder makes no node of this kind
      break;
  }
  return nullptr;
}

// The object of the node at i when it is a leaf or a container whose children are all leaves; i
// moves past it and its children. Null on failure, as leaf().
inline PyObject* Builder::child(std::size_t& i) {
  const Value& v = nodes_[i];
  if (!opens(v)) return leaf(i);
  ++i;
  Ref c = Ref::steal(new_container(v));
  if (!c) [[unlikely]]
    return nullptr;
  Status s = fill_flat(c.get(), v, i);
  if (!s) [[unlikely]] {
    failure_.emplace(std::move(s).error());
    return nullptr;
  }
  return c.release();
}

inline bool opens_nested(const Value& v) noexcept {
  return is_container(v.kind) && v.count != 0 && v.nested();
}

Error Builder::leaf_error() {
  if (failure_) return std::move(*failure_);
  return py_error();
}

// Fills a container whose children are all leaves, without the stack.
Status Builder::fill_flat(PyObject* c, const Value& v, std::size_t& i) {
  const auto count = static_cast<Py_ssize_t>(v.count);
  switch (v.kind) {
    case ValueKind::List:
      for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* o = leaf(i);
        if (!o) [[unlikely]]
          return leaf_error();
        PyList_SET_ITEM(c, k, o);
      }
      return {};
    case ValueKind::Tuple:
      for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* o = leaf(i);
        if (!o) [[unlikely]]
          return leaf_error();
        PyTuple_SET_ITEM(c, k, o);
      }
      return {};
    case ValueKind::Set:
      for (Py_ssize_t k = 0; k < count; ++k) {
        Ref o = Ref::steal(leaf(i));
        if (!o) [[unlikely]]
          return leaf_error();
        if (PySet_Add(c, o.get()) < 0) [[unlikely]]
          return py_error();
      }
      return {};
    default:
      for (Py_ssize_t k = 0; k < count; ++k) {
        Ref key = Ref::steal(leaf(i));
        if (!key) [[unlikely]]
          return leaf_error();
        Ref value = Ref::steal(leaf(i));
        if (!value) [[unlikely]]
          return leaf_error();
        if (PyDict_SetItem(c, key.get(), value.get()) < 0) [[unlikely]]
          return py_error();
      }
      return {};
  }
}

// Hands a finished child to the open container `f`.
Status Builder::place(OpenContainer& f, Ref obj) {
  switch (f.kind) {
    case ValueKind::List:
      PyList_SET_ITEM(f.obj.get(), static_cast<Py_ssize_t>(f.filled++), obj.release());
      return {};
    case ValueKind::Tuple:
      PyTuple_SET_ITEM(f.obj.get(), static_cast<Py_ssize_t>(f.filled++), obj.release());
      return {};
    case ValueKind::Set:
      if (PySet_Add(f.obj.get(), obj.get()) < 0) return py_error();
      ++f.filled;
      return {};
    default:
      if (!f.key) {
        f.key = std::move(obj);
        return {};
      }
      if (PyDict_SetItem(f.obj.get(), f.key.get(), obj.get()) < 0) return py_error();
      f.key.reset();
      ++f.filled;
      return {};
  }
}

Result<Ref> Builder::run() {
  std::size_t i = 0;
  {
    const Value& v = nodes_[0];
    if (!opens(v)) {
      Ref o = Ref::steal(leaf(i));
      if (!o) return leaf_error();
      return o;
    }
  }
  // Containers with items: those whose children are all leaves are filled in one loop of their own;
  // the others stay open on the stack while their children are made, each open container's loop
  // running until a child opens a container of its own.
  Vec<OpenContainer> stack;
  for (;;) {
    // Open the container node at i.
    {
      const Value& v = nodes_[i++];
      Ref c = Ref::steal(new_container(v));
      if (!c) return py_error();
      if (v.nested()) {
        stack.push_back(OpenContainer{std::move(c), Ref(), v.count, 0, v.kind});
      } else {
        TRAVIX_TRY(fill_flat(c.get(), v, i));
        if (stack.empty()) return c;
        TRAVIX_TRY(place(stack.back(), std::move(c)));
      }
    }
    // Go on with the innermost open container until a child opens one, closing every container
    // that is complete on the way.
    for (;;) {
      OpenContainer& f = stack.back();
      switch (f.kind) {
        case ValueKind::List:
        case ValueKind::Tuple: {
          PyObject* c = f.obj.get();
          const bool list = f.kind == ValueKind::List;
          while (f.filled < f.size) {
            if (opens_nested(nodes_[i])) goto open_child;
            PyObject* o = child(i);
            if (!o) [[unlikely]]
              return leaf_error();
            if (list)
              PyList_SET_ITEM(c, static_cast<Py_ssize_t>(f.filled), o);
            else
              PyTuple_SET_ITEM(c, static_cast<Py_ssize_t>(f.filled), o);
            ++f.filled;
          }
          break;
        }
        case ValueKind::Set:
          while (f.filled < f.size) {
            if (opens_nested(nodes_[i])) goto open_child;
            Ref o = Ref::steal(child(i));
            if (!o) [[unlikely]]
              return leaf_error();
            if (PySet_Add(f.obj.get(), o.get()) < 0) [[unlikely]]
              return py_error();
            ++f.filled;
          }
          break;
        default:
          while (f.filled < f.size) {
            if (!f.key) {
              if (opens_nested(nodes_[i])) goto open_child;
              f.key = Ref::steal(child(i));
              if (!f.key) [[unlikely]]
                return leaf_error();
            }
            if (opens_nested(nodes_[i])) goto open_child;
            Ref value = Ref::steal(child(i));
            if (!value) [[unlikely]]
              return leaf_error();
            if (PyDict_SetItem(f.obj.get(), f.key.get(), value.get()) < 0) [[unlikely]]
              return py_error();
            f.key.reset();
            ++f.filled;
          }
          break;
      }
      // The innermost container is complete.
      Ref done = std::move(f.obj);
      stack.pop_back();
      if (stack.empty()) return done;
      TRAVIX_TRY(place(stack.back(), std::move(done)));
    }
  open_child:;
  }
}

}  // namespace

Result<Ref> build_value(const DecodedTree& tree) {
  Builder b(tree);
  return b.run();
}

}  // namespace travix::oracle
