"""Helpers shared by the tests: stream fragments built by hand, the one comparison of decoded values
that the whole suite uses, the share of Hypothesis examples of a pass, and how an internal failure
is told."""

import datetime
import os
import struct
import zoneinfo

import faults

# The sanitizer pass (tools/asan) runs each property on a share of its examples: there they serve to
# walk the code under the sanitizers, and the main pass runs all of them.
EXAMPLES_SHARE = float(os.environ.get("TRAVIX_EXAMPLES_SHARE", "1"))


def examples(n: int) -> int:
    """The number of Hypothesis examples for a property that takes `n` in the main pass."""
    return max(10, round(n * EXAMPLES_SHARE))


def internal_failure_type(exc: BaseException) -> bool:
    return type(exc).__name__ == "InternalFailureError" and type(exc).__bases__ == (BaseException,)


def varint(n: int) -> bytes:
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def read_varint(buf: bytes, at: int) -> tuple[int, int]:
    """The var_int that starts at `at`: its value and the number of bytes it takes."""
    value = 0
    for k, b in enumerate(buf[at:at + 10]):
        value |= (b & 0x7F) << (7 * k)
        if b < 0x80:
            return value, k + 1
    raise ValueError(f"no var_int at {at}")


def f64(x: float) -> bytes:
    """A `Float` item: the code and the 8 big-endian bytes."""
    return b"\x0c" + struct.pack(">d", x)


def text_item(t: str | bytes) -> bytes:
    """The shortest item of a text written in full: a short form up to 15 bytes, else sized. Bytes go
    in as they are, valid UTF-8 or not."""
    b = t.encode() if isinstance(t, str) else t
    return (bytes([40 + len(b)]) if 0 < len(b) <= 15 else b"\x0d" + varint(len(b))) + b


# The items that are one byte, by code, and their values: constants and the one-byte integers.
ONE_BYTE_VALUES = {0: None, 1: True, 2: False, 3: 0.0, 4: "", 5: [], 6: (), 7: set(), 8: {}, 9: 0, 18: b"", 60: 1000,
                   **dict(zip(range(61, 79), [*range(1, 14), 15, 20, 24, 50, 100]))}
# 255 distinct two-letter texts in their short form: after them the string cache is full.
CACHE_FILLERS = b"".join(b"\x2a" + bytes([65 + i // 26, 97 + i % 26]) for i in range(255))


def compressed(z: bytes) -> bytes:
    """A `CompressedString` item around the zlib stream `z`."""
    return b"\x28" + varint(len(z)) + z


# What building the objects of a well-formed stream may raise: unhashable members and keys, date-times
# whose timestamp, offset or zone this interpreter cannot represent.
BUILD_ERRORS = (TypeError, ValueError, OverflowError, OSError, zoneinfo.ZoneInfoNotFoundError)
# Items that read well and then cannot be built, each raising something else.
UNBUILDABLE = [
    b"\x11\x01\x51\x09\x00",  # {[0]: None}: unhashable key
    b"\x10\x02\x09\x52\x09\x09",  # {0, [0, 0]}: unhashable member
    b"\x10\x01\x38\x09\x05",  # {(0, [])}
    b"\x1b\x0c" + struct.pack(">d", 1e300),  # timestamp out of range
    b"\x1b\x0c" + struct.pack(">d", float("nan")),
    b"\x1c\x03\x0a\x80\xa3\x05",  # offset of a whole day (86400)
    b"\x1d\x03\x2dNo/Zo",  # unknown zone
    b"\x1d\x03\x2b../",  # a key that escapes the zone directory
]
# How a compressed text that does not inflate is reported (OSError) by the decoder and the explainer.
INFLATE_TEXTS = tuple(f.decoder for f in faults.FAULTS if f.kind == "Os")


def _zone(tz):
    if tz is None:
        return None
    if type(tz) is datetime.timezone:
        return ("timezone", tz.utcoffset(None), tz.tzname(None))
    # Any other zone (zoneinfo's are cached per key) must be the very same object.
    return (type(tz).__qualname__, tz)


def exact(v):
    """A comparable form of a value that differs whenever two values differ in anything observable but
    object identity: exact types (bool against int, list against tuple), float bits (-0.0, NaN
    payloads), order of items and keys, and for date-times the wall time, `fold`, the zone (the same
    zoneinfo object, a `datetime.timezone` of the same offset and name) and the UTC offset. Equal
    instants in other zones or folds are different values."""
    t = type(v)
    if t is float:
        return ("float", struct.pack(">d", v))
    if t is list or t is tuple:
        return (t.__name__, tuple(exact(x) for x in v))
    if t is dict:
        return ("dict", tuple((exact(k), exact(x)) for k, x in v.items()))
    if t is set or t is frozenset:
        # Iteration order follows hashes (and NaN hashes by identity): compare the members sorted.
        return (t.__name__, tuple(sorted((exact(x) for x in v), key=repr)))
    if t is datetime.datetime:
        return ("datetime", v.replace(tzinfo=None, fold=0), v.fold, _zone(v.tzinfo), v.utcoffset())
    return (t.__name__, v)


class Index:
    """An integer argument given through __index__."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class FailingSequence:
    """A sequence of three ints whose second item raises KeyError."""

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i == 1:
            raise KeyError("boom")
        return 5


def shared_unpack(buffer, offset=1, max_depth=0):
    """The companion's reading of a stream (shared texts, short keys from the key cache) in the shape of
    travix.unpack: (value, end), or the exception travix raises, which pytravix.DecodeError carries as
    its cause. Only for a stream that starts at offset 1 and a limit of 0 or more, as the companion
    reads them."""
    import pytravix

    assert offset == 1 and max_depth >= 0
    try:
        value = pytravix.loads(bytes(buffer), max_depth=max_depth)
    except pytravix.DecodeError as exc:
        raise exc.__cause__ from None
    return value, len(buffer)
