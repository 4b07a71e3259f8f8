"""No reference or memory leaks: thousands of succeeding and failing calls must leave memory where it
was. Each row of CASES is one call, run over and over; every entry point of travix and of the
companion's private extension (pytravix._fast) has rows, on its way to a result and on every kind of
way out: the module's own errors, the interpreter's, and exceptions raised by Python code it calls.

On a debug interpreter (tools/leakcheck) the interpreter's total reference count is checked: it sees
an extra reference to an object that stays alive anyway (a cached zone, an interned name, the caller's
str), which no memory measure can. On a release one, the memory that tracemalloc sees."""

import collections
import dataclasses
import datetime
import decimal
import enum
import gc
import io
import math
import os
import sys
import tracemalloc
import uuid
import zlib
import zoneinfo
from dataclasses import dataclass, field
from typing import Annotated, Callable, Literal, NotRequired, TypedDict

import pytest

import travix
from pytravix import _fast
from streams import CACHE_FILLERS, FailingSequence, Index, compressed, f64, text_item, varint

ROUNDS = 1000
WARMUP = 100
INTERNAL = "InternalFailureError"  # not importable: named by its class name


@dataclass(frozen=True)
class LeakCase:
    id: str
    call: Callable[["Env"], object]  # runs the operation once
    raises: type | str | None = None  # the exception every call must raise (INTERNAL by name)


class Env:
    """Resources shared by the cases: descriptors of files with given contents, opened once."""

    def __init__(self, directory):
        self.directory = directory
        self.fds = {}
        self.dir_fd = os.open(directory, os.O_RDONLY)

    def fd(self, data: bytes) -> int:
        if data not in self.fds:
            path = self.directory / f"f{len(self.fds)}"
            path.write_bytes(data)
            self.fds[data] = os.open(path, os.O_RDONLY)
        return self.fds[data]

    def close(self):
        for fd in [*self.fds.values(), self.dir_fd]:
            os.close(fd)


def raised_by(fn):
    """The class of what fn raises: the interpreter's own answer where the module defers to it."""
    try:
        fn()
    except Exception as e:
        return type(e)
    raise AssertionError("nothing raised")


# Streams ---------------------------------------------------------------------------------------------

# A stream touching every kind of node: containers, the three caches, texts of every storage class,
# bytes, floats, compressed text and the three date-times.
RICH = (
    b"\x00\x11\x07"
    b"\x2dhello\x5a\x09\x3d\x0a\x80\x80\x01\x27\x00\x0b\x05\x15\x0f\x26\x00\x0c" + f64(1e100)[1:]
    + b"\x24\x00\x01"
    b"\x25\x00\x39\x2a\xc3\xa9\x2b\xe2\x82\xac\x2c\xf0\x9f\x98\x80\x13\x03abc\x12"
    b"\x29k" + compressed(zlib.compress("ünïcödé".encode() * 20))
    + b"\x29s\x10\x03\x3d\x3e\x38\x3d\x3e"
    b"\x29d\x53\x1b\x15\x0f\x1c\x03\x0b\xd0\x8c\x01\x1d\x03\x2bUTC"
    b"\x29e\x08"
)
# Keys repeated past the full string cache: the shared-text reader hands out one str for them.
SHARED_TEXTS = (b"\x01\x0e" + varint(259) + CACHE_FILLERS
                + b"".join(b"\x11\x01" + text_item(t) + b"\x3d" for t in ("id", "naïve key of some length",
                                                                         "€uro", "id")))
UNHASHABLE = b"\x00\x53\x2dhello\x52\x09\x09\x10\x02\x09\x05"
HUGE_TIMESTAMP = b"\x01\x52\x2dhello\x11\x02\x29a\x25\x00\x29b\x52\x25\x00\x1b" + f64(1e300)
BAD_UTF8 = b"\x00\x52\x2dhello\x2b\xe2\x82A"
BAD_DEFLATE = b"\x00\x52\x2dhello\x28\x06" + zlib.compress(b"x" * 100)[:6]
LONG_TRACE = b"\x0e" + varint(600) + b"\x2a\xc3\xa9" + b"\x25\x00" * 599  # some 40 KB of trace


def unpack(buffer, offset=1, max_depth=0, reader=travix.unpack):
    return lambda env: reader(buffer, offset, max_depth)


def unpackf(data, offset=1, max_depth=0, reader=travix.unpackf):
    return lambda env: reader(env.fd(data), offset, max_depth)


# Values ----------------------------------------------------------------------------------------------


class PyZone(datetime.tzinfo):
    """A zone written in Python: what its methods return or raise is up to the case."""

    def __init__(self, offset=datetime.timedelta(hours=2), error=None, action=None):
        self.offset = offset
        self.error = error  # a class: an exception raised again would grow its traceback every call
        self.action = action

    def utcoffset(self, dt):
        if self.action is not None:
            self.action()
        if self.error is not None and dt is None:
            raise self.error("zone")
        return self.offset

    def dst(self, dt):
        return None


