"""A short tour of travix on the sample data shipped with the repository."""

import datetime
import json
import pathlib
import tempfile
import zoneinfo

import travix

HERE = pathlib.Path(__file__).parent


def show(title, value):
    print(f"{title:<44} {value}")


def main():
    data = json.loads((HERE / "sample.json").read_text())
    data["taken_at"] = datetime.datetime(2026, 12, 15, 6, 0, tzinfo=zoneinfo.ZoneInfo("Europe/Zurich"))
    data["raw_frame"] = bytes(range(8))

    text = json.dumps(data, default=str).encode()
    plain = travix.pack(data, 1, 0, 2.0**51, 0)
    small = travix.pack(data, 1, 0, 2.0**51, 64)
    show("JSON text (bytes):", len(text))
    show("packed (bytes):", len(plain))
    show("packed, long strings compressed (bytes):", len(small))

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

    print("\nThe trace of a small value, pack({'a': [1, 2.5, None]}, 1, 0, 1000.0, 0):\n")
    print(travix.explains(travix.pack({"a": [1, 2.5, None]}, 1, 0, 1000.0, 0), 1, 0), end="")


if __name__ == "__main__":
    main()
