"""Decoding by type: loads(data, type=T) and the other readers build T directly, checking each item as
it is read; data that does not fit raises ValidationError, which says what, what instead and where.

The tables write plain values in the forms that dumps gives the application types (days for a date,
16 bytes for a UUID, ...), and some forms it never gives (a UUID's text, a Decimal's int); the
property at the end writes the application values themselves."""

import collections.abc
import dataclasses
import datetime
import decimal
import enum
import gc
import io
import pickle
import threading
import typing
import uuid
import zoneinfo
from typing import Annotated, Any, Literal, NamedTuple, NewType, NotRequired, Required, TypedDict

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import corpus
import pytravix
from pytravix import DecodeError, ValidationError, dumps
from streams import exact, examples, text_item

EPOCH = datetime.date(1970, 1, 1)
DAY_US = 86_400_000_000


def shape(v):
    """A comparable form of a decoded value that tells apart what == does not: exact types (a dataclass
    from a dict, bool from int, an enum member from its value), float bits, Decimal digits, a time's
    offset."""
    t = type(v)
    if dataclasses.is_dataclass(v):
        return (t, tuple((f.name, shape(getattr(v, f.name))) for f in dataclasses.fields(v)))
    if isinstance(v, enum.Enum):
        return (t, v.name)
    if isinstance(v, tuple) and hasattr(v, "_fields"):
        return (t, tuple(shape(x) for x in v))
    if t is list or t is tuple:
        return (t, tuple(shape(x) for x in v))
    if t is dict:
        return (t, tuple((shape(k), shape(x)) for k, x in v.items()))
    if t is set or t is frozenset:
        return (t, tuple(sorted((shape(x) for x in v), key=repr)))
    if t is decimal.Decimal:
        return (t, str(v))
    if t is datetime.time:
        return (t, v.replace(tzinfo=None), v.utcoffset())
    return exact(v)


# The types of the tables (at module level: their annotations are resolved in this module) -----------


@dataclasses.dataclass
class Point:
    x: int
    y: float = 0.0


@dataclasses.dataclass
class Item:
    id: int
    tags: list[str] = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class Order:
    items: list[Item]
    note: str | None = None


@dataclasses.dataclass
class Node:
    value: int
    children: "list[Node]"


@dataclasses.dataclass
class Box[T]:
    content: T


class Pair(NamedTuple):
    a: int
    b: str = "b"


class Color(enum.Enum):
    RED = "red"
    BLUE = "blue"


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2


class Mode(enum.StrEnum):
    READ = "r"
    WRITE = "w"


class Corner(enum.Enum):
    TOP_LEFT = (0, 0)
    BOTTOM_RIGHT = (1, 1)


@dataclasses.dataclass(frozen=True)
class Size:
    width: int
    height: int = 0


class Paper(enum.Enum):
    A4 = Size(210, 297)
    CARD = Size(85)


class Spot(enum.Enum):
    HOME = Pair(0, "home")
    AWAY = Pair(1, "away")


class Holiday(enum.Enum):
    NEW_YEAR = datetime.date(2027, 1, 1)
    CHRISTMAS = datetime.date(2026, 12, 25)


class Token(enum.Enum):
    ROOT = uuid.UUID(int=0)
    GUEST = uuid.UUID(int=1)


class Rate(enum.Enum):
    LOW = decimal.Decimal("0.5")
    HIGH = decimal.Decimal("2.5")


class Perm(enum.Flag):
    R = 4
    W = 2
    X = 1


Point3 = collections.namedtuple("Point3", "x y z", defaults=[0])


class Movie(TypedDict):
    title: str
    year: NotRequired[int]


class Partial(TypedDict, total=False):
    name: str
    size: Required[int]


class Options(TypedDict, total=False):
    verbose: bool
    depth: int


UserId = NewType("UserId", int)
type Number = int | float
type Tree = int | list[Tree]
type Twice[T] = tuple[T, T]
type IdOrKey = int | uuid.UUID
type Nested = int | list[Nested | None]
type Json = None | bool | int | float | str | list[Json] | dict[str, Json]

U = uuid.UUID("12345678-1234-5678-1234-567812345678")
PLUS_2 = datetime.timezone(datetime.timedelta(hours=2))
MINUS_5_30 = datetime.timezone(-datetime.timedelta(hours=5, minutes=30))
PARIS = zoneinfo.ZoneInfo("Europe/Paris")


def case(id, type, wire, expected=...):
    """A row: the type, the plain value written, what decoding gives (the written value itself by
    default)."""
    return pytest.param(type, wire, wire if expected is ... else expected, id=id)


