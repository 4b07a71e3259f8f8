"""Contention and bounds: threads that share and mutate what travix reads and writes, files rewritten
under the readers, and peak memory on deep, huge and large inputs.

Each contention case runs for a fraction of a second (longer only until every outcome it expects has
turned up); work that could kill or bloat the process runs in a child interpreter (stress_child.py),
so that a crash is reported as a failure and peaks are measured fresh.
"""

import datetime
import faulthandler
import io
import os
import random
import signal
import sys
import threading
import time
import traceback
import zlib

import pytest

import travix
from streams import BUILD_ERRORS, exact, internal_failure_type, varint
from stress_child import TRACE_END, run_child

MIN_SECONDS = 0.3
MAX_SECONDS = 5.0
MUTATOR_PAUSE = 0.002
JOIN_TIMEOUT = 20.0

# The failures pack and packf report for a container that another thread changed mid-walk.
CHANGED_MESSAGES = (
    "list changed size during iteration",
    "dictionary changed size during iteration",
    "dictionary keys changed during iteration",
)


def changed_mid_walk(exc):
    if not internal_failure_type(exc):
        return False
    text = str(exc)
    return text in CHANGED_MESSAGES or (
        text.startswith("set iteration should be infallible: ") and "changed size during iteration" in text.lower()
    )


class PyOffset(datetime.tzinfo):
    """A fixed offset computed in Python that gives up the interpreter lock: every date-time written
    lets the other threads in mid-walk."""

    def utcoffset(self, dt):
        time.sleep(0)
        return datetime.timedelta(hours=2)

    def dst(self, dt):
        return None

    def tzname(self, dt):
        return "PY"


PY_TZ = PyOffset()


def leaf(rng):
    r = rng.randrange(9)
    if r == 0:
        return rng.randrange(-(2**62), 2**62)
    if r == 1:
        return rng.randrange(-(10**7), 10**7) / 100
    if r == 2:
        return f"k{rng.randrange(50)}"
    if r == 3:
        return "Grüße ☃ " * rng.randrange(20, 60)
    if r == 4:
        return rng.randbytes(rng.randrange(40))
    if r == 5:
        return leaf_time(rng)
    if r == 6:
        return (rng.randrange(100), None, True)
    if r == 7:
        return [rng.random(), f"x{rng.randrange(9)}"]
    return None


def leaf_time(rng):
    return datetime.datetime(2024, 1, 1 + rng.randrange(28), rng.randrange(24), tzinfo=PY_TZ)


def shared_tree(seed):
    """Some 20 KB packed (more than one write() of packf); the top-level keys never change."""
    rng = random.Random(seed)
    return {
        "items": [leaf(rng) for _ in range(150)],
        "index": {f"k{i}": leaf(rng) for i in range(150)},
        "tags": {rng.randrange(10**6) for _ in range(60)} | {f"t{i}" for i in range(5)} | {leaf_time(rng)},
        "nested": [[leaf(rng) for _ in range(4)] for _ in range(20)],
        "deep": {"a": {"b": [leaf(rng), {"c": leaf(rng)}]}},
    }


def tree_mutators(tree):
    """Threads' bodies that change every kind of container in the tree, keeping its size bounded."""

    def lists(rng):
        items = tree["items"]
        r = rng.random()
        try:
            if len(items) > 300 or r < 0.02:
                items.clear()
            elif r < 0.5:
                items.append(leaf(rng))
            elif r < 0.9:
                items.pop(rng.randrange(len(items)))
            else:
                items[rng.randrange(len(items))] = [leaf(rng), [leaf(rng)]]
        except (IndexError, ValueError):
            pass  # emptied by another thread between the length and the change

    def dicts(rng):
        index = tree["index"]
        key = f"k{rng.randrange(300)}"
        if rng.random() < 0.5:
            index[key] = leaf(rng)
        else:
            index.pop(key, None)

    def sets(rng):
        tags = tree["tags"]
        if rng.random() < 0.5:
            tags.add(rng.randrange(10**6))
        elif tags:
            try:
                tags.discard(next(iter(tags)))
            except (StopIteration, RuntimeError):
                pass

    def nested(rng):
        tree["nested"][rng.randrange(20)] = rng.choice(
            [[leaf(rng) for _ in range(4)], {"x": leaf(rng), "y": [leaf(rng)]}, leaf(rng)]
        )
        tree["deep"]["a"] = {"b": [leaf(rng), {"c": leaf(rng)}]}

    return [lists, dicts, sets, nested]


class ChunkWriter:
    """A file object in Python: each write() is a point where other threads run."""

    def __init__(self):
        self.chunks = []

    def write(self, b):
        self.chunks.append(bytes(b))
        return len(b)

    def flush(self):
        pass

    def getvalue(self):
        return b"".join(self.chunks)


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def add(self, what):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + 1

    def __getitem__(self, what):
        return self.counts.get(what, 0)


