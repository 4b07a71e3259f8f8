"""travix with the conventions of ``json`` and ``pickle``.

``dumps``/``loads`` work on ``bytes``, ``dump``/``load`` on binary files; every option is a keyword
with a default, and failures raise two exception classes instead of the half-dozen built-in ones the
extension uses::

    >>> import pytravix
    >>> data = pytravix.dumps({"id": 7, "tags": ("a", "b"), "ratio": 0.1})
    >>> pytravix.loads(data)
    {'id': 7, 'tags': ('a', 'b'), 'ratio': 0.1}

Defaults
--------
``float_limit=2**51``: floats with at most six decimals up to this magnitude are stored as scaled
integers, and up to 2**51 every one of them reads back bit for bit, so the defaults round-trip every
value exactly (but for the sign of -0.0, which the format does not keep at any limit). A larger limit
is accepted but may change floats beyond 2**51.

``string_length_limit=0`` (no compression), from a measurement of ``travix.pack`` and
``travix.unpack`` on the benchmark corpora (best of 21 runs on a shared 2-core machine; sizes in
bytes, times in ms):

=====  ===================================  ================  =================
limit  twitter: size / pack / unpack        citm_catalog      canada
=====  ===================================  ================  =================
0      225,971 / 0.14 / 1.06                307,322 / 0.35    991,758 / 1.8
64     202,256 / 4.3 (x30) / 2.0 (x1.9)     unchanged         unchanged
256    207,096 / 1.0 (x7) / 1.6 (x1.5)      unchanged         unchanged
1024   225,971 / 0.16 / 1.08                unchanged         unchanged
=====  ===================================  ================  =================

Only twitter has strings long enough to compress (its longest is under 512 bytes); on citm_catalog
and canada every limit gives the same bytes and the same times within noise. The best limit saves
10.5% of twitter's size for 30 times the packing time and twice the unpacking time; 256 saves 8.4%
for 7 times the packing time. The 19-24 KB saved would cross a 100 MB/s link in 0.2 ms, far less
than the 1-4 ms spent compressing them, so compression does not pay for the pipes, sockets and
local files that ``dumps`` usually feeds. 1024 changes nothing on these corpora, but it would make
packing long texts a thousand times slower (300 documents of 0.3-6 KB assembled from the tweets:
0.03 ms without compression, 31 ms with it, for a stream 57% smaller). Compression therefore stays
opt-in: pass ``string_length_limit=256`` or so to store text-heavy data compactly.

Errors
------
``EncodeError`` (a ``TypeError``) is raised for a value the format cannot hold: an unsupported type
or subclass (``AttributeError`` in travix), an integer beyond 64 bits or equal to -2**63
(``OverflowError``), a string that is not encodable as UTF-8 (``UnicodeEncodeError``), nesting beyond
``max_depth``, a date-time whose offset is not a ``timedelta`` or whose timestamp is out of range.
``DecodeError`` (a ``ValueError``) is raised for every malformed stream (``ValueError``,
``UnicodeDecodeError``, ``OSError`` for compressed text that does not inflate) and for a valid
stream whose values cannot be built here (an unhashable dict key or set member, a timestamp out of
range, an unknown time-zone key). Both keep the original message and carry the original exception as
``__cause__``.

These propagate unchanged, as they do from ``json`` and ``pickle``: ``RecursionError`` (a container
that contains itself, or nesting deeper than the C stack allows; set ``max_depth`` to get an
``EncodeError`` instead), ``MemoryError``, exceptions raised by the caller's own code that the
encoder runs (a ``tzinfo`` written in Python) or by the file object's ``read``/``write``/``flush``,
OS failures of mapping a file, errors in the options themselves (a ``TypeError`` or
``OverflowError`` with the note ``while processing '<option>'``), and travix's
``InternalFailureError``, which is not an ``Exception``.
"""

# The package's version, the one source of it: pyproject.toml reads it from here.
__version__ = "0.1.0"

import errno
import io
import operator
import os
import pkgutil
import re
import stat
from collections.abc import Buffer
from typing import Any, Final, Protocol

import travix

# loads and load read through the decoder's shared-text mode (pytravix._fast, built with travix and
# installed in this package), in which repeated texts come back as one str object, as with pickle and
# marshal; without it, through travix itself. A build directory on the path may hold the module in
# its own pytravix directory, beside the travix it was built with.
__path__ = pkgutil.extend_path(__path__, __name__)
try:
    from pytravix import _fast

    _unpack, _unpackf = _fast.unpack, _fast.unpackf
except ImportError:
    _unpack, _unpackf = travix.unpack, travix.unpackf

__all__ = [
    "DEFAULT_FLOAT_LIMIT",
    "DEFAULT_STRING_LENGTH_LIMIT",
    "PROTOCOL_VERSION",
    "DecodeError",
    "EncodeError",
    "dump",
    "dumps",
    "load",
    "loads",
]

DEFAULT_FLOAT_LIMIT: Final = 2**51
"""The largest ``float_limit`` with which every scaled float reads back exactly."""

DEFAULT_STRING_LENGTH_LIMIT: Final = 0
"""No compression by default; see the module documentation for the measurement."""