VALID = [
    # scalars, and the one conversion of a plain kind: a float from an int
    case("none", type(None), None),
    case("bool", bool, True),
    case("int", int, -(2**63) + 1),
    case("float", float, 0.1),
    case("float-from-int", float, 3, 3.0),
    case("str", str, "zürich"),
    case("bytes", bytes, b"\x00\xff"),
    case("any", Any, {"a": [1, (2, {3})]}),
    case("object", object, [None, b"x"]),
    case("datetime-aware", datetime.datetime, datetime.datetime(2026, 1, 2, 3, 4, 5, 6, tzinfo=PLUS_2)),
    case("datetime-naive", datetime.datetime, datetime.datetime(2026, 1, 2, 3, 4, 5, 6)),
    # the zone key is read as a text of the date-time's own, whatever the type around it
    case("datetime-zoned", dict[str, datetime.datetime], {"Europe/Paris": datetime.datetime(2026, 1, 2, tzinfo=PARIS)}),
    # date: days since 1970-01-01, to the ends of the calendar
    case("date", datetime.date, 20_000, datetime.date(2024, 10, 4)),
    case("date-epoch", datetime.date, 0, EPOCH),
    case("date-before-epoch", datetime.date, -1, datetime.date(1969, 12, 31)),
    case("date-min", datetime.date, (datetime.date.min - EPOCH).days, datetime.date.min),
    case("date-max", datetime.date, (datetime.date.max - EPOCH).days, datetime.date.max),
    # time: microseconds since midnight, or with a fixed offset in seconds
    case("time-midnight", datetime.time, 0, datetime.time(0)),
    case("time-last", datetime.time, DAY_US - 1, datetime.time(23, 59, 59, 999999)),
    case("time-offset", datetime.time, (3_600_000_001, 7200), datetime.time(1, 0, 0, 1, tzinfo=PLUS_2)),
    case("time-negative-offset", datetime.time, [0, -19800], datetime.time(0, tzinfo=MINUS_5_30)),
    case("time-offset-ends", list[datetime.time], [(0, -86399), (0, 86399)],
         [datetime.time(0, tzinfo=datetime.timezone(datetime.timedelta(seconds=s))) for s in (-86399, 86399)]),
    # timedelta: microseconds, either sign, to the ends of 64 bits
    case("timedelta", datetime.timedelta, 1_500_000, datetime.timedelta(seconds=1.5)),
    case("timedelta-negative", datetime.timedelta, -1, datetime.timedelta(microseconds=-1)),
    case("timedelta-large", datetime.timedelta, 2**63 - 1, datetime.timedelta(microseconds=2**63 - 1)),
    case("timedelta-large-negative", datetime.timedelta, -(2**63) + 1,
         datetime.timedelta(microseconds=-(2**63) + 1)),
    # UUID: 16 bytes, or its text with or without hyphens, in either case
    case("uuid-bytes", uuid.UUID, U.bytes, U),
    case("uuid-text", uuid.UUID, str(U), U),
    case("uuid-hex", uuid.UUID, U.hex, U),
    case("uuid-upper", uuid.UUID, str(U).upper(), U),
    # Decimal: its text, specials and exponents kept; an int or a float too
    case("decimal", decimal.Decimal, "-12.340", decimal.Decimal("-12.340")),
    case("decimal-exponent", decimal.Decimal, "1E+3", decimal.Decimal("1E+3")),
    case("decimal-nan", decimal.Decimal, "NaN", decimal.Decimal("NaN")),
    case("decimal-snan", decimal.Decimal, "sNaN", decimal.Decimal("sNaN")),
    case("decimal-infinity", decimal.Decimal, "-Infinity", decimal.Decimal("-Infinity")),
    case("decimal-from-int", decimal.Decimal, 5, decimal.Decimal(5)),
    case("decimal-from-float", decimal.Decimal, 0.1, decimal.Decimal("0.1")),
    # containers, and every array kind for every array type
    case("list", list[int], [1, 2]),
    case("list-from-tuple", list[int], (1, 2), [1, 2]),
    case("list-from-set", list[int], {7}, [7]),
    case("tuple-variadic", tuple[int, ...], [1, 2, 3], (1, 2, 3)),
    case("tuple-fixed", tuple[int, str], [1, "a"], (1, "a")),
    case("tuple-empty", tuple[()], [], ()),
    case("tuple-bare", tuple, [1, "a"], (1, "a")),
    case("set", set[int], [1, 2, 2], {1, 2}),
    case("frozenset", frozenset[str], ("a",), frozenset({"a"})),
    case("frozenset-of-frozensets", set[frozenset[int]], [[1, 2], set()], {frozenset({1, 2}), frozenset()}),
    case("dict", dict[str, int], {"a": 1}),
    case("dict-int-keys", dict[int, list[str]], {1: ["x"]}),
    case("dict-bare", dict, {1: [2]}),
    case("list-bare", list, (1, "a"), [1, "a"]),
    case("sequence", collections.abc.Sequence[int], (1,), [1]),
    case("mutable-sequence", collections.abc.MutableSequence[int], (1,), [1]),
    case("abstract-set", collections.abc.Set[int], [1], frozenset({1})),
    case("mutable-set", collections.abc.MutableSet[int], [1], {1}),
    case("mapping", collections.abc.Mapping[str, int], {"a": 1}),
    case("mutable-mapping", collections.abc.MutableMapping[str, int], {"a": 1}),
    case("typing-list", typing.List[int], [1]),  # noqa: UP006
    # unions and literals
    case("optional-none", int | None, None),
    case("optional-int", typing.Optional[int], 3),  # noqa: UP045
    case("union-kinds", int | str | bytes | list[int] | dict[str, int] | None, {"a": 1}),
    case("union-float-takes-int", float | str, 2, 2.0),
    case("optional-dataclass", Point | None, {"x": 1}, Point(1)),
    case("optional-dataclass-none", Point | None, None),
    case("nested-union-alias", IdOrKey | None, U.bytes, U),
    case("nested-union-alias-int", IdOrKey | None, 5),
    case("nested-union-annotated", Annotated[int | uuid.UUID, "m"] | None, str(U), U),
    case("nested-union-recursive", Nested, [1, None, [2, [None]]]),
    case("union-of-literals", Literal["a"] | Literal["b"] | None, "b"),
    case("optional-any", Any | None, [1]),
    case("optional-object", typing.Optional[object], None),  # noqa: UP045
    case("literal-int", Literal[1, 2], 2),
    case("literal-bool-not-int", Literal[1, True], True),
    case("literal-int-not-bool", Literal[True, 1], 1),
    case("literal-mixed", list[Literal["a", 1, None, b"x", False]], ["a", 1, None, b"x", False]),
    case("literal-enum", Literal[Color.RED], "red", Color.RED),
    case("literal-nested", Literal[Literal[1], 2], 1),
    # enums by value
    case("enum", Color, "blue", Color.BLUE),
    case("int-enum", Level, 2, Level.HIGH),
    case("str-enum", Mode, "w", Mode.WRITE),
    case("enum-tuple-value", Corner, (1, 1), Corner.BOTTOM_RIGHT),
    case("enum-tuple-value-from-list", Corner, [0, 0], Corner.TOP_LEFT),
    case("enum-keys", dict[Mode, Level], {"r": 1}, {Mode.READ: Level.LOW}),
    case("flag-combined", list[Perm], [4, 6, 0], [Perm.R, Perm.R | Perm.W, Perm(0)]),
    case("enum-date-value", dict[Holiday, int], {(datetime.date(2026, 12, 25) - EPOCH).days: 1}, {Holiday.CHRISTMAS: 1}),
    case("enum-uuid-value", list[Token], [bytes(16), str(uuid.UUID(int=1))], [Token.ROOT, Token.GUEST]),
    case("enum-decimal-value", list[Rate], ["0.5", 2.5], [Rate.LOW, Rate.HIGH]),
    case("enum-dataclass-value", list[Paper], [{"width": 85}, {"height": 297, "width": 210}], [Paper.CARD, Paper.A4]),
    case("enum-namedtuple-value", Spot | None, [1, "away"], Spot.AWAY),
    # dataclasses, named tuples, typed dicts
    case("dataclass", Point, {"x": 1, "y": 2.5}, Point(1, 2.5)),
    case("dataclass-default", Point, {"x": 1}, Point(1)),
    case("dataclass-any-order", Point, {"y": 1.5, "x": 1}, Point(1, 1.5)),
    case("dataclass-unknown-skipped", Point, {"x": 1, "z": [{"deep": 1}], "y": 2}, Point(1, 2.0)),
    case("dataclass-nested", Order, {"items": [{"id": 1, "tags": ["a"]}, {"id": 2}]},
         Order([Item(1, ["a"]), Item(2)])),
    case("dataclass-recursive", Node, {"value": 1, "children": [{"value": 2, "children": []}]},
         Node(1, [Node(2, [])])),
    case("dataclass-generic", Box[int], {"content": 1}, Box(1)),
    case("dataclass-generic-nested", Box[Box[list[str]]], {"content": {"content": ["a"]}}, Box(Box(["a"]))),
    case("namedtuple", Pair, (1, "x"), Pair(1, "x")),
    case("namedtuple-default", Pair, [1], Pair(1)),
    case("namedtuple-from-set", Pair, {1}, Pair(1)),
    case("namedtuple-untyped", list[Point3], [(1, "a"), [None, 2.5, b"z"]], [Point3(1, "a"), Point3(None, 2.5, b"z")]),
    case("typeddict", Movie, {"title": "T", "year": 1999}),
    case("typeddict-not-required", Movie, {"title": "T"}),
    case("typeddict-unknown-skipped", Movie, {"title": "T", "x": 1}, {"title": "T"}),
    case("typeddict-total-false", Options, {}),
    case("typeddict-total-false-some", Options, {"depth": 1}),
    case("typeddict-required", Partial, {"size": 1}),
    # aliases, NewType, Annotated
    case("newtype", UserId, 5),
    case("annotated", Annotated[list[int], "meta"], [1]),
    case("alias", Number, 1.5),
    case("alias-recursive", Tree, [1, [2, [3]]]),
    case("alias-generic", Twice[str], ["a", "b"], ("a", "b")),
    case("alias-recursive-json", Json, {"a": [1, 2.5, None, True, {"b": "c"}]}),
]


