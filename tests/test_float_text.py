import struct
from decimal import Decimal

from hypothesis import given, strategies as st

import travix


def positional(x: float) -> str:
    text = format(Decimal(repr(x)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


@given(st.floats(allow_nan=False, allow_infinity=False) | st.sampled_from([2.0**64, 1e23, -1e300, 5e-324, 1e21]))
def test_trace_prints_shortest_positional_digits(x):
    line = travix.explains(b"\x0c" + struct.pack(">d", x), 0, 0).splitlines()[4]
    assert line == f"An 8-byte float ({positional(x)}) parsed; 8 bytes read"
