# Private to pytravix: the companion's dumps, dump, loads and load, its exception classes, and what
# its Python half builds on. unpack and unpackf are the decoder in its shared-text mode (repeated texts
# come back as one str), with the arguments, results and exceptions of travix.unpack and
# travix.unpackf; the rest reads records (streams written one after another) through the framer.
from collections.abc import Buffer, Callable, Sequence
from typing import Any, Protocol, SupportsFloat, SupportsIndex

__all__ = [
    "cut_short",
    "decode_error",
    "dump",
    "dumps",
    "explain_summary",
    "frame",
    "framer",
    "load",
    "loads",
    "unpack",
    "unpackf",
    "unpackf_stream",
]

class _Writer(Protocol):
    def write(self, data: bytes, /) -> int | None: ...

class _Reader(Protocol):
    def read(self, size: int = ..., /) -> Buffer: ...

class EncodeError(TypeError): ...
class DecodeError(ValueError): ...

def dumps(
    obj: object,
    *,
    float_limit: SupportsFloat | SupportsIndex = ...,
    string_length_limit: SupportsIndex = ...,
    max_depth: SupportsIndex = ...,
    protocol_version: SupportsIndex = ...,
    default: Callable[[Any], object] | None = ...,
) -> bytes: ...
def dump(
    obj: object,
    fp: _Writer,
    *,
    float_limit: SupportsFloat | SupportsIndex = ...,
    string_length_limit: SupportsIndex = ...,
    max_depth: SupportsIndex = ...,
    protocol_version: SupportsIndex = ...,
    default: Callable[[Any], object] | None = ...,
) -> None: ...
def loads(
    data: Buffer, *, max_depth: SupportsIndex = ..., object_hook: Callable[[dict[Any, Any]], object] | None = ...
) -> Any: ...
def load(
    fp: _Reader, *, max_depth: SupportsIndex = ..., object_hook: Callable[[dict[Any, Any]], object] | None = ...
) -> Any: ...

# The exception (returned, not raised) for `record`, bytes that the end of the input cuts short:
# EOFError when there are none, else DecodeError "{where} ends inside a record, N bytes into it: ...".
def cut_short(record: Buffer, max_depth: SupportsIndex, where: str) -> BaseException: ...
def refuse_non_blocking(fp: object, function: str) -> None: ...

# The DecodeError for an exception that a malformed stream raised (the original as its cause).
def decode_error(exc: BaseException) -> DecodeError: ...

def unpack(buffer: Buffer | Sequence[int], offset: SupportsIndex, max_depth: SupportsIndex) -> tuple[Any, int]: ...
def unpackf(fd: SupportsIndex, offset: SupportsIndex, max_depth: SupportsIndex) -> tuple[Any, int]: ...

# The record whose stream (its protocol-version byte) begins at `offset` of the file: (value, end of
# the stream), or, when the bytes from `offset` on are a stream cut short, their count (0: none).
# Raises unpack's error, with offsets from `offset`, for a malformed stream.
def unpackf_stream(fd: SupportsIndex, offset: SupportsIndex, max_depth: SupportsIndex) -> tuple[Any, int] | int: ...

# A framer that keeps its place in a stream between calls of frame.
def framer(max_depth: SupportsIndex) -> object: ...

# Scans the stream that begins at `start` of `buffer` from where the last call stopped: its end in
# the buffer when complete (the framer then starts over for the next stream), else minus the bytes it
# certainly still takes. Raises unpack's error, with offsets from `start`, for a malformed stream.
def frame(framer: object, buffer: Buffer, start: SupportsIndex) -> int: ...

# What the item at `offset` of `buffer` is made of, for `travix explain --summary`: "items" by kind and
# "cache_hits" by cache ("int", "float", "str"), as (count, bytes) and (count, bytes, bytes saved);
# "compressed" (count, bytes, bytes of text); "depth"; "end" (None after a fault) and "error", the first
# fault's words (None when there is none). The counts stop at the first fault.
def explain_summary(buffer: Buffer, offset: SupportsIndex, max_depth: SupportsIndex) -> dict[str, Any]: ...
