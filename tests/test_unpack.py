"""unpack and unpackf on hand-made streams: every layout, every error, hostile input."""

import datetime
import math
import os
import struct
import subprocess
import sys
import zlib
import zoneinfo

import pytest

import travix
from streams import CACHE_FILLERS, ONE_BYTE_VALUES, compressed, exact, f64, text_item, varint

V = b"\x00"  # protocol version byte; the tests read at offset 1


def unpack(payload, max_depth=0):
    return travix.unpack(V + payload, 1, max_depth)


LAYOUTS = [
    ("none", b"\x00", None),
    ("true", b"\x01", True),
    ("false", b"\x02", False),
    ("float-zero", b"\x03", 0.0),
    ("empty-string", b"\x04", ""),
    ("empty-list", b"\x05", []),
    ("empty-tuple", b"\x06", ()),
    ("empty-set", b"\x07", set()),
    ("empty-dict", b"\x08", {}),
    ("int-zero", b"\x09", 0),
    ("int-14", b"\x0a\x0e", 14),
    ("int-16383", b"\x0a\xff\x7f", 16383),
    ("int-16384", b"\x0a\x80\x80\x01", 16384),
    ("int-minus-1", b"\x0b\x01", -1),
    ("int-max", b"\x0a" + varint(2**63 - 1), 2**63 - 1),
    ("int-min-plus-1", b"\x0b" + varint(2**63 - 1), -(2**63) + 1),
    ("positive-2^63-wraps", b"\x0a" + varint(2**63), -(2**63)),
    ("negative-2^63-wraps", b"\x0b" + varint(2**63), -(2**63)),
    ("positive-2^64-1-wraps", b"\x0a" + varint(2**64 - 1), -1),
    ("negative-2^64-1-wraps", b"\x0b" + varint(2**64 - 1), 1),
    ("negative-zero-int", b"\x0b\x00", 0),
    ("redundant-varint", b"\x0a\x85\x80\x00", 5),
    ("int-1000", b"\x3c", 1000),
    *[(f"int-{v}", bytes([c]), v) for c, v in ONE_BYTE_VALUES.items() if c > 60],
    ("float-1.5", f64(1.5), 1.5),
    ("float-inf", f64(math.inf), math.inf),
    ("float-minus-inf", f64(-math.inf), -math.inf),
    ("float-minus-zero", f64(-0.0), -0.0),
    ("float-nan-payload", b"\x0c\x7f\xf8\x00\x00\x00\x00\x12\x34", struct.unpack(">d", bytes.fromhex("7ff8000000001234"))[0]),
    ("float-negative-nan", b"\x0c\xff\xf0\x00\x00\x00\x00\x00\x01", struct.unpack(">d", bytes.fromhex("fff0000000000001"))[0]),
    ("float-subnormal", f64(5e-324), 5e-324),
    ("scaled-pos0", b"\x14\x07", 7.0),
    ("scaled-pos1", b"\x15\x0f", 1.5),
    ("scaled-pos3", b"\x17\x01", 0.001),
    ("scaled-pos6", b"\x1a" + varint(3141593), 3.141593),
    ("scaled-pos6-zero", b"\x1a\x00", 0.0),
    ("scaled-neg0", b"\x1e\x02", -2.0),
    ("scaled-neg2", b"\x20\x87\x01", -1.35),
    ("scaled-neg6-zero", b"\x24\x00", -0.0),
    ("scaled-huge", b"\x14" + varint(2**64 - 1), 18446744073709551615.0),
    ("scaled-rounds", b"\x16" + varint(2**53 + 1), float(2**53) / 100),
    ("string", b"\x0d\x05hello", "hello"),
    ("string-empty", b"\x0d\x00", ""),
    ("string-nul", b"\x0d\x03a\x00b", "a\x00b"),
    ("string-1", b"\x29a", "a"),
    ("string-e-acute", b"\x2a\xc3\xa9", "é"),
    ("string-latin1-mixed", b"\x2ba\xc3\xbf", "aÿ"),
    ("string-euro", b"\x2b\xe2\x82\xac", "€"),
    ("string-astral", b"\x2c\xf0\x9f\x98\x80", "😀"),
    ("string-max-cp", b"\x2c\xf4\x8f\xbf\xbf", "\U0010ffff"),
    ("string-15", b"\x37" + b"abcdefghijklmno", "abcdefghijklmno"),
    ("string-long-mixed", b"\x0d" + varint(len(("x" * 300 + "ü€😀").encode())) + ("x" * 300 + "ü€😀").encode(),
     "x" * 300 + "ü€😀"),
    ("compressed", b"\x28" + varint(len(zlib.compress(b"abc" * 50))) + zlib.compress(b"abc" * 50), "abc" * 50),
    ("compressed-unicode", b"\x28" + varint(len(zlib.compress("ж€".encode() * 40))) + zlib.compress("ж€".encode() * 40),
     "ж€" * 40),
    ("compressed-empty", b"\x28\x00", ""),
    ("compressed-empty-stream", b"\x28" + varint(len(zlib.compress(b""))) + zlib.compress(b""), ""),
    ("empty-bytes", b"\x12", b""),
    ("bytes", b"\x13\x03a\xffc", b"a\xffc"),
    ("bytes-zero-length", b"\x13\x00", b""),
    ("list-sized-empty", b"\x0e\x00", []),
    ("list-sized", b"\x0e\x02\x3d\x3e", [1, 2]),
    ("list-1", b"\x51\x00", [None]),
    ("list-10", b"\x5a" + bytes(range(61, 71)), list(range(1, 11))),
    ("tuple-1", b"\x0f\x01\x09", (0,)),
    ("tuple-sized-empty", b"\x0f\x00", ()),
    ("tuple-2", b"\x38\x3d\x3e", (1, 2)),
    ("tuple-5", b"\x3b\x00\x01\x02\x03\x04", (None, True, False, 0.0, "")),
    ("set", b"\x10\x03\x3d\x3e\x3d", {1, 2}),
    ("set-sized-empty", b"\x10\x00", set()),
    ("dict", b"\x11\x01\x29a\x53\x3d\x15\x19\x00", {"a": [1, 2.5, None]}),
    ("dict-sized-empty", b"\x11\x00", {}),
    ("dict-repeated-key", b"\x11\x02\x29a\x3d\x29a\x3e", {"a": 2}),
    ("dict-tuple-key", b"\x11\x01\x38\x3d\x3e\x00", {(1, 2): None}),
    ("dict-order", b"\x11\x03\x29c\x3d\x29a\x3e\x29b\x3f", {"c": 1, "a": 2, "b": 3}),
    ("nested", b"\x52\x51\x52\x05\x06\x11\x01\x09\x07", [[[[], ()]], {0: set()}]),
]


