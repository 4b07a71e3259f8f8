"""The recipe of docs/companion.md for the types the format still lacks (`default` and `object_hook`
with a registry of classes), run from the page: what users copy is what is tested."""

import dataclasses
import datetime
import enum
import io
import pathlib
import re
import sys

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


class Plain:
    """Compared by class and attributes."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)

    def __eq__(self, other):
        return type(other) is type(self) and vars(other) == vars(self)

    def __hash__(self):
        return hash(tuple(sorted(vars(self))))


class Money(Plain):
    pass


class Account(Plain):
    pass


class Empty(Plain):
    pass


default, object_hook = hooks(Money, Account, Empty)


def shape(v):
    """`exact` reaching into the registered classes: their class and attributes."""
    if isinstance(v, Plain):
        return (type(v), tuple((k, shape(x)) for k, x in sorted(vars(v).items())))
    if type(v) in (list, tuple):
        return (type(v), tuple(shape(x) for x in v))
    if type(v) is dict:
        return (dict, tuple((shape(k), shape(x)) for k, x in v.items()))
    if type(v) is set:
        return (set, tuple(sorted((shape(x) for x in v), key=repr)))
    return exact(v)


def round_trip(value):
    return pytravix.loads(pytravix.dumps(value, default=default), object_hook=object_hook)


MONEY = Money(cents=1990, currency="EUR")
# Hashable ones (True) are also tried as dict keys and set members.
VALUES = [
    pytest.param(MONEY, True, id="class"),
    pytest.param(Empty(), True, id="no-attributes"),
    pytest.param(Account(owner="ann", balance=[MONEY, {"k": Money(cents=-1, currency="")}], when=None), False,
                 id="nested"),
    pytest.param(Account(since=datetime.datetime(2026, 1, 1, tzinfo=datetime.UTC), tags=("a", 1)), False,
                 id="format-types-as-attributes"),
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
def test_each_class_round_trips_exactly(value, hashable, place):
    wrapped = place(value)
    assert shape(round_trip(wrapped)) == shape(wrapped)


@pytest.mark.parametrize("value, hashable", [p for p in VALUES if p.values[1]])
def test_hashable_ones_as_keys_and_set_members(value, hashable):
    # object_hook rebuilds the key or member before the dict or set that holds it is built.
    wrapped = {value: [value], "s": {value, 1}}
    assert shape(round_trip(wrapped)) == shape(wrapped)


def test_attributes_of_application_types_come_back_as_written():
    value = Account(due=datetime.date(2026, 12, 24))
    assert round_trip(value) == Account(due=20811)


class Unregistered:
    pass


class SubMoney(Money):
    pass


@pytest.mark.parametrize(
    "value, name",
    [(Unregistered(), "Unregistered"), (SubMoney(cents=1), "SubMoney"), (1j, "complex")],
    ids=["class", "subclass-of-registered", "complex"],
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
        ("Money.__init__", None),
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


@dataclasses.dataclass
class Record:
    a: int


class Color(enum.Enum):
    RED = 1


class Slotted:
    __slots__ = ("a",)


@pytest.mark.parametrize(
    "classes, error, message",
    [
        ((Record,), TypeError, "Record is a dataclass, an Enum or has __slots__"),
        ((Color,), TypeError, "Color is a dataclass, an Enum or has __slots__"),
        ((Slotted,), TypeError, "Slotted is a dataclass, an Enum or has __slots__"),
        ((Money, Money), ValueError, "two classes named Money"),
        ((Money, type("Money", (Plain,), {})), ValueError, "two classes named Money"),
    ],
    ids=["dataclass", "enum", "slots", "twice", "same-name"],
)
def test_registry_refuses_what_it_could_not_carry_or_tell_apart(classes, error, message):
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
field = st.recursive(
    plain,
    lambda inner: st.builds(Money, cents=inner, currency=st.text(max_size=3)) | st.lists(inner, max_size=3),
    max_leaves=6,
)
record = st.one_of(
    st.builds(Account, owner=st.text(max_size=4), items=st.lists(field, max_size=3)),
    st.dictionaries(st.text(max_size=4), field, max_size=4),
    st.lists(field, max_size=3).map(tuple),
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
