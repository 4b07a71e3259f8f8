"""Records: streams written one after another, read back one by one from files (load, iter_load) and
from bytes that arrive in pieces (Unpacker), over files, pipes and a socket pair."""

import datetime
import gzip
import io
import os
import socket
import sys
import threading
import zlib
import zoneinfo

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import faults
import pytravix
from streams import compressed, text_item

ZURICH = zoneinfo.ZoneInfo("Europe/Zurich")

# Records that fill the caches (a reference in a later record must not see an earlier record's
# entries), nest, compress, and hold a date-time.
RECORDS = [
    {"id": 1, "name": "alpha", "score": 0.5},
    [],
    "x" * 300,
    {"id": 2, "name": "alpha", "when": datetime.datetime(2026, 1, 1, tzinfo=ZURICH)},
    [[1, 2], (3, (4, {5: None})), b"\x00\xff"],
    12345678901,
]
OPTIONS = [{}, {}, {"string_length_limit": 16}, {}, {}, {}]
STREAMS = [pytravix.dumps(r, **o) for r, o in zip(RECORDS, OPTIONS)]
DATA = b"".join(STREAMS)
ENDS = [sum(map(len, STREAMS[: i + 1])) for i in range(len(STREAMS))]


def raw_file(tmp_path, data):
    (tmp_path / "r").write_bytes(data)
    return open(tmp_path / "r", "rb", buffering=0)


def buffered_file(tmp_path, data):
    (tmp_path / "r").write_bytes(data)
    return open(tmp_path / "r", "rb", buffering=16)  # smaller than most records


def gzip_file(tmp_path, data):
    with gzip.open(tmp_path / "r.gz", "wb") as f:
        f.write(data)
    return gzip.open(tmp_path / "r.gz", "rb")


def pipe(buffering):
    def open_pipe(tmp_path, data):
        r, w = os.pipe()
        writer = threading.Thread(target=lambda: (os.write(w, data), os.close(w)), daemon=True)
        writer.start()
        return open(r, "rb", buffering=buffering)

    return open_pipe


OPENERS = [raw_file, buffered_file, lambda tmp_path, data: io.BytesIO(data), gzip_file, pipe(-1), pipe(0)]
OPENER_IDS = ["raw-file", "buffered-file", "bytesio", "gzip", "pipe", "raw-pipe"]


@pytest.mark.parametrize("opener", OPENERS, ids=OPENER_IDS)
def test_load_gives_one_record_per_call_then_eof(opener, tmp_path):
    with opener(tmp_path, DATA) as f:
        for record, end in zip(RECORDS, ENDS):
            assert pytravix.load(f) == record
            if f.seekable():
                assert f.tell() == end
        with pytest.raises(EOFError):
            pytravix.load(f)
        with pytest.raises(EOFError):
            pytravix.load(f)


@pytest.mark.parametrize("opener", OPENERS, ids=OPENER_IDS)
def test_iter_load_gives_every_record(opener, tmp_path):
    with opener(tmp_path, DATA) as f:
        assert list(pytravix.iter_load(f)) == RECORDS
        if f.seekable():
            assert f.tell() == len(DATA)


def test_iter_load_leaves_a_seekable_file_after_the_last_record_given(tmp_path):
    with buffered_file(tmp_path, DATA) as f:
        records = pytravix.iter_load(f)
        assert next(records) == RECORDS[0]
        assert next(records) == RECORDS[1]
        records.close()
        assert f.tell() == ENDS[1]
        assert pytravix.load(f) == RECORDS[2]


CUT = len(DATA) - 3


@pytest.mark.parametrize("opener", OPENERS, ids=OPENER_IDS)
def test_a_record_cut_short_by_the_end_of_the_file(opener, tmp_path):
    with opener(tmp_path, DATA[:CUT]) as f:
        for record in RECORDS[:-1]:
            assert pytravix.load(f) == record
        with pytest.raises(pytravix.DecodeError) as info:
            pytravix.load(f)
        # The offsets count from the record's first byte, whichever way the file is read.
        assert str(info.value) == (
            "the file ends inside a record, 4 bytes into it: [END] Nothing to read at offset: 4"
        )
        assert type(info.value.__cause__) is ValueError
        if isinstance(f, io.FileIO) and f.seekable():
            assert f.tell() == ENDS[-2]  # the record can be read again once it is whole
    with opener(tmp_path, DATA[:CUT]) as f, pytest.raises(pytravix.DecodeError, match="4 bytes into it"):
        list(pytravix.iter_load(f))


