// The companion's Encoder and Decoder, dumps and loads over the same machinery, and the state of
// pytravix._fast that they share.
#include "module/companion_codec.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <new>

#include "dec/py_key_cache.hpp"
#include "enc/py_app_types.hpp"
#include "enc/py_encoder.hpp"
#include "enc/py_pack.hpp"
#include "enc/state.hpp"
#include "format/grammar.hpp"
#include "module/companion_errors.hpp"
#include "module/companion_typed.hpp"
#include "pyapi/function.hpp"

namespace travix::companion {

namespace {

// The limits of an encoding, normalised as pack normalises them.
struct Limits {
  double float_limit;
  std::uint64_t string_length_limit;
  std::uint32_t depth_limit;

  static Limits of(double float_limit, std::int32_t string_length_limit, std::int32_t max_depth) noexcept {
    // The call has to be qualified, because inside this struct the bare name depth_limit is the
    // field. Limits made here from equal options have equal fields, which is what the comparison
    // in set_in rests on.
    return {normalise_float_limit(float_limit), normalise_string_length_limit(string_length_limit),
            travix::depth_limit(max_depth)};
  }
  // Compared bit for bit: a NaN limit is the same limit as itself.
  bool set_in(const EncoderState& s) const noexcept {
    // With == a NaN limit would never match, and each call would set the limits again.
    return std::bit_cast<std::uint64_t>(s.float_limit) == std::bit_cast<std::uint64_t>(float_limit) &&
           s.string_length_limit == string_length_limit && s.depth_limit == depth_limit;
  }
};

// What a call encodes with and leaves to the next: the encoder's state and what the application
// types met so far are.
struct CallState {
  // The encoder starts with the limits of the call that made it; ClaimedState changes them when a
  // later call has others.
  explicit CallState(const Limits& l) : encoder(l.float_limit, l.string_length_limit, l.depth_limit) {}
  EncoderState encoder;
  AppTypeCache app_types;
};

// A call state kept between calls: taken by one call at a time with an atomic exchange, and given
// back emptied. A call that finds none (another thread's call holds it, or a call of the same object
// from inside `default`) makes one, and the one given back last is kept.
class SpareState {
 public:
  SpareState() noexcept = default;
  SpareState(const SpareState&) = delete;
  SpareState& operator=(const SpareState&) = delete;
  // Deleting null does nothing, so an owner that never encoded anything needs no special case. A
  // ClaimedState refers to this object and must not outlive it.
  ~SpareState() { delete slot_.exchange(nullptr, std::memory_order_acquire); }

  // Leaves null in the slot, so that no two calls can hold the same state. The acquire pairs with
  // the release in give_back: the taker sees the emptied state as the last call left it, even if
  // that call ran on another thread.
  CallState* take() noexcept { return slot_.exchange(nullptr, std::memory_order_acquire); }
  // The exchange returns what the slot held, and that is deleted, so at most one state is kept. If
  // call A took the spare and call B made its own, A's goes into the empty slot, then B's replaces
  // it and A's is deleted. Release publishes this call's writes; acquire is needed too, because
  // the state that comes out may have been written by another thread.
  void give_back(CallState* s) noexcept { delete slot_.exchange(s, std::memory_order_acq_rel); }

 private:
  std::atomic<CallState*> slot_{nullptr};
};

// One call's state, with the call's limits.
class ClaimedState {
 public:
  // Afterwards state_ is not null, belongs to this call alone and has the call's limits. A spare
  // one may carry others: after dumps(a, max_depth=5), a call dumps(b, max_depth=9) takes the same
  // state from the module and has to replace the 5.
  ClaimedState(SpareState& spare, const Limits& limits) : spare_(spare), state_(spare.take()) {
    if (!state_) [[unlikely]]
      state_ = new CallState(limits);
    else if (!limits.set_in(state_->encoder)) [[unlikely]]
      state_->encoder.set_limits(limits.float_limit, limits.string_length_limit, limits.depth_limit);
  }
  // A copy would give the same state back twice.
  ClaimedState(const ClaimedState&) = delete;
  ClaimedState& operator=(const ClaimedState&) = delete;
  // Runs after a failed encoding as well. The emptying has to come before give_back: from the
  // exchange on, another thread may take the state or delete it.
  ~ClaimedState() {
    state_->encoder.reset();
    state_->app_types.end_call();
    spare_.give_back(state_);
  }