@pytest.mark.parametrize("payload, expected", [p[1:] for p in LAYOUTS], ids=[p[0] for p in LAYOUTS])
def test_layouts(payload, expected):
    value, end = unpack(payload)
    assert exact(value) == exact(expected)
    assert end == len(payload) + 1


FLOAT_ITEMS = [
    *[(f"scaled-{name}-m-{m}", bytes([code]) + varint(m), sign * (float(m) / 10.0**d))
      for name, code, sign, d in [("pos0", 20, 1, 0), ("pos6", 26, 1, 6), ("neg3", 33, -1, 3)]
      for m in [0, 1, 127, 128, 2**21 - 1, 2**21, 2**28 - 1, 2**28, 2**35 + 3, 2**53 + 1, 2**64 - 1]],
    ("scaled-redundant-varint", b"\x15\x8f\x80\x80\x00", 1.5),
    ("float-bytes-like-a-varint", f64(struct.unpack(">d", b"\x01" * 8)[0]), struct.unpack(">d", b"\x01" * 8)[0]),
    ("float-nan-payload", b"\x0c" + bytes.fromhex("7ff8000000001234"),
     struct.unpack(">d", bytes.fromhex("7ff8000000001234"))[0]),
]


@pytest.mark.parametrize("item, expected", [f[1:] for f in FLOAT_ITEMS], ids=[f[0] for f in FLOAT_ITEMS])
def test_floats_wherever_they_stand(item, expected):
    # Alone, at the end of a list, and with more bytes after it than any float item takes.
    padding = 9
    for payload, value in [(item, expected), (b"\x52\x00" + item, [None, expected]),
                           (bytes([80 + 1 + padding]) + item + b"\x00" * padding, [expected] + [None] * padding)]:
        got, end = unpack(payload)
        assert exact(got) == exact(value) and end == len(payload) + 1


def test_offset_and_end():
    # The version byte is never interpreted; the offset selects where the top item starts.
    assert travix.unpack(b"\x00\x3c", 1, 0) == (1000, 2)
    assert travix.unpack(b"\xff\xfe\x4a", 2, 0) == (15, 3)
    assert travix.unpack(b"\x00\x00", 1, 0) == (None, 2)
    assert travix.unpack(bytearray(b"\x00\x3d"), 1, 0) == (1, 2)
    assert travix.unpack([0, 9], 1, 0) == (0, 2)


def unparsed(end, length):
    return (f"[UNPARSED] Corrupt data, finished at offset {end}, but still have {length - end} bytes unparsed, "
            f"total data length {length}\n")


