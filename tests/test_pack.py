import collections
import datetime
import enum
import struct
import sys
import zlib
import zoneinfo

import pytest
from hypothesis import given, settings, strategies as st

import travix
from streams import examples, f64, internal_failure_type, read_varint, varint as var_int

UTC = datetime.timezone.utc


def body(data, float_limit=0.0, string_length_limit=0, max_depth=0):
    """The stream after the protocol byte."""
    out = travix.pack(data, 1, max_depth, float_limit, string_length_limit)
    assert out[0] == 1
    return out[1:]


def h(text):
    return bytes.fromhex(text)


# --- protocol byte and single-byte items ---------------------------------------------------------


@pytest.mark.parametrize(
    "data, version, expected",
    [(None, 1, "01 00"), (True, 7, "07 01"), (False, 0, "00 02"), (None, 255, "ff 00")],
    ids=["none", "true", "false", "version-255"],
)
def test_protocol_byte_and_constants(data, version, expected):
    assert travix.pack(data, version, 0, 0.0, 0) == h(expected)


# --- integers ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        (0, "09"),
        (1, "3d"),
        (13, "49"),
        (14, "0a 0e"),
        (15, "4a"),
        (16, "0a 10"),
        (20, "4b"),
        (24, "4c"),
        (50, "4d"),
        (100, "4e"),
        (1000, "3c"),
        (999, "0a e7 07"),
        (-1, "0b 01"),
        (-13, "0b 0d"),
        (16383, "0a ff 7f"),
        (16384, "0a 80 80 01"),
        (-16384, "0b 80 80 01"),
        (2**63 - 1, "0a" + "ff" * 8 + "7f"),
        (-(2**63) + 1, "0b" + "ff" * 8 + "7f"),
        (2**40, "0a" + var_int(2**40).hex()),
        # Around the interpreter's 30-bit digits, read in place for one and two digits.
        (2**30 - 1, "0a" + var_int(2**30 - 1).hex()),
        (2**30, "0a" + var_int(2**30).hex()),
        (-(2**30), "0b" + var_int(2**30).hex()),
        (2**60 - 1, "0a" + var_int(2**60 - 1).hex()),
        (-(2**60 - 1), "0b" + var_int(2**60 - 1).hex()),
        (2**60, "0a" + var_int(2**60).hex()),
        (-(2**60), "0b" + var_int(2**60).hex()),
    ],
    ids=str,
)
def test_int_forms(value, expected):
    assert body(value) == h(expected)


@pytest.mark.parametrize(
    "value, expected",
    [
        ([16383, 16383], "52 0a ff 7f 0a ff 7f"),
        ([16384, 16384], "52 0a 80 80 01 27 00"),
        ([-16384, -16384], "52 0b 80 80 01 27 00"),
        ([16384, -16384, 16384, -16384], "54 0a 80 80 01 0b 80 80 01 27 00 27 01"),
        ([100, 100], "52 4e 4e"),
        ([14, 14], "52 0a 0e 0a 0e"),
    ],
    ids=["below-threshold", "cached", "negative-cached", "sign-distinct", "constant", "small"],
)
def test_int_cache(value, expected):
    assert body(value) == h(expected)


def test_int_cache_holds_255_entries():
    values = list(range(20000, 20300)) + [20000, 20254, 20255]
    out = body(values)
    expected = b"\x0e" + var_int(len(values))
    for v in range(20000, 20300):
        expected += b"\x0a" + var_int(v)
    # 20000 sits at index 0 and 20254 at index 254; 20255 was never entered.
    expected += b"\x27\x00" + b"\x27\xfe" + b"\x0a" + var_int(20255)
    assert out == expected


def test_caches_are_independent():
    out = body([20000, 20000.5, 20000, 20000.5], float_limit=1e9)
    assert out == b"\x54\x0a" + var_int(20000) + b"\x15" + var_int(200005) + h("27 00 26 00")


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (-(2**63), OverflowError, "[MIN] Integer is out of bounds"),
        (2**63, OverflowError, None),
        (-(2**63) - 1, OverflowError, None),
        (2**100, OverflowError, None),
    ],
    ids=["min", "2**63", "below-min", "huge"],
)
def test_int_out_of_range(value, exc, message):
    with pytest.raises(exc) as info:
        travix.pack([1, value], 1, 0, 0.0, 0)
    if message is not None:
        assert str(info.value) == message
        assert info.value.args == (message,)


