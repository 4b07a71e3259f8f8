"""Types the format lacks: the recipe of docs/companion.md (`default` and `object_hook` with tagged
dicts) against pickle, msgpack with its own hooks and msgspec with typed records.

Run inside the build root with the fresh module on the path:

    PYTHONPATH=build/dev:python python3 bench/hooks.py [--quick] [--md FILE]

1,000 records, each with a UUID, a Decimal, a date, an Enum, a UTC date-time, two ints, a str and a
float, as dataclasses and as dicts; one call encodes or decodes the whole list. The codecs run in
interleaved rounds in one process (every round runs each once, in an order that rotates), garbage
collector on; the table has the median time per call and the median ratio to pickle from the same
rounds. The recipe is the one on the page, run from there. Then where pytravix's time goes: the same
calls without hooks, with hooks that do nothing, and the recipe's hooks on each type alone.
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime
import decimal
import enum
import pathlib
import pickle
import random
import re
import statistics
import sys
import uuid
from collections.abc import Callable
from typing import Any, TypedDict

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import corpora  # noqa: E402
from corpora import best_of, md_table, median_ratio  # noqa: E402

import pytravix  # noqa: E402

DOC = pathlib.Path(__file__).resolve().parent.parent / "docs" / "companion.md"
UTC = datetime.timezone.utc


def recipe() -> Callable[..., tuple[Callable[[Any], Any], Callable[[dict], Any]]]:
    """The page's `hooks`, from the block that defines it: what a user copies is what is measured."""
    (code,) = [b for b in re.findall(r"^```python\n(.*?)^```$", DOC.read_text(), re.M | re.S) if "def hooks(" in b]
    namespace: dict[str, Any] = {}
    exec(compile(code, f"{DOC.name}, the recipe", "exec"), namespace)  # noqa: S102
    return namespace["hooks"]


class Status(enum.Enum):
    NEW = "new"
    PAID = "paid"
    SHIPPED = "shipped"
    RETURNED = "returned"


@dataclasses.dataclass
class Order:
    id: uuid.UUID
    price: decimal.Decimal
    due: datetime.date
    status: Status
    created: datetime.datetime
    qty: int
    customer_id: int
    customer: str
    weight: float


class OrderDict(TypedDict):
    id: uuid.UUID
    price: decimal.Decimal
    due: datetime.date
    status: Status
    created: datetime.datetime
    qty: int
    customer_id: int
    customer: str
    weight: float


FIELDS = [f.name for f in dataclasses.fields(Order)]


def orders(n: int = 1000) -> list[Order]:
    rng = random.Random(20261218)
    start = datetime.datetime(2026, 1, 1, tzinfo=UTC)
    return [
        Order(
            id=uuid.UUID(int=rng.getrandbits(128), version=4),
            price=decimal.Decimal(rng.randrange(100, 100_000)) / 100,
            due=datetime.date(2026, 1, 1) + datetime.timedelta(days=rng.randrange(365)),
            status=rng.choice(list(Status)),
            created=start + datetime.timedelta(seconds=rng.randrange(10**7), microseconds=rng.randrange(10**6)),
            qty=rng.randrange(1, 50),
            customer_id=rng.randrange(10**6, 10**9),
            customer=f"customer {rng.randrange(500)}",
            weight=round(rng.uniform(0.1, 30), 3),
        )
        for _ in range(n)
    ]


# A codec: (encode, decode, the records it encodes when they are not the data set's own); decode
# must give back the data set's records.
Codec = tuple[Callable[[Any], bytes], Callable[[bytes], Any], Any]


def travix_codec() -> Codec:
    default, object_hook = recipe()(Status, Order)
    return (lambda v: pytravix.dumps(v, default=default),
            lambda b: pytravix.loads(b, object_hook=object_hook), None)


def pickle_codec() -> Codec:
    return (lambda v: pickle.dumps(v, protocol=5), pickle.loads, None)


def msgpack_codec() -> Codec | None:
    """msgpack as its users write the hooks: an ext type per scalar type, a dict tagged with the class
    name for dataclasses, its own timestamps for the date-times."""
    try:
        import msgpack
    except ImportError:
        return None
    ext = msgpack.ExtType

    def default(o):
        t = type(o)
        if t is uuid.UUID:
            return ext(1, o.bytes)
        if t is decimal.Decimal:
            return ext(2, str(o).encode())
        if t is datetime.date:
            return ext(3, o.toordinal().to_bytes(4))
        if t is Status:
            return ext(4, o.value.encode())
        if t is Order:
            return {"__type__": "Order", **o.__dict__}
        raise TypeError(f"cannot encode {t.__qualname__}")

    def ext_hook(code, data):
        if code == 1:
            return uuid.UUID(bytes=data)
        if code == 2:
            return decimal.Decimal(data.decode())
        if code == 3:
            return datetime.date.fromordinal(int.from_bytes(data))
        if code == 4:
            return Status(data.decode())
        return msgpack.ExtType(code, data)

    def object_hook(d):
        if d.pop("__type__", None) == "Order":
            return Order(**d)
        return d

    packer = msgpack.Packer(default=default, datetime=True)
    return (packer.pack, lambda b: msgpack.unpackb(b, ext_hook=ext_hook, object_hook=object_hook, timestamp=3),
            None)


