# The decoder in its shared-text mode (repeated texts come back as one str), private to pytravix: the
# arguments, results and exceptions of travix.unpack and travix.unpackf.
from collections.abc import Buffer, Sequence
from typing import Any, SupportsIndex

__all__ = ["unpack", "unpackf"]

def unpack(buffer: Buffer | Sequence[int], offset: SupportsIndex, max_depth: SupportsIndex) -> tuple[Any, int]: ...
def unpackf(fd: SupportsIndex, offset: SupportsIndex, max_depth: SupportsIndex) -> tuple[Any, int]: ...