PARIS = zoneinfo.ZoneInfo("Europe/Paris")
RICH_VALUE = {
    "ints": [0, 1, 14, 15, 16384, 16384, -16384, -(2**62), 2**63 - 1],
    "floats": [0.0, -0.0, 1.5, 1.5, 1e100, -2.5e-7, math.inf, math.nan, 123456.789],
    "texts": ["", "a", "é", "€uro", "😀" * 4, "key", "key", "x" * 300, "ünïcödé" * 20, "z" * 251],
    "bytes": [b"", b"\x00\xff" * 10],
    "containers": ({1, "s", (2, b"t")}, [[[]]], (), set(), {}, tuple(range(7))),
    "times": [datetime.datetime(2020, 1, 1, tzinfo=PARIS), datetime.datetime(2020, 1, 1, tzinfo=PARIS),
              datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=-5))),
              datetime.datetime(2020, 1, 1, 12, 30), datetime.datetime(2020, 1, 1, tzinfo=PyZone())],
    (1, "key"): None,
}
BIG_VALUE = [RICH_VALUE, b"y" * 9000]  # a chunk of the buffer, then a payload longer than the buffer


def changed_while_written():
    data = [1, None, 3, 4]
    data[1] = datetime.datetime(2000, 1, 1, tzinfo=PyZone(action=data.clear))
    return data


def pack(value, max_depth=0, float_limit=1000.0, string_length_limit=16):
    return lambda env: travix.pack(value, 1, max_depth, float_limit, string_length_limit)


# File objects ----------------------------------------------------------------------------------------


class Writer:
    """A file object in Python; `take` decides what each write() returns or raises."""

    def __init__(self, take=len):
        self.take = take

    def write(self, chunk):
        return self.take(chunk)

    def flush(self):
        pass


class WriteOnly:
    def write(self, chunk):
        return len(chunk)


def refuse(chunk):
    raise BrokenPipeError("gone")


def packf(make_file, value, float_limit=1000.0, string_length_limit=16):
    return lambda env: travix.packf(make_file(), value, 1, 0, float_limit, string_length_limit)


def explain(data, make_file=io.StringIO, offset=1):
    return lambda env: travix.explain(env.fd(data), make_file(), offset, 0)


# Arguments -------------------------------------------------------------------------------------------


