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
def test_checksum_file_equals_checksum(file_fd, data):
    fd = file_fd(data)
    os.lseek(fd, 2, os.SEEK_SET) if data else None
    assert travix.checksum_file(fd) == travix.checksum(data)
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
