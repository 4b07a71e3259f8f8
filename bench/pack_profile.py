"""Focused timing of pack against msgspec's msgpack encoder on the standard corpora.

Run inside the build root with the benchmark build (build/bench, made by tools/bench) on the path:

    PYTHONPATH=build/bench python3 bench/pack_profile.py [--rounds N] [--only NAME] [--loop K]

Prints, per corpus, the median and best time of each codec and travix's ratio to its peer from the
same run. The codecs are interleaved round by round, so a burst of load on the machine hits them
alike. With --loop K the script only runs pack K times on the one corpus named by --only (for
`valgrind --tool=callgrind`, which counts instructions instead of timing).
"""

from __future__ import annotations

import argparse
import gc
import statistics
import time
import zlib

import corpora
import travix

FL = 2.0**51


def load(name):
    return corpora.load(name)


def codecs():
    import msgspec

    enc = msgspec.msgpack.Encoder()
    return {
        "pack": lambda v: travix.pack(v, 1, 0, FL, 0),
        "msgspec": enc.encode,
        "pack z64": lambda v: travix.pack(v, 1, 0, FL, 64),
        "msgspec+zlib6": lambda v: zlib.compress(enc.encode(v), 6),
    }


def bench(value, fns, rounds, budget):
    loops = {}
    for name, fn in fns.items():
        t0 = time.perf_counter()
        fn(value)
        loops[name] = max(1, int(budget / max(time.perf_counter() - t0, 1e-7)))
    samples = {name: [] for name in fns}
    gc.disable()
    try:
        for _ in range(rounds):
            for name, fn in fns.items():
                n = loops[name]
                t0 = time.perf_counter()
                for _ in range(n):
                    fn(value)
                samples[name].append((time.perf_counter() - t0) / n)
    finally:
        gc.enable()
    return {name: (statistics.median(s), min(s)) for name, s in samples.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--budget", type=float, default=0.03)
    ap.add_argument("--only")
    ap.add_argument("--loop", type=int, default=0)
    ap.add_argument("--z", type=int, default=0, help="string_length_limit for --loop")
    a = ap.parse_args()
    names = [a.only] if a.only else ["twitter", "citm_catalog", "canada"]
    if a.loop:
        v = load(names[0])
        for _ in range(a.loop):
            travix.pack(v, 1, 0, FL, a.z)
        return
    print("| corpus | pack ms med/best | msgspec ms med/best | ratio med/best "
          "| z64 ms med/best | msgspec+zlib6 ms med/best | ratio med/best |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    fns = codecs()
    for name in names:
        v = load(name)
        r = bench(v, fns, a.rounds, a.budget)

        def cell(k):
            return f"{r[k][0] * 1e3:.3f} / {r[k][1] * 1e3:.3f}"

        def ratio(x, y):
            return f"{r[x][0] / r[y][0]:.2f}x / {r[x][1] / r[y][1]:.2f}x"

        print(f"| {name} | {cell('pack')} | {cell('msgspec')} | {ratio('pack', 'msgspec')} "
              f"| {cell('pack z64')} | {cell('msgspec+zlib6')} "
              f"| {ratio('pack z64', 'msgspec+zlib6')} |")


if __name__ == "__main__":
    main()
