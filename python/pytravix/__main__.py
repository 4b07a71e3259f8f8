"""The ``travix`` command: explain, pack, unpack and checksum travix streams from the shell.

Exit status: 0 on success, 1 when an input is unreadable or malformed or the output cannot be
written (one line on stderr), 2 for a usage error, 141 (as for a program ended by SIGPIPE) without a
word when the reader of standard output goes away (``| head``).

Whatever the command prints from a stream or a file name has its control characters escaped as
``\\xNN``, so that a stream cannot send escape sequences to the terminal: error lines and checksum
names entirely, the trace of ``explain`` but for its own tabs and line feeds; ``unpack`` writes them
as JSON's ``\\uNNNN`` escapes (``--repr`` escapes them as ``repr()`` does).
"""

import argparse
import base64
import datetime
import json
import math
import os
import re
import stat
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from typing import IO, Any, Final, NoReturn

import travix

from . import (
    DEFAULT_FLOAT_LIMIT,
    DEFAULT_STRING_LENGTH_LIMIT,
    PROTOCOL_VERSION,
    DecodeError,
    EncodeError,
    dumps,
    loads,
)
from . import __version__, _fast

_CHUNK: Final = 4 << 20
_PROGRESS_MIN: Final = 4 << 20
"""Inputs at least this large show a progress bar when stderr is a terminal."""

_ADLER_BASE: Final = 65521

_HEAD: Final = 4096
"""How much of an input that failed as a stream is looked at to tell whether it is text."""

_BROKEN_PIPE: Final = 141
"""The exit status when the reader of standard output went away, as a shell reports a SIGPIPE."""

# Control characters: C0, DEL and C1, the last also as the bytes an undecodable file name brings in.
# The trace keeps its tabs and line feeds, which lay it out; in its UTF-8, C1 is \xc2 and a byte.
_CONTROLS: Final = re.compile("[\x00-\x1f\x7f-\x9f\udc80-\udc9f]")
_CONTROLS_IN_TRACE: Final = re.compile(rb"[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]")


def _escaped_char(m: re.Match[str]) -> str:
    code = ord(m.group())
    return f"\\x{code - 0xDC00 if code >= 0xDC00 else code:02x}"


def escaped(text: str) -> str:
    """``text`` with every control character, tab and line feed included, written as ``\\xNN``."""
    return _CONTROLS.sub(_escaped_char, text)


def _escaped_trace_bytes(m: re.Match[bytes]) -> bytes:
    code = m.group()[-1]
    return b"\\x%02x" % code


def escaped_trace(data: bytes) -> bytes:
    """UTF-8 trace text with its control characters written as ``\\xNN``, tabs and line feeds kept."""
    return _CONTROLS_IN_TRACE.sub(_escaped_trace_bytes, data)


def _json_escaped(m: re.Match[str]) -> str:
    return f"\\u{ord(m.group()):04x}"


def _stdout() -> IO[bytes]:
    if sys.stdout is None:
        raise Failure("standard output is closed")
    return sys.stdout.buffer


def _emit(data: bytes) -> None:
    """Writes ``data`` to standard output whole, and flushes it."""
    out = _stdout()
    written = out.write(data)
    if written is not None and written != len(data):
        raise OSError(f"standard output took {written} of {len(data)} bytes")
    out.flush()


class Failure(Exception):
    """One input failed: the message is printed after the command's name and the status is 1."""


class _Progress:
    """A one-line progress bar on stderr, drawn only for large inputs when stderr is a terminal."""

    def __init__(self, label: str, total: int) -> None:
        self.label = label
        self.total = total
        self.enabled = total >= _PROGRESS_MIN and sys.stderr is not None and sys.stderr.isatty()
        self._last = 0.0

    def update(self, done: int) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self._last < 0.1 and done < self.total:
            return
        self._last = now
        fraction = min(done / self.total, 1.0)
        bar = "#" * int(fraction * 30)
        sys.stderr.write(
            f"\r{escaped(self.label)} [{bar:<30}] {fraction:4.0%} {done / 1e6:.1f}/{self.total / 1e6:.1f} MB"
        )
        sys.stderr.flush()

    def close(self) -> None:
        if self.enabled:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()


