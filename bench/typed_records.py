"""Typed records: 1,000 dataclass records (a UUID, a Decimal, a date, an Enum, a UTC date-time, a
list of str, a str and an int each) through pytravix, which writes them without `default`, msgspec and
pickle: callgrind instructions per call and times, side by side.

Run inside the build root with the benchmark build on the path (tools/bench makes it):

    PYTHONPATH=build/bench:python python3 bench/typed_records.py [--quick] [--md FILE]

One call encodes the whole list. The instruction counts come from bench/instructions.py's way of
counting (a process per count under callgrind, the counted loop only, an empty loop taken off); the
times from interleaved rounds in one process, garbage collector on (the median per call, and the median
ratio to msgspec from the same rounds). Each operation is a table of functions per codec; decoding
reads each encoder's bytes back into the records (msgspec and pytravix by type), beside the untyped
loads followed by building the classes in Python, and the untyped loads alone.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import datetime
import decimal
import enum
import functools
import pickle
import random
import statistics
import sys
import tempfile
import uuid
from collections.abc import Callable
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpora  # noqa: E402
import instructions  # noqa: E402
from corpora import md_table, median_ratio  # noqa: E402

import pytravix  # noqa: E402

UTC = datetime.timezone.utc
REFERENCE = "msgspec"  # the codec the ratios are taken to


class Status(enum.Enum):
    NEW = "new"
    PAID = "paid"
    SHIPPED = "shipped"
    RETURNED = "returned"


@dataclasses.dataclass
class Record:
    id: uuid.UUID
    price: decimal.Decimal
    due: datetime.date
    status: Status
    created: datetime.datetime
    tags: list[str]
    customer: str
    qty: int


TAGS = ["gift", "express", "fragile", "bulk", "return", "priority"]


def records(n: int = 1000) -> list[Record]:
    rng = random.Random(20261218)
    start = datetime.datetime(2026, 1, 1, tzinfo=UTC)
    return [
        Record(
            id=uuid.UUID(int=rng.getrandbits(128), version=4),
            price=decimal.Decimal(rng.randrange(100, 100_000)) / 100,
            due=datetime.date(2026, 1, 1) + datetime.timedelta(days=rng.randrange(365)),
            status=rng.choice(list(Status)),
            created=start + datetime.timedelta(seconds=rng.randrange(10**7), microseconds=rng.randrange(10**6)),
            tags=rng.sample(TAGS, rng.randrange(4)),
            customer=f"customer {rng.randrange(500)}",
            qty=rng.randrange(1, 50),
        )
        for _ in range(n)
    ]


def encoders() -> dict[str, Callable[[Any], bytes]]:
    out: dict[str, Callable[[Any], bytes]] = {}
    try:
        import msgspec

        out["msgspec"] = msgspec.msgpack.Encoder().encode
    except ImportError:
        pass
    out["pytravix.dumps"] = pytravix.dumps
    out["pytravix.Encoder"] = pytravix.Encoder().encode
    out["pickle 5"] = functools.partial(pickle.dumps, protocol=5)
    return out


def by_hand(data: bytes) -> list[Record]:
    """What a program without decoding by type does: loads, then the classes built in Python."""
    return [
        Record(uuid.UUID(bytes=d["id"]), decimal.Decimal(d["price"]), EPOCH + datetime.timedelta(days=d["due"]),
               Status(d["status"]), d["created"], d["tags"], d["customer"], d["qty"])
        for d in pytravix.loads(data)
    ]


EPOCH = datetime.date(1970, 1, 1)

# The encoder whose bytes each decoder reads.
SOURCE = {"msgspec": "msgspec", "pytravix.Decoder": "pytravix.Encoder", "pytravix.loads(type=)": "pytravix.dumps",
          "loads + classes in Python": "pytravix.dumps", "loads, untyped (dicts)": "pytravix.dumps",
          "pickle 5": "pickle 5"}


def decoders() -> dict[str, Callable[[bytes], Any]]:
    """Each decodes what its SOURCE encoder wrote back into the records (but the untyped loads, for
    reference, which stops at the dicts)."""
    out: dict[str, Callable[[bytes], Any]] = {}
    try:
        import msgspec

        out["msgspec"] = msgspec.msgpack.Decoder(list[Record]).decode
    except ImportError:
        pass
    out["pytravix.Decoder"] = pytravix.Decoder(list[Record]).decode
    out["pytravix.loads(type=)"] = functools.partial(pytravix.loads, type=list[Record])
    out["loads + classes in Python"] = by_hand
    out["loads, untyped (dicts)"] = pytravix.loads
    out["pickle 5"] = pickle.loads
    return out


# An operation: its functions by codec, and what each function is given (made from the records).
OPERATIONS: dict[str, tuple[Callable[[], dict[str, Callable[[Any], Any]]], Callable[[str, list[Record]], Any]]] = {
    "encode": (encoders, lambda codec, values: values),
    "decode": (decoders, lambda codec, values: encoders()[SOURCE[codec]](values)),
}


def case(op: str, codec: str) -> tuple[Callable[[Any], Any], Any]:
    functions, argument = OPERATIONS[op]
    return functions()[codec], argument(codec, records())


def child(op: str, codec: str, calls: int) -> None:
    """The counted loop, in a process under callgrind (see bench/instructions.py)."""
    fn, arg = (instructions.nothing, None) if op == "none" else case(op, codec)
    instructions.counted(fn, arg, calls)


def counts(jobs: list[tuple[str, str]], calls: int) -> dict[tuple[str, str], float]:
    """Instructions per call of each (operation, codec), an empty loop's taken off."""
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(2) as pool:
        def count(op: str, codec: str) -> int:
            return instructions.count(op, codec, "records", calls, tmp, script=__file__)

        base = pool.submit(count, "none", "none")
        futures = {job: pool.submit(count, *job) for job in jobs}
        baseline = base.result()
        out = {}
        for job, f in futures.items():
            out[job] = (f.result() - baseline) / calls
            print(f"  {job[0]} {job[1]}: {out[job] / 1e6:.3f}M", file=sys.stderr, flush=True)
    return out


