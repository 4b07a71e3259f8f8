import array
import bz2
import datetime
import gzip
import io
import lzma
import os
import tarfile
import threading
import zoneinfo

import pytest

import pytravix
import travix
from streams import exact, varint

ZURICH = zoneinfo.ZoneInfo("Europe/Zurich")


class Offset(datetime.tzinfo):
    """A tzinfo written in Python whose utcoffset runs the caller's code (and may fail in it)."""

    def __init__(self, result):
        self.result = result

    def utcoffset(self, dt):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


@pytest.mark.parametrize(
    "value",
    [
        None, True, 0, -(2**63) + 1, 2**63 - 1, "", "zürich", b"\x00\xff",
        0.1, 1e300, float("inf"), float("nan"), 1234567890.123456,
        # Scaled as an integer, this float only reads back exactly with a limit of at most 2**51.
        4503599627370495.5,
        [1, (2, 3), {"k": [None]}], {1: "a", (1, "b"): b"c", None: 2.5},
        datetime.datetime(2026, 12, 15, 6, 30, 1, 250000, tzinfo=ZURICH),
        datetime.datetime(2026, 12, 15, tzinfo=datetime.timezone(datetime.timedelta(hours=-3))),
        {"text": "long text " * 100},
    ],
    ids=["none", "bool", "zero", "int-min", "int-max", "empty-str", "str", "bytes", "0.1", "1e300", "inf",
         "nan", "six-decimals", "beyond-2**51", "nested", "keys", "zoned", "offset", "long-text"],
)
def test_defaults_round_trip_exactly(value):
    assert exact(pytravix.loads(pytravix.dumps(value))) == exact(value)


def test_sets_round_trip():
    value = {"s": {1, "a", (2, b"x")}}
    assert pytravix.loads(pytravix.dumps(value)) == value


def test_defaults_are_the_documented_options():
    value = {"f": 0.25, "text": "x" * 400, "n": [[1]]}
    assert pytravix.dumps(value) == travix.pack(value, 1, 0, 2.0**51, 0)
    assert pytravix.dumps(value, float_limit=0, string_length_limit=20, max_depth=4, protocol_version=7) \
        == travix.pack(value, 7, 4, 0.0, 20)
    with pytest.raises(TypeError):
        pytravix.dumps(value, 2.0**51)  # options are keyword-only


@pytest.mark.parametrize(
    "value, options, cause",
    [
        (object(), {}, AttributeError("Unsupported type-object")),
        (datetime.time(tzinfo=ZURICH), {}, AttributeError("Unsupported type-time")),
        ([1j], {}, AttributeError("Unsupported type-complex")),
        (2**64, {}, OverflowError),
        (-(2**63), {}, OverflowError("[MIN] Integer is out of bounds")),
        ({"k": "\ud800"}, {}, UnicodeEncodeError),
        ([[1]], {"max_depth": 1}, ValueError("Depth exceeded maximum")),
        (datetime.datetime(2020, 1, 1, tzinfo=Offset(5)), {}, TypeError),
        (datetime.datetime(1, 1, 1), {}, ValueError),
        (datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=datetime.UTC), {}, OverflowError(
            "date-time out of range: datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=datetime.timezone.utc)"
            " is stored as the timestamp 253402300800.0, which cannot be read back: year must be in 1..9999, not 10000")),
    ],
    ids=["object", "time-in-a-zone", "complex", "beyond-64-bits", "int64-min", "surrogate", "depth",
         "offset-not-timedelta", "timestamp-out-of-range", "not-read-back"],
)
def test_encode_error(value, options, cause):
    with pytest.raises(pytravix.EncodeError) as info:
        pytravix.dumps(value, **options)
    original = info.value.__cause__
    expected = cause if isinstance(cause, type) else type(cause)
    assert type(original) is expected
    if not isinstance(cause, type):
        assert str(original) == str(cause)
    assert str(info.value).startswith(str(original))
    assert isinstance(info.value, TypeError)
    with pytest.raises(pytravix.EncodeError):
        pytravix.dump(value, io.BytesIO(), **options)