def _size_of(f: IO[bytes]) -> int:
    """Size of what remains of a regular file, -1 for anything else."""
    try:
        st = os.fstat(f.fileno())
        if stat.S_ISREG(st.st_mode):
            return max(st.st_size - f.tell(), 0)
    except (OSError, ValueError):
        pass
    return -1


def _chunks(f: IO[bytes], label: str) -> Iterator[bytes]:
    """The rest of ``f`` in chunks, with a progress bar for large regular files."""
    progress = _Progress(label, _size_of(f))
    done = 0
    try:
        while chunk := f.read(_CHUNK):
            done += len(chunk)
            progress.update(done)
            yield chunk
    finally:
        progress.close()


def _read_all(f: IO[bytes], label: str) -> bytes:
    return b"".join(_chunks(f, label))


def _open_input(name: str) -> IO[bytes]:
    if name == "-":
        if sys.stdin is None:
            raise Failure("-: there is no standard input")
        return sys.stdin.buffer
    try:
        return open(name, "rb")
    except OSError as exc:
        raise Failure(f"{name}: {exc.strerror or exc}") from None


def _one_line(exc: BaseException) -> str:
    return " ".join(str(exc).split())


# --- explain -----------------------------------------------------------------------------------


class _TraceWriter:
    """Passes the trace to stdout with its control characters escaped, keeps its last line and drives
    the progress bar from the item offsets it reports."""

    def __init__(self, out: IO[bytes], progress: _Progress) -> None:
        self.out = out
        self.progress = progress
        self.tail = b""
        self.held = b""  # a lead byte of C1 whose second byte is in the next chunk
        self.broken = False

    def write(self, data: bytes) -> int:
        text = self.held + data
        self.held = b""
        if text.endswith(b"\xc2"):
            text, self.held = text[:-1], text[-1:]
        self._pass(escaped_trace(text))
        if self.progress.enabled and (at := data.rfind(b"[Offset ")) >= 0:
            digits = data[at + 8 : data.find(b"]", at)]
            if digits.isdigit():
                self.progress.update(int(digits))
        return len(data)

    def flush(self) -> None:
        if self.held:
            self._pass(self.held)
            self.held = b""
        if not self.broken:
            try:
                self.out.flush()
            except BrokenPipeError:
                self.broken = True

    def _pass(self, text: bytes) -> None:
        self.tail = (self.tail + text)[-4096:]
        if not self.broken:
            try:
                written = self.out.write(text)
            except BrokenPipeError:
                self.broken = True
                return
            if written is not None and written != len(text):
                raise OSError(f"standard output took {written} of {len(text)} bytes")


def _not_a_stream(data: bytes) -> str:
    """Words for an input that failed as a stream and is plainly something else, or "" when it is not
    plain what it is. Asked only after the input failed, so that no stream is ever taken for text."""
    head = data[:_HEAD]
    if not head.strip() or not _is_text(head):
        return ""
    try:
        json.loads(data)
    except (ValueError, RecursionError):
        pass
    else:
        return "this is JSON text, not a travix stream (travix pack makes a stream of it)"
    if head.lstrip()[:1] in (b"{", b"["):
        return "this looks like JSON text, not a travix stream"
    return "this looks like text, not a travix stream"


def _is_text(head: bytes) -> bool:
    """Whether ``head``, the start of an input, is UTF-8 text without control characters other than
    white space (a character that the end of a head of _HEAD bytes cuts aside)."""
    try:
        text = head.decode("utf-8")
    except UnicodeDecodeError as exc:
        if len(head) < _HEAD or exc.start < len(head) - 3:
            return False
        text = head[: exc.start].decode("utf-8")
    return not re.search("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]", text)


def _peek(f: IO[bytes], data: bytes | None) -> bytes:
    """The input again, for _not_a_stream: ``data`` when it was read whole, else the file from its
    start when it can seek (b"" when it cannot), read whole only when it begins as text."""
    if data is not None:
        return data
    try:
        f.seek(0)
        head = f.read(_HEAD)
        return head + f.read() if _is_text(head) else head
    except OSError:
        return b""


