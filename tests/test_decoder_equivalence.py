"""The one-pass decoder against the earlier two-pass one, kept as the test-only module travix_oracle
(built with the C++ tests, never installed): the same values and the same exceptions, messages
included, on the corpora, on every prefix of packed samples of them, and on damaged streams that mix
malformed bytes with values that cannot be built. The companion's reading (pytravix.loads: shared
texts, short keys from the key cache) is held to the same results, sharing aside.

TRAVIX_EQUIVALENCE=full runs the large version: 300,000 damaged streams and the prefixes of the whole
packed corpora (every one for twitter and citm_catalog, every 16th for canada; this takes a while).

The oracle is frozen to today's format. It is a third reader of the grammar, kept for what the
differential fuzz target (tests/fuzz/fuzz_differential.cpp: the decoder's validating walk against the
explainer, fault for fault) cannot see: the Python objects that unpack builds, the exceptions of
building, and that a malformed stream wins over a value that could not be built, through the reserving
builder's early stop and the validation that follows it. Its reading stays its own (that is what makes
it an oracle); its words for the faults come from the catalogue (src/format/fault.hpp) like every
reader's. It learns nothing new: a change of the format retires it, with this file, rather than
teaching it the change; by then the properties above must be held by tests of unpack alone (the format's
vectors, tests/test_unpack.py, tests/test_mutation_fuzz.py)."""

import datetime
import math
import os
import random
import subprocess
import sys
import textwrap
import zoneinfo

import pytest

import corpus
import travix
from streams import CACHE_FILLERS, UNBUILDABLE, exact, f64, shared_unpack, text_item, varint

try:
    import travix_oracle as oracle
except ImportError:
    oracle = None

needs_oracle = pytest.mark.skipif(oracle is None, reason="travix_oracle (built with the C++ tests) not found")

FULL = os.environ.get("TRAVIX_EQUIVALENCE") == "full"
NAMES = corpus.NAMES
# (float_limit, string_length_limit)
OPTIONS = [(2.0**51, 0), (0.0, 0), (2.0**28 - 1, 64), (2.0**51, 16)]


def outcome(fn, buffer, offset=1, max_depth=0):
    try:
        value, end = fn(buffer, offset, max_depth)
    except Exception as exc:
        detail = exc.args
        if isinstance(exc, UnicodeDecodeError):
            detail = (exc.encoding, exc.object, exc.start, exc.end, exc.reason)
        return ("raises", type(exc), detail, exc.__cause__ is not None)
    return ("value", exact(value), end)


def strs(v, out):
    if isinstance(v, str):
        out.append(v)
    elif isinstance(v, (list, tuple, set)):
        for x in v:
            strs(x, out)
    elif isinstance(v, dict):
        for k, x in v.items():
            strs(k, out)
            strs(x, out)
    elif isinstance(v, datetime.datetime) and isinstance(v.tzinfo, zoneinfo.ZoneInfo):
        pass
    return out


def check(buffer, offset=1, max_depth=0):
    """Both decoders (and the shared-text mode) give the same result; returns it."""
    want = outcome(oracle.unpack, buffer, offset, max_depth)
    got = outcome(travix.unpack, buffer, offset, max_depth)
    assert got == want, (buffer.hex(), offset, max_depth)
    if offset == 1 and max_depth >= 0:
        assert outcome(shared_unpack, buffer, offset, max_depth) == want, (buffer.hex(), "shared")
    return want


# The type codes of the format that the oracle is frozen at.
FROZEN_CODES = set(range(79)) | set(range(81, 91))


def test_oracle_format_is_current():
    # A code that the decoder learns (or drops) fails here: the moment to retire the oracle, not to
    # teach it.
    known = set()
    for c in range(256):
        try:
            travix.unpack(bytes([1, c]), 1, 0)
        except ValueError as e:
            if str(e) == f"[TAG] Unknown tag {c}":
                continue
        except Exception:
            pass
        known.add(c)
    assert known == FROZEN_CODES


@pytest.fixture(scope="module")
def corpora():
    return {name: corpus.load(name) for name in NAMES}


@needs_oracle
@pytest.mark.parametrize("name", NAMES)
def test_corpora(corpora, name):
    streams = {travix.pack(corpora[name], 1, 0, float_limit, string_limit) for float_limit, string_limit in OPTIONS}
    for stream in streams:
        assert check(stream)[0] == "value"
        value, _ = travix.unpack(stream, 1, 0)
        texts = strs(value, [])
        # Every text of more than one character is a str of its own.
        assert len({id(t) for t in texts if len(t) > 1}) == sum(len(t) > 1 for t in texts)


