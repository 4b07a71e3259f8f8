"""Serializer benchmark: travix against the usual peers on the standard corpora and synthetic sets.

Run inside the build root with the fresh module on the path (tools/bench does this):

    PYTHONPATH=build/bench:python python3 bench/serializers.py [--quick] [--md FILE] [--chart FILE]

For every data set, the encoders run in interleaved rounds in one process (every round runs each
codec once, in an order that rotates), then the decoders the same way, with the garbage collector on.
It prints a markdown table (median time per call, time and size relative to travix from the same
rounds) and draws the chart: encode time, decode time and packed size relative to travix.
"""

from __future__ import annotations

import argparse
import datetime
import math
import pathlib
import random
import statistics
import sys
import zlib
import zoneinfo
from typing import Any

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import corpora  # noqa: E402
from corpora import FL, md_table, median_ratio  # noqa: E402

import travix  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
REFERENCE = "travix"
# Codecs drawn in the chart, in legend order; the table has them all.
CHARTED = ["travix", "travix (compressed)", "pickle 5", "marshal", "msgspec", "msgspec + zlib", "orjson"]
PLAIN_SET_NAMES = {"citm_catalog": "citm catalog", "repeated_numbers": "repeated numbers",
                   "long_texts": "long texts", "datetimes": "date-times"}


def load_sets(quick: bool) -> dict[str, Any]:
    sets = {}
    for name in corpora.NAMES:
        sets[name] = corpora.load(name)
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


def codecs() -> dict[str, tuple[Any, Any]]:
    """(encode, decode) by plain name; peers that are not installed are left out."""
    unpack = corpora.unpack
    out: dict[str, tuple[Any, Any]] = {
        "travix": (corpora.pack, unpack),
        "travix (compressed)": (lambda v: travix.pack(v, 1, 0, FL, 64), unpack),
        "travix (floats as 8 bytes)": (lambda v: travix.pack(v, 1, 0, 0.0, 0), unpack),
    }
    enc, dec = corpora.encoders(), corpora.decoders()
    for name in ("pickle 5", "marshal", "msgspec"):
        if name in enc:
            out[name] = (enc[name], dec[name][1])
    if "msgspec" in enc:
        e, d = enc["msgspec"], dec["msgspec"][1]
        out["msgspec + zlib"] = (lambda v: zlib.compress(e(v), 6), lambda b: d(zlib.decompress(b)))
    try:
        import msgpack

        out["msgpack"] = (lambda v: msgpack.packb(v, datetime=True), msgpack.unpackb)
    except ImportError:
        pass
    if "orjson" in enc:
        out["orjson"] = (enc["orjson"], dec["orjson"][1])
    try:
        import cbor2

        out["cbor2"] = (cbor2.dumps, cbor2.loads)
    except ImportError:
        pass
    return out


def run(quick: bool) -> list[dict[str, Any]]:
    sets = load_sets(quick)
    rounds = 5 if quick else 15
    budget = 0.01 if quick else 0.03
    rows: list[dict[str, Any]] = []
    for set_name, value in sets.items():
        usable, blobs, errors = {}, {}, {}
        for codec, (dump, load) in codecs().items():
            try:
                blobs[codec] = dump(value)
                load(blobs[codec])
                usable[codec] = (dump, load)
            except Exception as e:  # a peer that cannot hold this data set
                errors[codec] = type(e).__name__
        enc = corpora.interleaved({c: (d, value) for c, (d, _) in usable.items()}, rounds, budget)
        dec = corpora.interleaved({c: (ld, blobs[c]) for c, (_, ld) in usable.items()}, rounds, budget)
        for codec in codecs():
            if codec in errors:
                rows.append({"set": set_name, "codec": codec, "error": errors[codec]})
                continue
            rows.append({"set": set_name, "codec": codec, "size": len(blobs[codec]),
                         "encode": statistics.median(enc[codec]), "decode": statistics.median(dec[codec]),
                         "encode_rel": median_ratio(enc[codec], enc[REFERENCE]),
                         "decode_rel": median_ratio(dec[codec], dec[REFERENCE]),
                         "size_rel": len(blobs[codec]) / len(blobs[REFERENCE]),
                         "encode_samples": enc[codec], "decode_samples": dec[codec]})
        print(f"  timed {set_name}", file=sys.stderr, flush=True)
    return rows


def table(rows: list[dict[str, Any]]) -> str:
    out = []
    for r in rows:
        if "error" in r:
            out.append([r["set"], r["codec"], f"n/a ({r['error']})", "", "", "", "", ""])
            continue
        out.append([r["set"], r["codec"], f"{r['size']:,}", f"{r['encode'] * 1e3:.3f}", f"{r['decode'] * 1e3:.3f}",
                    f"{r['size_rel']:.2f}", f"{r['encode_rel']:.2f}", f"{r['decode_rel']:.2f}"])
    return md_table(["data set", "codec", "size (bytes)", "encode ms", "decode ms", "size / travix",
                     "encode time / travix", "decode time / travix"], out, "llrrrrrr")


