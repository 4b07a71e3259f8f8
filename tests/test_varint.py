import pytest
from hypothesis import given, strategies as st

import travix


@pytest.mark.parametrize(
    "number, encoded",
    [
        (0, b"\x00"),
        (127, b"\x7f"),
        (128, b"\x80\x01"),
        (16383, b"\xff\x7f"),
        (16384, b"\x80\x80\x01"),
        (2**63 - 1, b"\xff" * 8 + b"\x7f"),
        (2**63, b"\x80" * 9 + b"\x01"),
        (2**64 - 1, b"\xff" * 9 + b"\x01"),
    ],
    ids=lambda v: str(v) if isinstance(v, int) else None,
)
def test_encode_varint(number, encoded):
    assert travix.encode_varint(number) == encoded
    assert travix.decode_varint(encoded, 0) == (number, len(encoded))


@pytest.mark.parametrize(
    "buffer, offset, expected",
    [
        (b"\x80\x01", 0, (128, 2)),
        (b"\x00\x80\x01\x05", 1, (128, 2)),
        (b"\x80\x00", 0, (0, 2)),
        (b"\x05\xff", 0, (5, 1)),
        (b"\xff" * 9 + b"\x01", 0, (2**64 - 1, 10)),
        (b"\xff" * 9 + b"\x02", 0, (2**63 - 1, 10)),
        (b"\xff" * 9 + b"\x7f", 0, (2**64 - 1, 10)),
        (b"\x80" * 9 + b"\x00" + b"\xff", 0, (0, 10)),
    ],
    ids=["two-bytes", "count-not-end", "redundant-group", "bytes-after-ignored", "max",
         "tenth-bit1-ignored", "tenth-high-bits-ignored", "ten-byte-zero"],
)
def test_decode_varint(buffer, offset, expected):
    assert travix.decode_varint(buffer, offset) == expected


@pytest.mark.parametrize(
    "buffer, offset, message",
    [
        (b"\x80\x80", 0, "[END] Nothing to read at offset: 2"),
        (b"\x05", 4, "[END] Nothing to read at offset: 4"),
        (b"", 0, "[END] Nothing to read at offset: 0"),
        (b"\x05", 1, "[END] Nothing to read at offset: 1"),
        (b"\x00\x00\x80", 2, "[END] Nothing to read at offset: 3"),
        (b"\x80" * 10 + b"\x01", 0, "[END] Int is too long or data corrupted, offset: 10"),
        (b"\x00\x00" + b"\xff" * 9 + b"\x81", 2, "[END] Int is too long or data corrupted, offset: 12"),
        (b"\xff" * 9, 0, "[END] Nothing to read at offset: 9"),
    ],
    ids=["runs-off", "offset-past-end", "empty", "offset-at-end", "last-byte-continues",
         "too-long", "too-long-at-offset", "nine-continuations"],
)
def test_decode_varint_errors(buffer, offset, message):
    with pytest.raises(ValueError) as info:
        travix.decode_varint(buffer, offset)
    assert info.value.args == (message,)


@given(st.integers(min_value=0, max_value=2**64 - 1))
def test_varint_round_trip(n):
    encoded = travix.encode_varint(n)
    assert travix.decode_varint(encoded, 0) == (n, len(encoded))
    assert len(encoded) == max(1, -(-n.bit_length() // 7))
