# The decoder in its shared-text mode (repeated texts come back as one str), private to pytravix: the
# arguments, results and exceptions of travix.unpack and travix.unpackf; and the reading of records
# (streams written one after another) through the framer.
from collections.abc import Buffer, Sequence
from typing import Any, SupportsIndex

__all__ = ["frame", "framer", "unpack", "unpackf", "unpackf_stream"]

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
