"""A short tour of travix on the sample data shipped with the repository: first the companion package
pytravix, which is what most programs use, then the extension module travix underneath it."""

import datetime
import json
import pathlib
import tempfile
import zoneinfo

import pytravix
import travix

HERE = pathlib.Path(__file__).parent


def show(title, value):
    print(f"{title:<44} {value}")


def companion(data):
    print("pytravix: dumps and loads, dump and load, as with json and pickle\n")
    text = json.dumps(data, default=str).encode()
    packed = pytravix.dumps(data)
    show("JSON text (bytes):", len(text))
    show("pytravix.dumps (bytes):", len(packed))
    show("  with string_length_limit=64 (bytes):", len(pytravix.dumps(data, string_length_limit=64)))
    show("pytravix.loads gives back the same value:", pytravix.loads(packed) == data)

    with tempfile.TemporaryFile() as f:
        pytravix.dump(data, f)
        f.seek(0)
        show("dump + load through a file:", pytravix.load(f) == data)

    try:
        pytravix.loads(packed[:-1])
    except pytravix.DecodeError as e:
        show("a truncated stream is refused:", f"DecodeError: {e}")
    try:
        pytravix.dumps({"z": 1 + 2j})
    except pytravix.EncodeError as e:
        show("a value the format cannot hold:", f"EncodeError: {e}")
    show("pytravix.__version__:", pytravix.__version__)


def extension(data):
    print("\ntravix: the extension module underneath (every argument positional and required)\n")
    plain = travix.pack(data, 1, 0, 2.0**51, 0)
    small = travix.pack(data, 1, 0, 2.0**51, 64)
    show("pack(data, 1, 0, 2.0**51, 0) == dumps(data):", plain == pytravix.dumps(data))

    value, end = travix.unpack(small, 1, 0)
    show("unpack gives back the same value:", value == data)
    show("end offset equals the length:", end == len(small))

    with tempfile.TemporaryFile() as f:
        travix.packf(f, data, 1, 0, 2.0**51, 64)
        f.flush()
        show("packf + unpackf round trip:", travix.unpackf(f.fileno(), 1, 0)[0] == data)
        show("checksum_file equals checksum:", travix.checksum_file(f.fileno()) == travix.checksum(small))

    show("Adler-32 of the packed bytes:", hex(travix.checksum(small)))
    show("encode_varint(300):", travix.encode_varint(300).hex(" "))
    show("decode_varint(b'\\xac\\x02', 0):", travix.decode_varint(b"\xac\x02", 0))
    show("encode_float(1.5):", travix.encode_float(1.5).hex(" "))

    try:
        travix.unpack(small[:-1], 1, 0)
    except (ValueError, OSError, UnicodeDecodeError) as e:
        show("a truncated stream is refused:", repr(e))

    trace = travix.explains(travix.pack({"a": [1, 2.5, None]}, 1, 0, 1000.0, 0), 1, 0).splitlines()
    # The first item's lines, then the last line: enough to show what a trace is.
    second = next(i for i, line in enumerate(trace) if i > 1 and line.lstrip().startswith("-------"))
    print("\nexplains() is the decoder's trace for debugging a stream: a header line for each item (its")
    print("offset, type code and nesting level), then every step the reader takes in its bytes. Of the")
    print(f"{len(trace)} lines for {{'a': [1, 2.5, None]}}, the first item's and the last:\n")
    for line in trace[:second]:
        print("    " + line.expandtabs(4))
    print("    ...")
    print("    " + trace[-1])
    print("\nFrom the shell: travix explain FILE prints the trace, travix explain --summary FILE the items")
    print("by kind with their bytes, the cache hits, the compressed texts and the first error.")


def main():
    data = json.loads((HERE / "sample.json").read_text())
    data["taken_at"] = datetime.datetime(2026, 12, 15, 6, 0, tzinfo=zoneinfo.ZoneInfo("Europe/Zurich"))
    data["raw_frame"] = bytes(range(8))
    companion(data)
    extension(data)


if __name__ == "__main__":
    main()
