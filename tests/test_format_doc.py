"""docs/format.md is the reference other implementations are written from: its worked examples and its
type-code table must say what the module actually does."""

import codecs
import datetime
import math
import re
import zlib
import zoneinfo
from pathlib import Path

import pytest

import travix
from streams import exact, read_varint

DOC = Path(__file__).resolve().parent.parent / "docs" / "format.md"
TEXT = DOC.read_text(encoding="utf-8")
NAMESPACE = {"datetime": datetime, "zoneinfo": zoneinfo, "math": math}
KINDS = ("travix-example", "travix-decode")
FIELDS = {
    "travix-example": {"value", "pack", "hex", "unpacks-to", "error", "local-time", "deflate"},
    "travix-decode": {"hex", "unpack", "value", "error", "local-time"},
}
TABLE_HEADER = "| Dec | Hex | Name | Payload after the code | Python value | Cache |"
WINS_HEADER = "| When | The error raised | Stream | max_depth | Raised |"


def fenced_blocks():
    """(info string, line number, body) of every fenced block of the document."""
    for m in re.finditer(r"^```([^\n]*)\n(.*?)^```$", TEXT, re.S | re.M):
        yield m.group(1).strip(), TEXT.count("\n", 0, m.start()) + 1, m.group(2)


def parse_fields(body):
    fields = {}
    for raw in body.splitlines():
        key, sep, val = raw.partition(":")
        assert sep and key.strip() not in fields, f"bad field line {raw!r}"
        fields[key.strip()] = val.strip()
    return fields


def examples(kind):
    return [
        pytest.param(parse_fields(body), id=f"line{line}") for info, line, body in fenced_blocks() if info == kind
    ]


def call_args(spec):
    """`name=expr name=expr ...` as keyword arguments."""
    args = {}
    for part in spec.split():
        name, _, expr = part.partition("=")
        args[name] = eval(expr, dict(NAMESPACE))
    return args


def check_raised(excinfo, expected):
    """`Type` or `Type: message` (with backslash escapes) against the raised exception."""
    type_name, sep, message = expected.partition(": ")
    assert type(excinfo.value).__name__ == type_name
    if sep:
        assert str(excinfo.value) == codecs.decode(message, "unicode_escape")


def inflated_top_text(stream):
    """The text of a stream whose top item is a CompressedString, checking the framing on the way."""
    assert stream[1] == 0x28
    c, k = read_varint(stream, 2)
    assert len(stream) == 2 + k + c
    text = zlib.decompress(stream[2 + k :])
    assert c < len(text) + 3
    return text


def test_every_travix_block_is_a_known_kind():
    # A misspelt info string would take its example out of the checks below without a word.
    infos = {info for info, _, _ in fenced_blocks() if info.startswith("travix")}
    assert infos <= set(KINDS)
    for info, line, body in fenced_blocks():
        if info in KINDS:
            assert set(parse_fields(body)) <= FIELDS[info], f"line {line}"


@pytest.mark.parametrize("fields", examples("travix-example"))
def test_pack_example(fields, local_time):
    if "local-time" in fields:
        local_time(fields["local-time"])
    value = eval(fields["value"], dict(NAMESPACE))
    args = call_args(fields["pack"])
    if "error" in fields:
        assert "hex" not in fields
        with pytest.raises(BaseException) as excinfo:
            travix.pack(value, **args)
        check_raised(excinfo, fields["error"])
        return
    expected = bytes.fromhex(fields["hex"])
    out = travix.pack(value, **args)
    if fields.get("deflate") == "library-dependent" and out != expected:
        # Another deflate library may choose other bytes: the same text, framed the same way.
        assert inflated_top_text(out) == inflated_top_text(expected)
    else:
        assert out.hex(" ") == expected.hex(" ")
    back = eval(fields.get("unpacks-to", fields["value"]), dict(NAMESPACE))
    got, end = travix.unpack(expected, 1, args["max_depth"])
    assert exact(got) == exact(back)
    assert end == len(expected)


@pytest.mark.parametrize("fields", examples("travix-decode"))
def test_decode_example(fields, local_time):
    if "local-time" in fields:
        local_time(fields["local-time"])
    buffer = bytes.fromhex(fields["hex"])
    args = call_args(fields["unpack"])
    assert ("value" in fields) != ("error" in fields)
    if "error" in fields:
        with pytest.raises(BaseException) as excinfo:
            travix.unpack(buffer, args["offset"], args["max_depth"])
        check_raised(excinfo, fields["error"])
        return
    got, end = travix.unpack(buffer, args["offset"], args["max_depth"])
    assert exact(got) == exact(eval(fields["value"], dict(NAMESPACE)))
    assert end == len(buffer)


def table_rows(header):
    lines = TEXT.splitlines()
    start = lines.index(header) + 2
    rows = []
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
    return rows


def code_table():
    return table_rows(TABLE_HEADER)


def reads(data):
    try:
        travix.unpack(data, 0, 0)
    except (ValueError, OSError):
        return False
    return True


def is_type_code(b):
    try:
        travix.unpack(bytes([b]), 0, 0)
    except ValueError as e:
        return not str(e).startswith("[TAG]")
    return True


def test_code_table_lists_every_type_code_once():
    codes = [int(row[0]) for row in code_table()]
    assert len(codes) == len(set(codes))
    assert set(codes) == {b for b in range(256) if is_type_code(b)}


@pytest.mark.parametrize("row", [pytest.param(r, id=r[2]) for r in code_table()])
def test_code_table_row_matches_the_reader(row):
    dec, hexa, _name, payload, python_value, _cache = row
    code = int(dec)
    assert hexa == f"0x{code:02X}"
    sized = re.fullmatch(r"exactly (\d+) (?:bytes?|items?)(?: of UTF-8)?", payload)
    if payload == "none":
        literal = re.fullmatch(r"`(.*)`", python_value)
        assert literal, "a one-byte item names its value"
        got, end = travix.unpack(bytes([code]), 0, 0)
        assert exact(got) == exact(eval(literal.group(1)))
        assert end == 1
    elif sized:
        # Zero bytes are both a valid UTF-8 character and the None item: the count carried by the code
        # is the fewest of them that complete the item.
        count = int(sized.group(1))
        assert reads(bytes([code]) + bytes(count))
        assert not reads(bytes([code]) + bytes(count - 1))
    else:
        assert not reads(bytes([code]))


@pytest.mark.parametrize("row", [pytest.param(r, id=f"row{i}") for i, r in enumerate(table_rows(WINS_HEADER), 1)])
def test_which_error_wins_row(row):
    _when, _wins, stream, max_depth, raised = row
    with pytest.raises(BaseException) as excinfo:
        travix.unpack(bytes.fromhex(stream.strip("`")), 1, int(max_depth))
    check_raised(excinfo, raised.strip("`"))