CASES = [
    # unpack, unpackf and the shared-text reader
    LeakCase("unpack-rich", unpack(RICH)),
    LeakCase("unpack-bytearray", unpack(bytearray(RICH))),
    LeakCase("unpack-list", unpack(list(RICH))),
    LeakCase("unpack-list-of-ints", unpack(b"\x00\x0e" + varint(300) + b"\x3d" * 300)),
    LeakCase("unpack-deep", unpack(b"\x00" + b"\x51" * 500 + b"\x09")),
    LeakCase("unpack-shared-texts", unpack(SHARED_TEXTS)),
    LeakCase("unpack-trailing", unpack(RICH + b"\x00"), ValueError),
    LeakCase("unpack-truncated", unpack(RICH[:-3]), ValueError),
    LeakCase("unpack-depth", unpack(RICH, 1, 2), ValueError),
    LeakCase("unpack-cache-miss", unpack(b"\x00\x53\x2dhello\x0e\x00\x25\x03"), ValueError),
    LeakCase("unpack-bad-utf8", unpack(BAD_UTF8), UnicodeDecodeError),
    LeakCase("unpack-bad-deflate", unpack(BAD_DEFLATE), OSError),
    LeakCase("unpack-unhashable-late", unpack(UNHASHABLE), TypeError),
    LeakCase("unpack-unhashable-key", unpack(b"\x00\x11\x02\x29a\x2dhello\x05\x09"), TypeError),
    LeakCase("unpack-unhashable-deep", unpack(b"\x00" + b"\x52\x2dhello" * 500 + b"\x10\x01\x05"), TypeError),
    # A building failure early and the stream malformed later: nothing was built.
    LeakCase("unpack-unhashable-then-cut", unpack(b"\x01\x53\x11\x01\x51\x09\x00\x2dhello"), ValueError),
    LeakCase("unpack-unhashable-in-short-list", unpack(b"\x01\x0e\x05\x10\x01\x05" + b"\x09" * 3), ValueError),
    LeakCase("unpack-zones-in-lists",
             unpack(travix.pack([[(datetime.datetime(2020, 1, 1, tzinfo=PARIS), [1]), 2],
                                 (datetime.datetime(2020, 1, 1), [3])], 1, 0, 0.0, 0))),
    LeakCase("unpack-zone-then-trailing", unpack(b"\x01\x52\x1d\x03\x2bUTC\x09\x00"), ValueError),
    LeakCase("unpack-zone-and-text", unpack(b"\x01\x52\x1d\x03\x2bUTC\x2dhello")),
    LeakCase("unpack-huge-timestamp", unpack(HUGE_TIMESTAMP),
             raised_by(lambda: datetime.datetime.fromtimestamp(1e300))),
    LeakCase("unpack-huge-timestamp-then-cut", unpack(b"\x01\x53" + HUGE_TIMESTAMP[2:]), ValueError),
    LeakCase("unpack-bad-offset", unpack(b"\x00\x52\x2dhello\x1c\x03\x0a" + varint(86400)), ValueError),
    LeakCase("unpack-unknown-zone", unpack(b"\x00\x52\x2dhello\x1d\x03\x2dNoZon"), zoneinfo.ZoneInfoNotFoundError),
    LeakCase("unpack-nan-timestamp", unpack(b"\x00\x52\x2dhello\x1b" + f64(math.nan)), ValueError),
    LeakCase("unpack-bad-argument", lambda env: travix.unpack("text", 0, 0), TypeError),
    LeakCase("unpack-failing-sequence", lambda env: travix.unpack(FailingSequence(), 0, 0), KeyError),
    LeakCase("unpackf-rich", unpackf(RICH)),
    LeakCase("unpackf-empty-file", unpackf(b""), ValueError),
    LeakCase("unpackf-truncated", unpackf(RICH[:-1]), ValueError),
    LeakCase("unpackf-unhashable", unpackf(UNHASHABLE), TypeError),
    LeakCase("unpackf-bad-descriptor", lambda env: travix.unpackf(1_000_000, 1, 0), OSError),
    LeakCase("unpackf-directory", lambda env: travix.unpackf(env.dir_fd, 1, 0), IsADirectoryError),
    # the companion's reading: shared texts, short keys from the key cache
    LeakCase("companion-loads-shared-texts", lambda env: _fast.loads(SHARED_TEXTS)),
    LeakCase("companion-loads-memoryview", lambda env: _fast.loads(memoryview(SHARED_TEXTS))),
    LeakCase("companion-loads-shared-truncated", lambda env: _fast.loads(SHARED_TEXTS[:-1]), _fast.DecodeError),
    LeakCase("companion-loads-unhashable", lambda env: _fast.loads(UNHASHABLE), _fast.DecodeError),
    LeakCase("companion-loads-huge-timestamp", lambda env: _fast.loads(HUGE_TIMESTAMP), _fast.DecodeError),
    # pack
    LeakCase("pack-rich", pack(RICH_VALUE)),
    LeakCase("pack-rich-full-floats", pack(RICH_VALUE, float_limit=0.0, string_length_limit=0)),
    LeakCase("pack-big", pack(BIG_VALUE)),
    LeakCase("pack-unsupported-deep", pack({"a": [1, "a" * 30, {"price": frozenset()}]}), AttributeError),
    LeakCase("pack-unsupported-key", pack({"ok": 1, frozenset(): 2}), AttributeError),
    LeakCase("pack-depth", pack([[[1]]], max_depth=2), ValueError),
    LeakCase("pack-int-min", pack({"a": -(2**63)}), OverflowError),
    LeakCase("pack-int-huge", pack({"a": [1, 2**70]}), OverflowError),
    LeakCase("pack-surrogate", pack({"a", "\udc00"}), UnicodeEncodeError),
    LeakCase("pack-zone-raises", pack({"k": [datetime.datetime(2000, 1, 1, tzinfo=PyZone(error=KeyError))]}),
             INTERNAL),
    LeakCase("pack-zone-offset-not-timedelta", pack([datetime.datetime(2000, 1, 1, tzinfo=PyZone(offset=5))]),
             TypeError),
    LeakCase("pack-date-time-not-read-back",
             pack({"k": [datetime.datetime(9999, 12, 31, 23, tzinfo=datetime.timezone(datetime.timedelta(hours=-2)))]}),
             OverflowError),
    LeakCase("pack-zone-key-not-read-back",
             pack([datetime.datetime(9999, 12, 31, 23, tzinfo=zoneinfo.ZoneInfo("America/Adak"))]), OverflowError),
    LeakCase("pack-date-times-near-the-ends",
             pack([datetime.datetime(9999, 12, 31, 23, 59, 59, tzinfo=zoneinfo.ZoneInfo("UTC")),
                   datetime.datetime(9999, 12, 30), datetime.datetime(1, 1, 1, 12, tzinfo=PyZone())])),
    LeakCase("pack-changed-while-written", lambda env: travix.pack(changed_while_written(), 1, 0, 0.0, 0),
             INTERNAL),
    # Texts cached before the first Python code of the walk (more than are kept in place) are held from then on.
    LeakCase("pack-texts-then-python-zone",
             pack({**{f"key{i}": f"text {i}" for i in range(20)}, "at": datetime.datetime(2000, 1, 1, tzinfo=PyZone())})),
    LeakCase("pack-bad-argument", lambda env: travix.pack(None, 256, 0, 0.0, 0), OverflowError),
    # packf
    LeakCase("packf-bytesio", packf(io.BytesIO, BIG_VALUE)),
    LeakCase("packf-python-writer", packf(Writer, BIG_VALUE)),
    LeakCase("packf-partial-writes", packf(lambda: Writer(take=lambda c: min(len(c), 500)), BIG_VALUE)),
    LeakCase("packf-stringio", packf(io.StringIO, ["abc", 1, None, {"k": [2, 3]}])),
    LeakCase("packf-write-raises", packf(lambda: Writer(take=refuse), BIG_VALUE), BrokenPipeError),
    LeakCase("packf-write-returns-none", packf(lambda: Writer(take=lambda c: None), RICH_VALUE), OSError),
    LeakCase("packf-unsupported-after-chunks", packf(io.BytesIO, [BIG_VALUE, object()]), AttributeError),
    LeakCase("packf-not-utf8-for-text", packf(io.StringIO, [1.5], float_limit=0.0), INTERNAL),
    LeakCase("packf-no-flush", packf(WriteOnly, RICH_VALUE), AttributeError),
    LeakCase("packf-no-write", lambda env: travix.packf(object(), 1, 1, 0, 0.0, 0), TypeError),
    # explains and explain
    LeakCase("explains-rich", lambda env: travix.explains(RICH, 1, 0)),
    LeakCase("explains-list", lambda env: travix.explains(list(RICH), 1, 0)),
    LeakCase("explains-failures", lambda env: [travix.explains(b, 1, 0) for b in (RICH[:-3], BAD_UTF8, BAD_DEFLATE,
                                                                               RICH + b"\x00", UNHASHABLE)]),
    LeakCase("explains-bad-argument", lambda env: travix.explains("text", 0, 0), TypeError),
    LeakCase("explain-stringio", explain(RICH)),
    LeakCase("explain-bytesio-long", explain(LONG_TRACE, io.BytesIO, 0)),
    LeakCase("explain-python-writer-long", explain(LONG_TRACE, Writer, 0)),
    LeakCase("explain-write-raises", explain(LONG_TRACE, lambda: Writer(take=refuse), 0), BrokenPipeError),
    LeakCase("explain-write-returns-none", explain(RICH, lambda: Writer(take=lambda c: None)), OSError),
    LeakCase("explain-bad-descriptor", lambda env: travix.explain(1_000_000, io.StringIO(), 1, 0), OSError),
    LeakCase("explain-no-write", lambda env: travix.explain(env.fd(RICH), object(), 1, 0), TypeError),
    # checksums, var_ints and floats
    LeakCase("checksum", lambda env: travix.checksum(LONG_TRACE * 50)),
    LeakCase("checksum-bytearray", lambda env: travix.checksum(bytearray(b"abc")), TypeError),
    LeakCase("checksum-file", lambda env: travix.checksum_file(env.fd(LONG_TRACE * 50))),
    LeakCase("checksum-file-directory", lambda env: travix.checksum_file(env.dir_fd), IsADirectoryError),
    LeakCase("checksum-file-bad-descriptor", lambda env: travix.checksum_file(-1), OSError),
    LeakCase("encode-varint", lambda env: (travix.encode_varint(2**64 - 1), travix.encode_varint(Index(300)))),
    LeakCase("encode-varint-negative", lambda env: travix.encode_varint(-1), OverflowError),
    LeakCase("decode-varint", lambda env: travix.decode_varint(b"\x00\xff\x7f", 1)),
    LeakCase("decode-varint-sequence", lambda env: travix.decode_varint([Index(0x80), Index(1)], 0)),
    LeakCase("decode-varint-runs-off", lambda env: travix.decode_varint(b"\x80\x80", 0), ValueError),
    LeakCase("decode-varint-failing-sequence", lambda env: travix.decode_varint(FailingSequence(), 0), KeyError),
    LeakCase("encode-float", lambda env: (travix.encode_float(1.5), travix.encode_float(math.nan),
                                          travix.encode_float(Index(7)))),
    LeakCase("encode-float-str", lambda env: travix.encode_float("1.5"), TypeError),
    LeakCase("encode-float-huge-int", lambda env: travix.encode_float(10**400), OverflowError),
]


