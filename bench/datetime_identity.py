"""Date-times packed and unpacked by travix against the interpreter's own methods.

    PYTHONPATH=build/bench:python python3 bench/datetime_identity.py [--count N] [--seed S] [--zone TZ ...]

The format names the methods: a date-time is written with its timestamp() and, for a fixed offset,
its zone's utcoffset(None), and read back with datetime.fromtimestamp(timestamp, tz). travix computes
them itself where it can; this checks, for random instants, that it writes exactly the stream built
from what the methods return (or refuses, with its OverflowError, a date-time whose timestamp
fromtimestamp cannot read back) and reads back exactly what fromtimestamp returns (value, fold, zone
object, or the same exception class and message), under every TZ given (the naive ones are local
time). Instants are drawn uniformly over years 1 to 9999, around the DST transitions of the zones,
and at the ends of the range. tests/test_datetime_fast.py runs a bounded count; this script the long
runs (a few million).
"""

from __future__ import annotations

import argparse
import datetime
import os
import random
import struct
import sys
import time
import zoneinfo
from collections.abc import Iterator

import travix

ZONES = ("America/New_York", "Europe/Paris", "Australia/Lord_Howe", "Asia/Kolkata", "America/St_Johns",
         "Pacific/Apia", "Europe/Dublin", "UTC")
LIMIT = 2**51
MIN_TS = datetime.datetime(1, 1, 1, tzinfo=datetime.UTC).timestamp()
MAX_TS = datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=datetime.UTC).timestamp()


def set_tz(name: str) -> None:
    os.environ["TZ"] = name
    time.tzset()


def outcome(fn, *args):
    """The value, or the exception's class and message."""
    try:
        return ("ok", fn(*args))
    except Exception as e:  # noqa: BLE001 - the class and message are what is compared
        return ("raised", type(e), str(e))


def transitions(zone: str) -> list[float]:
    """UTC instants near which the zone's offset changes, found hour by hour in a few years."""
    tz = zoneinfo.ZoneInfo(zone)
    found = []
    for year in (1900, 1970, 2000, 2026, 2037, 2100):
        t = datetime.datetime(year, 1, 1, tzinfo=datetime.UTC)
        prev = t.astimezone(tz).utcoffset()
        for _ in range(366 * 24):
            t += datetime.timedelta(hours=1)
            off = t.astimezone(tz).utcoffset()
            if off != prev:
                found.append(t.timestamp())
            prev = off
    return found


def halfway(whole: float, micros: int) -> float:
    """whole + (micros + 0.5) microseconds, as near as a double gets."""
    return whole + (micros + 0.5) / 1e6


def instants(rng: random.Random, n: int, near: list[float]) -> Iterator[float]:
    """Timestamps: the ends of the range, around transitions and uniform; with and without
    fractions of a second, some exactly halfway between two microseconds."""
    ends = [MIN_TS, MAX_TS, MIN_TS + 86400, MAX_TS - 86400, 0.0, -1.0, 1e-7, -0.5e-6, 2**31, -(2**31),
            253402300800.0, -62135596801.0, 1e20, -1e20, float("inf"), float("nan"), 2.0**52, -(2.0**52),
            2.0**52 - 0.5, -(2.0**52) + 0.5, MAX_TS + 0.9999995, MIN_TS - 0.0000005]
    # Fractions whose microseconds are a tie in the double arithmetic (rounded to even), on both
    # sides of the epoch and of a carry into the next second.
    ends += [halfway(w, m) for w in (0.0, -1.0, 1.0, 86399.0, -86401.0) for m in (0, 1, 2, 499999, 999999)]
    yield from ends
    for i in range(n):
        r = rng.random()
        if r < 0.4 and near:
            t = rng.choice(near) + rng.uniform(-2 * 86400, 2 * 86400)
            t = float(round(t)) if rng.random() < 0.5 else t
        elif r < 0.5:
            t = rng.choice((MIN_TS, MAX_TS)) + rng.uniform(-2 * 86400, 2 * 86400)
        else:
            t = rng.uniform(MIN_TS, MAX_TS)
        if i % 7 == 0:
            t = int(t) + (rng.randrange(10**6) + 0.5) / 1e6
        yield t


def offset_seconds(rng: random.Random) -> int:
    """A whole number of seconds strictly within a day either side of UTC: whole minutes and quarter
    hours (the usual offsets), any second, and the ends."""
    r = rng.random()
    if r < 0.4:
        return rng.randrange(-95, 96) * 900
    if r < 0.7:
        return rng.randrange(-1439, 1440) * 60
    if r < 0.9:
        return rng.randrange(-86399, 86400)
    return rng.choice((0, 60, -60, 86340, -86340, 86399, -86399, 1, -1))


def fixed(seconds: int, micros: int = 0) -> datetime.timezone:
    return datetime.timezone(datetime.timedelta(seconds=seconds, microseconds=micros))


def datetimes(rng: random.Random, n: int, near: list[float], zone: str) -> Iterator[datetime.datetime]:
    """Date-times for the encoder: naive (local wall times, both folds), UTC, fixed offsets and the
    zone, built from the instants."""
    tzs = [datetime.UTC, datetime.timezone(datetime.timedelta(hours=5, minutes=30)),
           datetime.timezone(-datetime.timedelta(hours=23, minutes=59, microseconds=1)),
           datetime.timezone(datetime.timedelta(microseconds=1)), zoneinfo.ZoneInfo(zone), None]
    for t in instants(rng, n, near):
        try:
            u = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=t)
        except (OverflowError, ValueError):
            continue
        yield u.replace(fold=rng.randrange(2))
        tz = rng.choice(tzs)
        if tz is None:
            tz = fixed(offset_seconds(rng), rng.choice((0, 0, rng.randrange(-999999, 10**6))))
        yield u.replace(tzinfo=tz, fold=rng.randrange(2))