class FailingWriter:
    def write(self, data):
        raise ValueError("disk on fire")


def closed_file():
    f = io.BytesIO()
    f.close()
    return f


def self_containing():
    v = []
    v.append(v)
    return v


@pytest.mark.parametrize(
    "call, exc, message",
    [
        # Exceptions from the caller's code keep their type, even where it is one the encoder uses.
        (lambda: pytravix.dumps(datetime.datetime(2020, 1, 1, tzinfo=Offset(ValueError("tz")))),
         ValueError, "tz"),
        (lambda: pytravix.dumps(datetime.datetime(2020, 1, 1, tzinfo=Offset(OverflowError("tz")))),
         OverflowError, "tz"),
        (lambda: pytravix.dump([1], FailingWriter()), ValueError, "disk on fire"),
        (lambda: pytravix.dump([1], closed_file()), ValueError, "I/O operation on closed file."),
        (lambda: pytravix.dump([1], io.StringIO()), TypeError, None),
        (lambda: pytravix.dumps(self_containing()), RecursionError, None),
        (lambda: pytravix.dumps(1, float_limit="high"), TypeError, None),
        (lambda: pytravix.dumps(1, protocol_version=256), OverflowError, None),
        (lambda: pytravix.loads(pytravix.dumps(1), max_depth=2**40), OverflowError, None),
        (lambda: pytravix.loads("not bytes"), TypeError, "a bytes-like object is required, not 'str'"),
    ],
    ids=["tzinfo-valueerror", "tzinfo-overflow", "writer", "closed-file", "text-file", "recursion",
         "option-type", "option-range", "loads-option", "loads-str"],
)
def test_errors_that_propagate_unchanged(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert not isinstance(info.value, (pytravix.EncodeError, pytravix.DecodeError))
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "value, max_depth, place",
    [
        ({"a": [[[1]]]}, 2, "['a'][0]"),
        ([1], 1, "[0]"),
        ({"k": {"x": 1}}, 2, "['k']['x']"),
        ({"k": {(5,): 1}}, 2, "['k'][(5,)]"),
        ([{2}], 2, "[0]<set member 0>"),
        ((1, [2]), 2, "[1][0]"),
    ],
    ids=["dict-and-lists", "top", "str-key", "tuple-key", "set", "tuple"],
)
@pytest.mark.parametrize("default", [None, str], ids=["", "default"])
def test_depth_error_names_the_first_value_beyond_the_limit(value, max_depth, place, default):
    for dump in (pytravix.dumps, lambda v, **kw: pytravix.dump(v, io.BytesIO(), **kw)):
        with pytest.raises(pytravix.EncodeError) as info:
            dump(value, max_depth=max_depth, default=default)
        assert str(info.value) == f"Depth exceeded maximum at {place}"
        # travix's own error: no place, no notes.
        assert str(info.value.__cause__) == "Depth exceeded maximum"
        assert not hasattr(info.value.__cause__, "__notes__")


@pytest.mark.parametrize(
    "call",
    [
        lambda: pytravix.dumps([1], max_depth=-1),
        lambda: pytravix.dump([1], io.BytesIO(), max_depth=-1),
        lambda: pytravix.loads(pytravix.dumps([1]), max_depth=-1),
        lambda: pytravix.load(io.BytesIO(pytravix.dumps([1])), max_depth=-1),
        lambda: pytravix.Unpacker(max_depth=-1),
        lambda: next(pytravix.iter_load(io.BytesIO(pytravix.dumps([1])), max_depth=-1)),
    ],
    ids=["dumps", "dump", "loads", "load", "Unpacker", "iter_load"],
)
def test_a_negative_max_depth_is_refused(call):
    # travix reads it as no limit; the companion says what it takes rather than guess.
    with pytest.raises(ValueError) as info:
        call()
    assert type(info.value) is ValueError
    assert str(info.value) == "max_depth must be 0 (no limit) or more, not -1"
    assert info.value.__notes__ == ["while processing 'max_depth'"]


