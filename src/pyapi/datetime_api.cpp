#include "pyapi/datetime_api.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "pyapi/once.hpp"

namespace travix {

const PyDateTime_CAPI* datetime_api() {
  // The interface is one static table of the datetime module, the same for every interpreter, and
  // never changes once imported: the capsule's name is checked once, not on every call.
  static std::atomic<const PyDateTime_CAPI*> known{nullptr};
  const PyDateTime_CAPI* api = known.load(std::memory_order_acquire);
  if (api) [[likely]]
    return api;
  static OnceObject capsule;
  PyObject* c =
      capsule.get([] { return Ref::steal(PyImport_ImportModuleAttrString("datetime", "datetime_CAPI")); });
  if (!c) return nullptr;
  api = static_cast<const PyDateTime_CAPI*>(PyCapsule_GetPointer(c, PyDateTime_CAPSULE_NAME));
  if (api) known.store(api, std::memory_order_release);
  return api;
}

namespace date_time {

namespace {

constexpr std::int64_t kMaxFoldSeconds = 24 * 3600;
constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000;

// The 3.14 interpreter's layout of datetime.timezone, which the datetime module keeps to itself: its
// fixed offset, a timedelta, follows the object header.
#if PY_VERSION_HEX >= 0x030E0000 && PY_VERSION_HEX < 0x030F0000
inline constexpr bool kTimeZoneLayout = true;
struct TimeZoneLayout {
  PyObject_HEAD PyObject* offset;
  PyObject* name;
};
#else
inline constexpr bool kTimeZoneLayout = false;
struct TimeZoneLayout {
  PyObject_HEAD PyObject* offset;
};
#endif

// The datetime module's year check of every constructor.
[[gnu::cold]] bool year_out_of_range(int year) {
  PyErr_Format(PyExc_ValueError, "year must be in 1..9999, not %i", year);
  return false;
}

// Seconds from day 0 of a date and time of day, refusing years the calendar does not have.
bool utc_to_seconds(int y, int m, int d, int hh, int mm, int ss, std::int64_t& out) {
  if (y < 1 || y > 9999) return year_out_of_range(y);
  out = ((static_cast<std::int64_t>(ymd_to_ord(y, m, d)) * 24 + hh) * 60 + mm) * 60 + ss;
  return true;
}

// The C library's localtime and gmtime, failing as the interpreter's wrappers of them do.
bool local_tm(std::time_t t, std::tm& tm) {
  errno = 0;
  if (localtime_r(&t, &tm) == nullptr) {
    if (errno == 0) errno = EINVAL;
    PyErr_SetFromErrno(PyExc_OSError);
    return false;
  }
  return true;
}

bool utc_tm(std::time_t t, std::tm& tm) {
  if (gmtime_r(&t, &tm) == nullptr) {
    if (errno == 0) errno = EINVAL;
    PyErr_SetFromErrno(PyExc_OSError);
    return false;
  }
  return true;
}

// The local reading of u (seconds from day 0) as seconds from day 0.
bool local(std::int64_t u, std::int64_t& out) {
  std::tm tm;
  if (!local_tm(static_cast<std::time_t>(u - kEpochSeconds), tm)) return false;
  return utc_to_seconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, out);
}

double round_half_even(double x) {
  double rounded = std::round(x);
  if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
  return rounded;
}

// A float timestamp as whole seconds and microseconds, rounded half to even, as fromtimestamp takes it.
bool to_timeval(double d, std::time_t& sec, int& us) {
  constexpr double k2p52 = 4503599627370496.0;
  if (std::fabs(d) < k2p52) [[likely]] {
    // The steps below without their calls: the whole part by truncation and the fraction's
    // microseconds rounded half to even by adding and taking off 2^52, which rounds so (the
    // microseconds are under 10^6 in magnitude).
    const auto whole = static_cast<std::int64_t>(d);
    const double micros = (d - static_cast<double>(whole)) * 1e6;
    const double rounded = micros >= 0 ? (micros + k2p52) - k2p52 : (micros - k2p52) + k2p52;
    auto s = whole;
    auto u = static_cast<std::int64_t>(rounded);
    if (u >= 1000000) {
      u -= 1000000;
      ++s;
    } else if (u < 0) {
      u += 1000000;
      --s;
    }
    sec = static_cast<std::time_t>(s);
    us = static_cast<int>(u);
    return true;
  }
  if (std::isnan(d)) {
    PyErr_SetString(PyExc_ValueError, "Invalid value NaN (not a number)");
    return false;
  }
  double intpart;
  volatile double floatpart = std::modf(d, &intpart);
  floatpart = round_half_even(floatpart * 1e6);
  if (floatpart >= 1e6) {
    floatpart = floatpart - 1e6;
    intpart += 1.0;
  } else if (floatpart < 0) {
    floatpart = floatpart + 1e6;
    intpart -= 1.0;
  }
  constexpr double kMin = static_cast<double>(std::numeric_limits<std::time_t>::min());
  if (!(kMin <= intpart && intpart < -kMin)) {
    PyErr_SetString(PyExc_OverflowError, "timestamp out of range for platform time_t");
    return false;
  }
  sec = static_cast<std::time_t>(intpart);
  us = static_cast<int>(floatpart);
  return true;
}

struct Fields {
  int y, m, d, hh, mm, ss;
};

Fields fields_of(const std::tm& tm) {
  // A leap second some C libraries report is not a second the datetime type has.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
          tm.tm_hour,        tm.tm_min,     tm.tm_sec < 59 ? tm.tm_sec : 59};
}

// The reading of t seconds and us microseconds in a fixed zone `offset_us` east of UTC, as
// fromtimestamp makes it: the UTC reading through gmtime_r (which applies the leap seconds of a TZ
// that has them), then the offset added with timezone.fromutc's normalisation.
PyObject* fixed_reading(const PyDateTime_CAPI* api, std::time_t t, int us, PyObject* tz,
                        std::int64_t offset_us) {
  std::tm tm;
  if (!utc_tm(t, tm)) return nullptr;
  const Fields f = fields_of(tm);
  if (f.y < 1 || f.y > 9999) {
    year_out_of_range(f.y);
    return nullptr;
  }
  // UTC: the reading as it is (the steps below give back the same fields).
  if (offset_us == 0)
    return api->DateTime_FromDateAndTime(f.y, f.m, f.d, f.hh, f.mm, f.ss, us, tz, api->DateTimeType);
  const std::int64_t total = static_cast<std::int64_t>(ymd_to_ord(f.y, f.m, f.d)) * kMicrosPerDay +
                             ((f.hh * 60LL + f.mm) * 60 + f.ss) * 1000000 + us + offset_us;
  const std::int64_t ordinal = total >= 0 ? total / kMicrosPerDay : -((-total - 1) / kMicrosPerDay) - 1;
  if (ordinal < 1 || ordinal > kMaxOrdinal) {
    PyErr_SetString(PyExc_OverflowError, "date value out of range");
    return nullptr;
  }
  std::int64_t rest = total - ordinal * kMicrosPerDay;
  int y, m, d;
  ord_to_ymd(static_cast<int>(ordinal), y, m, d);
  const auto micro = static_cast<int>(rest % 1000000);
  rest /= 1000000;
  return api->DateTime_FromDateAndTime(y, m, d, static_cast<int>(rest / 3600),
                                       static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60), micro,
                                       tz, api->DateTimeType);
}