# The companion's Unpacker on every way out of its calls.
def unpacker(*pieces, finish=True, **options):
    def call(env):
        u = _fast.Unpacker(**options)
        got = []
        for piece in pieces:
            u.feed(piece)
            got.extend(u)
        if finish:
            u.finish()
        return got
    return call


WITH_DICTS = travix.pack({"a": {"b": 1}}, 1, 0, 0.0, 0)


def unpacker_reentered(env):
    u = _fast.Unpacker(object_hook=lambda d: next(u))
    u.feed(WITH_DICTS)
    return next(u)


CASES += [
    LeakCase("unpacker-records", unpacker(bytearray(RICH + RICH), memoryview(RICH[:3]), RICH[3:])),
    LeakCase("unpacker-cut-short", unpacker(RICH[:-3]), _fast.DecodeError),
    LeakCase("unpacker-malformed", unpacker(b"\x00\x52\x2dhello\x2b\xe2\x82A"), _fast.DecodeError),
    LeakCase("unpacker-wrong-part", unpacker(b"\x01\x1b\x0d\x05ab", finish=False), _fast.DecodeError),
    LeakCase("unpacker-unhashable", unpacker(b"\x00\x53\x2dhello\x52\x09\x09\x10\x02\x09\x05"),
             _fast.DecodeError),
    LeakCase("unpacker-hook-raises", unpacker(WITH_DICTS, object_hook=lambda d: hook_raises(d)), KeyError),
    LeakCase("unpacker-reentered", unpacker_reentered, RuntimeError),
    LeakCase("unpacker-not-a-buffer", unpacker("text"), TypeError),
    LeakCase("unpacker-bad-option", lambda env: _fast.Unpacker(max_depth="x"), TypeError),
    LeakCase("unpacker-positional", lambda env: _fast.Unpacker(3), TypeError),
]