def test_self_containing_value_with_depth_limit_is_an_encode_error():
    with pytest.raises(pytravix.EncodeError, match="Depth exceeded maximum"):
        pytravix.dumps(self_containing(), max_depth=100)


def corrupt_deflate():
    data = bytearray(pytravix.dumps(["x" * 300], string_length_limit=16))
    data[8] ^= 0xFF
    data[9] ^= 0x55
    return bytes(data)


ZONED = pytravix.dumps(datetime.datetime(2020, 1, 1, tzinfo=ZURICH))
UTC_2020 = pytravix.dumps(datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc))

MALFORMED = [
    (b"", ValueError, "[DATA]"),
    (b"\x01", ValueError, "[DATA]"),
    (pytravix.dumps("abc")[:-1], ValueError, "[STRING]"),
    (pytravix.dumps([1]) + b"\x00", ValueError, "[UNPARSED]"),
    (b"\x01*\xff\xfe", UnicodeDecodeError, "invalid utf-8"),
    (corrupt_deflate(), OSError, "corrupt deflate stream"),
    (b"\x01\x11\x01\x51==", TypeError, "unhashable"),  # {[1]: 1}
    (b"\x01\x10\x01\x51=", TypeError, "unhashable"),  # {[1]}
    (ZONED.replace(b"Zurich", b"Zurixx"), zoneinfo.ZoneInfoNotFoundError, "Europe/Zurixx"),
    (UTC_2020.replace(b"\x80\xc2\xaf\xf0\x05", varint(2**40)), ValueError, "year"),
    (UTC_2020.replace(b"\x80\xc2\xaf\xf0\x05", varint(2**63 - 1)), OverflowError, "timestamp"),
]
MALFORMED_IDS = ["empty", "no-item", "truncated", "trailing", "utf-8", "deflate", "unhashable-key",
                 "unhashable-member", "unknown-zone", "year", "timestamp"]


@pytest.mark.parametrize("data, cause, text", MALFORMED, ids=MALFORMED_IDS)
def test_decode_error(data, cause, text, tmp_path):
    with pytest.raises(pytravix.DecodeError) as info:
        pytravix.loads(data)
    assert type(info.value.__cause__) is cause
    assert text in str(info.value)
    assert isinstance(info.value, ValueError)
    # The same from a file, but where the file's end is a record's end (test_records.py).
    if data == b"" or text == "[UNPARSED]":
        return
    path = tmp_path / "s"
    path.write_bytes(data)
    with open(path, "rb") as f, pytest.raises(pytravix.DecodeError) as info:
        pytravix.load(f)
    assert type(info.value.__cause__) is cause


@pytest.mark.parametrize(
    "data, words",
    [
        (b"", "empty input: there is no stream to read: [DATA] Data corrupted at offset 1"),
        (b"\x01", "truncated: the data ends inside the stream, 1 byte into it: [DATA] Data corrupted at offset 1"),
        (pytravix.dumps([1, 2])[:-1], "truncated: the data ends inside the stream, 3 bytes into it: "
         "[DATA] Data corrupted at offset 3"),
        (pytravix.dumps("abc")[:-1], "truncated: the data ends inside the stream, 4 bytes into it: "
         "[STRING] Not enough bytes, need 3, but have only 2 bytes left"),
        (pytravix.dumps(300)[:-1], "truncated: the data ends inside the stream, 3 bytes into it: "
         "[END] Nothing to read at offset: 3"),
        (b"\x01\x52\x09\xff", "unknown type byte 0xff at offset 3: [TAG] Unknown tag 255"),
        (b"\x01\x4f\x09", "unknown type byte 0x4f at offset 1: [TAG] Unknown tag 79"),
        # Faults that more bytes cannot mend keep the reader's words alone.
        (b"\x01\x0a" + b"\xff" * 9 + b"\x81", "[END] Int is too long or data corrupted, offset: 12"),
        (b"\x01\x27\x00", "[CACHE] Unexpected integer cache fail: nothing at index 0"),
    ],
    ids=["empty", "protocol-byte-only", "list-cut", "string-cut", "varint-cut", "unknown-tag", "unknown-tag-first",
         "varint-too-long", "cache-miss"],
)
def test_decode_error_in_plain_words(data, words):
    with pytest.raises(pytravix.DecodeError) as info:
        pytravix.loads(data)
    assert str(info.value) == words
    # The reader's message stays whole at the end, for those who match on it.
    assert type(info.value.__cause__) is ValueError
    assert words.endswith(str(info.value.__cause__))


