import datetime
import json
import os
import pathlib
import pty
import random
import re
import subprocess
import sys
import zlib
import zoneinfo

import pytest

import corpus
import pytravix
import travix
from pytravix import _fast
from streams import compressed, f64, text_item, varint

PYTHON_DIR = pathlib.Path(__file__).resolve().parent.parent / "python"
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join([str(PYTHON_DIR), os.environ.get("PYTHONPATH", "")])}
DOC = {"name": "Zürich", "n": [1, -2, 2**62], "f": [0.1, 1e300, 1234.5], "ok": True, "none": None,
       "nested": {"a": [{"b": []}], "": {}}, "text": "long text " * 50}


def run(*args, stdin=None, input=None):
    return subprocess.run([sys.executable, "-m", "pytravix", *map(str, args)], input=input, stdin=stdin,
                          capture_output=True, env=ENV, timeout=60)


def one_error_line(r):
    text = r.stderr.decode()
    assert "Traceback" not in text
    assert text.count("\n") == 1 and text.endswith("\n"), text
    return text


@pytest.fixture
def doc_file(tmp_path):
    path = tmp_path / "doc.json"
    path.write_text(json.dumps(DOC), encoding="utf-8")
    return path


def test_pack_and_unpack_through_files_and_pipes(doc_file, tmp_path):
    out = tmp_path / "doc.tvx"
    r = run("pack", doc_file, "-o", out)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert out.read_bytes() == pytravix.dumps(DOC)

    r = run("pack", input=doc_file.read_bytes())
    assert r.returncode == 0 and r.stdout == out.read_bytes()

    for r in (run("unpack", out), run("unpack", input=out.read_bytes())):
        assert r.returncode == 0, r.stderr
        assert json.loads(r.stdout) == DOC
    with open(out, "rb") as f:  # standard input redirected from a regular file
        r = run("unpack", stdin=f)
    assert json.loads(r.stdout) == DOC


def test_pack_options(doc_file):
    r = run("pack", doc_file, "--float-limit", "0", "--string-length-limit", "20", "--max-depth", "5",
            "--protocol-version", "7")
    assert r.returncode == 0, r.stderr
    assert r.stdout == travix.pack(DOC, 7, 5, 0.0, 20)
    r = run("pack", doc_file, "--max-depth", "2")
    assert r.returncode == 1
    assert "cannot pack: Depth exceeded maximum" in one_error_line(r)


ZURICH = zoneinfo.ZoneInfo("Europe/Zurich")


@pytest.mark.parametrize(
    "value, rendered",
    [
        (b"\x00\xff\x10", '"AP8Q"'),
        ((1, ("a", None)), '[1, ["a", null]]'),
        ({3, 1, 2}, "[1, 2, 3]"),
        ({1, "a", (2,)}, '["a", 1, [2]]'),  # members that cannot be ordered: by their JSON text
        (datetime.datetime(2026, 12, 15, 6, 30, 1, 5, tzinfo=ZURICH),
         '"2026-12-15T06:30:01.000005+01:00[Europe/Zurich]"'),
        (datetime.datetime(2026, 6, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=-3))),
         '"2026-06-01T00:00:00-03:00"'),
        (datetime.datetime(2026, 6, 1, 12, 0, 30), '"2026-06-01T12:00:30"'),
        ({1: "i", None: "n", False: "b", 2.5: "f", (1, "x"): "t", b"k": "y"},
         '{"1": "i", "null": "n", "false": "b", "2.5": "f", "[1,\\"x\\"]": "t", "aw==": "y"}'),
        ({datetime.datetime(2026, 1, 1, tzinfo=datetime.UTC): 1}, '{"2026-01-01T00:00:00+00:00": 1}'),
        ([float("nan"), float("inf"), -float("inf")], "[NaN, Infinity, -Infinity]"),
    ],
    ids=["bytes", "tuples", "set", "mixed-set", "zone-key", "offset", "naive", "keys", "datetime-key",
         "non-finite"],
)
def test_unpack_rendering(value, rendered):
    r = run("unpack", input=pytravix.dumps(value))
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == rendered + "\n"


def test_unpack_repr_and_indent():
    value = {(1, 2): {b"x"}, "d": datetime.datetime(2026, 1, 1, tzinfo=datetime.UTC)}
    r = run("unpack", "--repr", input=pytravix.dumps(value))
    assert r.stdout.decode() == repr(value) + "\n"
    r = run("unpack", "--indent", "2", input=pytravix.dumps({"a": [1]}))
    assert r.stdout.decode() == '{\n  "a": [\n    1\n  ]\n}\n'