def cmd_explain(args: argparse.Namespace) -> int:
    if args.summary:
        return cmd_summary(args)
    out = _stdout()
    f = _open_input(args.file)
    data = None
    try:
        size = _size_of(f)
        progress = _Progress(args.file, size)
        # The bar shares the terminal with the trace only when the trace goes elsewhere.
        progress.enabled = progress.enabled and not out.isatty()
        writer = _TraceWriter(out, progress)
        try:
            if size >= 0 and f.tell() == 0:
                travix.explain(f.fileno(), writer, args.offset, args.max_depth)
            else:
                data = _read_all(f, args.file)
                writer.write(travix.explains(data, args.offset, args.max_depth).encode())
                writer.flush()
        finally:
            progress.close()
        if writer.broken:
            raise BrokenPipeError
        last = writer.tail.rstrip(b"\n").rpartition(b"\n")[2].decode("utf-8", "replace")
        if last.startswith("[ERROR]"):
            raise Failure(_stream_failure(args.file, last.removeprefix("[ERROR] Parsing stopped: "),
                                          _peek(f, data)))
    finally:
        if f is not sys.stdin.buffer:
            f.close()
    return 0


def _stream_failure(name: str, error: str, data: bytes) -> str:
    """The line for an input that failed as a stream: what it plainly is instead, if that is plain."""
    instead = _not_a_stream(data)
    return f"{name}: {instead}" if instead else f"{name}: {error}"


# --- explain --summary -------------------------------------------------------------------------


def _summary_lines(name: str, size: int, offset: int, summary: dict[str, Any]) -> list[str]:
    """The table of ``travix explain --summary``: what the item's bytes are spent on."""
    items = summary["items"]
    hits = summary["cache_hits"]
    refs = sum(count for count, _, _ in hits.values()), sum(b for _, b, _ in hits.values())
    rows = list(items.items()) + ([("cache references", refs)] if refs[0] else [])
    rows.sort(key=lambda row: -row[1][1])  # largest first; a tie keeps the order of the kinds
    total = sum(count for _, (count, _) in rows), sum(b for _, (_, b) in rows)
    end, error = summary["end"], summary["error"]
    if end is None:
        where = f"the item at offset {offset}, up to its first error"
    else:
        where = f"the item at offset {offset} ends at {end}"
    lines = [f"{escaped(name)}: {size} bytes; {where}",
             f"{'items by kind':<22}{'count':>10}{'bytes':>12}{'share':>8}"]

    def share(b: int) -> str:
        return f"{100 * b / total[1]:7.1f}%" if total[1] else f"{'-':>8}"

    for kind, (count, b) in rows:
        lines.append(f"  {kind:<20}{count:>10}{b:>12}{share(b)}")
    lines.append(f"  {'total':<20}{total[0]:>10}{total[1]:>12}{share(total[1])}")
    lines.append(f"{'cache hits':<22}{'count':>10}{'bytes':>12}{'saved':>12}")
    for cache, (count, b, saved) in hits.items():
        lines.append(f"  {cache:<20}{count:>10}{b:>12}{saved:>12}")
    count, b, text = summary["compressed"]
    lines.append(f"{'compressed texts':<22}{count:>10}{b:>12}" + (f"  holding {text} bytes of text" if count else ""))
    lines.append(f"{'deepest level':<22}{summary['depth']:>10}")
    lines.append(f"{'first error':<22}{escaped(error) if error else 'none'}")
    return lines


SUMMARY_EPILOG = """\
The summary counts each item once, with its own bytes: a container's are its code and count and a
date-time's its code, their members and parts being items of their own. A reference to a cache is
counted as a cache hit, not as an item of its kind; "saved" is what the values took where they
entered the cache, less the references. Compressed texts are counted with the other str items too.
The top item is at level 1. The counts stop at the first error."""