ERRORS = [
    ("empty-buffer", b"", 0, 0, "[DATA] Data corrupted at offset 0"),
    ("offset-at-end", b"\x00", 1, 0, "[DATA] Data corrupted at offset 1"),
    ("offset-past-end", b"\x00\x09", 5, 0, "[DATA] Data corrupted at offset 5"),
    ("offset-max", b"\x00\x09", 2**64 - 1, 0, "[DATA] Data corrupted at offset 18446744073709551615"),
    ("trailing-byte", b"\x00\x3c", 0, 0, unparsed(1, 2)),
    ("trailing-after-item", b"\x00\x09\x09\x09", 1, 0, unparsed(2, 4)),
    ("trailing-after-list", b"\x00\x51\x09\x00", 1, 0, unparsed(3, 4)),
    ("tag-79", b"\x00\x4f", 1, 0, "[TAG] Unknown tag 79"),
    ("tag-80", b"\x00\x50", 1, 0, "[TAG] Unknown tag 80"),
    ("tag-91", b"\x00\x5b", 1, 0, "[TAG] Unknown tag 91"),
    ("tag-255", b"\x00\xff", 1, 0, "[TAG] Unknown tag 255"),
    ("tag-inside-list", b"\x00\x52\x09\xc8", 1, 0, "[TAG] Unknown tag 200"),
    ("version-79-read-as-tag", b"\x4f\x09", 0, 0, "[TAG] Unknown tag 79"),
    ("depth-1", b"\x00\x51\x00", 1, 1, "[DEPTH] Nesting depth exceeded maximum of 1"),
    ("depth-checked-before-end", b"\x00\x51", 1, 1, "[DEPTH] Nesting depth exceeded maximum of 1"),
    ("depth-2", b"\x00\x51\x51\x09", 1, 2, "[DEPTH] Nesting depth exceeded maximum of 2"),
    ("depth-dict-key", b"\x00\x11\x01\x09\x09", 1, 1, "[DEPTH] Nesting depth exceeded maximum of 1"),
    ("depth-datetime-part-list", b"\x00\x51\x1b\x51\x03", 1, 2, "[DEPTH] Nesting depth exceeded maximum of 2"),
    ("list-short-of-items", b"\x00\x53\x09\x09", 1, 0, "[DATA] Data corrupted at offset 4"),
    ("dict-missing-value", b"\x00\x11\x01\x09", 1, 0, "[DATA] Data corrupted at offset 4"),
    ("list-2^63", b"\x00\x0e" + varint(2**63), 1, 0, "[DATA] Data corrupted at offset 12"),
    ("dict-2^64-1", b"\x00\x11" + varint(2**64 - 1) + b"\x09", 1, 0, "[DATA] Data corrupted at offset 13"),
    ("set-2^63", b"\x00\x10" + varint(2**63) + b"\x09\x09", 1, 0, "[DATA] Data corrupted at offset 14"),
    ("tuple-2^40", b"\x00\x0f" + varint(2**40) + b"\x00", 1, 0, "[DATA] Data corrupted at offset 9"),
    ("datetime-without-part", b"\x00\x1b", 1, 0, "[DATA] Data corrupted at offset 2"),
    ("int-no-varint", b"\x00\x0a", 1, 0, "[END] Nothing to read at offset: 2"),
    ("int-varint-runs-off", b"\x00\x0b\x80", 1, 0, "[END] Nothing to read at offset: 3"),
    ("int-varint-too-long", b"\x00\x0a" + b"\xff" * 9 + b"\x81", 1, 0,
     "[END] Int is too long or data corrupted, offset: 12"),
    ("list-count-runs-off", b"\x00\x0e\xff", 1, 0, "[END] Nothing to read at offset: 3"),
    ("scaled-runs-off", b"\x00\x15", 1, 0, "[END] Nothing to read at offset: 2"),
    ("string-length-runs-off", b"\x00\x0d", 1, 0, "[END] Nothing to read at offset: 2"),
    ("float-short", b"\x00\x0c\x01\x02\x03", 1, 0,
     "[FLOAT] Not enough bytes, need 8, but have only 3 bytes left at offset 2"),
    ("float-nothing", b"\x00\x0c", 1, 0, "[FLOAT] Not enough bytes, need 8, but have only 0 bytes left at offset 2"),
    ("opt-string-short", b"\x00\x2bhi", 1, 0, "[STRING] Not enough bytes, need 3, but have only 2 bytes left"),
    ("opt-string-15-empty", b"\x00\x37", 1, 0, "[STRING] Not enough bytes, need 15, but have only 0 bytes left"),
    ("string-short", b"\x00\x0d\x05abcd", 1, 0,
     "[STRING] Not enough bytes, need 5, but have only 4 bytes left at offset 3"),
    ("string-2^64-1", b"\x00\x0d" + varint(2**64 - 1), 1, 0,
     "[STRING] Not enough bytes, need 18446744073709551615, but have only 0 bytes left at offset 12"),
    ("compressed-short", b"\x00\x28\x05\x78\x9c", 1, 0,
     "[STRING] Not enough bytes, need 5, but have only 2 bytes left at offset 3"),
    ("bytes-short", b"\x00\x13\x81\x01a", 1, 0,
     "[BYTES] Not enough bytes, need 129, but have only 1 bytes left at offset 4"),
    ("int-cache-no-index", b"\x00\x27", 1, 0, "[CACHE] No integer cache index at offset 2"),
    ("float-cache-no-index", b"\x00\x26", 1, 0, "[CACHE] No float cache index at offset 2"),
    ("string-cache-no-index", b"\x00\x25", 1, 0, "[CACHE] No string cache index at offset 2"),
    ("int-cache-empty", b"\x00\x27\x00", 1, 0, "[CACHE] Unexpected integer cache fail: nothing at index 0"),
    ("float-cache-empty", b"\x00\x26\x05", 1, 0, "[CACHE] Unexpected float cache fail: nothing at index 5"),
    ("string-cache-empty", b"\x00\x25\xff", 1, 0, "[CACHE] Unexpected string cache fail: nothing at index 255"),
    ("int-below-16384-not-cached", b"\x00\x52\x0a\xff\x7f\x27\x00", 1, 0,
     "[CACHE] Unexpected integer cache fail: nothing at index 0"),
    ("int-min-not-cached", b"\x00\x52\x0a" + varint(2**63) + b"\x27\x00", 1, 0,
     "[CACHE] Unexpected integer cache fail: nothing at index 0"),
    ("wrapped-minus-1-not-cached", b"\x00\x52\x0a" + varint(2**64 - 1) + b"\x27\x00", 1, 0,
     "[CACHE] Unexpected integer cache fail: nothing at index 0"),
    ("int-constant-not-cached", b"\x00\x52\x3c\x27\x00", 1, 0,
     "[CACHE] Unexpected integer cache fail: nothing at index 0"),
    ("reference-not-recached", b"\x00\x53\x0a\x80\x80\x01\x27\x00\x27\x01", 1, 0,
     "[CACHE] Unexpected integer cache fail: nothing at index 1"),
    ("nan-not-cached", b"\x00\x52" + f64(math.nan) + b"\x26\x00", 1, 0,
     "[CACHE] Unexpected float cache fail: nothing at index 0"),
    ("inf-not-cached", b"\x00\x52" + f64(math.inf) + b"\x26\x00", 1, 0,
     "[CACHE] Unexpected float cache fail: nothing at index 0"),
    ("float-zero-not-cached", b"\x00\x52\x03\x26\x00", 1, 0, "[CACHE] Unexpected float cache fail: nothing at index 0"),
    ("empty-string-not-cached", b"\x00\x52\x04\x25\x00", 1, 0,
     "[CACHE] Unexpected string cache fail: nothing at index 0"),
    ("string-251-not-cached", b"\x00\x52\x0d" + varint(251) + b"a" * 251 + b"\x25\x00", 1, 0,
     "[CACHE] Unexpected string cache fail: nothing at index 0"),
    ("bytes-not-cached", b"\x00\x52\x13\x01a\x25\x00", 1, 0, "[CACHE] Unexpected string cache fail: nothing at index 0"),
    ("failed-item-leaves-no-entry", b"\x00\x52\x0b\x80\x80\x01\x27\x01", 1, 0,
     "[CACHE] Unexpected integer cache fail: nothing at index 1"),
    ("datetime-int-timestamp", b"\x00\x1b\x09", 1, 0, "Unexpected type while parsing DateTime, expected Float"),
    ("datetime-offset-float-offset", b"\x00\x1c\x03\x03", 1, 0, "Unexpected type while parsing DateTime, expected Int"),
    ("datetime-offset-true-offset", b"\x00\x1c\x03\x01", 1, 0, "Unexpected type while parsing DateTime, expected Int"),
    ("datetime-iana-int-timestamp", b"\x00\x1d\x3d\x29a", 1, 0, "Unexpected type while parsing DateTime, expected Float"),
    ("datetime-iana-int-key", b"\x00\x1d\x03\x09", 1, 0, "Unexpected type while parsing DateTimeIana, expected String"),
    ("datetime-iana-bytes-key", b"\x00\x1d\x03\x13\x01a", 1, 0,
     "Unexpected type while parsing DateTimeIana, expected String"),
    ("datetime-list-timestamp", b"\x00\x1b\x51\x03", 1, 0, "Unexpected type while parsing DateTime, expected Float"),
    ("datetime-part-read-before-check", b"\x00\x1b\x51\x4f", 1, 0, "[TAG] Unknown tag 79"),
    ("datetime-nested-datetime", b"\x00\x1b\x1b\x03", 1, 0, "Unexpected type while parsing DateTime, expected Float"),
]