def msgspec_codecs(dicts: bool) -> dict[str, Codec]:
    """msgspec decoding into the declared types: the same dataclasses (or a TypedDict for the dicts),
    and for the dataclasses also its own Struct, records made as Structs from the start."""
    try:
        import msgspec
    except ImportError:
        return {}
    enc = msgspec.msgpack.Encoder()
    if dicts:
        return {"msgspec (TypedDict)": (enc.encode, msgspec.msgpack.Decoder(list[OrderDict]).decode, None)}

    class OrderStruct(msgspec.Struct):
        id: uuid.UUID
        price: decimal.Decimal
        due: datetime.date
        status: Status
        created: datetime.datetime
        qty: int
        customer_id: int
        customer: str
        weight: float

    structs = [OrderStruct(**o.__dict__) for o in orders()]
    struct_decode = msgspec.msgpack.Decoder(list[OrderStruct]).decode
    return {
        "msgspec (dataclass)": (enc.encode, msgspec.msgpack.Decoder(list[Order]).decode, None),
        # Timed on records made as Structs from the start, and checked against those.
        "msgspec (Struct)": (enc.encode, struct_decode, structs),
    }


def data_sets() -> dict[str, list[Any]]:
    records = orders()
    return {"dataclasses": records, "dicts": [dict(o.__dict__) for o in records]}


def codecs(dicts: bool) -> dict[str, Codec]:
    out = {"pytravix + recipe": travix_codec(), "pickle 5": pickle_codec()}
    if (m := msgpack_codec()) is not None:
        out["msgpack + hooks"] = m
    out.update(msgspec_codecs(dicts))
    return out


def same(decoded: list[Any], records: list[Any]) -> bool:
    """The same records, of the same types, and every field of the same type and value (equal records
    could hide an int where an Enum was, or a naive date-time)."""
    def fields(r):
        return {k: (type(v), v) for k, v in (r if type(r) is dict else {f: getattr(r, f) for f in FIELDS}).items()}

    return len(decoded) == len(records) and all(
        type(r) is type(e) and fields(r) == fields(e) for r, e in zip(decoded, records, strict=True))


def run(quick: bool) -> str:
    rounds = 5 if quick else 15
    budget = 0.02 if quick else 0.05
    rows = []
    for set_name, records in data_sets().items():
        cases = codecs(set_name == "dicts")
        blobs = {}
        for name, (encode, decode, own) in cases.items():
            source = records if own is None else own
            blobs[name] = encode(source)
            assert same(decode(blobs[name]), source), f"{name} does not give the records back"
        enc = corpora.interleaved({n: (e, records if own is None else own) for n, (e, _, own) in cases.items()},
                                  rounds, budget)
        dec = corpora.interleaved({n: (d, blobs[n]) for n, (_, d, _) in cases.items()}, rounds, budget)
        for name in cases:
            rows.append([set_name, name, f"{len(blobs[name]):,}",
                         f"{statistics.median(enc[name]) * 1e3:.2f}", f"{statistics.median(dec[name]) * 1e3:.2f}",
                         f"{median_ratio(enc[name], enc['pickle 5']):.2f}",
                         f"{median_ratio(dec[name], dec['pickle 5']):.2f}"])
        print(f"  timed {set_name}", file=sys.stderr, flush=True)
    return md_table(["records", "codec", "size (bytes)", "dumps ms", "loads ms", "dumps / pickle",
                     "loads / pickle"], rows, "llrrrrr")


def breakdown(quick: bool) -> str:
    """Where pytravix's time goes, best of a few calls: loads without hooks, with a hook that does
    nothing and with the recipe's (pickle.loads beside them); then each of the recipe's hooks alone on
    the values, or the tagged dicts, of one type of the dataclass records."""
    repeat = 5 if quick else 15
    default, object_hook = recipe()(Status, Order)
    split = []
    for set_name, records in data_sets().items():
        data = pytravix.dumps(records, default=default)
        pickled = pickle.dumps(records, protocol=5)
        times = [best_of(lambda: pickle.loads(pickled), repeat),
                 best_of(lambda: pytravix.loads(data), repeat),
                 best_of(lambda: pytravix.loads(data, object_hook=lambda d: d), repeat),
                 best_of(lambda: pytravix.loads(data, object_hook=object_hook), repeat)]
        split.append([set_name] + [f"{t * 1e3:.3f}" for t in times])
    records = orders()
    tagged = pytravix.loads(pytravix.dumps(records, default=default))  # each value its tagged dict still
    rows = [["dumps of those tagged dicts, no default", best_of(lambda: pytravix.dumps(tagged), repeat)],
            ["dumps with the recipe", best_of(lambda: pytravix.dumps(records, default=default), repeat)]]
    by_type: dict[str, list[Any]] = {}
    for o in records:
        for v in (o, o.id, o.price, o.due, o.status):
            by_type.setdefault(type(v).__name__, []).append(v)
    for name, values in by_type.items():
        rows.append([f"default on the {len(values):,} {name}", best_of(lambda: list(map(default, values)), repeat)])
    tagged_by_type: dict[str, list[dict]] = {}
    for record in tagged:
        for d in (record, *record["v"].values()):
            if type(d) is dict:
                tagged_by_type.setdefault(d["__type__"], []).append(d)
    for name, dicts in tagged_by_type.items():
        copy = best_of(lambda: [{**d} for d in dicts], repeat)
        rebuild = best_of(lambda: [object_hook({**d}) for d in dicts], repeat)
        rows.append([f"object_hook on the {len(dicts):,} {name} (net of copying the dict)", rebuild - copy])
    return (md_table(["loads (ms)", "pickle.loads", "no object_hook", "object_hook=lambda d: d", "the recipe"], split)
            + "\n\n" + md_table(["pytravix, 1,000 dataclass records", "ms"], [[a, f"{t * 1e3:.3f}"] for a, t in rows]))


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer, shorter rounds")
    ap.add_argument("--md", help="also write the markdown to this file")
    args = ap.parse_args(argv)
    corpora.report(run(args.quick) + "\n\n" + breakdown(args.quick) + "\n", args.md)


if __name__ == "__main__":
    main()
