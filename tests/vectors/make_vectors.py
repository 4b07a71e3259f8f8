"""Writes tests/vectors/streams.json: the test vectors of the stream format (docs/format.md, "Test
vectors"), with the outcomes the module gives. Run it with a build of the module on the path when the
format's examples change:

    tools/devroot run env PYTHONPATH=build/dev python3 tests/vectors/make_vectors.py

The vectors: every example of docs/format.md and every row of its table of which error wins; each
type code alone, at the end of a buffer and cut short; var_int forms; full caches; the written form of
sample values with several options; and damaged streams made from them with a fixed seed.
"""

import datetime
import json
import math
import os
import pathlib
import random
import re
import sys
import time
import zoneinfo

import travix

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
from vector_notation import NotRepresentable, from_notation, to_notation  # noqa: E402

DOC = HERE.parent.parent / "docs" / "format.md"
OUT = HERE / "streams.json"
NAMESPACE = {"datetime": datetime, "zoneinfo": zoneinfo, "math": math}
EXACT = {"protocol_version": 1, "max_depth": 0, "float_limit": 2**51, "string_length_limit": 0}
# Messages that the module writes itself; any other is the interpreter's (or the inflater's) own text.
OWN_MESSAGE = re.compile(r"\[[A-Z]+\] |Unexpected type while parsing |Depth exceeded maximum$|corrupt deflate stream$"
                         r"|failed to write whole buffer$|deflate decompression error: stream ends before its final block$")

ABOUT = ("Test vectors of the travix stream format. docs/format.md, section 'Test vectors', describes the "
         "notation; tests/test_vectors.py checks every vector against the module.")


def error_of(exc):
    message = str(exc)
    out = {"class": type(exc).__name__,
           "message": message if isinstance(exc, UnicodeDecodeError) or OWN_MESSAGE.match(message) else None}
    if isinstance(exc, UnicodeDecodeError):
        out["utf8"] = {"text": exc.object.hex(), "start": exc.start, "end": exc.end}
    return out


def has_naive(v):
    if type(v) is datetime.datetime:
        return v.tzinfo is None
    if type(v) in (list, tuple, set):
        return any(has_naive(x) for x in v)
    if type(v) is dict:
        return any(has_naive(k) or has_naive(x) for k, x in v.items())
    return False


def decode_vector(id_, data, offset=1, max_depth=0):
    vec = {"id": id_, "hex": data.hex(), "unpack": {"offset": offset, "max_depth": max_depth}}
    try:
        value, end = travix.unpack(data, offset, max_depth)
    except Exception as exc:
        vec["error"] = error_of(exc)
        if 0x1B in data:
            vec["local_time"] = "UTC"
        return vec
    assert end == len(data)
    vec["value"] = to_notation(value)
    if has_naive(value):
        vec["local_time"] = "UTC"
    return vec


def encode_vector(id_, value, options, deflate=False):
    vec = {"id": id_, "value": to_notation(value), "pack": dict(options)}
    try:
        data = travix.pack(value, **options)
    except Exception as exc:
        vec["error"] = error_of(exc)
        return vec
    vec["hex"] = data.hex()
    back, _ = travix.unpack(data, 1, options["max_depth"])
    if to_notation(back) != vec["value"]:
        vec["unpacks_to"] = to_notation(back)
    if deflate:
        vec["deflate"] = "library-dependent"
    if has_naive(value):
        vec["local_time"] = "UTC"
    return vec


def doc_vectors():
    text = DOC.read_text(encoding="utf-8")
    section, count, out = "", {}, []
    for m in re.finditer(r"^## ([^\n]+)$|^```(travix-example|travix-decode)\n(.*?)^```$", text, re.S | re.M):
        if m.group(1):
            section = re.sub(r"[^a-z0-9]+", "-", m.group(1).lower()).strip("-")
            continue
        fields = dict(line.split(":", 1) for line in m.group(3).splitlines())
        fields = {k.strip(): v.strip() for k, v in fields.items()}
        count[section] = count.get(section, 0) + 1
        id_ = f"format.md/{section}/{count[section]}"
        if fields.get("local-time", "UTC") != "UTC":
            raise SystemExit(f"{id_}: only UTC local times are written here")
        if m.group(2) == "travix-decode":
            args = dict(part.split("=") for part in fields["unpack"].split())
            out.append(decode_vector(id_, bytes.fromhex(fields["hex"]), int(args["offset"]), int(args["max_depth"])))
            continue
        options = {k: eval(v, dict(NAMESPACE)) for k, v in (p.split("=") for p in fields["pack"].split())}
        try:
            out.append(encode_vector(id_, eval(fields["value"], dict(NAMESPACE)), options,
                                     fields.get("deflate") == "library-dependent"))
        except NotRepresentable:
            pass  # a type the format refuses (frozenset): the notation has no form for it
    rows = 0
    for line in text[text.index("### Which error wins"):].splitlines():
        cells = [c.strip().strip("`") for c in line.strip("|").split("|")]
        if len(cells) == 5 and re.fullmatch(r"[0-9a-f ]+", cells[2]):
            rows += 1
            out.append(decode_vector(f"format.md/which-error-wins/{rows}", bytes.fromhex(cells[2]), 1,
                                     int(cells[3])))
    return out


def code_vectors():
    out = []
    for b in range(256):
        out.append(decode_vector(f"code/{b:02x}/alone", bytes([1, b])))
        out.append(decode_vector(f"code/{b:02x}/then-one-byte", bytes([1, b, 0x41])))
    return out


