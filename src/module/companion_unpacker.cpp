// pytravix.Unpacker: records taken from bytes that arrive in pieces. One object holds the bytes fed
// and not yet returned, the framer that finds where the record at their start ends (keeping its place
// between feeds), the options and the hook; a record is decoded where it lies in the buffer.
//
// Sharing: one call at a time. A call marks the object busy for its whole length, also while the hook
// runs (the hook's code could feed the object and move the buffer that the decoder is reading), and a
// second call meanwhile, from another thread or from the hook itself, is refused with RuntimeError.
// The state also changes inside the object's critical section, which on a free-threaded interpreter
// orders it with readers of `pending`; the critical section alone would not do, since it is suspended
// whenever Python code runs.
#include <algorithm>
#include <atomic>
#include <new>

#include "format/framer.hpp"
#include "module/companion.hpp"
#include "module/companion_codec.hpp"
#include "module/companion_docs.hpp"
#include "module/companion_errors.hpp"
#include "module/companion_typed.hpp"
#include "pyapi/errors.hpp"

namespace travix::companion {

namespace {

struct Records {
  Records(std::int32_t depth, KeyCache* key_cache) : framer(depth), max_depth(depth), keys(key_cache) {}

  Framer framer;
  std::int32_t max_depth;
  ByteVec buffer;
  std::size_t start = 0;  // where the record being received begins in the buffer
  Ref object_hook;        // null: none
  PlanRef plan;           // the type records are decoded as (none: untyped)
  KeyCache* keys;         // the interpreter's, kept alive by the module that the type holds
  Ref error;              // the DecodeError of a malformed stream, raised again by every later call
  std::atomic<bool> busy{false};

  std::span<const std::uint8_t> pending() const noexcept {
    return {buffer.data() + start, buffer.size() - start};
  }

  // Records already returned go once they are at least half of the buffer: each byte is moved a
  // bounded number of times.
  void reclaim() noexcept {
    if (start != 0 && start * 2 >= buffer.size()) {
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
      start = 0;
    }
  }
};

struct UnpackerObject {
  PyObject_HEAD Records records;
};

Records& records_of(PyObject* self) noexcept { return reinterpret_cast<UnpackerObject*>(self)->records; }

// The object marked busy for one call, or the RuntimeError of a call made while it is.
class Busy {
 public:
  explicit Busy(Records& r) noexcept : r_(r), taken_(!r.busy.exchange(true, std::memory_order_acquire)) {}
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  ~Busy() {
    if (taken_) r_.busy.store(false, std::memory_order_release);
  }

  bool taken() const noexcept { return taken_; }

