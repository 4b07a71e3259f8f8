import datetime
import zoneinfo

from hypothesis import given, settings, strategies as st

import travix
from streams import exact, examples

ZONES = [zoneinfo.ZoneInfo(k) for k in ("UTC", "Europe/Paris", "America/New_York", "Asia/Kolkata",
                                        "Australia/Lord_Howe", "America/St_Johns")]

# Instants from 1971 to 2100, at microsecond resolution (an instant has no fold).
instants = st.datetimes(min_value=datetime.datetime(1971, 1, 1), max_value=datetime.datetime(2100, 1, 1)).map(
    lambda d: d.replace(fold=0))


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


def written(v):
    """The value as a stream holds it: the format stores -0.0 as zero, everything else as it is."""
    t = type(v)
    if t is float:
        return 0.0 if v == 0.0 else v
    if t is list or t is tuple:
        return t(written(x) for x in v)
    if t is dict:
        return {written(k): written(x) for k, x in v.items()}
    if t is set:
        return {written(x) for x in v}
    return v


def same(value, result):
    return exact(result) == exact(written(value))


LIMITS = [0.0, 1000.0, 2.0**28 - 1, 2.0**51]
STRING_LIMITS = [0, 1, 16, 100]


@settings(max_examples=examples(400))
@given(trees, st.sampled_from(LIMITS), st.sampled_from(STRING_LIMITS))
def test_pack_then_unpack_gives_the_value_back(value, float_limit, string_length_limit):
    packed = travix.pack(value, 1, 0, float_limit, string_length_limit)
    result, end = travix.unpack(packed, 1, 0)
    assert end == len(packed)
    assert same(value, result)


@settings(max_examples=examples(60))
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