def test_unpack_refuses_keys_that_collide():
    r = run("unpack", input=pytravix.dumps({1: "int", "1": "str"}))
    assert r.returncode == 1 and r.stdout == b""
    assert "collide" in one_error_line(r) and "--repr" in r.stderr.decode()


def test_explain(tmp_path):
    data = pytravix.dumps({"a": [1, 2.5, None]})
    path = tmp_path / "s.tvx"
    path.write_bytes(data)
    for r in (run("explain", path), run("explain", "-", input=data)):
        assert (r.returncode, r.stderr) == (0, b"")
        assert r.stdout.decode() == travix.explains(data, 1, 0)
    r = run("explain", "--offset", "0", "-", input=data[1:])
    assert r.stdout.decode() == travix.explains(data[1:], 0, 0)


@pytest.mark.parametrize(
    "data, options, error",
    [
        (pytravix.dumps([1, "abc"])[:-1], [], "not enough bytes"),
        (pytravix.dumps([[[1]]]), ["--max-depth", "2"], "depth"),
    ],
    ids=["truncated", "max-depth"],
)
def test_explain_of_bad_data_exits_1_after_the_trace(tmp_path, data, options, error):
    path = tmp_path / "bad.tvx"
    path.write_bytes(data)
    r = run("explain", *options, path)
    assert r.returncode == 1
    last = r.stdout.decode().splitlines()[-1]
    assert last.startswith("[ERROR] Parsing stopped: ")
    message = one_error_line(r)
    assert str(path) in message and last.removeprefix("[ERROR] Parsing stopped: ") in message
    assert error.lower() in message.lower()


def test_checksum(tmp_path):
    a, empty = tmp_path / "a", tmp_path / "empty"
    a.write_bytes(b"hello travix")
    empty.write_bytes(b"")
    r = run("checksum", a, "-", empty, tmp_path / "missing", input=b"from stdin")
    assert r.returncode == 1
    assert r.stdout.decode().splitlines() == [
        f"{zlib.adler32(b'hello travix'):08x}  {a}",
        f"{zlib.adler32(b'from stdin'):08x}  -",
        f"00000001  {empty}",
    ]
    assert "missing: No such file or directory" in one_error_line(r)


def test_checksum_of_a_long_pipe_combines_chunks():
    data = random.Random(3).randbytes(9 << 20)  # spans several read chunks
    r = run("checksum", input=data)
    assert (r.returncode, r.stdout.decode()) == (0, f"{zlib.adler32(data):08x}  -\n")


@pytest.mark.parametrize(
    "args, input, status, message",
    [
        (["pack"], b'{"a": 1', 1, "invalid JSON"),
        (["pack"], b"[18446744073709551616]", 1, "cannot pack: int too big to convert"),
        (["pack"], b"\xff\xfe\x00", 1, "invalid JSON"),
        (["unpack"], b"\x01\x52\x3d", 1, "truncated: the data ends inside the stream, 3 bytes into it: [DATA]"),
        (["unpack"], pytravix.dumps([1]) + b"\x00", 1, "not a valid travix stream: [UNPARSED]"),
        (["unpack", "/nonexistent/s.tvx"], b"", 1, "/nonexistent/s.tvx: No such file or directory"),
        (["explain", "/nonexistent/s.tvx"], b"", 1, "No such file or directory"),
        (["frobnicate"], b"", 2, "invalid choice"),
        ([], b"", 2, "required"),
        (["pack", "--protocol-version", "256"], b"1", 2, "256 is not in 0..255"),
        (["unpack", "--max-depth", "many"], b"", 2, "not an integer"),
        (["checksum", "--bogus"], b"", 2, "unrecognized arguments"),
    ],
    ids=["json-syntax", "json-big-int", "json-encoding", "truncated", "trailing", "missing-file",
         "explain-missing", "unknown-command", "no-command", "option-range", "option-type",
         "unknown-option"],
)
def test_failures_exit_with_one_line(args, input, status, message):
    r = run(*args, input=input)
    assert r.returncode == status
    text = r.stderr.decode()
    assert "Traceback" not in text and message in text
    if status == 1:
        one_error_line(r)


@pytest.mark.parametrize("command", [[], ["explain"], ["pack"], ["unpack"], ["checksum"]])
def test_help(command):
    r = run(*command, "--help")
    assert r.returncode == 0 and r.stdout.startswith(b"usage: ")