@pytest.mark.parametrize("buffer, offset, max_depth, message", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_errors(buffer, offset, max_depth, message):
    with pytest.raises(ValueError) as info:
        travix.unpack(buffer, offset, max_depth)
    assert type(info.value) is ValueError
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "payload, max_depth, expected",
    [(b"\x05", 1, []), (b"\x0e\x00", 1, []), (b"\x11\x00", 1, {}), (b"\x53\x09\x09\x09", 2, [0, 0, 0]),
     (b"\x51\x1b\x03", 2, [datetime.datetime.fromtimestamp(0)]),
     (b"\x51\x1d\x03\x2bUTC", 2, [datetime.datetime(1970, 1, 1, tzinfo=zoneinfo.ZoneInfo("UTC"))]),
     (b"\x51\x51\x09", 0, [[0]]), (b"\x51\x51\x09", -5, [[0]]), (b"\x51\x51\x09", -(2**31), [[0]])],
    ids=["empty-list", "sized-empty-list", "sized-empty-dict", "list-of-scalars", "datetime-at-child-level",
         "datetime-iana-at-child-level", "zero-no-limit", "negative-no-limit", "min-int32-no-limit"],
)
def test_depth_accepted(payload, max_depth, expected):
    value, end = unpack(payload, max_depth)
    assert exact(value) == exact(expected)
    assert end == len(payload) + 1


@pytest.mark.parametrize(
    "text",
    [b"\xff", b"A\xc3", b"\xc3A", b"\xc0\x80", b"\xe0\x80\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xf5\x80",
     b"\xe2\x82", b"ab\xe2\x82A", b"\xf0\x9f\x98", b"\x80", b"ok\xf8"],
    ids=lambda t: t.hex(),
)
@pytest.mark.parametrize("form", ["short", "sized", "compressed"])
def test_invalid_utf8(text, form):
    if form == "short":
        payload = bytes([40 + len(text)]) + text
    elif form == "sized":
        payload = b"\x0d" + varint(len(text)) + text
    else:
        z = zlib.compress(text)
        payload = b"\x28" + varint(len(z)) + z
    with pytest.raises(UnicodeDecodeError) as info:
        unpack(payload)
    with pytest.raises(UnicodeDecodeError) as reference:
        text.decode("utf-8")
    assert info.value.args == ("utf-8", text, reference.value.start, reference.value.end, "invalid utf-8")


def test_invalid_utf8_positions_from_the_document():
    with pytest.raises(UnicodeDecodeError) as info:
        unpack(b"\x29\xff")
    assert (info.value.start, info.value.end) == (0, 1)
    with pytest.raises(UnicodeDecodeError) as info:
        unpack(b"\x2a\x41\xc3")
    assert (info.value.object, info.value.start, info.value.end) == (b"A\xc3", 1, 2)


_HELLO = zlib.compress(b"hello world " * 20)
_WITH_DICT = zlib.compressobj(zdict=b"hello world")
_WITH_DICT = _WITH_DICT.compress(b"hello world " * 20) + _WITH_DICT.flush()