@pytest.fixture
def contention():
    """Runs bodies in threads with the interpreter switching every microsecond; a hang ends the run
    with every thread's traceback instead of blocking it."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    faulthandler.dump_traceback_later(120, exit=True)

    def run(workers, mutators, tally, wanted):
        """Workers loop without pause; mutators pause between changes, so that some walks finish
        untouched and others meet a change. Runs for MIN_SECONDS, then until every wanted outcome
        has turned up (at most MAX_SECONDS)."""
        stop = threading.Event()
        failures = []

        def loop(body, seed, pause):
            rng = random.Random(seed)
            try:
                while not stop.is_set():
                    body(rng)
                    if pause:
                        time.sleep(pause)
            except BaseException:
                failures.append(traceback.format_exc())
                stop.set()

        bodies = [(b, 0) for b in workers] + [(b, MUTATOR_PAUSE) for b in mutators]
        threads = [
            threading.Thread(target=loop, args=(body, seed, pause), daemon=True)
            for seed, (body, pause) in enumerate(bodies)
        ]
        for t in threads:
            t.start()
        start = time.monotonic()
        stop.wait(MIN_SECONDS)
        while not stop.is_set() and time.monotonic() - start < MAX_SECONDS and not all(tally[o] for o in wanted):
            stop.wait(0.05)
        stop.set()
        for t in threads:
            t.join(JOIN_TIMEOUT)
        hung = [t.name for t in threads if t.is_alive()]
        assert not hung, f"threads still running after {JOIN_TIMEOUT}s: {hung}"
        assert not failures, failures[0]

    try:
        yield run
    finally:
        faulthandler.cancel_dump_traceback_later()
        sys.setswitchinterval(old)


# ---------------------------------------------------------------------------------------------------
# Threads: shared structures changed while they are packed, unpacked and explained


def case_pack(tmp_path):
    tree = shared_tree(1)
    tally = Tally()

    def pack(rng):
        try:
            out = travix.pack(tree, 1, 0, 2**28, 64)
        except BaseException as e:
            if not changed_mid_walk(e):
                raise
            tally.add("changed")
            return
        value, end = travix.unpack(out, 1, 0)
        assert end == len(out) and list(value) == ["items", "index", "tags", "nested", "deep"]
        assert travix.explains(out, 1, 0).endswith(f"\nParsing stopped at offset {len(out)}\n")
        tally.add("ok")

    return [pack, pack], tree_mutators(tree), tally


def case_packf(tmp_path):
    tree = shared_tree(2)
    tally = Tally()

    def packf(rng):
        w = ChunkWriter()
        try:
            travix.packf(w, tree, 1, 0, 2**28, 64)
        except BaseException as e:
            if not changed_mid_walk(e):
                raise
            tally.add("changed")
            return
        out = w.getvalue()
        value, end = travix.unpack(out, 1, 0)
        assert end == len(out) and list(value) == ["items", "index", "tags", "nested", "deep"]
        tally.add("ok")

    return [packf, packf], tree_mutators(tree), tally


def outcome(fn, *args):
    try:
        return ("value", exact(fn(*args)))
    except BaseException as e:
        return ("raised", type(e).__name__, str(e))


def stream_states():
    """Valid streams, their prefixes and a damaged one: what a shared buffer or file may hold."""
    rng = random.Random(3)
    valid = [
        travix.pack(v, 1, 0, 2**28, 32)
        for v in (
            shared_tree(4),
            ["naïve façade " * 30, {"x": 1.25, "y": [b"\x00\xff", None]}],
            {"when": datetime.datetime(2020, 5, 17, 8, tzinfo=datetime.timezone.utc), "n": -(2**40)},
            list(range(500)),
        )
    ]
    states = list(valid)
    for s in valid:
        states.append(s[: rng.randrange(2, len(s))])
        damaged = bytearray(s)
        damaged[rng.randrange(2, len(s))] ^= 0xA5
        states.append(bytes(damaged))
    return states


def case_buffer_swaps(tmp_path):
    """A bytearray is copied whole under the interpreter lock, so every call sees one whole state and
    must give exactly what it gives alone."""
    states = stream_states()
    unpacked = [outcome(travix.unpack, s, 1, 0) for s in states]
    traces = {travix.explains(s, 1, 0) for s in states}
    buf = bytearray(states[0])
    tally = Tally()

    def unpack(rng):
        got = outcome(travix.unpack, buf, 1, 0)
        assert got in unpacked, got
        tally.add(got[0])

    def explains(rng):
        assert travix.explains(buf, 1, 0) in traces
        tally.add("ok")

    def swap(rng):
        buf[:] = rng.choice(states)

    return [unpack, explains], [swap, swap], tally


class Byte:
    """An int-like element whose __index__ runs Python code: the copy of a sequence of them is where
    other threads change it."""

    __slots__ = ("v",)

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


def case_byte_list_edits(tmp_path):
    """A list of Byte objects changed during its copy: any mix of states, read cleanly or refused."""
    states = stream_states()
    seq = [Byte(b) for b in states[0]]
    tally = Tally()

    def unpack(rng):
        try:
            travix.unpack(seq, 1, 0)
            tally.add("ok")
        except BUILD_ERRORS:
            tally.add("raised")

    def explains(rng):
        text = travix.explains(seq, 1, 0)
        assert text.startswith("Parsing started at offset 1, total length ") and TRACE_END.search(text), text[-300:]
        tally.add("ok")

    def edit(rng):
        r = rng.random()
        try:
            if r < 0.3:
                seq[:] = [Byte(b) for b in rng.choice(states)]
            elif r < 0.6:
                seq[rng.randrange(len(seq))] = Byte(rng.randrange(256))
            elif r < 0.8:
                seq.append(Byte(rng.randrange(256)))
            else:
                del seq[rng.randrange(len(seq)) :]
        except (IndexError, ValueError):
            pass

    return [unpack, explains], [edit, edit], tally


def case_file_replacements(tmp_path):
    """The path is atomically replaced by other threads; one descriptor always names one whole state,
    so unpackf, explain and checksum_file on it must all describe that same state."""
    states = stream_states()
    expected = [(outcome(travix.unpack, s, 1, 0), travix.explains(s, 1, 0), zlib.adler32(s)) for s in states]
    path = tmp_path / "shared.bin"
    path.write_bytes(states[0])
    tally = Tally()

    def read(rng):
        fd = os.open(path, os.O_RDONLY)
        try:
            unpacked = outcome(travix.unpackf, fd, 1, 0)
            trace = io.StringIO()
            travix.explain(fd, trace, 1, 0)
            got = (unpacked, trace.getvalue(), travix.checksum_file(fd))
            assert os.lseek(fd, 0, os.SEEK_CUR) == 0
        finally:
            os.close(fd)
        assert got in expected, got[0]
        tally.add("ok")

    def replace(rng):
        tmp = tmp_path / f"next-{threading.get_ident()}"
        tmp.write_bytes(rng.choice(states))
        os.replace(tmp, path)

    return [read, read], [replace, replace], tally


def case_packf_in_parallel(tmp_path):
    """Several threads write one tree (unchanged, but with date-times that let the others in) into
    their own file objects and into one shared buffered file: every stream is the one pack gives."""
    tree = shared_tree(5)
    expected = travix.pack(tree, 1, 0, 2**28, 64)
    shared_path = tmp_path / "shared.out"
    shared = open(shared_path, "wb")
    tally = Tally()

    def own_writers(rng):
        for make in (io.BytesIO, ChunkWriter):
            w = make()
            travix.packf(w, tree, 1, 0, 2**28, 64)
            assert w.getvalue() == expected
        path = tmp_path / f"own-{threading.get_ident()}"
        with open(path, "wb") as f:
            travix.packf(f, tree, 1, 0, 2**28, 64)
        assert path.read_bytes() == expected
        assert travix.pack(tree, 1, 0, 2**28, 64) == expected
        tally.add("ok")

    def shared_file(rng):
        travix.packf(shared, tree, 1, 0, 2**28, 64)
        tally.add("shared")

    def check():
        shared.close()
        # Writes from different threads interleave, but none is lost or repeated.
        assert shared_path.stat().st_size == tally["shared"] * len(expected)

    tally.check = check
    return [own_writers, own_writers, shared_file, shared_file], [], tally


@pytest.mark.parametrize(
    "case, outcomes",
    [
        pytest.param(case_pack, ["ok", "changed"], id="pack-vs-mutators"),
        pytest.param(case_packf, ["ok", "changed"], id="packf-vs-mutators"),
        pytest.param(case_buffer_swaps, ["value", "raised"], id="unpack-explains-vs-buffer-swaps"),
        pytest.param(case_byte_list_edits, ["ok", "raised"], id="unpack-explains-vs-list-edits"),
        pytest.param(case_file_replacements, ["ok"], id="unpackf-explain-checksum-vs-file-replacements"),
        pytest.param(case_packf_in_parallel, ["ok", "shared"], id="packf-from-several-threads"),
    ],
)
def test_threads_share_structures(contention, tmp_path, case, outcomes):
    workers, mutators, tally = case(tmp_path)
    contention(workers, mutators, tally, outcomes)
    if hasattr(tally, "check"):
        tally.check()
    # Every kind of result the case allows turned up: the threads really met each other.
    assert all(tally[o] > 0 for o in outcomes), tally.counts


# ---------------------------------------------------------------------------------------------------
# A file rewritten and truncated under unpackf, explain and checksum_file


@pytest.mark.parametrize("writer", ["thread", "process"])
def test_file_rewritten_under_readers(tmp_path, writer):
    args = {"dir": str(tmp_path), "writer": writer, "seconds": 0.8, "calls": 60}
    proc, report = run_child("hammer", args, timeout=60)
    assert proc.returncode == 0, (
        f"reader process ended with {proc.returncode}"
        + (f" ({signal.Signals(-proc.returncode).name})" if proc.returncode < 0 else "")
        + f"\n{proc.stderr[-3000:]}"
    )
    assert report["bad"] == [], report
    assert report["writer_ok"] and report["writer_ops"] > 0, report
    # The writer really got in between: some calls saw another file than the original.
    assert report["changed"] > 0, report
    # explain and checksum_file read any bytes; unpackf mostly meets a damaged file and refuses it.
    assert report["outcomes"].get("explain:ok") and report["outcomes"].get("checksum_file:ok"), report
    assert report["restored"] == {"unpackf": True, "explain": True, "checksum_file": True}


# ---------------------------------------------------------------------------------------------------
# Peak memory, each in a fresh process

MiB = 2**20


def child(command, args=None, timeout=120):
    proc, report = run_child(command, args or {}, timeout=timeout)
    assert proc.returncode == 0, f"{command} ended with {proc.returncode}\n{proc.stderr[-3000:]}"
    return report


def test_deep_nesting_unpacks_without_recursion():
    r = child("deep_unpack")
    assert (r["end"], r["depth"], r["leaf"]) == (r["size"], 2**20, "None")
    # Measured 212 bytes per level: the lists themselves (about 80) plus the reader's node and frame
    # and the builder's frame, in arrays that double.
    assert r["grown"] < 320 * 2**20, r


def test_deep_nesting_explains_with_one_copy_of_its_trace():
    r = child("deep_explains")
    assert r["ascii"] and r["headers"] == 2**20 + 1 and r["deepest_header"], r
    assert r["last_line"] == f"Parsing stopped at offset {r['size']}"
    # A trace of 323 MB, one byte per character; measured peak growth 1.19x its size.
    assert r["grown"] < 1.6 * r["chars"] + 16 * MiB, r


HUGE = "Not enough bytes, need 9223372036854775808, but have only 2 bytes left at offset 12"


@pytest.mark.parametrize(
    "code, count, error",
    [
        pytest.param(0x0E, 2**63, "[DATA] Data corrupted at offset 14", id="list-2**63"),
        pytest.param(0x0F, 2**64 - 1, "[DATA] Data corrupted at offset 14", id="tuple-2**64-1"),
        pytest.param(0x10, 2**63, "[DATA] Data corrupted at offset 14", id="set-2**63"),
        # Keys and values count one each: 2 * 2**63 must not wrap to an empty dict.
        pytest.param(0x11, 2**63, "[DATA] Data corrupted at offset 14", id="dict-2**63"),
        pytest.param(0x0D, 2**63, f"[STRING] {HUGE}", id="string-2**63"),
        pytest.param(0x13, 2**63, f"[BYTES] {HUGE}", id="bytes-2**63"),
    ],
)
def test_huge_declared_count_fails_without_reserving(code, count, error):
    stream = bytes([1, code]) + varint(count) + b"\x3d\x3e"  # two items of 1 byte each follow
    r = child("huge_count", {"hex": stream.hex()})
    assert r["error"] == error
    assert r["last_line"].startswith("[ERROR] Parsing stopped: ")
    # unpack and explains together; measured under 0.3 MB.
    assert r["grown"] < 4 * MiB, r


# 64 distinct texts of 1 Mi characters, a third each ASCII, Latin-1 and wider; some 90 MB as strs.
COMPRESSED = {"count": 64, "size": 2**20, "limit": 64}


def test_many_compressed_texts_unpack_within_bounded_memory():
    r = child("compressed_unpack", COMPRESSED)
    assert r["end_ok"] and r["equal"], r
    assert r["stream"] < COMPRESSED["count"] * COMPRESSED["size"] // 50
    # The inflated UTF-8 of every text lives until the strs are made from it: measured 1.78x the
    # size of the strs.
    assert r["grown"] < 3 * r["result_bytes"] + 32 * MiB, r


def test_many_compressed_texts_pack_within_bounded_memory():
    r = child("compressed_pack", COMPRESSED)
    # The same bytes as the texts packed one by one: each compressed on its own, none cached.
    assert r["equal"], r
    # Measured 69 MB against 70 MB of UTF-8: about 48 MB are the UTF-8 forms the interpreter
    # attaches to each non-ASCII str that pack reads (they stay with the caller's strs), the rest
    # working memory.
    assert r["grown"] < r["utf8_bytes"] + 32 * MiB, r