 private:
  Records& r_;
  bool taken_;
};

PyObject* refused() {
  PyErr_SetString(PyExc_RuntimeError,
                  "Unpacker is in use by another call: feed and read it from one thread at a time, and "
                  "not from its own object_hook");
  return nullptr;
}

// Runs `work` (a function of the records that returns Result<Ref>) as one call on the object: busy for
// its length and inside the object's critical section, or refused while another call is running.
template <class Work>
PyObject* one_call(PyObject* self, Work&& work) noexcept {
  Records& r = records_of(self);
  Busy busy(r);
  if (!busy.taken()) return refused();
  PyObject* result;
  Py_BEGIN_CRITICAL_SECTION(self);
  try {
    result = function_detail::to_python(work(r));
  } catch (const std::bad_alloc&) {
    result = PyErr_NoMemory();
  }
  Py_END_CRITICAL_SECTION();
  return result;
}

// The entry point of a method `Fn(PyObject* self, ...)` with the signature `S`, as one call.
template <const auto& S, auto Fn>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return one_call(self,
                  [&](Records&) { return function_detail::call<S, true>(Fn, self, args, nargs, kwnames); });
}

// What `read(r)` gives of the records, read inside the object's critical section at any time.
template <class Read>
auto read_state(PyObject* self, Read&& read) noexcept {
  decltype(read(records_of(self))) v;
  Py_BEGIN_CRITICAL_SECTION(self);
  v = read(records_of(self));
  Py_END_CRITICAL_SECTION();
  return v;
}

inline constexpr Signature kNew{"Unpacker",
                                {"*", kMaxDepthParam, kObjectHookParam, kTypeParam, kForbidUnknownParam}};
inline constexpr Signature kFeed{"feed", {"data"}};

extern PyType_Spec g_spec;

Result<Ref> make(PyObject* type, std::optional<std::int32_t> max_depth, PyObject* object_hook,
                 PyObject* record_type, PyObject* forbid_unknown_fields) {
  const std::int32_t depth = TRAVIX_TRY(depth_limit(max_depth));
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  // The module of the class made from this spec (a subclass has none of its own).
  PyTypeObject* base = nullptr;
  if (PyType_GetBaseByToken(tp, &g_spec, &base) < 0) return py_error();
  Ref held_base = Ref::steal(reinterpret_cast<PyObject*>(base));
  PyObject* module = base ? PyType_GetModule(base) : nullptr;
  if (!module) return py_error();
  TRAVIX_TRY(refuse_hook_with_type(object_hook, record_type));
  PlanRef plan = TRAVIX_TRY(plan_of(module, record_type, forbid_unknown_fields));
  Ref self = Ref::steal(tp->tp_alloc(tp, 0));
  if (!self) return py_error();
  Records* r = new (&records_of(self.get())) Records(depth, key_cache_of(module));
  if (object_hook && object_hook != Py_None) r->object_hook = Ref::borrow(object_hook);
  r->plan = std::move(plan);
  return self;
}

PyObject* unpacker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return call_with_tuple<kNew, make>(reinterpret_cast<PyObject*>(type), args, kwargs);
}

int unpacker_traverse(PyObject* self, visitproc visit, void* arg) {
  Records& r = records_of(self);
  Py_VISIT(r.object_hook.get());
  Py_VISIT(r.plan.owner.get());
  Py_VISIT(r.error.get());
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int unpacker_clear(PyObject* self) {
  Records& r = records_of(self);
  r.object_hook.reset();
  r.error.reset();
  return 0;
}

void unpacker_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  records_of(self).~Records();
  type->tp_free(self);
  Py_DECREF(type);
}

Status feed_bytes(Records& r, PyObject* data) {
  Py_buffer view;
  if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return py_error();
  const auto* p = static_cast<const std::uint8_t*>(view.buf);
  try {
    r.buffer.insert(r.buffer.end(), p, p + view.len);
  } catch (...) {
    PyBuffer_Release(&view);
    throw;
  }
  PyBuffer_Release(&view);
  return {};
}

Status feed(PyObject* self, PyObject* data) { return feed_bytes(records_of(self), data); }

// The next record, or null without an exception where the bytes fed end inside one.
Result<Ref> next_record(Records& r) {
  if (r.error) return Error::python(Ref::borrow(r.error.get()).release());
  const std::span<const std::uint8_t> bytes = r.pending();
  switch (r.framer.scan(bytes)) {
    case Framer::Status::Complete: {
      const std::size_t end = r.framer.end();
      r.framer.reset();
      // The record is taken before it is built: one that cannot be built does not stop the next. The
      // buffer stays where it is while the record is read in place (the object is busy: no feed).
      r.start += end;
      Result<Ref> value =
          decode_record(bytes.first(end), r.max_depth, Building{r.object_hook.get(), r.keys, r.plan.plan});
      r.reclaim();
      if (!value) return decode_failure(std::move(value).error());
      return value;
    }
    case Framer::Status::Incomplete:
      r.reclaim();
      return Ref();
    case Framer::Status::Malformed:
      break;
  }
  r.error = exception_of(decode_failure(malformed(r.framer, bytes, r.max_depth)));
  if (!r.error) return py_error();
  return Error::python(Ref::borrow(r.error.get()).release());
}

PyObject* unpacker_next(PyObject* self) noexcept { return one_call(self, next_record); }

inline constexpr Signature kFillFrom{"_fill_from", {"fp", "can_put_back"}};

