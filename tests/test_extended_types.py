"""The application types that the companion writes as plain items, without `default`: each one's
stream is exactly the stream of the plain value it stands for, through dumps, Encoder.encode and
dump; travix itself still refuses them."""

import array
import collections
import dataclasses
import datetime
import decimal
import enum
import io
import pathlib
import re
import typing
import uuid
import zoneinfo

import pytest

import pytravix
import travix
from pytravix import _fast

UTC = datetime.timezone.utc


@dataclasses.dataclass
class Point:
    x: int
    y: object = "p"


@dataclasses.dataclass(slots=True)
class Slotted:
    a: object
    b: object = None


@dataclasses.dataclass(frozen=True)
class Frozen:
    name: str
    tags: tuple = ()


@dataclasses.dataclass(kw_only=True)
class KwOnly:
    b: int
    a: int = 0


@dataclasses.dataclass
class Empty:
    pass


@dataclasses.dataclass
class WithPseudoFields:
    a: int
    hidden: dataclasses.InitVar[int] = 0
    shared: typing.ClassVar[int] = 7
    late: list = dataclasses.field(default_factory=list, init=False)

    def __post_init__(self, hidden):
        self.late.append(hidden)


@dataclasses.dataclass
class Inner:
    v: object


@dataclasses.dataclass
class Outer:
    items: list
    one: Inner


@dataclasses.dataclass
class Child(Point):
    z: float = 0.5


@dataclasses.dataclass
class Reordered:
    first: int
    second: int

    def __post_init__(self):
        # __dict__ then holds `second` before `first`: the fields are found by name.
        first = self.__dict__.pop("first")
        self.first = first


@dataclasses.dataclass
class WithProperty:
    a: int
    b: int = 0


# A data descriptor of the class comes before the instance's __dict__, as for getattr(): the field is
# read through it.
WithProperty.b = property(lambda self: self._b * 10, lambda self, v: setattr(self, "_b", v))  # type: ignore


@dataclasses.dataclass(slots=True, frozen=True)
class SlottedFrozen:
    n: int


class Color(enum.Enum):
    RED = "red"


class Level(enum.IntEnum):
    HIGH = 2


class Mode(enum.StrEnum):
    READ = "r"


class Perm(enum.Flag):
    R = 1
    W = 2


class Shape(enum.Enum):
    SQUARE = (4, 4)


class Place(enum.Enum):
    HOME = Point(0, "home")


class Labelled(int, enum.Enum):
    """An int whose value is not itself: the Enum test comes before the int subclass."""

    def __new__(cls, n, label):
        member = int.__new__(cls, n)
        member._value_ = label
        return member

    ONE = (1, "one")


class MyUUID(uuid.UUID):
    pass


class MyDecimal(decimal.Decimal):
    def __str__(self):
        return "not the decimal"


class MyDate(datetime.date):
    pass


class Text(str):
    pass


class Number(int):
    pass


class Real(float):
    pass


class Blob(bytes):
    pass


class Items(list):
    pass


class Backwards(list):
    def __iter__(self):
        return iter(self[::-1])


class Members(set):
    pass


Pair = collections.namedtuple("Pair", "a b")


class Span(typing.NamedTuple):
    start: int
    end: int


class FixedZone(datetime.tzinfo):
    """A zone written in Python with a fixed offset."""

    def __init__(self, offset):
        self.offset = offset

    def utcoffset(self, dt):
        return self.offset

    def dst(self, dt):
        return None


def moved_ordered_dict():
    d = collections.OrderedDict(a=1, b=[2])
    d.move_to_end("a")
    return d


def out_of_order_point():
    p = Point(1, 2)
    p.extra = "not a field"  # an attribute that is not a field is not written
    return p


U = uuid.UUID("12345678-1234-5678-1234-567812345678")

