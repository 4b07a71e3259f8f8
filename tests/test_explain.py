"""explains: the exact trace of every item kind, every failure's closing line, and agreement with unpack."""
import math
import struct
import zlib

import pytest
from hypothesis import given, settings, strategies as st

import travix
import faults
from streams import BUILD_ERRORS, INFLATE_TEXTS, ONE_BYTE_VALUES, examples, varint as vi

T = "\t"


def explain_lines(buffer, offset=0, max_depth=0):
    text = travix.explains(buffer, offset, max_depth)
    assert isinstance(text, str)
    assert text.endswith("\n")
    return text[:-1].split("\n")


def hdr(offset, tag, level=1):
    return f"-------------- [Offset {offset}] [Tag {tag} / 0x{tag:X}] [Nesting level {level}]---------------"


def varint_lines(start, value, indent=""):
    """The lines explain_var_int writes for the shortest form of `value` starting at `start`."""
    n = len(vi(value))
    return ([f"{indent}Parsing of a var_int started at offset {start}"]
            + [f"{indent}Var_int parsing, offset {start + k}" for k in range(n)]
            + [f"{indent}Var_int parsed {value}, {n} bytes read"])


def framed(buffer, body, offset=0):
    return [f"Parsing started at offset {offset}, total length {len(buffer)}", *body]


def test_list_example():
    assert explain_lines(bytes([0x52, 0x3D, 0x2A, 0x61, 0x62]), 0, 0) == [
        "Parsing started at offset 0, total length 5",
        "-------------- [Offset 0] [Tag 82 / 0x52] [Nesting level 1]---------------",
        "List tag found, attempting to parse it",
        "\tIt is an optimized list, no need to parse its size",
        "\tList expects 2 elements",
        "\tProcessed List element 0",
        "-------------- [Offset 1] [Tag 61 / 0x3D] [Nesting level 2]---------------",
        "\tOptimized int tag found, attempting to parse it",
        "\tInteger=1 parsed",
        "\tProcessed List element 1",
        "-------------- [Offset 2] [Tag 42 / 0x2A] [Nesting level 2]---------------",
        "\tString tag found, attempting to parse it",
        "\tParsing of a string started at offset 3",
        "\tIt is an optimized string, no need to parse its size; expected string size is 2",
        "\tString with len=2 parsed, pushing to cache",
        "\tList with 2 elements fully parsed",
        "Parsing stopped at offset 5",
    ]


def test_list_example_at_offset_1_reports_trailing_bytes():
    assert explain_lines(bytes([0x52, 0x3D, 0x2A, 0x61, 0x62]), 1, 0) == [
        "Parsing started at offset 1, total length 5",
        hdr(1, 61),
        "Optimized int tag found, attempting to parse it",
        "Integer=1 parsed",
        "Parsing stopped at offset 2",
        "[ERROR] Corrupt data, finished at offset 2, but still have 3 bytes unparsed, total data length 5",
    ]


@pytest.mark.parametrize(
    "code, line",
    [
        (0, "None object parsed."),
        (1, "Boolean True parsed."),
        (2, "Boolean False parsed."),
        (3, "Float zero 0.0 parsed."),
        (4, "Empty string '' parsed."),
        (5, "Empty list [] parsed."),
        (6, "Empty tuple (,) parsed."),
        (7, "Empty set parsed."),
        (8, "Empty dict parsed."),
        (9, "Integer zero 0 parsed."),
        (18, "Empty bytes b'' parsed."),
    ],
    ids=lambda v: str(v) if isinstance(v, int) else None,
)
def test_constants(code, line):
    buf = bytes([code])
    assert explain_lines(buf) == framed(buf, [hdr(0, code), line, "Parsing stopped at offset 1"])


@pytest.mark.parametrize("code, value", [(c, v) for c, v in ONE_BYTE_VALUES.items() if c >= 60])
def test_optimized_ints(code, value):
    buf = bytes([code])
    assert explain_lines(buf) == framed(buf, [
        hdr(0, code), "Optimized int tag found, attempting to parse it", f"Integer={value} parsed",
        "Parsing stopped at offset 1"])


