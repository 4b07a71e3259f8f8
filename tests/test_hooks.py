"""The companion's hooks: dumps/dump's `default` and loads/load/iter_load/Unpacker's `object_hook`."""

import dataclasses
import datetime
import gc
import io

import pytest

import pytravix
import travix
from streams import exact


class Foreign:
    """A type the format cannot hold."""

    def __init__(self, payload=None):
        self.payload = payload


class Moment(datetime.datetime):
    pass


@dataclasses.dataclass
class Record:
    a: int


def tagged(o):
    """A default that says what it was given."""
    return {"type": type(o).__name__, "value": o.payload if isinstance(o, Foreign) else repr(o)}


def dumps_via_file(value, **options):
    f = io.BytesIO()
    pytravix.dump(value, f, **options)
    return f.getvalue()


ENCODERS = [pytest.param(pytravix.dumps, id="dumps"), pytest.param(dumps_via_file, id="dump")]


@pytest.mark.parametrize("encode", ENCODERS)
@pytest.mark.parametrize(
    "value, expected",
    [
        (Foreign(1), {"type": "Foreign", "value": 1}),
        (1j, {"type": "complex", "value": "1j"}),
        # A subclass of datetime is not written as a datetime, a dataclass's class is not an instance.
        (Moment(2026, 1, 1), {"type": "Moment", "value": "Moment(2026, 1, 1, 0, 0)"}),
        (Record, {"type": "type", "value": repr(Record)}),
    ],
    ids=["class", "complex", "datetime-subclass", "dataclass-class"],
)
def test_default_replaces_each_value_the_format_lacks(encode, value, expected):
    data = {"k": [value, 1]}
    assert pytravix.loads(encode(data, default=tagged)) == {"k": [expected, 1]}


@pytest.mark.parametrize("encode", ENCODERS)
def test_what_default_returns_may_need_default_again(encode):
    # Nested in what it returned, and returned as such: a chain of three.
    def default(o):
        if isinstance(o, Foreign):
            return [o.payload] if not isinstance(o.payload, Foreign) else o.payload
        return "set"

    value = {"a": Foreign(Foreign(Foreign(1j)))}
    assert pytravix.loads(encode(value, default=default)) == {"a": ["set"]}


def test_default_is_not_called_for_what_the_format_holds():
    calls = []
    value = {"a": [1, 2.5, "x", b"y", None, True, (1,), {1}]}
    data = pytravix.dumps(value, default=lambda o: calls.append(o))
    assert calls == [] and data == pytravix.dumps(value)


@pytest.mark.parametrize("encode", ENCODERS)
@pytest.mark.parametrize(
    "default, message",
    [
        (lambda o: o, "Unsupported type-Foreign at ['a'][0]"),
        (lambda o: Foreign(),
         "Unsupported type-Foreign (default returned values of unsupported types 100 times in a row) at ['a'][0]"),
        (lambda o: {"x": 1j} if isinstance(o, Foreign) else o,
         "Unsupported type-complex at ['a'][0]['x']"),
    ],
    ids=["gives-it-back", "never-ends", "result-holds-unsupported"],
)
def test_default_that_gives_no_answer_is_an_encode_error(encode, default, message):
    calls = []

    def counted(o):
        calls.append(o)
        return default(o)

    with pytest.raises(pytravix.EncodeError) as info:
        encode({"a": [Foreign()]}, default=counted)
    assert str(info.value) == message
    assert 1 <= len(calls) <= 100 and isinstance(calls[0], Foreign)


def test_default_that_nests_its_value_ends_in_recursion_or_depth_errors():
    with pytest.raises(RecursionError):
        pytravix.dumps(Foreign(), default=lambda o: [o])
    with pytest.raises(pytravix.EncodeError, match="Depth exceeded maximum"):
        pytravix.dumps(Foreign(), default=lambda o: [o], max_depth=50)


class HookFailure(Exception):
    pass


@pytest.mark.parametrize("encode", ENCODERS)
@pytest.mark.parametrize("kind", [HookFailure, TypeError, ValueError], ids=["own-class", "type-error", "value-error"])
def test_what_default_raises_propagates_unchanged_with_the_place(encode, kind):
    raised = kind("no")

    def default(o):
        raise raised

    with pytest.raises(kind) as info:
        encode({"a": [0, {"price": Foreign()}]}, default=default)
    assert info.value is raised
    assert info.value.__notes__ == ["when packing dict item 'price'", "when packing list item 1",
                                    "when packing dict item 'a'"]


