"""Damaged streams decoded by type: whatever the damage, a typed decode returns a value of the type or
raises DecodeError, and a malformed stream (one the explainer stops at) is malformed to the typed
decode too, with the untyped decode's message (never a ValidationError: where a stream is malformed,
that is what the caller hears, whatever the type would have said).

Case k draws everything from its own generator, seeded with (TRAVIX_FUZZ_SEED, k)."""

import dataclasses
import datetime
import decimal
import enum
import os
import random
import uuid
from typing import Literal, NamedTuple, NotRequired, TypedDict

import pytest

import pytravix
import travix

SEED = int(os.environ.get("TRAVIX_FUZZ_SEED", "20261218"))
CASES = 1500
UTC = datetime.timezone.utc


class Kind(enum.IntEnum):
    A = 1
    B = 2


class Pair(NamedTuple):
    left: int
    right: str = "r"


class Row(TypedDict):
    n: int
    label: NotRequired[str]


@dataclasses.dataclass
class Leaf:
    id: uuid.UUID
    price: decimal.Decimal
    day: datetime.date
    kind: Kind
    tags: list[str]
    when: datetime.datetime | None = None


@dataclasses.dataclass
class Tree:
    name: str
    leaves: list[Leaf]
    pairs: tuple[Pair, ...] = ()
    rows: dict[str, Row] = dataclasses.field(default_factory=dict)
    mode: Literal["a", "b"] = "a"
    children: "list[Tree]" = dataclasses.field(default_factory=list)


def leaf(r):
    return {"id": r.randbytes(16), "price": str(r.randrange(10**6) / 100), "day": r.randrange(-1000, 30000),
            "kind": r.choice([1, 2]), "tags": [r.choice(["x", "yy", "zzz"]) for _ in range(r.randrange(3))],
            "when": r.choice([None, datetime.datetime(2026, 1, 1, tzinfo=UTC) + datetime.timedelta(seconds=r.randrange(10**8))])}


def tree(r, depth=0):
    return {"name": r.choice(["t", "tree", "a" * 20]), "leaves": [leaf(r) for _ in range(r.randrange(3))],
            "pairs": tuple((r.randrange(100), r.choice(["p", "q"])) for _ in range(r.randrange(3))),
            "rows": {f"k{i}": {"n": i, "label": "l"} for i in range(r.randrange(3))},
            "mode": r.choice(["a", "b"]),
            "children": [tree(r, depth + 1) for _ in range(r.randrange(2))] if depth < 2 else []}


SHAPES = [
    (Tree, tree),
    (list[Leaf], lambda r: [leaf(r) for _ in range(r.randrange(1, 4))]),
    (dict[str, list[int | None]], lambda r: {f"k{i}": [r.choice([None, r.randrange(-5, 10**6)])] for i in range(3)}),
    (tuple[int, str, float], lambda r: (r.randrange(1000), "s", r.random())),
    (list[Pair] | None, lambda r: [(r.randrange(5), "x") for _ in range(r.randrange(4))]),
]


def damage(r, data):
    data = bytearray(data)
    for _ in range(r.randrange(1, 4)):
        how = r.randrange(5)
        if how == 0 and len(data) > 1:
            data[r.randrange(1, len(data))] ^= 1 << r.randrange(8)
        elif how == 1 and len(data) > 1:
            data[r.randrange(1, len(data))] = r.randrange(256)
        elif how == 2:
            p = r.randrange(1, len(data) + 1)
            data[p:p] = r.randbytes(r.randrange(1, 4))
        elif how == 3 and len(data) > 2:
            p = r.randrange(1, len(data) - 1)
            del data[p:p + r.randrange(1, 4)]
        else:
            data = data[:r.randrange(1, len(data) + 1)]
    return bytes(data)


def outcome(fn, data):
    try:
        return "ok", fn(data)
    except pytravix.ValidationError as e:
        return "invalid", str(e)
    except pytravix.DecodeError as e:
        return "malformed", str(e)


@pytest.mark.parametrize("shape", range(len(SHAPES)), ids=[str(s[0]) for s in SHAPES])
def test_damaged_streams_fail_as_malformed_or_decode(shape):
    t, make = SHAPES[shape]
    decoder = pytravix.Decoder(t)
    seen = set()
    for k in range(CASES // len(SHAPES)):
        r = random.Random(f"{SEED}/{shape}/{k}")
        data = damage(r, pytravix.dumps(make(r)))
        typed = outcome(decoder.decode, data)
        seen.add(typed[0])
        where = f"seed {SEED}, shape {shape}, case {k}: {data.hex()}"
        if "[ERROR]" in travix.explains(data, 1, 0):
            assert typed == outcome(pytravix.loads, data), where
        assert outcome(lambda d: pytravix.loads(d, type=t), data) == typed, where
    assert "malformed" in seen and ("ok" in seen or "invalid" in seen)
