/*
 * Does the builder's heavier work out of line: decoding texts, copying strs that the fast clone
 * does not take, making date-times, remembering first occurrences and noting where a hook raised.
 * A text that TextMemo::find() misses is decoded and passed to add(), and its entry then supplies
 * later repeats. Failures come back as null with an exception raised, except invalid UTF-8, which
 * has its own marker, and a failed add(), which is silent.
 */
#include "dec/py_builder.hpp"

#include "pyapi/datetime_api.hpp"
#include "pyapi/once.hpp"
#include "pyapi/place.hpp"

namespace travix::py_build {

PyObject* decode_text(const std::uint8_t* p, std::size_t n) {
  PyObject* s = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n), nullptr);
  // Only a decoding error becomes the marker; running out of memory, say, stays raised and returns
  // null.
  if (!s && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    // The reader reports the text with its own error.
    PyErr_Clear();
    return marker<PyObject*>(kInvalidTextMarker);
  }
  return s;
}

PyObject* copy_other(PyObject*& first) {
  const auto* a = reinterpret_cast<const PyASCIIObject*>(first);
  const Py_ssize_t len = a->length;
  const unsigned kind = a->state.kind;
  if (len == 1 && kind == PyUnicode_1BYTE_KIND) return PyUnicode_FromOrdinal(PyUnicode_1BYTE_DATA(first)[0]);
  // PyUnicode_New picks the unit width from the largest character, so the top value of the
  // source's kind gives the copy the same kind.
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
  // The kind is also the bytes per unit: 5 characters of the 2-byte kind copy 10 bytes.
  copy_bytes(compact_data(s), src, static_cast<std::size_t>(len) * kind);
  const Py_hash_t hash = a->hash;
  if (hash != -1) {
    // The hash of equal text: what hashing the copy would compute and cache.
    reinterpret_cast<PyASCIIObject*>(s)->hash = hash;
  } else {
    // Two references result, one kept in `first` and one for the caller; the old `first` is
    // released.
    Py_SETREF(first, Py_NewRef(s));
  }
  return s;
}

PyObject* make_date_time(ValueKind k, double timestamp, std::int32_t offset, PyObject* zone_key,
                         PyObject* zone) {
  // Owned from the start, so each return below releases the key.
  Ref name = Ref::steal(zone_key);
  const PyDateTime_CAPI* api = datetime_api();
  if (!api) return nullptr;
  if (k == ValueKind::DateTime) return date_time::from_timestamp(api, timestamp, Py_None);
  if (k == ValueKind::DateTimeOffset) {
    Ref tz = Ref::steal(date_time::fixed_zone(api, offset));
    if (!tz) return nullptr;
    // Widened before multiplying: an offset of 3600 gives 3,600,000,000, too large for 32 bits.
    return date_time::fixed_from_timestamp(api, timestamp, tz.get(), std::int64_t{offset} * 1000000);
  }
  Ref tz = Ref::borrow(zone);
  if (!tz) {
    PyObject* zone_info = class_zone_info();
    if (!zone_info) return nullptr;
    tz = Ref::steal(PyObject_CallOneArg(zone_info, name.get()));
    if (!tz) return nullptr;
    if (!PyObject_TypeCheck(tz.get(), api->TZInfoType)) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'tzinfo'",
                   Py_TYPE(tz.get())->tp_name);
      return nullptr;
    }
    // Reached only after the type check, so an object that is not a tzinfo is not remembered.
    date_time::remember_zone(name.get(), tz.get());
  }
  // fromtimestamp(timestamp, tz): the UTC reading with the zone attached, handed to tz.fromutc().
  Ref utc = Ref::steal(date_time::utc_fields_with(api, timestamp, tz.get()));
  if (!utc) return nullptr;
  return date_time::zone_fromutc(tz.get(), utc.get());
}

PyObject* cached_zone(PyObject* key) noexcept { return date_time::cached_zone(key); }

