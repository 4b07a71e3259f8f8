"""Records: what framing costs, and that it stays linear when a large record arrives in small pieces.

Unpacker frames the bytes fed so far with a framer that keeps its place between feeds; a record fed a
few bytes at a time must cost about what the same record fed at once does (rescanning the buffered
part on every feed would make the small pieces quadratic: 8 MB in 64-byte pieces is 131072 feeds).
Also: load called once per record on a file of small records (raw file through the descriptor,
buffered file through peek), against iter_load and one loads per record of bytes in memory. Run
inside the build root with the fresh module on the path:

    tools/devroot run env PYTHONPATH=build/dev:python python3 bench/records.py
"""

from __future__ import annotations

import os
import tempfile

import pytravix
from corpora import best_of


def feed_in_pieces(data: bytes, piece: int) -> None:
    unpacker = pytravix.Unpacker()
    view = memoryview(data)
    count = 0
    for at in range(0, len(data), piece):
        unpacker.feed(view[at : at + piece])
        for _ in unpacker:
            count += 1
    assert count == 1 and unpacker.pending == 0


def main() -> None:
    big = pytravix.dumps([f"text {i} " * 4 for i in range(250_000)])
    mb = len(big) / 1e6
    print(f"one record of {mb:.1f} MB, fed in pieces (Unpacker)")
    whole = best_of(lambda: pytravix.loads(big))
    print(f"  loads of the whole            {whole * 1e3:8.1f} ms")
    for piece in (len(big), 65536, 4096, 256, 64):
        t = best_of(lambda: feed_in_pieces(big, piece), 3)
        print(f"  pieces of {piece:>8} bytes     {t * 1e3:8.1f} ms  ({t / whole:.2f} x loads)")

    small = [{"id": i, "name": f"item {i}", "price": i / 100} for i in range(100_000)]
    streams = [pytravix.dumps(r) for r in small]
    data = b"".join(streams)
    print(f"\n{len(small)} records of about {len(data) // len(small)} bytes ({len(data) / 1e6:.1f} MB)")
    t = best_of(lambda: [pytravix.loads(s) for s in streams], 3)
    print(f"  loads per record (in memory)  {t * 1e3:8.1f} ms")
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as tmp:
        path = os.path.join(tmp, "records")
        with open(path, "wb") as f:
            f.write(data)

        def load_all(buffering: int) -> None:
            with open(path, "rb", buffering=buffering) as f:
                n = 0
                while True:
                    try:
                        pytravix.load(f)
                    except EOFError:
                        break
                    n += 1
            assert n == len(small)

        def iterate() -> None:
            with open(path, "rb") as f:
                assert sum(1 for _ in pytravix.iter_load(f)) == len(small)

        for label, fn in [("load, raw file", lambda: load_all(0)), ("load, buffered file", lambda: load_all(-1)),
                          ("iter_load", iterate)]:
            t = best_of(fn, 3)
            print(f"  {label:<29} {t * 1e3:8.1f} ms")
    unpacker = pytravix.Unpacker()

    def unpack_all() -> None:
        unpacker.feed(data)
        assert sum(1 for _ in unpacker) == len(small)

    t = best_of(unpack_all, 3)
    print(f"  Unpacker, fed at once         {t * 1e3:8.1f} ms")
    log_records_against_msgpack()


def log_records_against_msgpack() -> None:
    """Small log records fed in 64 KiB pieces, as from a socket: the time per record of Unpacker beside
    msgpack's Unpacker on the same records, measured side by side in rounds (median of the ratios)."""
    import msgpack
    from corpora import median_ratio

    records = [{"ts": 1_700_000_000 + i, "level": "INFO" if i % 7 else "WARN", "msg": f"request {i} served",
                "ms": i % 250 / 10} for i in range(100_000)]
    ours = b"".join(pytravix.dumps(r) for r in records)
    theirs = b"".join(msgpack.packb(r) for r in records)

    def feed(make, data: bytes) -> None:
        unpacker = make()
        view = memoryview(data)
        n = 0
        for at in range(0, len(data), 65536):
            unpacker.feed(view[at : at + 65536])
            for _ in unpacker:
                n += 1
        assert n == len(records)

    a, b = [], []
    for _ in range(7):
        a.append(best_of(lambda: feed(pytravix.Unpacker, ours), 1))
        b.append(best_of(lambda: feed(msgpack.Unpacker, theirs), 1))
    per = 1e6 / len(records)
    print(f"\n{len(records)} log records fed in 64 KiB pieces ({len(ours) / 1e6:.1f} MB; msgpack {len(theirs) / 1e6:.1f} MB)")
    print(f"  pytravix.Unpacker             {min(a) * per:8.3f} us per record")
    print(f"  msgpack.Unpacker              {min(b) * per:8.3f} us per record")
    print(f"  ratio (median of 7 rounds)    {median_ratio(a, b):8.2f}")


if __name__ == "__main__":
    main()