# --- floats --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, limit, expected",
    [
        (1.5, 100.0, h("15 0f")),
        (1.5, 15.0, f64(1.5)),
        (1.5, 15.000000000000002, h("15 0f")),
        (10.0, 10.0, h("14 0a")),
        (-2.0, 10.0, h("1e 02")),
        (-2.25, 1000.0, h("20 e1 01")),
        (0.1, 1e9, h("15 01")),
        (0.1, 1.0, f64(0.1)),
        (0.1, 1.0000001, h("15 01")),
        (1e-7, 1e9, f64(1e-7)),
        (1e-6, 1e9, h("1a 01")),
        (0.1 + 0.2, 1e9, f64(0.1 + 0.2)),
        (123456.789, 1e9, h("17") + var_int(123456789)),
        (-0.000001, 10.0, h("24 01")),
        (-0.000001, 1.0, f64(-0.000001)),
        (1e19, 1e20, h("14") + var_int(10**19)),
        (5e-324, 1.0, f64(5e-324)),
        (2.0**53 + 2, 2.0**60, h("14") + var_int(2**53 + 2)),
        (1.5, 0.0, f64(1.5)),
        (1.5, -1.0, f64(1.5)),
        (1.5, float("nan"), f64(1.5)),
        (1.5, float("-inf"), f64(1.5)),
        (1.5, float("inf"), h("15 0f")),
        (0.0, 0.0, h("03")),
        (-0.0, 100.0, h("03")),
        (float("inf"), 1e300, f64(float("inf"))),
        (float("-inf"), 0.0, f64(float("-inf"))),
        # Beyond 2^64 a scaled integer cannot hold the value: the exact 8-byte form is kept.
        (float("inf"), float("inf"), f64(float("inf"))),
        (1e21, 1e22, f64(1e21)),
        (2.0**64, float("inf"), f64(2.0**64)),
        (2.0**63, 2.0**64, h("14") + var_int(2**63)),
    ],
    ids=lambda v: repr(v) if not isinstance(v, bytes) else None,
)
def test_float_forms(value, limit, expected):
    assert body(value, float_limit=limit) == expected


def test_nan_keeps_bits_and_is_not_cached():
    nan = struct.unpack(">d", h("7ff8 0000 dead beef"))[0]
    out = body([nan, nan], float_limit=1e9)
    assert out == b"\x52" + f64(nan) * 2
    assert out[2:10] == h("7ff8 0000 dead beef")


@pytest.mark.parametrize(
    "value, limit, expected",
    [
        ([1.5, 1.5], 0.0, b"\x52" + f64(1.5) + h("26 00")),
        ([1.5, 1.5], 100.0, h("52 15 0f 26 00")),
        ([1.5, -1.5, 1.5], 100.0, h("53 15 0f 1f 0f 26 00")),
        ([0.0, 0.0], 100.0, h("52 03 03")),
        ([float("inf")] * 2, 0.0, b"\x52" + f64(float("inf")) * 2),
        ([1.0, 1], 100.0, h("52 14 01 3d")),
    ],
    ids=["full", "scaled", "sign", "zero", "inf", "float-vs-int"],
)
def test_float_cache(value, limit, expected):
    assert body(value, float_limit=limit) == expected


def test_float_cache_holds_255_entries():
    values = [float(i) + 0.5 for i in range(300)] + [0.5, 254.5, 255.5]
    out = body(values, float_limit=0.0)
    expected = b"\x0e" + var_int(len(values)) + b"".join(f64(float(i) + 0.5) for i in range(300))
    expected += h("26 00 26 fe") + f64(255.5)
    assert out == expected


# --- strings and bytes ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        ("", h("04")),
        ("a", h("29 61")),
        ("é", h("2a c3 a9")),
        ("\x00", h("29 00")),
        ("x" * 15, b"\x37" + b"x" * 15),
        ("x" * 16, b"\x0d\x10" + b"x" * 16),
        ("€" * 5, b"\x37" + "€".encode() * 5),
        ("😀" * 4, b"\x0d\x10" + "😀".encode() * 4),
        ("x" * 300, b"\x0d" + var_int(300) + b"x" * 300),
        (b"", h("12")),
        (b"ab", h("13 02 61 62")),
        (b"\x00" * 200, b"\x13" + var_int(200) + b"\x00" * 200),
    ],
    ids=["empty", "one", "two-byte-char", "nul", "15", "16", "3-byte-chars", "4-byte-chars", "300",
         "empty-bytes", "bytes", "bytes-200"],
)
def test_string_and_bytes_forms(value, expected):
    assert body(value) == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        (["ab", "ab"], h("52 2a 61 62 25 00")),
        ({"k": "k"}, h("11 01 29 6b 25 00")),
        (["", ""], h("52 04 04")),
        ([b"ab", b"ab"], h("52 13 02 61 62 13 02 61 62")),
        (["ab", b"ab", "ab"], h("53 2a 61 62 13 02 61 62 25 00")),
    ],
    ids=["repeat", "key-then-value", "empty-not-cached", "bytes-not-cached", "str-vs-bytes"],
)
def test_string_cache(value, expected):
    assert body(value) == expected


def test_string_cache_250_byte_boundary():
    s250, s251 = "y" * 250, "z" * 251
    out = body([s250, s250, s251, s251])
    item250 = b"\x0d" + var_int(250) + s250.encode()
    item251 = b"\x0d" + var_int(251) + s251.encode()
    assert out == b"\x54" + item250 + h("25 00") + item251 + item251
    # The limit counts UTF-8 bytes: 125 two-byte characters are 250 bytes, one more is too many.
    e125, e126 = "é" * 125, "é" * 126
    out = body([e125, e125, e126, e126])
    item250 = b"\x0d" + var_int(250) + e125.encode()
    item252 = b"\x0d" + var_int(252) + e126.encode()
    assert out == b"\x54" + item250 + h("25 00") + item252 + item252


