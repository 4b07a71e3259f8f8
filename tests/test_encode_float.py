import decimal
import math
import struct

import pytest
from hypothesis import example, given, settings, strategies as st

import travix
from streams import examples, varint as var_int

LIMIT = 268435455.0  # the fixed float_limit of encode_float


def decimal_places(m):
    """Digits after the point of the shortest round-trip text (Python's repr), written positionally."""
    if math.isinf(m) or m == math.floor(m):
        return 0
    text = format(decimal.Decimal(repr(m)), "f")
    return len(text.split(".")[1]) if "." in text else 0


def round_half_away(t):
    whole = math.floor(t)
    return whole + 1 if t - whole >= 0.5 else whole


def float_item(x, limit):
    """The float rule written out independently: constant, scaled form or 8-byte form."""
    if x == 0.0:
        return b"\x03"
    m = abs(x)
    if limit > 0 and limit >= m:
        d = decimal_places(m)
        if d <= 6 and (d == 0 or m < limit / 10.0**d):
            n = m if d == 0 else round_half_away(m * 10.0**d)
            if n < 2.0**64:
                return bytes([(20 if x > 0 else 30) + d]) + var_int(int(n))
    return b"\x0c" + struct.pack(">d", x)


@pytest.mark.parametrize(
    "value, expected",
    [
        (0.0, b"\x03"),
        (-0.0, b"\x03"),
        (1.5, b"\x15\x0f"),
        (-2.0, b"\x1e\x02"),
        (0.1, b"\x15\x01"),
        (268435455.0, b"\x14\xff\xff\xff\x7f"),
        (268435456.0, b"\x0c" + struct.pack(">d", 268435456.0)),
        (26843545.5, b"\x0c" + struct.pack(">d", 26843545.5)),
        (26843545.25, b"\x0c" + struct.pack(">d", 26843545.25)),
        (26843545.4, b"\x15" + var_int(268435454)),
        (3.14159265, b"\x0c" + struct.pack(">d", 3.14159265)),
        (3.141593, b"\x1a" + var_int(3141593)),
        (1e-7, b"\x0c" + struct.pack(">d", 1e-7)),
        (3, b"\x14\x03"),
        (True, b"\x14\x01"),
        (float("inf"), b"\x0c\x7f\xf0" + b"\x00" * 6),
    ],
    ids=repr,
)
def test_documented_examples(value, expected):
    assert travix.encode_float(value) == expected


def test_nan_keeps_its_bit_pattern():
    for bits in ("7ff8000000000000", "fff8000000000001", "7ff0000000000abc"):
        nan = struct.unpack(">d", bytes.fromhex(bits))[0]
        assert travix.encode_float(nan) == b"\x0c" + bytes.fromhex(bits)


def test_no_cache_survives_a_call():
    assert travix.encode_float(1.25) == travix.encode_float(1.25) == b"\x16" + var_int(125)


@pytest.mark.parametrize(
    "value, exc",
    [("1.5", TypeError), (None, TypeError), (10**400, OverflowError)],
    ids=["str", "none", "huge-int"],
)
def test_conversion_errors_carry_the_note(value, exc):
    with pytest.raises(exc) as info:
        travix.encode_float(value)
    assert "while processing 'value'" in getattr(info.value, "__notes__", [])


# Doubles of every kind: arbitrary bit patterns, short decimals at every scale, whole numbers past
# 2^53, subnormals, and values straddling the six-decimal boundary.
any_double = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True),
    st.integers(min_value=0, max_value=2**64 - 1).map(lambda b: struct.unpack("<d", b.to_bytes(8, "little"))[0]),
    st.builds(lambda n, d: n / 10**d, st.integers(-(2**62), 2**62), st.integers(0, 9)),
    st.builds(lambda n, d: n / 10**d, st.integers(-(10**8), 10**8), st.integers(0, 8)),
    st.integers(2**53, 2**70).map(float),
    st.floats(min_value=0.0, max_value=2.2250738585072014e-308, allow_subnormal=True),
)


@settings(max_examples=examples(3000))
@given(any_double)
@example(1e21)
@example(1e-7)
@example(0.30000000000000004)
@example(5e-324)
@example(2.0**53 + 1.0)
@example(999999.9999995)
@example(0.0000005)
@example(1125899906.8426241)
def test_encode_float_matches_the_rule(x):
    assert travix.encode_float(x) == float_item(x, LIMIT)


LIMITS = [0.0, 1.0, 1000.0, 1e9, 2.0**50, 2.0**51, 2.0**53, 2.0**60, 2.0**64, 1e300, math.inf]


@settings(max_examples=examples(1500))
@given(any_double, st.sampled_from(LIMITS))
@example(4503599627370495.5, 2.0**53)
@example(1125899906842.625, 2.0**60)
@example(1e-6, 1e9)
def test_pack_float_matches_the_rule(x, limit):
    assert travix.pack(x, 1, 0, limit, 0)[1:] == float_item(x, limit)
