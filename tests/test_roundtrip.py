import datetime
import math
import struct
import zoneinfo

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import travix

ZONES = [zoneinfo.ZoneInfo(k) for k in ("UTC", "Europe/Paris", "America/New_York", "Asia/Kolkata",
                                        "Australia/Lord_Howe", "America/St_Johns")]

# Instants from 1971 to 2100, at microsecond resolution.
instants = st.datetimes(min_value=datetime.datetime(1971, 1, 1), max_value=datetime.datetime(2100, 1, 1))


def aware(instant, tz):
    return instant.replace(tzinfo=datetime.timezone.utc).astimezone(tz)


fixed_zones = st.integers(min_value=-86399, max_value=86399).map(
    lambda s: datetime.timezone(datetime.timedelta(seconds=s))
)

def local_naive(instant):
    """A wall time that exists in the local zone (never one skipped by a clock change)."""
    return aware(instant, datetime.timezone.utc).astimezone().replace(tzinfo=None)


datetimes = st.one_of(
    st.builds(local_naive, instants),  # naive: local time on both sides
    st.builds(aware, instants, fixed_zones),
    st.builds(aware, instants, st.sampled_from(ZONES)),
    st.builds(aware, instants, st.just(datetime.timezone.utc)),
)

# Values that recur inside one tree, so that every cache hands out references.
recurring = st.sampled_from(
    [16384, -16384, 2**40, -(2**62), 0.5, -123.456, 1e300, 2.5e-8, "key", "é" * 30, "z" * 250,
     "w" * 251, datetime.datetime(2020, 1, 1, tzinfo=ZONES[1])]
)

compressible = st.builds(lambda s, k: s * k, st.text(min_size=1, max_size=4), st.integers(16, 400))

hashable_scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**63) + 1, max_value=2**63 - 1),
    st.floats(allow_nan=False),
    st.text(),
    st.binary(),
    datetimes,
    recurring,
)

scalars = st.one_of(
    hashable_scalars,
    st.floats(allow_nan=True, allow_infinity=True),
    compressible,
    st.binary(min_size=200, max_size=2000),
)

hashables = st.recursive(hashable_scalars, lambda inner: st.lists(inner, max_size=4).map(tuple), max_leaves=8)

trees = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=14),
        st.lists(inner, max_size=7).map(tuple),
        st.dictionaries(hashables, inner, max_size=8),
        st.sets(hashables, max_size=6),
    ),
    max_leaves=40,
)


def same(a, b):
    """Equality that also checks types, float bits and time-zone offsets."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if a == 0.0:
            return b == 0.0 and math.copysign(1.0, b) == 1.0  # -0.0 is written as 0.0
        return struct.pack(">d", a) == struct.pack(">d", b)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return len(a) == len(b) and all(
            same(ka, kb) and same(va, vb) for (ka, va), (kb, vb) in zip(a.items(), b.items())
        )
    if isinstance(a, set):
        by_value = {x: x for x in a}
        return len(a) == len(b) and all(y in by_value and same(by_value[y], y) for y in b)
    if isinstance(a, datetime.datetime):
        if a != b or a.utcoffset() != b.utcoffset():
            return False
        if isinstance(a.tzinfo, zoneinfo.ZoneInfo):
            return b.tzinfo is a.tzinfo
        return True
    return a == b


@pytest.fixture(scope="module", autouse=True)
def decoder_available():
    try:
        travix.unpack(b"\x01\x00", 1, 0)
    except NotImplementedError:
        pytest.skip("unpack is not available yet")


LIMITS = [0.0, 1000.0, 2.0**28 - 1, 2.0**51]
STRING_LIMITS = [0, 1, 16, 100]


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(trees, st.sampled_from(LIMITS), st.sampled_from(STRING_LIMITS))
def test_pack_then_unpack_gives_the_value_back(value, float_limit, string_length_limit):
    packed = travix.pack(value, 1, 0, float_limit, string_length_limit)
    result, end = travix.unpack(packed, 1, 0)
    assert end == len(packed)
    assert same(value, result)


@settings(max_examples=60, deadline=None)
@given(st.lists(recurring, min_size=300, max_size=600), st.sampled_from(LIMITS))
def test_caches_agree_past_their_capacity(values, float_limit):
    # Enough distinct values to fill the caches, then repeats of early and late ones.
    values = [20000 + i for i in range(300)] + [f"s{i}" for i in range(300)] + \
        [i + 0.25 for i in range(300)] + values + [20000, 20254, 20255, "s0", "s254", "s255", 0.25, 254.25]
    packed = travix.pack(values, 1, 0, float_limit, 0)
    result, end = travix.unpack(packed, 1, 0)
    assert end == len(packed) and same(values, result)


def test_file_and_memory_streams_read_back_alike(tmp_path):
    value = {"rows": [{"id": i, "name": f"n{i % 50}", "at": datetime.datetime(2020, 1, 1, tzinfo=ZONES[i % 6]),
                       "score": i / 8} for i in range(3000)], "blob": "abc" * 5000}
    path = tmp_path / "stream.bin"
    with open(path, "wb") as f:
        travix.packf(f, value, 1, 0, 2.0**51, 64)
    data = path.read_bytes()
    assert data == travix.pack(value, 1, 0, 2.0**51, 64)
    result, end = travix.unpack(data, 1, 0)
    assert end == len(data) and same(value, result)