def test_string_cache_holds_255_entries():
    strings = [f"s{i:03d}" for i in range(300)]
    values = strings + [strings[0], strings[254], strings[255], strings[255]]
    out = body(values)
    expected = b"\x0e" + var_int(len(values)) + b"".join(b"\x2c" + s.encode() for s in strings)
    expected += h("25 00 25 fe") + (b"\x2c" + strings[255].encode()) * 2
    assert out == expected


def test_string_cache_by_value_not_identity():
    a = "".join(["ab", "cd"])
    b = "abc" + "d"
    assert a is not b
    assert body([a, b]) == h("52 2c 61 62 63 64 25 00")
    # Non-ASCII texts of different storage widths but equal UTF-8 never collide wrongly.
    assert body(["é€", "é€", "e€"]) == h("53 2d c3 a9 e2 82 ac 25 00 2c 65 e2 82 ac")


@pytest.mark.parametrize("key_first", [True, False], ids=["key-first", "value-first"])
@pytest.mark.parametrize("text", ["id", "lang", "école", "日本語のテキスト"])
def test_string_cache_sees_hashed_and_unhashed_texts_alike(key_first, text):
    # A dict key carries the interpreter's hash, a text built at run time does not yet; equal texts
    # must meet in the cache whichever comes first.
    fresh = "".join(list(text))
    keyed = {text: 0}
    value = [keyed, fresh] if key_first else [fresh, keyed]
    raw = text.encode()
    item = (bytes([0x28 + len(raw)]) if len(raw) <= 15 else b"\x0d" + var_int(len(raw))) + raw
    first = h("11 01") + item + h("09") if key_first else item
    second = h("25 00") if key_first else h("11 01 25 00 09")
    assert body(value) == b"\x52" + first + second


def test_repeated_long_texts_past_the_cache_keep_their_forms():
    # Once the string cache is full, recurring compressible and incompressible texts are written in
    # full every time, each time in the same form.
    filler = [f"f{i}" for i in range(255)]
    squeezable = "xy" * 100
    noise = "abcdefghijklmnopq"
    out = body(filler + [squeezable, noise] * 3, string_length_limit=16)
    alone = body(squeezable, string_length_limit=16)
    assert alone[0] == 0x28
    plain = body(noise, string_length_limit=16)
    assert plain[0] == 0x0D
    items = body(filler)[1 + len(var_int(255)):]
    assert out == b"\x0e" + var_int(261) + items + (alone + plain) * 3


@pytest.mark.parametrize("count", [1000, 40000, 600000], ids=["small", "medium", "large"])
def test_results_of_every_size_are_whole_bytes_objects(count):
    # Small results are cut to their length, medium ones are returned from a larger block: either way
    # the bytes object holds exactly the stream, and hashes and compares as a fresh copy of it does.
    value = [i + 0.5 for i in range(count)]
    out = travix.pack(value, 3, 0, 0.0, 0)
    expected = b"\x03\x0e" + var_int(count) + b"".join(f64(i + 0.5) for i in range(count))
    assert type(out) is bytes and len(out) == len(expected) and out == expected
    assert hash(out) == hash(bytes(bytearray(expected)))


@pytest.mark.parametrize("n", [1008, 1013, 1014, 1015, 1016, 1020, 5000], ids=lambda n: f"{n + 10}B")
def test_results_that_outgrow_the_first_buffer_keep_what_came_before(n):
    # A result starts in a buffer of 1 KiB and moves on when it outgrows it, also in one piece larger
    # than the buffer: the stream written so far moves with it.
    value = ["ab", b"\x01" * n, "ab"]
    out = travix.pack(value, 3, 0, 0.0, 0)
    f = __import__("io").BytesIO()
    travix.packf(f, value, 3, 0, 0.0, 0)
    assert out == f.getvalue() and len(out) == n + 10
    assert out[:6] == b"\x03\x53\x2a\x61\x62\x13" and out[-2:] == b"\x25\x00"


@pytest.mark.parametrize(
    "text, limit, compressed",
    [
        ("a" * 100, 10, True),
        ("a" * 100, 99, True),
        ("a" * 100, 100, False),
        ("a" * 100, 0, False),
        ("a" * 100, -5, False),
        ("abcdefghijklmnop", 1, False),
        ("a" * 16, 1, True),
        ("a" * 15, 1, False),
        ("ü" * 400, 16, True),
    ],
    ids=["above-limit", "just-above", "at-limit", "disabled", "negative-disabled", "incompressible-16",
         "compressible-16", "short-form-15", "non-ascii"],
)
def test_compression_threshold(text, limit, compressed):
    raw = text.encode()
    out = body(text, string_length_limit=limit)
    if not compressed:
        assert out[0] in (0x0D, 0x28 + len(raw))
        assert out.endswith(raw)
        return
    assert out[0] == 0x28
    c = out[1:]
    n = c[0]  # all the compressed sizes here fit one var_int byte
    stream = c[1:]
    assert n == len(stream) < len(raw) + 3
    assert zlib.decompress(stream) == raw


def test_compressed_string_is_cached():
    text = "b" * 200
    out = body([text, text, "c" * 300, "c" * 300], string_length_limit=20)
    first = body(text, string_length_limit=20)
    long = body("c" * 300, string_length_limit=20)
    assert out == b"\x54" + first + h("25 00") + long + long


