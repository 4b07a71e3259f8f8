/*
 * Turns a Python type into a TypePlan and decodes streams against it. plan_of looks the type up in
 * a cache of the module; on a miss make_plan has pytravix._types describe it as a list of tuples,
 * and PlanMaker turns each tuple into a node that points to others by their index in the list. The
 * plan lives in a capsule, and a PlanRef carries the capsule along with the pointer, so a plan in
 * use outlives its cache entry. decode_typed then runs the reader with that plan, and a value that
 * does not fit becomes a ValidationError with its path.
 */
#include "module/companion_typed.hpp"

#include <string>
#include <string_view>

#include "dec/reader.hpp"
#include "module/companion_codec.hpp"
#include "module/companion_errors.hpp"
#include "pyapi/errors.hpp"
#include "pyapi/place.hpp"

namespace travix::companion {

namespace {

// Plans kept per interpreter; past this many types (made on the fly, say) the cache starts again.
constexpr Py_ssize_t kMaxPlans = 1024;

// The capsule keeps this pointer without copying the text, and PyCapsule_GetPointer refuses a
// capsule of another name, so the array has to outlive every plan.
const char kCapsuleName[] = "pytravix.plan";

// The capsule's destructor: it runs when the last reference goes, from the cache or a PlanRef, and
// frees the nodes with the plan.
void drop_plan(PyObject* capsule) {
  delete static_cast<TypePlan*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// Gives an empty String for an object that is no str or has no UTF-8 form, with the error cleared.
// A node's kind that comes out so matches no row of kKinds and is refused there.
String utf8_of(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_Check(s) ? PyUnicode_AsUTF8AndSize(s, &n) : nullptr;
  if (!p) {
    PyErr_Clear();
    return String();
  }
  return String(p, static_cast<std::size_t>(n));
}

Error bad_description(const char* what) {
  return Error::text(ErrorKind::Type, String("malformed type description: ") + what);
}

// One row for each kind a description can name. `accepts` is a set of ItemKind bits: the kinds of
// stream item that a node of this kind takes.
struct KindInfo {
  std::string_view name;
  TypeKind kind;
  std::uint16_t accepts;
};
constexpr std::uint16_t kArray = bit(ItemKind::Array), kDict = bit(ItemKind::Dict);
// "any" sets nine bits, as many as the item kinds named in the other rows. Some rows take more
// than the obvious kind: a float also accepts an Int item, a uuid Bytes or Text. The rows with 0
// (union, literal, enum) depend on the type itself, and PlanMaker::node works their bits out.
constexpr KindInfo kKinds[] = {
    {"any", TypeKind::Any, 0x1FF},
    {"none", TypeKind::None, bit(ItemKind::None)},
    {"bool", TypeKind::Bool, bit(ItemKind::Bool)},
    {"int", TypeKind::Int, bit(ItemKind::Int)},
    {"float", TypeKind::Float, bit(ItemKind::Float) | bit(ItemKind::Int)},
    {"str", TypeKind::Str, bit(ItemKind::Text)},
    {"bytes", TypeKind::Bytes, bit(ItemKind::Bytes)},
    {"datetime", TypeKind::DateTime, bit(ItemKind::DateTime)},
    {"date", TypeKind::Date, bit(ItemKind::Int)},
    {"time", TypeKind::Time, bit(ItemKind::Int) | kArray},
    {"timedelta", TypeKind::TimeDelta, bit(ItemKind::Int)},
    {"uuid", TypeKind::Uuid, bit(ItemKind::Bytes) | bit(ItemKind::Text)},
    {"decimal", TypeKind::Decimal, bit(ItemKind::Text) | bit(ItemKind::Int) | bit(ItemKind::Float)},
    {"seq", TypeKind::Seq, kArray},
    {"tuple", TypeKind::Tuple, kArray},
    {"dict", TypeKind::Dict, kDict},
    {"union", TypeKind::Union, 0},
    {"literal", TypeKind::Literal, 0},
    {"enum", TypeKind::Enum, 0},
    {"dataclass", TypeKind::Dataclass, kDict},
    {"namedtuple", TypeKind::NamedTuple, kArray},
    {"typeddict", TypeKind::TypedDict, kDict},
};

// The item kinds that a literal's or an enum's values can arrive as. With `pairs` each entry is a
// tuple with the value first. The values 1, "a" and None give Int, Text and None.
std::uint16_t kinds_of_values(PyObject* values, bool pairs) {
  std::uint16_t bits = 0;
  const Py_ssize_t n = PyTuple_GET_SIZE(values);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = PyTuple_GET_ITEM(values, i);
    if (pairs) v = PyTuple_GET_ITEM(v, 0);
    // bool is tested before int because it is a subclass of int: True would otherwise count as
    // Int.
    if (v == Py_None)
      bits |= bit(ItemKind::None);
    else if (PyBool_Check(v))
      bits |= bit(ItemKind::Bool);
    else if (PyLong_Check(v))
      bits |= bit(ItemKind::Int);
    else if (PyFloat_Check(v))
      bits |= bit(ItemKind::Float);
    else if (PyUnicode_Check(v))
      bits |= bit(ItemKind::Text);
    else if (PyBytes_Check(v))
      bits |= bit(ItemKind::Bytes);
    else if (PyTuple_Check(v) || PyList_Check(v) || PyAnySet_Check(v))
      bits |= kArray;
    else
      bits |= 0x1FF;  // anything the encoder writes some other way: the class decides
  }
  return bits;
}

// Fills `plan` from a description whose entries are tuples of kind, name and then whatever the
// kind needs. The list is borrowed and the plan is written in place, so both must outlive the
// maker.
class PlanMaker {
 public:
  PlanMaker(PyObject* nodes, TypePlan& plan) : desc_(nodes), plan_(plan) {}

