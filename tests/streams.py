"""Helpers shared by the tests to build stream fragments by hand and compare decoded values exactly."""

import struct


def varint(n: int) -> bytes:
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def f64(x: float) -> bytes:
    """A `Float` item: the code and the 8 big-endian bytes."""
    return b"\x0c" + struct.pack(">d", x)


def typed(v):
    """A comparable form that tells bool from int, keeps float bits (-0.0, NaN payloads) and order."""
    if isinstance(v, float):
        return ("float", struct.pack(">d", v))
    if isinstance(v, (list, tuple)):
        return (type(v).__name__, [typed(x) for x in v])
    if isinstance(v, dict):
        return ("dict", [(typed(k), typed(x)) for k, x in v.items()])
    if isinstance(v, (set, frozenset)):
        return ("set", frozenset((type(x).__name__, x) for x in v))
    return (type(v).__name__, v)
