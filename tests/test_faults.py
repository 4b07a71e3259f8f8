"""The fault catalogue (src/format/fault.hpp, read through tests/faults.py) against both readers: for
every fault, a stream that has it, and unpack's message and the trace's closing lines in the
catalogue's words with the same facts. The catalogue is the only place that pairs the two wordings;
the other tests pin the words of one reader each."""

import zlib

import pytest

import faults
import travix

DEFLATED = zlib.compress(b"abc")

# fault: (the stream, read at offset 1, max_depth, the facts); a fault shared by both readers has no
# facts to fill in.
CASES = {
    "Depth": (b"\x01\x0e\x01\x09", 1, (1, 2, 3)),
    "NoItem": (b"\x01\x52\x09", 0, (3,)),
    "UnknownTag": (b"\x01\x4f", 0, (79,)),
    "VarIntCut": (b"\x01\x0e\x80", 0, (3,)),
    "VarIntTooLong": (b"\x01\x0a" + b"\xff" * 9 + b"\x81", 0, (12,)),
    "FloatCut": (b"\x01\x0c\x00\x00\x00", 0, (8, 3, 2)),
    "StringCut": (b"\x01\x0d\x05abcd", 0, (5, 4, 3)),
    "ShortStringCut": (b"\x01\x2bhi", 0, (3, 2)),
    "BytesCut": (b"\x01\x13\x05\x00", 0, (5, 1, 3)),
    "IntCacheIndexMissing": (b"\x01\x52\x09\x27", 0, (4,)),
    "FloatCacheIndexMissing": (b"\x01\x26", 0, (2,)),
    "StringCacheIndexMissing": (b"\x01\x25", 0, (2,)),
    "IntCacheMiss": (b"\x01\x27\x00", 0, (0,)),
    "FloatCacheMiss": (b"\x01\x26\x05", 0, (5,)),
    "StringCacheMiss": (b"\x01\x52\x2aab\x25\x01", 0, (1,)),
    "TimestampNotFloat": (b"\x01\x1b\x09", 0, ()),
    "OffsetNotInt": (b"\x01\x1c\x03\x03", 0, ()),
    "ZoneNotString": (b"\x01\x1d\x03\x09", 0, ()),
    "Unparsed": (b"\x01\x09\x09\x09", 0, (2, 2, 4)),
    "InvalidText": (b"\x01\x29\xff", 0, None),
    "DeflateCorrupt": (b"\x01\x28\x02\x00\x00", 0, None),
    "DeflateLeftover": (b"\x01\x28" + bytes([len(DEFLATED) + 1]) + DEFLATED + b"\x00", 0, None),
    "DeflateCut": (b"\x01\x28" + bytes([len(DEFLATED) - 1]) + DEFLATED[:-1], 0, None),
}
# zlib fails in its own words only when it cannot work at all (out of memory): no stream has that fault.
NO_STREAM = {"DeflateFailed"}
EXCEPTIONS = {"Value": ValueError, "UnicodeDecode": UnicodeDecodeError, "Os": OSError}


def test_every_fault_has_a_stream():
    assert set(CASES) | NO_STREAM == set(faults.BY_NAME)


@pytest.mark.parametrize("name", CASES)
def test_both_readers_tell_the_fault(name):
    fault = faults.BY_NAME[name]
    stream, max_depth, facts = CASES[name]
    with pytest.raises(EXCEPTIONS[fault.kind]) as info:
        travix.unpack(stream, 1, max_depth)
    lines = travix.explains(stream, 1, max_depth).split("\n")[:-1]
    error = info.value
    if facts is None:
        # One error made by code that both readers share, shown by the trace as Python shows it.
        assert fault.told == "Same"
        assert (error.reason if isinstance(error, UnicodeDecodeError) else str(error)) == fault.decoder
        assert lines[-1] == f"[ERROR] Parsing stopped: {error}"
        return
    assert str(error) == faults.fill(fault.decoder, facts)
    # The tests that read unpack's messages (test_mutation_fuzz.py) find the fault and its facts again.
    assert faults.read_decoder(str(error)) == (fault, {i: facts[i] for i in fault.facts(fault.decoder)})
    said = faults.fill(fault.explainer, facts).rstrip("\n")
    if fault.told == "Trailer":
        assert lines[-2:] == [f"Parsing stopped at offset {facts[0]}", said]
    else:
        assert lines[-1] == f"[ERROR] Parsing stopped: {said}"
        # A fault told as a line is written where the walk meets it, and only then.
        assert (lines[-2] == said) == (fault.told == "Line")