PROTOCOL_VERSION: Final = 1
"""The protocol-version byte that ``dumps`` writes by default."""


class EncodeError(TypeError):
    """The value holds something the format cannot store; ``__cause__`` is travix's exception."""


class DecodeError(ValueError):
    """The data is not a valid stream, or holds a value that cannot be built in this interpreter."""


class SupportsWriteBytes(Protocol):
    """A binary file for ``dump``: ``write`` takes bytes and returns a count (or ``None``)."""

    def write(self, data: bytes, /) -> int | None: ...


class SupportsReadBytes(Protocol):
    """A binary file for ``load``: ``read()`` returns the rest of the stream."""

    def read(self, /) -> Buffer: ...


_ENCODE_FAILURES: Final = (AttributeError, OverflowError, TypeError, ValueError)
_DECODE_FAILURES: Final = (ValueError, OSError, TypeError, OverflowError, KeyError)
_OS_FAILURE: Final = re.compile(r"\(os error \d+\)$")


def _is_option_error(exc: BaseException) -> bool:
    return any(str(note).startswith("while processing '") for note in getattr(exc, "__notes__", ()))


def _raised_by_encoder(exc: BaseException) -> bool:
    """Whether travix itself (or a C builtin it called) raised ``exc`` about the value.

    The encoder runs Python code only for date-times with a Python ``tzinfo``, and dump's writer is
    Python code too: an exception from there has that code's frames after ours and is the caller's,
    so it must not be disguised as an ``EncodeError``.
    """
    tb = exc.__traceback__
    return tb is not None and tb.tb_next is None and not _is_option_error(exc)


def _as_bytes(data: Buffer) -> Buffer:
    # travix reads bytes (and memoryviews over bytes) in place and copies any other buffer of unsigned
    # bytes once; a buffer of wider items is taken as its raw memory, as the buffer protocol means it.
    if isinstance(data, bytes):
        return data
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(f"a bytes-like object is required, not {type(data).__name__!r}") from None
    if view.ndim == 1 and view.format in ("B", "@B", "=B", "<B", ">B", "!B"):
        return view
    with view:
        return view.tobytes()


def _encode_error(exc: BaseException) -> EncodeError:
    err = EncodeError(str(exc))
    err.__cause__ = exc
    return err


def _decode_error(exc: BaseException) -> DecodeError:
    # KeyError's str() is the repr of its argument; the message is the argument itself.
    message = str(exc.args[0]) if isinstance(exc, KeyError) and exc.args else str(exc)
    err = DecodeError(message)
    err.__cause__ = exc
    return err


def dumps(
    obj: object,
    *,
    float_limit: float = DEFAULT_FLOAT_LIMIT,
    string_length_limit: int = DEFAULT_STRING_LENGTH_LIMIT,
    max_depth: int = 0,
    protocol_version: int = PROTOCOL_VERSION,
) -> bytes:
    """Return ``obj`` encoded as a travix stream.

    ``obj`` may be ``None``, ``bool``, ``int`` (64-bit), ``float``, ``str``, ``bytes``, ``list``,
    ``tuple``, ``set``, ``dict`` or ``datetime.datetime``, nested in any way; subclasses are refused.
    ``float_limit``: floats with at most six decimals up to this magnitude are stored as scaled
    integers (exact up to 2**51; 0 stores every float in 8 bytes). ``string_length_limit``: strings
    of at least 16 bytes and longer than this are compressed when that pays (0: never).
    ``max_depth``: deepest nesting allowed, the top value being level 1 (0: no limit).
    ``protocol_version``: the first byte of the stream (0..255).

    Raises ``EncodeError`` for a value that cannot be stored.
    """
    try:
        return travix.pack(obj, protocol_version, max_depth, float_limit, string_length_limit)
    except _ENCODE_FAILURES as exc:
        if not _raised_by_encoder(exc):
            raise
        raise _encode_error(exc) from exc


class _Writer:
    """Hands packf's chunks to a binary file.

    It hides a text file's type (packf would hand it str chunks; a binary stream in a text file is
    refused by that file's own write), accepts files whose write() returns None as pickle does, and
    puts a Python frame under every exception the file raises, so that none passes for the value's.
    What write() returns is checked here: a raw file's None means that nothing was written (the file
    would block), and a count that is no whole number of the bytes given is the file's failure.
    """

    __slots__ = ("_write", "_flush", "_raw", "_written")

    def __init__(self, fp: SupportsWriteBytes) -> None:
        self._write = fp.write
        self._flush = getattr(fp, "flush", None)
        self._raw = isinstance(fp, io.RawIOBase)
        self._written = 0

    def write(self, data: bytes) -> int:
        count = self._write(data)
        if count is None:
            if self._raw:
                raise BlockingIOError(
                    errno.EAGAIN, "write could not complete without blocking", self._written
                )
            count = len(data)
        else:
            try:
                taken = operator.index(count)
            except TypeError:
                taken = -1
            if not 0 <= taken <= len(data):
                raise OSError(
                    f"write() returned {count!r}, expected a number of bytes written between 0 and "
                    f"{len(data)}"
                )
            count = taken
        self._written += count
        return count

    def flush(self) -> None:
        if self._flush is not None:
            self._flush()