@pytest.mark.parametrize("opener", OPENERS, ids=OPENER_IDS)
def test_a_malformed_record_is_a_decode_error(opener, tmp_path):
    with opener(tmp_path, STREAMS[0] + b"\x01\xff" + STREAMS[1]) as f:
        assert pytravix.load(f) == RECORDS[0]
        with pytest.raises(pytravix.DecodeError,
                           match=r"^unknown type byte 0xff at offset 1: \[TAG\] Unknown tag 255$"):
            pytravix.load(f)


def test_load_from_a_socket_waits_for_no_more_than_the_record():
    a, b = socket.socketpair()
    with a, b, b.makefile("rb") as f:
        b.settimeout(10)  # a load that waited for the next record would fail instead of hanging
        a.sendall(STREAMS[0] + STREAMS[1][:1])
        assert pytravix.load(f) == RECORDS[0]
        a.sendall(STREAMS[1][1:] + STREAMS[2])
        assert pytravix.load(f) == RECORDS[1]
        assert pytravix.load(f) == RECORDS[2]
        a.shutdown(socket.SHUT_WR)
        with pytest.raises(EOFError):
            pytravix.load(f)


def test_unpacker_over_a_socket_gives_each_record_as_its_last_byte_arrives():
    a, b = socket.socketpair()
    with a, b:
        b.settimeout(10)
        unpacker = pytravix.Unpacker()
        got = []
        for k, stream in enumerate(STREAMS):
            a.sendall(stream[:-1])
            while unpacker.pending < len(stream) - 1:
                unpacker.feed(b.recv(65536))
            assert list(unpacker) == []
            a.sendall(stream[-1:])
            unpacker.feed(b.recv(65536))
            got += list(unpacker)
            assert got == RECORDS[: k + 1]
        assert unpacker.pending == 0
        unpacker.finish()


def test_unpacker_takes_the_records_split_at_every_byte():
    for cut in range(len(DATA) + 1):
        unpacker = pytravix.Unpacker()
        unpacker.feed(DATA[:cut])
        first = list(unpacker)
        assert first == RECORDS[: sum(end <= cut for end in ENDS)], cut
        unpacker.feed(DATA[cut:])
        assert first + list(unpacker) == RECORDS, cut
        unpacker.finish()


def test_load_from_a_pipe_split_at_every_byte():
    for cut in range(1, len(DATA)):
        r, w = os.pipe()
        gate = threading.Event()

        def write(cut=cut, w=w, gate=gate):
            os.write(w, DATA[:cut])
            gate.wait()
            os.write(w, DATA[cut:])
            os.close(w)

        writer = threading.Thread(target=write, daemon=True)
        writer.start()
        with open(r, "rb") as f:
            # The records whole before the cut come before the rest is written.
            done = sum(end <= cut for end in ENDS)
            assert [pytravix.load(f) for _ in range(done)] == RECORDS[:done], cut
            gate.set()
            assert list(pytravix.iter_load(f)) == RECORDS[done:], cut
        writer.join()


def test_unpacker_tells_incomplete_from_malformed():
    unpacker = pytravix.Unpacker()
    # A text of a million bytes announced: incomplete, whatever is still to come.
    unpacker.feed(b"\x01\x0d\xc0\x84\x3d" + b"a" * 1000)
    assert list(unpacker) == [] and unpacker.pending == 1005
    with pytest.raises(pytravix.DecodeError, match="^the input ends inside a record, 1005 bytes into it: "):
        unpacker.finish()
    # A record cut short after one returned: what is said is about the record's own bytes.
    long = pytravix.dumps("y" * 300)  # longer than the record before it, which then stays buffered
    unpacker = pytravix.Unpacker()
    unpacker.feed(STREAMS[0] + long[:-1])
    assert list(unpacker) == [RECORDS[0]]
    with pytest.raises(pytravix.DecodeError, match=rf"^the input ends inside a record, {len(long) - 1} "
                       r"bytes into it: \[STRING\] Not enough bytes"):
        unpacker.finish()
    # An unknown tag inside a list that still expects items: malformed at once.
    unpacker = pytravix.Unpacker()
    unpacker.feed(STREAMS[0] + b"\x01\x0e\x05\x01\xff")
    assert next(unpacker) == RECORDS[0]
    for _ in range(2):  # and it stays so
        with pytest.raises(pytravix.DecodeError,
                           match=r"^unknown type byte 0xff at offset 4: \[TAG\] Unknown tag 255$") as info:
            next(unpacker)
        assert type(info.value.__cause__) is ValueError


