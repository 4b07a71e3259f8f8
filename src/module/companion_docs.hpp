// The docstrings of the companion's functions (after their text signatures).
#pragma once

namespace travix::companion {

// Encoder's text refers to this one, so a change here changes what both promise. Some cases worked
// out: date(1970, 1, 2) is written as 1 and timedelta(seconds=2) as 2000000. With
// string_length_limit=100, compression is considered from 101 bytes on; with 5, from 16 bytes on,
// as the fixed minimum then decides. [[]] reaches level 2, so max_depth=1 refuses it. The
// application types lose their identity in the stream: a UUID is stored as bytes and nothing marks
// it as a UUID. dumps_exact differs from this text in that it hands such values to default.
inline constexpr char kDumpsDoc[] =
    "Return ``obj`` encoded as a travix stream.\n"
    "\n"
    "``obj`` may be ``None``, ``bool``, ``int`` (64-bit), ``float``, ``str``, ``bytes``, ``list``,\n"
    "``tuple``, ``set``, ``dict`` or ``datetime.datetime``, nested in any way, and these application\n"
    "types, written as the plain values they stand for: a dataclass instance as the dict of its\n"
    "fields, an ``Enum`` member as its value, a ``UUID`` as its 16 bytes, a ``Decimal`` as its text, a\n"
    "``date`` as its days since 1970-01-01, a ``time`` as its microseconds since midnight (with a fixed\n"
    "offset: the tuple of those and the offset in seconds), a ``timedelta`` as microseconds, a\n"
    "``frozenset`` as a set, a subclass of a built-in type as its base type, a ``bytearray`` or\n"
    "``memoryview`` as bytes.\n"
    "``float_limit``: floats with at most six decimals up to this magnitude are stored as scaled\n"
    "integers (exact up to 2**51; 0 stores every float in 8 bytes). ``string_length_limit``: strings\n"
    "of at least 16 bytes and longer than this are compressed when that pays (0: never).\n"
    "``max_depth``: deepest nesting allowed, the top value being level 1 (0: no limit; a negative\n"
    "value is refused with ``ValueError``).\n"
    "``protocol_version``: the first byte of the stream (0..255).\n"
    "``default``: called with each value of any other type (a class of your own that is not a\n"
    "dataclass, a ``complex``); what it returns is encoded in the value's place, and may itself\n"
    "contain such values. A result that is again such a value is given to ``default`` again, at most\n"
    "100 times in a row; the very value it was given back is refused at once.\n"
    "\n"
    "Raises ``EncodeError`` for a value that cannot be stored; what ``default`` raises propagates\n"
    "unchanged, with notes that say where the value sits.";

// A stream of 20000 bytes goes out as 8192, 8192 and 3616 bytes. If a value after the first two
// chunks cannot be encoded, 16384 bytes of an unfinished record are already in the file. A caller
// that must not leave such a piece behind can call dumps first and write its result, at the price
// of holding the whole stream in memory.
inline constexpr char kDumpDoc[] =
    "Write ``obj`` as a travix stream to the binary file ``fp``, as ``dumps`` encodes it.\n"
    "\n"
    "The stream is written in chunks of 8 KiB through ``fp.write`` as it is encoded, then\n"
    "``fp.flush()`` is called once if ``fp`` has it. If encoding fails, the chunks written so far stay\n"
    "written and ``flush`` is not called. Exceptions raised by ``fp`` propagate unchanged. A raw file\n"
    "(``io.RawIOBase``) whose ``write`` returns ``None`` would block: ``BlockingIOError`` is raised,\n"
    "its ``characters_written`` the bytes of the stream the file took. A ``write`` that returns\n"
    "anything but a count between 0 and the bytes given raises ``OSError``.";

// For {"a": {}} the hook is called with {} first, then with the outer dict, in which its first
// result already stands. As the hook waits until the stream is known to be valid, malformed data
// does not reach it. Trailing bytes get a message of their own when they are a whole record: after
// a record of 10 bytes followed by one of 12, loads names offset 10 and 12 more bytes, and points
// to the functions that read records one by one. Passing both a hook and a type is refused by
// refuse_hook_with_type, where None counts as not given.
inline constexpr char kLoadsDoc[] =
    "Return the value encoded in the stream ``data`` (any bytes-like object).\n"
    "\n"
    "The protocol-version byte is not checked. ``max_depth``: deepest nesting accepted, the top value\n"
    "being level 1 (0: no limit; a negative value is refused with ``ValueError``). Naive date-times\n"
    "come back in local time. A text that recurs in the stream may come back as the same ``str``\n"
    "object each time. ``object_hook``: called with every decoded dict, innermost first (empty ones\n"
    "too), once the whole stream is known to be valid; what it returns takes the dict's place.\n"
    "``type``: build the value as this type (a dataclass, ``list[Order]``, ``int | None``, ...),\n"
    "checking each item as it is read; not with ``object_hook``. ``forbid_unknown_fields``: refuse\n"
    "dict keys that name no field of a dataclass or TypedDict (skipped by default).\n"
    "\n"
    "Raises ``DecodeError`` for malformed data, trailing bytes included, and ``ValidationError`` (a\n"
    "``DecodeError``) for data that does not fit ``type``, saying where (``$.items[1].id``); what\n"
    "``object_hook`` raises propagates unchanged, with a note that says where the dict sits.";

// EOFError and DecodeError tell a clean end from a broken one, so a loop over a file can take
// EOFError as its normal way out. With a record of 10 bytes and then 3 bytes of another, the first
// call returns a value and the second raises DecodeError, saying that the file ends 3 bytes into a
// record; with nothing after the first record, the second call raises EOFError. end_of_records
// draws this line by whether any bytes are left.
inline constexpr char kLoadDoc[] =
    "Return the next record of the binary file ``fp``: the one stream that begins at its position.\n"
    "\n"
    "``fp`` is left right after the stream, so that records written one after another with ``dump``\n"
    "come back one per call, as ``pickle.load`` gives them; at the end of the file (no byte left)\n"
    "``EOFError`` is raised. Nothing past the record is taken from ``fp``: a pipe or a socket's file\n"
    "is read only as far as the record goes, and the call waits for no byte the record does not take.\n"
    "\n"
    "A raw regular file (``open(path, \"rb\", buffering=0)``) is read through its descriptor; a file\n"
    "opened with ``open()`` through the bytes its ``peek()`` shows; anything else (``io.BytesIO``,\n"
    "compressed files, raw pipes) with ``fp.read(n)`` for no more bytes than the record still takes.\n"
    "A record from a character device may hold up to 256 MiB, beyond which ``OSError`` is raised.\n"
    "``max_depth``, ``object_hook``, ``type`` and ``forbid_unknown_fields`` as for ``loads``.\n"
    "\n"
    "Raises ``DecodeError`` as ``loads`` does, and for a record that the end of the file cuts short\n"
    "(a regular file read through its descriptor is then left at the record's start, so that a record\n"
    "still being written can be read again); OS failures and exceptions from ``fp`` propagate.";

// Unpacker's (the class's follows its text signature, made from its Signature).
inline constexpr char kUnpackerDoc[] =
    "The records of a stream of bytes that arrive in pieces: a socket, a pipe, a message queue.\n"
    "\n"
    "``feed`` it the bytes as they arrive, in pieces of any size, and iterate over it for the records\n"
    "whose last byte has arrived; the iteration stops (and may be taken up again after the next\n"
    "``feed``) where the buffered bytes are a record not yet whole::\n"
    "\n"
    "    unpacker = pytravix.Unpacker()\n"
    "    while data := sock.recv(65536):\n"
    "        unpacker.feed(data)\n"
    "        for record in unpacker:\n"
    "            handle(record)\n"
    "    unpacker.finish()  # DecodeError if the peer stopped inside a record\n"
    "\n"
    "A record is known complete as soon as its last byte is fed, and bytes that cannot begin a valid\n"
    "record are refused as soon as they are fed, however much more is still expected: \"incomplete\"\n"
    "(the iteration stops, ``pending`` counts the bytes kept) is told from \"malformed\"\n"
    "(``DecodeError``). The work is linear in the bytes fed, also when a large record arrives a few\n"
    "bytes at a time: each call goes on from where the last one stopped. The buffer holds the record\n"
    "being received and what has been fed after it (plus, until it is reclaimed, at most as much again\n"
    "of records already returned).\n"
    "\n"
    "``max_depth``, ``object_hook``, ``type`` and ``forbid_unknown_fields`` as for ``loads``. A record\n"
    "that is well formed but cannot be built here (an unhashable dict key, an unknown time zone, an\n"
    "exception of ``object_hook``, data that does not fit ``type``) raises\n"
    "and is skipped: the next records come as usual. A malformed stream cannot be resynchronised:\n"
    "once ``DecodeError`` has been raised for one, every later ``next()`` raises it again.\n"
    "\n"
    "One call at a time: an Unpacker may be handed from thread to thread, but a call made while another\n"
    "is running on it (from a second thread, or from its own ``object_hook``) raises ``RuntimeError``\n"
    "and changes nothing; ``pending`` may be read at any time.";

// A piece need not end where a record ends: it may hold part of one or several at once.
inline constexpr char kUnpackerFeedDoc[] = "Add the bytes that have arrived (any bytes-like object).";

// The first lines are the text signature written out by hand: CPython takes what stands before the
// "--" line and the blank one after it as __text_signature__ and shows the rest as the docstring.
// Changing that layout would make the signature part of the visible text. $self marks the bound
// argument, which inspect.signature leaves out for a bound method.
inline constexpr char kUnpackerFinishDoc[] =
    "finish($self, /)\n"
    "--\n"
    "\n"
    "Say that no more bytes will come: ``DecodeError`` if some are left of a record cut short.\n"
    "\n"
    "Call it once the iteration has stopped (the complete records have been taken). The message\n"
    "says how far the record got: \"the input ends inside a record, N bytes into it: ...\".";

// After a record of 10 bytes and 3 bytes of the next have been fed, this is 13; once the first
// record has been returned, it is 3.
inline constexpr char kUnpackerPendingDoc[] =
    "Bytes fed and not yet returned as records: 0 at a record boundary.";

}  // namespace travix::companion
