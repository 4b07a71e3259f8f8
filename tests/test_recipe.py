"""The recipe of docs/companion.md for the types the format lacks (`default` and `object_hook` with a
registry of classes), run from the page: what users copy is what is tested."""

import collections
import dataclasses
import datetime
import decimal
import enum
import io
import pathlib
import re
import sys
import typing
import uuid

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from streams import exact, examples

import pytravix

DOC = pathlib.Path(__file__).resolve().parent.parent / "docs" / "companion.md"
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.M | re.S)


def recipe():
    (code,) = [block for block in BLOCK.findall(DOC.read_text()) if "def hooks(" in block]
    namespace: dict[str, object] = {}
    exec(compile(code, f"{DOC.name}, the recipe", "exec"), namespace)
    return namespace


RECIPE = recipe()
hooks = RECIPE["hooks"]
TAG = RECIPE["TAG"]


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2


class Color(enum.Enum):
    RED = "red"
    BLUE = (0, 0, 255)


Point = collections.namedtuple("Point", "x y")


class Span(typing.NamedTuple):
    start: datetime.date
    end: datetime.date


@dataclasses.dataclass
class Item:
    id: uuid.UUID
    price: decimal.Decimal
    level: Level
    tags: object = None


@dataclasses.dataclass(frozen=True)
class Key:
    name: str
    color: Color


default, object_hook = hooks(Level, Color, Point, Span, Item, Key)


def shape(v):
    """`exact` reaching into the recipe's types: Decimal by its text (1.50 is not 1.5), an Enum member by
    its class and name (an IntEnum is not its int), a UUID with its `is_safe`, a dataclass or namedtuple
    by its class and fields."""
    t = type(v)
    if t is decimal.Decimal:
        return ("Decimal", str(v))
    if t is uuid.UUID:
        return ("UUID", v.int, v.is_safe)
    if isinstance(v, enum.Enum):
        return (t, v.name)
    if dataclasses.is_dataclass(v):
        return (t, tuple(shape(getattr(v, f.name)) for f in dataclasses.fields(v)))
    if hasattr(v, "_fields"):
        return (t, tuple(shape(x) for x in v))
    if t in (list, tuple):
        return (t, tuple(shape(x) for x in v))
    if t is dict:
        return (t, tuple((shape(k), shape(x)) for k, x in v.items()))
    if t in (set, frozenset):
        return (t, tuple(sorted((shape(x) for x in v), key=repr)))
    return exact(v)


def round_trip(value):
    return pytravix.loads(pytravix.dumps(value, default=default), object_hook=object_hook)


ITEM = Item(uuid.UUID("12345678-1234-5678-1234-567812345678"), decimal.Decimal("19.90"), Level.HIGH,
            tags=frozenset({Color.RED, "x"}))
# Hashable ones (True) are also tried as dict keys and set members.
VALUES = [
    pytest.param(uuid.UUID(int=2**128 - 1), True, id="uuid"),
    pytest.param(decimal.Decimal("-0.00"), True, id="decimal-negative-zero"),
    pytest.param(decimal.Decimal("123456789012345678901234567890.123456789"), True, id="decimal-long"),
    pytest.param(decimal.Decimal("-Infinity"), True, id="decimal-infinity"),
    pytest.param(datetime.date(1, 1, 1), True, id="date-first"),
    pytest.param(datetime.date(9999, 12, 31), True, id="date-last"),
    pytest.param(Level.HIGH, True, id="int-enum"),
    pytest.param(Color.BLUE, True, id="enum-tuple-value"),
    pytest.param(frozenset(), True, id="frozenset-empty"),
    pytest.param(frozenset({1, "a", (2, b"b"), frozenset({Level.LOW})}), True, id="frozenset-nested"),
    pytest.param(Point(1, datetime.date(2026, 12, 18)), True, id="namedtuple"),
    pytest.param(Span(datetime.date(2026, 1, 1), datetime.date(2026, 2, 1)), True, id="typing-namedtuple"),
    pytest.param(ITEM, False, id="dataclass"),
    pytest.param(Item(uuid.UUID(int=0), decimal.Decimal(0), Level.LOW, [ITEM, {"k": Point(ITEM, None)}]), False,
                 id="dataclass-nested"),
    pytest.param(Key("k", Color.RED), True, id="frozen-dataclass"),
]
PLACES = [
    pytest.param(lambda v: v, id="top"),
    pytest.param(lambda v: [0, v, v], id="list"),
    pytest.param(lambda v: {"a": {"b": v}}, id="dict"),
    pytest.param(lambda v: (v, (None, v)), id="tuple"),
    pytest.param(lambda v: [{"a": ({"b": [v]},)}], id="deep"),
]


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("value, hashable", VALUES)
def test_each_type_round_trips_exactly(value, hashable, place):
    wrapped = place(value)
    assert shape(round_trip(wrapped)) == shape(wrapped)