@settings(max_examples=examples(60))
@given(
    st.one_of(st.text(min_size=16, max_size=3000), st.text("ab€", min_size=16, max_size=3000)),
    st.integers(min_value=1, max_value=200),
)
def test_compressed_payload_inflates_to_text(text, limit):
    raw = text.encode()
    out = body(text, string_length_limit=limit)
    if out[0] == 0x28:
        assert len(raw) > limit and len(raw) >= 16
        (c, used) = read_varint(out, 1)
        assert 1 + used + c == len(out) and c < len(raw) + 3
        assert zlib.decompress(out[1 + used:]) == raw
    else:
        assert out.endswith(raw)


def test_compression_is_a_zlib_stream_at_level_6():
    text = ("the quick brown fox jumps over the lazy dog " * 40).encode()
    out = body(text.decode(), string_length_limit=16)
    (c, used) = read_varint(out, 1)
    stream = out[1 + used:]
    # Window bits 15 and the default-level flag in the zlib header, the Adler-32 in the trailer.
    assert stream[:2] == b"\x78\x9c"
    assert stream[-4:] == zlib.adler32(text).to_bytes(4, "big")
    assert zlib.decompress(stream) == text


def test_lone_surrogate_fails_with_unicode_encode_error():
    with pytest.raises(UnicodeEncodeError):
        travix.pack(["ok", "\ud800"], 1, 0, 0.0, 0)


# --- containers ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        ([], "05"),
        ((), "06"),
        (set(), "07"),
        ({}, "08"),
        ([1], "51 3d"),
        ([1] * 10, "5a" + "3d" * 10),
        ([1] * 11, "0e 0b" + "3d" * 11),
        ((1,), "0f 01 3d"),
        ((1, 2), "38 3d 3e"),
        ((1, 2, 3, 4, 5), "3b 3d 3e 3f 40 41"),
        ((1, 2, 3, 4, 5, 6), "0f 06 3d 3e 3f 40 41 42"),
        ({1}, "10 01 3d"),
        ({"a": 1}, "11 01 29 61 3d"),
        ({"a": [1, 2.5, None]}, "11 01 29 61 53 3d 15 19 00"),
        ([True, 1, 1.0, False, 0, 0.0], "56 01 3d 14 01 02 09 03"),
        ([[[]]], "51 51 05"),
        ({(1, 2): {"x": b""}}, "11 01 38 3d 3e 11 01 29 78 12"),
        ([None] * 200, "0e" + var_int(200).hex() + "00" * 200),
    ],
    ids=["empty-list", "empty-tuple", "empty-set", "empty-dict", "list1", "list10", "list11", "tuple1",
         "tuple2", "tuple5", "tuple6", "set", "dict", "worked-example", "bool-int-float", "nested",
         "tuple-key", "list200"],
)
def test_container_forms(value, expected):
    assert body(value, float_limit=1000.0) == h(expected)


def test_dict_keeps_insertion_order():
    d = {"b": 1, "a": 2}
    assert body(d) == h("11 02 29 62 3d 29 61 3e")


def test_set_follows_iteration_order():
    s = {"x", "y", 3, 4.5}
    out = body(s, float_limit=10.0)
    items = b"".join(body(v, float_limit=10.0) for v in s)
    assert out == b"\x10\x04" + items


# --- date-times ----------------------------------------------------------------------------------


class KeyZone(datetime.tzinfo):
    """A zone with a `key` attribute of any value and a fixed offset."""

    def __init__(self, key, offset=datetime.timedelta(hours=1)):
        self.key = key
        self.offset = offset

    def utcoffset(self, dt):
        return self.offset

    def dst(self, dt):
        return None


class BadStr:
    def __str__(self):
        raise ValueError("no text")


class OffsetZone(datetime.tzinfo):
    """A zone without `key` whose utcoffset(None) is configurable."""

    def __init__(self, result=None, error=None, key_error=None):
        self.result = result
        self.error = error
        self.key_error = key_error

    def __getattr__(self, name):
        if name == "key" and self.key_error is not None:
            raise self.key_error
        raise AttributeError(name)

    def utcoffset(self, dt):
        if dt is not None:
            return datetime.timedelta(0)
        if self.error is not None:
            raise self.error
        return self.result

    def dst(self, dt):
        return None


EPOCH_UTC = datetime.datetime(1970, 1, 1, tzinfo=UTC)


def tz(**delta):
    return datetime.timezone(datetime.timedelta(**delta))


def test_utc_epoch():
    assert body(EPOCH_UTC) == h("1c 03 09")


