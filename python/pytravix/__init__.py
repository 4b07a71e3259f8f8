"""travix with the conventions of ``json`` and ``pickle``.

``dumps``/``loads`` work on ``bytes``, ``dump``/``load`` on binary files; every option is a keyword
with a default, and failures raise two exception classes instead of the half-dozen built-in ones the
extension uses::

    >>> import pytravix
    >>> data = pytravix.dumps({"id": 7, "tags": ("a", "b"), "ratio": 0.1})
    >>> pytravix.loads(data)
    {'id': 7, 'tags': ('a', 'b'), 'ratio': 0.1}

For many small messages with the same options, ``Encoder`` and ``Decoder`` take the options once and
give what ``dumps`` and ``loads`` give with them, at less cost per call; one object may be shared by
any number of threads::

    >>> encoder, decoder = pytravix.Encoder(max_depth=8), pytravix.Decoder(max_depth=8)
    >>> decoder.decode(encoder.encode({"id": 7}))
    {'id': 7}

Defaults
--------
``float_limit=2**51``: floats with at most six decimals up to this magnitude are stored as scaled
integers, and up to 2**51 every one of them reads back bit for bit, so the defaults give back every
value of the supported types as it went in, but for what the format itself does not keep (below). A
larger limit is accepted but may change floats beyond 2**51.

What does not come back as it went in, at any options:

- ``-0.0`` reads back as ``0.0``: zero is stored without a sign.
- A naive date-time is local time: stored as the instant that the writer's time zone makes of it,
  rebuilt in the reader's (12:00 written under Europe/Zurich reads back as 10:00 under UTC in
  summer). Between machines, use aware date-times.
- A wall time in the hour skipped when clocks go forward, naive or zoned, comes back as the instant
  it stands for, an hour later (``01:30 Europe/Zurich + 1 h`` on 2026-03-29 is 02:30 and reads back
  as 03:30). Compute in UTC and convert with ``astimezone()``, which never lands in the gap.
- Only a zone key is kept as a zone: a ``ZoneInfo`` comes back as itself, any other ``tzinfo`` as a
  fixed ``datetime.timezone`` offset in whole seconds, without its name or rules.
- Timestamps are doubles: microseconds come back exactly from 1697-10-17 to 2242-03-16 UTC (within
  2**33 seconds of 1970), and further out about half of them move by 1 us. Store such values as
  text.
- Integers are signed 64-bit, -(2**63 - 1) to 2**63 - 1: -2**63 and anything larger in magnitude
  raise ``EncodeError``. Store big integers as strings.
- A list or dict that appears twice comes back as two equal copies, as with ``json``.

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
(``AttributeError`` in travix), an integer beyond the signed 64-bit range or equal to
-2**63, or a ``timedelta`` whose microseconds are (``OverflowError``), a string that is not encodable
as UTF-8 (``UnicodeEncodeError``), nesting
beyond ``max_depth``, a date-time whose offset is not a ``timedelta``, whose timestamp is out of range
or cannot be read back (``OverflowError``: at the very ends of years 1 to 9999, in UTC or in its zone;
a naive one in this process's local time).
``DecodeError`` (a ``ValueError``) is raised for every malformed stream (``ValueError``,
``UnicodeDecodeError``, ``OSError`` for compressed text that does not inflate) and for a valid
stream whose values cannot be built here (an unhashable dict key or set member, a timestamp out of
range, an unknown time-zone key). Both carry the original exception, unchanged, as ``__cause__``.

An ``EncodeError``'s message is the original one followed by where the failing value sits, as the
encoder's walk saw it on the way out (the notes it leaves on the original say the same, a level
each): ``Unsupported type-complex at ['a'][1]['price']`` for
``{"a": [0, {"price": 1j}]}``. Items of dicts, lists and tuples are written as subscripts, the fields
of a dataclass as attributes (``['a'].price``);
``<key K>`` is a dict key that fails (or holds the failing value), ``<set member N>`` the N-th member
a set gave, and ``<dict entry N>`` the N-th entry of a dict once Python code (a time zone's method)
has run. A value that fails at the top has no place; a value beyond ``max_depth`` is named by the
first one past the limit (``Depth exceeded maximum at ['a'][0]``).

A ``DecodeError``'s message is the original one on one line (the reader ends its message about
trailing bytes with a line feed, which is dropped), after plain words where the original leaves out
what went wrong: ``empty input: there is no stream to read: ...``, ``truncated: the data ends inside
the stream, N bytes into it: ...`` for the faults that only bytes cut short cause, ``unknown type
byte 0xff at offset N: [TAG] Unknown tag 255``. Where the bytes after a stream begin a whole second
stream, ``loads`` says so: ``[UNPARSED] a second record follows the first at offset 3 (3 more bytes):
...``; ``load``, ``iter_load`` and ``Unpacker`` read such records one by one.

``max_depth`` is the deepest level allowed, the top value standing at level 1, or 0 (the default)
for no limit. A negative value is refused with ``ValueError``, noted ``while processing
'max_depth'`` (travix itself takes it as no limit).

Application types
-----------------
``dumps``, ``dump`` and ``Encoder.encode`` write these as the plain values they stand for, without
``default``: a dataclass instance as the dict of its fields (in the order of ``dataclasses.fields()``),
an ``Enum`` member as its value, a ``UUID`` as its 16 bytes, a ``Decimal`` as ``str()`` of it, a
``date`` as its days since 1970-01-01, a ``time`` as its microseconds since midnight (with a fixed
offset: the tuple of those and the offset in seconds), a ``timedelta`` as microseconds, a ``frozenset``
as a set, a subclass of a built-in type (a named tuple, an ``OrderedDict``, an ``IntEnum``) as its base
type, a ``bytearray`` or ``memoryview`` as bytes. They read back as those plain values, and as the
types they were written from when decoded by type (below). Not among them: a ``time`` in a
``ZoneInfo`` (no offset without a date), a subclass of ``datetime``, a class itself.

Decoding by type
----------------
``loads``, ``load``, ``iter_load``, ``Unpacker`` and ``Decoder`` take ``type=``: the value is built
as that type straight from the stream, checked as it is read (``Decoder(T)`` works the type out once).
Dataclasses (defaults, factories, ``__post_init__``), named tuples, TypedDicts, enums, ``Literal``,
unions of distinct kinds, the application types above, ``datetime``, the built-in and abstract
containers, ``NewType``, ``Annotated``, ``type`` aliases, generic dataclasses and recursive types.
Data that does not fit raises ``ValidationError``, a ``DecodeError`` whose message says what was
expected, what was found and where (``Expected int, got str - at $.items[1].id``), the path also in
its ``path`` attribute; a malformed stream stays a plain ``DecodeError``. Dict keys that name no
field are skipped, or refused with ``forbid_unknown_fields=True``; ``object_hook`` cannot be given
with ``type``. docs/companion.md lists each type and the items it is read from.

Hooks
-----
``dumps`` and ``dump`` take ``default``: a callable given each value that neither the format nor the
application types above hold (a class of your own that is not a dataclass, a ``complex``); what it
returns is encoded in the value's place, and may itself hold such values. A
result that is again such a value goes to ``default`` again, at most 100 times in a row; the very value
it was given back is refused at once. ``loads``, ``load``, ``iter_load`` and ``Unpacker`` take
``object_hook``: called with every decoded dict, innermost first (empty ones too), once the whole
stream is known to be valid, its result taking the dict's place, as ``json`` calls it. Both run inside
the extension's walks: data without such values costs what it costs without them. What a hook raises
propagates unchanged, with notes that say where the value sits (``when packing dict item 'price'``,
``when unpacking the dict at ['a'][1]``). docs/companion.md has a recipe for classes of your own.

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
engines run (``default``, ``object_hook``, a ``tzinfo`` written in Python) or by the file object's
``read``/``write``/``flush``,
OS failures of mapping a file, errors in the options themselves (a ``TypeError``,
``OverflowError`` or ``ValueError`` with the note ``while processing '<option>'``), and travix's
``InternalFailureError``, which is not an ``Exception``.
"""