  EncoderState& operator*() const noexcept { return state_->encoder; }
  AppTypeCache& app_types() const noexcept { return state_->app_types; }

 private:
  SpareState& spare_;
  CallState* state_;
};

// `app_types` false: values of the application types go to `default_fn` as values of any other type
// the format lacks.
Result<Ref> encode_with(PyObject* obj, std::uint8_t protocol_version, SpareState& spare, const Limits& limits,
                        const EncoderTypes& types, PyObject* default_fn, bool app_types = true) {
  // Declared first so that it is destroyed last: hooks.app_types points into it, and hooks is
  // still handed to encode_failure below.
  ClaimedState state(spare, limits);
  EncoderHooks hooks;
  hooks.default_fn = default_fn;
  if (app_types) hooks.app_types = &state.app_types();
  Result<Ref> r = pack_with(obj, protocol_version, *state, types, &hooks);
  if (!r) [[unlikely]]
    return encode_failure(std::move(r).error(), hooks);
  return r;
}

// None and a null argument both become null, so that the code after it has one value for "no
// hook". The result is borrowed; whoever stores it needs a reference of its own.
PyObject* given(PyObject* hook) noexcept { return hook == Py_None ? nullptr : hook; }

// The module's state, one per module object (so per interpreter).
struct ModuleState {
  Ref encoder_type;
  Ref decoder_type;
  // Shared by dumps and dumps_exact, whose limits may differ from call to call.
  SpareState dumps_state;
  KeyCache keys;
  Ref plans[2];  // type -> plan, without and with unknown fields refused
};

// Null while the module has no state memory, which traverse_module, clear_module and free_module
// check for; the other callers rely on its being there.
ModuleState* state_of(PyObject* module) noexcept {
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

}  // namespace

// The pointer leads into the module's state, so whoever keeps it must also keep the module alive,
// as a Decoder does through its type.
KeyCache* key_cache_of(PyObject* module) noexcept { return &state_of(module)->keys; }

// A borrowed reference, null once clear_module has run. There are two dicts because the plan of a
// type depends on whether unknown fields are refused: with a single one, the plan made first would
// serve both cases.
PyObject* plan_cache_of(PyObject* module, bool forbid_unknown) noexcept {
  return state_of(module)->plans[forbid_unknown ? 1 : 0].get();
}

namespace {

// The types refer back to the module, and the collector can find such a cycle only if the module's
// own references are reported here. Py_VISIT returns from the function at once when visit gives a
// non-zero result.
int traverse_module(PyObject* module, visitproc visit, void* arg) {
  // Called before the module's state is set up too: then it is all zero.
  if (ModuleState* st = state_of(module)) {
    Py_VISIT(st->encoder_type.get());
    Py_VISIT(st->decoder_type.get());
    Py_VISIT(st->plans[0].get());
    Py_VISIT(st->plans[1].get());
  }
  return 0;
}

// Breaks the cycles through the module. A Ref that has been reset is null, so a second clear or
// the destructor in free_module finds nothing more to release. The keys stay until free_module,
// because decoders not yet destroyed still point to them.
int clear_module(PyObject* module) {
  if (ModuleState* st = state_of(module)) {
    st->encoder_type.reset();
    st->decoder_type.reset();
    st->plans[0].reset();
    st->plans[1].reset();
  }
  return 0;
}

// The interpreter releases the state's memory but knows nothing of the C++ object that
// add_codec_types constructed in it, hence the explicit destructor call, which also deletes the
// spare state of dumps.
void free_module(void* module) {
  ModuleState* st = state_of(static_cast<PyObject*>(module));
  if (!st) return;
  // No call can use the keys any more: every codec object holds the module through its type.
  st->keys.drop();
  st->~ModuleState();
}

// -- Encoder

inline constexpr Signature kEncoderNew{
    "Encoder",
    {"*", kDefaultParam, kFloatLimitParam, kStringLengthLimitParam, kMaxDepthParam, kProtocolVersionParam}};
inline constexpr Signature kEncode{"encode", {"obj"}};

inline constexpr char kEncoderDoc[] =
    "An encoder with its options set once: ``encode(obj)`` returns what ``dumps(obj, ...)`` returns\n"
    "with the same options, byte for byte, without converting the options or setting up its state\n"
    "again on every call. One encoder may be used by many threads at once.";
inline constexpr char kEncodeDoc[] =
    "Return ``obj`` encoded as a travix stream, as ``dumps`` encodes it with the encoder's options.\n"
    "\n"
    "Raises ``EncodeError`` for a value that cannot be stored; what ``default`` raises propagates\n"
    "unchanged, with notes that say where the value sits.";

// The members stand in the order in which new_encoder lists their initialisers. The limits are
// held twice: as plain options, with defaults filled in for those left out, and in limits, in the
// form that ClaimedState compares.
struct EncoderOptions {
  Ref default_fn;  // null: none
  // As given, for the repr.
  double float_limit;
  std::int32_t string_length_limit;
  std::int32_t max_depth;
  std::uint8_t protocol_version;
  Limits limits;
  EncoderTypes types;
  // The one member that encode changes, and it does so by atomic exchange, so concurrent calls
  // need no lock.
  SpareState spare;
};

// tp_alloc gives zeroed memory and runs no constructor: o begins with the placement new in
// new_encoder and ends with the destructor call in encoder_dealloc. The object header comes first,
// so that a PyObject* can be cast to this type.
struct EncoderObject {
  PyObject_HEAD EncoderOptions o;
};

EncoderOptions& encoder_options(PyObject* self) noexcept { return reinterpret_cast<EncoderObject*>(self)->o; }

// The options are checked and the types fetched before tp_alloc, so that no early return leaves
// encoder_dealloc an object whose options were never constructed.
Result<Ref> new_encoder(PyObject* type, PyObject* default_fn, std::optional<double> float_limit,
                        std::optional<std::int32_t> string_length_limit,
                        std::optional<std::int32_t> max_depth, std::optional<std::uint8_t> protocol_version) {
  const std::int32_t depth = TRAVIX_TRY(depth_limit(max_depth));
  const EncoderTypes types = TRAVIX_TRY(EncoderTypes::fetch());
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  Ref self = Ref::steal(tp->tp_alloc(tp, 0));
  if (!self) return py_error();
  const double fl = float_limit.value_or(kDefaultFloatLimit);
  const std::int32_t sll = string_length_limit.value_or(kDefaultStringLengthLimit);
  // Constructed in place, since SpareState can be neither copied nor moved. default_fn gets a
  // reference of its own, because the caller's may be gone once the constructor call returns.
  new (&encoder_options(self.get())) EncoderOptions{
      Ref::borrow(given(default_fn)), fl,    sll, depth, protocol_version.value_or(kDefaultProtocolVersion),
      Limits::of(fl, sll, depth),     types, {}};
  return self;
}

PyObject* encoder_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_with_tuple<kEncoderNew, new_encoder>(reinterpret_cast<PyObject*>(type), args, kwargs);
}

Result<Ref> encoder_encode(PyObject* self, PyObject* obj) {
  EncoderOptions& o = encoder_options(self);
  // default_fn is passed as a borrowed pointer: self holds it, and the caller holds self for the
  // length of the call.
  return encode_with(obj, o.protocol_version, o.spare, o.limits, o.types, o.default_fn.get());
}

// A float limit as it was most likely given: an int when it is one.
Ref limit_object(double v) {
  // The bound keeps the cast defined, as 2**63 is the first double above the range of long long.
  // 1000000.0 gives the int 1000000; 0.5 stays a float because trunc gives 0.0; infinities and NaN
  // stay floats because isfinite refuses them.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 0x1p63)
    return Ref::steal(PyLong_FromLongLong(static_cast<long long>(v)));
  return Ref::steal(PyFloat_FromDouble(v));
}

PyObject* encoder_repr(PyObject* self) {
  const EncoderOptions& o = encoder_options(self);
  // default may lead back to this encoder, for example as a bound method of an object that holds
  // it, and the repr would then recurse without end. Py_ReprEnter gives 1 if this object's repr is
  // already running in the thread, -1 with an exception set on failure, and 0 otherwise;
  // Py_ReprLeave is due only after a 0.
  const int entered = Py_ReprEnter(self);
  if (entered != 0) return entered > 0 ? PyUnicode_FromString("pytravix.Encoder(...)") : nullptr;
  Ref limit = limit_object(o.float_limit);
  // Stays null, with the exception set, if limit could not be made; Py_ReprLeave still has to run
  // then.
  PyObject* r = nullptr;
  if (limit)
    r = PyUnicode_FromFormat(
        "pytravix.Encoder(default=%R, float_limit=%R, string_length_limit=%d, max_depth=%d, "
        "protocol_version=%u)",
        o.default_fn ? o.default_fn.get() : Py_None, limit.get(), o.string_length_limit, o.max_depth,
        static_cast<unsigned>(o.protocol_version));
  Py_ReprLeave(self);
  return r;
}

// An instance of a heap type owns a reference to its type. Unless that is reported too, a cycle
// that runs through the type cannot be collected.
int encoder_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(encoder_options(self).default_fn.get());
  return 0;
}

// Only the collector clears an encoder, one that nothing reaches any more.
int encoder_clear(PyObject* self) {
  encoder_options(self).default_fn.reset();
  return 0;
}

// The type is held in a Ref to the end of the function, because tp_free is read from it after the
// options are gone; the Ref then drops the reference that the instance had. Untracking comes
// before the destructor: releasing default_fn can run Python code, and a collection started there
// must not visit a half-destroyed object.
void encoder_dealloc(PyObject* self) {
  Ref type = Ref::steal(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  PyObject_GC_UnTrack(self);
  encoder_options(self).~EncoderOptions();
  Py_TYPE(self)->tp_free(self);
}

// Static, because the type's method descriptors go on pointing to these entries. The null entry
// ends the list.
PyMethodDef g_encoder_methods[] = {
    bound_function_def<kEncode, encoder_encode, kEncodeDoc>(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_encoder_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&encoder_tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&encoder_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&encoder_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&encoder_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(&encoder_repr)},
    {Py_tp_methods, g_encoder_methods},
    {Py_tp_doc, const_cast<char*>(function_detail::kDocumented<kEncoderNew, kEncoderDoc>.data())},
    {0, nullptr},
};

// The part of the name before the last dot becomes __module__. Without Py_TPFLAGS_BASETYPE, Python
// code cannot subclass the type, so tp_new receives exactly this one.
PyType_Spec g_encoder_spec = {"pytravix.Encoder", sizeof(EncoderObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
                              g_encoder_slots};

// -- Decoder

inline constexpr Signature kDecoderNew{
    "Decoder", {kTypeParam, "*", kObjectHookParam, kMaxDepthParam, kForbidUnknownParam}};
inline constexpr Signature kDecode{"decode", {"buffer"}};

inline constexpr char kDecoderDoc[] =
    "A decoder with its options set once: ``decode(buffer)`` returns what ``loads(buffer, ...)``\n"
    "returns with the same options, without converting them on every call. One decoder may be used\n"
    "by many threads at once. ``Decoder(T)`` decodes every buffer as the type ``T``, as\n"
    "``loads(buffer, type=T)`` does.";
inline constexpr char kDecodeDoc[] =
    "Return the value encoded in the stream ``buffer`` (any bytes-like object), as ``loads`` reads it\n"
    "with the decoder's options.\n"
    "\n"
    "Raises ``DecodeError`` for malformed data, trailing bytes included; what ``object_hook`` raises\n"
    "propagates unchanged, with a note that says where the dict sits.";

struct DecoderOptions {
  Ref object_hook;  // null: none
  std::int32_t max_depth;
  KeyCache* keys;  // the module's: its type holds the module
  Ref type;        // null: none
  bool forbid_unknown;
  // decode_record takes the typed path when plan.plan is not null.
  PlanRef plan;
};

struct DecoderObject {
  PyObject_HEAD DecoderOptions o;
};

DecoderOptions& decoder_options(PyObject* self) noexcept { return reinterpret_cast<DecoderObject*>(self)->o; }

Result<Ref> new_decoder(PyObject* cls, PyObject* type, PyObject* object_hook,
                        std::optional<std::int32_t> max_depth, PyObject* forbid_unknown_fields) {
  const std::int32_t depth = TRAVIX_TRY(depth_limit(max_depth));
  auto* tp = reinterpret_cast<PyTypeObject*>(cls);
  // A borrowed reference. PyType_GetModule looks at this type alone, not at its bases, which is
  // enough because the type cannot be subclassed.
  PyObject* module = PyType_GetModule(tp);
  if (!module) return py_error();
  // A hook together with a type is refused when the decoder is made, before a plan is looked up.
  // None counts as not given for either argument.
  TRAVIX_TRY(refuse_hook_with_type(object_hook, type));
  // PyObject_IsTrue may run a __bool__ written in Python and gives -1 when that raises, hence an
  // int here and not a bool.
  const int forbid = forbid_unknown_fields ? PyObject_IsTrue(forbid_unknown_fields) : 0;
  if (forbid < 0) return py_error();
  PlanRef plan = TRAVIX_TRY(plan_of(module, type, forbid_unknown_fields));
  Ref self = Ref::steal(tp->tp_alloc(tp, 0));
  if (!self) return py_error();
  // Moving the plan in gives the object its own hold on it, so that decode needs no lookup in the
  // module's plans.
  new (&decoder_options(self.get()))
      DecoderOptions{Ref::borrow(given(object_hook)), depth,       &state_of(module)->keys,
                     Ref::borrow(given(type)),        forbid != 0, std::move(plan)};
  return self;
}

PyObject* decoder_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_with_tuple<kDecoderNew, new_decoder>(reinterpret_cast<PyObject*>(type), args, kwargs);
}

Result<Ref> decoder_decode(PyObject* self, const BytesLike& buffer) {
  const DecoderOptions& o = decoder_options(self);
  return loads(buffer, o.max_depth, Building{o.object_hook.get(), o.keys, o.plan.plan});
}

PyObject* decoder_repr(PyObject* self) {
  const DecoderOptions& o = decoder_options(self);
  const int entered = Py_ReprEnter(self);
  if (entered != 0) return entered > 0 ? PyUnicode_FromString("pytravix.Decoder(...)") : nullptr;
  // With a type there is no hook to show, since new_decoder refuses the pair; without one,
  // forbid_unknown_fields has nothing to act on. Decoder(int, max_depth=5) shows as
  // pytravix.Decoder(<class 'int'>, max_depth=5, forbid_unknown_fields=False).
  PyObject* r = o.type ? PyUnicode_FromFormat("pytravix.Decoder(%R, max_depth=%d, forbid_unknown_fields=%s)",
                                              o.type.get(), o.max_depth, o.forbid_unknown ? "True" : "False")
                       : PyUnicode_FromFormat("pytravix.Decoder(object_hook=%R, max_depth=%d)",
                                              o.object_hook ? o.object_hook.get() : Py_None, o.max_depth);
  Py_ReprLeave(self);
  return r;
}

// The plan is reported through its owner, which is a Python object; plan.plan is a plain pointer
// that the collector cannot visit.
int decoder_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(decoder_options(self).object_hook.get());
  Py_VISIT(decoder_options(self).type.get());
  Py_VISIT(decoder_options(self).plan.owner.get());
  return 0;
}

int decoder_clear(PyObject* self) {
  decoder_options(self).object_hook.reset();
  decoder_options(self).type.reset();
  return 0;
}

// Keeps the order of encoder_dealloc for the same reasons: the type outlives tp_free, and the
// object is untracked before its references are released.
void decoder_dealloc(PyObject* self) {
  Ref type = Ref::steal(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  PyObject_GC_UnTrack(self);
  decoder_options(self).~DecoderOptions();
  Py_TYPE(self)->tp_free(self);
}

PyMethodDef g_decoder_methods[] = {
    bound_function_def<kDecode, decoder_decode, kDecodeDoc>(),
    // Decoder[T] in annotations, as with the generic classes of the standard library.
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_decoder_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&decoder_tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&decoder_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&decoder_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&decoder_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(&decoder_repr)},
    {Py_tp_methods, g_decoder_methods},
    {Py_tp_doc, const_cast<char*>(function_detail::kDocumented<kDecoderNew, kDecoderDoc>.data())},
    {0, nullptr},
};

PyType_Spec g_decoder_spec = {"pytravix.Decoder", sizeof(DecoderObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
                              g_decoder_slots};

// PyType_FromModuleAndSpec ties the type to the module and makes it hold the module;
// PyType_GetModule in new_decoder and the lifetime of the key cache rest on that.
// PyModule_AddObjectRef takes its own reference, so the returned Ref is a separate one for the
// module state. An empty Ref means that an exception is set.
Ref add_type(PyObject* module, PyType_Spec* spec, const char* name) {
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, spec, nullptr));
  if (!type || PyModule_AddObjectRef(module, name, type.get()) < 0) return Ref();
  return type;
}

