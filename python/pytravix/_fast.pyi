# Private to pytravix: the companion's dumps, dump, loads and load, its exception classes, and what
# its Python half builds on. unpack and unpackf are the decoder in its shared-text mode (repeated texts
# come back as one str), with the arguments, results and exceptions of travix.unpack and
# travix.unpackf; the rest reads records (streams written one after another) through the framer.
from collections.abc import Buffer, Sequence
from typing import Any, SupportsIndex

__all__ = [
    "cut_short",
    "decode_error",
    "dump",
    "dumps",
    "frame",
    "framer",
    "load",
    "loads",
    "unpack",
    "unpackf",
    "unpackf_stream",
]

# The companion's functions and exception classes are declared in pytravix itself, so that a type
# checker names them pytravix.dumps, pytravix.DecodeError.
from pytravix import DecodeError as DecodeError
from pytravix import EncodeError as EncodeError
from pytravix import dump as dump
from pytravix import dumps as dumps
from pytravix import load as load
from pytravix import loads as loads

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