def test_unpacker_skips_a_record_that_cannot_be_built():
    unpacker = pytravix.Unpacker()
    unpacker.feed(b"\x01\x11\x01\x51==" + STREAMS[0])  # {[1]: 1}
    with pytest.raises(pytravix.DecodeError, match="unhashable"):
        next(unpacker)
    assert list(unpacker) == [RECORDS[0]]


def test_unpacker_buffer_is_reclaimed():
    unpacker = pytravix.Unpacker()
    empty = sys.getsizeof(unpacker)
    for _ in range(1000):
        unpacker.feed(STREAMS[2])
        assert next(unpacker) == RECORDS[2]
    assert sys.getsizeof(unpacker) - empty < 4 * len(STREAMS[2])


def test_max_depth_applies_to_each_record(tmp_path):
    data = pytravix.dumps([[1]]) + pytravix.dumps([[[1]]])
    with raw_file(tmp_path, data) as f:
        assert pytravix.load(f, max_depth=3) == [[1]]
        with pytest.raises(pytravix.DecodeError, match=r"\[DEPTH\]"):
            pytravix.load(f, max_depth=3)
    unpacker = pytravix.Unpacker(max_depth=3)
    unpacker.feed(data)
    assert next(unpacker) == [[1]]
    with pytest.raises(pytravix.DecodeError, match=r"\[DEPTH\]"):
        next(unpacker)


def containers(inner):
    return (st.lists(inner, max_size=4) | st.tuples(inner, inner)
            | st.dictionaries(st.text(max_size=8), inner, max_size=4))


values = st.recursive(
    st.none() | st.booleans() | st.integers(-(2**63) + 1, 2**63 - 1) | st.floats(allow_nan=False)
    | st.text(max_size=40) | st.binary(max_size=20),
    containers,
    max_leaves=12,
)


@settings(max_examples=60, deadline=None)
@given(records=st.lists(st.tuples(values, st.sampled_from([0, 16])), max_size=8), data=st.data())
def test_dump_then_load_round_trips_random_records(records, data, tmp_path_factory):
    path = tmp_path_factory.mktemp("records") / "r"
    with open(path, "wb") as f:
        for value, limit in records:
            pytravix.dump(value, f, string_length_limit=limit)
    expected = [value for value, _ in records]
    with open(path, "rb", buffering=0) as f:
        got = []
        while True:
            try:
                got.append(pytravix.load(f))
            except EOFError:
                break
    assert got == expected
    # And fed in random pieces.
    stream = path.read_bytes()
    unpacker = pytravix.Unpacker()
    got = []
    at = 0
    while at < len(stream):
        step = data.draw(st.integers(1, max(1, len(stream) - at)))
        unpacker.feed(stream[at : at + step])
        got += list(unpacker)
        at += step
    unpacker.finish()
    assert got == expected