# (value, the plain value whose stream it must give).
FORMS = [
    # Dataclasses: a dict of the fields, in order.
    pytest.param(Point(1), {"x": 1, "y": "p"}, id="dataclass"),
    pytest.param(Slotted(1, [2]), {"a": 1, "b": [2]}, id="dataclass-slots"),
    pytest.param(Frozen("f", (1,)), {"name": "f", "tags": (1,)}, id="dataclass-frozen"),
    pytest.param(KwOnly(b=2, a=1), {"b": 2, "a": 1}, id="dataclass-kw-only"),
    pytest.param(SlottedFrozen(3), {"n": 3}, id="dataclass-slots-frozen"),
    pytest.param(Empty(), {}, id="dataclass-no-fields"),
    pytest.param(WithPseudoFields(1, hidden=5), {"a": 1, "late": [5]}, id="dataclass-initvar-classvar"),
    pytest.param(Child(1, "c", 2.5), {"x": 1, "y": "c", "z": 2.5}, id="dataclass-inherited"),
    pytest.param(Reordered(1, 2), {"first": 1, "second": 2}, id="dataclass-dict-out-of-order"),
    pytest.param(out_of_order_point(), {"x": 1, "y": 2}, id="dataclass-extra-attribute"),
    pytest.param(WithProperty(3, 4), {"a": 3, "b": 40}, id="dataclass-data-descriptor"),
    pytest.param(Outer([Inner(1), Inner([Inner(2)])], Inner(None)),
                 {"items": [{"v": 1}, {"v": [{"v": 2}]}], "one": {"v": None}}, id="dataclass-nested"),
    pytest.param([Point(1, "a"), Point(2, "a")], [{"x": 1, "y": "a"}, {"x": 2, "y": "a"}], id="dataclass-keys-cached"),
    # Enum members: their value, as any value.
    pytest.param(Color.RED, "red", id="enum"),
    pytest.param(Level.HIGH, 2, id="int-enum"),
    pytest.param(Mode.READ, "r", id="str-enum"),
    pytest.param(Perm.R | Perm.W, 3, id="flag"),
    pytest.param(Shape.SQUARE, (4, 4), id="enum-tuple-value"),
    pytest.param(Place.HOME, {"x": 0, "y": "home"}, id="enum-dataclass-value"),
    pytest.param(Labelled.ONE, "one", id="enum-before-int"),
    pytest.param({Level.HIGH: Color.RED}, {2: "red"}, id="enum-as-key"),
    # UUIDs: their 16 bytes.
    pytest.param(U, U.bytes, id="uuid"),
    pytest.param(uuid.UUID(int=0), bytes(16), id="uuid-zero"),
    pytest.param(uuid.UUID(int=2**128 - 1), b"\xff" * 16, id="uuid-max"),
    pytest.param(uuid.UUID(int=2**120 - 1), (2**120 - 1).to_bytes(16), id="uuid-four-digits"),
    pytest.param(MyUUID(int=5), (5).to_bytes(16), id="uuid-subclass"),
    # Decimals: their text.
    pytest.param(decimal.Decimal("12.50"), "12.50", id="decimal"),
    pytest.param(decimal.Decimal("-0.00"), "-0.00", id="decimal-negative-zero"),
    pytest.param(decimal.Decimal("1E+3"), "1E+3", id="decimal-exponent"),
    pytest.param(decimal.Decimal("NaN"), "NaN", id="decimal-nan"),
    pytest.param(decimal.Decimal("-sNaN1"), "-sNaN1", id="decimal-signalling-nan"),
    pytest.param(decimal.Decimal("-Infinity"), "-Infinity", id="decimal-infinity"),
    pytest.param(decimal.Decimal("1." + "3" * 300), "1." + "3" * 300, id="decimal-long"),
    pytest.param(MyDecimal("1.5"), "1.5", id="decimal-subclass"),
    # Dates: days since 1970-01-01.
    pytest.param(datetime.date(1970, 1, 1), 0, id="date-epoch"),
    pytest.param(datetime.date(1969, 12, 31), -1, id="date-before-epoch"),
    pytest.param(datetime.date.min, -719162, id="date-min"),
    pytest.param(datetime.date.max, 2932896, id="date-max"),
    pytest.param(MyDate(2000, 1, 1), 10957, id="date-subclass"),
    # Times: microseconds since midnight, with a fixed offset (those, the offset in seconds).
    pytest.param(datetime.time(1, 2, 3, 4), 3723000004, id="time"),
    pytest.param(datetime.time(), 0, id="time-midnight"),
    pytest.param(datetime.time.max, 86399999999, id="time-max"),
    pytest.param(datetime.time(1, tzinfo=UTC), (3600000000, 0), id="time-utc"),
    pytest.param(datetime.time(1, tzinfo=datetime.timezone(datetime.timedelta(hours=-5, minutes=-30))),
                 (3600000000, -19800), id="time-offset"),
    pytest.param(datetime.time(0, 0, 1, tzinfo=FixedZone(datetime.timedelta(seconds=5401))), (1000000, 5401),
                 id="time-python-zone"),
    # Time spans: microseconds.
    pytest.param(datetime.timedelta(days=1, seconds=2, microseconds=3), 86402000003, id="timedelta"),
    pytest.param(datetime.timedelta(microseconds=-1), -1, id="timedelta-negative"),
    pytest.param(datetime.timedelta(microseconds=-(2**63) + 1), -(2**63) + 1, id="timedelta-lowest"),
    pytest.param(datetime.timedelta(microseconds=2**63 - 1), 2**63 - 1, id="timedelta-highest"),
    # Frozensets and subclasses of the built-in types: as their base type.
    pytest.param(frozenset({1, 2, 3}), {1, 2, 3}, id="frozenset"),
    pytest.param(frozenset(), set(), id="frozenset-empty"),
    pytest.param(Members({5}), {5}, id="set-subclass"),
    pytest.param(Text("abc"), "abc", id="str-subclass"),
    pytest.param([Text("key"), "key", Text("key")], ["key", "key", "key"], id="str-subclass-shares-the-cache"),
    pytest.param(Number(5), 5, id="int-subclass"),
    pytest.param(Number(2**40), 2**40, id="int-subclass-wide"),
    pytest.param(Real(0.5), 0.5, id="float-subclass"),
    pytest.param(Blob(b"ab"), b"ab", id="bytes-subclass"),
    pytest.param(Items([1, 2]), [1, 2], id="list-subclass"),
    pytest.param(Backwards([1, 2]), [2, 1], id="list-subclass-own-iteration"),
    pytest.param(Pair(1, "a"), (1, "a"), id="namedtuple"),
    pytest.param(Span(1, 2), (1, 2), id="typing-namedtuple"),
    pytest.param(moved_ordered_dict(), {"b": [2], "a": 1}, id="ordereddict-in-its-order"),
    pytest.param(collections.defaultdict(list, k=[1]), {"k": [1]}, id="defaultdict"),
    pytest.param(collections.Counter("aab"), {"a": 2, "b": 1}, id="counter"),
    # Byte buffers: their bytes in C order.
    pytest.param(bytearray(b"xy"), b"xy", id="bytearray"),
    pytest.param(bytearray(), b"", id="bytearray-empty"),
    pytest.param(memoryview(b"abc"), b"abc", id="memoryview"),
    pytest.param(memoryview(b"abcdef")[::2], b"ace", id="memoryview-strided"),
    pytest.param(memoryview(array.array("i", [1, -2])), array.array("i", [1, -2]).tobytes(), id="memoryview-ints"),
    pytest.param(memoryview(array.array("h", range(6)))[::-2], array.array("h", [5, 3, 1]).tobytes(),
                 id="memoryview-ints-strided"),
]