def test_decode_error_keeps_the_message_but_its_line_feed():
    data = pytravix.dumps([1]) + b"\x00"
    with pytest.raises(pytravix.DecodeError) as info:
        pytravix.loads(data)
    assert str(info.value.__cause__).endswith("\n")
    assert str(info.value) == str(info.value.__cause__)[:-1]


@pytest.mark.parametrize(
    "value, place",
    [
        ({"a": [0, {"price": 1j}]}, " at ['a'][1]['price']"),
        ([(1, [2, 1j])], " at [0][1][1]"),
        ({1j: 1}, " at <key 1j>"),
        ({(1, 1j): 1}, " at <key (1, 1j)>[1]"),
        ({"k": {1j}}, " at ['k']<set member 0>"),
        ({"zone": datetime.datetime(2020, 1, 1, tzinfo=Offset(datetime.timedelta(0))), "x": 1j},
         " at <dict entry 1>"),
        (1j, ""),
    ],
    ids=["dicts-and-lists", "tuple", "key", "inside-a-key", "set-member", "entry-after-python-code", "top"],
)
def test_encode_error_names_the_place(value, place):
    with pytest.raises(pytravix.EncodeError) as info:
        pytravix.dumps(value)
    assert str(info.value) == "Unsupported type-complex" + place
    assert str(info.value.__cause__) == "Unsupported type-complex"  # the original, with its notes


@pytest.mark.parametrize(
    "data, message",
    [
        (pytravix.dumps([1]) + pytravix.dumps("a"), "[UNPARSED] a second record follows the first at offset 3 "
         "(3 more bytes): loads takes one record; read records one by one with load, iter_load or Unpacker"),
        (pytravix.dumps([1]) + pytravix.dumps("a") + b"\xff", "[UNPARSED] a second record follows the first "
         "at offset 3 (4 more bytes): loads takes one record; read records one by one with load, iter_load or "
         "Unpacker"),
        (pytravix.dumps([1]) + pytravix.dumps("abc")[:-1], "[UNPARSED] Corrupt data, finished at offset 3, but "
         "still have 4 bytes unparsed, total data length 7"),
        (pytravix.dumps([1]) + b"\x01\xff", "[UNPARSED] Corrupt data, finished at offset 3, but still have 2 "
         "bytes unparsed, total data length 5"),
    ],
    ids=["second-record", "second-record-and-more", "record-cut-short", "not-a-record"],
)
def test_trailing_bytes_say_what_they_are(data, message):
    with pytest.raises(pytravix.DecodeError) as info:
        pytravix.loads(data)
    assert str(info.value) == message
    assert str(info.value.__cause__).startswith("[UNPARSED] Corrupt data")


def test_max_depth_when_reading():
    data = pytravix.dumps([[[1]]])
    assert pytravix.loads(data, max_depth=4) == [[[1]]]  # the innermost int is level 4
    with pytest.raises(pytravix.DecodeError, match=r"\[DEPTH\]"):
        pytravix.loads(data, max_depth=3)


VALUE = {"id": 7, "tags": ("a", "b"), "when": datetime.datetime(2026, 1, 1, tzinfo=ZURICH)}
STREAM = pytravix.dumps(VALUE)