def cmd_summary(args: argparse.Namespace) -> int:
    f = _open_input(args.file)
    try:
        data = _read_all(f, args.file)
    finally:
        if f is not sys.stdin.buffer:
            f.close()
    summary = _fast.explain_summary(data, args.offset, args.max_depth)
    lines = _summary_lines(args.file, len(data), args.offset, summary)
    _emit("\n".join(lines).encode("utf-8", "surrogateescape") + b"\n")
    if summary["error"] is not None:
        raise Failure(_stream_failure(args.file, summary["error"], data))
    return 0


# --- pack --------------------------------------------------------------------------------------


def cmd_pack(args: argparse.Namespace) -> int:
    if args.output is None and _stdout().isatty():
        args.parser.error("refusing to write a binary stream to a terminal; use -o FILE or a redirection")
    f = _open_input(args.input)
    try:
        text = _read_all(f, args.input)
    finally:
        if f is not sys.stdin.buffer:
            f.close()
    try:
        value = json.loads(text)
    except (ValueError, RecursionError) as exc:  # JSONDecodeError and UnicodeDecodeError are ValueErrors
        raise Failure(f"{args.input}: invalid JSON: {_one_line(exc)}") from None
    try:
        data = dumps(
            value,
            float_limit=args.float_limit,
            string_length_limit=args.string_length_limit,
            max_depth=args.max_depth,
            protocol_version=args.protocol_version,
        )
    except EncodeError as exc:
        raise Failure(f"{args.input}: cannot pack: {exc}") from None
    except RecursionError:
        raise Failure(f"{args.input}: cannot pack: nested too deeply") from None
    if args.output is None:
        _emit(data)
    else:
        try:
            with open(args.output, "wb") as out:
                out.write(data)
        except OSError as exc:
            raise Failure(f"{args.output}: {exc.strerror or exc}") from None
    return 0


# --- unpack ------------------------------------------------------------------------------------


def _b64(b: bytes) -> str:
    return base64.b64encode(b).decode("ascii")


def _datetime_text(d: datetime.datetime) -> str:
    key = getattr(d.tzinfo, "key", None)
    return f"{d.isoformat()}[{key}]" if isinstance(key, str) else d.isoformat()


def _key_text(k: object) -> str:
    if isinstance(k, str):
        return k
    if isinstance(k, bytes):
        return _b64(k)
    if isinstance(k, datetime.datetime):
        return _datetime_text(k)
    return json.dumps(_jsonable(k), ensure_ascii=False, separators=(",", ":"))


def _jsonable(v: Any) -> Any:
    """``v`` with every value JSON cannot hold replaced by its rendering (see the unpack help)."""
    if v is None or isinstance(v, (bool, int, float, str)):
        return v
    if isinstance(v, bytes):
        return _b64(v)
    if isinstance(v, (list, tuple)):
        return [_jsonable(x) for x in v]
    if isinstance(v, set):
        try:
            members = sorted(v)
        except TypeError:
            return sorted((_jsonable(x) for x in v), key=lambda x: json.dumps(x, sort_keys=True))
        return [_jsonable(x) for x in members]
    if isinstance(v, dict):
        out: dict[str, Any] = {}
        for k, x in v.items():
            text = _key_text(k)
            if text in out:
                raise Failure(f"keys {text!r} collide once rendered as JSON; use --repr")
            out[text] = _jsonable(x)
        return out
    if isinstance(v, datetime.datetime):
        return _datetime_text(v)
    raise TypeError(f"unexpected {type(v).__name__}")  # travix yields nothing else


def cmd_unpack(args: argparse.Namespace) -> int:
    f = _open_input(args.input)
    try:
        data = _read_all(f, args.input)
        # The input is one stream: bytes after it are refused, as loads refuses them.
        value = loads(data, max_depth=args.max_depth)
    except DecodeError as exc:
        raise Failure(_stream_failure(args.input, f"not a valid travix stream: {_one_line(exc)}", data)) from None
    except OSError as exc:
        raise Failure(f"{args.input}: {exc.strerror or _one_line(exc)}") from None
    finally:
        if f is not sys.stdin.buffer:
            f.close()
    try:
        if args.repr:
            text = repr(value)
        else:
            try:
                rendered = _jsonable(value)
            except Failure as exc:
                raise Failure(f"{args.input}: {exc}") from None
            # JSON escapes C0 itself; DEL and C1 it leaves as they are.
            text = json.dumps(rendered, ensure_ascii=False, indent=args.indent)
            text = re.sub("[\x7f-\x9f]", _json_escaped, text)
    except RecursionError:
        raise Failure(f"{args.input}: nested too deeply to print; use --max-depth to find out") from None
    _emit(text.encode("utf-8") + b"\n")
    return 0