# The tally of travix explain --summary: of a whole stream, of one that stops at a fault (its words
# made from an exception), and refused arguments.
CASES += [
    LeakCase("explain-summary-rich", lambda env: _fast.explain_summary(RICH, 1, 0)),
    LeakCase("explain-summary-malformed", lambda env: _fast.explain_summary(b"\x00\x52\x2dhello\x2b\xe2\x82A", 1, 0)),
    LeakCase("explain-summary-trailing", lambda env: _fast.explain_summary(RICH + b"\x00", 1, 0)),
    LeakCase("explain-summary-not-a-buffer", lambda env: _fast.explain_summary("text", 1, 0), TypeError),
]


# The companion's functions, with the caller's hooks on every way out.
class Foreign:
    pass


def hook_raises(value):
    raise KeyError("the hook's own")


def companion_load(data, raw=False, **options):
    def call(env):
        fd = os.dup(env.fd(data))
        with open(fd, "rb", buffering=0 if raw else -1) as f:
            f.seek(0)
            return _fast.load(f, **options)
    return call


def companion_load_non_blocking(env):
    r, w = os.pipe()
    os.set_blocking(r, False)
    try:
        with open(r, "rb", buffering=0, closefd=False) as f:
            return _fast.load(f)
    finally:
        os.close(r)
        os.close(w)


class GivesTooMuch(io.RawIOBase):
    def __init__(self, data):
        self.data = data

    def read(self, n=-1):
        return self.data


def counted_writes(fp_class=io.BytesIO):
    return lambda env: _fast.dump({"a": [Foreign(), 2]}, fp_class(), default=lambda o: [o.__class__.__name__])


PLAIN = travix.pack({"a": [1, {"b": "text"}], "c": {}}, 1, 0, 0.0, 0)
TWO_RECORDS = PLAIN + PLAIN

CASES += [
    LeakCase("companion-dumps", lambda env: _fast.dumps({"a": [1.5, "x", None]}, max_depth=5)),
    LeakCase("companion-dumps-default", lambda env: _fast.dumps({"a": [Foreign()]}, default=lambda o: {"f": 1})),
    LeakCase("companion-dumps-default-raises", lambda env: _fast.dumps({"a": [Foreign()]}, default=hook_raises),
             KeyError),
    LeakCase("companion-dumps-default-endless", lambda env: _fast.dumps([Foreign()], default=lambda o: Foreign()),
             _fast.EncodeError),
    LeakCase("companion-dumps-unsupported", lambda env: _fast.dumps({"a": [1j]}), _fast.EncodeError),
    LeakCase("companion-dumps-bad-option", lambda env: _fast.dumps(1, float_limit="x"), TypeError),
    LeakCase("companion-dumps-negative-depth", lambda env: _fast.dumps([1], max_depth=-1), ValueError),
    # The place of a value beyond the limit: a dict's first key (not a str: held while it is named).
    LeakCase("companion-dumps-depth-place", lambda env: _fast.dumps({"a": {(1,): [2]}}, max_depth=2),
             _fast.EncodeError),
    LeakCase("companion-dump-depth-place", lambda env: _fast.dump([{"k": [1]}], io.BytesIO(), max_depth=2),
             _fast.EncodeError),
    LeakCase("companion-dump-default", counted_writes()),
    LeakCase("companion-dump-no-write", lambda env: _fast.dump(1, object()), AttributeError),
    LeakCase("companion-loads", lambda env: _fast.loads(PLAIN)),
    LeakCase("companion-loads-object-hook", lambda env: _fast.loads(PLAIN, object_hook=lambda d: len(d))),
    LeakCase("companion-loads-object-hook-nested",
             lambda env: _fast.loads(_fast.dumps([[1, ({"a": [{}, 2]}, 3)], ({"b": 4}, [5])]), object_hook=lambda d: d)),
    LeakCase("companion-loads-object-hook-raises", lambda env: _fast.loads(PLAIN, object_hook=hook_raises), KeyError),
    LeakCase("companion-loads-second-record", lambda env: _fast.loads(TWO_RECORDS), _fast.DecodeError),
    LeakCase("companion-loads-malformed", lambda env: _fast.loads(BAD_UTF8), _fast.DecodeError),
    LeakCase("companion-loads-cut-short", lambda env: _fast.loads(PLAIN[:-2]), _fast.DecodeError),
    LeakCase("companion-loads-unknown-tag", lambda env: _fast.loads(b"\x01\x52\x09\xff"), _fast.DecodeError),
    LeakCase("companion-loads-not-bytes", lambda env: _fast.loads([1]), TypeError),
    LeakCase("companion-load-descriptor", companion_load(TWO_RECORDS, raw=True, object_hook=lambda d: d)),
    LeakCase("companion-load-buffered", companion_load(TWO_RECORDS, object_hook=lambda d: d)),
    LeakCase("companion-load-cut-short", companion_load(PLAIN[:-2]), _fast.DecodeError),
    LeakCase("companion-load-empty", companion_load(b""), EOFError),
    LeakCase("companion-load-hook-raises", companion_load(PLAIN, raw=True, object_hook=hook_raises), KeyError),
    LeakCase("companion-load-descriptor-cut-short", companion_load(PLAIN[:-2], raw=True), _fast.DecodeError),
    LeakCase("companion-load-descriptor-malformed", companion_load(b"\x00\x52\x2dhello\x2b\xe2\x82A", raw=True),
             _fast.DecodeError),
    LeakCase("companion-load-descriptor-unhashable",
             companion_load(b"\x00\x53\x2dhello\x52\x09\x09\x10\x02\x09\x05", raw=True), _fast.DecodeError),
    LeakCase("companion-load-non-blocking", companion_load_non_blocking, io.UnsupportedOperation),
    LeakCase("companion-load-too-much", lambda env: _fast.load(GivesTooMuch(TWO_RECORDS)), OSError),
]