// For the destructor only: count_ and the pointers are left as they were.
void TextMemo::drop() noexcept {
  for (std::uint32_t e = 0; e < count_; ++e) Py_DECREF(entries_[e].first);
  if (entries_ != inline_entries_) mem_free(entries_);
  if (index_) mem_free(index_);
}

// `slots` must be a power of two, as the mask is slots - 1, and must exceed count_, or probing
// would find no free slot. The old table is freed only once the new one is filled, so a failed
// allocation leaves it usable.
void TextMemo::rehash(std::uint32_t slots) {
  auto* index = static_cast<std::uint32_t*>(mem_alloc(slots * sizeof(std::uint32_t)));
  if (!index) throw std::bad_alloc();
  std::memset(index, 0, slots * sizeof(std::uint32_t));
  const std::uint32_t mask = slots - 1;
  for (std::uint32_t e = 0; e < count_; ++e) {
    const Entry& x = entries_[e];
    std::uint32_t pos = static_cast<std::uint32_t>(key(x.p, x.len).h >> 40) & mask;
    while (index[pos] != 0) pos = (pos + 1) & mask;
    index[pos] = e + 1;
  }
  mem_free(index_);
  index_ = index;
  mask_ = mask;
}

// Does not look for duplicates, so find() must have missed first. Growth moves the entries and
// invalidates slots that find() returned earlier.
void TextMemo::add(const std::uint8_t* p, std::size_t n, const Key& k, PyObject* s, bool stable) noexcept {
  if (count_ >= kMaxEntries) return;
  // Remembering is only a shortcut: without memory for it, the text is simply not remembered.
  try {
    if (count_ == capacity_) {
      const std::uint32_t cap = capacity_ < 32 ? 32 : capacity_ * 2;
      auto* entries = static_cast<Entry*>(mem_alloc(cap * sizeof(Entry)));
      if (!entries) return;
      // The references move with the bytes, so no count changes.
      std::memcpy(static_cast<void*>(entries), entries_, count_ * sizeof(Entry));
      if (entries_ != inline_entries_) mem_free(entries_);
      entries_ = entries;
      capacity_ = cap;
    }
    // Past the scanned entries, a table at most half full.
    if (count_ + 1 > kScanned && (!index_ || (count_ + 1) * 2 > mask_ + 1))
      rehash(index_ ? (mask_ + 1) * 2 : 64);
    if (!stable) {
      if (!owned_) owned_.emplace();
      // A deque leaves its elements in place as it grows, so the pointers kept in entries stay
      // valid.
      const String& copy = owned_->emplace_back(reinterpret_cast<const char*>(p), n);
      p = reinterpret_cast<const std::uint8_t*>(copy.data());
    }
  } catch (const std::bad_alloc&) {
    return;
  }
  // Written after every step that can fail, so an early return leaves the memo consistent.
  entries_[count_++] = Entry{k.a, k.b, n, p, Py_NewRef(s)};
  if (index_) {
    std::uint32_t pos = static_cast<std::uint32_t>(k.h >> 40) & mask_;
    while (index_[pos] != 0) pos = (pos + 1) & mask_;
    // count_ is already raised, which makes it the entry's number + 1, as the index stores it.
    index_[pos] = count_;
  }
}

void add_hook_note(PyObject* exc, std::span<const PlaceStep> steps) {
  if (!exc || steps.empty()) return;
  PlaceText place;
  for (const PlaceStep& s : steps) {
    switch (s.kind) {
      case ValueKind::Dict:
        // Keys and values count alike: index 4 is the key of pair 2 and index 5 its value, named
        // by its key when there is one.
        if (s.index % 2 == 0 || !s.key)
          place.dict_key_at(s.index / 2);
        else
          place.item(s.key);
        break;
      case ValueKind::Set:
        place.set_member(s.index);
        break;
      default:
        place.index(s.index);
        break;
    }
  }
  place.note_on(exc, "when unpacking the dict at ");
}

}  // namespace travix::py_build