def samples(corpora):
    """Packed pieces of the corpora, with the step between the prefixes to check."""
    if FULL:
        # Whole corpora: every prefix of two of them, every 16th of canada (about a million bytes).
        return [(travix.pack(v, 1, 0, 2.0**51, 0), 16 if name == "canada" else 1) for name, v in corpora.items()]
    tw, citm, canada = corpora["twitter"], corpora["citm_catalog"], corpora["canada"]
    ring = canada["features"][0]["geometry"]["coordinates"][0]
    pieces = [
        tw["statuses"][0],
        {"events": dict(list(citm["events"].items())[:8]), "performances": citm["performances"][:2]},
        {"type": "Polygon", "coordinates": [ring[:60]]},
    ]
    return [(travix.pack(v, 1, 0, fl, sl), 1) for v in pieces for fl, sl in OPTIONS[::2]]


@needs_oracle
def test_every_prefix(corpora):
    for stream, step in samples(corpora):
        for k in range(0, len(stream), step):
            assert check(stream[:k])[0] == "raises"


# Damaged streams ------------------------------------------------------------------------------------

ZONES = [zoneinfo.ZoneInfo("UTC"), zoneinfo.ZoneInfo("Europe/Paris")]
WORDS = ["", "a", "id", "é", "€uro", "日本", "😀", "k" * 16, "long text " * 30]

def value(r, depth=0):
    kind = r.randrange(12 if depth < 4 else 6)
    if kind == 0:
        return r.choice([None, True, False, 0, 1, 1000, -(2**63) + 1, 2**40, 16384])
    if kind == 1:
        return r.choice([0.0, -0.0, 1.5, 0.1, 1e300, math.inf, round(r.uniform(-1e4, 1e4), r.randrange(7))])
    if kind in (2, 3):
        return r.choice(WORDS) + r.choice(["", str(r.randrange(50))])
    if kind == 4:
        return bytes(r.randrange(256) for _ in range(r.randrange(6)))
    if kind == 5:
        return datetime.datetime(2020, 1, 2, 3, 4, 5, r.randrange(10**6), tzinfo=r.choice(
            [None, datetime.timezone(datetime.timedelta(hours=-5)), *ZONES]))
    n = r.randrange(6)
    if kind in (6, 7):
        return [value(r, depth + 1) for _ in range(n)]
    if kind == 8:
        return tuple(value(r, depth + 1) for _ in range(n))
    if kind == 9:
        return {r.choice([1, 2.5, "k", (1, "t"), b"b"]) for _ in range(n)}
    return {r.choice(WORDS + [str(i) for i in range(5)]): value(r, depth + 1) for _ in range(n)}


def stream_for(r):
    """A packed value, sometimes with items that fail to build spliced into a list around it."""
    options = r.choice(OPTIONS)
    body = travix.pack(value(r), 1, 0, *options)[1:]
    if r.random() < 0.4:
        items = [body] + [r.choice(UNBUILDABLE) for _ in range(r.randrange(1, 3))]
        r.shuffle(items)
        body = b"\x0e" + varint(len(items)) + b"".join(items)
    return b"\x01" + body


def damage(r, b, other):
    b = bytearray(b)
    at = r.randrange(1, max(2, len(b)))
    how = r.randrange(7)
    if how == 0:
        b[at % len(b)] ^= 1 << r.randrange(8)
    elif how == 1:
        b[at % len(b)] = r.randrange(91) if r.random() < 0.7 else r.randrange(256)
    elif how == 2:
        del b[at:]
    elif how == 3:
        b[at:at] = bytes(r.randrange(256) for _ in range(r.randrange(1, 4)))
    elif how == 4:
        del b[at:at + r.randrange(1, 5)]
    elif how == 5:
        b[at:at] = b[at:at + r.randrange(1, 9)]
    else:
        b[at:] = other[r.randrange(1, max(2, len(other))):]
    return bytes(b)


@needs_oracle
def test_damaged_streams():
    r = random.Random(20240611)
    cases = 300_000 if FULL else 10_000
    seen = set()
    previous = stream_for(r)
    for k in range(cases):
        stream = stream_for(r)
        damaged = stream
        for _ in range(r.randrange(0 if k % 3 == 0 else 1, 3)):
            damaged = damage(r, damaged, previous)
        result = check(damaged, 1 if r.random() < 0.9 else r.randrange(3), r.choice([0, 0, 0, 2, 3]))
        seen.add(result[1] if result[0] == "raises" else "value")
        previous = stream
    # Values, malformed streams and values that fail to build all came up.
    assert {"value", ValueError, TypeError, UnicodeDecodeError, zoneinfo.ZoneInfoNotFoundError} <= seen


