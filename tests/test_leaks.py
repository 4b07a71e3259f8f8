"""No reference or memory leaks: thousands of succeeding and failing calls must leave memory where it
was. Each row of CASES is one call, run over and over; add rows for any function of the module.

On a debug interpreter (tools/leakcheck) the interpreter's total reference count is checked as well;
on a release one, the memory that tracemalloc sees."""

import gc
import os
import struct
import sys
import tracemalloc
import zlib
import zoneinfo
from dataclasses import dataclass
from typing import Callable

import pytest

import travix
from pytravix import _fast
from streams import varint

ROUNDS = 1000
WARMUP = 100


@dataclass(frozen=True)
class LeakCase:
    id: str
    call: Callable[["Env"], object]  # runs the operation once
    raises: type | tuple[type, ...] | None = None  # the exception every call must raise


class Env:
    """Resources shared by the cases: descriptors of files with given contents, opened once."""

    def __init__(self, directory):
        self.directory = directory
        self.fds = {}

    def fd(self, data: bytes) -> int:
        if data not in self.fds:
            path = self.directory / f"f{len(self.fds)}"
            path.write_bytes(data)
            self.fds[data] = os.open(path, os.O_RDONLY)
        return self.fds[data]

    def close(self):
        for fd in self.fds.values():
            os.close(fd)


def _z(raw):
    z = zlib.compress(raw)
    return b"\x28" + varint(len(z)) + z


# A stream touching every kind of node: containers, the three caches, texts of every storage class,
# bytes, floats, compressed text and the three date-times.
RICH = (
    b"\x00\x11\x07"
    b"\x2dhello\x5a\x09\x3d\x0a\x80\x80\x01\x27\x00\x0b\x05\x15\x0f\x26\x00\x0c" + struct.pack(">d", 1e100)
    + b"\x24\x00\x01"
    b"\x25\x00\x39\x2a\xc3\xa9\x2b\xe2\x82\xac\x2c\xf0\x9f\x98\x80\x13\x03abc\x12"
    b"\x29k" + _z("ünïcödé".encode() * 20)
    + b"\x29s\x10\x03\x3d\x3e\x38\x3d\x3e"
    b"\x29d\x53\x1b\x15\x0f\x1c\x03\x0b\xd0\x8c\x01\x1d\x03\x2bUTC"
    b"\x29e\x08"
)


def unpack(buffer, offset=1, max_depth=0):
    return lambda env: travix.unpack(buffer, offset, max_depth)


def unpackf(data, offset=1, max_depth=0):
    return lambda env: travix.unpackf(env.fd(data), offset, max_depth)


CASES = [
    LeakCase("unpack-rich", unpack(RICH)),
    LeakCase("unpack-bytearray", unpack(bytearray(RICH))),
    LeakCase("unpack-list-of-ints", unpack(b"\x00\x0e" + varint(300) + b"\x3d" * 300)),
    LeakCase("unpack-deep", unpack(b"\x00" + b"\x51" * 500 + b"\x09")),
    LeakCase("unpack-trailing", unpack(RICH + b"\x00"), ValueError),
    LeakCase("unpack-truncated", unpack(RICH[:-3]), ValueError),
    LeakCase("unpack-depth", unpack(RICH, 1, 2), ValueError),
    LeakCase("unpack-cache-miss", unpack(b"\x00\x53\x2dhello\x0e\x00\x25\x03"), ValueError),
    LeakCase("unpack-bad-utf8", unpack(b"\x00\x52\x2dhello\x2b\xe2\x82A"), UnicodeDecodeError),
    LeakCase("unpack-bad-deflate", unpack(b"\x00\x52\x2dhello\x28\x06" + zlib.compress(b"x" * 100)[:6]), OSError),
    LeakCase("unpack-unhashable-late", unpack(b"\x00\x53\x2dhello\x52\x09\x09\x10\x02\x09\x05"), TypeError),
    LeakCase("unpack-unhashable-key", unpack(b"\x00\x11\x02\x29a\x2dhello\x05\x09"), TypeError),
    LeakCase("unpack-unhashable-deep", unpack(b"\x00" + b"\x52\x2dhello" * 500 + b"\x10\x01\x05"), TypeError),
    LeakCase("unpack-bad-offset", unpack(b"\x00\x52\x2dhello\x1c\x03\x0a" + varint(86400)), ValueError),
    LeakCase("unpack-unknown-zone", unpack(b"\x00\x52\x2dhello\x1d\x03\x2dNoZon"), zoneinfo.ZoneInfoNotFoundError),
    LeakCase("unpack-nan-timestamp", unpack(b"\x00\x52\x2dhello\x1b\x0c" + struct.pack(">d", float("nan"))),
             ValueError),
    LeakCase("unpack-bad-argument", lambda env: travix.unpack("text", 0, 0), TypeError),
    LeakCase("unpackf-rich", unpackf(RICH)),
    LeakCase("unpackf-empty-file", unpackf(b""), ValueError),
    LeakCase("unpackf-truncated", unpackf(RICH[:-1]), ValueError),
    LeakCase("unpackf-unhashable", unpackf(b"\x00\x53\x2dhello\x52\x09\x09\x10\x02\x09\x05"), TypeError),
    LeakCase("unpackf-bad-descriptor", lambda env: travix.unpackf(1_000_000, 1, 0), OSError),
]