# The application types that the companion writes as plain items: every kind, and each way one fails.
PY_ZONE = PyZone()


@dataclass
class Point:
    x: int
    y: object = None


@dataclass(slots=True, frozen=True)
class Slotted:
    a: object
    b: object = None


class Shade(enum.Enum):
    DARK = Point(1, "dark")


APP_VALUES = {
    "point": Point(1, [Point(2, "x" * 30)]),
    "slots": Slotted(Shade.DARK, (decimal.Decimal("12.50"), uuid.UUID(int=2**127 + 5))),
    "when": [datetime.date(2026, 1, 2), datetime.time(1, 2, 3, 4),
             datetime.time(5, tzinfo=datetime.timezone(datetime.timedelta(hours=-2))),
             datetime.timedelta(days=-3, microseconds=7)],
    "bases": [frozenset({1, "a"}), collections.namedtuple("Pair", "a b")(1, "x"),
              collections.OrderedDict(a=1, b=[2]), collections.Counter("aab"), bytearray(b"xy"),
              memoryview(b"abcdef")[::2], "x" * 20 + "y"],
}


def new_dataclass(env):
    # A class never met before, each time: it is worked out, and its entry replaced later.
    cls = dataclasses.make_dataclass("Fresh", [("a", int), ("b", list)])
    return _fast.dumps([cls(1, [cls(2, [])])])


CASES += [
    LeakCase("companion-dumps-app-types", lambda env: _fast.dumps(APP_VALUES)),
    LeakCase("companion-dumps-app-new-class", new_dataclass),
    # Its own row: CPython 3.15's memory moves by some hundred bytes over calls that run Python code.
    LeakCase("companion-dumps-app-time-python-zone", lambda env: _fast.dumps([datetime.time(6, tzinfo=PY_ZONE)])),
    LeakCase("companion-dumps-app-field-unsupported", lambda env: _fast.dumps({"a": [Point(1, 1j)]}),
             _fast.EncodeError),
    LeakCase("companion-dumps-app-slot-unset",
             lambda env: _fast.dumps([Slotted(1), object.__new__(Slotted)]), _fast.EncodeError),
    LeakCase("companion-dumps-app-timedelta-overflow", lambda env: _fast.dumps([datetime.timedelta(days=999_999_999)]),
             _fast.EncodeError),
    LeakCase("companion-dumps-app-zoned-time-default",
             lambda env: _fast.dumps([datetime.time(1, tzinfo=zoneinfo.ZoneInfo("UTC"))], default=str)),
    LeakCase("companion-dump-app-types", lambda env: _fast.dump(APP_VALUES, io.BytesIO())),
    LeakCase("companion-dumps-exact", lambda env: _fast.dumps_exact([1, Point(1)], lambda o: [o.x, o.y])),
    LeakCase("companion-dumps-exact-unsupported", lambda env: _fast.dumps_exact([frozenset()], None),
             _fast.EncodeError),
]

# One encoder and decoder kept across the calls (their state too), and ones made and dropped per call.
ENCODER = _fast.Encoder(max_depth=5, default=lambda o: {"f": [1.5, "x"]})
RAISING_ENCODER = _fast.Encoder(default=hook_raises)
PLAIN_ENCODER = _fast.Encoder()
DECODER = _fast.Decoder()
HOOKED_DECODER = _fast.Decoder(object_hook=hook_raises)


def cyclic_codecs(env):
    # Each holds itself through its hook: only the collector frees them.
    holder = []
    holder += [_fast.Encoder(default=holder.append), _fast.Decoder(object_hook=holder.append)]