@pytest.mark.parametrize(
    "make",
    [
        lambda: STREAM,
        lambda: bytearray(STREAM),
        lambda: memoryview(STREAM),
        lambda: memoryview(b"".join(bytes([b, 0]) for b in STREAM))[::2],  # strided view
        lambda: array.array("B", STREAM),
        lambda: memoryview(STREAM).cast("B", (1, len(STREAM))),  # two-dimensional
    ],
    ids=["bytes", "bytearray", "memoryview", "strided", "array", "2d"],
)
def test_loads_accepts_any_buffer(make):
    assert pytravix.loads(make()) == VALUE


class ChunkRecorder:
    """A writer in the style of many wrappers: it returns None from write()."""

    def __init__(self):
        self.chunks = []
        self.flushed = 0

    def write(self, data):
        self.chunks.append(bytes(data))

    def flush(self):
        self.flushed += 1


def test_dump_writes_the_dumps_bytes_in_chunks():
    value = [str(i) * 20 for i in range(2000)]
    out = ChunkRecorder()
    pytravix.dump(value, out)
    assert b"".join(out.chunks) == pytravix.dumps(value)
    assert len(out.chunks) > 1 and out.flushed == 1


def test_load_from_regular_file_starts_at_the_position_and_reads_to_the_end(tmp_path):
    path = tmp_path / "s"
    with open(path, "wb") as f:
        f.write(b"header")
        pytravix.dump(VALUE, f)
    with open(path, "rb") as f:
        assert f.read(6) == b"header"
        assert pytravix.load(f) == VALUE
        assert f.tell() == os.path.getsize(path)
    with open(path, "rb", buffering=0) as f:
        f.seek(6)
        assert pytravix.load(f) == VALUE


def test_load_from_pipe_and_bytesio():
    assert pytravix.load(io.BytesIO(STREAM)) == VALUE
    big = ["y" * 1000] * 200  # larger than a pipe's buffer
    data = pytravix.dumps(big)
    r, w = os.pipe()
    writer = threading.Thread(target=lambda: (os.write(w, data), os.close(w)))
    writer.start()
    with open(r, "rb") as f:
        assert pytravix.load(f) == big
    writer.join()


def test_load_refuses_text_files(tmp_path):
    path = tmp_path / "s"
    path.write_bytes(STREAM)
    with open(path, encoding="latin-1") as f, pytest.raises(TypeError, match="binary file"):
        pytravix.load(f)


@pytest.mark.parametrize(
    "buffering, message",
    [(0, r"\(os error \d+\)$"), (-1, "^read$")],
    ids=["raw-through-descriptor", "buffered-writer-through-read"],
)
def test_load_propagates_os_failures(tmp_path, buffering, message):
    path = tmp_path / "s"
    with open(path, "wb", buffering=buffering) as f:  # a regular file opened for writing only
        f.write(STREAM)
        f.seek(0)
        with pytest.raises(OSError, match=message) as info:
            pytravix.load(f)
        assert not isinstance(info.value, pytravix.DecodeError)


def tar_member(path, data):
    with tarfile.open(path, "w") as tar:
        info = tarfile.TarInfo("member")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return tarfile.open(path).extractfile("member")


def wrapped(module):
    def open_it(path, data):
        with module.open(path, "wb") as f:
            f.write(data)
        return module.open(path, "rb")

    return open_it


class ReadsItsOwnWay(io.BufferedReader):
    """A buffered file over a real descriptor whose read() gives other bytes than the descriptor."""

    def __init__(self, raw):
        super().__init__(raw)
        self.own = io.BytesIO(STREAM)

    def read(self, size=-1):
        return self.own.read(size)


def own_way(path, data):
    path.write_bytes(b"not a stream at all")
    return ReadsItsOwnWay(io.FileIO(path))


@pytest.mark.parametrize(
    "opener",
    [wrapped(gzip), wrapped(bz2), wrapped(lzma), tar_member, own_way],
    ids=["gzip", "bz2", "lzma", "tar-member", "buffered-subclass"],
)
def test_load_reads_through_read_where_the_descriptor_holds_other_bytes(tmp_path, opener):
    # Each has a fileno() of a regular file (or one that raises), whose bytes are not the stream.
    with opener(tmp_path / "f", STREAM) as f:
        assert pytravix.load(f) == VALUE