// Feeds the next piece of the binary file `fp` (read1 where it has it, else read); False at its end. A
// raw file that would block raises BlockingIOError, which says how many bytes of a record are lost
// unless `can_put_back` (the caller moves a file that can seek back over what is pending).
Result<Ref> fill_from(PyObject* self, PyObject* fp, PyObject* can_put_back) {
  Records& r = records_of(self);
  const int put_back = PyObject_IsTrue(can_put_back);
  if (put_back < 0) return py_error();
  Ref read;
  if (PyObject_GetOptionalAttrString(fp, "read1", read.out()) < 0) return py_error();
  if (!read) read = Ref::steal(PyObject_GetAttrString(fp, "read"));
  if (!read) return py_error();
  Ref chunk = Ref::steal(PyObject_CallFunction(read.get(), "i", 1 << 16));
  if (!chunk) return py_error();
  if (chunk.get() == Py_None) return would_block(put_back ? 0 : r.buffer.size() - r.start);
  const std::size_t before = r.buffer.size();
  TRAVIX_TRY(feed_bytes(r, chunk.get()));
  return Ref::borrow(r.buffer.size() != before ? Py_True : Py_False);
}

// What the end of the input means here: nothing at a record boundary, the stored DecodeError, or the
// one for a record cut short ("{where} ends inside a record, ...").
Result<Ref> finish_at(Records& r, const char* where) {
  if (r.error) return Error::python(Ref::borrow(r.error.get()).release());
  if (r.start == r.buffer.size()) return Ref::borrow(Py_None);
  Ref exc = TRAVIX_TRY(end_of_records(r.pending(), r.max_depth, where));
  return Error::python(exc.release());
}

PyObject* unpacker_finish(PyObject* self, PyObject*) noexcept {
  return one_call(self, [](Records& r) { return finish_at(r, "the input"); });
}
PyObject* unpacker_finish_file(PyObject* self, PyObject*) noexcept {
  return one_call(self, [](Records& r) { return finish_at(r, "the file"); });
}

PyObject* unpacker_pending(PyObject* self, void*) noexcept {
  return PyLong_FromSize_t(read_state(self, [](Records& r) { return r.buffer.size() - r.start; }));
}

PyObject* unpacker_repr(PyObject* self) noexcept {
  const std::size_t n = read_state(self, [](Records& r) { return r.buffer.size() - r.start; });
  const Records& r = records_of(self);
  return PyUnicode_FromFormat("<pytravix.Unpacker max_depth=%d pending=%zu%s>", static_cast<int>(r.max_depth),
                              n, r.object_hook ? " object_hook" : "");
}

// What the object holds, its buffer included (sys.getsizeof).
PyObject* unpacker_sizeof(PyObject* self, PyObject*) noexcept {
  const std::size_t n = read_state(self, [](Records& r) { return r.buffer.capacity(); });
  return PyLong_FromSize_t(static_cast<std::size_t>(Py_TYPE(self)->tp_basicsize) + n);
}

PyMethodDef g_methods[] = {
    {"feed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method<kFeed, feed>)),
     METH_FASTCALL | METH_KEYWORDS, function_detail::kDocumented<kFeed, kUnpackerFeedDoc>.data()},
    {"finish", unpacker_finish, METH_NOARGS, kUnpackerFinishDoc},
    {"_finish_file", unpacker_finish_file, METH_NOARGS, nullptr},
    {"_fill_from", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method<kFillFrom, fill_from>)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__sizeof__", unpacker_sizeof, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"pending", unpacker_pending, nullptr, kUnpackerPendingDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(unpacker_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(unpacker_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(unpacker_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(unpacker_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(unpacker_next)},
    {Py_tp_repr, reinterpret_cast<void*>(unpacker_repr)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_doc, const_cast<char*>(function_detail::kDocumented<kNew, kUnpackerDoc>.data())},
    {Py_tp_token, Py_TP_USE_SPEC},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "pytravix.Unpacker",
    sizeof(UnpackerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

}  // namespace

int add_unpacker(PyObject* module) {
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &g_spec, nullptr));
  if (!type) return -1;
  return PyModule_AddObjectRef(module, "Unpacker", type.get());
}

}  // namespace travix::companion