@pytest.mark.parametrize(
    "value, code, tail",
    [
        (datetime.datetime(1970, 1, 1, 0, 0, 1, tzinfo=UTC), "1c", "09"),
        (datetime.datetime(1970, 1, 1, 0, 0, 0, 500000, tzinfo=UTC), "1c", "09"),
        (datetime.datetime(1970, 1, 1, tzinfo=tz(hours=-5)), "1c", "0b" + var_int(18000).hex()),
        (datetime.datetime(1970, 1, 1, tzinfo=tz(hours=5, minutes=30)), "1c", "0a" + var_int(19800).hex()),
        (datetime.datetime(1970, 1, 1, tzinfo=tz(minutes=1)), "1c", "0a 3c"),
        (datetime.datetime(1970, 1, 1, tzinfo=tz(seconds=1, microseconds=5)), "1c", "3d"),
        (datetime.datetime(1970, 1, 1, tzinfo=tz(seconds=-1, microseconds=5)), "1c", "0b 01"),
        (datetime.datetime(2024, 2, 29, 23, 59, 59, 999999, tzinfo=UTC), "1c", "09"),
        (datetime.datetime(1900, 1, 1, tzinfo=tz(hours=1)), "1c", "0a" + var_int(3600).hex()),
        (datetime.datetime(1970, 1, 1, 1, tzinfo=KeyZone(None)), "1d", "2c 4e 6f 6e 65"),
        (datetime.datetime(1970, 1, 1, 1, tzinfo=KeyZone(7)), "1d", "29 37"),
        (datetime.datetime(1970, 1, 1, 1, tzinfo=KeyZone("")), "1d", "04"),
        (datetime.datetime(1970, 1, 1, tzinfo=OffsetZone(datetime.timedelta(hours=-1))), "1c",
         "0b" + var_int(3600).hex()),
        (datetime.datetime(1970, 1, 1, tzinfo=OffsetZone(datetime.timedelta(0), key_error=ValueError("x"))),
         "1c", "09"),
        (datetime.datetime(2020, 6, 1, 12, tzinfo=zoneinfo.ZoneInfo("UTC")), "1d", "2b 55 54 43"),
    ],
    ids=["utc-1s", "utc-half-second", "minus-5h", "plus-5h30", "plus-1min", "micro-dropped",
         "negative-sub-second", "fraction", "before-epoch", "key-none", "key-int", "key-empty",
         "offset-from-none-call", "key-lookup-raises", "zoneinfo-utc"],
)
@pytest.mark.parametrize("limit", [0.0, 2.0**51], ids=["full-float", "scaled"])
def test_datetime_forms(value, code, tail, limit):
    ts = value.timestamp()
    assert body(value, float_limit=limit) == h(code) + body(ts, float_limit=limit) + h(tail)


def test_naive_datetime_uses_local_timestamp():
    dt = datetime.datetime(2001, 2, 3, 4, 5, 6, 789000)
    assert body(dt, float_limit=2.0**51) == b"\x1b" + body(dt.timestamp(), float_limit=2.0**51)
    assert body(dt) == b"\x1b" + f64(dt.timestamp())


def test_zoneinfo_key_and_its_cache():
    paris = zoneinfo.ZoneInfo("Europe/Paris")
    a = datetime.datetime(2020, 6, 1, 12, tzinfo=paris)
    b = datetime.datetime(2020, 6, 1, 13, tzinfo=paris)
    ts_a, ts_b = a.timestamp(), b.timestamp()
    out = body([a, b, a], float_limit=2.0**51)
    # Europe/Paris is 12 bytes: OptString12 (code 52).
    expected = (
        b"\x53"
        + b"\x1d\x14" + var_int(int(ts_a)) + b"\x34Europe/Paris"
        + b"\x1d\x14" + var_int(int(ts_b)) + b"\x25\x00"
        + b"\x1d\x26\x00\x25\x00"
    )
    assert out == expected


# The ends of the range, for every kind of date-time: local time under several TZ, fixed offsets of
# both signs, zone keys (the reader's ZoneInfo(key)).
END_KINDS = [
    *(pytest.param(tz, None, id=f"naive-{tz}") for tz in
      ("UTC", "Europe/Zurich", "America/New_York", "Pacific/Kiritimati", "Pacific/Pago_Pago")),
    *(pytest.param("UTC", datetime.timezone(datetime.timedelta(minutes=m)), id=f"offset{m:+d}m")
      for m in (14 * 60, -12 * 60, -(23 * 60 + 59), 23 * 60 + 59)),
    *(pytest.param("UTC", zoneinfo.ZoneInfo(k), id=f"zone-{k}") for k in ("UTC", "Pacific/Kiritimati", "America/Adak")),
]
FIRST = datetime.datetime(1, 1, 1)
LAST = datetime.datetime(9999, 12, 31, 23, 59, 59)
DAY = 86400


def read_back_zone(tz):
    """The zone in which the reader rebuilds a date-time packed in `tz`."""
    if tz is None or isinstance(tz, zoneinfo.ZoneInfo):
        return tz
    off = tz.utcoffset(None)
    return datetime.timezone(datetime.timedelta(seconds=off.days * 86400 + off.seconds))


def packs(dt):
    """Whether `dt` is packed; if so it must read back as the reader's fromtimestamp() of its
    timestamp, and is refused otherwise: never a stream that cannot be read."""
    try:
        ts = dt.timestamp()
    except (ValueError, OverflowError):
        # timestamp() itself fails (naive, a day from the start): refused as the interpreter does.
        with pytest.raises(type(sys.exception())):
            travix.pack(dt, 3, 0, 0.0, 0)
        return False
    try:
        readable = datetime.datetime.fromtimestamp(ts, read_back_zone(dt.tzinfo))
    except (ValueError, OverflowError):
        readable = None
    try:
        data = travix.pack(dt, 3, 0, 0.0, 0)
    except OverflowError as e:
        assert readable is None, f"{dt!r} refused, yet its timestamp reads back"
        assert str(e).startswith(f"date-time out of range: {dt!r} is stored as the timestamp {ts!r}, which "
                                 f"cannot be read back{' in local time' if dt.tzinfo is None else ''}")
        return False
    assert readable is not None, f"{dt!r} packed, but cannot be read back"
    got = travix.unpack(data, 1, 0)[0]
    assert got == readable
    if dt.microsecond == 0:
        assert got == dt
    return True