def expected_stream(dt: datetime.datetime) -> bytes:
    """The stream of a date-time at the top, from the interpreter's methods."""
    ts = dt.timestamp()
    if dt.tzinfo is None:
        return b"\x01\x1b" + travix.pack(ts, 1, 0, LIMIT, 0)[1:]
    key = getattr(dt.tzinfo, "key", None)
    if key is not None:
        return b"\x01\x1d" + travix.pack((ts, str(key)), 1, 0, LIMIT, 0)[2:]
    off = dt.tzinfo.utcoffset(None)
    return b"\x01\x1c" + travix.pack((ts, off.days * 86400 + off.seconds), 1, 0, LIMIT, 0)[2:]


def read_back_zone(dt: datetime.datetime):
    """The zone the reader gives the date-time's timestamp: local time (None), a fixed offset or the key's."""
    if dt.tzinfo is None:
        return None
    key = getattr(dt.tzinfo, "key", None)
    if key is not None:
        return zoneinfo.ZoneInfo(str(key))
    off = dt.tzinfo.utcoffset(None)
    return datetime.timezone(datetime.timedelta(seconds=off.days * 86400 + off.seconds))


def expected_pack(dt: datetime.datetime) -> bytes:
    """expected_stream(), or the OverflowError of a date-time whose timestamp cannot be read back."""
    stream = expected_stream(dt)
    ts = dt.timestamp()
    try:
        datetime.datetime.fromtimestamp(ts, read_back_zone(dt))
    except (ValueError, OverflowError, OSError) as e:
        where = " in local time (checked in this process's zone)" if dt.tzinfo is None else ""
        raise OverflowError(f"date-time out of range: {dt!r} is stored as the timestamp {ts!r}, which cannot be "
                            f"read back{where}: {e}") from None
    return stream


def check_pack(dt: datetime.datetime) -> str | None:
    want = outcome(expected_pack, dt)
    got = outcome(travix.pack, dt, 1, 0, LIMIT, 0)
    return None if want == got else f"pack({dt!r}): {got} != {want}"


def stream_for(ts: float, tz) -> bytes:
    raw = b"\x0c" + struct.pack(">d", ts)  # the 8-byte float form: any double
    if tz is None:
        return b"\x01\x1b" + raw
    if isinstance(tz, zoneinfo.ZoneInfo):
        return b"\x01\x1d" + raw + travix.pack(tz.key, 1, 0, 0, 0)[1:]
    off = tz.utcoffset(None)
    return b"\x01\x1c" + raw + travix.pack(off.days * 86400 + off.seconds, 1, 0, 0, 0)[1:]


def same_zone(a, b) -> bool:
    """The same zone object where fromtimestamp's is a shared one (UTC, a ZoneInfo), else an equal
    timezone of the same name."""
    if a is b:
        return True
    if b is datetime.UTC or isinstance(b, zoneinfo.ZoneInfo):
        return False
    return type(a) is type(b) is datetime.timezone and a == b and a.tzname(None) == b.tzname(None)


def same_datetime(a, b) -> bool:
    return (type(a) is type(b) and a == b and a.fold == b.fold and same_zone(a.tzinfo, b.tzinfo)
            and a.replace(tzinfo=None) == b.replace(tzinfo=None))


def check_unpack(ts: float, tz) -> str | None:
    want = outcome(datetime.datetime.fromtimestamp, ts, tz)
    got = outcome(lambda b: travix.unpack(b, 1, 0)[0], stream_for(ts, tz))
    if want[0] == got[0] == "ok":
        return None if same_datetime(want[1], got[1]) else f"unpack({ts!r}, {tz!r}): {got} != {want}"
    return None if want == got else f"unpack({ts!r}, {tz!r}): {got} != {want}"


def run(count: int, seed: int, zones: tuple[str, ...], stop_after: int = 10) -> tuple[int, list[str]]:
    """Checks about `count` date-times each way per zone; returns the number checked and the first
    differences."""
    rng = random.Random(seed)
    checked, bad = 0, []
    saved = os.environ.get("TZ")
    try:
        for zone in zones:
            set_tz(zone)
            near = transitions(zone)
            offsets = [None, datetime.UTC, datetime.timezone(datetime.timedelta(hours=-5)),
                       datetime.timezone(datetime.timedelta(hours=14)), zoneinfo.ZoneInfo(zone), "any"]
            for dt in datetimes(rng, count // 2, near, zone):
                checked += 1
                if (d := check_pack(dt)) and len(bad) < stop_after:
                    bad.append(f"TZ={zone} {d}")
            for ts in instants(rng, count, near):
                checked += 1
                tz = rng.choice(offsets)
                if tz == "any":
                    tz = fixed(offset_seconds(rng))
                if (d := check_unpack(ts, tz)) and len(bad) < stop_after:
                    bad.append(f"TZ={zone} {d}")
    finally:
        if saved is None:
            os.environ.pop("TZ", None)
        else:
            os.environ["TZ"] = saved
        time.tzset()
    return checked, bad


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--count", type=int, default=400_000, help="instants per zone and direction")
    ap.add_argument("--seed", type=int, default=17)
    ap.add_argument("--zone", action="append", help="TZ to run under (repeatable; default: eight zones)")
    args = ap.parse_args(argv)
    t0 = time.perf_counter()
    checked, bad = run(args.count, args.seed, tuple(args.zone or ZONES), stop_after=50)
    print(f"{checked:,} date-times checked in {time.perf_counter() - t0:.0f} s, {len(bad)} differences")
    for line in bad:
        print(" ", line)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
