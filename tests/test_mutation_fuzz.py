"""Mutation fuzz across the four readers: values of every kind are packed, the stream is damaged (bits
flipped, runs inserted, deleted, repeated or spliced in from another stream, cut short, and var_ints,
type codes and cache indexes rewritten where the trace of the intact stream shows them), and every
reader must agree on the result: unpack and unpackf exactly, explains and explain character for
character, and the trace's closing lines with what unpack did (the same fault of the catalogue,
tests/faults.py, in the explainer's words).

The run takes at least TRAVIX_FUZZ_MIN_CASES cases (2000), and more while TRAVIX_FUZZ_SECONDS (20)
last; every kind of outcome must have come up. Case k draws everything from its own generator, seeded
with (TRAVIX_FUZZ_SEED, k): a failure names both numbers, and setting TRAVIX_FUZZ_CASE as well replays
that case alone."""

import datetime
import io
import itertools
import math
import os
import random
import re
import struct
import time
import zoneinfo

import faults
import travix
from streams import BUILD_ERRORS, INFLATE_TEXTS, ONE_BYTE_VALUES, UNBUILDABLE, exact, varint

SEED = int(os.environ.get("TRAVIX_FUZZ_SEED", "20240611"))
SECONDS = float(os.environ.get("TRAVIX_FUZZ_SECONDS", "20"))

ZONES = [zoneinfo.ZoneInfo(k) for k in ("UTC", "Europe/Paris", "America/St_Johns", "Asia/Kathmandu")]
WORDS = ["", "a", "key", "é", "€uro", "😀", "x" * 15, "y" * 16, "z" * 250, "w" * 251]
ONE_BYTE_INTS = [v for c, v in ONE_BYTE_VALUES.items() if c >= 60]


# Values ----------------------------------------------------------------------------------------------


class Values:
    """Draws values of every kind, with small pools so that the caches get hits within a stream, and
    at most about `budget` items in all: damage is cheaper to find in small streams."""

    def __init__(self, r, budget=120):
        self.r = r
        self.budget = budget
        self.ints = [r.choice([1, -1]) * r.randrange(16384, 2**63) for _ in range(3)]
        self.floats = [round(r.uniform(-1e4, 1e4), r.randrange(7)) for _ in range(3)]
        self.texts = [r.choice(WORDS) + str(r.randrange(100)) for _ in range(3)]

    def int_(self):
        r = self.r
        return r.choice([
            lambda: r.randrange(-20, 120),
            lambda: r.choice(ONE_BYTE_INTS),
            lambda: r.choice([1, -1]) * r.randrange(16384, 2**21),
            lambda: r.choice([2**63 - 1, -(2**63) + 1, 16383, -16384, 2**32]),
            lambda: r.randrange(-(2**63) + 1, 2**63),
            lambda: r.choice(self.ints),
        ])()

    def float_(self):
        r = self.r
        return r.choice([
            lambda: round(r.uniform(-1e6, 1e6), r.randrange(7)),
            lambda: r.choice([0.0, -0.0, math.inf, -math.inf, math.nan, 1e300, 5e-324, 2.0**53 + 2]),
            lambda: struct.unpack(">d", r.randbytes(8))[0],  # any bits: NaN payloads, subnormals
            lambda: r.choice(self.floats),
        ])()

    def str_(self):
        r = self.r
        return r.choice([
            lambda: r.choice(WORDS),
            lambda: "".join(r.choice("ab é€😀\x00") for _ in range(r.randrange(40))),
            lambda: "compressible text " * r.randrange(1, 20),
            lambda: r.choice(self.texts),
        ])()

    def datetime_(self):
        r = self.r
        naive = datetime.datetime(1970, 1, 1) + datetime.timedelta(
            seconds=r.randrange(-(2**33), 2**33), microseconds=r.choice([0, r.randrange(10**6)]))
        tz = r.choice([None, None, r.choice(ZONES),
                       datetime.timezone(datetime.timedelta(minutes=r.randrange(-1439, 1440)))])
        return naive.replace(tzinfo=tz)

    def hashable(self, depth):
        r = self.r
        kind = r.randrange(7 if depth > 0 else 6)
        if kind == 6:
            return tuple(self.hashable(depth - 1) for _ in range(r.randrange(4)))
        return [self.int_, self.str_, self.float_, lambda: r.randbytes(r.randrange(5)), self.datetime_,
                lambda: r.choice([None, True, False])][kind]()

    def any(self, depth):
        r = self.r
        self.budget -= 1
        if depth <= 0 or self.budget <= 0 or r.random() < 0.4:
            return r.choice([
                lambda: r.choice([None, True, False]),
                self.int_, self.int_, self.float_, self.float_, self.str_, self.str_,
                lambda: r.randbytes(r.choice([0, 1, r.randrange(40)])),
                self.datetime_,
            ])()
        # Sizes around the short forms: lists of 1 to 10, tuples of 2 to 5 items carry their count
        # in the code; longer ones are sized.
        n = r.choice([0, r.randrange(1, 12), r.randrange(12, 40)])
        kind = r.randrange(4)
        if kind == 0:
            return [self.any(depth - 1) for _ in range(n)]
        if kind == 1:
            return tuple(self.any(depth - 1) for _ in range(min(n, 7)))
        if kind == 2:
            return {self.hashable(1) for _ in range(n)}
        return {self.str_() if r.random() < 0.8 else self.hashable(1): self.any(depth - 1) for _ in range(n)}