@pytest.mark.parametrize("type_, wire, expected", VALID)
def test_valid(type_, wire, expected):
    assert shape(pytravix.loads(dumps(wire), type=type_)) == shape(expected)


def test_a_repeated_key_of_a_dataclass_takes_its_last_value():
    # {"x": 1, "y": 2, "x": 3}, which no dict writes: a dict of three entries, ints 1 to 3.
    data = b"\x01\x11\x03" + text_item("x") + b"\x3d" + text_item("y") + b"\x3e" + text_item("x") + b"\x3f"
    assert pytravix.loads(data) == {"x": 3, "y": 2}
    assert shape(pytravix.loads(data, type=Point)) == shape(Point(3, 2.0))


def test_a_decoded_uuid_is_whole():
    # Made without its constructor: every slot must be set as the constructor sets it.
    for wire in (U.bytes, str(U), U.hex):
        got = pytravix.loads(dumps(wire), type=uuid.UUID)
        assert type(got) is uuid.UUID and got == U and hash(got) == hash(U)
        assert got.is_safe is uuid.SafeUUID.unknown
        assert pickle.loads(pickle.dumps(got)) == U


def error(id, type, wire, message, **options):
    """A row of data that does not fit: the whole message, whose end is the path."""
    return pytest.param(type, wire, message, options, id=id)


