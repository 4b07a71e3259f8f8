"""Focused timing of unpack against marshal.loads on the standard corpora.

    PYTHONPATH=build/bench python3 bench/unpack_profile.py [--repeats 40] [--only citm_catalog]
    PYTHONPATH=build/bench valgrind --tool=callgrind python3 bench/unpack_profile.py --loop 5 --only twitter

The default mode prints, per corpus and packing (string_length_limit 0 and 64), the best and median
time per call of unpack and of marshal.loads, measured alternately in the same run with the garbage
collector off, and their ratios. --loop N only runs N unpacks of each selected blob (for a profiler).
"""

from __future__ import annotations

import argparse
import gc
import marshal
import resource
import statistics
import time

import corpora
import travix

NAMES = corpora.NAMES
FL = 2.0**51


def blobs(only):
    out = []
    for name in NAMES:
        if only and name not in only:
            continue
        value = corpora.load(name)
        for limit in (0, 64):
            out.append((name, limit, travix.pack(value, 1, 0, FL, limit), marshal.dumps(value)))
    return out


def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def per_call(fn, arg, loops):
    t0 = time.perf_counter()
    for _ in range(loops):
        fn(arg)
    return (time.perf_counter() - t0) / loops


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeats", type=int, default=40)
    ap.add_argument("--budget", type=float, default=0.02, help="seconds per sample")
    ap.add_argument("--only", action="append", choices=NAMES)
    ap.add_argument("--limit", type=int, choices=(0, 64), help="only this string_length_limit")
    ap.add_argument("--loop", type=int, default=0, help="only run this many unpacks per blob")
    ap.add_argument("--marshal", action="store_true", help="with --loop: run marshal.loads instead")
    args = ap.parse_args(argv)
    sets = [b for b in blobs(args.only) if args.limit is None or b[1] == args.limit]
    unpack = travix.unpack

    if args.loop:
        gc.disable()  # as in the timed runs
        for _, _, t, m in sets:
            for _ in range(args.loop):
                if args.marshal:
                    marshal.loads(m)
                else:
                    unpack(t, 1, 0)
        return

    def tv(b):
        return unpack(b, 1, 0)

    print("| corpus | limit | unpack best / median ms | marshal.loads best / median ms | ratio best | ratio median "
          "| page faults per call (unpack / loads) |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, limit, t, m in sets:
        one = max(per_call(tv, t, 1), 1e-7)
        loops = max(1, int(args.budget / one))
        ts, ms = [], []
        tf = mf = 0
        gc.disable()
        try:
            for _ in range(args.repeats):
                f0 = faults()
                ts.append(per_call(tv, t, loops))
                f1 = faults()
                ms.append(per_call(marshal.loads, m, loops))
                tf += f1 - f0
                mf += faults() - f1
        finally:
            gc.enable()
        calls = args.repeats * loops
        tb, tm, mb, mm = min(ts), statistics.median(ts), min(ms), statistics.median(ms)
        print(f"| {name} | {limit} | {tb * 1e3:.3f} / {tm * 1e3:.3f} | {mb * 1e3:.3f} / {mm * 1e3:.3f} "
              f"| {tb / mb:.2f}x | {tm / mm:.2f}x | {tf / calls:.0f} / {mf / calls:.0f} |", flush=True)


if __name__ == "__main__":
    main()