// The shared zones of fixed_zone(): every whole minute east of UTC within a day either side.
constexpr int kZoneMinutes = 24 * 60;

PyObject* new_fixed_zone(const PyDateTime_CAPI* api, std::int64_t seconds);

}  // namespace

void ord_to_ymd(int ordinal, int& y, int& m, int& d) noexcept {
  constexpr int kDi400y = 146097, kDi100y = 36524, kDi4y = 1461;
  constexpr int before[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  int n = ordinal - 1;
  const int n400 = n / kDi400y;
  n %= kDi400y;
  const int n100 = n / kDi100y;
  n %= kDi100y;
  const int n4 = n / kDi4y;
  n %= kDi4y;
  const int n1 = n / 365;
  n %= 365;
  y = n400 * 400 + 1 + n100 * 100 + n4 * 4 + n1;
  if (n1 == 4 || n100 == 4) {
    y -= 1;
    m = 12;
    d = 31;
    return;
  }
  const bool leap = n1 == 3 && (n4 != 24 || n100 == 3);
  m = (n + 50) >> 5;
  int preceding = before[m] + (m > 2 && leap);
  if (preceding > n) {
    m -= 1;
    preceding = before[m] + (m > 2 && leap);
  }
  d = n - preceding + 1;
}

double microseconds_to_seconds(std::int64_t n) noexcept {
  constexpr std::int64_t k2p53 = std::int64_t{1} << 53;
  // Both operands exact as doubles: one correctly rounded division.
  if (n >= -k2p53 && n <= k2p53) return static_cast<double>(n) / 1e6;
  // Beyond 2^53 (before 1685 or after 2255): the quotient to 53 bits with the rest of the division
  // deciding the rounding, ties to even.
  const bool negative = n < 0;
  const std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  const unsigned __int128 scaled = static_cast<unsigned __int128>(mag) << 40;
  const unsigned __int128 q = scaled / 1000000;
  const bool rest = scaled % 1000000 != 0;
  const auto high = static_cast<std::uint64_t>(q >> 64);
  const int bits = high ? 128 - __builtin_clzll(high) : 64 - __builtin_clzll(static_cast<std::uint64_t>(q));
  const int shift = bits - 53;  // at least 20: q >= 2^73
  auto keep = static_cast<std::uint64_t>(q >> shift);
  const unsigned __int128 dropped = q & ((static_cast<unsigned __int128>(1) << shift) - 1);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
  if (dropped > half || (dropped == half && (rest || (keep & 1) != 0))) ++keep;
  const double m = std::ldexp(static_cast<double>(keep), shift - 40);
  return negative ? -m : m;
}

std::int64_t seconds_of(PyObject* dt) noexcept {
  return ((static_cast<std::int64_t>(
               ymd_to_ord(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt))) *
               24 +
           PyDateTime_DATE_GET_HOUR(dt)) *
              60 +
          PyDateTime_DATE_GET_MINUTE(dt)) *
             60 +
         PyDateTime_DATE_GET_SECOND(dt);
}