INVALID = [
    # the kinds each type reads
    error("int-from-float", int, 1.5, "Expected int, got float - at $"),
    error("int-from-bool", int, True, "Expected int, got bool - at $"),
    error("bool-from-int", bool, 1, "Expected bool, got int - at $"),
    error("str-from-bytes", str, b"a", "Expected str, got bytes - at $"),
    error("none-from-int", type(None), 0, "Expected None, got int - at $"),
    error("datetime-from-int", datetime.datetime, 0, "Expected datetime, got int - at $"),
    error("zoned-datetime-for-str", list[str], ["Europe/Paris", datetime.datetime(2026, 1, 2, tzinfo=PARIS)],
          "Expected str, got datetime - at $[1]"),
    error("date-from-str", datetime.date, "2020-01-01", "Expected date, got str - at $"),
    error("list-from-dict", list[int], {}, "Expected list[int], got dict - at $"),
    error("dataclass-from-list", Point, [1], "Expected Point, got array - at $"),
    error("union", int | str, 1.5, "Expected int | str, got float - at $"),
    error("optional", Point | None, 1, "Expected Point | None, got int - at $"),
    # the ends of the application types
    error("date-before-min", datetime.date, (datetime.date.min - EPOCH).days - 1,
          "date out of range: -719163 - at $"),
    error("date-after-max", datetime.date, (datetime.date.max - EPOCH).days + 1,
          "date out of range: 2932897 - at $"),
    error("time-negative", datetime.time, -1, "time out of range: -1 - at $"),
    error("time-a-day", datetime.time, DAY_US, "time out of range: 86400000000 - at $"),
    error("time-pair-a-day", datetime.time, (DAY_US, 0), "time out of range: 86400000000 - at $"),
    error("time-offset-a-day", datetime.time, (0, 86400), "time offset out of range: 86400 - at $"),
    error("time-offset-minus-a-day", datetime.time, (0, -86400), "time offset out of range: -86400 - at $"),
    error("time-three-items", datetime.time, (0, 0, 0), "Expected time of 2 items, got 3 - at $"),
    error("time-offset-not-int", datetime.time, (0, "UTC"), "Expected int, got str - at $[1]"),
    error("uuid-bytes-short", uuid.UUID, b"x" * 15, "Expected UUID, got bytes of length 15 - at $"),
    error("uuid-bytes-long", uuid.UUID, b"x" * 17, "Expected UUID, got bytes of length 17 - at $"),
    error("uuid-text-short", uuid.UUID, str(U)[:-1], f"Invalid UUID '{str(U)[:-1]}' - at $"),
    error("uuid-hex-long", uuid.UUID, U.hex + "0", f"Invalid UUID '{U.hex}0' - at $"),
    error("uuid-hyphen-misplaced", uuid.UUID, "1234567-81234-5678-1234-567812345678",
          "Invalid UUID '1234567-81234-5678-1234-567812345678' - at $"),
    error("uuid-not-hex", uuid.UUID, "g" * 32, f"Invalid UUID '{'g' * 32}' - at $"),
    error("uuid-from-int", uuid.UUID, 1, "Expected UUID, got int - at $"),
    error("decimal-text", decimal.Decimal, "1.2.3", "Invalid Decimal '1.2.3' - at $"),
    error("decimal-empty", decimal.Decimal, "", "Invalid Decimal '' - at $"),
    error("decimal-from-bytes", decimal.Decimal, b"1", "Expected Decimal, got bytes - at $"),
    # literals and enums
    error("literal-not-true", Literal[1], True, "Expected Literal[1], got bool - at $"),
    error("literal-not-1", Literal[True], 1, "Expected Literal[True], got int - at $"),
    error("literal-value", Literal["a", "b"], "c", "Expected Literal['a', 'b'], got 'c' - at $"),
    error("literal-mixed-kind", Literal["a", 1], 2.5, "Expected Literal['a', 1], got float - at $"),
    error("literal-bytes", Literal[b"x"], b"y", "Expected Literal[b'x'], got b'y' - at $"),
    error("enum-value", Color, "green", "Invalid enum value 'green' for Color - at $"),
    error("enum-kind", Color, 1, "Expected Color, got int - at $"),
    error("int-enum-not-bool", Level, True, "Expected Level, got bool - at $"),
    error("int-enum-value", Level, 3, "Invalid enum value 3 for Level - at $"),
    error("flag-value", Perm, 8, "Invalid enum value 8 for Perm - at $"),
    error("enum-date-value", Holiday, 0, "Invalid enum value datetime.date(1970, 1, 1) for Holiday - at $"),
    error("enum-date-out-of-range", Holiday, 2932897, "date out of range: 2932897 - at $"),
    error("enum-date-kind", Holiday, "2026-12-25", "Invalid enum value '2026-12-25' for Holiday - at $"),
    error("enum-uuid-bytes", Token, b"x", "Expected UUID, got bytes of length 1 - at $"),
    error("enum-decimal-value", Rate, "0.7", "Invalid enum value Decimal('0.7') for Rate - at $"),
    error("str-enum-value", Mode, "x", "Invalid enum value 'x' for Mode - at $"),
    error("enum-tuple-value", Corner, (0, 1), "Invalid enum value (0, 1) for Corner - at $"),
    error("enum-dataclass-value", Paper, {"width": 1}, "Invalid enum value Size(width=1, height=0) for Paper - at $"),
    error("enum-dataclass-field", list[Paper], [{"width": "85"}], "Expected int, got str - at $[0].width"),
    # lengths of tuples and named tuples
    error("tuple-too-long", tuple[int, int], (1, 2, 3), "Expected tuple[int, int] of 2 items, got 3 - at $"),
    error("tuple-too-short", tuple[int, int], [1], "Expected tuple[int, int] of 2 items, got 1 - at $"),
    error("tuple-empty-type", tuple[()], [1], "Expected tuple[()] of 0 items, got 1 - at $"),
    error("namedtuple-too-many", Pair, (1, "a", 3), "Expected Pair of 1 to 2 items, got 3 - at $"),
    error("namedtuple-too-few", Pair, (), "Expected Pair of 1 to 2 items, got 0 - at $"),
    error("namedtuple-item", Pair, (1, 2), "Expected str, got int - at $[1]"),
    # fields
    error("missing-field", Point, {"y": 1.0}, "Object missing required field 'x' - at $"),
    error("missing-field-empty", list[Point], [{}], "Object missing required field 'x' - at $[0]"),
    error("missing-field-nested", Order, {"items": [{"id": 1}, {"tags": []}]},
          "Object missing required field 'id' - at $.items[1]"),
    error("typeddict-missing", Movie, {"year": 1}, "Object missing required field 'title' - at $"),
    error("typeddict-total-false-required", Partial, {"name": "n"}, "Object missing required field 'size' - at $"),
    error("typeddict-field", Movie, {"title": "t", "year": "1999"}, "Expected int, got str - at $.year"),
    error("unknown-field", Point, {"x": 1, "z": 2}, "Object contains unknown field 'z' - at $",
          forbid_unknown_fields=True),
    error("unknown-field-nested", Order, {"items": [{"id": 1, "count": 2}]},
          "Object contains unknown field 'count' - at $.items[0]", forbid_unknown_fields=True),
    error("unknown-field-typeddict", Movie, {"title": "t", "ttle": 2}, "Object contains unknown field 'ttle' - at $",
          forbid_unknown_fields=True),
    # paths
    error("path-nested", dict[str, list[dict[str, int]]], {"items": [{"id": 1}, {"id": "x"}]},
          "Expected int, got str - at $.items[1].id"),
    error("path-dataclasses", Order, {"items": [{"id": 1}, {"id": 2}, {"id": 3, "tags": ["a", 5]}]},
          "Expected str, got int - at $.items[2].tags[1]"),
    error("path-not-identifier", dict[str, list[int]], {"a b": [1, "x"]}, "Expected int, got str - at $['a b'][1]"),
    error("path-quote", dict[str, int], {"it's": None}, "Expected int, got None - at $[\"it's\"]"),
    error("path-int-key", dict[int, list[int]], {3: [None]}, "Expected int, got None - at $[3][0]"),
    error("path-recursive", Node, {"value": 1, "children": [{"value": 2, "children": [{"value": "3"}]}]},
          "Expected int, got str - at $.children[0].children[0].value"),
    error("path-namedtuple", list[Pair], [(1,), (2, None)], "Expected str, got None - at $[1][1]"),
    error("path-set", set[int], {"a"}, "Expected int, got str - at $[0]"),
    error("key-kind", dict[str, dict[str, int]], {"x": {1: 2}}, "Expected str, got int - at a key in $.x"),
    error("key-of-dataclass", Point, {1: 2}, "Expected str, got int - at a key in $"),
    error("key-enum", dict[str, dict[Color, int]], {"x": {"green": 1}},
          "Invalid enum value 'green' for Color - at a key in $.x"),
    error("key-uuid", dict[uuid.UUID, int], {"x": 1}, "Invalid UUID 'x' - at a key in $"),
    error("key-literal", dict[Literal["a"], int], {"b": 1}, "Expected Literal['a'], got 'b' - at a key in $"),
    error("key-tuple-length", dict[tuple[int, int], int], {(1, 2, 3): 1},
          "Expected tuple[int, int] of 2 items, got 3 - at a key in $"),
    error("key-tuple-item", dict[str, dict[tuple[int, int], int]], {"x": {(1, "a"): 1}},
          "Expected int, got str - at a key in $.x"),
]