INFLATE_ERRORS = [
    ("extra-byte-after-stream", _HELLO + b"\x00", "failed to write whole buffer"),
    ("wrong-adler32", _HELLO[:-1] + bytes([_HELLO[-1] ^ 1]), "corrupt deflate stream"),
    ("bad-header", b"\x78\x00\x00\x00", "corrupt deflate stream"),
    ("bad-block", b"\x78\x9c\xff\xff\xff\xff", "corrupt deflate stream"),
    ("preset-dictionary", _WITH_DICT, "corrupt deflate stream"),
    ("no-trailer", _HELLO[:-4], "deflate decompression error: stream ends before its final block"),
    ("cut-in-half", _HELLO[: len(_HELLO) // 2], "deflate decompression error: stream ends before its final block"),
    ("header-only", _HELLO[:2], "deflate decompression error: stream ends before its final block"),
    ("one-byte", _HELLO[:1], "deflate decompression error: stream ends before its final block"),
]


@pytest.mark.parametrize("z, message", [e[1:] for e in INFLATE_ERRORS], ids=[e[0] for e in INFLATE_ERRORS])
def test_inflate_errors(z, message):
    with pytest.raises(OSError) as info:
        unpack(compressed(z))
    assert type(info.value) is OSError
    assert info.value.args == (message,)


def test_compressed_string_end_is_its_declared_length():
    z = zlib.compress("€".encode() * 1000)
    value, end = unpack(b"\x52" + compressed(z) + b"\x09")
    assert value == ["€" * 1000, 0]
    assert end == 1 + 1 + len(compressed(z)) + 1


# Caches --------------------------------------------------------------------------------------------


def test_int_cache_order_and_cap():
    items = b"".join(b"\x0a" + varint(20000 + i) for i in range(256))
    ok = b"\x0e" + varint(259) + items + b"\x27\x00" + b"\x27\xfe" + b"\x09"
    value, _ = unpack(ok)
    assert value[256:] == [20000, 20254, 0]
    with pytest.raises(ValueError, match=r"^\[CACHE\] Unexpected integer cache fail: nothing at index 255$"):
        unpack(b"\x0e" + varint(257) + items + b"\x27\xff")


def test_float_cache_order_and_cap():
    items = b"".join(b"\x15" + varint(200005 + 10 * i) for i in range(256))
    value, _ = unpack(b"\x0e" + varint(258) + items + b"\x26\x00\x26\xfe")
    assert value[256:] == [20000.5, 20254.5]
    with pytest.raises(ValueError, match=r"nothing at index 255$"):
        unpack(b"\x0e" + varint(257) + items + b"\x26\xff")


def test_string_cache_order_and_cap():
    texts = [f"{i:03d}" for i in range(256)]
    items = b"".join(b"\x2b" + t.encode() for t in texts)
    value, _ = unpack(b"\x0e" + varint(258) + items + b"\x25\x00\x25\xfe")
    assert value[256:] == ["000", "254"]
    with pytest.raises(ValueError, match=r"nothing at index 255$"):
        unpack(b"\x0e" + varint(257) + items + b"\x25\xff")


@pytest.mark.parametrize(
    "payload, expected",
    [
        (b"\x52\x0a\x80\x80\x01\x27\x00", [16384, 16384]),
        (b"\x52\x0b\x80\x80\x01\x27\x00", [-16384, -16384]),
        (b"\x52" + f64(1.5) + b"\x26\x00", [1.5, 1.5]),
        (b"\x52\x24\x00\x26\x00", [-0.0, -0.0]),
        (b"\x52\x14\x00\x26\x00", [0.0, 0.0]),
        (b"\x52" + f64(-0.0) + b"\x26\x00", [-0.0, -0.0]),
        (b"\x52\x0d\x00\x25\x00", ["", ""]),
        (b"\x52\x28\x00\x25\x00", ["", ""]),
        (b"\x52" + compressed(zlib.compress(b"zz" * 100)) + b"\x25\x00", ["zz" * 100] * 2),
        (b"\x52\x0d" + varint(250) + b"b" * 250 + b"\x25\x00", ["b" * 250] * 2),
        (b"\x53\x0a\xa0\x9c\x01\x15" + varint(200005) + b"\x56\x27\x00\x26\x00\x29x\x25\x00\x0a\xa1\x9c\x01\x27\x01",
         [20000, 20000.5, [20000, 20000.5, "x", "x", 20001, 20001]]),
        (b"\x52\x1b\x15\x0f\x26\x00", [datetime.datetime.fromtimestamp(1.5), 1.5]),
        (b"\x52\x1d\x03\x2bUTC\x25\x00", [datetime.datetime.fromtimestamp(0, zoneinfo.ZoneInfo("UTC")), "UTC"]),
        (b"\x52\x1c\x03\x0a\x80\x80\x01\x27\x00",
         [datetime.datetime.fromtimestamp(0, datetime.timezone(datetime.timedelta(seconds=16384))), 16384]),
    ],
    ids=["int-16384", "int-minus-16384", "float", "scaled-negative-zero", "scaled-zero", "float-negative-zero",
         "string-length-0", "compressed-length-0", "compressed-caches-inflated-text", "string-250",
         "independent-caches", "datetime-timestamp", "datetime-zone-key", "datetime-offset"],
)
def test_cache_entries(payload, expected):
    # Date-time parts enter the caches like any other item.
    value, _ = unpack(payload)
    assert exact(value) == exact(expected)


def test_cache_reference_builds_a_new_object():
    value, _ = unpack(b"\x52\x2dhello\x25\x00")
    assert value == ["hello", "hello"]
    assert value[0] is not value[1]
    value, _ = unpack(b"\x52\x0a\x80\x80\x80\x80\x01\x27\x00")
    assert value[0] == value[1] == 2**28
    assert value[0] is not value[1]


def fresh(t):
    return "".join([t[:1], t[1:]])  # a str made by the interpreter itself


KEY_TEXTS = ["id", "x", "é", "ÿé", "naïve", "€uro", "日本語", "a😀", "k" * 16, "long key of more than sixteen bytes"]


def check_copies(objs, t):
    for o in objs:
        assert type(o) is str and o == t
        assert hash(o) == hash(t)
        assert o.encode() == t.encode()
    if len(t) > 1:  # one-character strs may be the interpreter's shared ones
        assert len({id(o) for o in objs}) == len(objs)
        # The same storage kind as a fresh str of the text.
        assert {sys.getsizeof(o) for o in objs} == {sys.getsizeof(fresh(t))}


@pytest.mark.parametrize("t", KEY_TEXTS)
def test_text_copies_through_the_cache(t):
    # The text first as a value, then twice as a key through StringCacheRef 0; then first as a key.
    stream = (b"\x53" + text_item(t) + b"\x11\x01\x25\x00\x3d" + b"\x11\x01\x25\x00\x3e")
    value, _ = unpack(stream)
    assert value == [t, {t: 1}, {t: 2}]
    check_copies([value[0], *value[1], *value[2]], t)
    stream = b"\x53\x11\x01" + text_item(t) + b"\x3d\x25\x00\x11\x01\x25\x00\x3e"
    value, _ = unpack(stream)
    assert value == [{t: 1}, t, {t: 2}]
    assert value[2][t] == 2 and value[0][fresh(t)] == 1
    check_copies([*value[0], value[1], *value[2]], t)


@pytest.mark.parametrize("t", KEY_TEXTS)
def test_keys_written_in_full_after_the_cache_is_full(t):
    dicts = (b"\x11\x02" + text_item(t) + b"\x3d" + text_item("other") + b"\x3e"
             + b"\x11\x01" + text_item(t) + text_item(t)
             + b"\x11\x02" + text_item("other") + b"\x3f" + text_item(t) + b"\x40")
    value, _ = unpack(b"\x0e" + varint(258) + CACHE_FILLERS + dicts)
    d1, d2, d3 = value[255:]
    assert d1 == {t: 1, "other": 2} and d2 == {t: t} and d3 == {"other": 3, t: 4}
    assert list(d3) == ["other", t]
    keys = [k for d in (d1, d2, d3) for k in d if k == t]
    check_copies(keys + [d2[t]], t)


LONG_TEXTS = ["naïve texts of more than sixteen bytes", "€uro " * 40, "a😀" * 5,
              "ascii text of more than sixteen bytes"]


@pytest.mark.parametrize("t", LONG_TEXTS, ids=["latin-1", "ucs2-200-bytes", "ucs4", "ascii"])
def test_values_written_in_full_again(t):
    # Once the cache is full the writer repeats a text in full; each occurrence is still its own str.
    # A text with the same length and the same first and last eight bytes but a different middle, and
    # an invalid one of that shape, are not taken for it.
    b = t.encode()
    twin = b[:8] + bytes(x ^ 1 if 8 <= i < len(b) - 8 and x < 0x80 else x for i, x in enumerate(b[8:], 8))
    assert twin != b and len(twin) == len(b)
    items = [text_item(t), text_item(t), b"\x0d" + varint(len(twin)) + twin, text_item(t)]
    value, _ = unpack(b"\x0e" + varint(259) + CACHE_FILLERS + b"".join(items))
    assert value[255:] == [t, t, twin.decode(), t]
    check_copies([value[255], value[256], value[258]], t)
    broken = b[:8] + b"\xff" * (len(b) - 16) + b[-8:]
    with pytest.raises(UnicodeDecodeError):
        unpack(b"\x0e" + varint(258) + CACHE_FILLERS + items[0] + b"\x0d" + varint(len(broken)) + broken)


# Date-times ----------------------------------------------------------------------------------------

UTC0 = datetime.timezone(datetime.timedelta(0))


@pytest.mark.parametrize(
    "payload, expected",
    [
        (b"\x1b\x03", datetime.datetime.fromtimestamp(0.0)),
        (b"\x1b\x15\x0f", datetime.datetime.fromtimestamp(1.5)),
        (b"\x1b" + f64(1700000000.123456), datetime.datetime.fromtimestamp(1700000000.123456)),
        (b"\x1b\x24\x00", datetime.datetime.fromtimestamp(0.0)),
        (b"\x1c\x03\x09", datetime.datetime(1970, 1, 1, tzinfo=UTC0)),
        (b"\x1c\x03\x0b\xd0\x8c\x01", datetime.datetime(1969, 12, 31, 19, tzinfo=datetime.timezone(datetime.timedelta(hours=-5)))),
        (b"\x1c\x14" + varint(1_000_000_000) + b"\x0a" + varint(19800),
         datetime.datetime.fromtimestamp(1e9, datetime.timezone(datetime.timedelta(hours=5, minutes=30)))),
        (b"\x1c\x03\x0a" + varint(2**32 + 3600), datetime.datetime(1970, 1, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=1)))),
        (b"\x1c\x03\x0a" + varint(2**32 - 3600), datetime.datetime(1969, 12, 31, 23, tzinfo=datetime.timezone(datetime.timedelta(hours=-1)))),
        (b"\x1d\x03\x2bUTC", datetime.datetime(1970, 1, 1, tzinfo=zoneinfo.ZoneInfo("UTC"))),
        (b"\x1d\x14" + varint(1_700_000_000) + b"\x0d\x0dEurope/Berlin",
         datetime.datetime.fromtimestamp(1.7e9, zoneinfo.ZoneInfo("Europe/Berlin"))),
    ],
    ids=["naive-epoch", "naive-scaled", "naive-micro", "naive-negative-zero-timestamp", "offset-zero", "offset-minus-5h",
         "offset-plus-5h30", "offset-low-32-bits", "offset-low-32-bits-negative", "iana-utc", "iana-berlin"],
)
def test_datetimes(payload, expected):
    value, _ = unpack(payload)
    assert exact(value) == exact(expected)