bool local_timestamp(PyObject* dt, double& out) {
  // Solves t = local(u) for u; with two solutions the fold picks one, in a gap the reading is moved
  // by the size of the gap.
  const std::int64_t t = seconds_of(dt);
  std::int64_t lt, t1, t2, u2;
  if (!local(t, lt)) return false;
  const std::int64_t a = lt - t;
  const std::int64_t u1 = t - a;
  if (!local(u1, t1)) return false;
  const bool fold = PyDateTime_DATE_GET_FOLD(dt) != 0;
  std::int64_t b;
  if (t1 == t) {
    u2 = fold ? u1 + kMaxFoldSeconds : u1 - kMaxFoldSeconds;
    if (!local(u2, lt)) return false;
    b = lt - u2;
    if (a == b) {
      out = static_cast<double>(u1 - kEpochSeconds) + PyDateTime_DATE_GET_MICROSECOND(dt) / 1e6;
      return true;
    }
  } else {
    b = t1 - u1;
  }
  u2 = t - b;
  if (!local(u2, t2)) return false;
  std::int64_t u;
  if (t2 == t)
    u = u2;
  else if (t1 == t)
    u = u1;
  else
    u = fold ? (u1 < u2 ? u1 : u2) : (u1 > u2 ? u1 : u2);
  out = static_cast<double>(u - kEpochSeconds) + PyDateTime_DATE_GET_MICROSECOND(dt) / 1e6;
  return true;
}

