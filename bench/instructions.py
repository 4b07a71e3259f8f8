"""Instructions per call of each codec on the standard corpora, counted by callgrind.

Run inside the build root with the benchmark build on the path (tools/bench does this):

    PYTHONPATH=build/bench:python python3 bench/instructions.py [--calls N] [--only NAME] [--codec NAME] [--md FILE]

Timings on a shared machine move by tens of percent from run to run; instruction counts do not, so a
change of a few percent shows here first. Each count comes from its own process under
`valgrind --tool=callgrind`: the process prepares the input with instrumentation off, makes one call
to warm up, collects a full garbage collection, then counts only a loop of N calls (switched on and
off through the client requests of the bench_floor module). A loop of N calls of a function that does
nothing is counted the same way and taken off, and the rest divided by N. The garbage collector stays
on, so the collections that the calls trigger are counted; string hashing is made deterministic
(PYTHONHASHSEED=0), so the same build gives the same counts to within a few hundred instructions.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import pathlib
import re
import subprocess
import sys
import tempfile
from typing import Any

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import corpora  # noqa: E402
from corpora import md_table  # noqa: E402

# (operation, codec) pairs; the first of each operation's list is the reference of its ratios.
DECODE = ["marshal", "unpack", "unpack (memoryview)", "floor", "floor, shared texts", "reading only", "pytravix.loads",
          "pickle 5", "msgspec"]
EXTRA = {"unpack (memoryview)", "floor", "floor, shared texts", "reading only", "pytravix.loads", "pytravix.dumps"}
ENCODE = ["msgspec", "pack", "pytravix.dumps", "marshal", "pickle 5"]


def case(op: str, codec: str, name: str) -> tuple[Any, Any]:
    """The function and argument of one count, made from the corpus."""
    value = corpora.load(name)
    if op == "encode" and codec == "pytravix.dumps":
        import pytravix

        return pytravix.dumps, value
    if op == "encode":
        return corpora.encoders()[codec], value
    if codec.startswith("floor"):
        import bench_floor

        tape = bench_floor.record(corpora.unpack(corpora.pack(value)))
        return (bench_floor.build_shared if "shared" in codec else bench_floor.build), tape
    if codec == "reading only":
        import bench_floor

        return bench_floor.read_only, corpora.pack(value)
    if codec == "unpack (memoryview)":
        return corpora.unpack, memoryview(corpora.pack(value))
    if codec == "pytravix.loads":
        import pytravix

        return pytravix.loads, corpora.pack(value)
    src, fn = corpora.decoders()[codec]
    return fn, corpora.encoders()[src](value)


def nothing(_arg: Any) -> None:
    return None


def counted(fn: Any, arg: Any, calls: int) -> None:
    """One call to warm up, a full collection, then `calls` calls with callgrind counting."""
    import gc

    import bench_floor

    fn(arg)
    gc.collect()
    bench_floor.instrument()
    bench_floor.collect(True)
    for _ in range(calls):
        fn(arg)
    bench_floor.collect(False)


def child(op: str, codec: str, name: str, calls: int) -> None:
    fn, arg = (nothing, None) if op == "none" else case(op, codec, name)
    counted(fn, arg, calls)


def count(op: str, codec: str, name: str, calls: int, tmp: str, script: str = __file__) -> int:
    """Instructions of the counted loop, from callgrind's totals: `script` run with `--child OP CODEC
    NAME CALLS` makes the calls as child() does (another benchmark may count its own cases so)."""
    out = pathlib.Path(tmp, f"{op}.{codec}.{name}.{calls}.out".replace(" ", "_").replace(",", ""))
    cmd = ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--collect-atstart=no",
           f"--callgrind-out-file={out}", sys.executable, script, "--child", op, codec, name, str(calls)]
    env = {**os.environ, "PYTHONHASHSEED": "0"}
    r = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise RuntimeError(f"{op} {codec} {name}: exit {r.returncode}\n{r.stderr[-2000:]}")
    m = re.search(r"^(?:totals|summary):\s*(\d+)", out.read_text(), re.M)
    if not m:
        raise RuntimeError(f"{op} {codec} {name}: no totals in {out}")
    return int(m.group(1))


def millions(n: float) -> str:
    return f"{n / 1e6:.2f}"


def table(op: str, codecs: list[str], names: list[str], per_call: dict) -> str:
    ref = codecs[0]
    rows = []
    for name in names:
        row = [name]
        for c in codecs:
            n = per_call.get((op, c, name))
            if n is None:
                row.append("n/a")
            elif c == ref or (op, ref, name) not in per_call:
                row.append(millions(n))
            else:
                row.append(f"{millions(n)} ({n / per_call[(op, ref, name)]:.2f}x)")
        if op == "decode":
            a, b = per_call.get((op, "unpack", name)), per_call.get((op, "floor", name))
            row.append(f"{a / b:.2f}x" if a and b else "n/a")
        rows.append(row)
    return md_table(["corpus", *codecs, *(["unpack / floor"] if op == "decode" else [])], rows)


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=3, help="calls in the counted loop (default 3)")
    ap.add_argument("--only", action="append", choices=corpora.NAMES, help="this corpus only (repeatable)")
    ap.add_argument("--codec", action="append", help="this codec only (repeatable), e.g. unpack, floor, pack")
    ap.add_argument("--op", choices=("decode", "encode"), help="this operation only")
    ap.add_argument("-j", "--jobs", type=int, default=2, help="valgrind processes at once (default 2)")
    ap.add_argument("--md", help="also write the markdown to this file")
    ap.add_argument("--child", nargs=4, metavar=("OP", "CODEC", "NAME", "CALLS"), help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child:
        op, codec, name, calls = args.child
        child(op, codec, name, int(calls))
        return

    names = [n for n in corpora.NAMES if not args.only or n in args.only]
    available = set(corpora.decoders()) | set(corpora.encoders()) | EXTRA
    try:
        import pytravix  # noqa: F401
    except ImportError:
        available -= {"pytravix.loads", "pytravix.dumps"}
    ops = {op: [c for c in codecs if c in available and (not args.codec or c in args.codec)]
           for op, codecs in (("decode", DECODE), ("encode", ENCODE)) if not args.op or args.op == op}
    jobs = [(op, c, n) for op, codecs in ops.items() for n in names for c in codecs]
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        base = pool.submit(count, "none", "none", "none", args.calls, tmp)
        futures = {job: pool.submit(count, *job, args.calls, tmp) for job in jobs}
        baseline = base.result()
        per_call = {}
        for job, f in futures.items():
            per_call[job] = (f.result() - baseline) / args.calls
            print(f"  {job[0]} {job[1]} {job[2]}: {millions(per_call[job])}M", file=sys.stderr, flush=True)
    parts = [f"Millions of instructions per call (callgrind, mean of {args.calls} calls, garbage collector on, "
             f"empty-loop baseline of {baseline / args.calls:,.0f} per call taken off); in brackets the "
             "ratio to the first column.\n"]
    for op, codecs in ops.items():
        if codecs:
            parts += [f"\n{op.capitalize()}:\n", table(op, codecs, names, per_call)]
    text = "\n".join(parts) + "\n"
    corpora.report(text, args.md)


if __name__ == "__main__":
    main()