CASES += [
    LeakCase("companion-encoder-new", lambda env: _fast.Encoder(default=str, float_limit=0, string_length_limit=16,
                                                                max_depth=3, protocol_version=2)),
    LeakCase("companion-encoder-new-bad-option", lambda env: _fast.Encoder(float_limit="x"), TypeError),
    LeakCase("companion-encoder-new-unknown", lambda env: _fast.Encoder(defualt=str), TypeError),
    LeakCase("companion-encoder-cyclic", cyclic_codecs),
    LeakCase("companion-encoder-repr", lambda env: repr(ENCODER) + repr(DECODER)),
    LeakCase("companion-encoder-encode", lambda env: ENCODER.encode({"a": [1.5, "x", None, "x" * 40, Foreign()]})),
    LeakCase("companion-encoder-encode-raises", lambda env: RAISING_ENCODER.encode({"a": [Foreign()]}), KeyError),
    LeakCase("companion-encoder-encode-unsupported", lambda env: PLAIN_ENCODER.encode({"a": [1j]}),
             _fast.EncodeError),
    LeakCase("companion-encoder-encode-app-types", lambda env: PLAIN_ENCODER.encode(APP_VALUES)),
    LeakCase("companion-decoder-new", lambda env: _fast.Decoder(object_hook=len, max_depth=3)),
    LeakCase("companion-decoder-new-bad-option", lambda env: _fast.Decoder(max_depth="x"), TypeError),
    LeakCase("companion-decoder-decode", lambda env: DECODER.decode(PLAIN)),
    LeakCase("companion-decoder-decode-hook-raises", lambda env: HOOKED_DECODER.decode(PLAIN), KeyError),
    LeakCase("companion-decoder-decode-malformed", lambda env: DECODER.decode(BAD_UTF8), _fast.DecodeError),
    LeakCase("companion-decoder-decode-not-bytes", lambda env: DECODER.decode([1]), TypeError),
    LeakCase("companion-key-cache-size", lambda env: _fast.key_cache_size()),
]


# Decoding by type: built on the way to a result; refused by the data (ValidationError, one with a
# __post_init__'s error as its cause), by the caller's code, by a malformed stream and by the type
# itself; plans cached, kept by a decoder or an unpacker, or made anew for an unhashable type.
@dataclass
class Record:
    id: int
    at: datetime.date
    key: uuid.UUID
    price: decimal.Decimal
    kind: "Kind"
    tags: list[str] = field(default_factory=list)
    shape: tuple[int, int] | None = None

    def __post_init__(self):
        if self.id < 0:
            raise ValueError("negative id")
        if self.id == 99:
            raise KeyError("the caller's own")


class Kind(enum.Enum):
    A = "a"
    B = (1, 2)


class Day(enum.Enum):
    FIRST = datetime.date(1970, 1, 1)
    SECOND = datetime.date(1970, 1, 2)


class Row(TypedDict):
    name: str
    when: NotRequired[datetime.time]


RECORD_TYPE = dict[str, list[Record | tuple[Row, Literal["x", 1]]]]
# A type that cannot be a key of the cache of plans: worked out again on every call.
UNHASHABLE_TYPE = Annotated[RECORD_TYPE, {"not": "hashable"}]


def record(id, **changes):
    return {"id": id, "at": 19000, "key": b"k" * 16, "price": "1.50", "kind": (1, 2), **changes}


def typed(value):
    return travix.pack(value, 1, 0, 0.0, 0)


TYPED = typed({"records": [record(1), record(2, tags=["t"], shape=(3, 4), extra={"x": [1]})],
               "row": [({"name": "n", "when": [60_000_000, 3600]}, "x"), ({"name": "m"}, 1)],
               "zoned": [record(3, key="12345678-1234-5678-1234-567812345678", kind="a", price=2.5)]})
TYPED_INVALID = [
    typed({"r": [record(1), record(2, price="1.2.3")]}),
    typed({"r": [record(1, key=b"short")]}),
    typed({"r": [record(1, kind="c")]}),
    typed({"r": [record(1, shape=(1, 2, 3))]}),
    typed({"r": [({"name": 1}, "x")]}),
    typed({"r": [({"name": "n"}, "y")]}),
    typed({"r": [({"name": "n", "when": [1, 86400]}, 1)]}),
    typed({"r": [{"id": 1}]}),
    typed({1: []}),
    typed({"r": [record(-1)]}),
]
TYPED_CALLERS = typed({"r": [record(99)]})
TYPED_CACHE = typed([record(i, tags=[f"t{i}"]) for i in range(100, 400)])
TYPED_ZONED = typed({"r": [({"name": datetime.datetime(2020, 1, 1, tzinfo=PARIS)}, 1)]})
TYPED_DECODER = _fast.Decoder(RECORD_TYPE)


def typed_refused(env):
    for data in TYPED_INVALID:
        try:
            _fast.loads(data, type=RECORD_TYPE)
        except _fast.ValidationError:
            pass
        else:
            raise AssertionError(f"{data!r} was not refused")
    raise _fast.ValidationError("every one refused")