def dump_to_bytes(value, **options):
    f = io.BytesIO()
    pytravix.dump(value, f, **options)
    return f.getvalue()


def encode_twice(value, **options):
    # The second call meets the types again in the encoder's cache.
    encoder = pytravix.Encoder(**options)
    first = encoder.encode(value)
    assert encoder.encode(value) == first
    return first


ENCODERS = [pytest.param(pytravix.dumps, id="dumps"), pytest.param(encode_twice, id="encoder"),
            pytest.param(dump_to_bytes, id="dump")]


@pytest.mark.parametrize("encode", ENCODERS)
@pytest.mark.parametrize("value, plain", FORMS)
def test_written_as_the_plain_value(encode, value, plain):
    expected = pytravix.dumps(plain)
    assert encode(value) == expected
    assert encode({"k": [value]}) == pytravix.dumps({"k": [plain]})


# One value of each kind: travix's own functions still refuse them.
KINDS = [Point(1), Color.RED, U, decimal.Decimal(1), datetime.date(2000, 1, 1), datetime.time(),
         datetime.timedelta(1), frozenset(), Text("a"), Pair(1, 2), collections.OrderedDict(), bytearray(b"x"),
         memoryview(b"x")]


@pytest.mark.parametrize("value", KINDS, ids=lambda v: type(v).__name__)
def test_travix_still_refuses_them(value):
    with pytest.raises(AttributeError, match=f"^Unsupported type-{type(value).__name__}$"):
        travix.pack(value, 1, 0, 2.0**51, 0)
    with pytest.raises(AttributeError, match=f"^Unsupported type-{type(value).__name__}$"):
        travix.packf(io.BytesIO(), value, 1, 0, 2.0**51, 0)