@needs_oracle
@pytest.mark.parametrize(
    "stream, error",
    [
        # A building failure early, the stream malformed later: the malformed stream is reported.
        (b"\x01\x53\x11\x01\x51\x09\x00\x2dhello", "[DATA] Data corrupted at offset 13"),
        (b"\x01\x52\x10\x01\x05\x09\x00", "[UNPARSED] Corrupt data, finished at offset 6, but still have 1 bytes "
         "unparsed, total data length 7\n"),
        (b"\x01\x52\x1d\x03\x2dNo/Zo\x4f", "[TAG] Unknown tag 79"),
        (b"\x01\x52\x1b" + f64(1e300) + b"\x25\x00", "[CACHE] Unexpected string cache fail: nothing at index 0"),
        # A count beyond the bytes left: nothing is made at all.
        (b"\x01\x0e\x09\x10\x01\x05" + b"\x09" * 3, "[DATA] Data corrupted at offset 9"),
    ],
    ids=["unhashable-then-cut", "unhashable-then-trailing", "zone-then-bad-tag", "timestamp-then-cache-miss",
         "unhashable-in-overclaiming-list"],
)
def test_malformed_wins_over_building(stream, error):
    result = check(stream)
    assert result[:3] == ("raises", ValueError, (error,))


def test_zone_made_only_for_valid_streams():
    # zoneinfo.ZoneInfo, replaced before travix first looks it up, counts its calls.
    code = textwrap.dedent("""
        import zoneinfo
        made = []
        class Counting(zoneinfo.ZoneInfo):
            def __new__(cls, key):
                made.append(key)
                return super().__new__(cls, key)
        zoneinfo.ZoneInfo = Counting
        import travix
        import pytravix
        def shared(buffer, offset, max_depth):
            return pytravix.loads(buffer, max_depth=max_depth), len(buffer)
        readers = [travix.unpack, shared]
        zoned = b"\\x01\\x52\\x1d\\x03\\x2bUTC"
        for unpack in readers:
            for bad in (zoned + b"\\x09\\x00", zoned + b"\\x4f", zoned, zoned + b"\\x10\\x01\\x05"[:2]):
                try:
                    unpack(bad, 1, 0)
                except ValueError:
                    pass
                else:
                    raise AssertionError(bad)
            assert made == [], made
            assert unpack(zoned + b"\\x09", 1, 0)[0][0].tzinfo.key == "UTC"
            assert made == ["UTC"], made
            made.clear()
        print("ok")
    """)
    path = os.pathsep.join(sys.path)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=path))
    assert done.stdout.strip() == "ok", done.stderr


# The shared-text mode ------------------------------------------------------------------------------

@pytest.mark.parametrize("t", ["id", "é", "€uro", "a😀", "k" * 16, "long key of more than sixteen bytes",
                               "naïve key of more than sixteen bytes"])
def test_shared_texts(t):
    # The text, then twice as a key through the cache, then keys written in full once the cache is full.
    stream = b"\x01\x53" + text_item(t) + b"\x11\x01\x25\x00\x3d\x11\x01\x25\x00\x3e"
    value, _ = shared_unpack(stream)
    assert value == [t, {t: 1}, {t: 2}]
    assert len({id(x) for x in strs(value, [])}) == 1
    dicts = b"".join(b"\x11\x01" + text_item(t) + bytes([0x3d + i]) for i in range(3))
    value, _ = shared_unpack(b"\x01\x0e" + varint(258) + CACHE_FILLERS + dicts)
    keys = [k for d in value[255:] for k in d]
    assert keys == [t] * 3 and len({id(k) for k in keys}) == 1
    # travix.unpack makes a new object for each (one-character texts aside: the interpreter shares those).
    value, _ = travix.unpack(b"\x01\x0e" + varint(258) + CACHE_FILLERS + dicts, 1, 0)
    assert len({id(k) for d in value[255:] for k in d}) == (3 if len(t) > 1 else 1)
    # Long non-ASCII values written in full again are shared as well.
    if len(t.encode()) > 16 and not t.isascii():
        value, _ = shared_unpack(b"\x01\x0e" + varint(258) + CACHE_FILLERS + text_item(t) * 3)
        assert value[255:] == [t] * 3 and len({id(v) for v in value[255:]}) == 1


def test_shared_keys_past_the_first_few():
    # Keys written in full once the cache is full: the memo finds its first entries by a scan and the
    # later ones through a table, and every repeat is the first occurrence's str either way.
    fillers = b"".join(b"\x2a" + bytes([65 + i // 26, 97 + i % 26]) for i in range(255))
    keys = [f"key{i:02d}" for i in range(20)]
    d = b"\x11" + varint(20) + b"".join(text_item(k) + b"\x3d" for k in keys)
    value, _ = shared_unpack(b"\x01\x0e" + varint(257) + fillers + d + d)
    first, second = value[255], value[256]
    assert list(first) == keys == list(second)
    assert all(a is b for a, b in zip(first, second, strict=True))


def test_loads_shares_texts(corpora):
    import pytravix

    value = pytravix.loads(travix.pack(corpora["citm_catalog"], 1, 0, 2.0**51, 0))
    texts = strs(value, [])
    assert value == corpora["citm_catalog"]
    assert len({id(t) for t in texts}) < len(texts) // 10
