import errno
import io
import os
import random
import zlib

import pytest

import travix


def blob(n, seed=7):
    return random.Random(seed).randbytes(n)


@pytest.mark.parametrize(
    "data",
    [b"", b"a", b"abc", blob(31), blob(32), blob(33), blob(5535), blob(5536), blob(5537),
     blob(3 * 5536 + 77), b"\xff" * 5536, b"\xff" * 100_000, blob(1 << 20)],
    ids=lambda d: f"len{len(d)}-{d[:1].hex()}",
)
def test_checksum_matches_zlib(data):
    assert travix.checksum(data) == zlib.adler32(data)


def test_checksum_known_values():
    assert travix.checksum(b"") == 1
    assert travix.checksum(b"abc") == 38600999


@pytest.mark.parametrize("data", [b"", b"abc", blob(70_000)], ids=["empty", "abc", "blocks"])
def test_checksum_file_matches_zlib(file_fd, data):
    fd = file_fd(data)
    os.lseek(fd, 2, os.SEEK_SET) if data else None
    assert travix.checksum_file(fd) == zlib.adler32(data)
    # The caller's descriptor stays open and in place.
    assert os.lseek(fd, 0, os.SEEK_CUR) == (2 if data else 0)


@pytest.mark.parametrize(
    "make_fd, exc, code",
    [
        ("closed", OSError, 9),
        ("negative", OSError, 9),
        ("huge", OSError, 9),
        ("write-only", PermissionError, 13),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_checksum_file_errors(tmp_path, make_fd, exc, code):
    fds = []
    if make_fd == "closed":
        fd = os.open(tmp_path / "x", os.O_CREAT | os.O_RDWR)
        os.close(fd)
    elif make_fd == "negative":
        fd = -1
    elif make_fd == "huge":
        fd = 2**40
    else:
        (tmp_path / "w").write_bytes(b"data")
        fd = os.open(tmp_path / "w", os.O_WRONLY)
        fds.append(fd)
    try:
        with pytest.raises(exc) as info:
            travix.checksum_file(fd)
        assert isinstance(info.value, OSError)
        assert len(info.value.args) == 1
        assert str(info.value) == f"{os.strerror(code)} (os error {code})"
    finally:
        for f in fds:
            os.close(f)


def test_unpackf_uses_mapped_file_errors():
    with pytest.raises(OSError) as info:
        travix.unpackf(-1, 0, 0)
    assert str(info.value).endswith("(os error 9)")


READERS = {
    "checksum_file": lambda fd: travix.checksum_file(fd),
    "unpackf": lambda fd: travix.unpackf(fd, 1, 0),
    "explain": lambda fd: travix.explain(fd, io.StringIO(), 1, 0),
}


@pytest.mark.parametrize("reader", READERS, ids=str)
@pytest.mark.parametrize("source", ["pipe", "directory"])
def test_descriptors_that_cannot_be_read_in_place_raise(tmp_path, reader, source):
    # A pipe cannot be read without moving it (and would read as empty if only its size were asked);
    # a directory has no bytes. Both are refused with the system's reason.
    if source == "pipe":
        r, w = os.pipe()
        os.write(w, travix.pack([1, 2], 1, 0, 0.0, 0))
        fds = [r, w]
    else:
        fds = [os.open(tmp_path, os.O_RDONLY)]
    try:
        with pytest.raises(OSError) as info:
            READERS[reader](fds[0])
        code = errno.ESPIPE if source == "pipe" else errno.EISDIR
        assert str(info.value) == f"{os.strerror(code)} (os error {code})"
    finally:
        for fd in fds:
            os.close(fd)


@pytest.mark.parametrize("flags", [os.O_WRONLY, os.O_PATH], ids=["write-only", "path-only"])
def test_empty_file_behind_a_descriptor_that_cannot_read(tmp_path, flags):
    # Nothing needs reading, so the file is empty whatever the descriptor allows.
    (tmp_path / "e").write_bytes(b"")
    fd = os.open(tmp_path / "e", flags)
    try:
        assert travix.checksum_file(fd) == 1
        with pytest.raises(ValueError, match=r"^\[DATA\] Data corrupted at offset 1$"):
            travix.unpackf(fd, 1, 0)
        out = io.StringIO()
        travix.explain(fd, out, 1, 0)
        assert out.getvalue() == travix.explains(b"", 1, 0)
    finally:
        os.close(fd)


def test_files_without_a_size_are_read_whole():
    # /proc files report size 0 but have content.
    with open("/proc/self/cmdline", "rb") as f:
        expected = f.read()
        assert expected
        assert travix.checksum_file(f.fileno()) == zlib.adler32(expected)


def test_large_files_read_in_pieces(file_fd):
    data = blob(3 << 20, seed=3)
    assert travix.checksum_file(file_fd(data)) == zlib.adler32(data)
    stream = travix.pack(["x" * (1 << 20), data], 1, 0, 0.0, 0)
    assert travix.unpackf(file_fd(stream), 1, 0)[0] == ["x" * (1 << 20), data]