class Growing(datetime.tzinfo):
    """A zone whose utcoffset appends to `data`: Python code that runs while the list is written."""

    def __init__(self, data):
        self.data = data

    def utcoffset(self, dt):
        self.data.append(0)
        return datetime.timedelta(0)

    def dst(self, dt):
        return None


def grown_by_zone(data):
    data.append(datetime.datetime(2000, 1, 1, tzinfo=Growing(data)))
    return {}


def grown_by_default(data):
    data.append(Foreign())
    return {"default": lambda o: data.append(0) or 0}


@pytest.mark.parametrize("encode", ENCODERS)
@pytest.mark.parametrize("grow", [grown_by_zone, grown_by_default], ids=["tzinfo", "default"])
def test_list_grown_while_written_fails(encode, grow):
    # Its count is written already: the new items would be lost without a word.
    data = [1]
    options = grow(data)
    with pytest.raises(BaseException) as info:
        encode([data], **options)
    assert type(info.value).__name__ == "InternalFailureError"
    assert str(info.value) == "list changed size during iteration"


def test_default_none_is_no_default():
    with pytest.raises(pytravix.EncodeError, match="Unsupported type-Foreign"):
        pytravix.dumps(Foreign(), default=None)


# object_hook


def recorded():
    calls = []

    def hook(d):
        calls.append(dict(d))
        return ("hooked", len(calls))

    return calls, hook


def loads_via_load(data, **options):
    return pytravix.load(io.BytesIO(data), **options)


def loads_via_iter_load(data, **options):
    (value,) = pytravix.iter_load(io.BytesIO(data), **options)
    return value


def loads_via_unpacker(data, **options):
    unpacker = pytravix.Unpacker(**options)
    unpacker.feed(data)
    (value,) = unpacker
    return value


def loads_via_raw_file(data, tmp_path, **options):
    path = tmp_path / "record"
    path.write_bytes(data)
    with open(path, "rb", buffering=0) as f:
        return pytravix.load(f, **options)


DECODERS = [
    pytest.param(lambda data, tmp_path, **o: pytravix.loads(data, **o), id="loads"),
    pytest.param(lambda data, tmp_path, **o: loads_via_load(data, **o), id="load-bytesio"),
    pytest.param(loads_via_raw_file, id="load-descriptor"),
    pytest.param(lambda data, tmp_path, **o: loads_via_iter_load(data, **o), id="iter_load"),
    pytest.param(lambda data, tmp_path, **o: loads_via_unpacker(data, **o), id="Unpacker"),
]


@pytest.mark.parametrize("decode", DECODERS)
def test_object_hook_sees_every_dict_innermost_first(decode, tmp_path):
    calls, hook = recorded()
    data = pytravix.dumps({"a": [{"b": {}}, {"c": 1}], "d": 2})
    assert decode(data, tmp_path, object_hook=hook) == ("hooked", 4)
    assert calls == [{}, {"b": ("hooked", 1)}, {"c": 1}, {"a": [("hooked", 2), ("hooked", 3)], "d": 2}]


@pytest.mark.parametrize("decode", DECODERS)
def test_what_object_hook_raises_propagates_unchanged_with_the_place(decode, tmp_path):
    raised = ValueError("not this one")

    def hook(d):
        if "bad" in d:
            raise raised
        return d

    data = pytravix.dumps({"a": [1, {"bad": 1}]})
    with pytest.raises(ValueError) as info:
        decode(data, tmp_path, object_hook=hook)
    assert info.value is raised and not isinstance(info.value, pytravix.DecodeError)
    assert info.value.__notes__ == ["when unpacking the dict at ['a'][1]"]


@pytest.mark.parametrize(
    "value, notes",
    [
        ({"bad": 1}, None),
        ({"k": ({"bad": 1},)}, ["when unpacking the dict at ['k'][0]"]),
        ([[0, {"bad": 1}]], ["when unpacking the dict at [0][1]"]),
        ({1: {2: {"bad": 1}}}, ["when unpacking the dict at [1][2]"]),
    ],
    ids=["top", "tuple", "lists", "int-keys"],
)
def test_object_hook_failure_places(value, notes):
    def hook(d):
        if "bad" in d:
            raise HookFailure
        return d

    with pytest.raises(HookFailure) as info:
        pytravix.loads(pytravix.dumps(value), object_hook=hook)
    assert getattr(info.value, "__notes__", None) == notes


def test_object_hook_runs_only_on_a_valid_stream():
    calls, hook = recorded()
    # A whole dict, then a list whose second item is cut short: malformed after the dict.
    data = pytravix.dumps([{"a": 1}, [1, 2]])[:-1]
    with pytest.raises(pytravix.DecodeError):
        pytravix.loads(data, object_hook=hook)
    assert calls == []