def varint_vectors():
    out = []
    forms = {
        "zero-two-bytes": "8000", "127": "7f", "128": "8001", "16383": "ff7f", "16384": "808001",
        "2**63-1": "ffffffffffffffff7f", "2**63": "80808080808080808001", "2**64-1": "ffffffffffffffffff01",
        "tenth-byte-high-bits-ignored": "ffffffffffffffffff7f", "tenth-byte-continues": "ffffffffffffffffff81",
        "cut-short": "ffff", "eleven-bytes": "8080808080808080808000",
    }
    for name, body in forms.items():
        for code, sign in ((0x0A, "positive"), (0x0B, "negative")):
            out.append(decode_vector(f"var_int/{sign}/{name}", bytes([1, code]) + bytes.fromhex(body)))
    return out


def cache_vectors():
    texts = [f"t{i}" for i in range(256)] + ["t0", "t254", "t255"]
    ints = [16384 + i for i in range(256)] + [16384, 16384 + 254, 16384 + 255, -16384, -16384]
    floats = [i + 0.5 for i in range(256)] + [0.5, 254.5, 255.5]
    return [encode_vector("cache/strings-full", texts, EXACT), encode_vector("cache/integers-full", ints, EXACT),
            encode_vector("cache/floats-full", floats, EXACT)]


def samples():
    paris = zoneinfo.ZoneInfo("Europe/Paris")
    return {
        "record": {"id": 7, "name": "Zürich", "tags": ("a", "b"), "ratio": 0.1, "ok": True, "none": None},
        "numbers": [0, 1, 13, 14, 15, 1000, -1, 2**31, -(2**40), 2**63 - 1, 20000, 20000, -20000],
        "floats": [0.0, 1.5, -2.25, 0.001, 1e-07, 123456.789, 1e300, -math.inf, math.nan, 1.5, 98850749944469.97],
        "texts": ["", "a", "é", "fifteen bytes!!", "sixteen bytes!!!", "a" * 300, "a", "é", "日本語のテキスト" * 3],
        "binary": [b"", b"\x00\xff", bytes(range(40))],
        "containers": [[], (), set(), {}, [[1, [2, [3]]]], (1,), (1, 2, 3, 4, 5, 6), list(range(12)),
                       {1: "a", (1, 2): [b"x"], 2.5: {3}}],
        "date-times": [datetime.datetime(2024, 1, 2, 3, 4, 5), datetime.datetime(2024, 7, 1, 12, tzinfo=paris),
                       datetime.datetime(2024, 7, 1, 12, tzinfo=paris),
                       datetime.datetime(2024, 1, 2, 3, 4, 5, 250000,
                                         tzinfo=datetime.timezone(datetime.timedelta(hours=5, minutes=30))),
                       datetime.datetime(1969, 12, 31, 23, 59, 59, tzinfo=datetime.timezone.utc)],
        "long-text": "The quick brown fox jumps over the lazy dog. " * 8,
    }


def sample_vectors():
    out = []
    option_sets = {
        "exact": EXACT,
        "floats-as-8-bytes": {**EXACT, "float_limit": 0},
        "float-limit-1000": {**EXACT, "float_limit": 1000.0},
        "compressed": {**EXACT, "string_length_limit": 16},
        "depth-3": {**EXACT, "max_depth": 3},
        "protocol-200": {**EXACT, "protocol_version": 200},
    }
    for name, value in samples().items():
        for oname, options in option_sets.items():
            deflate = options["string_length_limit"] > 0 and travix.pack(value, **options)[1:] != travix.pack(
                value, **{**options, "string_length_limit": 0})[1:]
            out.append(encode_vector(f"sample/{name}/{oname}", value, options, deflate))
    return out


def damaged_vectors(count):
    rng = random.Random(20261217)
    streams = [travix.pack(v, 1, 0, 2**51, 16) for v in samples().values()]
    out = []
    for i in range(count):
        data = bytearray(rng.choice(streams))
        kind = rng.choice(("flip", "byte", "cut", "insert", "delete", "code"))
        at = rng.randrange(1, len(data))
        if kind == "flip":
            data[at] ^= 1 << rng.randrange(8)
        elif kind == "byte":
            data[at] = rng.randrange(256)
        elif kind == "cut":
            del data[at:]
        elif kind == "insert":
            data[at:at] = bytes([rng.randrange(256)])
        elif kind == "delete":
            del data[at]
        else:
            data[at] = rng.choice((0x25, 0x26, 0x27, 0x1B, 0x1C, 0x1D, 0x28, 0x0E, 0x11, 0x4F, 0x5A))
        max_depth = rng.choice((0, 0, 0, 2, 3))
        out.append(decode_vector(f"damaged/{i}-{kind}", bytes(data), 1, max_depth))
    return out


def main():
    os.environ["TZ"] = "UTC"
    time.tzset()
    vectors = doc_vectors() + code_vectors() + varint_vectors() + cache_vectors() + sample_vectors()
    vectors += damaged_vectors(400)
    ids = [v["id"] for v in vectors]
    assert len(ids) == len(set(ids)), "ids must be unique"
    for v in vectors:  # the notation gives back what it was made from
        assert to_notation(from_notation(v["value"])) == v["value"] if "value" in v else True, v["id"]
    lines = ",\n".join(json.dumps(v, ensure_ascii=False, separators=(", ", ": ")) for v in vectors)
    OUT.write_text(f'{{"about": {json.dumps(ABOUT)},\n"vectors": [\n{lines}\n]}}\n', encoding="utf-8")
    print(f"make_vectors: {len(vectors)} vectors in {OUT}")


if __name__ == "__main__":
    main()