def test_version():
    r = run("--version")
    assert (r.returncode, r.stdout.decode(), r.stderr) == (0, f"travix {pytravix.__version__}\n", b"")


def test_unpack_help_documents_the_rendering():
    text = run("unpack", "--help").stdout.decode()
    for word in ("bytes", "base64", "tuple", "set", "datetime", "keys", "--repr"):
        assert word in text


def run_on_terminal(*args, stdout_tty):
    """Runs the command with stderr (and optionally stdout) on a pseudo-terminal; returns the status
    and what the terminal received."""
    master, slave = pty.openpty()
    out = slave if stdout_tty else subprocess.DEVNULL
    proc = subprocess.Popen([sys.executable, "-m", "pytravix", *map(str, args)], stdout=out, stderr=slave,
                            stdin=subprocess.DEVNULL, env=ENV)
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: every holder of the terminal's other side is gone
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    return proc.wait(timeout=60), seen.decode(errors="replace")


def test_progress_bar_on_a_terminal_for_large_files(tmp_path):
    big = tmp_path / "big"
    big.write_bytes(bytes(9 << 20))
    status, seen = run_on_terminal("checksum", big, stdout_tty=False)
    assert status == 0
    assert "\r" in seen and "100%" in seen and "MB" in seen
    small = tmp_path / "small"
    small.write_bytes(bytes(1000))
    assert run_on_terminal("checksum", small, stdout_tty=False) == (0, "")


def test_pack_refuses_to_write_to_a_terminal(doc_file):
    status, seen = run_on_terminal("pack", doc_file, stdout_tty=True)
    assert status == 2 and "terminal" in seen


@pytest.fixture
def big_stream(tmp_path):
    """A stream and its JSON, each many pipe buffers long."""
    value = [f"{i:08}" + "x" * 92 for i in range(33000)]  # no text recurs
    (tmp_path / "s.json").write_text(json.dumps(value))
    (tmp_path / "s.tvx").write_bytes(pytravix.dumps(value))
    return tmp_path


def in_folder(folder, args):
    return [str(folder / a) if a.startswith("s.") else a for a in args]