@pytest.mark.parametrize("encode", ENCODERS)
def test_default_is_not_called_for_them(encode):
    calls = []
    value = [v for v, _ in (p.values for p in FORMS)]
    assert encode(value, default=calls.append) == pytravix.dumps(value)
    assert calls == []


class Foreign:
    pass


@pytest.mark.parametrize("encode", ENCODERS)
@pytest.mark.parametrize(
    "value",
    [
        Foreign(),
        1j,
        datetime.time(1, tzinfo=zoneinfo.ZoneInfo("Europe/Zurich")),  # no offset without a date
        datetime.time(1, tzinfo=datetime.timezone(datetime.timedelta(seconds=1, microseconds=5))),
        datetime.time(1, tzinfo=FixedZone(datetime.timedelta(microseconds=-1))),
        Point,  # the class, not an instance
        type("Moment", (datetime.datetime,), {})(2026, 1, 1),
    ],
    ids=["class", "complex", "time-in-a-zone", "time-sub-second-offset", "time-python-zone-sub-second",
         "dataclass-class", "datetime-subclass"],
)
def test_default_is_called_for_the_others(encode, value):
    calls = []

    def default(o):
        calls.append(o)
        return "replaced"

    assert encode([Point(1), value], default=default) == pytravix.dumps([{"x": 1, "y": "p"}, "replaced"])
    assert calls and all(c is value for c in calls)
    with pytest.raises(pytravix.EncodeError, match=f"^Unsupported type-{type(value).__name__} at \\[1\\]$"):
        encode([Point(1), value])


def test_exact_writing_gives_them_to_default():
    # pytravix.dask writes so: its frames must give back values of the types they were given.
    value = [Point(1), frozenset({1}), Level.HIGH, U, 1]
    assert _fast.dumps_exact(value, repr) == pytravix.dumps([repr(v) for v in value[:-1]] + [1])
    with pytest.raises(pytravix.EncodeError, match=r"^Unsupported type-Point at \[0\]$"):
        _fast.dumps_exact(value, None)


class Unknown(enum.Enum):
    WHAT = object()


def raised(fn):
    try:
        fn()
    except Exception as e:  # noqa: BLE001 - its message is what is wanted
        return str(e)
    raise AssertionError("nothing raised")


UNSET_SLOT = raised(lambda: object.__new__(Slotted).a)  # getattr()'s own words


