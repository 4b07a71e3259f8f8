"""Property tests of the decoder: hostile bytes never crash, and streams written by a small reference
writer (below, independent of pack) read back exactly."""

import struct
import zlib

from hypothesis import HealthCheck, given, settings, strategies as st

import travix
from streams import BUILD_ERRORS, exact, examples, varint

# What bad input may raise: the decoder's own errors (ValueError, UnicodeDecodeError, OSError for
# inflating) and the interpreter's while building (unhashable members, date-time ranges, zone keys).
ALLOWED = BUILD_ERRORS


def check_no_crash(buffer, offset, max_depth):
    try:
        value, end = travix.unpack(buffer, offset, max_depth)
    except ALLOWED:
        return
    assert end == len(buffer)


# Codes weighted towards the valid ones, so that random streams get past their first byte.
byte_codes = st.one_of(st.integers(0, 90), st.integers(0, 255))


@settings(max_examples=examples(3000))
@given(st.lists(byte_codes, max_size=80).map(bytes), st.integers(0, 3), st.integers(-2, 4))
def test_random_bytes_never_crash(buffer, offset, max_depth):
    check_no_crash(buffer, offset, max_depth)


# A reference writer --------------------------------------------------------------------------------


class Writer:
    """Writes values with a choice of equivalent forms, keeping the three caches exactly as a reader
    fills them, so that cache references resolve to the values written."""

    def __init__(self, draw):
        self.draw = draw
        self.ints, self.floats, self.strings = [], [], []

    def add(self, cache, value):
        if len(cache) < 255:
            cache.append(value)

    def int_(self, v):
        if v == 0 and self.draw(st.booleans()):
            return b"\x09"
        if v in self.ints and self.draw(st.booleans()):
            return b"\x27" + bytes([self.ints.index(v)])
        if abs(v) >= 16384:
            self.add(self.ints, v)
        return (b"\x0a" + varint(v)) if v >= 0 else (b"\x0b" + varint(-v))

    def float_(self, m, d, negative):
        value = float(m) / 10.0**d if d else float(m)
        value = -value if negative else value
        bits = struct.pack(">d", value)  # by bits: 0.0 and -0.0 are distinct entries
        if bits in self.floats and self.draw(st.booleans()):
            return b"\x26" + bytes([self.floats.index(bits)]), value
        self.add(self.floats, bits)
        if self.draw(st.booleans()):
            return bytes([(30 if negative else 20) + d]) + varint(m), value
        return b"\x0c" + struct.pack(">d", value), value

    def str_(self, s):
        raw = s.encode()
        if not raw and self.draw(st.booleans()):
            return b"\x04"
        if raw in self.strings and self.draw(st.booleans()):
            return b"\x25" + bytes([self.strings.index(raw)])
        if len(raw) <= 250:
            self.add(self.strings, raw)
        form = self.draw(st.sampled_from(["sized", "short", "compressed"]))
        if form == "short" and 1 <= len(raw) <= 15:
            return bytes([40 + len(raw)]) + raw
        if form == "compressed":
            z = zlib.compress(raw)
            return b"\x28" + varint(len(z)) + z
        return b"\x0d" + varint(len(raw)) + raw

    def container(self, code_sized, short_codes, items):
        n = len(items)
        if n in short_codes and self.draw(st.booleans()):
            return bytes([short_codes[n]]) + b"".join(items)
        return bytes([code_sized]) + varint(n) + b"".join(items)


scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-(2**63) + 1, 2**63 - 1),
    st.integers(-20000, 20000),
    st.sampled_from([16384, -16384, 99999]),
    st.tuples(st.integers(0, 2**60), st.integers(0, 6), st.booleans()).map(lambda t: ("float",) + t),
    st.sampled_from([("float", 15, 1, False), ("float", 25, 1, True)]),
    st.text(max_size=20),
    st.text(max_size=300),
    st.sampled_from(["a", "é", "€uro", "😀"]),
    st.binary(max_size=20),
)


def trees(leaves):
    return st.recursive(
        leaves,
        lambda inner: st.one_of(
            st.lists(inner, max_size=12),
            st.lists(inner, max_size=6).map(tuple).map(lambda t: ("tuple", t)),
            st.lists(st.tuples(st.one_of(st.integers(-50, 50), st.text(max_size=5)), inner), max_size=6).map(
                lambda kv: ("dict", kv)),
            st.lists(st.one_of(st.integers(-50, 50), st.text(max_size=5)), max_size=6).map(lambda s: ("set", s)),
        ),
        max_leaves=60,
    )


def write(w, spec):
    """Returns (bytes, the value the reader must produce)."""
    if spec is None:
        return b"\x00", None
    if spec is True or spec is False:
        return (b"\x01" if spec else b"\x02"), spec
    if isinstance(spec, int):
        return w.int_(spec), spec
    if isinstance(spec, str):
        return w.str_(spec), spec
    if isinstance(spec, bytes):
        if not spec and w.draw(st.booleans()):
            return b"\x12", b""
        return b"\x13" + varint(len(spec)) + spec, spec
    if isinstance(spec, list):
        parts = [write(w, x) for x in spec]
        return w.container(0x0E, {k: 80 + k for k in range(1, 11)} | {0: 0x05}, [p[0] for p in parts]), [
            p[1] for p in parts]
    tag = spec[0]
    if tag == "float":
        return w.float_(*spec[1:])
    if tag == "tuple":
        parts = [write(w, x) for x in spec[1]]
        return w.container(0x0F, {k: 54 + k for k in range(2, 6)} | {0: 0x06}, [p[0] for p in parts]), tuple(
            p[1] for p in parts)
    if tag == "set":
        parts = [write(w, x) for x in spec[1]]
        return w.container(0x10, {0: 0x07}, [p[0] for p in parts]), {p[1] for p in parts}
    parts = [(write(w, k), write(w, v)) for k, v in spec[1]]
    expected = {}
    for (_, k), (_, v) in parts:
        expected[k] = v
    return w.container(0x11, {0: 0x08}, [kb + vb for (kb, _), (vb, _) in parts]), expected


@settings(max_examples=examples(400), suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(st.data(), trees(scalars))
def test_reference_streams_read_back(data, spec):
    w = Writer(data.draw)
    stream, expected = write(w, spec)
    value, end = travix.unpack(b"\x07" + stream, 1, 0)
    assert exact(value) == exact(expected)
    assert end == len(stream) + 1


@settings(max_examples=examples(400), suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(st.data(), trees(scalars), st.integers(0, 10**6), st.integers(0, 255))
def test_mutated_streams_never_crash(data, spec, where, byte):
    stream, _ = write(Writer(data.draw), spec)
    buffer = bytearray(b"\x07" + stream)
    buffer[where % len(buffer)] = byte
    check_no_crash(bytes(buffer), 1, 0)
    check_no_crash(bytes(buffer[: where % len(buffer)]), 1, 0)


@settings(max_examples=examples(1500))
@given(st.binary(max_size=24))
def test_text_validation_matches_the_interpreter(raw):
    payload = b"\x0d" + varint(len(raw)) + raw
    try:
        expected = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        try:
            travix.unpack(b"\x00" + payload, 1, 0)
        except UnicodeDecodeError as got:
            assert got.args == ("utf-8", raw, e.start, e.end, "invalid utf-8")
        else:
            raise AssertionError("accepted invalid UTF-8")
    else:
        assert travix.unpack(b"\x00" + payload, 1, 0) == (expected, len(payload) + 1)
