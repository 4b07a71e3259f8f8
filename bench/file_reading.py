"""File input: unpackf against unpack of the same bytes, checksum_file against checksum.

unpackf, explain and checksum_file read the file into private memory with pread (so a concurrent
writer cannot change what the decoder has checked); this measures what that costs. Run inside the
build root with the fresh module on the path:

    tools/devroot run env PYTHONPATH=build/bench python3 bench/file_reading.py

Ratios come from interleaved rounds in one process (median of rounds), so machine noise hits both
sides alike. The large-file checksum reads a file from the page cache (written just before, so it is
warm); its bound is the kernel's copy out of the page cache, shown as "pread alone" (the same file read
into one reused buffer and thrown away), beside checksum() of the same bytes already in memory.
"""

from __future__ import annotations

import os
import pathlib
import statistics
import tempfile

import corpora
from corpora import best_of
import travix

FL = 2.0**51


def interleaved(a, b, rounds: int, inner: int) -> tuple[float, float, float]:
    """Medians of a, of b and of a / b; each round runs them in the other order than the last, so that
    whatever one leaves in the caches for the next weighs on both alike."""
    ta, tb, ratios = [], [], []
    for k in range(rounds):
        if k % 2:
            y = best_of(b, inner)
            x = best_of(a, inner)
        else:
            x = best_of(a, inner)
            y = best_of(b, inner)
        ta.append(x)
        tb.append(y)
        ratios.append(x / y)
    return statistics.median(ta), statistics.median(tb), statistics.median(ratios)


def read_all(fd: int, piece: int = 1 << 20) -> None:
    """The floor of reading a cached file: pread into one reused buffer, nothing else."""
    buf = bytearray(piece)
    at = 0
    while n := os.preadv(fd, [buf], at):
        at += n


def main() -> None:
    print("| corpus | size MiB | unpackf ms | unpack ms | unpackf / unpack | pread alone ms |")
    print("|---|---:|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as tmp:
        for name in ("twitter", "citm_catalog", "canada"):
            stream = travix.pack(corpora.load(name), 1, 0, FL, 0)
            file = pathlib.Path(tmp) / f"{name}.tvx"
            file.write_bytes(stream)
            fd = os.open(file, os.O_RDONLY)
            try:
                a, b, r = interleaved(lambda: travix.unpackf(fd, 1, 0), lambda: travix.unpack(stream, 1, 0), 30, 5)
                p = best_of(lambda: read_all(fd), 30)
            finally:
                os.close(fd)
            mib = len(stream) / (1 << 20)
            print(f"| {name} | {mib:.2f} | {a * 1e3:.3f} | {b * 1e3:.3f} | {r:.3f}x | {p * 1e3:.3f} |")

        print()
        print("| size | checksum_file GB/s | pread alone GB/s | checksum (in memory) GB/s | checksum_file / pread alone |")
        print("|---|---:|---:|---:|---:|")
        for size in (1 << 20, 64 << 20, 512 << 20):
            data = os.urandom(1 << 20) * (size >> 20)
            file = pathlib.Path(tmp) / "big"
            file.write_bytes(data)
            fd = os.open(file, os.O_RDONLY)
            try:
                rounds = 7 if size > (64 << 20) else 15
                a, p, r = interleaved(lambda: travix.checksum_file(fd), lambda: read_all(fd), rounds, 3)
                b = best_of(lambda: travix.checksum(data), rounds)
            finally:
                os.close(fd)
            print(f"| {size >> 20} MiB | {size / a / 1e9:.1f} | {size / p / 1e9:.1f} | {size / b / 1e9:.1f} | {r:.2f}x |")
            del data


if __name__ == "__main__":
    main()