def raised(call):
    with pytest.raises(ValidationError) as info:
        call()
    e = info.value
    assert isinstance(e, DecodeError) and isinstance(e, ValueError)
    return str(e), e.path


def path_of(message):
    return message.rsplit(" - at ", 1)[1].removeprefix("a key in ")


@pytest.mark.parametrize("type_, wire, message, options", INVALID)
def test_invalid(type_, wire, message, options):
    data = dumps(wire)
    assert raised(lambda: pytravix.loads(data, type=type_, **options)) == (message, path_of(message))


def test_unknown_fields_are_refused_only_when_asked():
    data = dumps({"x": 1, "z": 2})
    assert pytravix.loads(data, type=Point) == Point(1)
    assert pytravix.loads(data, type=Point, forbid_unknown_fields=False) == Point(1)
    with pytest.raises(ValidationError):
        pytravix.loads(data, type=Point, forbid_unknown_fields=True)
    # The option is a truth value; the two plans of one type are kept apart.
    with pytest.raises(ValidationError):
        pytravix.Decoder(Point, forbid_unknown_fields=1).decode(data)
    assert pytravix.Decoder(Point, forbid_unknown_fields=0).decode(data) == Point(1)


@pytest.mark.parametrize("kind", [list, tuple, set])
@pytest.mark.parametrize(
    "type_, items, expected",
    [
        (list[int], [1, 2], [1, 2]),
        (tuple[int, ...], [1, 2], (1, 2)),
        (tuple[int], [1], (1,)),
        (set[int], [1, 2], {1, 2}),
        (frozenset[int], [1, 2], frozenset({1, 2})),
        (Pair, [1], Pair(1)),
    ],
    ids=["list", "tuple", "fixed-tuple", "set", "frozenset", "namedtuple"],
)
def test_every_array_kind_is_read_for_every_array_type(kind, type_, items, expected):
    assert shape(pytravix.loads(dumps(kind(items)), type=type_)) == shape(expected)


# Every reader ----------------------------------------------------------------------------------------


def read_loads(data, type_, tmp_path):
    return pytravix.loads(data, type=type_)


def read_decoder(data, type_, tmp_path):
    return pytravix.Decoder(type_).decode(data)


def read_load_bytesio(data, type_, tmp_path):
    return pytravix.load(io.BytesIO(data), type=type_)


def read_file(buffering):
    # Unbuffered, load reads a regular file through its descriptor; buffered, through read().
    def read(data, type_, tmp_path):
        path = tmp_path / "records"
        path.write_bytes(data)
        with open(path, "rb", buffering=buffering) as f:
            return pytravix.load(f, type=type_)
    return read


def read_iter_load(data, type_, tmp_path):
    records = list(pytravix.iter_load(io.BytesIO(data), type=type_))
    assert len(records) == 1
    return records[0]


def read_unpacker_by_byte(data, type_, tmp_path):
    u = pytravix.Unpacker(type=type_)
    records = []
    for b in data:
        u.feed(bytes([b]))
        records.extend(u)
    u.finish()
    assert len(records) == 1
    return records[0]


READERS = [
    pytest.param(read_loads, id="loads"),
    pytest.param(read_decoder, id="Decoder"),
    pytest.param(read_load_bytesio, id="load-BytesIO"),
    pytest.param(read_file(0), id="load-raw-file"),
    pytest.param(read_file(-1), id="load-buffered-file"),
    pytest.param(read_iter_load, id="iter_load"),
    pytest.param(read_unpacker_by_byte, id="Unpacker-by-byte"),
]


@pytest.fixture(params=READERS)
def reader(request, tmp_path):
    return lambda data, type_: request.param(data, type_, tmp_path)


ORDER = {"items": [{"id": 1, "tags": ["a", "b"]}, {"id": 2, "zone": "x"}], "note": "n"}


def test_readers_build_the_same(reader):
    assert shape(reader(dumps(ORDER), Order)) == shape(Order([Item(1, ["a", "b"]), Item(2)], "n"))
    assert shape(reader(dumps([0, (5, 3600)]), list[datetime.time])) == shape(
        [datetime.time(0), datetime.time(0, 0, 0, 5, tzinfo=datetime.timezone(datetime.timedelta(hours=1)))])


def test_readers_refuse_the_same(reader):
    data = dumps({"items": [{"id": 1}, {"id": "2"}]})
    assert raised(lambda: reader(data, Order)) == ("Expected int, got str - at $.items[1].id", "$.items[1].id")


# A stream cut short, or followed by a byte that begins no stream, whose first item does not fit
# either: malformed comes first.
CUT_SHORT = dumps(["x", 1, 2])[:-1]
TRAILING = dumps(["x"]) + b"\xff"


def test_readers_call_a_stream_cut_short_malformed(reader):
    with pytest.raises(DecodeError) as info:
        reader(CUT_SHORT, list[int])
    assert not isinstance(info.value, ValidationError)


@pytest.mark.parametrize(
    "data",
    [
        CUT_SHORT,
        TRAILING,
        dumps(["x", "y"])[:-1] + b"\xff",  # bad UTF-8 after the item that does not fit
        dumps([{"id": "x"}, 1]).replace(b"\x3d", b"\xff"),  # an unknown type byte after it
    ],
    ids=["cut-short", "trailing-byte", "bad-text-after", "unknown-code-after"],
)
def test_a_malformed_stream_is_never_a_validation_error(data):
    for call in (lambda: pytravix.loads(data, type=list[int]), lambda: pytravix.Decoder(list[int]).decode(data)):
        with pytest.raises(DecodeError) as info:
            call()
        assert not isinstance(info.value, ValidationError)
        assert str(info.value) == str(raised_untyped(data))