def first_packed(at, n=3 * DAY):
    """The least k in 0..n for which at(k), seconds k into the range, is packed, found by bisection
    and checked one second either side."""
    assert packs(at(n))
    lo, hi = -1, n
    while hi - lo > 1:
        mid = (lo + hi) // 2
        lo, hi = (lo, mid) if packs(at(mid)) else (mid, hi)
    assert hi == 0 or not packs(at(hi - 1))
    assert hi == n or packs(at(hi + 1))
    return hi


@pytest.mark.parametrize("local, tz", END_KINDS)
def test_date_time_at_the_ends_is_packed_only_when_it_reads_back(local, tz, local_time):
    local_time(local)
    # From the last second back, from the first second on: refused up to a boundary, packed after.
    last = first_packed(lambda k: (LAST - datetime.timedelta(seconds=k)).replace(tzinfo=tz))
    first = first_packed(lambda k: (FIRST + datetime.timedelta(seconds=k)).replace(tzinfo=tz))
    # Beyond each boundary, a sample of the rest of the three days packs; before it nothing does.
    for k in range(last, 3 * DAY, 4000):
        assert packs((LAST - datetime.timedelta(seconds=k)).replace(tzinfo=tz))
    for k in range(0, last, 4000):
        assert not packs((LAST - datetime.timedelta(seconds=k)).replace(tzinfo=tz))
    for k in range(0, first, 4000):
        assert not packs((FIRST + datetime.timedelta(seconds=k)).replace(tzinfo=tz))
    # The last microsecond of the range rounds, as a timestamp, to the next second.
    assert not packs(datetime.datetime.max.replace(tzinfo=tz))
    print(f"{local} {tz}: refused the last {last} s, the first {first} s")


@pytest.mark.parametrize(
    "value",
    [
        datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
        datetime.datetime.max,
        datetime.datetime(9999, 12, 31, 18, tzinfo=datetime.timezone(datetime.timedelta(hours=-6))),
        datetime.datetime(1, 1, 1, 8, tzinfo=datetime.timezone(datetime.timedelta(hours=9))),
        datetime.datetime(9999, 12, 31, 20, tzinfo=zoneinfo.ZoneInfo("America/Adak")),
        # Its offset is written in whole seconds, rounded down to -24 h, which no zone has.
        datetime.datetime(2000, 4, 3, tzinfo=datetime.timezone(datetime.timedelta(hours=-24, microseconds=1))),
    ],
    ids=["never-expires-utc", "max-naive", "max-instant-at-minus-6h", "first-instant-at-plus-9h", "max-adak",
         "offset-written-as-minus-24h"],
)
def test_date_time_that_cannot_be_read_back_is_refused(value, local_time):
    local_time("UTC")
    with pytest.raises(OverflowError, match=r"^date-time out of range: .* cannot be read back"):
        travix.pack([value], 3, 0, 0.0, 0)


def test_unprintable_key_goes_to_unraisable_hook(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u))
    key = BadStr()
    out = body(datetime.datetime(1970, 1, 1, 1, tzinfo=KeyZone(key)))
    text = b"<unprintable BadStr object>"
    assert out == b"\x1d\x03\x0d" + var_int(len(text)) + text
    assert len(seen) == 1
    assert isinstance(seen[0].exc_value, ValueError) and seen[0].object is key


@pytest.mark.parametrize(
    "zone, exc, message",
    [
        (OffsetZone(None), TypeError, "'None' is not an instance of 'timedelta'"),
        (OffsetZone(5), TypeError, "'int' object is not an instance of 'timedelta'"),
    ],
    ids=["none", "int"],
)
def test_utcoffset_result_not_timedelta(zone, exc, message):
    with pytest.raises(exc) as info:
        travix.pack(datetime.datetime(1970, 1, 1, tzinfo=zone), 1, 0, 0.0, 0)
    assert str(info.value) == message


def test_utcoffset_raising_is_internal_failure_caused_by_it():
    mine = ValueError("no offset")
    zone = OffsetZone(error=mine)
    with pytest.raises(BaseException) as info:
        travix.pack(datetime.datetime(1970, 1, 1, tzinfo=zone), 1, 0, 0.0, 0)
    assert internal_failure_type(info.value)
    assert "ValueError: no offset" in str(info.value)
    # The caller's own exception is not lost: it is the cause.
    assert info.value.__cause__ is mine


def test_timestamp_failure_propagates_unchanged():
    class Broken(datetime.tzinfo):
        def utcoffset(self, dt):
            raise KeyError("broken zone")

    with pytest.raises(KeyError, match="broken zone"):
        travix.pack([1, datetime.datetime(2000, 1, 1, tzinfo=Broken())], 1, 0, 0.0, 0)