# The package's version, the one source of it: pyproject.toml reads it from here.
__version__ = "0.1.0"

import io
import pkgutil
from collections.abc import Buffer, Callable, Iterator
from typing import TYPE_CHECKING, Any, Final, Protocol, SupportsFloat, SupportsIndex, overload

# What object_hook is given (each decoded dict) and returns (the value in the dict's place).
type ObjectHook = Callable[[dict[Any, Any]], object]


# dumps, dump, loads and load are the private extension's (pytravix._fast, built with travix and
# installed in this package): travix's engines with the conventions documented above and the hooks
# run inside the walks, at the cost of a call of travix's own. They read through the decoder's
# shared-text mode, in which repeated texts come back as one str object, as with pickle and marshal.
# Unpacker (and iter_load through it) finds where each record ends with its framer. A build directory
# on the path holds the module in its own pytravix directory, beside the travix it was built with.
__path__ = pkgutil.extend_path(__path__, __name__)
if TYPE_CHECKING:
    # Declared here for the type checker, which names a function or class after the module that
    # declares it: its messages then say pytravix.dumps, not the private pytravix._fast.dumps
    # (_fast.pyi takes these from here).
    class EncodeError(TypeError): ...

    class DecodeError(ValueError): ...

    class ValidationError(DecodeError):
        path: str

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
        fp: SupportsWriteBytes,
        *,
        float_limit: SupportsFloat | SupportsIndex = ...,
        string_length_limit: SupportsIndex = ...,
        max_depth: SupportsIndex = ...,
        protocol_version: SupportsIndex = ...,
        default: Callable[[Any], object] | None = ...,
    ) -> None: ...

    @overload
    def loads(
        data: Buffer,
        *,
        max_depth: SupportsIndex = ...,
        object_hook: ObjectHook | None = ...,
        type: None = ...,
        forbid_unknown_fields: bool = ...,
    ) -> Any: ...
    @overload
    def loads[T](
        data: Buffer, *, max_depth: SupportsIndex = ..., type: type[T], forbid_unknown_fields: bool = ...
    ) -> T: ...
    @overload
    def loads(
        data: Buffer, *, max_depth: SupportsIndex = ..., type: object, forbid_unknown_fields: bool = ...
    ) -> Any: ...
    def loads(
        data: Buffer,
        *,
        max_depth: SupportsIndex = ...,
        object_hook: ObjectHook | None = ...,
        type: object = ...,
        forbid_unknown_fields: bool = ...,
    ) -> Any: ...

    @overload
    def load(
        fp: SupportsReadBytes,
        *,
        max_depth: SupportsIndex = ...,
        object_hook: ObjectHook | None = ...,
        type: None = ...,
        forbid_unknown_fields: bool = ...,
    ) -> Any: ...
    @overload
    def load[T](
        fp: SupportsReadBytes, *, max_depth: SupportsIndex = ..., type: type[T], forbid_unknown_fields: bool = ...
    ) -> T: ...
    @overload
    def load(
        fp: SupportsReadBytes, *, max_depth: SupportsIndex = ..., type: object, forbid_unknown_fields: bool = ...
    ) -> Any: ...
    def load(
        fp: SupportsReadBytes,
        *,
        max_depth: SupportsIndex = ...,
        object_hook: ObjectHook | None = ...,
        type: object = ...,
        forbid_unknown_fields: bool = ...,
    ) -> Any: ...

    class Encoder:
        def __init__(
            self,
            *,
            default: Callable[[Any], object] | None = ...,
            float_limit: SupportsFloat | SupportsIndex = ...,
            string_length_limit: SupportsIndex = ...,
            max_depth: SupportsIndex = ...,
            protocol_version: SupportsIndex = ...,
        ) -> None: ...
        def encode(self, obj: object) -> bytes: ...

    class Decoder[T = Any]:
        @overload
        def __init__(
            self: Decoder[Any],
            type: None = ...,
            *,
            object_hook: ObjectHook | None = ...,
            max_depth: SupportsIndex = ...,
            forbid_unknown_fields: bool = ...,
        ) -> None: ...
        @overload
        def __init__(
            self: Decoder[T], type: type[T], *, max_depth: SupportsIndex = ..., forbid_unknown_fields: bool = ...
        ) -> None: ...
        @overload
        def __init__(
            self: Decoder[Any], type: object, *, max_depth: SupportsIndex = ..., forbid_unknown_fields: bool = ...
        ) -> None: ...
        def __init__(
            self,
            type: object = ...,
            *,
            object_hook: ObjectHook | None = ...,
            max_depth: SupportsIndex = ...,
            forbid_unknown_fields: bool = ...,
        ) -> None: ...
        def decode(self, buffer: Buffer) -> T: ...

    class Unpacker:
        def __new__(
            cls,
            *,
            max_depth: SupportsIndex = ...,
            object_hook: ObjectHook | None = ...,
            type: object = ...,
            forbid_unknown_fields: bool = ...,
        ) -> Unpacker: ...
        def feed(self, data: Buffer) -> None: ...
        @property
        def pending(self) -> int: ...
        def finish(self) -> None: ...
        def _finish_file(self) -> None: ...
        def _fill_from(self, fp: object, can_put_back: object) -> bool: ...
        def __iter__(self) -> Unpacker: ...
        def __next__(self) -> Any: ...