  Status make() {
    const Py_ssize_t n = PyList_GET_SIZE(desc_);
    if (n == 0) return bad_description("no nodes");
    // All nodes exist before the first is filled, so a node may refer to a later one or to itself,
    // as a recursive type does. Each has its own allocation, and its address holds while the
    // vector grows.
    for (Py_ssize_t i = 0; i < n; ++i) plan_.nodes.push_back(std::make_unique<TypeNode>());
    for (Py_ssize_t i = 0; i < n; ++i) TRAVIX_TRY(node(PyList_GET_ITEM(desc_, i), *plan_.nodes[i]));
    return {};
  }

 private:
  // With three nodes the valid indexes are 0 to 2. An object that is no integer converts to -1
  // with an error set, so it fails the same range test, and the error is cleared. The pointer
  // returned belongs to the plan.
  Result<const TypeNode*> ref(PyObject* index) {
    const Py_ssize_t i = PyLong_AsSsize_t(index);
    if (i < 0 || i >= static_cast<Py_ssize_t>(plan_.nodes.size())) {
      PyErr_Clear();
      return bad_description("a node index out of range");
    }
    return plan_.nodes[i].get();
  }

  // Each field is a tuple of name, type index, kind of default and default value.
  Status fields(PyObject* list, TypeNode& n) {
    if (!PyTuple_Check(list)) return bad_description("fields");
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(list); ++j) {
      PyObject* f = PyTuple_GET_ITEM(list, j);
      if (!PyTuple_Check(f) || PyTuple_GET_SIZE(f) != 4 || !PyUnicode_Check(PyTuple_GET_ITEM(f, 0)))
        return bad_description("a field");
      TypeField field;
      // Interning may swap the pointer for an existing equal string and drop the reference it was
      // given. It therefore gets a reference of its own, and the field takes over whichever string
      // comes back.
      PyObject* name = Py_NewRef(PyTuple_GET_ITEM(f, 0));
      PyUnicode_InternInPlace(&name);
      field.name = Ref::steal(name);
      field.utf8 = utf8_of(field.name.get());
      field.type = TRAVIX_TRY(ref(PyTuple_GET_ITEM(f, 1)));
      const long has = PyLong_AsLong(PyTuple_GET_ITEM(f, 2));
      if (has < 0 || has > 3) return bad_description("a field's default");
      // The number is cast as it is, so the description's 0 to 3 must follow the order of
      // TypeField::Has.
      field.has = static_cast<TypeField::Has>(has);
      field.value = Ref::borrow(PyTuple_GET_ITEM(f, 3));
      if (field.has == TypeField::Required) ++n.required;
      n.fields.push_back(std::move(field));
    }
    return {};
  }