ITEMS = {
    "positive-int": (
        b"\x0a\x05",
        [hdr(0, 10), "Positive integer tag found, attempting to parse it", *varint_lines(1, 5),
         "Integer=5 parsed, pushing to cache"],
    ),
    "negative-int-then-cache-ref": (
        b"\x52\x0b" + vi(20000) + b"\x27\x00",
        [hdr(0, 82), "List tag found, attempting to parse it",
         T + "It is an optimized list, no need to parse its size", T + "List expects 2 elements",
         T + "Processed List element 0",
         hdr(1, 11, 2), T + "Negative integer tag found, attempting to parse it", *varint_lines(2, 20000, T),
         T + "Integer=20000 parsed, pushing to cache",
         T + "Processed List element 1",
         hdr(5, 39, 2), T + "Integer cache tag found; expecting a 1-byte cache index at offset 6",
         T + "Integer cache requested index 0", T + "Retrieved from integer cache: index=0, value=-20000",
         T + "List with 2 elements fully parsed"],
    ),
    "positive-int-2^63-wraps": (
        b"\x52\x0a" + vi(2**64 - 1) + b"\x0b" + vi(16384),
        [hdr(0, 82), "List tag found, attempting to parse it",
         T + "It is an optimized list, no need to parse its size", T + "List expects 2 elements",
         T + "Processed List element 0",
         hdr(1, 10, 2), T + "Positive integer tag found, attempting to parse it", *varint_lines(2, 2**64 - 1, T),
         T + "Integer=18446744073709551615 parsed, pushing to cache",
         T + "Processed List element 1",
         hdr(12, 11, 2), T + "Negative integer tag found, attempting to parse it", *varint_lines(13, 16384, T),
         T + "Integer=16384 parsed, pushing to cache",
         T + "List with 2 elements fully parsed"],
    ),
    "float8": (
        b"\x0c" + struct.pack(">d", 1.5),
        [hdr(0, 12), "Float tag found, attempting to parse it", "Parsing of an 8-byte float started at offset 1",
         "An 8-byte float (1.5) parsed; 8 bytes read", "Float=1.5 parsed, pushing to cache"],
    ),
    "opt-float-neg2": (
        b"\x20" + vi(150),
        [hdr(0, 32), "Optimized float tag found, attempting to parse it",
         "Parsing of an optimized float started; expecting an int at offset 1", *varint_lines(1, 150),
         "Negative float parsed: 1.5", "Float=-1.5 parsed, pushing to cache"],
    ),
    "opt-float-neg0": (
        b"\x1e\x03",
        [hdr(0, 30), "Optimized float tag found, attempting to parse it",
         "Parsing of an optimized float started; expecting an int at offset 1", *varint_lines(1, 3),
         "Negative float without decimals parsed: -3", "Float=-3 parsed, pushing to cache"],
    ),
    "opt-float-pos0-2^53+1": (
        b"\x14" + vi(2**53 + 1),
        [hdr(0, 20), "Optimized float tag found, attempting to parse it",
         "Parsing of an optimized float started; expecting an int at offset 1", *varint_lines(1, 2**53 + 1),
         "Positive float without decimals parsed: 9007199254740993", "Float=9007199254740992 parsed, pushing to cache"],
    ),
    "opt-float-neg0-zero": (
        b"\x1e\x00",
        [hdr(0, 30), "Optimized float tag found, attempting to parse it",
         "Parsing of an optimized float started; expecting an int at offset 1", *varint_lines(1, 0),
         "Negative float without decimals parsed: -0", "Float=-0 parsed, pushing to cache"],
    ),
    "opt-float-neg6-zero": (
        b"\x24\x00",
        [hdr(0, 36), "Optimized float tag found, attempting to parse it",
         "Parsing of an optimized float started; expecting an int at offset 1", *varint_lines(1, 0),
         "Negative float parsed: 0", "Float=-0 parsed, pushing to cache"],
    ),
    "opt-float-pos3": (
        b"\x17\x01",
        [hdr(0, 23), "Optimized float tag found, attempting to parse it",
         "Parsing of an optimized float started; expecting an int at offset 1", *varint_lines(1, 1),
         "Positive float parsed: 0.001", "Float=0.001 parsed, pushing to cache"],
    ),
    "string-sized": (
        b"\x0d\x03abc",
        [hdr(0, 13), "String tag found, attempting to parse it", "Parsing of a string started at offset 1",
         "Expected integer (string size) at offset 1", *varint_lines(1, 3), "Expected string size: 3",
         "String with len=3 parsed, pushing to cache"],
    ),
    "string-short-non-ascii": (
        b"\x2a\xc3\xa9",
        [hdr(0, 42), "String tag found, attempting to parse it", "Parsing of a string started at offset 1",
         "It is an optimized string, no need to parse its size; expected string size is 2",
         "String with len=2 parsed, pushing to cache"],
    ),
    "string-compressed": (
        b"\x28" + vi(len(zlib.compress(b"hello world " * 4))) + zlib.compress(b"hello world " * 4),
        [hdr(0, 40), "String tag found, attempting to parse it", "Parsing of a string started at offset 1",
         "Expected integer (string size) at offset 1", *varint_lines(1, len(zlib.compress(b"hello world " * 4))),
         f"Expected string size: {len(zlib.compress(b'hello world ' * 4))}",
         "It is compressed string, so decompress it...", "String with len=48 parsed, pushing to cache"],
    ),
    "string-compressed-empty": (
        b"\x28\x00",
        [hdr(0, 40), "String tag found, attempting to parse it", "Parsing of a string started at offset 1",
         "Expected integer (string size) at offset 1", *varint_lines(1, 0), "Expected string size: 0",
         "It is compressed string, so decompress it...", "String with len=0 parsed, pushing to cache"],
    ),
    "bytes": (
        b"\x13\x02\xaa\xbb",
        [hdr(0, 19), "Bytes tag found, attempting to parse it", "Expect bytes size, parse int at 1",
         *varint_lines(1, 2), "Bytes block expect size 2", "Bytes with len=2 parsed"],
    ),
    "list-sized-empty": (
        b"\x0e\x00",
        [hdr(0, 14), "List tag found, attempting to parse it", T + "Expect List size, parse int at 1",
         *varint_lines(1, 0, T), T + "List expects 0 elements", T + "List with 0 elements fully parsed"],
    ),
    "set-sized": (
        b"\x10\x01\x09",
        [hdr(0, 16), "Set tag found, attempting to parse it", T + "Expect Set size, parse int at 1",
         *varint_lines(1, 1, T), T + "Set expects 1 elements", T + "Processed Set element 0",
         hdr(2, 9, 2), T + "Integer zero 0 parsed.", T + "Set with 1 elements fully parsed"],
    ),
    "tuple-sized": (
        b"\x0f\x01\x00",
        [hdr(0, 15), "Tuple tag found, attempting to parse it", T + "Expect tuple size, parse int at 1",
         *varint_lines(1, 1, T), T + "Tuple expects 1 elements", T + "Processed tuple element 0",
         hdr(2, 0, 2), T + "None object parsed.", T + "Tuple with 1 elements fully parsed"],
    ),
    "tuple-short": (
        b"\x38\x01\x02",
        [hdr(0, 56), "Tuple tag found, attempting to parse it", T + "It is optimized tuple, no need to parse its size",
         T + "Tuple expects 2 elements", T + "Processed tuple element 0", hdr(1, 1, 2), T + "Boolean True parsed.",
         T + "Processed tuple element 1", hdr(2, 2, 2), T + "Boolean False parsed.",
         T + "Tuple with 2 elements fully parsed"],
    ),
    "dict": (
        b"\x11\x02\x29a\x00\x3d\x3e",
        [hdr(0, 17), "Dict tag found, attempting to parse it", T + "Expect dict size, parse int at 1",
         *varint_lines(1, 2, T), T + "Dict expects 2 elements(pairs)", T + "Start parsing 0 element (pair) for dict",
         hdr(2, 41, 2), T + "String tag found, attempting to parse it", T + "Parsing of a string started at offset 3",
         T + "It is an optimized string, no need to parse its size; expected string size is 1",
         T + "String with len=1 parsed, pushing to cache",
         hdr(4, 0, 2), T + "None object parsed.",
         T + "Start parsing 1 element (pair) for dict",
         hdr(5, 61, 2), T + "Optimized int tag found, attempting to parse it", T + "Integer=1 parsed",
         hdr(6, 62, 2), T + "Optimized int tag found, attempting to parse it", T + "Integer=2 parsed",
         T + "Dict with 2 elements (pairs) fully parsed"],
    ),
    "dict-empty-sized": (
        b"\x11\x00",
        [hdr(0, 17), "Dict tag found, attempting to parse it", T + "Expect dict size, parse int at 1",
         *varint_lines(1, 0, T), T + "Dict expects 0 elements(pairs)", T + "Dict with 0 elements (pairs) fully parsed"],
    ),
    "datetime": (
        b"\x1b\x03",
        [hdr(0, 27), "Datetime without timezone tag found. A float (timestamp) is now expected.",
         hdr(1, 3), "Float zero 0.0 parsed.", "Datetime without timezone (timestamp=0) parsed"],
    ),
    "datetime-offset": (
        b"\x1c\x14" + vi(1700000000) + b"\x0b" + vi(18000),
        [hdr(0, 28), "Datetime with offset tag found. A float (timestamp) is now expected.",
         hdr(1, 20), "Optimized float tag found, attempting to parse it",
         "Parsing of an optimized float started; expecting an int at offset 2", *varint_lines(2, 1700000000),
         "Positive float without decimals parsed: 1700000000", "Float=1700000000 parsed, pushing to cache",
         "Timestamp=1700000000 parsed. An integer (offset) is now expected.",
         hdr(7, 11), "Negative integer tag found, attempting to parse it", *varint_lines(8, 18000),
         "Integer=18000 parsed, pushing to cache",
         "Datetime with offset (timestamp=1700000000, offset=-18000) parsed"],
    ),
    # The empty key is printed from an empty view (no memcpy from a null address under the sanitizers).
    "datetime-iana-empty-key": (
        b"\x1d\x03\x04",
        [hdr(0, 29), "Datetime with IANA tag found. A float (timestamp) is now expected.",
         hdr(1, 3), "Float zero 0.0 parsed.", "Timestamp=0 parsed. A string (IANA) is now expected.",
         hdr(2, 4), "Empty string '' parsed.", "Datetime with IANA (timestamp=0, IANA='') parsed"],
    ),
    "datetime-iana-then-cache-refs": (
        b"\x52\x1d\x15\x0f\x2dParis\x1d\x26\x00\x25\x00",
        [hdr(0, 82), "List tag found, attempting to parse it",
         T + "It is an optimized list, no need to parse its size", T + "List expects 2 elements",
         T + "Processed List element 0",
         hdr(1, 29, 2), T + "Datetime with IANA tag found. A float (timestamp) is now expected.",
         hdr(2, 21, 2), T + "Optimized float tag found, attempting to parse it",
         T + "Parsing of an optimized float started; expecting an int at offset 3", *varint_lines(3, 15, T),
         T + "Positive float parsed: 1.5", T + "Float=1.5 parsed, pushing to cache",
         T + "Timestamp=1.5 parsed. A string (IANA) is now expected.",
         hdr(4, 45, 2), T + "String tag found, attempting to parse it", T + "Parsing of a string started at offset 5",
         T + "It is an optimized string, no need to parse its size; expected string size is 5",
         T + "String with len=5 parsed, pushing to cache",
         T + "Datetime with IANA (timestamp=1.5, IANA='Paris') parsed",
         T + "Processed List element 1",
         hdr(10, 29, 2), T + "Datetime with IANA tag found. A float (timestamp) is now expected.",
         hdr(11, 38, 2), T + "Float cache tag found; expecting a 1-byte cache index at offset 12",
         T + "Float cache requested index 0", T + "Retrieved from float cache: index=0, value=1.5",
         T + "Timestamp=1.5 parsed. A string (IANA) is now expected.",
         hdr(13, 37, 2), T + "String cache tag found; expecting a 1-byte cache index at offset 14",
         T + "String cache requested index 0", T + "Retrieved from string cache: index=0, value='Paris'",
         T + "Datetime with IANA (timestamp=1.5, IANA='Paris') parsed",
         T + "List with 2 elements fully parsed"],
    ),
    "string-cache-ref-unescaped": (
        b"\x52\x2cit's\x25\x00",
        [hdr(0, 82), "List tag found, attempting to parse it",
         T + "It is an optimized list, no need to parse its size", T + "List expects 2 elements",
         T + "Processed List element 0",
         hdr(1, 44, 2), T + "String tag found, attempting to parse it", T + "Parsing of a string started at offset 2",
         T + "It is an optimized string, no need to parse its size; expected string size is 4",
         T + "String with len=4 parsed, pushing to cache",
         T + "Processed List element 1",
         hdr(6, 37, 2), T + "String cache tag found; expecting a 1-byte cache index at offset 7",
         T + "String cache requested index 0", T + "Retrieved from string cache: index=0, value='it's'",
         T + "List with 2 elements fully parsed"],
    ),
}


