from collections.abc import Buffer, Sequence
from typing import Any, Protocol, SupportsFloat, SupportsIndex, TypeAlias, type_check_only

__all__ = [
    "checksum",
    "checksum_file",
    "decode_varint",
    "encode_varint",
    "encode_float",
    "pack",
    "packf",
    "unpack",
    "unpackf",
    "explains",
    "explain",
]

# A buffer argument: bytes, bytearray, any sequence of ints 0..255, or a buffer-protocol object.
_Bytes: TypeAlias = Buffer | Sequence[int]
# A float argument: anything with __float__ or __index__.
_Float: TypeAlias = SupportsFloat | SupportsIndex

@type_check_only
class _BinaryWriter(Protocol):
    def write(self, data: bytes, /) -> int: ...

@type_check_only
class _TextWriter(Protocol):
    def write(self, data: str, /) -> int: ...

# packf and explain call write() and, when present, flush() once at the end; an io.TextIOBase
# receives str chunks, any other object bytes.
_Writer: TypeAlias = _BinaryWriter | _TextWriter

def pack(
    data: object,
    protocol_version: SupportsIndex,
    max_depth: SupportsIndex,
    float_limit: _Float,
    string_length_limit: SupportsIndex,
) -> bytes:
    """Encodes `data`. The result starts with `protocol_version` (0..255), then the item.

    - `max_depth`: deepest nesting level allowed (the top value is level 1); 0 or negative means no
      limit.
    - `float_limit`: floats with at most six decimals and a magnitude up to this bound are stored as
      scaled integers; 0, negative or NaN stores every non-zero float in 8 bytes. With a limit of at
      most 2**51 every scaled float reads back exactly.
    - `string_length_limit`: strings of at least 16 bytes and longer than this are compressed when
      that pays; 0 or negative disables compression.

    Types are matched exactly: subclasses (an `IntEnum`, an `OrderedDict`), `frozenset`,
    `bytearray`, `date`, ... raise `AttributeError("Unsupported type-<name>")`. Other errors:
    `ValueError("Depth exceeded maximum")`, `OverflowError("[MIN] Integer is out of bounds")` for
    -2**63 and the interpreter's `OverflowError` beyond 64 bits, `UnicodeEncodeError` for
    unencodable strings, and exceptions raised by a date-time's own methods. A container that
    contains itself (with no depth limit) raises `RecursionError`.
    """

def packf(
    py_file: _Writer,
    data: object,
    protocol_version: SupportsIndex,
    max_depth: SupportsIndex,
    float_limit: _Float,
    string_length_limit: SupportsIndex,
) -> None:
    """Encodes like `pack` into a file-like object through its `write()` method, buffering 8192
    bytes, and calls `flush()` once at the end.

    The object needs `write` (checked first: `TypeError("Object does not have a .write() method.")`)
    and `flush` (called once the whole stream is written); a `io.TextIOBase` receives `str` chunks.
    If encoding fails, the bytes encoded so far are still handed to `write()` and `flush()` is not
    called. Exceptions raised by `write()` or `flush()` propagate unchanged; an `InterruptedError`
    from `write()` is retried, and once `write()` has raised anything else it is not called again.
    A `write()` that returns `None`, takes nothing or claims more than it was given raises `OSError`.
    A failure inside a container carries notes that locate the failing value
    (`when packing dict item 'price'`, `when packing list item 3`).
    """

def unpack(buffer: _Bytes, offset: SupportsIndex, max_depth: SupportsIndex) -> tuple[Any, int]:
    """Decodes the item that starts at `offset` (1 for what `pack` made) and must end exactly at the
    end of the buffer; returns `(value, end)`, `end` being that end offset.

    `max_depth` 0 or negative means no limit. Malformed input raises `ValueError` with a tagged
    message (`[DATA]`, `[TAG]`, `[END]`, `[FLOAT]`, `[BYTES]`, `[STRING]`, `[CACHE]`, `[DEPTH]`,
    `[UNPARSED]` and the date-time part checks), `UnicodeDecodeError` for invalid UTF-8, `OSError`
    for a compressed string that does not inflate, and the interpreter's errors when an object cannot
    be built (an unhashable set member or dict key, a timestamp or offset out of range, an unknown
    zone key). Naive date-times come back in the reader's local time. No Python object is made
    unless the whole stream is valid.
    """

def unpackf(fd: SupportsIndex, offset: SupportsIndex, max_depth: SupportsIndex) -> tuple[Any, int]:
    """As `unpack`, reading the whole file behind the open descriptor `fd` (with pread, into private
    memory, from its first byte: a regular file to the size it reports when the call starts, a
    block device to its capacity, a file without a size to its end but at most 256 MiB). Other
    threads run while it reads, and a signal handler that raises (Ctrl-C) ends it. The descriptor
    is neither closed nor moved; a pipe, FIFO or socket raises `OSError`. OS failures raise
    `OSError` (or its subclass) with the message `<system text> (os error <code>)`.
    """

def explains(buffer: _Bytes, offset: SupportsIndex, max_depth: SupportsIndex) -> str:
    """Traces the decoding of a stream: a header line per item with offset, type code and nesting
    level, what was found, and, for bad input, the first error as the last line
    (`[ERROR] Parsing stopped: ...`). Malformed input never raises here: only argument errors do.
    """

def explain(
    file_descriptor: SupportsIndex, py_file: _Writer, offset: SupportsIndex, max_depth: SupportsIndex
) -> None:
    """As `explains`, reading the whole file behind an open descriptor as `unpackf` does (neither
    closed nor moved) and writing the trace to a file object through an 8192-byte buffer (`str`
    chunks for an `io.TextIOBase`, `bytes` otherwise), then calling `flush()` once.

    Raises `TypeError("Object does not have a .write() method.")` before touching the descriptor,
    `OSError` if the descriptor cannot be read, and what `write()` or `flush()` raise; once `write()`
    has raised (other than `InterruptedError`, which is retried) it is not called again.
    """

def checksum(bts: bytes) -> int:
    """Adler-32 (as `zlib.adler32`) of a `bytes` object, read in place; other types raise
    `TypeError`.
    """

def checksum_file(fd: SupportsIndex) -> int:
    """Adler-32 of the whole file behind the descriptor `fd`, read as `unpackf` reads it (an empty
    file gives 1), piece by piece through a small buffer."""

def encode_varint(number: SupportsIndex) -> bytes:
    """The stream's var_int of `number` (0..2**64-1), 1 to 10 bytes."""

def decode_varint(buffer: _Bytes, offset: SupportsIndex) -> tuple[int, int]:
    """Reads the var_int at `offset`; returns the value and the number of bytes it occupies (not the
    end position). Raises `ValueError("[END] ...")` when the buffer ends inside it or it is longer
    than 10 bytes.
    """

def encode_float(value: _Float) -> bytes:
    """The bytes of one float item, as `pack` would write a float at the start of a stream with a
    `float_limit` of 2**28 - 1 (no protocol byte): `encode_float(1.5) == b"\\x15\\x0f"`.
    """