@pytest.mark.parametrize("value, hashable", [p for p in VALUES if p.values[1]])
def test_hashable_ones_as_keys_and_set_members(value, hashable):
    # object_hook rebuilds the key or member before the dict or set that holds it is built.
    wrapped = {value: [value], "s": {value, 1}}
    assert shape(round_trip(wrapped)) == shape(wrapped)


class Unregistered:
    pass


class SubItem(Item):
    pass


class OtherColor(enum.Enum):
    RED = "red"


@pytest.mark.parametrize(
    "value, name",
    [
        (Unregistered(), "Unregistered"),
        # Dispatch is on the exact type: a subclass is not its registered base.
        (SubItem(uuid.UUID(int=1), decimal.Decimal(1), Level.LOW), "SubItem"),
        (OtherColor.RED, "OtherColor"),
        (collections.namedtuple("Other", "a")(1), "Other"),
    ],
    ids=["class", "subclass-of-registered", "enum", "namedtuple"],
)
def test_unregistered_class_is_refused_with_its_place(value, name):
    with pytest.raises(pytravix.EncodeError) as info:
        pytravix.dumps({"a": [0, value]}, default=default)
    assert str(info.value) == f"Unsupported type-{name} at ['a'][1]"


class Trap:
    """What a decoder that looked names up, instead of its registry, would build."""

    built = 0

    def __new__(cls, *args, **kwargs):
        Trap.built += 1
        return super().__new__(cls)


@pytest.mark.parametrize(
    "tag, module",
    [
        ("this.Zen", "this"),  # importing it prints the Zen of Python
        ("tabnanny.check", "tabnanny"),
        ("Trap", None),
        (f"{__name__}.Trap", None),
        ("builtins.eval", None),
        ("Item.__init__", None),
    ],
    ids=["module-path", "module-function", "class-in-scope", "qualified-class", "builtin", "registered-attribute"],
)
def test_tagged_dict_naming_an_unregistered_class_is_neither_imported_nor_built(tag, module):
    assert module is None or module not in sys.modules
    data = pytravix.dumps({"x": [{TAG: tag, "v": {"id": 1}}]})
    with pytest.raises(ValueError) as info:
        pytravix.loads(data, object_hook=object_hook)
    assert str(info.value) == f"unregistered type {tag}"
    assert info.value.__notes__ == ["when unpacking the dict at ['x'][0]"]
    assert module is None or module not in sys.modules
    assert Trap.built == 0


@pytest.mark.parametrize(
    "classes, error, message",
    [
        ((Unregistered,), TypeError, "Unregistered is not a dataclass, an Enum or a namedtuple"),
        ((Level, Level), ValueError, "two classes named Level"),
        ((Point, collections.namedtuple("Point", "a")), ValueError, "two classes named Point"),
        ((dataclasses.make_dataclass("UUID", ["a"]),), ValueError, "two classes named UUID"),
    ],
    ids=["not-a-dataclass", "twice", "same-name", "built-in-name"],
)
def test_registry_refuses_what_it_could_not_tell_apart(classes, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        hooks(*classes)


UTC = datetime.timezone.utc
plain = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-(2**63) + 1, 2**63 - 1),
    st.floats(allow_nan=False).map(lambda x: x + 0.0),  # the format does not keep the sign of -0.0
    st.text(max_size=8),
    # The timestamp is a double, exact to the microsecond within 2**33 s of 1970 (docs/format.md); fold
    # means nothing in UTC, and the format keeps it only for date-times in a zone.
    st.datetimes(datetime.datetime(1800, 1, 1), datetime.datetime(2200, 1, 1),
                 timezones=st.just(UTC)).map(lambda d: d.replace(fold=0)),
)
extra = st.one_of(
    st.uuids(),
    st.decimals(allow_nan=True, allow_infinity=True),
    st.dates(),
    st.sampled_from(Level),
    st.sampled_from(Color),
    st.frozensets(st.one_of(st.integers(0, 9), st.dates(), st.sampled_from(Level)), max_size=4),
)
field = st.one_of(plain, extra)
record = st.one_of(
    st.builds(Item, st.uuids(), st.decimals(allow_nan=False), st.sampled_from(Level), st.lists(field, max_size=3)),
    st.builds(Key, st.text(max_size=4), st.sampled_from(Color)),
    st.builds(Point, field, field),
    st.dictionaries(st.text(max_size=4), field, max_size=4),
    st.lists(extra, max_size=3).map(tuple),
)


def read_with_iter_load(f):
    return list(pytravix.iter_load(f, object_hook=object_hook))


def read_with_load(f):
    records = []
    while True:
        try:
            records.append(pytravix.load(f, object_hook=object_hook))
        except EOFError:
            return records


@pytest.mark.parametrize("read", [read_with_iter_load, read_with_load], ids=["iter_load", "load"])
@settings(max_examples=examples(150))
@given(records=st.lists(record, max_size=8))
def test_records_written_one_by_one_read_back_exactly(read, records):
    f = io.BytesIO()
    for r in records:
        pytravix.dump(r, f, default=default)
    f.seek(0)
    assert shape(read(f)) == shape(records)