def packed(r):
    value = Values(r).any(r.randrange(1, 5))
    args = (r.randrange(256), 0, r.choice([0.0, 1000.0, 2.0**28 - 1, 2.0**51, 2.0**64]),
            r.choice([0, 16, 64]))
    stream = travix.pack(value, *args)
    if r.random() < 0.1:
        sink = io.BytesIO()
        travix.packf(sink, value, *args)
        assert sink.getvalue() == stream
    return stream


# Damage ----------------------------------------------------------------------------------------------

SITE_VARINT = re.compile(r"\t*Parsing of a var_int started at offset (\d+)")
SITE_VARINT_END = re.compile(r"\t*Var_int parsed (\d+), (\d+) bytes read")
SITE_HEADER = re.compile(r"-------------- \[Offset (\d+)\] \[Tag (\d+) /")


def sites(stream):
    """Where the intact stream has its var_ints (position, length, value) and items (position, code)."""
    varints, items, start = [], [], None
    for line in travix.explains(stream, 1, 0).split("\n"):
        if m := SITE_VARINT.fullmatch(line):
            start = int(m[1])
        elif m := SITE_VARINT_END.fullmatch(line):
            varints.append((start, int(m[2]), int(m[1])))
        elif m := SITE_HEADER.match(line):
            items.append((int(m[1]), int(m[2])))
    return varints, items


def varint_like(r, value, length, room):
    """A replacement for a var_int: a near or extreme value, a padded (longer than needed) form of the
    same value, or a run of continuation bytes that never ends."""
    how = r.randrange(4)
    if how == 0:
        return varint(r.choice([0, 1, 127, 128, 16383, 16384, 2**32, 2**63, 2**64 - 1]))
    if how == 1:
        return varint(max(0, min(2**64 - 1, value + r.choice([-2, -1, 1, 2, room, room + 1]))))
    if how == 2:
        raw = bytearray(varint(value))
        pad = r.randrange(1, 11 - len(raw)) if len(raw) < 10 else 0
        if pad:
            raw[-1] |= 0x80
            raw += b"\x80" * (pad - 1) + b"\x00"
        return bytes(raw)
    return b"\x80" * r.choice([length, 9, 10, 11])


def damage(r, stream):
    buf = bytearray(stream)
    varints, items = sites(stream)
    # At most one rewrite of a known site, made first while the positions still hold.
    site = r.randrange(4)
    if site == 0 and varints:
        at, length, value = r.choice(varints)
        buf[at:at + length] = varint_like(r, value, length, len(stream) - at - length)
    elif site == 1 and items:
        at, code = r.choice(items)
        buf[at] = r.choice([r.randrange(91), r.randrange(256), code ^ 1, code + 1 & 0xFF])
    elif site == 2:
        refs = [at for at, code in items if code in (37, 38, 39)]
        if refs:
            at = r.choice(refs) + 1
            if at < len(buf):
                buf[at] = r.choice([buf[at] + 1 & 0xFF, buf[at] - 1 & 0xFF, 254, 255, r.randrange(256)])
    for _ in range(r.choice([0, 1, 1, 2, 3])):
        n = len(buf)
        at = r.randrange(n + 1)
        how = r.randrange(8)
        if how == 0 and n:
            buf[min(at, n - 1)] ^= 1 << r.randrange(8)
        elif how == 1 and n:
            buf[min(at, n - 1)] = r.choice([0x00, 0x7F, 0x80, 0xFF, r.randrange(91), r.randrange(256)])
        elif how == 2:
            buf[at:at] = r.randbytes(r.randrange(1, 5))
        elif how == 3:
            del buf[at:at + r.randrange(1, 9)]
        elif how == 4 and n:
            start = r.randrange(n)
            buf[at:at] = buf[start:start + r.randrange(1, 17)]
        elif how == 5:
            other = packed(r)
            start = r.randrange(len(other))
            buf[at:at] = other[start:start + r.randrange(1, 33)]
        elif how == 6:
            del buf[at:]
        else:
            buf += r.randbytes(r.randrange(1, 4))
    return bytes(buf)