def run(quick: bool) -> str:
    calls = 1 if quick else 3
    rounds, budget = (5, 0.02) if quick else (15, 0.05)
    values = records()
    tables = []
    ops = {op: functions() for op, (functions, _) in OPERATIONS.items()}
    per_call = counts([(op, codec) for op, fns in ops.items() for codec in fns], calls)
    for op, fns in ops.items():
        if not fns:
            continue
        arguments = {codec: OPERATIONS[op][1](codec, values) for codec in fns}
        times = corpora.interleaved({c: (fn, arguments[c]) for c, fn in fns.items()}, rounds, budget)
        ref = REFERENCE if REFERENCE in fns else next(iter(fns))
        rows = []
        for codec, fn in fns.items():
            n = per_call[(op, codec)]
            size = len(fn(arguments[codec])) if op == "encode" else len(arguments[codec])
            rows.append([codec, f"{size:,}", f"{n / 1e6:.3f}", f"{n / len(values):,.0f}",
                         f"{n / per_call[(op, ref)]:.2f}", f"{statistics.median(times[codec]) * 1e3:.3f}",
                         f"{median_ratio(times[codec], times[ref]):.2f}"])
        tables.append(f"{op.capitalize()}, {len(values):,} records per call (ratios to {ref}):\n\n"
                      + md_table(["codec", "bytes", "M instructions", "per record", "instr. ratio", "ms",
                                  "time ratio"], rows))
    return "\n\n".join(tables) + "\n"


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="one counted call, fewer and shorter rounds")
    ap.add_argument("--md", help="also write the markdown to this file")
    ap.add_argument("--child", nargs=4, metavar=("OP", "CODEC", "NAME", "CALLS"), help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child:
        op, codec, _name, calls = args.child
        child(op, codec, int(calls))
        return
    corpora.report(run(args.quick), args.md)


if __name__ == "__main__":
    main()
