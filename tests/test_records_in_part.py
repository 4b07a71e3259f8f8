"""Records that have arrived only in part: a call returns a whole record or loses nothing. Files that
can seek are put back where the record began; files that would block and cannot seek are refused
before anything is read; a file whose read(n) gives more than n says so."""

import errno
import io
import os
import socket

import pytest

import pytravix
from test_records import DATA, ENDS, RECORDS, STREAMS


def nonblocking_pipe(buffering):
    def make():
        r, w = os.pipe()
        os.set_blocking(r, False)
        return open(r, "rb", buffering=buffering), w, lambda: os.close(w)

    return make


def nonblocking_socket(buffering):
    def make():
        a, b = socket.socketpair()
        b.setblocking(False)
        f = b.makefile("rb", buffering=buffering)
        b.close()  # the file keeps the socket open
        return f, a.fileno(), a.close

    return make


WOULD_BLOCK = [nonblocking_pipe(0), nonblocking_pipe(-1), nonblocking_socket(0), nonblocking_socket(-1)]
WOULD_BLOCK_IDS = ["raw-pipe", "buffered-pipe", "raw-socket", "buffered-socket"]


@pytest.mark.parametrize("make", WOULD_BLOCK, ids=WOULD_BLOCK_IDS)
@pytest.mark.parametrize("read", [pytravix.load, lambda f: next(pytravix.iter_load(f))], ids=["load", "iter_load"])
@pytest.mark.parametrize("sent", [0, 3, len(STREAMS[0])], ids=["nothing-sent", "part-sent", "record-sent"])
def test_a_file_that_would_block_and_cannot_seek_is_refused_before_it_is_read(make, read, sent):
    f, w, close = make()
    try:
        os.write(w, DATA[:sent])
        with pytest.raises(io.UnsupportedOperation, match=r"non-blocking file .* pytravix\.Unpacker"):
            read(f)
        # Nothing was taken: an Unpacker fed from the same file gets every byte that was sent.
        os.write(w, DATA[sent:])
        close()
        unpacker = pytravix.Unpacker()
        while chunk := f.read(1 << 20):  # the writer is closed: every byte is there, then the end
            unpacker.feed(chunk)
        assert list(unpacker) == RECORDS
    finally:
        f.close()


def test_a_socket_with_a_timeout_is_read_as_a_blocking_one():
    a, b = socket.socketpair()
    b.settimeout(10)  # non-blocking underneath; a timeout ends the file for good
    with a, b, b.makefile("rb") as f:
        a.sendall(DATA)
        assert [pytravix.load(f) for _ in RECORDS] == RECORDS


def appended_file(tmp_path, buffering):
    path = tmp_path / "growing"
    path.write_bytes(b"")
    return path, open(path, "rb", buffering=buffering)


@pytest.mark.parametrize("buffering", [0, 16, -1], ids=["raw", "small-buffer", "buffered"])
def test_a_file_appended_while_it_is_read_loses_no_record_wherever_the_writer_stops(tmp_path, buffering):
    path, f = appended_file(tmp_path, buffering)
    with f, open(path, "ab", buffering=0) as writer:
        got = []
        for cut in range(len(DATA) + 1):
            writer.write(DATA[len(path.read_bytes()) : cut])
            while True:
                at = f.tell()
                try:
                    got.append(pytravix.load(f))
                except EOFError:
                    assert at == cut
                    break
                except pytravix.DecodeError as exc:
                    assert "the file ends inside a record" in str(exc)
                    assert f.tell() == at  # put back where the record began
                    break
        assert got == RECORDS


@pytest.mark.parametrize("buffering", [0, -1], ids=["raw", "buffered"])
def test_iter_load_leaves_a_growing_file_at_the_record_it_could_not_finish(tmp_path, buffering):
    path, f = appended_file(tmp_path, buffering)
    with f:
        path.write_bytes(DATA[: ENDS[1] + 2])
        got = []
        with pytest.raises(pytravix.DecodeError, match="the file ends inside a record, 2 bytes into it"):
            got.extend(pytravix.iter_load(f))
        assert got == RECORDS[:2]
        assert f.tell() == ENDS[1]
        path.write_bytes(DATA)
        assert list(pytravix.iter_load(f)) == RECORDS[2:]