  Status node(PyObject* d, TypeNode& n) {
    if (!PyTuple_Check(d) || PyTuple_GET_SIZE(d) < 2) return bad_description("a node");
    const String kind = utf8_of(PyTuple_GET_ITEM(d, 0));
    n.name = utf8_of(PyTuple_GET_ITEM(d, 1));
    const KindInfo* info = nullptr;
    for (const KindInfo& k : kKinds)
      if (k.name == kind) info = &k;
    if (!info) return bad_description("an unknown kind");
    n.kind = info->kind;
    n.accepts = info->accepts;
    // Null past the end of the tuple. A test of the highest index also covers the lower ones: a
    // dict node that has arg(3) has arg(2) too.
    auto arg = [&](Py_ssize_t i) -> PyObject* {
      return i < PyTuple_GET_SIZE(d) ? PyTuple_GET_ITEM(d, i) : nullptr;
    };
    switch (n.kind) {
      // A uuid node has no members or literal values, so these two slots hold other things: the
      // object given as its fourth entry and the names "int" and "is_safe".
      case TypeKind::Uuid: {
        PyObject* cls = arg(2);
        PyObject* unknown = arg(3);
        if (!cls || !PyType_Check(cls) || !unknown) return bad_description("uuid");
        n.cls = Ref::borrow(cls);
        n.members = Ref::borrow(unknown);
        n.values = Ref::steal(Py_BuildValue("(ss)", "int", "is_safe"));
        if (!n.values) return py_error();
        break;
      }
      case TypeKind::Decimal:
        if (!arg(2)) return bad_description("decimal");
        n.cls = Ref::borrow(arg(2));
        break;
      case TypeKind::Seq: {
        // A missing index is passed as None, which ref refuses as out of range, so no null reaches
        // the conversion.
        n.item = TRAVIX_TRY(ref(arg(2) ? arg(2) : Py_None));
        const String seq = arg(3) ? utf8_of(arg(3)) : String();
        n.seq = seq == "list"    ? SeqKind::List
                : seq == "tuple" ? SeqKind::Tuple
                : seq == "set"   ? SeqKind::Set
                                 : SeqKind::FrozenSet;
        // The chain above takes any unknown word for a frozenset, so the word itself is checked
        // before the node is used.
        if (seq != "list" && seq != "tuple" && seq != "set" && seq != "frozenset")
          return bad_description("seq");
        break;
      }
      case TypeKind::Tuple: {
        PyObject* items = arg(2);
        if (!items || !PyTuple_Check(items)) return bad_description("tuple");
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(items); ++j)
          n.items.push_back(TRAVIX_TRY(ref(PyTuple_GET_ITEM(items, j))));
        break;
      }
      case TypeKind::Dict:
        if (!arg(3)) return bad_description("dict");
        n.key = TRAVIX_TRY(ref(arg(2)));
        n.item = TRAVIX_TRY(ref(arg(3)));
        break;
      // The table has one entry for each ItemKind, in the enum's order: the index of the node that
      // reads such an item, or a negative number when no member of the union takes it. If the Int
      // entry is 4 and the others are -1, the union accepts Int alone and sends it to node 4.
      case TypeKind::Union: {
        PyObject* table = arg(2);
        if (!table || !PyTuple_Check(table) || PyTuple_GET_SIZE(table) != kItemKinds)
          return bad_description("union");
        for (unsigned k = 0; k < kItemKinds; ++k) {
          PyObject* i = PyTuple_GET_ITEM(table, k);
          if (PyLong_AsLong(i) < 0) {
            PyErr_Clear();
            continue;
          }
          n.by_kind[k] = TRAVIX_TRY(ref(i));
          n.accepts |= bit(static_cast<ItemKind>(k));
        }
        break;
      }
      case TypeKind::Literal:
        if (!arg(2) || !PyTuple_Check(arg(2))) return bad_description("literal");
        n.values = Ref::borrow(arg(2));
        n.accepts = kinds_of_values(arg(2), true);
        break;
      // The dict's keys are the enum's values, and they are copied to a tuple because
      // kinds_of_values reads one. An enum without any accepts Int.
      case TypeKind::Enum: {
        PyObject* members = arg(4);
        if (!members || !PyDict_Check(members) || !PyType_Check(arg(2))) return bad_description("enum");
        n.cls = Ref::borrow(arg(2));
        n.item = TRAVIX_TRY(ref(arg(3)));
        n.members = Ref::borrow(members);
        Ref values = Ref::steal(PyDict_Keys(members));
        Ref tuple = values ? Ref::steal(PyList_AsTuple(values.get())) : Ref();
        if (!tuple) return py_error();
        n.accepts = PyTuple_GET_SIZE(tuple.get()) ? kinds_of_values(tuple.get(), false) : bit(ItemKind::Int);
        break;
      }
      case TypeKind::Dataclass:
        if (!arg(5) || !PyType_Check(arg(2))) return bad_description("dataclass");
        n.cls = Ref::borrow(arg(2));
        TRAVIX_TRY(fields(arg(3), n));
        n.post_init = PyObject_IsTrue(arg(4)) == 1;
        n.forbid_unknown = PyObject_IsTrue(arg(5)) == 1;
        break;
      case TypeKind::NamedTuple:
        if (!arg(3) || !PyType_Check(arg(2)) ||
            !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(arg(2)), &PyTuple_Type))
          return bad_description("namedtuple");
        n.cls = Ref::borrow(arg(2));
        TRAVIX_TRY(fields(arg(3), n));
        break;
      // No class is given for a TypedDict, so its fields stand one place earlier than a
      // dataclass's.
      case TypeKind::TypedDict:
        if (!arg(3)) return bad_description("typeddict");
        TRAVIX_TRY(fields(arg(2), n));
        n.forbid_unknown = PyObject_IsTrue(arg(3)) == 1;
        break;
      default:
        break;
    }
    return {};
  }

  PyObject* desc_;
  TypePlan& plan_;
};

