"""Serializer benchmark: travix against the usual peers on the standard corpora and synthetic sets.

Run inside the build root with the fresh module on the path:

    tools/devroot bench

It prints a markdown table (times in ms, median and best of the repeats, travix's ratio to each peer
from the same run, packed sizes), writes it to bench/results.md and draws bench/results.png.
"""

from __future__ import annotations

import argparse
import datetime
import gc
import json
import marshal
import math
import pathlib
import pickle
import random
import statistics
import sys
import time
import zlib
import zoneinfo

import travix

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE.parent.parent / "shared" / "corpus"

FL = 2.0**51


def load_sets(quick: bool):
    sets = {}
    for name in ("twitter", "citm_catalog", "canada"):
        path = CORPUS / f"{name}.json"
        if path.exists():
            sets[name] = json.loads(path.read_text(encoding="utf-8"))
    rng = random.Random(20261215)
    n = 2000 if quick else 20000
    zone = zoneinfo.ZoneInfo("Europe/Paris")
    utc = datetime.timezone.utc
    base = datetime.datetime(2026, 1, 1, tzinfo=utc)
    sets["datetimes"] = [
        {
            "id": i,
            "created": base + datetime.timedelta(seconds=rng.randrange(10**8)),
            "local": datetime.datetime(2026, 6, 1, 12, tzinfo=zone) + datetime.timedelta(minutes=i),
            "user": f"user{rng.randrange(500)}",
            "score": round(rng.uniform(0, 100), 2),
        }
        for i in range(n // 4)
    ]
    prices = [round(rng.uniform(1, 500), 2) for _ in range(200)]
    ids = [rng.randrange(10**6, 10**9) for _ in range(200)]
    sets["repeated_numbers"] = [
        {"price": rng.choice(prices), "sku": rng.choice(ids), "qty": rng.randrange(1, 20)} for _ in range(n)
    ]
    words = "the quick brown fox jumps over a lazy dog while seven wizards quietly judge boxing".split()
    sets["long_texts"] = [
        " ".join(rng.choice(words) for _ in range(rng.randrange(40, 400))) for _ in range(n // 20)
    ]
    return sets


def peers():
    out = {
        "pickle5": (lambda v: pickle.dumps(v, protocol=5), pickle.loads),
        "marshal": (marshal.dumps, marshal.loads),
    }
    try:
        import msgspec

        enc, dec = msgspec.msgpack.Encoder(), msgspec.msgpack.Decoder()
        out["msgspec"] = (enc.encode, dec.decode)
        out["msgspec+zlib6"] = (lambda v: zlib.compress(enc.encode(v), 6), lambda b: dec.decode(zlib.decompress(b)))
    except ImportError:
        pass
    try:
        import msgpack

        out["msgpack"] = (lambda v: msgpack.packb(v, datetime=True), msgpack.unpackb)
    except ImportError:
        pass
    try:
        import orjson

        out["orjson"] = (orjson.dumps, orjson.loads)
    except ImportError:
        pass
    try:
        import cbor2

        out["cbor2"] = (cbor2.dumps, cbor2.loads)
    except ImportError:
        pass
    return out


def travix_configs():
    return {
        "travix": (lambda v: travix.pack(v, 1, 0, FL, 0), lambda b: travix.unpack(b, 1, 0)[0]),
        "travix z64": (lambda v: travix.pack(v, 1, 0, FL, 64), lambda b: travix.unpack(b, 1, 0)[0]),
        "travix 0/0": (lambda v: travix.pack(v, 1, 0, 0.0, 0), lambda b: travix.unpack(b, 1, 0)[0]),
    }


def timeit(fn, arg, repeats: int, budget: float):
    """Median and best seconds per call over `repeats` runs of a loop sized to about `budget` seconds."""
    t0 = time.perf_counter()
    fn(arg)
    one = max(time.perf_counter() - t0, 1e-7)
    loops = max(1, int(budget / one))
    samples = []
    gc.disable()
    try:
        # One untimed round first: the allocator's thresholds and caches settle on this size of work.
        for _ in range(loops):
            fn(arg)
        for _ in range(repeats):
            t0 = time.perf_counter()
            for _ in range(loops):
                fn(arg)
            samples.append((time.perf_counter() - t0) / loops)
    finally:
        gc.enable()
    return statistics.median(samples), min(samples)


def run(quick: bool):
    sets = load_sets(quick)
    repeats = 5 if quick else 15
    budget = 0.02 if quick else 0.1
    codecs = {**travix_configs(), **peers()}
    rows = []
    for set_name, value in sets.items():
        for codec, (dump, load) in codecs.items():
            try:
                blob = dump(value)
                load(blob)
            except Exception as e:  # a peer that cannot hold this data set
                rows.append({"set": set_name, "codec": codec, "error": type(e).__name__})
                continue
            dm, db = timeit(dump, value, repeats, budget)
            lm, lb = timeit(load, blob, repeats, budget)
            rows.append({"set": set_name, "codec": codec, "size": len(blob),
                         "dump_med": dm, "dump_best": db, "load_med": lm, "load_best": lb})
    return rows


def ms(s):
    return f"{s * 1e3:.3f}"


def table(rows):
    lines = ["| data set | codec | size (bytes) | encode ms (median / best) | decode ms (median / best) |",
             "|---|---|---:|---:|---:|"]
    for r in rows:
        if "error" in r:
            lines.append(f"| {r['set']} | {r['codec']} | n/a ({r['error']}) | | |")
            continue
        lines.append(f"| {r['set']} | {r['codec']} | {r['size']:,} | {ms(r['dump_med'])} / {ms(r['dump_best'])} "
                     f"| {ms(r['load_med'])} / {ms(r['load_best'])} |")
    return "\n".join(lines)


def ratios(rows):
    """travix against the peers that the targets name, from the same run (best times; < 1.0 is faster)."""
    by = {(r["set"], r["codec"]): r for r in rows if "error" not in r}
    lines = ["| data set | pack / msgspec encode | unpack / marshal loads | pack z64 / (msgspec + zlib 6) "
             "| pack / pickle5 dumps | unpack / pickle5 loads | size / smallest uncompressed peer |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for s in dict.fromkeys(r["set"] for r in rows):
        t, z = by.get((s, "travix")), by.get((s, "travix z64"))

        def q(a, b, key):
            return f"{a[key] / b[key]:.2f}x" if a and b else "n/a"

        peers_sizes = [r["size"] for (ss, c), r in by.items()
                       if ss == s and not c.startswith("travix") and "zlib" not in c]
        smallest = min(peers_sizes) if peers_sizes else None
        size_q = f"{min(t['size'], z['size']) / smallest:.2f}x" if t and z and smallest else "n/a"
        lines.append(f"| {s} | {q(t, by.get((s, 'msgspec')), 'dump_best')} | {q(t, by.get((s, 'marshal')), 'load_best')} "
                     f"| {q(z, by.get((s, 'msgspec+zlib6')), 'dump_best')} | {q(t, by.get((s, 'pickle5')), 'dump_best')} "
                     f"| {q(t, by.get((s, 'pickle5')), 'load_best')} | {size_q} |")
    return "\n".join(lines)


def chart(rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sets = list(dict.fromkeys(r["set"] for r in rows))
    codecs = list(dict.fromkeys(r["codec"] for r in rows))
    by = {(r["set"], r["codec"]): r for r in rows if "error" not in r}
    fig, axes = plt.subplots(1, 2, figsize=(15, 6))
    width = 0.8 / len(codecs)
    for ax, key, title in ((axes[0], "dump_best", "encode"), (axes[1], "load_best", "decode")):
        for i, c in enumerate(codecs):
            vals = []
            for s in sets:
                base = by.get((s, "travix"))
                r = by.get((s, c))
                vals.append(r[key] / base[key] if r and base else math.nan)
            ax.bar([x + i * width for x in range(len(sets))], vals, width, label=c)
        ax.set_xticks([x + 0.4 - width / 2 for x in range(len(sets))], sets, rotation=20)
        ax.set_ylabel("time relative to travix (higher is slower)")
        ax.set_yscale("log")
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_title(f"{title}, best of repeats")
    axes[1].legend(fontsize=8, ncol=2)
    fig.tight_layout()
    fig.savefig(path, dpi=90)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer repeats and smaller synthetic sets")
    ap.add_argument("--out", default=str(HERE), help="folder for results.md and results.png")
    args = ap.parse_args(argv)
    rows = run(args.quick)
    text = (f"Python {sys.version.split()[0]}; times in ms per call.\n\n" + table(rows) +
            "\n\nRatios of travix to peers (best times, same run; below 1.00x travix is faster or smaller):\n\n" +
            ratios(rows) + "\n")
    print(text)
    out = pathlib.Path(args.out)
    (out / "results.md").write_text(text)
    chart(rows, out / "results.png")


if __name__ == "__main__":
    main()
