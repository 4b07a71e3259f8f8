# Private to pytravix: the companion's dumps, dump, loads and load, its Encoder, Decoder and Unpacker,
# its exception classes, and what its Python half builds on.
from collections.abc import Buffer, Callable
from typing import Any, SupportsIndex

__all__ = [
    "dump",
    "dumps",
    "dumps_exact",
    "explain_summary",
    "key_cache_size",
    "load",
    "loads",
    "refuse_non_blocking",
]

# The companion's functions and exception classes are declared in pytravix itself, so that a type
# checker names them pytravix.dumps, pytravix.DecodeError.
from pytravix import Decoder as Decoder
from pytravix import DecodeError as DecodeError
from pytravix import Encoder as Encoder
from pytravix import EncodeError as EncodeError
from pytravix import Unpacker as Unpacker
from pytravix import ValidationError as ValidationError
from pytravix import dump as dump
from pytravix import dumps as dumps
from pytravix import load as load
from pytravix import loads as loads

# The defaults of the options, which pytravix exports.
DEFAULT_FLOAT_LIMIT: int
DEFAULT_STRING_LENGTH_LIMIT: int
PROTOCOL_VERSION: int

# dumps(obj, default=default) with the other options at their defaults, but dataclasses, Enums, UUIDs and
# the other application types that dumps writes as plain items go to `default` as every type the format
# lacks does (for pytravix.dask, whose frames give back values of the types they were given).
def dumps_exact(obj: object, default: Callable[[Any], object] | None) -> bytes: ...

# The number of short dict keys this interpreter's key cache holds.
def key_cache_size() -> int: ...

# Refuses (io.UnsupportedOperation) a file whose reads would not wait and that cannot seek.
def refuse_non_blocking(fp: object, function: str) -> None: ...

# What the item at `offset` of `buffer` is made of, for `travix explain --summary`: "items" by kind and
# "cache_hits" by cache ("int", "float", "str"), as (count, bytes) and (count, bytes, bytes saved);
# "compressed" (count, bytes, bytes of text); "depth"; "end" (None after a fault) and "error", the first
# fault's words (None when there is none). The counts stop at the first fault.
def explain_summary(buffer: Buffer, offset: SupportsIndex, max_depth: SupportsIndex) -> dict[str, Any]: ...