PyObject* key_cache_size(PyObject* module, PyObject*) {
  return PyLong_FromSize_t(state_of(module)->keys.filled());
}

}  // namespace

const ExtensionModule::State kCodecModuleState{sizeof(ModuleState), traverse_module, clear_module,
                                               free_module};

int add_codec_types(PyObject* module) {
  // The interpreter made the state zeroed; it is constructed here, before anything uses it.
  ModuleState* st = new (state_of(module)) ModuleState();
  // An early -1 leaves the state constructed, with null Refs for what was not made, so free_module
  // can destroy it as usual.
  for (Ref& plans : st->plans) {
    plans = Ref::steal(PyDict_New());
    if (!plans) return -1;
  }
  st->encoder_type = add_type(module, &g_encoder_spec, "Encoder");
  if (!st->encoder_type) return -1;
  st->decoder_type = add_type(module, &g_decoder_spec, "Decoder");
  if (!st->decoder_type) return -1;
  return 0;
}

Result<Ref> dumps_in(PyObject* module, PyObject* obj, std::optional<double> float_limit,
                     std::optional<std::int32_t> string_length_limit, std::optional<std::int32_t> max_depth,
                     std::optional<std::uint8_t> protocol_version, PyObject* default_fn) {
  // A negative max_depth ends the call here, before obj is looked at.
  const std::int32_t depth = TRAVIX_TRY(depth_limit(max_depth));
  const EncoderTypes types = TRAVIX_TRY(EncoderTypes::fetch());
  const Limits limits = Limits::of(float_limit.value_or(kDefaultFloatLimit),
                                   string_length_limit.value_or(kDefaultStringLengthLimit), depth);
  return encode_with(obj, protocol_version.value_or(kDefaultProtocolVersion), state_of(module)->dumps_state,
                     limits, types, given(default_fn));
}