# --- checksum ----------------------------------------------------------------------------------


def adler32_combine(first: int, second: int, second_length: int) -> int:
    """The Adler-32 of two pieces from the checksums of each and the length of the second."""
    rem = second_length % _ADLER_BASE
    a = ((first & 0xFFFF) + (second & 0xFFFF) + _ADLER_BASE - 1) % _ADLER_BASE
    b = ((first >> 16) + (second >> 16) + rem * (first & 0xFFFF) + _ADLER_BASE - rem) % _ADLER_BASE
    return (b << 16) | a


def _checksum_stream(f: IO[bytes], label: str) -> int:
    value = 1
    for chunk in _chunks(f, label):
        value = adler32_combine(value, travix.checksum(chunk), len(chunk))
    return value


def _checksum_line(value: int, name: str) -> str:
    # As sha256sum: a name with a backslash or a control character is escaped and the line starts
    # with "\".
    if "\\" in name or _CONTROLS.search(name):
        return f"\\{value:08x}  " + escaped(name.replace("\\", "\\\\").replace("\n", "\\n"))
    return f"{value:08x}  {name}"


def cmd_checksum(args: argparse.Namespace, report: Callable[[str], None]) -> int:
    out = _stdout()
    status = 0
    for name in args.files:
        try:
            f = _open_input(name)
        except Failure as exc:
            report(str(exc))
            status = 1
            continue
        try:
            size = _size_of(f)
            if f is sys.stdin.buffer or size < 0 or _Progress(name, size).enabled:
                value = _checksum_stream(f, name)
            else:
                value = travix.checksum_file(f.fileno())
        except OSError as exc:
            report(f"{name}: {exc.strerror or _one_line(exc)}")
            status = 1
            continue
        finally:
            if f is not sys.stdin.buffer:
                f.close()
        # Names are the bytes the caller gave, undecodable ones included.
        line = _checksum_line(value, name).encode("utf-8", "surrogateescape") + b"\n"
        if out.write(line) != len(line):
            raise OSError("standard output took only part of a line")
    out.flush()
    return status


# --- command line ------------------------------------------------------------------------------


def _int_in(low: int, high: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text, 0)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{value} is not in {low}..{high}")
        return value

    return parse


