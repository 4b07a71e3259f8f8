"""explain: the trace of a mapped file written into a file object, with its buffering and failure rules."""
import io
import os

import pytest

import travix
from streams import varint

EXAMPLE = bytes([0x52, 0x3D, 0x2A, 0x61, 0x62])


class Recorder:
    """A binary-style file object that records every call; `fail` decides per write call what happens."""

    def __init__(self, fail=None, limit=None, flush_error=None):
        self.events = []
        self.fail = fail or (lambda n: None)
        self.limit = limit
        self.flush_error = flush_error
        self.calls = 0
        self.offered = []

    def write(self, chunk):
        self.calls += 1
        self.offered.append(chunk)
        outcome = self.fail(self.calls)
        if isinstance(outcome, BaseException):
            raise outcome
        if outcome == "none":
            return None
        taken = chunk if self.limit is None else chunk[: self.limit]
        self.events.append(("write", taken))
        return len(taken)

    def flush(self):
        self.events.append(("flush",))
        if self.flush_error:
            raise self.flush_error

    def chunks(self):
        return [e[1] for e in self.events if e[0] == "write"]

    def text(self):
        joined = self.chunks()
        return "".join(joined) if joined and isinstance(joined[0], str) else b"".join(joined).decode()


class TextRecorder(io.TextIOBase, Recorder):
    def __init__(self, **kw):
        io.TextIOBase.__init__(self)
        Recorder.__init__(self, **kw)

    write = Recorder.write
    flush = Recorder.flush


def long_stream(items=600, text="é"):
    """A list of short strings with non-ASCII text: a trace several times the writer's 8192 bytes."""
    raw = text.encode()
    return b"\x0e" + varint(items) + (bytes([40 + len(raw)]) + raw) * items


def test_short_trace_is_one_write_after_the_walk_and_one_flush(file_fd):
    f = Recorder()
    assert travix.explain(file_fd(EXAMPLE), f, 0, 0) is None
    expected = travix.explains(EXAMPLE, 0, 0).encode()
    assert f.events == [("write", expected), ("flush",)]


@pytest.mark.parametrize("make, kind", [(Recorder, bytes), (TextRecorder, str), (io.StringIO, str),
                                        (io.BytesIO, bytes)], ids=["object", "textiobase", "stringio", "bytesio"])
def test_chunk_type_follows_text_io_base(file_fd, make, kind):
    buf = long_stream()
    f = make()
    travix.explain(file_fd(buf), f, 0, 0)
    expected = travix.explains(buf, 0, 0)
    if isinstance(f, io.StringIO):
        assert f.getvalue() == expected
    elif isinstance(f, io.BytesIO):
        assert f.getvalue() == expected.encode()
    else:
        assert all(type(c) is kind for c in f.chunks())
        assert f.text() == expected


@pytest.mark.parametrize("make", [Recorder, TextRecorder], ids=["bytes", "str"])
def test_long_trace_streams_in_whole_line_chunks(file_fd, make):
    buf = long_stream()
    f = make()
    travix.explain(file_fd(buf), f, 0, 0)
    chunks = f.chunks()
    expected = travix.explains(buf, 0, 0)
    assert len(expected.encode()) > 4 * 8192
    assert len(chunks) > 4
    for c in chunks:
        size = len(c.encode()) if isinstance(c, str) else len(c)
        assert size <= 8192
        assert c.endswith("\n" if isinstance(c, str) else b"\n")
    assert f.text() == expected
    assert f.events[-1] == ("flush",)
    assert [e for e in f.events if e[0] == "flush"] == [("flush",)]


@pytest.mark.parametrize("make", [Recorder, TextRecorder], ids=["bytes", "str"])
def test_partial_writes_deliver_everything_once(file_fd, make):
    # A text read back through the string cache 200 times: its characters are in the trace.
    raw = "é€😀".encode()
    buf = b"\x0e" + varint(201) + bytes([40 + len(raw)]) + raw + b"\x25\x00" * 200
    f = make(limit=7)
    travix.explain(file_fd(buf), f, 0, 0)
    assert f.text() == travix.explains(buf, 0, 0)
    # What a call left is offered again, whole: the count is taken in bytes from a binary file and in
    # characters from a text file (seven characters of this trace are up to 28 bytes).
    offers = f.offered
    assert len(offers) > 100
    for before, after in zip(offers, offers[1:]):
        if len(before) > 7:
            assert after == before[7:]