def test_datetimes_share_zone_key_through_the_cache():
    # The second date-time takes its timestamp and its key from the caches.
    value, _ = unpack(b"\x52\x1d\x15\x0f\x2bUTC\x1d\x26\x00\x25\x00")
    assert value[0] == value[1]
    assert value[1].tzinfo is zoneinfo.ZoneInfo("UTC")


def naive_at(ts):
    return lambda: datetime.datetime.fromtimestamp(ts)


def offset_at(ts, seconds):
    return lambda: datetime.datetime.fromtimestamp(ts, datetime.timezone(datetime.timedelta(seconds=seconds)))


def zone_at(ts, key):
    return lambda: datetime.datetime.fromtimestamp(ts, zoneinfo.ZoneInfo(key))


@pytest.mark.parametrize(
    "payload, build",
    [
        (b"\x1c\x03\x0a" + varint(86400), offset_at(0.0, 86400)),
        (b"\x1c\x03\x0b" + varint(86400), offset_at(0.0, -86400)),
        (b"\x1d\x03\x2cNone", zone_at(0.0, "None")),
        (b"\x1d\x03\x04", zone_at(0.0, "")),
        (b"\x1d\x03\x2b../", zone_at(0.0, "../")),
        (b"\x1b" + f64(math.nan), naive_at(math.nan)),
        (b"\x1b" + f64(math.inf), naive_at(math.inf)),
        (b"\x1b" + f64(1e300), naive_at(1e300)),
        (b"\x1c" + f64(-1e20) + b"\x09", offset_at(-1e20, 0)),
    ],
    ids=["offset-one-day", "offset-minus-one-day", "unknown-zone", "empty-zone-key", "zone-key-escapes",
         "nan-timestamp", "inf-timestamp", "huge-timestamp", "huge-negative-aware"],
)
def test_datetime_build_errors_propagate(payload, build):
    # The interpreter's own answer for the same parts is the expected one: class and message.
    with pytest.raises(Exception) as expected:
        build()
    # Alone, and inside containers, with the objects made so far released.
    for stream in (payload, b"\x53\x2dhello\x51" + payload + b"\x00"):
        with pytest.raises(Exception) as info:
            unpack(stream)
        assert type(info.value) is type(expected.value)
        assert info.value.args == expected.value.args