class NoteBreaker(Exception):
    """An exception whose add_note() empties the dict being packed (Python code on the error path)."""

    target = None

    def add_note(self, note):
        NoteBreaker.target.clear()
        super().add_note(note)


class RaisingZone(datetime.tzinfo):
    def __init__(self, exc):
        self.exc = exc

    def utcoffset(self, dt):
        raise self.exc


def breaking_dict():
    d = {"k" + "ey" * 3: [datetime.datetime(2000, 1, 1, tzinfo=RaisingZone(NoteBreaker("b")))]}
    NoteBreaker.target = d
    return d


@pytest.mark.parametrize(
    "make, exc, notes",
    [
        (lambda: {"a": [1, {"price": frozenset()}]}, AttributeError,
         ["when packing dict item 'price'", "when packing list item 1", "when packing dict item 'a'"]),
        (lambda: [0, (1, 2, [b"", 2**70])], OverflowError,
         ["when packing list item 1", "when packing tuple item 2", "when packing list item 1"]),
        (lambda: {"ok": 1, frozenset(): 2}, AttributeError, ["when packing dict key frozenset()"]),
        (lambda: {"s": {frozenset()}}, AttributeError, ["when packing set item 0", "when packing dict item 's'"]),
        (lambda: [["x", "\ud800"]], UnicodeEncodeError, ["when packing list item 1", "when packing list item 0"]),
        (lambda: {"z": [datetime.datetime(2000, 1, 1, tzinfo=RaisingZone(KeyError("zone")))]}, KeyError,
         ["when packing list item 0", "when packing dict entry 0"]),
        (breaking_dict, NoteBreaker, ["when packing list item 0", "when packing dict entry 0"]),
        (lambda: frozenset(), AttributeError, None),
    ],
    ids=["dict-list-dict", "list-tuple-list", "dict-key", "set-item", "str-in-lists", "user-zone-error",
         "add-note-runs-code", "top-level"],
)
def test_failures_deep_in_a_tree_say_where(make, exc, notes):
    # Each enclosing container adds a note, innermost first. After Python code has run (a time zone's
    # methods, an overridden add_note) a dict entry is named by position: its str key may be gone.
    with pytest.raises(exc) as info:
        travix.pack(make(), 1, 0, 0.0, 0)
    assert getattr(info.value, "__notes__", None) == notes


@pytest.mark.parametrize(
    "value, max_depth, exc",
    [([[[[1]]]], 2, ValueError), (None, 0, RecursionError)],
    ids=["depth-limit", "self-containing"],
)
def test_nesting_failures_carry_no_notes(value, max_depth, exc):
    if value is None:
        value = []
        value.append(value)
    with pytest.raises(exc) as info:
        travix.pack(value, 1, max_depth, 0.0, 0)
    assert type(info.value) is exc
    assert not hasattr(info.value, "__notes__")


def test_datetime_parts_are_not_depth_checked():
    assert travix.pack(EPOCH_UTC, 1, 1, 0.0, 0) == h("01 1c 03 09")
    assert travix.pack([EPOCH_UTC], 1, 2, 0.0, 0) == h("01 51 1c 03 09")


# --- dispatch and errors -------------------------------------------------------------------------


class MyInt(int):
    pass


class Color(enum.IntEnum):
    RED = 1


class MyDateTime(datetime.datetime):
    pass