// There are no options to check, and the depth 0 means no limit. With the last argument false, a
// UUID reaches default_fn instead of being written as its 16 bytes.
Result<Ref> dumps_exact_in(PyObject* module, PyObject* obj, PyObject* default_fn) {
  const EncoderTypes types = TRAVIX_TRY(EncoderTypes::fetch());
  const Limits limits = Limits::of(kDefaultFloatLimit, kDefaultStringLengthLimit, 0);
  return encode_with(obj, kDefaultProtocolVersion, state_of(module)->dumps_state, limits, types,
                     given(default_fn), false);
}

Result<Ref> loads_in(PyObject* module, const BytesLike& data, std::optional<std::int32_t> max_depth,
                     PyObject* object_hook, PyObject* type, PyObject* forbid_unknown_fields) {
  // Without a type, neither the plans nor forbid_unknown_fields are looked at. object_hook goes on
  // as given, since decode_record treats None and null alike.
  if (!type || type == Py_None) [[likely]]
    return loads(data, max_depth, Building{object_hook, &state_of(module)->keys, nullptr});
  TRAVIX_TRY(refuse_hook_with_type(object_hook, type));
  // The local PlanRef keeps the plan alive until loads has returned; Building carries just a
  // pointer to it.
  const PlanRef plan = TRAVIX_TRY(plan_of(module, type, forbid_unknown_fields));
  return loads(data, max_depth, Building{object_hook, &state_of(module)->keys, plan.plan});
}

PyMethodDef key_cache_size_def() noexcept {
  return {"key_cache_size", &key_cache_size, METH_NOARGS, nullptr};
}

}  // namespace travix::companion