def test_dump_to_a_raw_file_that_would_block_raises_what_was_written():
    value = ["z" * 1000] * 2000
    r, w = os.pipe()
    os.set_blocking(w, False)
    try:
        with open(w, "wb", buffering=0, closefd=False) as raw, pytest.raises(BlockingIOError) as info:
            pytravix.dump(value, raw)
        os.close(w)
        with open(r, "rb", closefd=False) as f:
            received = f.read()
    finally:
        os.close(r)
    assert info.value.characters_written == len(received) > 0
    assert pytravix.dumps(value).startswith(received)


class Counting:
    """A writer whose write() returns what it is told to."""

    def __init__(self, result):
        self.result = result

    def write(self, data):
        return self.result(data)


@pytest.mark.parametrize(
    "result, shown",
    [(lambda d: -1, "-1"), (lambda d: len(d) + 1, None), (lambda d: 2**70, str(2**70)),
     (lambda d: "3", "'3'"), (lambda d: 2.0, "2.0")],
    ids=["negative", "more-than-given", "huge", "text", "float"],
)
def test_a_count_that_is_no_count_is_the_files_failure(result, shown):
    with pytest.raises(OSError) as info:
        pytravix.dump([1, 2, 3], Counting(result))
    assert not isinstance(info.value, pytravix.EncodeError)
    assert str(info.value).startswith(f"write() returned {shown or ''}")
    assert "expected a number of bytes written between 0 and " in str(info.value)


def test_a_writer_that_takes_three_bytes_at_a_time_gets_them_all():
    chunks = []
    pytravix.dump(VALUE, Counting(lambda d: chunks.append(bytes(d[:3])) or min(3, len(d))))
    assert b"".join(chunks) == STREAM


# The functions of the private extension bind their arguments as the Python functions they replaced
# did: the same signatures, and the interpreter's own messages for calls that do not fit.
def dumps(obj, *, float_limit=2**51, string_length_limit=0, max_depth=0, protocol_version=1, default=None): ...
def dump(obj, fp, *, float_limit=2**51, string_length_limit=0, max_depth=0, protocol_version=1,
         default=None): ...
def loads(data, *, max_depth=0, object_hook=None, type=None, forbid_unknown_fields=False): ...
def load(fp, *, max_depth=0, object_hook=None, type=None, forbid_unknown_fields=False): ...


@pytest.mark.parametrize("python", [dumps, dump, loads, load], ids=lambda f: f.__name__)
def test_signatures_are_those_of_python_functions(python):
    import inspect

    assert inspect.signature(getattr(pytravix, python.__name__)) == inspect.signature(python)
    assert getattr(pytravix, python.__name__).__doc__.startswith(("Return ", "Write "))


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("dumps", (), {}),
        ("dumps", (1, 2), {}),
        ("dumps", (1, 2), {"max_depth": 1}),
        ("dumps", (1,), {"obj": 1}),
        ("dumps", (1,), {"maxdepth": 1}),
        ("dumps", (1,), {"MAX_DEPTH": 1}),
        ("loads", (b"",), {"hook": 1}),
        ("loads", (b"",), {"object_hooks": 1}),
        ("dump", (1,), {}),
        ("dump", (), {"max_depth": 0}),
        ("dump", (1, 2, 3), {}),
        ("loads", (), {"data": b"", "object_hook": None, "spam": 1}),
        ("load", (1, 2, 3), {"max_depth": 0, "object_hook": None}),
    ],
    ids=["none", "too-many", "too-many-and-keyword-only", "twice", "unknown-keyword", "unknown-case",
         "unknown-far", "unknown-plural", "missing-fp",
         "missing-both", "three", "unknown-after-known", "too-many-with-two-keyword-only"],
)
def test_binding_errors_read_as_the_interpreters(name, args, kwargs):
    with pytest.raises(TypeError) as python:
        globals()[name](*args, **kwargs)
    with pytest.raises(TypeError) as ours:
        getattr(pytravix, name)(*args, **kwargs)
    assert str(ours.value) == str(python.value)