bool timezone_offset(PyObject* tz, std::int64_t& offset_us) noexcept {
  if constexpr (!kTimeZoneLayout) return false;
  PyObject* offset = reinterpret_cast<TimeZoneLayout*>(tz)->offset;
  offset_us = (static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(offset)) * 86400 +
               PyDateTime_DELTA_GET_SECONDS(offset)) *
                  1000000 +
              PyDateTime_DELTA_GET_MICROSECONDS(offset);
  return true;
}

PyObject* from_timestamp(const PyDateTime_CAPI* api, double timestamp, PyObject* tz) {
  std::time_t t;
  int us;
  if (!to_timeval(timestamp, t, us)) return nullptr;
  std::tm tm;
  if (tz == Py_None) {
    if (!local_tm(t, tm)) return nullptr;
    const Fields f = fields_of(tm);
    // A local time read twice (the hour after a clock goes back) is the later reading when the
    // same local time was also reached max_fold seconds before.
    std::int64_t result, probe;
    if (!utc_to_seconds(f.y, f.m, f.d, f.hh, f.mm, f.ss, result)) return nullptr;
    if (!local(kEpochSeconds + t - kMaxFoldSeconds, probe)) return nullptr;
    int fold = 0;
    const std::int64_t transition = result - probe - kMaxFoldSeconds;
    if (transition < 0) {
      if (!local(kEpochSeconds + t + transition, probe)) return nullptr;
      if (probe == result) fold = 1;
    }
    return api->DateTime_FromDateAndTimeAndFold(f.y, f.m, f.d, f.hh, f.mm, f.ss, us, Py_None, fold,
                                                api->DateTimeType);
  }
  // An exact datetime.timezone: the UTC reading, then its offset added (timezone.fromutc).
  std::int64_t offset_us;
  if (!timezone_offset(tz, offset_us)) {
    Ref ts = Ref::steal(PyFloat_FromDouble(timestamp));
    if (!ts) return nullptr;
    Ref args = Ref::steal(PyTuple_Pack(2, ts.get(), tz));
    if (!args) return nullptr;
    return api->DateTime_FromTimestamp(reinterpret_cast<PyObject*>(api->DateTimeType), args.get(), nullptr);
  }
  return fixed_reading(api, t, us, tz, offset_us);
}

PyObject* fixed_from_timestamp(const PyDateTime_CAPI* api, double timestamp, PyObject* tz,
                               std::int64_t offset_us) {
  std::time_t t;
  int us;
  if (!to_timeval(timestamp, t, us)) return nullptr;
  return fixed_reading(api, t, us, tz, offset_us);
}

PyObject* utc_fields_with(const PyDateTime_CAPI* api, double timestamp, PyObject* tz) {
  std::time_t t;
  int us;
  if (!to_timeval(timestamp, t, us)) return nullptr;
  std::tm tm;
  if (!utc_tm(t, tm)) return nullptr;
  const Fields f = fields_of(tm);
  return api->DateTime_FromDateAndTime(f.y, f.m, f.d, f.hh, f.mm, f.ss, us, tz, api->DateTimeType);
}

bool reads_back(const PyDateTime_CAPI* api, double timestamp, PyObject* tz) {
  if (tz == Py_None || Py_TYPE(tz) == Py_TYPE(api->TimeZone_UTC))
    return static_cast<bool>(Ref::steal(from_timestamp(api, timestamp, tz)));
  Ref utc = Ref::steal(utc_fields_with(api, timestamp, tz));
  if (!utc) return false;
  PyObject* fromutc = name_fromutc();
  if (!fromutc) return false;
  return static_cast<bool>(Ref::steal(PyObject_CallMethodOneArg(tz, fromutc, utc.get())));
}