def test_line_longer_than_the_buffer_goes_straight_through(file_fd):
    name = "Zone/" + "é" * 6000
    raw = name.encode()
    buf = b"\x1d\x03\x0d" + varint(len(raw)) + raw
    f = TextRecorder()
    travix.explain(file_fd(buf), f, 0, 0)
    assert f.text() == travix.explains(buf, 0, 0)
    assert any(c.startswith("Datetime with IANA") and len(c.encode()) > 8192 for c in f.chunks())


@pytest.mark.parametrize("fail_on", [1, 2], ids=["first-hand-over", "later-hand-over"])
def test_write_raising_mid_walk_is_raised_and_write_not_called_again(file_fd, fail_on):
    # Once write() has raised it is not called again (it may have written part of its chunk), so the
    # trace cannot be completed in the file: the exception reaches the caller and flush() is not called.
    buf = long_stream()
    err = OSError("disk full")
    f = Recorder(fail=lambda n: err if n == fail_on else None)
    with pytest.raises(OSError) as info:
        travix.explain(file_fd(buf), f, 0, 0)
    assert info.value is err
    assert f.calls == fail_on
    assert ("flush",) not in f.events
    assert travix.explains(buf, 0, 0).startswith(f.text() if f.chunks() else "")


def test_write_returning_none_raises(file_fd):
    f = Recorder(fail=lambda n: "none")
    with pytest.raises(OSError) as info:
        travix.explain(file_fd(EXAMPLE), f, 0, 0)
    assert info.value.args == ("write() returned None, expected number of bytes written",)
    assert ("flush",) not in f.events


def test_interrupted_write_is_retried(file_fd):
    f = Recorder(fail=lambda n: InterruptedError() if n == 1 else None)
    assert travix.explain(file_fd(EXAMPLE), f, 0, 0) is None
    assert f.events == [("write", travix.explains(EXAMPLE, 0, 0).encode()), ("flush",)]


def test_failing_flush_raises(file_fd):
    f = Recorder(flush_error=BrokenPipeError("gone"))
    with pytest.raises(BrokenPipeError, match="gone"):
        travix.explain(file_fd(EXAMPLE), f, 0, 0)
    assert f.chunks() == [travix.explains(EXAMPLE, 0, 0).encode()]


def test_missing_flush_raises_attribute_error(file_fd):
    class WriteOnly:
        def __init__(self):
            self.data = []

        def write(self, b):
            self.data.append(b)
            return len(b)

    f = WriteOnly()
    with pytest.raises(AttributeError):
        travix.explain(file_fd(EXAMPLE), f, 0, 0)
    assert b"".join(f.data).decode() == travix.explains(EXAMPLE, 0, 0)


def test_object_without_write_is_refused_before_the_descriptor(file_fd):
    with pytest.raises(TypeError) as info:
        travix.explain(-1, object(), 0, 0)
    assert info.value.args == ("Object does not have a .write() method.",)


def test_bad_descriptor_raises_os_error():
    r, w = os.pipe()
    os.close(r)
    os.close(w)
    f = Recorder()
    with pytest.raises(OSError) as info:
        travix.explain(r, f, 0, 0)
    assert str(info.value).endswith("(os error 9)")
    assert f.events == []


@pytest.mark.parametrize("data, offset", [(EXAMPLE, 9), (EXAMPLE, 5), (b"", 0)], ids=["beyond", "at-end", "empty"])
def test_position_errors_stay_inside_the_trace(file_fd, data, offset):
    f = io.StringIO()
    assert travix.explain(file_fd(data), f, offset, 0) is None
    assert f.getvalue() == (f"Parsing started at offset {offset}, total length {len(data)}\n"
                            f"No data at offset {offset}\n[ERROR] Parsing stopped: No data at offset {offset}\n")


def test_corrupt_stream_returns_none(file_fd):
    f = io.BytesIO()
    assert travix.explain(file_fd(b"\x29\xff"), f, 0, -3) is None
    assert f.getvalue().decode().endswith(
        "[ERROR] Parsing stopped: 'utf-8' codec can't decode byte 0xff in position 0: invalid utf-8\n")


def test_file_is_neither_closed_nor_repositioned(file_fd):
    fd = file_fd(b"\x00" + EXAMPLE)
    os.lseek(fd, 3, os.SEEK_SET)
    f = io.StringIO()
    travix.explain(fd, f, 1, 0)
    assert os.lseek(fd, 0, os.SEEK_CUR) == 3
    assert f.getvalue() == travix.explains(b"\x00" + EXAMPLE, 1, 0)
    assert not f.closed