@pytest.mark.parametrize(
    "args, stdin",
    [(["unpack", "s.tvx"], None), (["unpack"], "s.tvx"), (["pack", "s.json"], None),
     (["explain", "s.tvx"], None), (["explain", "-"], "s.tvx"), (["checksum"] + ["s.tvx"] * 5000, None)],
    ids=["unpack", "unpack-stdin", "pack", "explain", "explain-stdin", "checksum"],
)
def test_a_reader_that_goes_away_ends_the_command_quietly(big_stream, args, stdin):
    with open(big_stream / stdin, "rb") if stdin else open(os.devnull, "rb") as f:
        proc = subprocess.Popen([sys.executable, "-m", "pytravix", *in_folder(big_stream, args)], stdin=f,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
        proc.stdout.read(1)
        proc.stdout.close()
        _, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (141, b"")


@pytest.mark.parametrize("args", [["unpack", "s.tvx"], ["pack", "s.json"], ["explain", "s.tvx"],
                                  ["checksum", "s.tvx"]], ids=lambda a: a[0])
def test_a_closed_standard_output_is_one_error_line(big_stream, args):
    r = subprocess.run([sys.executable, "-m", "pytravix", *in_folder(big_stream, args)],
                       stderr=subprocess.PIPE, env=ENV, timeout=60, preexec_fn=lambda: os.close(1))
    assert r.returncode == 1
    assert r.stderr.decode().endswith(": standard output is closed\n"), r.stderr
    assert r.stderr.count(b"\n") == 1


class KeyedZone(datetime.tzinfo):
    """A time zone whose key the stream stores but no zone database knows."""

    key = "\x1b]0;owned\x07\x1b[2J"

    def utcoffset(self, dt):
        return datetime.timedelta(0)


CONTROLS = re.compile(rb"[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]")
# A text that recurs is shown in the trace (as a cache reference).
HOSTILE = {"\x1b[31mkey\x9b1m": ["\x1b]2;title\x9b\x07", "\rover", b"\x1b", "\x1b]2;title\x9b\x07"]}


@pytest.mark.parametrize(
    "args, value, shown",
    [(["unpack"], HOSTILE, None), (["unpack", "--repr"], HOSTILE, None),
     (["explain", "-"], HOSTILE, rb"value='\x1b]2;title\x9b\x07'"),
     (["unpack"], datetime.datetime(2020, 1, 1, tzinfo=KeyedZone()), rb"\x1b]0;owned\x07\x1b[2J"),
     (["explain", "-"], datetime.datetime(2020, 1, 1, tzinfo=KeyedZone()), rb"\x1b]0;owned\x07")],
    ids=["unpack-json", "unpack-repr", "explain-trace", "unpack-error-line", "explain-zone-key"],
)
def test_control_characters_from_a_stream_are_escaped(args, value, shown):
    r = run(*args, input=travix.pack(value, 1, 0, 0.0, 0))
    assert CONTROLS.search(r.stdout.replace(b"\t", b"").replace(b"\n", b"")) is None
    assert CONTROLS.search(r.stderr.replace(b"\n", b"")) is None
    if shown is not None:
        assert shown in r.stdout + r.stderr
    if args == ["unpack"] and r.returncode == 0:
        assert json.loads(r.stdout) == {k: [x if isinstance(x, str) else "Gw==" for x in v]
                                        for k, v in value.items()}


def test_control_characters_in_file_names_are_escaped(tmp_path):
    name = tmp_path / "a\x1b[2Jb\x9b"
    name.write_bytes(b"abc")
    r = run("checksum", name, tmp_path / "gone\x1b[31m")
    assert r.stdout.decode() == f"\\{zlib.adler32(b'abc'):08x}  {tmp_path}/a\\x1b[2Jb\\x9b\n"
    assert one_error_line(r).endswith("gone\\x1b[31m: No such file or directory\n")


# --- what is plainly not a stream ----------------------------------------------------------------


@pytest.mark.parametrize(
    "args",
    [["unpack"], ["explain", "-"], ["explain", "FILE"], ["explain", "--summary", "-"]],
    ids=["unpack", "explain", "explain-file", "summary"],
)
@pytest.mark.parametrize(
    "data, words",
    [
        (b'{"a": [1, 2]}\n', "this is JSON text, not a travix stream (travix pack makes a stream of it)"),
        (b'  ["cut short", 1', "this looks like JSON text, not a travix stream"),
        ("Grüezi, Welt\n".encode(), "this looks like text, not a travix stream"),
        # A protocol byte, then nothing.
        (b"1", "this is JSON text, not a travix stream (travix pack makes a stream of it)"),
    ],
    ids=["json", "json-cut-short", "text", "json-number"],
)
def test_input_that_is_plainly_not_a_stream_is_named(args, data, words, tmp_path):
    # A file named on the command line is read again from its start to be looked at.
    path = tmp_path / "in"
    path.write_bytes(data)
    r = run(*[path if a == "FILE" else a for a in args], input=data)
    assert r.returncode == 1
    assert one_error_line(r) == f"python3 -m pytravix {args[0]}: {path if 'FILE' in args else '-'}: {words}\n"


def test_a_stream_that_reads_as_text_is_still_a_stream():
    # The input is tried as a stream first: these bytes are text and a valid stream ("X", then a
    # three-letter text in its short form).
    data = b"X" + text_item("abc")
    assert data == b"X+abc"
    r = run("unpack", input=data)
    assert (r.returncode, r.stdout) == (0, b'"abc"\n')


# --- explain --summary ---------------------------------------------------------------------------

LONG_TEXT = "x" * 300  # compresses, and is too long for the string cache
# Level 1: a dict; level 2: its keys and values; level 3: the members of the list; level 4: the members
# of the list in it.
SUMMED = (
    b"\x01"
    + b"\x11" + varint(3)  # dict of 3 pairs: 2 bytes
    + text_item("name") + b"\x25\x00"  # "name" enters the string cache (5 bytes); the value refers to it
    + text_item("n") + b"\x54"  # a list of 4 in its short form
    + b"\x0a" + varint(100000)  # 4 bytes, enters the integer cache
    + b"\x27\x00"  # refers to it: saves 4 - 2
    + f64(2.5)  # 9 bytes, enters the float cache
    + b"\x52\x00\x25\x00"  # [None, "name"]: the first entry of the string cache, not its last
    + text_item("z") + compressed(zlib.compress(LONG_TEXT.encode()))
)
COMPRESSED_BYTES = len(compressed(zlib.compress(LONG_TEXT.encode())))


def test_summary_of_a_hand_made_stream():
    value = {"name": "name", "n": [100000, 100000, 2.5, [None, "name"]], "z": LONG_TEXT}
    assert travix.unpack(SUMMED, 1, 0) == (value, len(SUMMED))
    assert _fast.explain_summary(SUMMED, 1, 0) == {
        "items": {
            "None": (1, 1),
            "int": (1, 4),
            "float": (1, 9),
            "str": (4, 5 + 2 + 2 + COMPRESSED_BYTES),
            "list": (2, 2),
            "dict": (1, 2),
        },
        "cache_hits": {"int": (1, 2, 2), "float": (0, 0, 0), "str": (2, 4, 6)},
        "compressed": (1, COMPRESSED_BYTES, 300),
        "depth": 4,
        "end": len(SUMMED),
        "error": None,
    }
    r = run("explain", "--summary", "-", input=SUMMED)
    assert (r.returncode, r.stderr) == (0, b"")
    lines = r.stdout.decode().splitlines()
    assert lines[0] == f"-: {len(SUMMED)} bytes; the item at offset 1 ends at {len(SUMMED)}"
    rows = {line[:22].strip(): line[22:].split() for line in lines}
    # Largest first; with the references to the caches, the total is the item's bytes.
    assert [line[:22].strip() for line in lines[2:10]] == [
        "str", "float", "cache references", "int", "list", "dict", "None", "total"]
    assert rows["cache references"] == ["3", "6", f"{100 * 6 / (len(SUMMED) - 1):.1f}%"]
    assert rows["total"] == ["13", str(len(SUMMED) - 1), "100.0%"]
    # The cache hits' rows come after the items' of the same names: count, bytes, saved.
    assert rows["str"] == ["2", "4", "6"] and rows["int"] == ["1", "2", "2"]
    assert rows["compressed texts"] == ["1", str(COMPRESSED_BYTES), "holding", "300", "bytes", "of", "text"]
    assert rows["deepest level"] == ["4"] and rows["first error"] == ["none"]


@pytest.mark.parametrize(
    "data, options, error",
    [
        (SUMMED[:-1], [], "not enough bytes"),
        (SUMMED + b"\x00", [], "Corrupt data, finished at offset"),
        (SUMMED, ["--max-depth", "3"], "depth"),
    ],
    ids=["cut-short", "trailing", "max-depth"],
)
def test_summary_stops_at_the_first_error(data, options, error):
    summary = _fast.explain_summary(data, 1, int(options[1]) if options else 0)
    assert error.lower() in summary["error"].lower()
    r = run("explain", "--summary", *options, "-", input=data)
    assert r.returncode == 1
    last = r.stdout.decode().splitlines()[-1]
    assert last == f"{'first error':<22}{summary['error']}"
    assert one_error_line(r) == f"python3 -m pytravix explain: -: {summary['error']}\n"
    # The counts stop where the error is: the dict is always counted, the long text only when read.
    assert summary["items"]["dict"] == (1, 2)
    assert (summary["end"] is None) == (data != SUMMED + b"\x00")


def count_values(value, counts):
    """Adds the values of the tree `value`, by the summary's names of their kinds, to `counts`."""
    name = {type(None): "None", bool: str(value), int: "int", float: "float", str: "str", list: "list",
            dict: "dict"}[type(value)]
    counts[name] = counts.get(name, 0) + 1
    for v in value.items() if isinstance(value, dict) else value if isinstance(value, list) else ():
        for x in v if isinstance(value, dict) else (v,):
            count_values(x, counts)
    return counts


def test_summary_of_twitter_accounts_for_every_value_and_byte(tmp_path):
    value = corpus.load("twitter")
    data = pytravix.dumps(value)
    summary = _fast.explain_summary(data, 1, 0)
    assert (summary["end"], summary["error"]) == (len(data), None)
    counted = {kind: count for kind, (count, _) in summary["items"].items()}
    for kind, (count, _, _) in summary["cache_hits"].items():
        counted[kind] = counted.get(kind, 0) + count
    assert {k: n for k, n in counted.items() if n} == count_values(value, {})
    item_bytes = sum(b for _, b in summary["items"].values()) + sum(b for _, b, _ in summary["cache_hits"].values())
    assert item_bytes == len(data) - 1
    assert summary["cache_hits"]["str"][0] > 1000 and summary["cache_hits"]["str"][2] > 10000
    path = tmp_path / "twitter.tvx"
    path.write_bytes(data)
    r = run("explain", "--summary", path)
    assert r.returncode == 0 and len(r.stdout.splitlines()) < 25