def dump(
    obj: object,
    fp: SupportsWriteBytes,
    *,
    float_limit: float = DEFAULT_FLOAT_LIMIT,
    string_length_limit: int = DEFAULT_STRING_LENGTH_LIMIT,
    max_depth: int = 0,
    protocol_version: int = PROTOCOL_VERSION,
) -> None:
    """Write ``obj`` as a travix stream to the binary file ``fp``, as ``dumps`` encodes it.

    The stream is written in chunks of 8 KiB through ``fp.write`` as it is encoded, then
    ``fp.flush()`` is called once if ``fp`` has it. If encoding fails, the chunks written so far stay
    written and ``flush`` is not called. Exceptions raised by ``fp`` propagate unchanged. A raw file
    (``io.RawIOBase``) whose ``write`` returns ``None`` would block: ``BlockingIOError`` is raised,
    its ``characters_written`` the bytes of the stream the file took. A ``write`` that returns
    anything but a count between 0 and the bytes given raises ``OSError``.
    """
    writer = _Writer(fp)
    try:
        travix.packf(writer, obj, protocol_version, max_depth, float_limit, string_length_limit)
    except _ENCODE_FAILURES as exc:
        if not _raised_by_encoder(exc):
            raise
        raise _encode_error(exc) from exc


def loads(data: Buffer, *, max_depth: int = 0) -> Any:
    """Return the value encoded in the stream ``data`` (any bytes-like object).

    The protocol-version byte is not checked. ``max_depth``: deepest nesting accepted, the top value
    being level 1 (0: no limit). Naive date-times come back in local time. A text that recurs in the
    stream may come back as the same ``str`` object each time.

    Raises ``DecodeError`` for malformed data, trailing bytes included.
    """
    buffer = _as_bytes(data)
    try:
        value, _ = _unpack(buffer, 1, max_depth)
    except _DECODE_FAILURES as exc:
        if _is_option_error(exc):
            raise
        raise _decode_error(exc) from exc
    return value


# The files whose bytes are those of their descriptor from the current position on: a raw file of the
# system and the interpreter's own buffers over one. A subclass may read otherwise, and a wrapper
# (gzip, bz2, lzma, a tar member) reports the descriptor of the file it decodes from.
_PLAIN_FILES: Final = (io.FileIO, io.BufferedReader, io.BufferedRandom)

# The most read from a character device, which reports no size and may never end (/dev/zero).
_DEVICE_LIMIT: Final = 256 << 20


def _plain_descriptor(fp: object) -> tuple[int, int] | None:
    """The descriptor of ``fp`` and its file's mode, when ``fp`` is a plain file, else None."""
    kind = type(fp)
    if kind not in _PLAIN_FILES or (kind is not io.FileIO and type(fp.raw) is not io.FileIO):  # type: ignore[attr-defined]
        return None
    try:
        fd = fp.fileno()  # type: ignore[attr-defined]
        return fd, os.fstat(fd).st_mode
    except (OSError, ValueError):  # io.UnsupportedOperation is both
        return None


def _read_device(fp: Any) -> bytes:
    chunks = []
    total = 0
    while chunk := fp.read(1 << 20):
        total += len(chunk)
        if total > _DEVICE_LIMIT:
            raise OSError(f"the file reports no size and does not end within {_DEVICE_LIMIT} bytes")
        chunks.append(chunk)
    return b"".join(chunks)


def load(fp: SupportsReadBytes, *, max_depth: int = 0) -> Any:
    """Return the value encoded in the rest of the binary file ``fp``.

    The stream runs from the current position to the end of the file, which is where ``fp`` is left.
    A regular file opened with ``open()`` is read through its descriptor with ``travix.unpackf``;
    anything else (pipes, sockets' files, ``io.BytesIO``, compressed files) through ``fp.read()``. A
    character device is read up to 256 MiB, beyond which ``OSError`` is raised.

    Raises ``DecodeError`` as ``loads`` does; OS failures and exceptions from ``fp`` propagate.
    """
    if isinstance(fp, io.TextIOBase):
        raise TypeError("load() needs a binary file, not a text file")
    plain = _plain_descriptor(fp)
    if plain is not None:
        fd, mode = plain
        if stat.S_ISREG(mode) and fp.seekable():  # type: ignore[attr-defined]
            return _load_by_descriptor(fp, fd, max_depth)  # type: ignore[arg-type]
        if stat.S_ISCHR(mode):
            return loads(_read_device(fp), max_depth=max_depth)
    return loads(fp.read(), max_depth=max_depth)


def _load_by_descriptor(fp: io.IOBase, fd: int, max_depth: int) -> Any:
    start = fp.tell()
    try:
        value, end = _unpackf(fd, start + 1, max_depth)
    except _DECODE_FAILURES as exc:
        if _is_option_error(exc) or (isinstance(exc, OSError) and _OS_FAILURE.search(str(exc))):
            raise
        raise _decode_error(exc) from exc
    fp.seek(end)
    return value