PyObject* fixed_zone(const PyDateTime_CAPI* api, std::int64_t seconds) {
  // timezone(timedelta(0)) is the UTC singleton.
  if (seconds == 0) return Py_NewRef(api->TimeZone_UTC);
  if (seconds % 60 == 0 && seconds > -kMaxFoldSeconds && seconds < kMaxFoldSeconds) [[likely]] {
    // Made once and kept while the interpreter lives: immutable objects, as the UTC singleton is.
    static OnceObject zones[2 * kZoneMinutes - 1];
    PyObject* z =
        zones[seconds / 60 + kZoneMinutes - 1].get([&] { return Ref::steal(new_fixed_zone(api, seconds)); });
    return Py_XNewRef(z);
  }
  return new_fixed_zone(api, seconds);
}

namespace {

PyObject* new_fixed_zone(const PyDateTime_CAPI* api, std::int64_t seconds) {
  const std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds - 1) / 86400) - 1;
  if (days < -999999999 || days > 999999999) {
    PyErr_Format(PyExc_OverflowError, "days=%lld; must have magnitude <= 999999999",
                 static_cast<long long>(days));
    return nullptr;
  }
  Ref delta = Ref::steal(api->Delta_FromDelta(
      static_cast<int>(days), static_cast<int>(seconds - days * 86400), 0, 1, api->DeltaType));
  if (!delta) return nullptr;
  return api->TimeZone_FromTimeZone(delta.get(), nullptr);
}

}  // namespace

double aware_timestamp(PyObject* dt, std::int64_t offset_us) noexcept {
  return microseconds_to_seconds((seconds_of(dt) - kEpochSeconds) * 1000000 +
                                 PyDateTime_DATE_GET_MICROSECOND(dt) - offset_us);
}

bool zone_timestamp(PyObject* dt, PyObject* tz, PyTypeObject* timedelta, double& out) {
  Ref offset = Ref::steal(zone_utcoffset(tz, dt));
  if (!offset) return false;
  PyObject* d = offset.get();
  if (d == Py_None) {
    PyErr_SetString(PyExc_TypeError, "can't subtract offset-naive and offset-aware datetimes");
    return false;
  }
  if (!PyObject_TypeCheck(d, timedelta)) {
    PyErr_Format(PyExc_TypeError, "tzinfo.utcoffset() must return None or timedelta, not '%.200s'",
                 Py_TYPE(d)->tp_name);
    return false;
  }
  const int days = PyDateTime_DELTA_GET_DAYS(d);
  if ((days == -1 && PyDateTime_DELTA_GET_SECONDS(d) == 0 && PyDateTime_DELTA_GET_MICROSECONDS(d) < 1) ||
      days < -1 || days >= 1) {
    PyErr_Format(PyExc_ValueError,
                 "offset must be a timedelta strictly between -timedelta(hours=24) and "
                 "timedelta(hours=24), not %R.",
                 d);
    return false;
  }
  out = aware_timestamp(
      dt, (static_cast<std::int64_t>(days) * 86400 + PyDateTime_DELTA_GET_SECONDS(d)) * 1000000 +
              PyDateTime_DELTA_GET_MICROSECONDS(d));
  return true;
}

