"""Records with UUIDs, decimals, dates and enums: pytravix, which writes them itself and reads them
back through an `object_hook` that rebuilds each record, against pickle, msgpack with its own hooks and
msgspec with typed records; then the recipe of docs/companion.md (`default` and `object_hook` with
tagged dicts) on the classes of one's own that the format still lacks.

Run inside the build root with the fresh module on the path:

    PYTHONPATH=build/dev:python python3 bench/hooks.py [--quick] [--md FILE]

1,000 records, each with a UUID, a Decimal, a date, an Enum, a UTC date-time, two ints, a str and a
float, as dataclasses and as dicts; one call encodes or decodes the whole list. The codecs run in
interleaved rounds in one process (every round runs each once, in an order that rotates), garbage
collector on; the table has the median time per call and the median ratio to pickle from the same
rounds. Then where pytravix's time goes: loads without a hook, with one that does nothing and with the
one that rebuilds; dumps of the records against dumps of the plain values they are written as; and the
page's recipe, run from there, on 1,000 instances of a class of one's own.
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


EPOCH = datetime.date(1970, 1, 1)
_new = object.__new__


def rebuilt_uuid(b: bytes) -> uuid.UUID:
    # As pickle rebuilds one: UUID(bytes=b) checks its arguments again, at twice the cost.
    u = _new(uuid.UUID)
    object.__setattr__(u, "int", int.from_bytes(b))
    object.__setattr__(u, "is_safe", uuid.SafeUUID.unknown)
    return u


def rebuild(as_dict: bool) -> Callable[[dict], Any]:
    """The object_hook that gives the records back: dumps wrote each as the dict of its plain values
    (the UUID's bytes, the Decimal's text, the date's days, the Enum's value), rebuilt here as an
    `Order` or, for the dicts, as the dict it was. pytravix's reading by type will replace it."""

    def hook(d: dict) -> Any:
        if len(d) != len(FIELDS) or "customer_id" not in d:
            return d
        fields = {"id": rebuilt_uuid(d["id"]), "price": decimal.Decimal(d["price"]),
                  "due": EPOCH + datetime.timedelta(days=d["due"]), "status": Status(d["status"]),
                  "created": d["created"], "qty": d["qty"], "customer_id": d["customer_id"],
                  "customer": d["customer"], "weight": d["weight"]}
        if as_dict:
            return fields
        o = _new(Order)
        object.__setattr__(o, "__dict__", fields)
        return o

    return hook


def travix_codec(dicts: bool) -> Codec:
    hook = rebuild(dicts)
    return (pytravix.dumps, lambda b: pytravix.loads(b, object_hook=hook), None)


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
    out = {"pytravix": travix_codec(dicts), "pickle 5": pickle_codec()}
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


class Customer:
    """A class of one's own, which the format lacks: the page's recipe carries it."""

    def __init__(self, id: int, name: str, since: datetime.datetime) -> None:
        self.id, self.name, self.since = id, name, since


def breakdown(quick: bool) -> str:
    """Where pytravix's time goes, best of a few calls: loads without a hook, with one that does nothing
    and with the one that rebuilds the records (pickle.loads beside them); dumps of the records against
    dumps of the plain values they are written as; then the page's recipe on instances of a class of
    one's own, against the plain dicts of their attributes."""
    repeat = 5 if quick else 15
    split = []
    for set_name, records in data_sets().items():
        data = pytravix.dumps(records)
        pickled = pickle.dumps(records, protocol=5)
        hook = rebuild(set_name == "dicts")
        times = [best_of(lambda: pickle.loads(pickled), repeat),
                 best_of(lambda: pytravix.loads(data), repeat),
                 best_of(lambda: pytravix.loads(data, object_hook=lambda d: d), repeat),
                 best_of(lambda: pytravix.loads(data, object_hook=hook), repeat)]
        split.append([set_name] + [f"{t * 1e3:.3f}" for t in times])
    records = orders()
    plain = pytravix.loads(pytravix.dumps(records))  # each record as the dict of plain values it is written as
    default, object_hook = recipe()(Customer)
    rng = random.Random(7)
    customers = [Customer(rng.randrange(10**9), f"customer {i}", datetime.datetime(2026, 1, 1, tzinfo=UTC))
                 for i in range(len(records))]
    attributes = [dict(vars(c)) for c in customers]
    tagged = pytravix.dumps(customers, default=default)
    untagged = pytravix.dumps(attributes)
    rows = [["dumps of the dataclass records", best_of(lambda: pytravix.dumps(records), repeat)],
            ["dumps of the plain values they are written as", best_of(lambda: pytravix.dumps(plain), repeat)],
            ["dumps of 1,000 Customer with the recipe's default",
             best_of(lambda: pytravix.dumps(customers, default=default), repeat)],
            ["dumps of their attributes as dicts", best_of(lambda: pytravix.dumps(attributes), repeat)],
            ["loads of those Customer with the recipe's object_hook",
             best_of(lambda: pytravix.loads(tagged, object_hook=object_hook), repeat)],
            ["loads of the dicts", best_of(lambda: pytravix.loads(untagged), repeat)]]
    return (md_table(["loads (ms)", "pickle.loads", "no object_hook", "object_hook=lambda d: d", "rebuilding"],
                     split)
            + "\n\n" + md_table(["pytravix, 1,000 records", "ms"], [[a, f"{t * 1e3:.3f}"] for a, t in rows]))


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer, shorter rounds")
    ap.add_argument("--md", help="also write the markdown to this file")
    args = ap.parse_args(argv)
    corpora.report(run(args.quick) + "\n\n" + breakdown(args.quick) + "\n", args.md)


if __name__ == "__main__":
    main()