class Stalls(io.RawIOBase):
    """A file without a descriptor that gives `data` up to `stall`, then would block once."""

    def __init__(self, data, stall, seekable):
        self.data, self.stall, self.at, self.stalled, self.can_seek = data, stall, 0, False, seekable

    def readable(self):
        return True

    def seekable(self):
        return self.can_seek

    def tell(self):
        return self.at

    def seek(self, at, whence=0):
        assert whence == 0
        self.at = at
        return at

    def readinto(self, b):
        if self.at == self.stall and not self.stalled:
            self.stalled = True
            return None
        end = self.stall if self.at < self.stall else len(self.data)
        n = min(len(b), end - self.at)
        b[:n] = self.data[self.at : self.at + n]
        self.at += n
        return n


def test_a_seekable_file_that_would_block_inside_a_record_is_put_back():
    f = Stalls(DATA, ENDS[1] + 3, seekable=True)
    assert [pytravix.load(f), pytravix.load(f)] == RECORDS[:2]
    with pytest.raises(BlockingIOError) as caught:
        pytravix.load(f)
    assert caught.value.errno == errno.EAGAIN
    assert "put back" not in str(caught.value)
    assert f.tell() == ENDS[1]
    assert [pytravix.load(f) for _ in RECORDS[2:]] == RECORDS[2:]


def test_a_file_that_cannot_seek_and_blocks_inside_a_record_says_that_the_bytes_are_lost():
    f = Stalls(DATA, ENDS[1] + 3, seekable=False)
    assert [pytravix.load(f), pytravix.load(f)] == RECORDS[:2]
    with pytest.raises(BlockingIOError, match="the 3 bytes of the record read so far cannot be put back"):
        pytravix.load(f)
    with pytest.raises(BlockingIOError, match="the 3 bytes of the record read so far cannot be put back"):
        list(pytravix.iter_load(Stalls(DATA[ENDS[1] :], 3, seekable=False)))


class GivesTooMuch(io.RawIOBase):
    """read(n) that returns everything it has, whatever n is."""

    def __init__(self, data, seekable):
        self.data, self.at, self.can_seek = data, 0, seekable

    def seekable(self):
        return self.can_seek

    def tell(self):
        return self.at

    def seek(self, at, whence=0):
        self.at = at
        return at

    def read(self, n=-1):
        chunk = self.data[self.at :]
        self.at = len(self.data)
        return chunk


@pytest.mark.parametrize("seekable", [False, True], ids=["unseekable", "seekable"])
def test_a_read_that_gives_more_than_asked_is_an_error_not_a_loss(seekable):
    f = GivesTooMuch(DATA, seekable)
    with pytest.raises(OSError, match=r"read\(2\) returned \d+ bytes, more than it was asked for"):
        pytravix.load(f)
    if seekable:
        assert f.tell() == 0
    # iter_load keeps what it is given.
    assert list(pytravix.iter_load(GivesTooMuch(DATA, seekable))) == RECORDS


# A date-time part of the wrong kind that is itself cut short: no byte to come can mend it.
WRONG_PARTS = [
    pytest.param(bytes.fromhex("011b0d056162"), id="cut-string-as-timestamp"),
    pytest.param(bytes.fromhex("011b0fffffffff0f"), id="4gib-bytes-as-timestamp"),
]


@pytest.mark.parametrize("stream", WRONG_PARTS)
def test_a_part_of_the_wrong_kind_is_refused_as_soon_as_it_is_fed(stream):
    unpacker = pytravix.Unpacker()
    unpacker.feed(stream[:3])
    with pytest.raises(pytravix.DecodeError, match="^Unexpected type while parsing DateTime, expected Float$"):
        next(unpacker)


@pytest.mark.parametrize("stream", WRONG_PARTS)
def test_load_from_a_socket_refuses_a_part_of_the_wrong_kind_without_waiting(stream):
    a, b = socket.socketpair()
    b.settimeout(30)  # a framer that waits fails with TimeoutError instead of hanging the suite
    with a, b, b.makefile("rb") as f:
        a.sendall(stream)
        with pytest.raises(pytravix.DecodeError, match="^Unexpected type while parsing DateTime, expected Float$"):
            pytravix.load(f)