def ratios(rows: list[dict[str, Any]]) -> str:
    """travix against the peers named in its claims, from the same rounds (below 1.00 travix is faster
    or smaller)."""
    by = {(r["set"], r["codec"]): r for r in rows if "error" not in r}
    out = []
    for s in dict.fromkeys(r["set"] for r in rows):
        t, z = by.get((s, "travix")), by.get((s, "travix (compressed)"))

        def q(a, peer, key):
            b = by.get((s, peer))
            return f"{median_ratio(a[key + '_samples'], b[key + '_samples']):.2f}" if a and b else "n/a"

        sizes = [r["size"] for (ss, c), r in by.items() if ss == s and not c.startswith("travix") and "zlib" not in c]
        size_q = f"{min(t['size'], z['size']) / min(sizes):.2f}" if t and z and sizes else "n/a"
        out.append([s, q(t, "msgspec", "encode"), q(t, "marshal", "decode"), q(z, "msgspec + zlib", "encode"),
                    q(t, "pickle 5", "encode"), q(t, "pickle 5", "decode"), size_q])
    return md_table(["data set", "pack / msgspec encode", "unpack / marshal.loads",
                     "pack compressed / (msgspec + zlib)", "pack / pickle.dumps", "unpack / pickle.loads",
                     "size / smallest uncompressed peer"], out)


def chart(rows: list[dict[str, Any]], path: pathlib.Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sets = list(dict.fromkeys(r["set"] for r in rows))
    by = {(r["set"], r["codec"]): r for r in rows if "error" not in r}
    shown = [c for c in CHARTED if any((s, c) in by for s in sets)]
    colors = {"travix": "#1f4e99", "travix (compressed)": "#7fa7e0", "pickle 5": "#e69f00", "marshal": "#8c8c8c",
              "msgspec": "#009e73", "msgspec + zlib": "#9be0c6", "orjson": "#cc79a7"}
    panels = [("encode_rel", "Encode time relative to travix (lower is faster)", 3.0),
              ("decode_rel", "Decode time relative to travix (lower is faster)", 3.0),
              ("size_rel", "Packed size relative to travix (lower is smaller)", 3.2)]
    fig, axes = plt.subplots(3, 1, figsize=(12, 12.5))
    width = 0.8 / len(shown)
    for ax, (key, title, cap) in zip(axes, panels):
        for i, c in enumerate(shown):
            xs = [g + (i - (len(shown) - 1) / 2) * width for g in range(len(sets))]
            vals = [by[(s, c)][key] if (s, c) in by else math.nan for s in sets]
            ax.bar(xs, [min(v, cap) for v in vals], width * 0.92, color=colors.get(c), label=c)
            for x, v in zip(xs, vals):
                if math.isnan(v):
                    ax.text(x, 0.03, "n/a", ha="center", va="bottom", fontsize=8, rotation=90, color="#555")
                elif v > cap:  # cut at the top of the panel: the value is written on the bar
                    ax.text(x, cap * 0.98, f"{v:.0f}x" if v >= 10 else f"{v:.1f}x", ha="center", va="top",
                            fontsize=8, rotation=90, color="white" if c in ("travix", "marshal") else "black")
        ax.axhline(1.0, color="black", linewidth=0.9)
        ax.set_ylim(0, cap)
        ax.set_xticks(range(len(sets)), [PLAIN_SET_NAMES.get(s, s) for s in sets])
        ax.set_xlim(-0.5, len(sets) - 0.5)
        ax.set_title(title, loc="left", fontsize=11)
        ax.grid(axis="y", color="#dddddd", linewidth=0.6)
        ax.set_axisbelow(True)
        for side in ("top", "right"):
            ax.spines[side].set_visible(False)
    handles, labels = axes[0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="upper center", ncol=len(shown), frameon=False, fontsize=10)
    fig.text(0.01, 0.005, "Median of interleaved rounds in one process, garbage collector on. Bars cut at the top "
             "of a panel carry their value; n/a: the codec cannot hold the data set.", fontsize=8, color="#444")
    fig.tight_layout(rect=(0, 0.015, 1, 0.965))
    fig.savefig(path, dpi=80)
    plt.close(fig)


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer rounds and smaller synthetic sets")
    ap.add_argument("--md", help="also write the markdown to this file")
    ap.add_argument("--chart", default=str(HERE / "results.png"), help="where to draw the chart ('' for none)")
    args = ap.parse_args(argv)
    rows = run(args.quick)
    text = ("Median time per call in ms, and time and size relative to travix (below 1.00 is faster or "
            "smaller than travix), from interleaved rounds in one process, garbage collector on. "
            "\"travix (compressed)\" packs with string_length_limit 64, \"travix (floats as 8 bytes)\" with "
            "float_limit 0; \"msgspec + zlib\" is msgspec's msgpack through zlib level 6.\n\n" + table(rows) +
            "\n\ntravix against the peers of its claims (same rounds; below 1.00 travix is faster or smaller):\n\n"
            + ratios(rows) + "\n")
    corpora.report(text, args.md)
    if args.chart:
        chart(rows, pathlib.Path(args.chart))


if __name__ == "__main__":
    main()
