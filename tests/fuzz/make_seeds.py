"""Writes the seed corpora of the fuzz targets into a directory, one subdirectory per kind of input:

    streams/     decoder, explainer, differential: two framing bytes (offset, max_depth) + a packed stream
    inflate/     zlib streams, whole, damaged and with preset dictionaries
    varint/      var_int forms, canonical and not
    float_text/  doubles as 8 native-order bytes each

Streams come from travix.pack on values of every kind and on small slices of the corpora in data/corpus
(or CORPUS_DIR), so the module must be importable (PYTHONPATH=build/<dir>). Usage: make_seeds.py OUT_DIR
[CORPUS_DIR]
"""
import datetime as dt
import hashlib
import math
import pathlib
import random
import shutil
import struct
import sys
import zlib
import zoneinfo

import travix

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import corpus  # noqa: E402  (tests/corpus.py)

MAX_SEED = 3000  # bytes; the stream targets run with -max_len 4096
KINDS = ("streams", "inflate", "varint", "float_text")


varint = travix.encode_varint


def stream_values():
    rng = random.Random(20240611)
    ints = [0, *range(1, 14), 14, 15, 20, 24, 50, 100, 1000, 127, 128, 16383, 16384, -16384, 2**31,
            -(2**31), 2**63 - 1, -(2**63 - 1)]
    floats = [0.0, -0.0, 1.5, -1.5, 0.001, 1e-7, 3.14159, -2.5e-3, 123456.789012, 1e300, 5e-324,
              math.inf, -math.inf, math.nan, 2.0**53 + 2]
    texts = ["", "a", "x" * 15, "y" * 16, "z" * 250, "w" * 251, "é", "€uro", "😀", "mixed é€😀 text",
             "ab" * 40, "".join(chr(rng.randrange(32, 127)) for _ in range(120))]
    binaries = [b"", b"\x00\xff", bytes(range(256)) + b"tail"]
    zone = dt.timezone(dt.timedelta(hours=5, minutes=30))
    moments = [dt.datetime(2020, 1, 2, 3, 4, 5, 678901), dt.datetime(1969, 12, 31, 23, 59, 59),
               dt.datetime(2021, 6, 1, 12, 0, tzinfo=dt.timezone.utc), dt.datetime(2021, 6, 1, 12, 0, tzinfo=zone),
               dt.datetime(2022, 3, 27, 1, 30, tzinfo=zoneinfo.ZoneInfo("Europe/Paris")),
               dt.datetime(2023, 11, 5, 1, 30, tzinfo=zoneinfo.ZoneInfo("America/New_York"))]
    values = [None, True, False, *ints, *floats, *texts, *binaries, *moments]
    values += [[], (), set(), {}, [1], [1, "a", None], list(range(10)), list(range(11)), (1, 2), (1, 2, 3, 4, 5),
               tuple(range(6)), {1, 2, 3}, {"a": 1, "b": [2, 3]}, {"k": {"k": {"k": None}}}]
    deep = None
    for _ in range(40):
        deep = [deep]
    values.append(deep)
    # Repeats go through the caches: big integers, floats and short texts seen before.
    values.append([20000, 20000, -30000, -30000, 1.25, 1.25, "key", "key", "k" * 250, "k" * 250])
    values.append([{"id": i, "name": "n%d" % (i % 3), "score": i * 0.5} for i in range(6)])
    values.append([16384 + i for i in range(260)] + [16384, 16384 + 254])
    values.append([f"t{i}" for i in range(260)] + ["t0", "t254"])
    values.append([i + 0.5 for i in range(260)] + [0.5, 254.5])
    values.append({"when": moments, "b": binaries[:2], "f": floats[:6]})
    return values


def corpus_slices(corpus_dir):
    """Small pieces of the corpora: a few records each, so that every seed stays small."""
    out = []
    try:
        twitter = corpus.load("twitter", corpus_dir)
        out += [twitter["statuses"][0], twitter["statuses"][1]["user"], twitter["search_metadata"]]
        citm = corpus.load("citm_catalog", corpus_dir)
        events = list(citm["events"].values())[:4]
        out += [events, citm["performances"][0], dict(list(citm["seatCategoryNames"].items())[:20])]
        canada = corpus.load("canada", corpus_dir)
        ring = canada["features"][0]["geometry"]["coordinates"][0]
        out += [ring[:40], ring[-30:], {"type": canada["type"], "props": canada["features"][0]["properties"]}]
    except (OSError, KeyError, IndexError, ValueError) as e:
        print(f"make_seeds: corpora skipped ({e})", file=sys.stderr)
    return out


