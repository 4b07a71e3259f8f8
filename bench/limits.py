"""Decoding against its floor and the peers, the performance goals, peak memory of unpack.

Run inside the build root with the benchmark build on the path (tools/bench does this):

    PYTHONPATH=build/bench:python python3 bench/limits.py [--quick] [--only NAME] [--md FILE]

The floor (bench/floor.cpp, module bench_floor) makes unpack's output tree from a tape of pre-decoded
items with nothing but the interpreter's object-creation calls: no reading, no validation. What unpack
spends beyond it is the cost of reading the stream. The floor's output is checked against unpack's
(types, values, and a new str object for every string but the one-character ones) before it is timed.
"floor, shared texts" makes one str per distinct text, as marshal does: the floor of a decoder that
may return shared strings (the companion's loads). "reading only" is the other side: travix's reader
over the packed stream with a builder that makes nothing (it checks every text's UTF-8 itself, which
unpack leaves to the interpreter's decoder), so floor plus reading is what unpack would take if the two
did not meet in one loop.

Times are medians over interleaved rounds in one process with the garbage collector on; a ratio is
the median of the per-round ratios of two cases, so that load on the machine hits both alike.

Peak memory: each decoder runs once in a fresh process on a packed corpus read from a file; the
figure is the growth of the resident set's high-water mark (VmHWM, reset through
/proc/self/clear_refs just before the call) over the resident set before the call, so it counts every
allocator: the interpreter's objects, travix's own buffers and whatever the allocators keep. The size
of the result alone, as tracemalloc sees the interpreter's allocations, is shown beside it.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import statistics
import struct
import subprocess
import sys
import tempfile
from typing import Any

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import corpora  # noqa: E402
from corpora import md_table, median_ratio  # noqa: E402

import travix  # noqa: E402

# Goals: (numerator, denominator, bound per corpus). A corpus without a bound is shown for reference.
GOALS = [
    ("unpack / marshal.loads", "unpack", "marshal", {"canada": 1.00}),
    ("unpack / floor", "unpack", "floor", {"citm_catalog": 1.10, "twitter": 1.10}),
    ("unpack(memoryview) / unpack(bytes)", "unpack (memoryview)", "unpack",
     {n: 1.05 for n in corpora.NAMES}),
    ("pytravix.loads / marshal.loads", "pytravix.loads", "marshal", {n: 1.00 for n in corpora.NAMES}),
    ("pytravix.loads / msgspec decode", "pytravix.loads", "msgspec", {n: 1.00 for n in corpora.NAMES}),
    ("pack / msgspec encode", "pack", "msgspec encode",
     {"canada": 1.25, "citm_catalog": 1.00, "twitter": 1.00}),
]


def same(a: Any, b: Any, path: str = "value") -> None:
    """Raises AssertionError unless a and b have the same types and values all the way down."""
    if type(a) is not type(b):
        raise AssertionError(f"{path}: {type(a).__name__} != {type(b).__name__}")
    if isinstance(a, float):
        if struct.pack("<d", a) != struct.pack("<d", b):
            raise AssertionError(f"{path}: {a!r} != {b!r}")
    elif isinstance(a, (list, tuple)):
        if len(a) != len(b):
            raise AssertionError(f"{path}: {len(a)} items != {len(b)}")
        for i, (x, y) in enumerate(zip(a, b)):
            same(x, y, f"{path}[{i}]")
    elif isinstance(a, dict):
        if list(a) != list(b):
            raise AssertionError(f"{path}: keys differ")
        for (k, x), (k2, y) in zip(a.items(), b.items()):
            same(k, k2, f"{path} key {k!r}")
            same(x, y, f"{path}[{k!r}]")
    elif a != b:
        raise AssertionError(f"{path}: {a!r} != {b!r}")


def strings(v: Any, out: list[str]) -> list[str]:
    """Every str in v (keys included), in order."""
    if isinstance(v, str):
        out.append(v)
    elif isinstance(v, (list, tuple, set)):
        for x in v:
            strings(x, out)
    elif isinstance(v, dict):
        for k, x in v.items():
            out.append(k)
            strings(x, out)
    return out


def objects_per_text(v: Any) -> tuple[int, int, int]:
    """(strings of two characters or more, distinct str objects among them, distinct texts)."""
    s = [x for x in strings(v, []) if len(x) > 1]
    return len(s), len({id(x) for x in s}), len(set(s))


def check_floor(name: str, floor: Any, tape: Any, out: Any) -> None:
    built, shared = floor.build(tape), floor.build_shared(tape)
    same(built, out)
    same(shared, out)
    n, objs, texts = objects_per_text(out)
    if objects_per_text(built) != (n, n, texts) or objs != n:
        raise AssertionError(f"{name}: unpack or the floor shares str objects")
    if objects_per_text(shared) != (n, texts, texts):
        raise AssertionError(f"{name}: the shared floor does not share repeated texts")


def prepare(name: str, floor: Any):
    value = corpora.load(name)
    enc = corpora.encoders()
    blobs = {codec: fn(value) for codec, fn in enc.items()}
    out = corpora.unpack(blobs["pack"])
    tape = floor.record(out)
    check_floor(name, floor, tape, out)
    dec: dict[str, tuple[Any, Any]] = {
        "unpack": (corpora.unpack, blobs["pack"]),
        "unpack (memoryview)": (corpora.unpack, memoryview(blobs["pack"])),
        "floor": (floor.build, tape),
        "floor, shared texts": (floor.build_shared, tape),
        "reading only": (floor.read_only, blobs["pack"]),
    }
    try:
        import pytravix

        dec["pytravix.loads"] = (pytravix.loads, blobs["pack"])
    except ImportError:
        pass
    for codec, (src, fn) in corpora.decoders().items():
        if codec != "unpack":
            dec[codec] = (fn, blobs[src])
    encs: dict[str, tuple[Any, Any]] = {"pack": (enc["pack"], value)}
    if "msgspec" in enc:
        encs["msgspec encode"] = (enc["msgspec"], value)
    encs["marshal.dumps"] = (enc["marshal"], value)
    return value, blobs, dec, encs


def ms(x: float) -> str:
    return f"{x * 1e3:.3f}"


def timing(names: list[str], rounds: int, budget: float, floor: Any):
    """Per corpus: median times and the samples of every case, decoders and encoders."""
    results = {}
    for name in names:
        _, blobs, dec, encs = prepare(name, floor)
        d = corpora.interleaved(dec, rounds, budget)
        e = corpora.interleaved(encs, rounds, budget)
        results[name] = {"blobs": {k: len(v) for k, v in blobs.items()}, "samples": {**d, **e},
                         "decoders": list(dec), "encoders": list(encs)}
        print(f"  timed {name}", file=sys.stderr, flush=True)
    return results


def decode_table(results) -> str:
    first = next(iter(results.values()))
    others = [c for c in first["decoders"] if c != "floor"]
    rows = []
    for name, r in results.items():
        s = r["samples"]
        row = [name, ms(statistics.median(s["floor"]))]
        for c in others:
            row.append(f"{median_ratio(s[c], s['floor']):.2f}x" if c in s else "n/a")
        rows.append(row)
    return md_table(["corpus", "floor ms", *others], rows)


def goals_table(results) -> str:
    names = list(results)
    rows = []
    for label, a, b, bounds in GOALS:
        row = [label]
        for name in names:
            s = results[name]["samples"]
            if a not in s or b not in s:
                row.append("n/a")
                continue
            q = median_ratio(s[a], s[b])
            bound = bounds.get(name)
            row.append(f"{q:.2f}" if bound is None else f"{q:.2f} (goal <= {bound:.2f}: {'met' if q <= bound else 'missed'})")
        rows.append(row)
    return md_table(["ratio (median of rounds)", *names], rows, "l" + "r" * len(names))


def times_table(results) -> str:
    rows = []
    for name, r in results.items():
        s = r["samples"]
        for c in [*r["decoders"], *r["encoders"]]:
            rows.append([name, c, ms(statistics.median(s[c])), ms(min(s[c]))])
    return md_table(["corpus", "case", "median ms", "best ms"], rows, "llrr")


# Peak memory ------------------------------------------------------------------------------------------

def status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def memory_child(decoder: str, path: str) -> None:
    import gc
    import tracemalloc

    fn = corpora.unpack if decoder == "unpack" else corpora.decoders()[decoder][1]
    blob = pathlib.Path(path).read_bytes()
    gc.collect()
    before = status_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current resident set
    out = fn(blob)
    peak = status_kib("VmHWM") - before
    del out
    gc.collect()
    tracemalloc.start()
    out = fn(blob)
    result = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    print(json.dumps({"peak_kib": peak, "result_bytes": result}))


def memory(names: list[str]) -> str:
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for name in names:
            value = corpora.load(name)
            for decoder, (src, _) in corpora.decoders().items():
                if decoder == "orjson":
                    continue  # a text format: its input is not comparable
                path = pathlib.Path(tmp, f"{name}.{src}")
                blob = corpora.encoders()[src](value)
                path.write_bytes(blob)
                r = subprocess.run([sys.executable, __file__, "--memory-child", decoder, str(path)],
                                   capture_output=True, text=True, check=True)
                m = json.loads(r.stdout)
                rows.append([name, decoder, f"{len(blob) / 1024:,.0f}", f"{m['peak_kib'] / 1024:.1f}",
                             f"{m['result_bytes'] / 2**20:.1f}"])
    return md_table(["corpus", "decoder", "input KiB", "peak RSS growth MiB", "result MiB (tracemalloc)"],
                    rows, "llrrr")


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer and shorter rounds")
    ap.add_argument("--rounds", type=int, help="interleaved rounds (default 31, quick 9)")
    ap.add_argument("--budget", type=float, help="seconds per case and round (default 0.02, quick 0.01)")
    ap.add_argument("--only", action="append", choices=corpora.NAMES, help="this corpus only (repeatable)")
    ap.add_argument("--no-memory", action="store_true", help="skip the peak-memory runs")
    ap.add_argument("--md", help="also write the markdown to this file")
    ap.add_argument("--memory-child", nargs=2, metavar=("DECODER", "FILE"), help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.memory_child:
        memory_child(*args.memory_child)
        return
    import bench_floor

    names = [n for n in corpora.NAMES if not args.only or n in args.only]
    rounds = args.rounds or (9 if args.quick else 31)
    budget = args.budget or (0.01 if args.quick else 0.02)
    results = timing(names, rounds, budget, bench_floor)
    parts = [
        f"Median of {rounds} interleaved rounds in one process, garbage collector on. Each decoder's time "
        "relative to the floor (the same output tree made from pre-decoded items by object-creation calls "
        "only; every str a new object, repeats copied with their hash, as unpack makes them). "
        "\"floor, shared texts\" makes one str per distinct text, as marshal does; \"reading only\" is "
        "travix's reader over the stream with no object made.\n",
        decode_table(results),
        "\n### Goals\n",
        goals_table(results),
        "\n### Times\n",
        times_table(results),
    ]
    if not args.no_memory:
        parts += [
            "\n### Peak memory of one decode\n",
            "One call in a fresh process: growth of the resident set's high-water mark over the resident "
            "set before the call (every allocator counted), and the size of the result as tracemalloc sees "
            "the interpreter's allocations.\n",
            memory(names),
        ]
    text = "\n".join(parts) + "\n"
    corpora.report(text, args.md)


if __name__ == "__main__":
    main()