def raised_untyped(data):
    with pytest.raises(DecodeError) as info:
        pytravix.loads(data)
    return info.value


def test_an_unpacker_goes_on_after_a_record_that_does_not_fit():
    u = pytravix.Unpacker(type=Point)
    u.feed(dumps({"x": "1"}) + dumps({"x": 2}))
    with pytest.raises(ValidationError):
        next(u)
    assert list(u) == [Point(2)]


def test_a_value_that_cannot_be_built_is_a_decode_error():
    # Not about the type: a set of dicts is unhashable, typed or not.
    data = b"\x01\x10\x01" + dumps({"a": 1})[1:]
    assert isinstance(raised_untyped(data).__cause__, TypeError)
    with pytest.raises(DecodeError) as info:
        pytravix.loads(data, type=set[dict[str, int]])
    assert not isinstance(info.value, ValidationError)
    assert isinstance(info.value.__cause__, TypeError)


# The caller's classes: __post_init__, factories, frozen, slots, keyword-only ------------------------


@dataclasses.dataclass
class Checked:
    value: int
    double: int = dataclasses.field(init=False)
    calls = 0

    def __post_init__(self):
        type(self).calls += 1
        if self.value < 0:
            raise ValueError("value must not be negative")
        if self.value == 13:
            raise TypeError("unlucky")
        if self.value == 99:
            raise KeyError("the caller's own")
        self.double = 2 * self.value


def test_post_init_runs_once_per_object():
    Checked.calls = 0
    got = pytravix.loads(dumps([{"value": 1}, {"value": 2, "double": 0}]), type=list[Checked])
    assert [(c.value, c.double) for c in got] == [(1, 2), (2, 4)]
    assert Checked.calls == 2


@pytest.mark.parametrize("value, cause", [(-1, ValueError), (13, TypeError)])
def test_post_init_value_and_type_errors_are_validation_errors(value, cause):
    with pytest.raises(ValidationError) as info:
        pytravix.loads(dumps({"c": [{"value": value}]}), type=dict[str, list[Checked]])
    e = info.value
    assert type(e.__cause__) is cause
    assert str(e) == f"{e.__cause__} - at $.c[0]"
    assert e.path == "$.c[0]"


def test_other_exceptions_of_post_init_propagate_unchanged():
    with pytest.raises(KeyError) as info:
        pytravix.loads(dumps([{"value": 99}]), type=list[Checked])
    assert not isinstance(info.value, DecodeError)
    assert info.value.args == ("the caller's own",)


made = []


def factory():
    made.append(object())
    return made[-1]


@dataclasses.dataclass(frozen=True, slots=True, kw_only=True)
class Frozen:
    name: str
    token: object = dataclasses.field(default_factory=factory)
    size: int = 0


def test_frozen_slots_keyword_only_dataclass_with_factory():
    made.clear()
    got = pytravix.loads(dumps([{"name": "a"}, {"size": 2, "name": "b"}, {"name": "c", "token": 1}]),
                         type=list[Frozen])
    assert got == [Frozen(name="a", token=made[0]), Frozen(name="b", token=made[1], size=2), Frozen(name="c", token=1)]
    # One call of the factory per object that lacks the field.
    assert len(made) == 2 and made[0] is not made[1]
    with pytest.raises(dataclasses.FrozenInstanceError):
        got[0].size = 1
    assert not hasattr(got[0], "__dict__")


def raising_factory():
    raise ValueError("no default today")


@dataclasses.dataclass
class WithFailingFactory:
    x: list = dataclasses.field(default_factory=raising_factory)


def test_a_factory_that_raises_propagates_unchanged():
    with pytest.raises(ValueError) as info:
        pytravix.loads(dumps({}), type=WithFailingFactory)
    assert type(info.value) is ValueError and str(info.value) == "no default today"
    assert pytravix.loads(dumps({"x": [1]}), type=WithFailingFactory) == WithFailingFactory([1])


class Picky(enum.Enum):
    A = 1

    @classmethod
    def _missing_(cls, value):
        if value == 7:
            raise LookupError("the enum's own")
        return cls.A if value == 2 else None


def test_enum_missing_hook_is_asked_and_its_own_errors_propagate():
    assert pytravix.loads(dumps(2), type=Picky) is Picky.A
    with pytest.raises(ValidationError):
        pytravix.loads(dumps(3), type=Picky)
    with pytest.raises(LookupError) as info:
        pytravix.loads(dumps([7]), type=list[Picky])
    assert not isinstance(info.value, DecodeError)


# Plans: made once per type and option, kept, refused with TypeError --------------------------------


@dataclasses.dataclass
class WithInitVar:
    x: int
    scale: dataclasses.InitVar[int] = 1

    def __post_init__(self, scale):
        self.x *= scale


@pytest.mark.parametrize(
    "type_, named",
    [
        (complex, "<class 'complex'>"),
        (list[complex], "<class 'complex'>"),
        (dict[str, type], "<class 'type'>"),
        ("Point", "'Point'"),
        (int | datetime.date, "int and date would both be read from the same kind of item (int)"),
        (str | uuid.UUID, "str and UUID would both be read from the same kind of item (str)"),
        (list[int] | tuple[str, ...], "would both be read from the same kind of item (array)"),
        (Point | dict[str, int], "would both be read from the same kind of item (dict)"),
        (WithInitVar, "its InitVar 'scale' would have no value for __post_init__"),
    ],
    ids=["complex", "list-of-complex", "type", "forward-reference", "int-or-date", "str-or-uuid",
         "two-arrays", "two-dicts", "init-var"],
)
def test_a_type_that_cannot_be_decoded_is_a_type_error(type_, named):
    for call in (lambda: pytravix.loads(dumps(1), type=type_), lambda: pytravix.Decoder(type_),
                 lambda: pytravix.Unpacker(type=type_), lambda: pytravix.load(io.BytesIO(dumps(1)), type=type_)):
        with pytest.raises(TypeError) as info:
            call()
        assert named in str(info.value)
        assert not isinstance(info.value, pytravix.EncodeError)


