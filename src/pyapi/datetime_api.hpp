// The datetime module's C interface, imported once per process on first use, and the date-time
// arithmetic of the datetime module itself for the cases where travix computes what a method of a
// datetime would return: the same calendar, the same calls of the C library's time functions, the
// same rounding and the same exceptions, so that the results cannot be told apart.
#pragma once

#include "pyapi/pyref.hpp"

#include <datetime.h>

#include <cstdint>

namespace travix {

// The interface, or null with the import's exception set.
const PyDateTime_CAPI* datetime_api();

namespace date_time {

inline constexpr int kMaxOrdinal = 3652059;                      // 9999-12-31
inline constexpr std::int64_t kEpochSeconds = 719163LL * 86400;  // 1970-01-01 in seconds from day 0

constexpr bool is_leap(int y) noexcept { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Day number of a date, 0001-01-01 being day 1 (the proleptic Gregorian ordinal).
constexpr int ymd_to_ord(int y, int m, int d) noexcept {
  constexpr int before[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int py = y - 1;
  return py * 365 + py / 4 - py / 100 + py / 400 + before[m] + (m > 2 && is_leap(y)) + d;
}

// The date of an ordinal in 1..kMaxOrdinal.
void ord_to_ymd(int ordinal, int& y, int& m, int& d) noexcept;

// n / 10^6 rounded to the nearest double (ties to even): what dividing the two Python ints gives.
double microseconds_to_seconds(std::int64_t n) noexcept;

// The fields of a datetime as seconds from day 0 (ordinal * 86400 + time of day), microseconds apart.
std::int64_t seconds_of(PyObject* dt) noexcept;

// dt.timestamp() of a naive datetime, read in local time as the datetime module reads it (the
// earlier or later of two readings by its fold, a time in a gap moved by the gap); false with the
// module's exception set.
bool local_timestamp(PyObject* dt, double& out);

// The offset of an exact datetime.timezone in microseconds, read from the object (no Python code
// runs); false where the object's layout is not known to this build.
bool timezone_offset(PyObject* tz, std::int64_t& offset_us) noexcept;

// dt.timestamp() of an aware datetime whose zone gives it `offset_us`: the difference from the epoch
// in microseconds, divided as Python ints divide.
double aware_timestamp(PyObject* dt, std::int64_t offset_us) noexcept;

// dt.timestamp() of a datetime in a zone whose utcoffset() is not the datetime module's (a
// zoneinfo.ZoneInfo): the zone's utcoffset(dt) (zone_utcoffset()), checked as the datetime module
// checks it (its exceptions and messages), then aware_timestamp(); false with the exception set.
// `timedelta`: the datetime module's timedelta type.
bool zone_timestamp(PyObject* dt, PyObject* tz, PyTypeObject* timedelta, double& out);

// zoneinfo.ZoneInfo(key) for a key that the call gave a zone for before, found without the call and so
// without running Python code: the object that the call would return now (zoneinfo's own cache maps
// the key to it), borrowed and kept alive here; null when it is not known so (a key not seen, a zone
// cache cleared since, a sub-interpreter, a free-threaded build). `key` is a str.
PyObject* cached_zone(PyObject* key) noexcept;

// Remembers `zone`, which zoneinfo.ZoneInfo(key) has just returned, for cached_zone(); a zone that
// cannot be remembered exactly is left out, and nothing fails.
void remember_zone(PyObject* key, PyObject* zone) noexcept;

// tz.fromutc(dt) and tz.utcoffset(dt): for an exact zoneinfo.ZoneInfo (an immutable class whose
// instances have no attributes of their own) through the class's method found once, else by name.
PyObject* zone_fromutc(PyObject* tz, PyObject* dt);
PyObject* zone_utcoffset(PyObject* tz, PyObject* dt);

// Whether `t` is zoneinfo.ZoneInfo itself; the name is compared first, so that no other zone class
// makes zoneinfo be imported.
bool is_zone_info(PyTypeObject* t);

// datetime.fromtimestamp(timestamp, tz) for tz None (local time, with its fold) or an exact
// datetime.timezone, through the same steps as the datetime module: the same C library calls, checks
// and exceptions. New reference, or null with the exception set.
PyObject* from_timestamp(const PyDateTime_CAPI* api, double timestamp, PyObject* tz);

// datetime.fromtimestamp(timestamp, tz) for a zone made by fixed_zone(), which is `offset_us` east of
// UTC: the same as from_timestamp() for it, without reading the offset from the zone.
PyObject* fixed_from_timestamp(const PyDateTime_CAPI* api, double timestamp, PyObject* tz,
                               std::int64_t offset_us);

// The datetime at `timestamp` in UTC with `tz` attached, as fromtimestamp makes it before it calls
// tz.fromutc(); null with the exception set.
PyObject* utc_fields_with(const PyDateTime_CAPI* api, double timestamp, PyObject* tz);

// Timestamps whose reading stays inside years 1..9999 in any zone: more than three days from either
// end of the range (a zone's offset is less than a day, and the local reading looks a day back for
// a fold). Only the others can fail to be read back.
inline constexpr double kFirstSafe = -62135596800.0 + 3 * 86400;  // 0001-01-04 UTC
inline constexpr double kLastSafe = 253402300800.0 - 3 * 86400;   // 9999-12-29 UTC
inline bool surely_read_back(double timestamp) noexcept {
  return timestamp >= kFirstSafe && timestamp <= kLastSafe;
}

// Whether fromtimestamp(timestamp, tz) succeeds as the decoder computes it, for tz None (local time),
// an exact datetime.timezone or a zone (its fromutc()); false with the decoder's exception set.
bool reads_back(const PyDateTime_CAPI* api, double timestamp, PyObject* tz);

// The zone the decoder makes of a whole number of seconds east of UTC, as datetime.timezone; null with
// the exception set. The zones of whole minutes are made once and shared in the main interpreter
// (immutable objects, as the UTC singleton that stands for 0).
PyObject* fixed_zone(const PyDateTime_CAPI* api, std::int64_t seconds);

}  // namespace date_time

}  // namespace travix