CASES += [
    LeakCase("companion-loads-typed", lambda env: _fast.loads(TYPED, type=RECORD_TYPE)),
    LeakCase("companion-loads-typed-refused", typed_refused, _fast.ValidationError),
    LeakCase("companion-loads-typed-unknown-field",
             lambda env: _fast.loads(typed({"r": [record(1, x=1)]}), type=RECORD_TYPE, forbid_unknown_fields=True),
             _fast.ValidationError),
    LeakCase("companion-loads-typed-callers-error", lambda env: _fast.loads(TYPED_CALLERS, type=RECORD_TYPE), KeyError),
    LeakCase("companion-loads-typed-zone-refused", lambda env: _fast.loads(TYPED_ZONED, type=RECORD_TYPE),
             _fast.ValidationError),
    LeakCase("companion-loads-typed-cut-short", lambda env: _fast.loads(TYPED[:-1], type=RECORD_TYPE),
             _fast.DecodeError),
    LeakCase("companion-loads-typed-enum-of-dates", lambda env: _fast.loads(typed([0, 1, 0]), type=list[Day])),
    LeakCase("companion-loads-typed-enum-of-dates-refused", lambda env: _fast.loads(typed([0, 5]), type=list[Day]),
             _fast.ValidationError),
    LeakCase("companion-loads-typed-string-cache", lambda env: _fast.loads(TYPED_CACHE, type=list[Record])),
    LeakCase("companion-loads-typed-unhashable-type", lambda env: _fast.loads(TYPED, type=UNHASHABLE_TYPE)),
    LeakCase("companion-loads-typed-unsupported", lambda env: _fast.loads(TYPED, type=list[complex]), TypeError),
    LeakCase("companion-loads-typed-with-hook", lambda env: _fast.loads(TYPED, type=int, object_hook=len),
             TypeError),
    LeakCase("companion-load-typed", companion_load(TYPED + TYPED, raw=True, type=RECORD_TYPE)),
    LeakCase("companion-load-typed-buffered", companion_load(TYPED_INVALID[0], type=RECORD_TYPE),
             _fast.ValidationError),
    LeakCase("companion-decoder-typed-new", lambda env: _fast.Decoder(list[Record], forbid_unknown_fields=True)),
    LeakCase("companion-decoder-typed-decode", lambda env: TYPED_DECODER.decode(TYPED)),
    LeakCase("companion-decoder-typed-refused", lambda env: TYPED_DECODER.decode(TYPED_INVALID[1]),
             _fast.ValidationError),
    LeakCase("unpacker-typed", unpacker(TYPED, TYPED_INVALID[2], TYPED, type=RECORD_TYPE), _fast.ValidationError),
    LeakCase("unpacker-typed-records", unpacker(TYPED + TYPED, TYPED[:5], TYPED[5:], type=RECORD_TYPE)),
]


def run(case, env, n):
    for _ in range(n):
        if case.raises is None:
            case.call(env)
            continue
        try:
            case.call(env)
        except BaseException as e:
            if isinstance(case.raises, str):
                assert type(e).__name__ == case.raises, f"{case.id}: {e!r}"
            elif not isinstance(e, case.raises):
                raise
        else:
            raise AssertionError(f"{case.id}: no {case.raises} raised")


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    e = Env(tmp_path_factory.mktemp("leaks"))
    yield e
    e.close()


def least_growth(measure, case, env):
    """How much `measure()` grows over ROUNDS calls: the least of three runs in a row. A leak grows in
    every run; the interpreter's own caches now and then grow in one."""
    gc.collect()
    last = measure()
    gains = []
    for _ in range(3):
        run(case, env, ROUNDS)
        gc.collect()
        now = measure()
        gains.append(now - last)
        last = now
    return min(gains)


def traced_bytes():
    return tracemalloc.get_traced_memory()[0]


def test_every_entry_point_has_rows():
    # A function without rows goes unchecked, as all but two of them once did.
    names = [*travix.__all__, "explain_summary",
             *(f"companion_{name}" for name in ("dumps", "dumps_exact", "dump", "loads", "load", "encoder",
                                                "decoder", "key_cache_size")), "unpacker"]
    ids = [c.id for c in CASES]
    missing = [n for n in names if not any(i == n.replace("_", "-") or i.startswith(n.replace("_", "-") + "-")
                                           for i in ids)]
    assert missing == []


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_no_leak(case, env):
    run(case, env, WARMUP)  # first-use objects: imports, interned names, zone caches
    # What exists now is left out of the collections that follow: they then look only at what the
    # calls made, which keeps them fast.
    gc.collect()
    gc.freeze()
    try:
        # The debug interpreter counts references; the release one's memory is measured instead (the
        # same rows run in both).
        if hasattr(sys, "gettotalrefcount"):
            growth = least_growth(sys.gettotalrefcount, case, env)
            # One lost reference per call would add ROUNDS; the interpreter's own caches move by some
            # tens (zoneinfo's search for a missing key: up to 55 over ROUNDS calls).
            assert growth < ROUNDS // 4, f"{growth} references gained over {ROUNDS} calls"
        else:
            tracemalloc.start()
            try:
                growth = least_growth(traced_bytes, case, env)
            finally:
                tracemalloc.stop()
            # The smallest object lost per call would add 16 * ROUNDS bytes.
            assert growth < 4 * ROUNDS, f"{growth} bytes gained over {ROUNDS} calls"
    finally:
        gc.unfreeze()