// Runs Python code through describe, so it can raise whatever the type's own definition raises.
Result<Ref> make_plan(PyObject* type, bool forbid) {
  Ref types = Ref::steal(PyImport_ImportModule("pytravix._types"));
  if (!types) return py_error();
  Ref nodes =
      Ref::steal(PyObject_CallMethod(types.get(), "describe", "OO", type, forbid ? Py_True : Py_False));
  // Marked as the caller's, so that decode_failure hands it on and does not turn it into a
  // DecodeError.
  if (!nodes) return py_error().callers();
  if (!PyList_Check(nodes.get())) return bad_description("not a list");
  auto plan = std::make_unique<TypePlan>();
  TRAVIX_TRY(PlanMaker(nodes.get(), *plan).make());
  Ref capsule = Ref::steal(PyCapsule_New(plan.get(), kCapsuleName, drop_plan));
  if (!capsule) return py_error();
  // The capsule owns the plan from here. Released any earlier, the plan would leak if
  // PyCapsule_New failed; not released, it would be freed twice.
  plan.release();
  return capsule;
}

bool is_identifier(PyObject* key) { return PyUnicode_Check(key) && PyUnicode_IsIdentifier(key) == 1; }

// Where the reader stands, as a path from the root ($.items[1].id); a dict whose key is being read
// ends the path.
String path_of(const Reader<TypedBuilder>& r) {
  PlaceText place;
  bool stop = false;
  r.visit_open([&](ValueKind k, std::uint64_t i, PyObject* key) {
    // The visit cannot be cut short, so the flag makes the remaining levels do nothing.
    if (stop) return;
    if (k != ValueKind::Dict) return place.index(i);
    // In a dict the index counts keys and values together: even while a key is read, odd while its
    // value is. Index 1 under the key "items", then index 1 of a list, gives $.items[1].
    if (!(i & 1) || !key) {
      stop = true;
      return;
    }
    // Other keys, such as "a b" or a number, cannot be written after a dot and take the item form.
    if (is_identifier(key))
      place.attribute(key);
    else
      place.item(key);
  });
  return "$" + place.text();
}