@pytest.mark.parametrize("buffer, body", ITEMS.values(), ids=ITEMS.keys())
def test_item_traces(buffer, body):
    assert explain_lines(buffer) == framed(buffer, [*body, f"Parsing stopped at offset {len(buffer)}"])


@pytest.mark.parametrize(
    "value, text",
    [(1.5, "1.5"), (math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf"), (-0.0, "-0"),
     (1e22, "10000000000000000000000"), (1700000000.0, "1700000000"), (0.1 + 0.2, "0.30000000000000004"),
     (1e-7, "0.0000001"), (-2.5e-3, "-0.0025")],
    ids=lambda v: repr(v) if isinstance(v, float) else None,
)
def test_float_placeholder_formatting(value, text):
    lines = explain_lines(b"\x0c" + struct.pack(">d", value))
    assert lines[4:6] == [f"An 8-byte float ({text}) parsed; 8 bytes read", f"Float={text} parsed, pushing to cache"]


def test_indentation_caps_at_ten_tabs():
    buf = b"\x51" * 12 + b"\x00"
    lines = explain_lines(buf)
    assert lines[-15] == hdr(12, 0, 13)
    assert lines[-14] == "\t" * 10 + "None object parsed."
    # The closing lines of the lists at levels 12, 11 and 10 (their readers at 13, 12 and 11), then 9.
    assert lines[-13:-10] == ["\t" * 10 + "List with 1 elements fully parsed"] * 3
    assert lines[-10] == "\t" * 9 + "List with 1 elements fully parsed"
    assert lines[-2] == "\tList with 1 elements fully parsed"


def closing(message):
    return f"[ERROR] Parsing stopped: {message}"


FAILURES = {
    "offset-at-end": (b"\x00\x00", 2, 0, ["Parsing started at offset 2, total length 2", "No data at offset 2",
                                          closing("No data at offset 2")]),
    "offset-beyond-end": (b"\x00\x00", 2**64 - 1, 0, [f"Parsing started at offset {2**64 - 1}, total length 2",
                                                      f"No data at offset {2**64 - 1}",
                                                      closing(f"No data at offset {2**64 - 1}")]),
    "unknown-tag-79": (b"\x4f", 0, 0, ["Parsing started at offset 0, total length 1", hdr(0, 79), "Unknown tag 79",
                                       closing("Unknown tag 79")]),
    "unknown-tag-255": (b"\x00\xff", 1, 0, ["Parsing started at offset 1, total length 2",
                                            "-------------- [Offset 1] [Tag 255 / 0xFF] [Nesting level 1]---------------",
                                            "Unknown tag 255", closing("Unknown tag 255")]),
    "unknown-tag-nested": (b"\x51\x50", 0, 0, ["Parsing started at offset 0, total length 2", hdr(0, 81),
                                               "List tag found, attempting to parse it",
                                               T + "It is an optimized list, no need to parse its size",
                                               T + "List expects 1 elements", T + "Processed List element 0",
                                               hdr(1, 80, 2), "Unknown tag 80", closing("Unknown tag 80")]),
    "depth-limit": (b"\x52\x3d\x3d", 0, 1, ["Parsing started at offset 0, total length 3", hdr(0, 82),
                                           "List tag found, attempting to parse it",
                                           T + "It is an optimized list, no need to parse its size",
                                           T + "List expects 2 elements", T + "Processed List element 0",
                                           "Nesting depth 2 exceeded maximum of 1 at offset 1",
                                           closing("Nesting depth 2 exceeded maximum of 1 at offset 1")]),
    "list-count-past-end": (b"\x53\x00\x00", 0, 0, ["Parsing started at offset 0, total length 3", hdr(0, 83),
                                                    "List tag found, attempting to parse it",
                                                    T + "It is an optimized list, no need to parse its size",
                                                    T + "List expects 3 elements", T + "Processed List element 0",
                                                    hdr(1, 0, 2), T + "None object parsed.",
                                                    T + "Processed List element 1",
                                                    hdr(2, 0, 2), T + "None object parsed.",
                                                    T + "Processed List element 2",
                                                    "No data at offset 3", closing("No data at offset 3")]),
    "var-int-too-long": (b"\x0a" + b"\x80" * 10 + b"\x01", 0, 0, [
        "Parsing started at offset 0, total length 12", hdr(0, 10),
        "Positive integer tag found, attempting to parse it", "Parsing of a var_int started at offset 1",
        *[f"Var_int parsing, offset {k}" for k in range(1, 11)],
        closing("While parsing var_int - int is too long or data corrupted at offset: 11")]),
    "var-int-runs-off": (b"\x0a\x80", 0, 0, [
        "Parsing started at offset 0, total length 2", hdr(0, 10),
        "Positive integer tag found, attempting to parse it", "Parsing of a var_int started at offset 1",
        "Var_int parsing, offset 1", "Var_int parsing, offset 2",
        closing("While parsing var_int - no data to read at offset 2")]),
    "var-int-missing": (b"\x0e", 0, 0, [
        "Parsing started at offset 0, total length 1", hdr(0, 14), "List tag found, attempting to parse it",
        T + "Expect List size, parse int at 1", T + "Parsing of a var_int started at offset 1",
        T + "Var_int parsing, offset 1", closing("While parsing var_int - no data to read at offset 1")]),
    "short-string": (b"\x2bhi", 0, 0, [
        "Parsing started at offset 0, total length 3", hdr(0, 43), "String tag found, attempting to parse it",
        "Parsing of a string started at offset 1",
        "It is an optimized string, no need to parse its size; expected string size is 3",
        closing("Not enough bytes, need 3, but have only 2 bytes left")]),
    "sized-string-past-end": (b"\x0d\x05abcd", 0, 0, [
        "Parsing started at offset 0, total length 6", hdr(0, 13), "String tag found, attempting to parse it",
        "Parsing of a string started at offset 1", "Expected integer (string size) at offset 1",
        *varint_lines(1, 5), "Expected string size: 5",
        closing("Not enough bytes, need 5, but have only 4 bytes left at offset 2")]),
    "bytes-past-end": (b"\x13\x03\x00", 0, 0, [
        "Parsing started at offset 0, total length 3", hdr(0, 19), "Bytes tag found, attempting to parse it",
        "Expect bytes size, parse int at 1", *varint_lines(1, 3), "Bytes block expect size 3",
        closing("Not enough bytes, need 3, but have only 1 bytes left at offset 2")]),
    "float8-short": (b"\x0c\x00\x00\x00", 0, 0, [
        "Parsing started at offset 0, total length 4", hdr(0, 12), "Float tag found, attempting to parse it",
        "Parsing of an 8-byte float started at offset 1",
        closing("Not enough bytes, need 8, but have only 3 bytes left at offset 1")]),
    "int-cache-no-index": (b"\x27", 0, 0, [
        "Parsing started at offset 0, total length 1", hdr(0, 39),
        "Integer cache tag found; expecting a 1-byte cache index at offset 1",
        closing("Expect integer cache index, but nothing to read at offset 1")]),
    "float-cache-no-index": (b"\x26", 0, 0, [
        "Parsing started at offset 0, total length 1", hdr(0, 38),
        "Float cache tag found; expecting a 1-byte cache index at offset 1",
        closing("Expect float cache index, but nothing to read at offset 1")]),
    "string-cache-no-index": (b"\x25", 0, 0, [
        "Parsing started at offset 0, total length 1", hdr(0, 37),
        "String cache tag found; expecting a 1-byte cache index at offset 1",
        closing("No string cache index at offset 1")]),
    "int-cache-empty": (b"\x27\x00", 0, 0, [
        "Parsing started at offset 0, total length 2", hdr(0, 39),
        "Integer cache tag found; expecting a 1-byte cache index at offset 1", "Integer cache requested index 0",
        closing("Unexpected integer cache failure - no data at index 0")]),
    "float-cache-empty": (b"\x26\x05", 0, 0, [
        "Parsing started at offset 0, total length 2", hdr(0, 38),
        "Float cache tag found; expecting a 1-byte cache index at offset 1", "Float cache requested index 5",
        closing("Unexpected float cache failure - no data at index 5")]),
    "string-cache-empty": (b"\x25\xff", 0, 0, [
        "Parsing started at offset 0, total length 2", hdr(0, 37),
        "String cache tag found; expecting a 1-byte cache index at offset 1", "String cache requested index 255",
        closing("Unexpected string cache failure - no data at index 255")]),
    "datetime-int-timestamp": (b"\x1b\x09", 0, 0, [
        "Parsing started at offset 0, total length 2", hdr(0, 27),
        "Datetime without timezone tag found. A float (timestamp) is now expected.", hdr(1, 9),
        "Integer zero 0 parsed.", closing("Unexpected type while parsing DateTime, expected Float")]),
    "datetime-offset-string": (b"\x1c\x03\x29a", 0, 0, [
        "Parsing started at offset 0, total length 4", hdr(0, 28),
        "Datetime with offset tag found. A float (timestamp) is now expected.", hdr(1, 3), "Float zero 0.0 parsed.",
        "Timestamp=0 parsed. An integer (offset) is now expected.", hdr(2, 41),
        "String tag found, attempting to parse it", "Parsing of a string started at offset 3",
        "It is an optimized string, no need to parse its size; expected string size is 1",
        "String with len=1 parsed, pushing to cache",
        closing("Unexpected type while parsing DateTime, expected Int")]),
    "datetime-iana-int": (b"\x1d\x03\x09", 0, 0, [
        "Parsing started at offset 0, total length 3", hdr(0, 29),
        "Datetime with IANA tag found. A float (timestamp) is now expected.", hdr(1, 3), "Float zero 0.0 parsed.",
        "Timestamp=0 parsed. A string (IANA) is now expected.", hdr(2, 9), "Integer zero 0 parsed.",
        closing("Unexpected type while parsing DateTimeIana, expected String")]),
}


@pytest.mark.parametrize("buffer, offset, max_depth, lines", FAILURES.values(), ids=FAILURES.keys())
def test_failure_traces(buffer, offset, max_depth, lines):
    assert explain_lines(buffer, offset, max_depth) == lines


def test_empty_buffer_gives_three_lines():
    assert travix.explains(b"", 0, 0) == (
        "Parsing started at offset 0, total length 0\nNo data at offset 0\n[ERROR] Parsing stopped: No data at offset 0\n")


def adler_broken(data):
    z = bytearray(zlib.compress(data))
    z[-1] ^= 1
    return bytes(z)


@pytest.mark.parametrize(
    "buffer, message",
    [
        (b"\x29\xff", "'utf-8' codec can't decode byte 0xff in position 0: invalid utf-8"),
        (b"\x2a\x41\xc3", "'utf-8' codec can't decode byte 0xc3 in position 1: invalid utf-8"),
        (b"\x2b\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid utf-8"),
        (b"\x28" + vi(len(zlib.compress(b"ok\xff"))) + zlib.compress(b"ok\xff"),
         "'utf-8' codec can't decode byte 0xff in position 2: invalid utf-8"),
        (b"\x28" + vi(len(adler_broken(b"text"))) + adler_broken(b"text"), "corrupt deflate stream"),
        (b"\x28" + vi(len(zlib.compress(b"text")) + 1) + zlib.compress(b"text") + b"\x00",
         "failed to write whole buffer"),
        (b"\x28" + vi(len(zlib.compress(b"text" * 50)) - 4) + zlib.compress(b"text" * 50)[:-4],
         "deflate decompression error: stream ends before its final block"),
    ],
    ids=["invalid-start", "cut-off-sequence", "surrogate", "compressed-invalid", "wrong-adler", "extra-byte",
         "truncated-stream"],
)
def test_decoding_failures_keep_their_text(buffer, message):
    lines = explain_lines(buffer)
    assert lines[-1] == closing(message)
    assert not any(line.startswith("String with len=") for line in lines)


@pytest.mark.parametrize(
    "buffer, ok",
    [
        (b"\x52\x0a\x05\x27\x00", False),
        (b"\x52\x0a" + vi(16383) + b"\x27\x00", False),
        (b"\x52\x0a" + vi(16384) + b"\x27\x00", True),
        (b"\x52\x0b" + vi(2**63) + b"\x27\x00", False),  # -2^63 has no signed magnitude
        (b"\x52\x0a" + vi(2**63) + b"\x27\x00", False),  # reads as -2^63 too
        (b"\x52\x0b" + vi(2**63 - 1) + b"\x27\x00", True),
        (b"\x52\x0c" + struct.pack(">d", math.nan) + b"\x26\x00", False),
        (b"\x52\x0c" + struct.pack(">d", math.inf) + b"\x26\x00", False),
        (b"\x52\x1e\x00\x26\x00", True),  # negative zero is finite
        (b"\x52\x0d" + vi(250) + b"x" * 250 + b"\x25\x00", True),
        (b"\x52\x0d" + vi(251) + b"x" * 251 + b"\x25\x00", False),
        (b"\x52\x0d\x00\x25\x00", True),  # a sized empty string is cached, unlike EmptyString
        (b"\x52\x04\x25\x00", False),
        (b"\x52\x13\x01\x00\x25\x00", False),  # bytes are never cached
        (b"\x52\x3d\x27\x00", False),  # nor are the one-byte ints
    ],
    ids=["small-int", "16383", "16384", "neg-2^63", "pos-2^63", "neg-max", "nan", "inf", "neg-zero", "250-bytes",
         "251-bytes", "sized-empty-string", "empty-string", "bytes", "opt-int"],
)
def test_cache_admission(buffer, ok):
    last = explain_lines(buffer)[-1]
    if ok:
        assert last == f"Parsing stopped at offset {len(buffer)}"
    else:
        assert last.startswith("[ERROR] Parsing stopped: Unexpected ") and last.endswith("no data at index 0")


def test_caches_stop_at_255_entries():
    values = [20000 + i for i in range(256)]
    body = b"".join(b"\x0a" + vi(v) for v in values)
    full = b"\x0e" + vi(258) + body + b"\x27\xfe" + b"\x27\xff"
    lines = explain_lines(full)
    assert "\tRetrieved from integer cache: index=254, value=20254" in lines
    assert lines[-1] == closing("Unexpected integer cache failure - no data at index 255")


def test_negative_max_depth_means_no_limit():
    buf = b"\x51" * 50 + b"\x00"
    assert explain_lines(buf, 0, -5) == explain_lines(buf, 0, 0)
    assert explain_lines(buf, 0, -5)[-1] == f"Parsing stopped at offset {len(buf)}"
    assert explain_lines(buf, 0, 51)[-1] == f"Parsing stopped at offset {len(buf)}"
    assert explain_lines(buf, 0, 50)[-1] == closing("Nesting depth 51 exceeded maximum of 50 at offset 50")


def test_datetime_parts_stay_at_their_level():
    # With max_depth 2, a date-time inside a list and its timestamp are both at level 2.
    buf = b"\x51\x1b\x03"
    lines = explain_lines(buf, 0, 2)
    assert hdr(2, 3, 2) in lines
    assert lines[-1] == "Parsing stopped at offset 3"


def test_failure_inside_containers_writes_no_closing_lines():
    buf = b"\x52\x51\x11\x01\x3d\x0c\x00"
    lines = explain_lines(buf)
    assert lines[-1] == closing("Not enough bytes, need 8, but have only 1 bytes left at offset 6")
    assert lines[-2] == "\t\t\tParsing of an 8-byte float started at offset 6"
    assert not any("fully parsed" in line for line in lines)


def test_deep_nesting_does_not_exhaust_the_stack():
    depth = 1 << 17
    text = travix.explains(b"\x51" * depth + b"\x00", 0, 0)
    assert text.endswith("\tList with 1 elements fully parsed\nParsing stopped at offset %d\n" % (depth + 1))
    text = travix.explains(b"\x51" * depth, 0, 0)
    assert text.endswith("No data at offset %d\n[ERROR] Parsing stopped: No data at offset %d\n" % (depth, depth))


def test_long_zone_name_and_non_ascii_text():
    name = "Zone/" + "é" * 5000
    raw = name.encode()
    buf = b"\x1d\x03\x0d" + vi(len(raw)) + raw
    lines = explain_lines(buf)
    assert lines[-2] == f"Datetime with IANA (timestamp=0, IANA='{name}') parsed"
    assert lines[-1] == f"Parsing stopped at offset {len(buf)}"


def last_line_ok(lines):
    last = lines[-1]
    return last.startswith("Parsing stopped at offset ") or last.startswith("[ERROR] ")


@settings(max_examples=examples(400))
@given(st.binary(max_size=64), st.integers(min_value=0, max_value=70), st.integers(min_value=-2, max_value=6))
def test_random_bytes_never_raise(buffer, offset, max_depth):
    lines = explain_lines(buffer, offset, max_depth)
    assert lines[0] == f"Parsing started at offset {offset}, total length {len(buffer)}"
    assert last_line_ok(lines)
    # Each byte read gives a bounded number of lines.
    assert len(lines) <= 8 * len(buffer) + 4


def unpack_ok(buffer, offset, max_depth):
    """Whether the decoder accepts the stream. An object that cannot be built (an unhashable key or
    member, a timestamp out of range, an unknown zone) fails only after a successful decode, so the
    stream counts as accepted; the decoder's own failures are the faults of the catalogue: ValueErrors
    in its words, UnicodeDecodeError, or OSError for a text that does not inflate."""
    try:
        travix.unpack(buffer, offset, max_depth)
        return True
    except UnicodeDecodeError:
        return False
    except ValueError as e:
        return faults.read_decoder(str(e)) is None
    except OSError as e:
        return not str(e).startswith(INFLATE_TEXTS)
    except BUILD_ERRORS:
        return True


def explains_ok(buffer, offset, max_depth):
    lines = explain_lines(buffer, offset, max_depth)
    return lines[-1] == f"Parsing stopped at offset {len(buffer)}"


# Streams of every kind: the item fixtures, the failure fixtures, and the list example.
CROSS_CHECK = [(buf, 0, 0) for buf, _ in ITEMS.values()] + [
    (buf, off, depth) for buf, off, depth, _ in FAILURES.values()] + [
    (bytes([0x52, 0x3D, 0x2A, 0x61, 0x62]), 1, 0), (b"\x00\x3c", 0, 0), (b"\x00\x3c", 1, 0),
    # Well-formed streams whose objects cannot be built: a list as a dict key, a list in a set (neither
    # with a date-time in sight), a timestamp out of range.
    (b"\x01\x11\x01\x51\x09\x09", 1, 0), (b"\x01\x10\x01\x05", 1, 0),
    (b"\x01\x1b\x0c" + struct.pack(">d", 1e300), 1, 0)]


@pytest.mark.parametrize("buffer, offset, max_depth", CROSS_CHECK)
def test_agrees_with_unpack_on_fixtures(buffer, offset, max_depth):
    assert explains_ok(buffer, offset, max_depth) == unpack_ok(buffer, offset, max_depth)


values = st.recursive(
    st.none() | st.booleans() | st.integers(min_value=-(2**63 - 1), max_value=2**63 - 1)
    | st.floats() | st.text(max_size=40) | st.binary(max_size=20),
    lambda children: st.lists(children, max_size=6) | st.tuples(children, children)
    | st.dictionaries(st.text(max_size=5), children, max_size=4),
    max_leaves=25,
)


@settings(max_examples=examples(300))
@given(values, st.integers(min_value=0, max_value=4), st.floats(min_value=0, max_value=1e9),
       st.sampled_from([0, 20, 1000]))
def test_packed_values_explain_to_the_end(value, max_depth, float_limit, string_limit):
    packed = travix.pack(value, 1, 0, float_limit, string_limit)
    assert explains_ok(packed, 1, 0)
    assert explains_ok(packed, 1, max_depth) == unpack_ok(packed, 1, max_depth)


@settings(max_examples=examples(400))
@given(values, st.data())
def test_damaged_streams_agree_with_unpack(value, data):
    packed = bytearray(travix.pack(value, 1, 0, 1000.0, 20))
    how = data.draw(st.sampled_from(["flip", "cut", "extend"]))
    if how == "flip":
        i = data.draw(st.integers(min_value=1, max_value=len(packed) - 1))
        packed[i] = data.draw(st.integers(min_value=0, max_value=255))
    elif how == "cut":
        del packed[data.draw(st.integers(min_value=1, max_value=len(packed) - 1)):]
    else:
        packed += data.draw(st.binary(min_size=1, max_size=3))
    buffer = bytes(packed)
    assert explains_ok(buffer, 1, 0) == unpack_ok(buffer, 1, 0)
