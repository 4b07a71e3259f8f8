"""Small messages: what one call costs when the message is a few hundred bytes or less.

Run inside the build root with the benchmark build on the path (tools/bench does this):

    PYTHONPATH=build/bench:python python3 bench/small_messages.py [--quick] [--md FILE] [--no-instructions]

Shapes typical of RPC payloads, cache entries, log events with date-times (UTC, a fixed offset, a
zone, naive) and table rows, packed and unpacked by travix, its companion pytravix and the usual
peers. Two measures:

* instructions per call under callgrind, net of an empty call: one valgrind process per codec counts
  a loop of calls for every message, each loop dumped to a file of its own (bench_floor.dump), and
  the same loop calling a C function that does nothing (callable), counted the same way, is taken
  off. Every loop calls its codec directly, with the arguments its users pass (travix.pack's four
  numbers, pickle's protocol=5), so no wrapper frame is counted;
* time per call from interleaved rounds in one process (every round runs every codec once, in an
  order that rotates), garbage collector on; the median over rounds.

The decode tables have the object-creation floor of bench/limits.py beside the codecs: unpack's
exact output tree made from pre-decoded items with nothing but the interpreter's constructors (its
date-times are made from their fields, without the time zone arithmetic). A peer that cannot hold a message (marshal and date-times, orjson and bytes, ...) shows n/a. The
date-time data set of bench/serializers.py is timed too, pack and unpack against msgspec.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import datetime
import marshal
import os
import pathlib
import pickle
import re
import statistics
import subprocess
import sys
import tempfile
import time
import zoneinfo
from collections.abc import Callable
from typing import Any

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import corpora  # noqa: E402
from corpora import md_table  # noqa: E402

import travix  # noqa: E402

# The companion's defaults, as its users call pack: float_limit 2**51 given as an int.
LIMIT = 2**51


def messages() -> dict[str, Any]:
    utc = datetime.timezone.utc
    plus2 = datetime.timezone(datetime.timedelta(hours=2))
    paris = zoneinfo.ZoneInfo("Europe/Paris")
    return {
        "point": {"x": 1.5, "y": -2.25},
        "user record": {"id": 48213, "name": "Ada Lovelace", "email": "ada@example.org", "active": True,
                        "roles": ["admin", "dev"], "score": 97.5},
        "list(range(10))": list(range(10)),
        "event, UTC date-time": {"ts": datetime.datetime(2026, 12, 17, 21, 5, 3, 123456, tzinfo=utc),
                                 "level": "info", "msg": "user logged in", "user": 42},
        "tuple row": (12345, "widget", 19.99, 7, True, None, b"\x00\x01\x02\x03"),
        "rpc request": {"jsonrpc": "2.0", "method": "items.get", "id": 17,
                        "params": {"ids": [3, 14, 159], "limit": 50, "fields": ["name", "price"]}},
        "cache entry": {"key": "user:1234:profile", "expires": 1766005200, "hits": 3,
                        "value": {"name": "Grace", "langs": ["en", "fr"], "verified": False}},
        "log, offset date-time": {"at": datetime.datetime(2026, 3, 29, 1, 59, 59, tzinfo=plus2),
                                  "level": "warn", "code": 503, "took": 0.125},
        "log, zone date-time": {"at": datetime.datetime(2026, 10, 25, 2, 30, fold=1, tzinfo=paris),
                                "level": "error", "code": 500},
        "log, naive date-time": {"at": datetime.datetime(2026, 7, 1, 12, 0, 0, 250000),
                                 "level": "debug", "code": 200},
        "table rows": [(1, "alpha", 3.25, True), (2, "beta", -0.5, False), (3, "gamma", 12.0, None)],
        "None": None,
    }


# A codec is a function and the source text of the arguments that follow the message in its call;
# the measured loops call it directly (no wrapper frame), as its users would.
Codec = tuple[Callable[..., Any], str]


def encoders() -> dict[str, Codec]:
    out: dict[str, Codec] = {
        "travix.pack": (travix.pack, f", 1, 0, {LIMIT}, 0"),
        "marshal": (marshal.dumps, ""),
        "pickle 5": (pickle.dumps, ", protocol=5"),
    }
    try:
        import pytravix

        out["pytravix.dumps"] = (pytravix.dumps, "")
        out["pytravix.Encoder"] = (pytravix.Encoder().encode, "")
    except ImportError:
        pass
    for name, make in (("msgspec", lambda m: m.msgpack.Encoder().encode),
                       ("msgspec.encode", lambda m: __import__("msgspec.msgpack").msgpack.encode),
                       ("orjson", lambda m: m.dumps),
                       ("msgpack", lambda m: m.Packer(datetime=True).pack)):
        try:
            out[name] = (make(__import__(name.split(".")[0])), "")
        except ImportError:
            pass
    return out


def decoders() -> dict[str, tuple[str, Codec]]:
    """Decoders by name, each with the encoder whose output it reads."""
    out: dict[str, tuple[str, Codec]] = {
        "travix.unpack": ("travix.pack", (travix.unpack, ", 1, 0")),
        "marshal": ("marshal", (marshal.loads, "")),
        "pickle 5": ("pickle 5", (pickle.loads, "")),
    }
    try:
        import pytravix

        out["pytravix.loads"] = ("travix.pack", (pytravix.loads, ""))
        out["pytravix.Decoder"] = ("travix.pack", (pytravix.Decoder().decode, ""))
    except ImportError:
        pass
    try:
        import bench_floor

        # The object-creation floor (bench/floor.cpp): unpack's exact output tree made from pre-decoded
        # items; its argument is made in cases().
        out["floor"] = ("travix.pack", (bench_floor.build, ""))
    except ImportError:
        pass
    for name, make in (("msgspec", lambda m: (m.msgpack.Decoder().decode, "")),
                       ("msgspec.decode", lambda m: (__import__("msgspec.msgpack").msgpack.decode, "")),
                       ("orjson", lambda m: (m.loads, "")), ("msgpack", lambda m: (m.unpackb, ", timestamp=3"))):
        try:
            out[name] = ("msgspec" if name == "msgspec.decode" else name, make(__import__(name.split(".")[0])))
        except ImportError:
            pass
    return out


ENCODE_ORDER = ["travix.pack", "pytravix.dumps", "pytravix.Encoder", "msgspec", "msgspec.encode", "orjson", "marshal",
                "pickle 5", "msgpack"]
DECODE_ORDER = ["travix.unpack", "pytravix.loads", "pytravix.Decoder", "floor", "msgspec", "msgspec.decode", "orjson",
                "marshal", "pickle 5", "msgpack"]
# The ratios of each table: travix's own against msgspec's Encoder/Decoder, the companion's objects against
# msgspec's, its functions against msgspec's functions.
RATIOS = {
    "encode": [("travix.pack", "msgspec"), ("pytravix.Encoder", "msgspec"), ("pytravix.dumps", "msgspec.encode")],
    "decode": [("travix.unpack", "msgspec"), ("pytravix.Decoder", "msgspec"), ("pytravix.loads", "msgspec.decode")],
}


def looped(codec: Codec) -> Callable[[Any, int], None]:
    """loop(arg, n): n calls of the codec on arg, the function held in a local."""
    fn, extra = codec
    ns: dict[str, Any] = {}
    exec(f"def loop(a, n, f=f):\n    for _ in range(n):\n        f(a{extra})\n", {"f": fn}, ns)  # noqa: S102
    return ns["loop"]


def call_once(codec: Codec, arg: Any) -> Any:
    fn, extra = codec
    return eval(f"f(a{extra})", {"f": fn, "a": arg})  # noqa: S307


def cases(op: str, codec: str) -> dict[str, tuple[Callable[[Any, int], None], Any]]:
    """The loop and the argument of every message the codec can take, by message name."""
    enc = encoders()
    out = {}
    for name, value in messages().items():
        try:
            if op == "encode":
                c, arg = enc[codec], value
            else:
                src, c = decoders()[codec]
                arg = call_once(enc[src], value)
                if codec == "floor":
                    import bench_floor

                    arg = bench_floor.record(travix.unpack(arg, 1, 0)[0])
            call_once(c, arg)
        except Exception:  # noqa: BLE001 - the peer cannot hold this message
            continue
        out[name] = (looped(c), arg)
    return out


def child(op: str, codec: str, calls: int) -> None:
    import gc

    import bench_floor

    # The empty call: a C function of one argument that makes nothing.
    todo = {"(empty)": (looped((callable, "")), None)} if op == "none" else cases(op, codec)
    bench_floor.instrument()
    for name, (loop, arg) in todo.items():
        loop(arg, 3)
        gc.collect()
        bench_floor.dump("skip")
        bench_floor.collect(True)
        loop(arg, calls)
        bench_floor.collect(False)
        bench_floor.dump(f"case {name}")


def interleaved(cases_: dict[str, tuple[Callable[[Any, int], None], Any]], rounds: int,
                budget: float) -> dict[str, list[float]]:
    """Seconds per call of each case, one sample per round, in rotating order (as corpora.interleaved,
    for loops that make their own calls)."""
    loops = {}
    for name, (loop, arg) in cases_.items():
        loop(arg, 1)
        t0 = time.perf_counter()
        loop(arg, 100)
        loops[name] = max(1, int(budget / max((time.perf_counter() - t0) / 100, 1e-8)))
    names = list(cases_)
    samples: dict[str, list[float]] = {name: [] for name in names}
    for r in range(rounds):
        k = r % len(names)
        for name in names[k:] + names[:k]:
            loop, arg = cases_[name]
            n = loops[name]
            t0 = time.perf_counter()
            loop(arg, n)
            samples[name].append((time.perf_counter() - t0) / n)
    return samples


def count(op: str, codec: str, calls: int, tmp: str) -> dict[str, int]:
    """Instructions of each message's counted loop, from callgrind's dumps."""
    out = pathlib.Path(tmp, f"{op}.{codec}".replace(" ", "_"))
    cmd = ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--collect-atstart=no",
           f"--callgrind-out-file={out}", sys.executable, __file__, "--child", op, codec, str(calls)]
    env = {**os.environ, "PYTHONHASHSEED": "0"}
    r = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise RuntimeError(f"{op} {codec}: exit {r.returncode}\n{r.stderr[-2000:]}")
    found = {}
    for f in pathlib.Path(tmp).glob(out.name + "*"):
        text = f.read_text()
        m = re.search(r"^desc: Trigger: Client Request: case (.*)$", text, re.M)
        t = re.search(r"^(?:totals|summary):\s*(\d+)", text, re.M)
        if m and t:
            found[m.group(1)] = int(t.group(1))
    return found


def instructions(calls: int, jobs: int, only: list[str] | None = None) -> dict[tuple[str, str, str], float]:
    """Net instructions per call by (operation, codec, message)."""
    ops = [("encode", c) for c in ENCODE_ORDER if c in encoders()]
    ops += [("decode", c) for c in DECODE_ORDER if c in decoders()]
    if only:
        ops = [op for op in ops if op[1] in only]
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        base = pool.submit(count, "none", "none", calls, tmp)
        futures = {op: pool.submit(count, *op, calls, tmp) for op in ops}
        baseline = base.result()["(empty)"]
        per_call = {}
        for (op, codec), f in futures.items():
            for name, n in f.result().items():
                per_call[(op, codec, name)] = (n - baseline) / calls
            print(f"  counted {op} {codec}", file=sys.stderr, flush=True)
    return per_call


def times(rounds: int, budget: float, only: list[str] | None = None) -> dict[tuple[str, str, str], float]:
    """Median seconds per call by (operation, codec, message)."""
    out = {}
    for op, order in (("encode", ENCODE_ORDER), ("decode", DECODE_ORDER)):
        per_message: dict[str, dict[str, tuple[Any, Any]]] = {}
        for codec in order:
            if codec not in (encoders() if op == "encode" else decoders()) or (only and codec not in only):
                continue
            for name, c in cases(op, codec).items():
                per_message.setdefault(name, {})[codec] = c
        for name, cs in per_message.items():
            samples = interleaved(cs, rounds, budget)
            for codec, s in samples.items():
                out[(op, codec, name)] = statistics.median(s)
    return out


def datetime_set(rounds: int, quick: bool) -> str:
    """pack and unpack of the date-time data set against msgspec, in time."""
    import serializers

    value = serializers.load_sets(quick)["datetimes"]
    try:
        import msgspec
    except ImportError:
        return "msgspec is not installed: no date-time set comparison.\n"
    enc, dec = msgspec.msgpack.Encoder(), msgspec.msgpack.Decoder()
    packed, peer = corpora.pack(value), enc.encode(value)
    s_enc = corpora.interleaved({"pack": (corpora.pack, value), "msgspec": (enc.encode, value)}, rounds, 0.05)
    s_dec = corpora.interleaved({"unpack": (corpora.unpack, packed), "msgspec": (dec.decode, peer)}, rounds,
                                0.05)
    rows = [["pack / msgspec encode", f"{statistics.median(s_enc['pack']) * 1e3:.3f}",
             f"{statistics.median(s_enc['msgspec']) * 1e3:.3f}",
             f"{corpora.median_ratio(s_enc['pack'], s_enc['msgspec']):.2f}"],
            ["unpack / msgspec decode", f"{statistics.median(s_dec['unpack']) * 1e3:.3f}",
             f"{statistics.median(s_dec['msgspec']) * 1e3:.3f}",
             f"{corpora.median_ratio(s_dec['unpack'], s_dec['msgspec']):.2f}"]]
    return (f"The date-time data set ({len(value)} records, each a UTC and a Europe/Paris date-time), "
            f"median ms per call over {rounds} interleaved rounds:\n\n"
            + md_table(["ratio", "travix ms", "msgspec ms", "ratio (median of rounds)"], rows) + "\n")


def table(op: str, order: list[str], data: dict, fmt: Callable[[float], str]) -> str:
    names = list(messages())
    codecs = [c for c in order if any((op, c, n) in data for n in names)]
    ratios = [(a, b) for a, b in RATIOS[op] if a in codecs and b in codecs]
    rows = []
    for name in names:
        row = [name]
        for c in codecs:
            v = data.get((op, c, name))
            row.append("n/a" if v is None else fmt(v))
        for a, b in ratios:
            r, t = data.get((op, a, name)), data.get((op, b, name))
            row.append(f"{r / t:.2f}" if r and t else "n/a")
        rows.append(row)
    return md_table(["message", *codecs, *(f"{a} / {b}" for a, b in ratios)], rows)


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer, shorter rounds")
    ap.add_argument("--calls", type=int, default=200, help="calls per counted loop (default 200)")
    ap.add_argument("--no-instructions", action="store_true", help="time only")
    ap.add_argument("--no-times", action="store_true", help="instructions only")
    ap.add_argument("-j", "--jobs", type=int, default=2, help="valgrind processes at once (default 2)")
    ap.add_argument("--codec", action="append", help="this codec only (repeatable), e.g. pytravix.Encoder")
    ap.add_argument("--md", help="also write the markdown to this file")
    ap.add_argument("--child", nargs=3, metavar=("OP", "CODEC", "CALLS"), help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child:
        op, codec, calls = args.child
        child(op, codec, int(calls))
        return

    parts = []
    sizes = [[name, len(travix.pack(v, 1, 0, LIMIT, 0))] for name, v in messages().items()]
    parts.append("Packed sizes in bytes (protocol byte included):\n\n" + md_table(["message", "travix"], sizes))
    if not args.no_instructions:
        ins = instructions(args.calls, args.jobs, args.codec)
        fmt = lambda v: f"{v:,.0f}"  # noqa: E731
        parts.append(f"Instructions per call (callgrind, mean of {args.calls} calls, net of an empty call), "
                     "encode; the last columns are ratios to msgspec:\n\n"
                     + table("encode", ENCODE_ORDER, ins, fmt))
        parts.append("Instructions per call, decode:\n\n" + table("decode", DECODE_ORDER, ins, fmt))
    if not args.no_times:
        rounds = 9 if args.quick else 31
        t = times(rounds, 0.002 if args.quick else 0.005, args.codec)
        fmt = lambda v: f"{v * 1e9:,.0f}"  # noqa: E731
        parts.append(f"Time per call in ns (median of {rounds} interleaved rounds, garbage collector on), "
                     "encode:\n\n" + table("encode", ENCODE_ORDER, t, fmt))
        parts.append("Time per call in ns, decode:\n\n" + table("decode", DECODE_ORDER, t, fmt))
        parts.append(datetime_set(rounds, args.quick))
    corpora.report("\n\n".join(parts) + "\n", args.md)


if __name__ == "__main__":
    main()