namespace {

// tz.<name>(arg). For an exact zoneinfo.ZoneInfo whose class no instance can override (immutable,
// without instance dictionaries), through the class's method, found once per interpreter and kept in
// `slot` (None when the class is not such a class).
PyObject* call_zone_method(PyObject* tz, OnceObject& slot, PyObject* (*name)(), PyObject* arg) {
  PyObject* zone_info = class_zone_info();
  if (!zone_info) PyErr_Clear();
  if (zone_info && reinterpret_cast<PyObject*>(Py_TYPE(tz)) == zone_info) [[likely]] {
    PyObject* method = slot.get([&] {
      auto* t = reinterpret_cast<PyTypeObject*>(zone_info);
      PyObject* n = name();
      if (!n) return Ref();
      if (!PyType_HasFeature(t, Py_TPFLAGS_IMMUTABLETYPE) || t->tp_dictoffset != 0)
        return Ref::borrow(Py_None);
      return Ref::steal(PyObject_GetAttr(zone_info, n));
    });
    if (method && method != Py_None) [[likely]] {
      PyObject* args[] = {tz, arg};
      return PyObject_Vectorcall(method, args, 2, nullptr);
    }
    if (!method) PyErr_Clear();
  }
  PyObject* n = name();
  if (!n) return nullptr;
  return PyObject_CallMethodOneArg(tz, n, arg);
}

#ifndef Py_GIL_DISABLED
// The zones that zoneinfo.ZoneInfo(key) gave, by key, for the main interpreter, and the dictionary of
// zoneinfo's cache of the zones it made (a WeakValueDictionary's `data`, key to a weak reference),
// which ZoneInfo(key) consults: it returns the zone that the dictionary maps the key to, from its
// dictionary or from its small cache of recent zones, which never holds another. A zone is remembered
// only when the dictionary maps its key to it, and the remembered zones are used only while the
// dictionary is unchanged since: a watcher of the dictionary drops them at its first change (a new
// zone, ZoneInfo.clear_cache()). Everything here is read and written with the interpreter lock held.
struct ZoneCache {
  struct Entry {
    Ref key;   // an exact str of ASCII
    Ref zone;  // what ZoneInfo(key) returned
  };
  static constexpr unsigned kEntries = 16;
  bool looked = false;           // whether `made` was looked for
  Ref made;                      // the dictionary, watched, or null when it was not found or watched
  bool changed = false;          // whether the dictionary changed since the entries were checked
  Entry entries[kEntries] = {};  // the first null key ends them
  unsigned replace = 0;          // where a key goes once every entry is taken

  // Whether the dictionary maps `key` to `zone` now.
  bool current(PyObject* key, PyObject* zone) const noexcept {
    Ref ref;
    if (PyDict_GetItemRef(made.get(), key, ref.out()) <= 0 || !PyWeakref_Check(ref.get())) {
      PyErr_Clear();
      return false;
    }
    Ref referent;
    if (PyWeakref_GetRef(ref.get(), referent.out()) < 0) {
      PyErr_Clear();
      return false;
    }
    return referent.get() == zone;
  }
};

// Never destroyed: its references are the interpreter's until it ends.
ZoneCache& zone_cache() {
  static ZoneCache* c = new ZoneCache;
  return *c;
}

// Run when the interpreter has finalized (its objects gone): the cache lets go of what it held
// without touching it, so that an interpreter initialized again in the same process starts afresh.
void forget_zones() {
  ZoneCache& c = zone_cache();
  (void)c.made.release();
  for (ZoneCache::Entry& e : c.entries) {
    (void)e.key.release();
    (void)e.zone.release();
  }
  c.looked = c.changed = false;
  c.replace = 0;
}

bool same_ascii(PyObject* a, PyObject* b) noexcept {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  return PyUnicode_GET_LENGTH(b) == n && PyUnicode_IS_COMPACT_ASCII(b) &&
         std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(n)) == 0;
}

bool main_interpreter() noexcept { return PyInterpreterState_Get() == PyInterpreterState_Main(); }

// Called before every change of the watched dictionary (and before its end, which cannot come while
// it is held here).
int zone_dictionary_changes(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) {
  ZoneCache& c = zone_cache();
  if (dict == c.made.get()) c.changed = true;
  return 0;
}

