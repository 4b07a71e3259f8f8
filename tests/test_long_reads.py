"""Reads of whole files end, and a long one gives way: to a signal handler that raises, and to other
threads while the system reads."""

import io
import os
import signal
import subprocess
import threading
import time
import zlib

import pytest

import pytravix
import travix
from streams import varint


class Alarm(Exception):
    pass


@pytest.fixture
def alarm_after():
    """Arms SIGALRM to raise Alarm from its handler after the given seconds."""

    def handler(signum, frame):
        raise Alarm

    previous = signal.signal(signal.SIGALRM, handler)

    def arm(seconds):
        signal.setitimer(signal.ITIMER_REAL, seconds)

    yield arm
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def sparse(tmp_path, size):
    path = tmp_path / "sparse"
    with open(path, "wb") as f:
        f.truncate(size)
    return path


# Each reads many seconds' worth of a sparse file when nothing stops it: a terabyte for the checksum,
# which holds a small buffer, 8 GiB for the readers that hold the whole file (only what was read before
# the signal is touched).
READERS = {
    "checksum_file": (1 << 40, lambda fd, f: travix.checksum_file(fd)),
    "unpackf": (8 << 30, lambda fd, f: travix.unpackf(fd, 1, 0)),
    "explain": (8 << 30, lambda fd, f: travix.explain(fd, io.StringIO(), 1, 0)),
    "pytravix.load": (8 << 30, lambda fd, f: pytravix.load(f)),
}


# The companion reads a record, not a file: its file begins with a text that takes all of it.
HEADERS = {"pytravix.load": b"\x01\x0d" + varint((8 << 30) - 7)}


@pytest.mark.parametrize("reader", READERS, ids=str)
def test_a_signal_handler_that_raises_ends_a_long_read(tmp_path, alarm_after, reader):
    size, call = READERS[reader]
    path = sparse(tmp_path, size)
    with open(path, "r+b") as g:
        g.write(HEADERS.get(reader, b""))
    with open(path, "rb", buffering=0) as f:
        alarm_after(0.2)
        start = time.monotonic()
        with pytest.raises(Alarm):
            call(f.fileno(), f)
        assert time.monotonic() - start < 3


def test_other_threads_run_while_a_file_is_read(tmp_path, alarm_after):
    # The other thread notes the time whenever it runs; while a read held the interpreter it could note
    # none between the read's start and the signal that ends it.
    stamps = []
    stop = threading.Event()

    def note():
        while not stop.is_set():
            stamps.append(time.monotonic())
            time.sleep(0.001)

    with open(sparse(tmp_path, 1 << 40), "rb") as f:
        noter = threading.Thread(target=note)
        noter.start()
        try:
            alarm_after(0.4)
            with pytest.raises(Alarm):
                start = time.monotonic()
                travix.checksum_file(f.fileno())
        finally:
            stop.set()
            noter.join()
    assert any(start + 0.1 < t < start + 0.3 for t in stamps)


ENDLESS = {
    "checksum_file": lambda fd: travix.checksum_file(fd),
    "unpackf": lambda fd: travix.unpackf(fd, 1, 0),
    "explain": lambda fd: travix.explain(fd, io.StringIO(), 1, 0),
}


@pytest.mark.parametrize("device", ["/dev/zero", "/dev/urandom"])
@pytest.mark.parametrize("reader", ENDLESS, ids=str)
def test_a_device_without_end_is_refused(device, reader):
    fd = os.open(device, os.O_RDONLY)
    try:
        with pytest.raises(OSError) as info:
            ENDLESS[reader](fd)
    finally:
        os.close(fd)
    assert type(info.value) is OSError
    assert str(info.value) == "the file reports no size and does not end within 268435456 bytes"


def test_the_companion_reads_a_device_without_end_record_by_record():
    # /dev/zero is an endless run of two-byte records, each a None: load takes one and returns.
    with open("/dev/zero", "rb") as f:
        assert [pytravix.load(f) for _ in range(3)] == [None] * 3
        records = pytravix.iter_load(f)
        assert [next(records) for _ in range(3)] == [None] * 3


def test_a_file_that_keeps_growing_is_read_to_the_size_it_had(tmp_path, alarm_after):
    # Another thread makes the file a gigabyte longer every millisecond, faster than any read: the read
    # takes the size the file had when it began and ends there.
    path = sparse(tmp_path, 1 << 30)
    stop = threading.Event()

    def grow():
        with open(path, "r+b") as g:
            size = 1 << 30
            while not stop.is_set() and size < 1 << 50:
                size += 1 << 30
                g.truncate(size)
                time.sleep(0.001)

    grower = threading.Thread(target=grow)
    with open(path, "rb") as f:
        grower.start()
        try:
            alarm_after(30)  # a read that follows the growth would never end
            value = travix.checksum_file(f.fileno())
            signal.setitimer(signal.ITIMER_REAL, 0)
        finally:
            stop.set()
            grower.join()
    assert value & 0xFFFF == 1  # all zeros: the low half stays 1, whatever the length


@pytest.fixture
def block_device(tmp_path):
    """A loop device over a sparse file larger than a file without a size may be; None where the system
    will not make one."""
    backing = sparse(tmp_path, 300 << 20)
    made = subprocess.run(["losetup", "--find", "--show", backing], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"no loop device: {made.stderr.strip()}")
    device = made.stdout.strip()
    yield device
    subprocess.run(["losetup", "--detach", device], check=True)


def test_a_block_device_is_read_to_its_capacity(block_device):
    # fstat reports a block device's size as 0; read as a file without a size, it would pass the limit.
    zeros = bytes(1 << 20)
    expected = 1
    for _ in range(300):
        expected = zlib.adler32(zeros, expected)
    fd = os.open(block_device, os.O_RDONLY)
    try:
        assert travix.checksum_file(fd) == expected
    finally:
        os.close(fd)