def test_object_hook_and_type_together_are_refused():
    for call in (lambda: pytravix.loads(dumps(1), type=int, object_hook=dict),
                 lambda: pytravix.Decoder(int, object_hook=dict),
                 lambda: pytravix.Unpacker(type=int, object_hook=dict),
                 lambda: pytravix.load(io.BytesIO(dumps(1)), type=int, object_hook=dict)):
        with pytest.raises(TypeError, match="object_hook cannot be given with type"):
            call()
    assert pytravix.loads(dumps(1), type=None, object_hook=dict) == 1


def test_the_same_type_decodes_alike_every_time():
    data = dumps(ORDER)
    first = shape(pytravix.loads(data, type=Order))
    for _ in range(200):
        assert shape(pytravix.loads(data, type=Order)) == first
    # An unhashable type is worked out on every call.
    unhashable = Annotated[list[int], {"not": "hashable"}]
    for _ in range(3):
        assert pytravix.loads(dumps([1]), type=unhashable) == [1]


def test_equal_unions_decode_alike_whatever_their_order():
    # Equal types share a plan, so the member that takes an int cannot depend on the order written;
    # an unhashable type has a plan of its own each time.
    for type_ in (float | decimal.Decimal, decimal.Decimal | float, Annotated[decimal.Decimal | float, {}],
                  Annotated[float | decimal.Decimal, {}]):
        assert shape(pytravix.loads(dumps(1), type=type_)) == shape(1.0)
        assert shape(pytravix.loads(dumps([1]), type=list[type_])) == shape([1.0])
    assert type(pytravix.loads(dumps(1.5), type=decimal.Decimal | float)) is float
    assert pytravix.loads(dumps("1.5"), type=decimal.Decimal | float) == decimal.Decimal("1.5")


def test_a_decoder_keeps_its_plan_when_the_cache_starts_again():
    decoder = pytravix.Decoder(list[Point])
    unpacker = pytravix.Unpacker(type=Point)
    # Past the cache's size, with a new type each time.
    for i in range(1100):
        assert pytravix.loads(dumps(i), type=Literal[i]) == i
    assert decoder.decode(dumps([{"x": 1}])) == [Point(1)]
    unpacker.feed(dumps({"x": 2}))
    assert list(unpacker) == [Point(2)]


def test_one_decoder_in_many_threads():
    decoder = pytravix.Decoder(list[Item])
    batches = [[{"id": t * 1000 + i, "tags": [str(i)] * (i % 3)} for i in range(50)] for t in range(4)]
    datas = [dumps(b) for b in batches]
    failures = []
    start = threading.Barrier(4)

    def work(t):
        start.wait()
        for _ in range(100):
            got = decoder.decode(datas[t])
            if [(x.id, x.tags) for x in got] != [(b["id"], b["tags"]) for b in batches[t]]:
                failures.append(t)
            try:
                decoder.decode(dumps([{"id": "bad"}]))
            except ValidationError as e:
                if e.path != "$[0].id":
                    failures.append(e.path)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert failures == []


@dataclasses.dataclass
class NoFields:
    pass


class NoItems(NamedTuple):
    pass


@pytest.mark.parametrize(
    "type_, wire",
    [(tuple[int, ...], []), (tuple[()], ()), (NoFields, {}), (NoItems, ()), (list[tuple[int, ...]], [[], []])],
    ids=["variadic", "fixed", "dataclass", "named-tuple", "nested"],
)
def test_the_interpreters_empty_tuple_stays_out_of_the_collectors_sight(type_, wire):
    # Containers are hidden from the collector while they are filled and shown again once whole; the
    # empty tuple, which the interpreter never tracks, must not be shown.
    pytravix.loads(dumps(wire), type=type_)
    assert not gc.is_tracked(())


def test_decoder_repr_names_the_type():
    assert repr(pytravix.Decoder(list[int], max_depth=3)) == (
        "pytravix.Decoder(list[int], max_depth=3, forbid_unknown_fields=False)")
    assert pytravix.Decoder(Point, max_depth=2).decode(dumps({"x": 1})) == Point(1)
    with pytest.raises(DecodeError, match="Nesting depth exceeded maximum of 2"):
        pytravix.Decoder(Order, max_depth=2).decode(dumps(ORDER))


# The string cache -------------------------------------------------------------------------------------


@dataclasses.dataclass
class Record:
    name: str
    value: int
    late: str = ""


def test_records_past_the_full_string_cache():
    # The values fill the writer's string cache: the key "late", first seen after that, is written
    # in full every time, the others are cache references.
    records = [{"name": f"n{i}", "value": i, **({"late": f"l{i}"} if i >= 280 else {})} for i in range(300)]
    data = dumps(records)
    assert data.count(b"late") == 20 and data.count(b"name") == 1
    got = pytravix.loads(data, type=list[Record])
    assert [(r.name, r.value, r.late) for r in got] == [(r["name"], r["value"], r.get("late", "")) for r in records]
    # The same with keys that name no field, skipped and then refused.
    unknown = [{**r, "extra": 1} if i >= 290 else r for i, r in enumerate(records)]
    assert pytravix.loads(dumps(unknown), type=list[Record]) == got
    assert raised(lambda: pytravix.loads(dumps(unknown), type=list[Record], forbid_unknown_fields=True)) == (
        "Object contains unknown field 'extra' - at $[290]", "$[290]")


@pytest.mark.parametrize(
    "wire, type_, expected",
    [
        # a key that refers to a text first read as a value, and the other way round
        (["value", {"name": "a", "value": 1}], tuple[str, Record], ("value", Record("a", 1))),
        (["value", {"name": "a", "value": 1}], list[Literal["value"] | Record], ["value", Record("a", 1)]),
        ([{"name": "a", "value": 1}, "name"], tuple[Record, Literal["name"]], (Record("a", 1), "name")),
        ([{"name": "name", "value": 1}], list[Record], [Record("name", 1)]),
        # a key first read as a key of another type, then as a field name
        ([{"value": 1}, {"name": "a", "value": 2}], tuple[dict[str, int], Record], ({"value": 1}, Record("a", 2))),
        ([{"name": "a", "value": 2}, {"value": 1}], tuple[Record, dict[str, int]], (Record("a", 2), {"value": 1})),
    ],
    ids=["value-then-key", "value-then-key-union", "key-then-value", "key-then-same-value", "dict-then-dataclass",
         "dataclass-then-dict"],
)
def test_cache_references_between_keys_and_values(wire, type_, expected):
    data = dumps(wire)
    assert shape(pytravix.loads(data, type=type_)) == shape(expected)