# Building ------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "payload",
    [b"\x10\x01\x05", b"\x11\x01\x05\x09", b"\x10\x02\x2dhello\x08", b"\x11\x02\x29a\x09\x07\x09",
     b"\x10\x01\x38\x09\x05", b"\x52\x53\x09\x09\x09\x10\x01\x51\x09"],
    ids=["set-of-list", "dict-list-key", "set-of-dict-after-str", "dict-set-key-second", "set-of-tuple-holding-list",
         "nested-after-list"],
)
def test_unhashable_members_raise_type_error(payload):
    with pytest.raises(TypeError, match="unhashable"):
        unpack(payload)


def test_big_flat_containers():
    n = 100_000
    value, _ = unpack(b"\x0e" + varint(n) + b"\x3d" * n)
    assert value == [1] * n
    value, _ = unpack(b"\x0f" + varint(n) + b"\x09" * n)
    assert value == (0,) * n
    items = b"".join(b"\x0a" + varint(i) for i in range(n))
    value, _ = unpack(b"\x10" + varint(n) + items)
    assert value == set(range(n))
    items = b"".join(b"\x0a" + varint(i) + b"\x00" for i in range(n))
    value, _ = unpack(b"\x11" + varint(n) + items)
    assert value == dict.fromkeys(range(n))
    assert list(value) == list(range(n))


# Hostile input -------------------------------------------------------------------------------------

DEPTH = 2**20


def test_deep_list_nesting_decodes_and_builds():
    value, end = unpack(b"\x51" * DEPTH + b"\x3d")
    assert end == DEPTH + 2
    for _ in range(DEPTH):
        assert type(value) is list and len(value) == 1
        value = value[0]
    assert value == 1


@pytest.mark.parametrize(
    "opening, kind",
    [(b"\x11\x01\x09", dict), (b"\x0f\x01", tuple), (b"\x38\x00", tuple), (b"\x52\x09", list)],
    ids=["dict-values", "tuple-1", "tuple-2", "list-2"],
)
def test_deep_nesting_other_containers(opening, kind):
    depth = 2**18
    value, _ = unpack(opening * depth + b"\x04")
    for _ in range(depth):
        assert type(value) is kind
        value = value[0] if kind is dict else value[-1]
    assert value == ""


def test_deep_nesting_limit():
    payload = b"\x51" * DEPTH + b"\x09"
    assert unpack(payload, DEPTH + 1)[1] == len(payload) + 1
    with pytest.raises(ValueError, match=rf"^\[DEPTH\] Nesting depth exceeded maximum of {DEPTH}$"):
        unpack(payload, DEPTH)


def test_deep_nesting_cut_short():
    with pytest.raises(ValueError, match=rf"^\[DATA\] Data corrupted at offset {DEPTH + 1}$"):
        unpack(b"\x51" * DEPTH)


def test_deep_nesting_failing_while_building():
    # The unhashable member sits at the bottom: every list above it is released.
    with pytest.raises(TypeError):
        unpack(b"\x51" * DEPTH + b"\x10\x01\x05")


def _single_byte_expectation(b):
    if b in ONE_BYTE_VALUES:
        return ONE_BYTE_VALUES[b]
    if b == 79 or b == 80 or b > 90:
        return ValueError(f"[TAG] Unknown tag {b}")
    if b in (10, 11, 13, 14, 15, 16, 17, 19, 40) or 20 <= b <= 26 or 30 <= b <= 36:
        return ValueError("[END] Nothing to read at offset: 1")
    if b == 12:
        return ValueError("[FLOAT] Not enough bytes, need 8, but have only 0 bytes left at offset 1")
    if b in (37, 38, 39):
        kind = {37: "string", 38: "float", 39: "integer"}[b]
        return ValueError(f"[CACHE] No {kind} cache index at offset 1")
    if 41 <= b <= 55:
        return ValueError(f"[STRING] Not enough bytes, need {b - 40}, but have only 0 bytes left")
    return ValueError("[DATA] Data corrupted at offset 1")  # containers and date-times missing their items


@pytest.mark.parametrize("b", range(256))
def test_every_single_byte_stream(b):
    expected = _single_byte_expectation(b)
    if isinstance(expected, Exception):
        with pytest.raises(ValueError) as info:
            travix.unpack(bytes([b]), 0, 0)
        assert info.value.args == expected.args
    else:
        value, end = travix.unpack(bytes([b]), 0, 0)
        assert exact(value) == exact(expected)
        assert end == 1


PREFIX_STREAMS = [
    V + b"\x11\x01\x29\x61\x53\x3d\x15\x19\x00",
    V + b"\x52\x2dhello\x25\x00",
    V + b"\x11\x02\x2dhello\x38\x0a\x80\x80\x01" + f64(math.pi) + b"\x25\x00\x1c\x15\x0f\x0b\xd0\x8c\x01",
    V + b"\x53" + compressed(zlib.compress("€uro".encode() * 30)) + b"\x13\x03xyz\x1d\x03\x2bUTC",
    V + b"\x0e\x03\x0d\x03abc\x10\x01\x0b\x80\x80\x01\x0f\x02" + f64(2.5) + b"\x27\x00",
]