def _float_limit(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if math.isinf(value) and value > 0:
        raise argparse.ArgumentTypeError("must be finite")
    return value


_INT32 = _int_in(-(2**31), 2**31 - 1)

UNPACK_EPILOG = """\
JSON rendering of what JSON lacks:
  bytes              base64 text (RFC 4648, padded)
  tuple              array
  set                array, sorted when its members can be ordered
  datetime           ISO 8601 text; "+01:00[Europe/Zurich]" for a zone with an IANA key;
                     naive date-times (no offset) are in this machine's local time
  non-text dict keys the text of the key rendered as above in compact JSON: 1 -> "1",
                     null -> "null", (1, 2) -> "[1,2]"; keys that would collide are an error
  NaN, infinities    NaN, Infinity, -Infinity, as Python's json module writes them
Use --repr for Python's exact repr() instead."""


def build_parser(prog: str) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Explain, pack, unpack and checksum travix streams.",
        epilog="Exit status: 0 success, 1 unreadable or malformed input or unwritable output, "
        "2 usage error, 141 when the reader of standard output went away (broken pipe). Control "
        "characters from a stream or a file name are printed escaped.",
    )
    parser.add_argument("--version", action="version", version=f"travix {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("explain", help="trace the decoding of a stream file, or sum it up",
                       description="Print the decoder's trace of a stream: one header line per item "
                       "with its offset, type code and nesting level; for malformed data the last "
                       "line is the first error, and the exit status is 1. With --summary, a table "
                       "of what the stream is made of instead.",
                       epilog=SUMMARY_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("file", metavar="FILE", help='stream file ("-" for standard input)')
    p.add_argument("--offset", type=_int_in(0, 2**64 - 1), default=1, metavar="N",
                   help="offset of the top item (default 1: after the protocol byte)")
    p.add_argument("--max-depth", type=_INT32, default=0, metavar="N",
                   help="deepest nesting accepted (default 0: no limit)")
    p.add_argument("--summary", action="store_true",
                   help="items by kind with their counts and bytes, cache hits and the bytes they "
                   "saved, compressed texts, the deepest level and the first error, instead of the trace")

    p = sub.add_parser("pack", help="JSON to a stream",
                       description="Read one JSON document and write it as a travix stream.")
    p.add_argument("input", metavar="INPUT", nargs="?", default="-",
                   help='JSON file (default "-": standard input)')
    p.add_argument("-o", "--output", metavar="FILE", help="stream file to write (default: standard output)")
    p.add_argument("--float-limit", type=_float_limit, default=float(DEFAULT_FLOAT_LIMIT), metavar="X",
                   help="largest magnitude of floats stored as scaled integers; 0 disables "
                   "(default 2**51, exact)")
    p.add_argument("--string-length-limit", type=_INT32, default=DEFAULT_STRING_LENGTH_LIMIT,
                   metavar="N",
                   help="compress strings longer than this (at least 16 bytes) when it pays; 0 never "
                   f"(default {DEFAULT_STRING_LENGTH_LIMIT})")
    p.add_argument("--max-depth", type=_INT32, default=0, metavar="N",
                   help="deepest nesting allowed (default 0: no limit)")
    p.add_argument("--protocol-version", type=_int_in(0, 255), default=PROTOCOL_VERSION, metavar="N",
                   help=f"first byte of the stream (default {PROTOCOL_VERSION})")

    p = sub.add_parser("unpack", help="a stream to JSON",
                       description="Read a travix stream and print its value as JSON.",
                       epilog=UNPACK_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("input", metavar="INPUT", nargs="?", default="-",
                   help='stream file (default "-": standard input)')
    p.add_argument("--max-depth", type=_INT32, default=0, metavar="N",
                   help="deepest nesting accepted (default 0: no limit)")
    p.add_argument("--indent", type=_int_in(0, 64), default=None, metavar="N",
                   help="indent JSON by this many spaces (default: one line)")
    p.add_argument("--repr", action="store_true", help="print Python's repr() of the value instead of JSON")

    p = sub.add_parser("checksum", help="Adler-32 of files",
                       description='Print "<8 hex digits>  <name>" per file, as sha256sum does.')
    p.add_argument("files", metavar="FILE", nargs="*", default=["-"],
                   help='files to checksum (default, or "-": standard input)')
    return parser


def _prog() -> str:
    name = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "travix"
    return "python3 -m pytravix" if name == "__main__.py" else name


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    parser = build_parser(_prog())
    args = parser.parse_args(argv)
    args.parser = parser

    def report(message: str) -> None:
        if sys.stderr is not None:
            sys.stderr.write(f"{parser.prog} {args.command}: {escaped(message)}\n")

    try:
        if args.command == "explain":
            return cmd_explain(args)
        if args.command == "pack":
            return cmd_pack(args)
        if args.command == "unpack":
            return cmd_unpack(args)
        return cmd_checksum(args, report)
    except Failure as exc:
        report(str(exc))
        return 1
    except BrokenPipeError:
        # The reader went away (``| head``): stop quietly, and keep the interpreter's final flush of
        # stdout from failing again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return _BROKEN_PIPE
    except OSError as exc:
        report(_one_line(exc))
        return 1
    except MemoryError:
        report("out of memory")
        return 1
    except KeyboardInterrupt:
        return 130
    except Exception as exc:  # a bug: still one line, not a traceback
        report(f"unexpected {type(exc).__name__}: {_one_line(exc)}")
        return 1


def _exit() -> NoReturn:
    sys.exit(main())


if __name__ == "__main__":
    _exit()