def touch_every_sequence():
    """Goes through every list and tuple the collector knows of, as a memory profiler would."""
    for o in gc.get_objects():
        if type(o) in (list, tuple):
            for _ in o:
                pass
            repr(o)


@pytest.fixture
def walking_collector():
    """A gc callback that goes through every list and tuple when a collection starts. The objects made
    before the test are frozen: the collector then neither lists nor collects them, which keeps the
    walks short."""

    def walk(phase, info):
        if phase == "start":
            touch_every_sequence()

    gc.freeze()
    gc.callbacks.append(walk)
    yield
    gc.callbacks.remove(walk)
    gc.unfreeze()


@pytest.mark.parametrize("decode", DECODERS)
def test_object_hook_meets_no_list_or_tuple_being_filled(decode, tmp_path, walking_collector):
    # Lists and tuples around each dict, with items still to come after it.
    value = [[1, ({"a": [2, ({"b": 3}, 4), 5]}, [6, {"c": 7}, 8], 9)], 10, ({"d": [{}, 11]}, 12)]
    calls = []

    def hook(d):
        calls.append(d)
        touch_every_sequence()
        if len(calls) % 2:
            gc.collect()
        return d

    result = decode(pytravix.dumps(value), tmp_path, object_hook=hook)
    assert result == value
    assert len(calls) == 5
    # Every list is back in the collector's sight, so that a cycle made through it later is found.
    lists = []
    pending = [result]
    while pending:
        v = pending.pop()
        if isinstance(v, (list, tuple, dict)):
            lists += [v] if type(v) is list else []
            pending += v.values() if type(v) is dict else v
    assert len(lists) == 5 and all(gc.is_tracked(v) for v in lists)


def test_object_hook_result_may_be_a_set_member_or_key():
    data = pytravix.dumps([{"a": 1}, {"b": 2}])
    assert pytravix.loads(data, object_hook=lambda d: frozenset(d)) == [frozenset({"a"}), frozenset({"b"})]


def test_object_hook_none_is_no_hook():
    data = pytravix.dumps({"a": {}})
    assert pytravix.loads(data, object_hook=None) == {"a": {}}


# Every way of writing an empty container: the one-byte codes, which the writer uses, and the sized
# codes with a count of 0, which only other writers produce and which take another path of the reader.
EMPTY_FORMS = [
    ("list-code", b"\x05", []),
    ("tuple-code", b"\x06", ()),
    ("set-code", b"\x07", set()),
    ("dict-code", b"\x08", {}),
    ("list-count-0", b"\x0e\x00", []),
    ("tuple-count-0", b"\x0f\x00", ()),
    ("set-count-0", b"\x10\x00", set()),
    ("dict-count-0", b"\x11\x00", {}),
    ("dict-count-0-in-two-bytes", b"\x11\x80\x00", {}),
]
EMPTY_PLACES = [
    ("root", lambda item: item, lambda v: v),
    ("in-list", lambda item: b"\x51" + item, lambda v: [v]),
    ("in-tuple", lambda item: b"\x0f\x01" + item, lambda v: (v,)),
    ("dict-value", lambda item: b"\x11\x01\x29k" + item, lambda v: {"k": v}),
]
EMPTY_STREAMS = [
    pytest.param(b"\x01" + put(item), wrap(value), id=f"{form}-{place}")
    for place, put, wrap in EMPTY_PLACES
    for form, item, value in EMPTY_FORMS
]


def hooked(v):
    """The value as object_hook=lambda d: ("hooked", d) gives it."""
    if type(v) is dict:
        return ("hooked", {k: hooked(x) for k, x in v.items()})
    if type(v) in (list, tuple):
        return type(v)(hooked(x) for x in v)
    return v


@pytest.mark.parametrize("decode", DECODERS)
@pytest.mark.parametrize("data, value", EMPTY_STREAMS)
def test_empty_containers_in_every_form_and_object_hook_sees_each_dict(decode, data, value, tmp_path):
    assert exact(decode(data, tmp_path)) == exact(value)
    assert exact(decode(data, tmp_path, object_hook=lambda d: ("hooked", d))) == exact(hooked(value))


@pytest.mark.parametrize("data, value", EMPTY_STREAMS)
def test_unpack_reads_empty_containers_in_every_form(data, value):
    got, end = travix.unpack(data, 1, 0)
    assert (exact(got), end) == (exact(value), len(data))