# The companion's private reading of records: the framer kept in a capsule, and the record of a file.
def frame(buffer, start=0):
    return lambda env: _fast.frame(_fast.framer(0), buffer, start)


def unpackf_stream(data, offset=0):
    return lambda env: _fast.unpackf_stream(env.fd(data), offset, 0)


CASES += [
    LeakCase("frame-complete", frame(bytearray(RICH + RICH))),
    LeakCase("frame-incomplete", frame(RICH[:-3])),
    LeakCase("frame-second", frame(RICH + RICH, len(RICH))),
    LeakCase("frame-malformed", frame(b"\x00\x52\x2dhello\x2b\xe2\x82A"), UnicodeDecodeError),
    LeakCase("frame-not-a-buffer", frame("text"), TypeError),
    LeakCase("frame-not-a-framer", lambda env: _fast.frame(object(), b"", 0), ValueError),
    LeakCase("unpackf_stream-rich", unpackf_stream(RICH + RICH)),
    LeakCase("unpackf_stream-cut-short", unpackf_stream(RICH + RICH[:-3], len(RICH))),
    LeakCase("unpackf_stream-malformed", unpackf_stream(b"\x00\x52\x2dhello\x2b\xe2\x82A"), UnicodeDecodeError),
    LeakCase("unpackf_stream-unhashable", unpackf_stream(b"\x00\x53\x2dhello\x52\x09\x09\x10\x02\x09\x05"),
             TypeError),
    LeakCase("unpackf_stream-bad-descriptor", lambda env: _fast.unpackf_stream(1_000_000, 0, 0), OSError),
]


def run(case, env, n):
    for _ in range(n):
        if case.raises is None:
            case.call(env)
            continue
        try:
            case.call(env)
        except case.raises:
            pass
        else:
            raise AssertionError(f"{case.id}: no {case.raises} raised")


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    e = Env(tmp_path_factory.mktemp("leaks"))
    yield e
    e.close()


def refs_gained(case, env):
    gc.collect()
    before = sys.gettotalrefcount()
    run(case, env, ROUNDS)
    gc.collect()
    return sys.gettotalrefcount() - before


def bytes_gained(case, env):
    tracemalloc.start()
    try:
        run(case, env, WARMUP)
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        run(case, env, ROUNDS)
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_no_leak(case, env):
    run(case, env, WARMUP)  # first-use objects: imports, interned names, zone caches
    # A leak grows in every round; the interpreter's own caches now and then grow in one. Hence the
    # least of three rounds.
    if hasattr(sys, "gettotalrefcount"):
        growth = min(refs_gained(case, env) for _ in range(3))
        # One lost reference per call would add ROUNDS.
        assert growth < ROUNDS // 20, f"{growth} references gained over {ROUNDS} calls"
    growth = min(bytes_gained(case, env) for _ in range(3))
    # The smallest object lost per call would add 16 * ROUNDS bytes.
    assert growth < 4 * ROUNDS, f"{growth} bytes gained over {ROUNDS} calls"