// Reads the containers still open in `r` and the complaint kept in `b`, so both must be as the
// failed run left them. The same path goes into the message and the `path` attribute.
Error validation_error(const Reader<TypedBuilder>& r, const TypedBuilder& b) {
  const String path = path_of(r);
  const String message = b.message() + " - at " + (b.in_key() ? "a key in " : "") + path;
  PyObject* cls = validation_error_class();
  if (!cls) return py_error();
  Ref exc =
      Ref::steal(PyObject_CallFunction(cls, "s#", message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!exc) return py_error();
  Ref p = Ref::steal(PyUnicode_FromStringAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  if (!p || PyObject_SetAttrString(exc.get(), "path", p.get()) < 0) return py_error();
  if (PyObject* cause = b.cause()) {
    PyException_SetCause(exc.get(), Py_NewRef(cause));
    PyException_SetContext(exc.get(), Py_NewRef(cause));
  }
  // A ValidationError is also a ValueError, which decode_failure would wrap in a plain
  // DecodeError; the mark makes it pass with its class and path.
  return Error::python(exc.release()).callers();
}

}  // namespace

// Without a type the PlanRef is empty.
Result<PlanRef> plan_of(PyObject* module, PyObject* type, PyObject* forbid_unknown) {
  if (!type || type == Py_None) return PlanRef{};
  const int forbid = forbid_unknown ? PyObject_IsTrue(forbid_unknown) : 0;
  if (forbid < 0) return py_error();
  // There is one cache for each value of `forbid`, since the same type gives a different plan
  // under each.
  PyObject* cache = plan_cache_of(module, forbid != 0);
  PyObject* found = nullptr;
  const int had = PyDict_GetItemRef(cache, type, &found);
  // PyDict_GetItemRef returns a new reference, which keeps the plan alive even if the cache is
  // cleared during the decoding.
  if (had > 0) {
    Ref owner = Ref::steal(found);
    auto* plan = static_cast<const TypePlan*>(PyCapsule_GetPointer(owner.get(), kCapsuleName));
    return PlanRef{std::move(owner), plan};
  }
  const bool hashable = had == 0;
  if (had < 0) PyErr_Clear();  // an unhashable type: worked out every time
  Ref owner = TRAVIX_TRY(make_plan(type, forbid != 0));
  if (hashable) {
    // Only the cache's references go; plans still held by a PlanRef stay valid.
    if (PyDict_GET_SIZE(cache) >= kMaxPlans) PyDict_Clear(cache);
    PyObject* kept = nullptr;
    // describe runs Python code, during which the same type may have been stored already. The plan
    // stored first wins and `kept` is a new reference to it, so the pointer is taken from `owner`
    // again below.
    if (PyDict_SetDefaultRef(cache, type, owner.get(), &kept) < 0) return py_error();
    owner = Ref::steal(kept);
  }
  auto* plan = static_cast<const TypePlan*>(PyCapsule_GetPointer(owner.get(), kCapsuleName));
  return PlanRef{std::move(owner), plan};
}

Result<Ref> decode_typed(std::span<const std::uint8_t> bytes, std::int32_t max_depth, const TypePlan& plan,
                         KeyCache* keys) {
  TypedBuilder b(plan.root(), keys);
  Reader<TypedBuilder> r(b, bytes, max_depth);
  Result<PyObject*> v = r.run(1);
  if (v) [[likely]]
    return Ref::steal(*v);
  Error e = std::move(v).error();
  // Only a sound stream whose value does not fit becomes a ValidationError. An error with a fault
  // of the stream goes back as it is, even if the builder had also refused something.
  if (b.invalid() && e.fault() == Fault::None) return validation_error(r, b);
  return e;
}

}  // namespace travix::companion