# Agreement -------------------------------------------------------------------------------------------


def outcome(read):
    try:
        value, end = read()
    except Exception as e:
        return ("raised", type(e), str(e), e.args)
    return ("read", exact(value), end)


def closing_pattern(kind, text):
    """The pattern of the trace's closing line (two for trailing bytes) for unpack's failure, from the
    fault catalogue, or None for a failure that comes after decoding, while the objects are built."""
    if kind is UnicodeDecodeError or kind is OSError and text.startswith(INFLATE_TEXTS):
        return re.escape("[ERROR] Parsing stopped: " + text)
    if kind is not ValueError or (found := faults.read_decoder(text)) is None:
        return None
    fault, facts = found
    words = faults.explainer_pattern(fault, facts)
    if fault.told == "Trailer":
        return re.escape(f"Parsing stopped at offset {facts[0]}\n") + words
    return re.escape("[ERROR] Parsing stopped: ") + words


def outcome_kind(got):
    """What a case came to: read, a build failure, or the decoder's failure by its tag."""
    if got[0] == "read":
        return "read"
    kind, text = got[1], got[2]
    if kind is UnicodeDecodeError:
        return "utf-8"
    if kind is OSError and text.startswith(INFLATE_TEXTS):
        return "inflate"
    if kind is ValueError and (m := re.match(r"\[[A-Z]+\]|Unexpected type", text)):
        return m[0]
    return "build"


# Every way a damaged stream can end, seen within the first MIN_CASES cases of the default seed: a run
# that stops short of them (a slow machine, damage that no longer reaches the decoder) fails.
MIN_CASES = int(os.environ.get("TRAVIX_FUZZ_MIN_CASES", "2000"))
KINDS = {"read", "build", "utf-8", "inflate", "Unexpected type", "[DATA]", "[TAG]", "[END]", "[FLOAT]",
         "[STRING]", "[BYTES]", "[CACHE]", "[DEPTH]", "[UNPARSED]"}


def check(buf, offset, max_depth, fd):
    """Runs the four readers on one stream and checks that they agree; returns the outcome's kind."""
    os.ftruncate(fd, 0)
    os.pwrite(fd, buf, 0)
    got = outcome(lambda: travix.unpack(buf, offset, max_depth))
    assert outcome(lambda: travix.unpackf(fd, offset, max_depth)) == got

    text = travix.explains(buf, offset, max_depth)
    sink = io.StringIO()
    assert travix.explain(fd, sink, offset, max_depth) is None
    assert sink.getvalue() == text

    assert text.endswith("\n")
    last = text[:-1].rsplit("\n", 1)[-1]
    if got[0] == "read":
        assert got[2] == len(buf)
        assert last == f"Parsing stopped at offset {len(buf)}"
        return outcome_kind(got)
    pattern = closing_pattern(got[1], got[2])
    if pattern is None:
        # The stream is whole and only building its objects failed, which takes a date-time, a set
        # or a dict.
        assert issubclass(got[1], BUILD_ERRORS), got
        assert last == f"Parsing stopped at offset {len(buf)}", got
        assert re.search(r"Datetime with|(Set|Dict) tag found", text), got
    else:
        assert re.search(f"(?:\\A|\\n)(?:{pattern})\\Z", text[:-1]), (got, text[-300:])
    return outcome_kind(got)


def run_case(r, fd):
    stream = packed(r)
    if r.random() < 0.1:
        # The value in a list beside an item that reads well but cannot be built.
        stream = stream[:1] + b"\x52" + stream[1:] + r.choice(UNBUILDABLE)
    buf = damage(r, stream)
    offset = r.choice([1, 1, 1, 1, 0, r.randrange(len(buf) + 2), 2**64 - 1])
    max_depth = r.choice([0, 0, 0, -1, r.randrange(1, 5)])
    return check(buf, offset, max_depth, fd)


def test_damaged_streams_agree_across_readers(tmp_path):
    only = os.environ.get("TRAVIX_FUZZ_CASE")
    deadline = time.monotonic() + SECONDS
    fd = os.open(tmp_path / "stream", os.O_RDWR | os.O_CREAT)
    seen = {}
    try:
        for case in [int(only)] if only else itertools.count():
            # At least MIN_CASES cases, more while the time lasts.
            if only is None and case >= MIN_CASES and time.monotonic() > deadline:
                break
            try:
                kind = run_case(random.Random(f"{SEED}:{case}"), fd)
            except BaseException as e:
                e.add_note(f"replay: TRAVIX_FUZZ_SEED={SEED} TRAVIX_FUZZ_CASE={case}")
                raise
            seen[kind] = seen.get(kind, 0) + 1
    finally:
        os.close(fd)
    if only is None:
        assert KINDS <= set(seen), (sorted(KINDS - set(seen)), seen)