@pytest.mark.parametrize(
    "value, name",
    [
        (frozenset(), "frozenset"),
        (bytearray(), "bytearray"),
        (memoryview(b""), "memoryview"),
        (datetime.date(2020, 1, 1), "date"),
        (datetime.time(1), "time"),
        (datetime.timedelta(1), "timedelta"),
        (MyInt(3), "MyInt"),
        (Color.RED, "Color"),
        (collections.OrderedDict(), "OrderedDict"),
        (collections.defaultdict(list), "defaultdict"),
        (MyDateTime(2020, 1, 1), "MyDateTime"),
        (object(), "object"),
        (1j, "complex"),
        (type, "type"),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_unsupported_types(value, name):
    with pytest.raises(AttributeError) as info:
        travix.pack({"k": [1, value]}, 1, 0, 0.0, 0)
    assert info.value.args == (f"Unsupported type-{name}",)


@pytest.mark.parametrize(
    "value, max_depth, ok",
    [
        ([], 1, True),
        (5, 1, True),
        ([5], 1, False),
        ({}, 1, True),
        ({"a": 1}, 1, False),
        ([[]], 2, True),
        ([[1]], 2, False),
        ((1, [2, [3]]), 4, True),
        ((1, [2, [3]]), 3, False),
        ([[[[[[1]]]]]], 0, True),
        ([[[[[[1]]]]]], -3, True),
    ],
    ids=["empty-1", "scalar-1", "list-1", "dict-1", "dict-entry-1", "nested-empty-2", "nested-2",
         "tuple-4", "tuple-3", "unlimited", "negative-unlimited"],
)
def test_max_depth(value, max_depth, ok):
    if ok:
        assert travix.pack(value, 1, max_depth, 0.0, 0)[0] == 1
    else:
        with pytest.raises(ValueError) as info:
            travix.pack(value, 1, max_depth, 0.0, 0)
        assert info.value.args == ("Depth exceeded maximum",)


def test_error_in_tenth_element_returns_nothing():
    with pytest.raises(AttributeError, match="Unsupported type-object"):
        travix.pack([1] * 9 + [object()] + [2], 1, 0, 0.0, 0)


@pytest.mark.parametrize("make", [list, dict], ids=["list", "dict"])
def test_self_containing_container_fails_cleanly(make):
    if make is list:
        value = []
        value.append(value)
    else:
        value = {}
        value["self"] = value
    with pytest.raises(RecursionError):
        travix.pack(value, 1, 0, 0.0, 0)
    with pytest.raises(ValueError, match="Depth exceeded maximum"):
        travix.pack(value, 1, 50, 0.0, 0)


def test_deep_but_finite_nesting_encodes():
    value = []
    for _ in range(5000):
        value = [value]
    out = travix.pack(value, 1, 0, 0.0, 0)
    assert out == b"\x01" + b"\x51" * 5000 + b"\x05"


# --- containers changed while they are written ---------------------------------------------------


class Hook(datetime.tzinfo):
    """A zone whose utcoffset runs `action` once: Python code that runs in the middle of a walk."""

    def __init__(self, action):
        self.action = action

    def utcoffset(self, dt):
        if self.action is not None:
            action, self.action = self.action, None
            action()
        return datetime.timedelta(0)

    def dst(self, dt):
        return None


def stamp(action):
    return datetime.datetime(2000, 1, 1, tzinfo=Hook(action))


@pytest.mark.parametrize(
    "mutate",
    [lambda d: d.clear(), lambda d: d.extend([7, 8])],
    ids=["shrunk", "grown"],
)
def test_list_resized_while_written_fails(mutate):
    # The count is in the header already: items past it would be lost without a word.
    data = [1, None, 3]
    data[1] = stamp(lambda: mutate(data))
    with pytest.raises(BaseException) as info:
        travix.pack(data, 1, 0, 0.0, 0)
    assert internal_failure_type(info.value)
    assert str(info.value) == "list changed size during iteration"


def test_list_element_replaced_while_written_is_safe():
    data = ["first", None, "x" * 40]
    data[1] = stamp(lambda: data.__setitem__(2, "y" * 40))
    out = travix.pack(data, 1, 0, 0.0, 0)
    assert out.endswith(b"\x0d\x28" + b"y" * 40)


@pytest.mark.parametrize(
    "mutate, message",
    [
        (lambda d: d.__setitem__("new", 1), "dictionary changed size during iteration"),
        (lambda d: d.pop("z"), "dictionary changed size during iteration"),
        (lambda d: (d.pop("a"), d.__setitem__("w", 1)), "dictionary keys changed during iteration"),
    ],
    ids=["grown", "shrunk", "keys-replaced"],
)
def test_dict_changed_while_written_fails(mutate, message):
    data = {"a": None, "z": 2}
    data["a"] = stamp(lambda: mutate(data))
    with pytest.raises(BaseException) as info:
        travix.pack(data, 1, 0, 0.0, 0)
    assert internal_failure_type(info.value)
    assert str(info.value) == message


def test_dict_value_replaced_while_written_is_safe():
    data = {"a": None, "b": "x" * 40}
    data["a"] = stamp(lambda: data.__setitem__("b", "y" * 40))
    assert travix.pack(data, 1, 0, 0.0, 0).endswith(b"y" * 40)


def test_set_changed_while_written_fails():
    data = set(range(20))
    zone = Hook(None)
    data.add(datetime.datetime(2000, 1, 1, tzinfo=zone))
    zone.action = lambda: data.update(range(100, 200))  # armed after hashing
    with pytest.raises(BaseException) as info:
        travix.pack(data, 1, 0, 0.0, 0)
    assert internal_failure_type(info.value)
    assert str(info.value).startswith("set iteration should be infallible")


_churn = []


@pytest.mark.parametrize("outer_kind", ["list", "dict"])
@pytest.mark.parametrize("shape", ["list", "tuple", "dict"])
def test_container_dropped_by_its_own_date_time_stays_alive(shape, outer_kind):
    # The inner container and its other items lose their last outside reference in the middle of being
    # written (and fresh objects are made to take over freed memory); the walk must still write them
    # whole, from references it holds itself.
    values = [float(i) + 0.5 for i in range(3)] + ["tail" * 10]
    outer = [None] if outer_kind == "list" else {"k": None}
    key = 0 if outer_kind == "list" else "k"

    def drop():
        outer[key] = None
        values.clear()
        _churn[:] = [[float(i) + 0.25, str(i) * 9] for i in range(3000)]

    items = [stamp(drop), *values]
    build = {"list": list, "tuple": tuple, "dict": lambda xs: dict(zip("abcde", xs))}[shape]
    outer[key] = build(items)
    plain = [datetime.datetime(2000, 1, 1, tzinfo=UTC), *values]
    expected = [build(plain)] if outer_kind == "list" else {"k": build(plain)}
    del items
    out = travix.pack(outer, 1, 0, 0.0, 0)
    assert out == travix.pack(expected, 1, 0, 0.0, 0)
    assert outer[key] is None