from pytravix import _fast  # noqa: E402
from pytravix._fast import (  # noqa: E402
    Decoder,
    DecodeError,
    Encoder,
    EncodeError,
    Unpacker,
    ValidationError,
    dump,
    dumps,
    load,
    loads,
)

__all__ = [
    "DEFAULT_FLOAT_LIMIT",
    "DEFAULT_STRING_LENGTH_LIMIT",
    "PROTOCOL_VERSION",
    "DecodeError",
    "Decoder",
    "EncodeError",
    "Encoder",
    "Unpacker",
    "ValidationError",
    "dump",
    "dumps",
    "iter_load",
    "load",
    "loads",
]

DEFAULT_FLOAT_LIMIT: Final = _fast.DEFAULT_FLOAT_LIMIT  # 2**51
"""The largest ``float_limit`` with which every scaled float reads back exactly."""

DEFAULT_STRING_LENGTH_LIMIT: Final = _fast.DEFAULT_STRING_LENGTH_LIMIT  # 0
"""No compression by default; see the module documentation for the measurement."""

PROTOCOL_VERSION: Final = _fast.PROTOCOL_VERSION  # 1
"""The protocol-version byte that ``dumps`` writes by default."""


class SupportsWriteBytes(Protocol):
    """A binary file for ``dump``: ``write`` takes bytes and returns a count (or ``None``)."""

    def write(self, data: bytes, /) -> int | None: ...