def streams(corpus_dir):
    seeds = []
    options = [(2**28 - 1, 0), (0, 0), (2**51, 16), (1000.0, 20)]  # (float_limit, string_length_limit)
    for value in stream_values() + corpus_slices(corpus_dir):
        for float_limit, string_limit in options:
            try:
                packed = travix.pack(value, 1, 0, float_limit, string_limit)
            except Exception as e:  # a value the format cannot carry (a set of sets, ...)
                print(f"make_seeds: {type(value).__name__} skipped ({e})", file=sys.stderr)
                break
            if len(packed) <= MAX_SEED:
                seeds.append(bytes([1, 0]) + packed)
    # Framing variants: a depth limit inside the nesting, the protocol byte read as an item, offsets at
    # and past the end.
    nested = travix.pack({"a": [[1, [2]], (3, {"b": [4]})]}, 1, 0, 0, 0)
    seeds += [bytes([1, 2]) + nested, bytes([1, 3]) + nested, bytes([1, 0xFF]) + nested, bytes([0, 0]) + nested,
              bytes([0xF0, 0]) + nested, bytes([0xF8, 0]) + nested]
    # Hand-made damage: unknown codes, a var_int that never ends, counts past the end, a bad text.
    seeds += [bytes([1, 0, 1, 0x4F]), bytes([1, 0, 1, 0x0A]) + b"\x80" * 11, bytes([1, 0, 1, 0x53, 0x00]),
              bytes([1, 0, 1, 0x0D, 0x05, 0x61]), bytes([1, 0, 1, 0x2A, 0xC3, 0x28]),
              bytes([1, 0, 1, 0x1D, 0x03, 0x3D]), bytes([1, 0, 1, 0x25, 0x00])]
    text = b"compress me " * 30
    z = zlib.compress(text)
    seeds += [bytes([1, 0, 1, 0x28]) + varint(len(z)) + z, bytes([1, 0, 1, 0x28]) + varint(len(z) - 3) + z[:-3],
              bytes([1, 0, 1, 0x28]) + varint(len(z)) + z[:-1] + bytes([z[-1] ^ 1])]
    return seeds


def inflate():
    texts = [b"", b"a", b"hello world " * 20, bytes(range(256)) * 4, "é€😀 text ".encode() * 30,
             bytes(random.Random(7).randrange(256) for _ in range(600))]
    seeds = []
    for t in texts:
        for level in (0, 1, 6, 9):
            seeds.append(zlib.compress(t, level))
        for strategy in (zlib.Z_FILTERED, zlib.Z_HUFFMAN_ONLY, zlib.Z_RLE, zlib.Z_FIXED):
            c = zlib.compressobj(6, zlib.DEFLATED, 15, 8, strategy)
            seeds.append(c.compress(t) + c.flush())
    whole = zlib.compress(b"hello world " * 20)
    c = zlib.compressobj(6, zlib.DEFLATED, 15, 8, zlib.Z_DEFAULT_STRATEGY, zdict=b"hello world")
    seeds += [whole[:-4], whole[:5], whole + b"\x00", whole[:-1] + bytes([whole[-1] ^ 0xFF]),
              c.compress(b"hello world " * 20) + c.flush(), whole + whole]
    # A stream in two sync-flushed pieces, so that blocks of several kinds follow each other.
    c = zlib.compressobj()
    seeds.append(c.compress(b"first " * 10) + c.flush(zlib.Z_SYNC_FLUSH) + c.compress(b"second " * 10) + c.flush())
    return seeds


def varints():
    numbers = [0, 1, 127, 128, 300, 16383, 16384, 2**32, 2**56 - 1, 2**63 - 1, 2**63, 2**64 - 1]
    seeds = [b"".join(varint(n) for n in numbers), varint(2**64 - 1)[:-1], b"\x80" * 10 + b"\x01",
             b"\xff" * 9 + b"\x01", b"\xff" * 9 + b"\x7f", b"\x80\x00", b"\x81\x80\x80\x00"]
    seeds += [varint(n) for n in numbers]
    seeds.append(struct.pack("<4Q", 0, 2**63, 2**64 - 1, 0x0123456789ABCDEF))
    return seeds


def floats():
    values = [0.0, -0.0, 0.1, 0.3, 1.5, 1e22, 1e23, 2.0**53, 2.0**53 + 2, 2.0**64, 5e-324, 2.2250738585072014e-308,
              1.7976931348623157e308, 123.456, 1e-7, 0.000001, 9007199254740993.0, 1e16, 1e-300, math.pi,
              1700000000.25, math.inf, math.nan]
    seeds = [struct.pack("<d", v) for v in values]
    seeds.append(b"".join(seeds))
    return seeds


def write(directory, seeds):
    directory.mkdir(parents=True, exist_ok=True)
    for seed in dict.fromkeys(seeds):  # unique, in order
        (directory / hashlib.sha1(seed).hexdigest()).write_bytes(seed)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    out = pathlib.Path(sys.argv[1])
    corpus_dir = pathlib.Path(sys.argv[2]) if len(sys.argv) == 3 else corpus.DIR
    for kind in KINDS:
        shutil.rmtree(out / kind, ignore_errors=True)
    write(out / "streams", streams(corpus_dir))
    write(out / "inflate", inflate())
    write(out / "varint", varints())
    write(out / "float_text", floats())
    total = sum(f.stat().st_size for kind in KINDS for f in (out / kind).iterdir())
    count = sum(1 for kind in KINDS for _ in (out / kind).iterdir())
    print(f"make_seeds: {count} seeds, {total} bytes in {out}")


if __name__ == "__main__":
    main()