// The `data` of the one WeakValueDictionary among what zoneinfo's extension module holds (its state:
// the class, its imports, its caches), found from the module's own traversal as the collector finds
// it, and watched; or null. Anything unexpected leaves the cache unused.
Ref find_zone_dictionary(PyObject* zone_info) {
  PyObject* module = PyType_GetModule(reinterpret_cast<PyTypeObject*>(zone_info));
  Ref weak_dict_type = Ref::steal(PyImport_ImportModuleAttrString("weakref", "WeakValueDictionary"));
  if (!module || !weak_dict_type || !Py_TYPE(module)->tp_traverse) return Ref();
  struct Found {
    PyObject* type;
    PyObject* one = nullptr;
    int count = 0;
  } found{weak_dict_type.get()};
  Py_TYPE(module)->tp_traverse(
      module,
      [](PyObject* o, void* arg) {
        auto* f = static_cast<Found*>(arg);
        if (o && reinterpret_cast<PyObject*>(Py_TYPE(o)) == f->type) {
          f->one = o;
          ++f->count;
        }
        return 0;
      },
      &found);
  if (found.count != 1) return Ref();
  Ref data = Ref::steal(PyObject_GetAttrString(found.one, "data"));
  if (!data || !PyDict_CheckExact(data.get())) return Ref();
  const int watcher = PyDict_AddWatcher(zone_dictionary_changes);
  if (watcher < 0 || PyDict_Watch(watcher, data.get()) < 0) return Ref();
  return data;
}
#endif

}  // namespace

PyObject* cached_zone(PyObject* key) noexcept {
#ifndef Py_GIL_DISABLED
  ZoneCache& c = zone_cache();
  if (!c.made || !PyUnicode_CheckExact(key) || !PyUnicode_IS_COMPACT_ASCII(key) || !main_interpreter())
    return nullptr;
  if (c.changed) return nullptr;
  for (const ZoneCache::Entry& e : c.entries) {
    if (!e.key) break;
    if (same_ascii(key, e.key.get())) return e.zone.get();
  }
#else
  (void)key;
#endif
  return nullptr;
}

void remember_zone(PyObject* key, PyObject* zone) noexcept {
#ifndef Py_GIL_DISABLED
  ZoneCache& c = zone_cache();
  PyObject* zone_info = class_zone_info();
  if (!zone_info) {
    PyErr_Clear();
    return;
  }
  if (reinterpret_cast<PyObject*>(Py_TYPE(zone)) != zone_info || !PyUnicode_CheckExact(key) ||
      !PyUnicode_IS_COMPACT_ASCII(key) || !main_interpreter())
    return;
  if (!c.looked) {
    c.looked = true;
    if (Py_AtExit(forget_zones) < 0) return;  // no room for the hook: no cache either
    c.made = find_zone_dictionary(zone_info);
    PyErr_Clear();
  }
  if (!c.made) return;
  if (c.changed) {
    // What was remembered before the change is checked again as it is asked for.
    for (ZoneCache::Entry& e : c.entries) e = ZoneCache::Entry{};
    c.replace = 0;
    c.changed = false;
  }
  if (!c.current(key, zone)) return;
  ZoneCache::Entry* slot = nullptr;
  for (ZoneCache::Entry& e : c.entries) {
    if (!e.key || same_ascii(key, e.key.get())) {
      slot = &e;
      break;
    }
  }
  if (!slot) {
    slot = &c.entries[c.replace];
    c.replace = (c.replace + 1) % ZoneCache::kEntries;
  }
  slot->key = Ref::borrow(key);
  slot->zone = Ref::borrow(zone);
#else
  (void)key;
  (void)zone;
#endif
}

PyObject* zone_fromutc(PyObject* tz, PyObject* dt) {
  static OnceObject method;
  return call_zone_method(tz, method, name_fromutc, dt);
}

PyObject* zone_utcoffset(PyObject* tz, PyObject* dt) {
  static OnceObject method;
  return call_zone_method(tz, method, name_utcoffset, dt);
}

bool is_zone_info(PyTypeObject* t) {
  if (std::strcmp(t->tp_name, "zoneinfo.ZoneInfo") != 0) return false;
  PyObject* zone_info = class_zone_info();
  if (!zone_info) {
    PyErr_Clear();
    return false;
  }
  return t == reinterpret_cast<PyTypeObject*>(zone_info);
}

}  // namespace date_time

}  // namespace travix
