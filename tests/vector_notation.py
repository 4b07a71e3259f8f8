"""The plain JSON notation of values in tests/vectors/streams.json (docs/format.md, "Test vectors"), both
ways, and a comparable form of values that tells every difference the notation can show."""

import datetime
import math
import struct
import zoneinfo
from typing import Any


class NotRepresentable(ValueError):
    """A value the notation has no form for (only the eleven types that travix reads)."""


def _float(x: float) -> dict:
    if math.isnan(x):
        return {"float": "nan", "bits": struct.pack(">d", x).hex()}
    return {"float": repr(x)}


def to_notation(v: Any) -> Any:
    t = type(v)
    if v is None or t is bool or t is str:
        return v
    if t is int:
        return {"int": str(v)}
    if t is float:
        return _float(v)
    if t is bytes:
        return {"bytes": v.hex()}
    if t is list:
        return [to_notation(x) for x in v]
    if t is tuple:
        return {"tuple": [to_notation(x) for x in v]}
    if t is set:
        return {"set": [to_notation(x) for x in v]}
    if t is dict:
        return {"dict": [[to_notation(k), to_notation(x)] for k, x in v.items()]}
    if t is datetime.datetime:
        if v.tzinfo is None:
            return {"datetime": v.isoformat()}
        if isinstance(v.tzinfo, zoneinfo.ZoneInfo):
            return {"datetime": v.isoformat(), "zone": v.tzinfo.key}
        if type(v.tzinfo) is datetime.timezone:
            return {"datetime": v.isoformat()}
    raise NotRepresentable(f"no notation for {t.__name__}")


def from_notation(n: Any) -> Any:
    if n is None or isinstance(n, (bool, str)):
        return n
    if isinstance(n, list):
        return [from_notation(x) for x in n]
    (tag,) = n.keys() - {"bits", "zone"}
    body = n[tag]
    if tag == "int":
        return int(body)
    if tag == "float":
        return struct.unpack(">d", bytes.fromhex(n["bits"]))[0] if body == "nan" else float(body)
    if tag == "bytes":
        return bytes.fromhex(body)
    if tag == "tuple":
        return tuple(from_notation(x) for x in body)
    if tag == "set":
        return {from_notation(x) for x in body}
    if tag == "dict":
        return {from_notation(k): from_notation(x) for k, x in body}
    if tag == "datetime":
        dt = datetime.datetime.fromisoformat(body)
        if "zone" in n:
            zone = zoneinfo.ZoneInfo(n["zone"])
            # The text carries the wall time and offset; the zone is attached to the same instant.
            return dt.astimezone(zone)
        if dt.tzinfo is not None:
            return dt.replace(tzinfo=datetime.timezone(dt.utcoffset()))
        return dt
    raise ValueError(f"unknown tag {tag!r}")


def exact(v: Any) -> Any:
    """A comparable form that tells bool from int, list from tuple, keeps float bits (-0.0, NaN
    payloads) and compares date-times by wall time, offset and zone, not only by the instant."""
    t = type(v)
    if t is float:
        return ("float", struct.pack(">d", v))
    if t is datetime.datetime:
        zone = v.tzinfo.key if isinstance(v.tzinfo, zoneinfo.ZoneInfo) else None
        return ("datetime", v.replace(tzinfo=None), v.utcoffset(), zone, v.fold)
    if t in (list, tuple):
        return (t.__name__, [exact(x) for x in v])
    if t is dict:
        return ("dict", [(exact(k), exact(x)) for k, x in v.items()])
    if t is set:
        return ("set", sorted(repr(exact(x)) for x in v))
    return (t.__name__, v)