@pytest.mark.parametrize("encode", ENCODERS)
@pytest.mark.parametrize(
    "value, options, message, cause",
    [
        ({"a": [Point(1, 1j)]}, {}, "Unsupported type-complex at ['a'][0].y", AttributeError),
        (Outer([Inner(1), Inner({"k": 1j})], Inner(0)), {}, "Unsupported type-complex at .items[1].v['k']",
         AttributeError),
        ({"k": Unknown.WHAT}, {}, "Unsupported type-object at ['k']", AttributeError),
        ([Slotted(1), object.__new__(Slotted)], {}, f"{UNSET_SLOT} at [1].a", AttributeError),
        ({"a": Point(1, [2])}, {"max_depth": 2}, "Depth exceeded maximum at ['a'].x", ValueError),
        ([datetime.timedelta(days=106751992)], {},
         "timedelta out of range: datetime.timedelta(days=106751992) is 9223372108800000000 microseconds, "
         "beyond the signed 64-bit integers at [0]", OverflowError),
        (datetime.timedelta(microseconds=-(2**63)), {},
         "timedelta out of range: datetime.timedelta(days=-106751992, seconds=71945, microseconds=224192) is "
         "-9223372036854775808 microseconds, beyond the signed 64-bit integers", OverflowError),
    ],
    ids=["field", "nested-field", "enum-value", "unset-slot", "depth", "timedelta-too-long", "timedelta-int64-min"],
)
def test_errors_name_the_place(encode, value, options, message, cause):
    with pytest.raises(pytravix.EncodeError) as info:
        encode(value, **options)
    assert str(info.value) == message
    assert type(info.value.__cause__) is cause


def test_notes_name_the_fields():
    with pytest.raises(pytravix.EncodeError) as info:
        pytravix.dumps([Outer([Inner(1j)], Inner(0))])
    assert info.value.__cause__.__notes__ == ["when packing Inner field 'v'", "when packing list item 0",
                                             "when packing Outer field 'items'", "when packing list item 0"]


def test_a_changed_class_is_looked_at_again():
    @dataclasses.dataclass
    class Changing:
        a: int

    encoder = pytravix.Encoder()
    value = Changing(1)
    assert encoder.encode(value) == pytravix.dumps({"a": 1})
    Changing.a = property(lambda self: 99)  # now before the instance's __dict__
    assert encoder.encode(value) == pytravix.dumps({"a": 99})
    assert pytravix.dumps(value) == pytravix.dumps({"a": 99})


def test_many_classes_at_once():
    # More classes than the cache keeps: it starts again while the walk still uses the entries (each
    # class's last field is read after the classes nested in it).
    classes = [dataclasses.make_dataclass(f"C{i}", [(f"f{i}", int), ("next", object), ("tail", str)])
               for i in range(80)]
    value = None
    plain = None
    for i, cls in enumerate(classes):
        value, plain = cls(i, value, "t"), {f"f{i}": i, "next": plain, "tail": "t"}
    encoder = pytravix.Encoder()
    for _ in range(2):
        assert encoder.encode([value, value]) == pytravix.dumps([plain, plain])


class Status(enum.Enum):
    PAID = "paid"


@dataclasses.dataclass
class Order:
    id: uuid.UUID
    due: datetime.date
    price: decimal.Decimal
    status: Status
    slot: datetime.time


def test_the_format_documents_what_dumps_writes():
    text = (pathlib.Path(__file__).resolve().parent.parent / "docs" / "format.md").read_text()
    section = text[text.index("## Application types (pytravix)"):text.index("## Errors")]
    (hex_line,) = re.findall(r"^hex: (.*)$", section, re.M)
    order = Order(uuid.UUID("12345678-1234-5678-1234-567812345678"), datetime.date(2026, 12, 24),
                  decimal.Decimal("19.90"), Status.PAID,
                  datetime.time(9, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=1))))
    assert pytravix.dumps(order) == bytes.fromhex(hex_line)