# UTF-8 that the framer's fast check must refuse as the decoder does: each bound of the valid forms,
# crossed. That check takes a short ASCII text whole, then goes word by word through ASCII and
# sequence by sequence through the rest: each form is placed where each of those meets it.
INVALID_UTF8 = [
    b"\xc0\x80", b"\xc1\xbf",  # overlong two-byte forms
    b"\xe0\x80\x80", b"\xe0\x9f\xbf",  # overlong three-byte forms
    b"\xed\xa0\x80", b"\xed\xbf\xbf",  # surrogates
    b"\xf0\x80\x80\x80", b"\xf0\x8f\xbf\xbf",  # overlong four-byte forms
    b"\xf4\x90\x80\x80", b"\xf4\xbf\xbf\xbf",  # above U+10FFFF
    b"\xf5\x80\x80\x80", b"\xf8", b"\xff",  # no lead byte
    b"\x80", b"\xbf",  # a continuation with nothing to continue
    b"\xc2\x7f", b"\xc2\xc0", b"\xe1\x80\xc0", b"\xf1\x80\x80\xc0",  # a sequence broken off
    b"\xe3\x81", b"\xf0\x9f\x98",  # a sequence cut short, by the text's end or by ASCII
]
PLACES = {
    "alone": lambda t: t,
    "first-of-long": lambda t: t + b"a" * 20,
    "after-a-word": lambda t: b"a" * 8 + t + b"a" * 8,
    "inside-a-word": lambda t: b"a" * 13 + t + b"a" * 11,
    "after-sequences": lambda t: "é€😀".encode() + t + b"a",
    "last": lambda t: b"a" * 24 + t,
}
# What comes after the bad record: a record that reads well.
AFTER = pytravix.dumps({"id": 3, "name": "beta"})


def text_record(text, form):
    """The record [text, 1] (the text written in full or compressed), and the offset of the byte that
    completes the text's item."""
    item = text_item(text) if form == "plain" else compressed(zlib.compress(text))
    return b"\x01\x52" + item + b"\x3d", 1 + len(item)


def by_loads(data, ready, tmp_path):
    with pytest.raises(pytravix.DecodeError) as info:
        pytravix.loads(data)
    return [info.value]


def by_load(data, ready, tmp_path):
    with raw_file(tmp_path, data) as f, pytest.raises(pytravix.DecodeError) as info:
        pytravix.load(f)
    return [info.value]


def by_unpacker(data, ready, tmp_path):
    unpacker = pytravix.Unpacker()
    unpacker.feed(data)
    errors = []
    for step in (lambda: next(unpacker), lambda: next(unpacker), unpacker.finish):
        with pytest.raises(pytravix.DecodeError) as info:
            step()
        errors.append(info.value)
    return errors


def by_unpacker_byte_by_byte(data, ready, tmp_path):
    """The fault comes as the text is whole, though its record expects more: not sooner, and again
    at every step after."""
    unpacker = pytravix.Unpacker()
    errors = []
    for at in range(len(data)):
        unpacker.feed(data[at : at + 1])
        if at < ready:
            assert list(unpacker) == [], at
            continue
        with pytest.raises(pytravix.DecodeError) as info:
            next(unpacker)
        errors.append(info.value)
    return errors


@pytest.mark.parametrize("read", [by_loads, by_load, by_unpacker, by_unpacker_byte_by_byte],
                         ids=["loads", "load", "Unpacker", "Unpacker-byte-by-byte"])
@pytest.mark.parametrize("form", ["plain", "compressed"])
@pytest.mark.parametrize("place", PLACES.values(), ids=list(PLACES))
@pytest.mark.parametrize("invalid", INVALID_UTF8, ids=lambda t: t.hex())
def test_invalid_utf8_is_the_same_fault_for_every_reader(invalid, place, form, read, tmp_path):
    text = place(invalid)
    with pytest.raises(UnicodeDecodeError) as reference:
        text.decode("utf-8")
    fault = faults.BY_NAME["InvalidText"]
    record, ready = text_record(text, form)
    errors = read(record + AFTER, ready, tmp_path)
    assert errors
    for error in errors:
        assert type(error.__cause__) is UnicodeDecodeError
        assert error.__cause__.args == ("utf-8", text, reference.value.start, reference.value.end, fault.decoder)


@pytest.mark.parametrize("form", ["plain", "compressed"])
@pytest.mark.parametrize("place", PLACES.values(), ids=list(PLACES))
@pytest.mark.parametrize("valid", [b"\xc2\x80", b"\xdf\xbf", b"\xe0\xa0\x80", b"\xed\x9f\xbf", b"\xee\x80\x80",
                                   b"\xf0\x90\x80\x80", b"\xf4\x8f\xbf\xbf"], ids=lambda t: t.hex())
def test_the_valid_forms_beside_those_bounds_are_read(valid, place, form):
    text = place(valid)
    record, _ = text_record(text, form)
    unpacker = pytravix.Unpacker()
    unpacker.feed(record + AFTER)
    assert list(unpacker) == [[text.decode(), 1], pytravix.loads(AFTER)]
    unpacker.finish()