class SupportsReadBytes(Protocol):
    """A binary file for ``load``: ``read(n)`` returns up to ``n`` bytes, and no bytes at the end."""

    def read(self, size: int = ..., /) -> Buffer: ...


@overload
def iter_load(
    fp: SupportsReadBytes,
    *,
    max_depth: int = 0,
    object_hook: ObjectHook | None = None,
    type: None = None,
    forbid_unknown_fields: bool = False,
) -> Iterator[Any]: ...
@overload
def iter_load[T](
    fp: SupportsReadBytes, *, max_depth: int = 0, type: type[T], forbid_unknown_fields: bool = False
) -> Iterator[T]: ...
@overload
def iter_load(
    fp: SupportsReadBytes, *, max_depth: int = 0, type: object, forbid_unknown_fields: bool = False
) -> Iterator[Any]: ...
def iter_load(
    fp: SupportsReadBytes,
    *,
    max_depth: int = 0,
    object_hook: ObjectHook | None = None,
    type: object = None,
    forbid_unknown_fields: bool = False,
) -> Iterator[Any]:
    """Iterate over the records of the binary file ``fp`` (streams written one after another).

    ``for record in pytravix.iter_load(f)`` gives what repeated ``load`` calls give until
    ``EOFError``, read in pieces of up to 64 KiB (with ``read1`` where ``fp`` has it, which waits for
    no more than the bytes at hand: a pipe's or socket's records come as they arrive). A seekable
    ``fp`` is left right after the last record given once the loop ends or the iterator is closed;
    from another file, the bytes read past that record are lost then. A file that would block and
    cannot seek is refused before it is read, as ``load`` refuses it. ``max_depth`` and
    ``object_hook`` as for ``loads``; ``DecodeError`` as for ``load``, at the record where it occurs.
    With ``type``, every record is decoded as that type, as ``load(fp, type=...)`` decodes it.
    """
    if isinstance(fp, io.TextIOBase):
        raise TypeError("iter_load() needs a binary file, not a text file")
    _fast.refuse_non_blocking(fp, "iter_load")
    unpacker = Unpacker(
        max_depth=max_depth, object_hook=object_hook, type=type, forbid_unknown_fields=forbid_unknown_fields
    )
    seekable = fp.seekable() if hasattr(fp, "seekable") else False
    try:
        while True:
            yield from unpacker
            if not unpacker._fill_from(fp, seekable):
                unpacker._finish_file()
                return
    finally:
        # Not when the file was closed first (the iterator collected later).
        if seekable and unpacker.pending and not getattr(fp, "closed", False):
            fp.seek(-unpacker.pending, io.SEEK_CUR)  # type: ignore[attr-defined]
