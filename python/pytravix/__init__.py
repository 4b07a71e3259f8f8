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
range, an unknown time-zone key). Both carry the original exception, unchanged, as ``__cause__``.

An ``EncodeError``'s message is the original one followed by where the failing value sits, from the
notes the encoder leaves on the original: ``Unsupported type-frozenset at ['a'][1]['price']`` for
``{"a": [0, {"price": frozenset()}]}``. Items of dicts, lists and tuples are written as subscripts;
``<key K>`` is a dict key that fails (or holds the failing value), ``<set member N>`` the N-th member
a set gave, and ``<dict entry N>`` the N-th entry of a dict once Python code (a time zone's method)
has run. A value that fails at the top has no place.

A ``DecodeError``'s message is the original one on one line (the reader ends its message about
trailing bytes with a line feed, which is dropped). Where the bytes after a stream begin a whole
second stream, ``loads`` says so: ``[UNPARSED] a second record follows the first at offset 3 (3
more bytes): ...``; ``load``, ``iter_load`` and ``Unpacker`` read such records one by one.

Records
-------
Streams written one after another (by repeated ``dump`` calls to one file, or sent over a socket)
are records. ``load`` reads one per call and leaves the file after it, as ``pickle.load`` does, and
raises ``EOFError`` at the end of the file; ``iter_load`` iterates over a file's records;
``Unpacker`` takes the bytes of a socket or pipe as they arrive and gives each record as soon as its
last byte is there. A record that the end of the file cuts short is a ``DecodeError`` ("the file
ends inside a record, N bytes into it: ..."), never mistaken for a clean end. Each record is a
stream of its own: its caches start empty, and its offsets in messages count from its first byte.

dask.distributed
----------------
``import pytravix.dask`` registers travix as a serialization family of dask.distributed, with pickle
behind it for the values travix declines; workers preload it (``preload=["pytravix.dask"]``). See
that module, and docs/companion.md for all of the above with examples.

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
from collections.abc import Buffer, Iterator
from typing import Any, Final, Protocol

import travix

# loads and load read through the decoder's shared-text mode (pytravix._fast, built with travix and
# installed in this package), in which repeated texts come back as one str object, as with pickle and
# marshal; load, iter_load and Unpacker find where each record ends with its framer. A build
# directory on the path holds the module in its own pytravix directory, beside the travix it was
# built with.
__path__ = pkgutil.extend_path(__path__, __name__)
from pytravix import _fast  # noqa: E402

_unpack = _fast.unpack

__all__ = [
    "DEFAULT_FLOAT_LIMIT",
    "DEFAULT_STRING_LENGTH_LIMIT",
    "PROTOCOL_VERSION",
    "DecodeError",
    "EncodeError",
    "Unpacker",
    "dump",
    "dumps",
    "iter_load",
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
    """A binary file for ``load``: ``read(n)`` returns up to ``n`` bytes, and no bytes at the end."""

    def read(self, size: int = ..., /) -> Buffer: ...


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


# The notes the encoder leaves on the way out of a failure, one per enclosing container, innermost
# first; the containers are of the exact built-in types, so their names are these.
_LOCATION_NOTE: Final = re.compile(r"when packing (dict|list|tuple|set) (item|key|entry) (.*)", re.S)


def _place(exc: BaseException) -> str:
    """Where the failing value sits, from the encoder's notes: ``['a'][1]['price']``, or ''."""
    steps = []
    for note in getattr(exc, "__notes__", ()):
        m = _LOCATION_NOTE.fullmatch(str(note))
        if m is None:
            continue
        container, what, name = m.groups()
        if what == "key":
            steps.append(f"<key {name}>")
        elif container == "set":
            steps.append(f"<set member {name}>")
        elif what == "entry":
            steps.append(f"<dict entry {name}>")
        else:
            steps.append(f"[{name}]")
    return "".join(reversed(steps))


def _encode_error(exc: BaseException) -> EncodeError:
    place = _place(exc)
    err = EncodeError(f"{exc} at {place}" if place else str(exc))
    err.__cause__ = exc
    return err


def _decode_message(exc: BaseException) -> str:
    # KeyError's str() is the repr of its argument; the message is the argument itself. The reader's
    # message for trailing bytes ends in a line feed, which a message of one line does not.
    message = str(exc.args[0]) if isinstance(exc, KeyError) and exc.args else str(exc)
    return message.rstrip("\n")


def _decode_error(exc: BaseException) -> DecodeError:
    err = DecodeError(_decode_message(exc))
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
        err = _decode_error(exc)
        if (m := _UNPARSED.match(str(err))) and _begins_a_record(buffer, int(m[1]), max_depth):
            err = DecodeError(
                f"[UNPARSED] a second record follows the first at offset {m[1]} ({m[2]} more bytes): "
                "loads takes one record; read records one by one with load, iter_load or Unpacker"
            )
            err.__cause__ = exc
        raise err from exc
    return value


_UNPARSED: Final = re.compile(
    r"\[UNPARSED\] Corrupt data, finished at offset (\d+), but still have (\d+) bytes"
)


def _begins_a_record(buffer: Buffer, offset: int, max_depth: int) -> bool:
    """Whether a whole, well-formed stream begins at ``offset`` of ``buffer``."""
    with memoryview(buffer) as view:
        rest = view[offset:].tobytes()
    try:
        return _fast.frame(_fast.framer(max_depth), rest, 0) >= 0
    except _DECODE_FAILURES:
        return False


# The files read through their descriptor: a raw file of the system, whose bytes from the current
# position on are the descriptor's. A subclass may read otherwise, and a wrapper (gzip, bz2, lzma, a tar
# member) reports the descriptor of the file it decodes from.
_RAW_FILES: Final = (io.FileIO,)

# The interpreter's buffers over a raw file: their peek() shows what comes next without taking it, so
# that a record is taken to its last byte and no further.
_PEEKABLE_FILES: Final = (io.BufferedReader, io.BufferedRandom)

# The most of one record read from a character device, which reports no size and may never end
# (/dev/zero).
_DEVICE_LIMIT: Final = 256 << 20

# The most asked of read() at once; a record that certainly takes more is read in pieces this large.
_PIECE: Final = 1 << 20


def _descriptor_mode(fp: object) -> tuple[int, int] | None:
    """The descriptor of ``fp`` and its file's mode, when ``fp`` is a raw file or a buffer over one."""
    kind = type(fp)
    if kind not in _RAW_FILES and (kind not in _PEEKABLE_FILES or type(fp.raw) is not io.FileIO):  # type: ignore[attr-defined]
        return None
    try:
        fd = fp.fileno()  # type: ignore[attr-defined]
        return fd, os.fstat(fd).st_mode
    except (OSError, ValueError):  # io.UnsupportedOperation is both
        return None


def _reraise_decode_failure(exc: BaseException) -> None:
    if _is_option_error(exc) or (isinstance(exc, OSError) and _OS_FAILURE.search(str(exc))):
        raise exc
    raise _decode_error(exc) from exc


def _end_of_records(count: int, cause: BaseException | None, where: str = "the file") -> BaseException:
    """EOFError at a clean end; a DecodeError for a record that the end of the file cuts short."""
    if count == 0:
        return EOFError("no more records: the file ends here")
    message = f"{where} ends inside a record, {count} byte{'s' if count != 1 else ''} into it"
    if cause is not None:
        message += f": {_decode_message(cause)}"
    err = DecodeError(message)
    err.__cause__ = cause
    return err


def _cut_short_cause(decode: Any) -> BaseException | None:
    """The decoder's own error on a record cut short (it has one: its bytes end too soon)."""
    try:
        decode()
    except _DECODE_FAILURES as exc:
        return exc
    return None


def load(fp: SupportsReadBytes, *, max_depth: int = 0) -> Any:
    """Return the next record of the binary file ``fp``: the one stream that begins at its position.

    ``fp`` is left right after the stream, so that records written one after another with ``dump``
    come back one per call, as ``pickle.load`` gives them; at the end of the file (no byte left)
    ``EOFError`` is raised. Nothing past the record is taken from ``fp``: a pipe or a socket's file
    is read only as far as the record goes, and the call waits for no byte the record does not take.

    A raw regular file (``open(path, "rb", buffering=0)``) is read through its descriptor; a file
    opened with ``open()`` through the bytes its ``peek()`` shows; anything else (``io.BytesIO``,
    compressed files, raw pipes) with ``fp.read(n)`` for no more bytes than the record still takes.
    A record from a character device may hold up to 256 MiB, beyond which ``OSError`` is raised.

    Raises ``DecodeError`` as ``loads`` does, and for a record that the end of the file cuts short
    (a regular file read through its descriptor is then left at the record's start, so that a record
    still being written can be read again); OS failures and exceptions from ``fp`` propagate.
    """
    if isinstance(fp, io.TextIOBase):
        raise TypeError("load() needs a binary file, not a text file")
    plain = _descriptor_mode(fp)
    limit = None
    if plain is not None:
        fd, mode = plain
        if type(fp) in _RAW_FILES and stat.S_ISREG(mode) and fp.seekable():  # type: ignore[attr-defined]
            return _load_by_descriptor(fp, fd, max_depth)
        if stat.S_ISCHR(mode):
            limit = _DEVICE_LIMIT
    return _load_by_read(fp, max_depth, limit)


def _load_by_descriptor(fp: Any, fd: int, max_depth: int) -> Any:
    start = fp.tell()
    try:
        result = _fast.unpackf_stream(fd, start, max_depth)
    except _DECODE_FAILURES as exc:
        _reraise_decode_failure(exc)
    if isinstance(result, int):
        record = os.pread(fd, result, start)
        raise _end_of_records(result, _cut_short_cause(lambda: _unpack(record, 1, max_depth)))
    value, end = result
    fp.seek(end)
    return value


def _frame(framer: object, record: bytearray) -> int:
    try:
        return _fast.frame(framer, record, 0)
    except _DECODE_FAILURES as exc:
        _reraise_decode_failure(exc)
        raise  # not reached


def _load_by_read(fp: Any, max_depth: int, limit: int | None) -> Any:
    framer = _fast.framer(max_depth)
    record = bytearray()
    peek = fp.peek if type(fp) in _PEEKABLE_FILES else None
    end = _frame(framer, record)
    while end < 0:
        if limit is not None and len(record) > limit:
            raise OSError(f"the file reports no size and does not end within {limit} bytes")
        # The framer's count is what the record certainly still takes: asking for it reads no
        # further than the record, and asks for a long text's bytes at once.
        want = min(-end, _PIECE)
        if peek is not None and want < _PIECE:
            # What comes next, of which only the record's bytes are taken.
            chunk = peek(want)
            before = len(record)
            record += chunk
            end = _frame(framer, record)
            fp.read(len(chunk) if end < 0 else end - before)
        else:
            chunk = fp.read(want)
            if chunk is None:
                raise BlockingIOError(errno.EAGAIN, "read could not complete without blocking")
            record += chunk
            end = _frame(framer, record)
        if end < 0 and not chunk:
            raise _end_of_records(len(record), _cut_short_cause(lambda: _unpack(record, 1, max_depth)))
    # A read() that gave more than it was asked for: what follows the record is not the record's.
    del record[end:]
    try:
        value, _ = _unpack(record, 1, max_depth)
    except _DECODE_FAILURES as exc:
        _reraise_decode_failure(exc)
    return value


class Unpacker:
    """The records of a stream of bytes that arrives in pieces: a socket, a pipe, a message queue.

    ``feed`` it the bytes as they arrive, in pieces of any size, and iterate over it for the records
    whose last byte has arrived; the iteration stops (and may be taken up again after the next
    ``feed``) where the buffered bytes are a record not yet whole::

        unpacker = pytravix.Unpacker()
        while data := sock.recv(65536):
            unpacker.feed(data)
            for record in unpacker:
                handle(record)
        unpacker.finish()  # DecodeError if the peer stopped inside a record

    A record is known complete as soon as its last byte is fed, and bytes that cannot begin a valid
    record are refused as soon as they are fed, however much more is still expected: "incomplete"
    (the iteration stops, ``pending`` counts the bytes kept) is told from "malformed"
    (``DecodeError``). The work is linear in the bytes fed, also when a large record arrives a few
    bytes at a time: each call goes on from where the last one stopped. The buffer holds the record
    being received and what has been fed after it (plus, until it is reclaimed, at most as much again
    of records already returned).

    ``max_depth`` as for ``loads``. A record that is well formed but cannot be built here (an
    unhashable dict key, an unknown time zone) raises ``DecodeError`` and is skipped: the next
    records come as usual. A malformed stream cannot be resynchronised: once ``DecodeError`` has
    been raised for one, every later ``next()`` raises it again.
    """

    __slots__ = ("_buffer", "_error", "_framer", "_max_depth", "_start")

    def __init__(self, *, max_depth: int = 0) -> None:
        self._framer = _fast.framer(max_depth)
        self._max_depth = max_depth
        self._buffer = bytearray()
        self._start = 0
        self._error: DecodeError | None = None

    def feed(self, data: Buffer) -> None:
        """Add the bytes that have arrived (any bytes-like object)."""
        self._buffer += data

    @property
    def pending(self) -> int:
        """Bytes fed and not yet returned as records: 0 at a record boundary."""
        return len(self._buffer) - self._start

    def finish(self) -> None:
        """Say that no more bytes will come: ``DecodeError`` if some are left of a record cut short.

        Call it once the iteration has stopped (the complete records have been taken). The message
        says how far the record got: "the input ends inside a record, N bytes into it: ...".
        """
        self._finish("the input")

    def _finish(self, where: str) -> None:
        if self._error is not None:
            raise self._error
        if self.pending:
            record = bytes(self._buffer[self._start :])
            cause = _cut_short_cause(lambda: _unpack(record, 1, self._max_depth))
            raise _end_of_records(len(record), cause, where)

    def __iter__(self) -> "Unpacker":
        return self

    def __next__(self) -> Any:
        if self._error is not None:
            raise self._error
        buffer = self._buffer
        start = self._start
        try:
            end = _fast.frame(self._framer, buffer, start)
        except _DECODE_FAILURES as exc:
            if _is_option_error(exc):
                raise
            self._error = _decode_error(exc)
            raise self._error from exc
        if end < 0:
            self._reclaim()
            raise StopIteration
        # The record is taken before it is built: one that cannot be built does not stop the next.
        self._start = end
        with memoryview(buffer) as view, view[start:end] as record:
            try:
                value, _ = _unpack(record, 1, self._max_depth)
            except _DECODE_FAILURES as exc:
                if _is_option_error(exc):
                    raise
                raise _decode_error(exc) from exc
        self._reclaim()
        return value

    def _reclaim(self) -> None:
        # Records already returned go once they are at least half of the buffer: each byte is moved
        # a bounded number of times.
        if self._start and self._start * 2 >= len(self._buffer):
            del self._buffer[: self._start]
            self._start = 0


def iter_load(fp: SupportsReadBytes, *, max_depth: int = 0) -> Iterator[Any]:
    """Iterate over the records of the binary file ``fp`` (streams written one after another).

    ``for record in pytravix.iter_load(f)`` gives what repeated ``load`` calls give until
    ``EOFError``, read in pieces of up to 64 KiB (with ``read1`` where ``fp`` has it, which waits for
    no more than the bytes at hand: a pipe's or socket's records come as they arrive). A seekable
    ``fp`` is left right after the last record given once the loop ends or the iterator is closed;
    from another file, the bytes read past that record are lost then. ``DecodeError`` as for
    ``load``, at the record where it occurs.
    """
    if isinstance(fp, io.TextIOBase):
        raise TypeError("iter_load() needs a binary file, not a text file")
    read = getattr(fp, "read1", None) or fp.read
    unpacker = Unpacker(max_depth=max_depth)
    seekable = fp.seekable() if hasattr(fp, "seekable") else False
    try:
        while True:
            yield from unpacker
            chunk = read(1 << 16)
            if chunk is None:
                raise BlockingIOError(errno.EAGAIN, "read could not complete without blocking")
            if not chunk:
                unpacker._finish("the file")
                return
            unpacker.feed(chunk)
    finally:
        # Not when the file was closed first (the iterator collected later).
        if seekable and unpacker.pending and not getattr(fp, "closed", False):
            fp.seek(-unpacker.pending, io.SEEK_CUR)  # type: ignore[attr-defined]