def test_a_cached_key_that_names_no_field():
    data = dumps(["extra", {"name": "a", "value": 1, "extra": 2}])
    assert pytravix.loads(data, type=tuple[str, Record]) == ("extra", Record("a", 1))
    assert raised(lambda: pytravix.loads(data, type=tuple[str, Record], forbid_unknown_fields=True)) == (
        "Object contains unknown field 'extra' - at $[1]", "$[1]")


# Any is the untyped decoder --------------------------------------------------------------------------


RICH = {
    "texts": ["", "a", "a", "€" * 20, "x" * 300],
    "numbers": [0, -1, 2**62, 0.5, 1e300, float("inf")],
    "containers": [(), set(), {}, [[]], {1, "s", (2, b"t")}, (1, [2, {"k": None}])],
    "times": [datetime.datetime(2020, 1, 1, tzinfo=PLUS_2), datetime.datetime(2020, 1, 1, 12)],
    (1, "key"): b"\x00",
}


@pytest.mark.parametrize("value", [RICH, corpus.load("twitter")], ids=["rich", "twitter"])
def test_any_decodes_as_the_untyped_decoder(value):
    data = pytravix.dumps(value)
    assert exact(pytravix.loads(data, type=Any)) == exact(pytravix.loads(data))


@pytest.mark.parametrize("name", corpus.NAMES)
def test_a_recursive_alias_reads_the_corpora(name):
    value = corpus.load(name)
    data = pytravix.dumps(value)
    assert exact(pytravix.loads(data, type=Json)) == exact(pytravix.loads(data))


# Random types with values of them ---------------------------------------------------------------------


def floats():
    # -0.0 reads back as 0.0 with any type: zero is stored without a sign.
    return st.floats(allow_nan=False).map(lambda f: f + 0.0)


def times():
    zones = st.sampled_from([None, datetime.UTC, PLUS_2, MINUS_5_30])
    return st.times(timezones=zones).map(lambda t: t.replace(fold=0))


LEAVES = [
    (type(None), st.none()),
    (bool, st.booleans()),
    (int, st.integers(-(2**63) + 1, 2**63 - 1)),
    (float, floats()),
    (str, st.text(max_size=20)),
    (bytes, st.binary(max_size=20)),
    (datetime.datetime, st.datetimes(min_value=datetime.datetime(1800, 1, 1), max_value=datetime.datetime(2200, 1, 1),
                                     timezones=st.sampled_from([datetime.UTC, PLUS_2])).map(
        lambda d: d.replace(fold=0))),
    (datetime.date, st.dates()),
    (datetime.time, times()),
    (datetime.timedelta, st.timedeltas(min_value=-datetime.timedelta(days=10**8),
                                       max_value=datetime.timedelta(days=10**8))),
    (uuid.UUID, st.uuids()),
    (decimal.Decimal, st.decimals(places=None)),
    (Color, st.sampled_from(Color)),
    (Level, st.sampled_from(Level)),
    (Mode, st.sampled_from(Mode)),
    (Corner, st.sampled_from(Corner)),
    (Paper, st.sampled_from(Paper)),
    (Spot, st.sampled_from(Spot)),
    (Perm, st.sampled_from([Perm.R, Perm.R | Perm.X, Perm(0)])),
    (Holiday, st.sampled_from(Holiday)),
    (Token, st.sampled_from(Token)),
    (Rate, st.sampled_from(Rate)),
    (Literal["a", 1, True], st.sampled_from(["a", 1, True])),
    (set[int], st.sets(st.integers(-5, 5), max_size=4)),
    (frozenset[str], st.frozensets(st.text(max_size=3), max_size=4)),
    (set[uuid.UUID], st.sets(st.uuids(), max_size=3)),
    (frozenset[datetime.date], st.frozensets(st.dates(), max_size=3)),
    (Any, st.recursive(st.none() | st.integers(-9, 9) | st.text(max_size=3),
                       lambda c: st.lists(c, max_size=3) | st.dictionaries(st.text(max_size=3), c, max_size=3),
                       max_leaves=5)),
]

made_types = iter(range(10**9))


def dataclass_of(parts):
    fields = [(f"f{i}", t) for i, (t, _) in enumerate(parts)]
    cls = dataclasses.make_dataclass(f"Made{next(made_types)}", fields)
    return cls, st.tuples(*(s for _, s in parts)).map(lambda values: cls(*values))


def namedtuple_of(parts):
    cls = NamedTuple(f"Made{next(made_types)}", [(f"f{i}", t) for i, (t, _) in enumerate(parts)])
    return cls, st.tuples(*(s for _, s in parts)).map(lambda values: cls(*values))


def typed_dict_of(parts):
    cls = TypedDict(f"Made{next(made_types)}", {f"f{i}": t for i, (t, _) in enumerate(parts)})
    return cls, st.fixed_dictionaries({f"f{i}": s for i, (_, s) in enumerate(parts)})


def grow(children):
    parts = st.lists(children, min_size=1, max_size=3)
    return st.one_of(
        children.map(lambda c: (list[c[0]], st.lists(c[1], max_size=3))),
        children.map(lambda c: (tuple[c[0], ...], st.lists(c[1], max_size=3).map(tuple))),
        parts.map(lambda cs: (tuple[*(t for t, _ in cs)], st.tuples(*(s for _, s in cs)))),
        children.map(lambda c: (dict[str, c[0]], st.dictionaries(st.text(max_size=4), c[1], max_size=3))),
        children.map(lambda c: (dict[Mode, c[0]], st.dictionaries(st.sampled_from(Mode), c[1], max_size=2))),
        children.map(lambda c: (c[0] | None, st.none() | c[1])),
        parts.map(dataclass_of),
        parts.map(namedtuple_of),
        parts.map(typed_dict_of),
    )


TYPED_VALUES = st.recursive(st.sampled_from(LEAVES), grow, max_leaves=8).flatmap(
    lambda tv: st.tuples(st.just(tv[0]), tv[1]))


@settings(max_examples=examples(300))
@given(TYPED_VALUES)
def test_random_types_read_back_what_was_written(type_and_value):
    type_, value = type_and_value
    data = dumps(value)
    assert shape(pytravix.loads(data, type=type_)) == shape(value)