@pytest.mark.parametrize("stream", PREFIX_STREAMS, ids=lambda s: s.hex()[:24])
def test_every_prefix_fails_cleanly(stream):
    assert travix.unpack(stream, 1, 0)[1] == len(stream)
    # A prefix ends inside an item or before one: a decoder error, never one of building or inflating.
    for k in range(len(stream)):
        with pytest.raises(ValueError) as info:
            travix.unpack(stream[:k], 1, 0)
        assert type(info.value) is ValueError and info.value.args[0].startswith("["), (k, info.value)


# unpackf -------------------------------------------------------------------------------------------


@pytest.mark.parametrize("offset", [0, 1, 7])
def test_unpackf_empty_file(file_fd, offset):
    with pytest.raises(ValueError) as info:
        travix.unpackf(file_fd(b""), offset, 0)
    assert info.value.args == (f"[DATA] Data corrupted at offset {offset}",)


def test_unpackf_reads_the_whole_file(file_fd):
    stream = V + b"\x11\x01\x29\x61\x53\x3d\x15\x19\x00"
    fd = file_fd(stream)
    os.lseek(fd, 3, os.SEEK_SET)
    assert travix.unpackf(fd, 1, 0) == ({"a": [1, 2.5, None]}, len(stream))
    assert travix.unpackf(fd, 1, 0) == ({"a": [1, 2.5, None]}, len(stream))
    assert os.lseek(fd, 0, os.SEEK_CUR) == 3  # neither moved nor closed


def test_unpackf_errors_from_the_file(file_fd):
    with pytest.raises(ValueError) as info:
        travix.unpackf(file_fd(b"\x00\x3c\x00"), 1, 0)
    assert info.value.args == (unparsed(2, 3),)
    with pytest.raises(ValueError, match=r"^\[DEPTH\] Nesting depth exceeded maximum of 1$"):
        travix.unpackf(file_fd(b"\x00\x51\x09"), 1, 1)
    with pytest.raises(UnicodeDecodeError):
        travix.unpackf(file_fd(b"\x00\x29\xff"), 1, 0)
    big = b"\x00\x0d" + varint(1 << 20) + "é".encode() * (1 << 19)
    assert travix.unpackf(file_fd(big), 1, 0) == ("é" * (1 << 19), len(big))


@pytest.mark.parametrize("fd", [-1, 1_000_000, 2**40], ids=["minus-1", "not-open", "beyond-int"])
def test_unpackf_bad_descriptor(fd):
    with pytest.raises(OSError) as info:
        travix.unpackf(fd, 1, 0)
    assert info.value.args[0].endswith("(os error 9)")


def test_unpackf_closed_descriptor(tmp_path):
    path = tmp_path / "s"
    path.write_bytes(b"\x00\x09")
    fd = os.open(path, os.O_RDONLY)
    os.close(fd)
    with pytest.raises(OSError, match=r"\(os error 9\)$"):
        travix.unpackf(fd, 1, 0)


@pytest.mark.parametrize("reader", ["travix.unpack", "pytravix.loads"])
def test_a_zone_class_that_makes_no_tzinfo_is_refused(reader):
    # The zone class is looked up once per process: replaced before the first use, it may return
    # anything. Not a tzinfo: a TypeError, as the interpreter words it.
    stream = travix.pack(datetime.datetime(2026, 1, 1, tzinfo=zoneinfo.ZoneInfo("Europe/Zurich")), 1, 0, 0.0, 0)
    module, _, name = reader.rpartition(".")
    call = "fn(data)" if name == "loads" else "fn(data, 1, 0)"
    code = (
        "import zoneinfo, importlib\n"
        "zoneinfo.ZoneInfo = lambda key: object()\n"
        f"fn = getattr(importlib.import_module({module!r}), {name!r})\n"
        f"data = bytes.fromhex({stream.hex()!r})\n"
        "try:\n"
        f"    {call}\n"
        "except ValueError as e:\n"  # pytravix.DecodeError, caused by the TypeError
        "    print(e.__cause__)\n"
        "except TypeError as e:\n"
        "    print(e)\n"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert r.stdout.strip() == "'object' object cannot be converted to 'tzinfo'", r.stderr


@pytest.mark.parametrize("reader", ["travix.unpack", "pytravix.loads"])
def test_code_run_while_decoding_meets_no_list_or_tuple_being_filled(reader):
    # Python code runs in the middle of a decode: the first date-time imports the datetime module,
    # each new zone key imports or reads its zone. A gc callback that goes through every list and
    # tuple, with a collection at every chance, must find each of them whole.
    zones = ["UTC", "Europe/Zurich", "America/Adak", "Pacific/Kiritimati"]
    value = [
        [1, (datetime.datetime(2000, 1, 2, 3, 4, 5), [2, 3], 4), 5],
        [[(datetime.datetime(2026, 1, 1, tzinfo=zoneinfo.ZoneInfo(k)), 6, [7]), 8] for k in zones],
        (9, [datetime.datetime(1999, 1, 1, tzinfo=datetime.timezone.utc), 10], 11),
    ]
    stream = travix.pack(value, 3, 0, 0.0, 0)
    module, _, name = reader.rpartition(".")
    code = (
        "import gc, importlib, sys\n"
        "def walk(phase, info):\n"
        "    for o in gc.get_objects():\n"
        "        if type(o) in (list, tuple):\n"
        "            for _ in o:\n"
        "                pass\n"
        "            repr(o)\n"
        f"fn = getattr(importlib.import_module({module!r}), {name!r})\n"
        "assert 'datetime' not in sys.modules\n"
        f"data = bytes.fromhex({stream.hex()!r})\n"
        # What is made before the decode is frozen, out of the walks (which stay short).
        "gc.freeze()\n"
        "gc.callbacks.append(walk)\n"
        "gc.set_threshold(1)\n"
        f"print(repr(fn(data) if {name!r} == 'loads' else fn(data, 1, 0)[0]))\n"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == repr(value)
