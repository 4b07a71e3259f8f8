import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")

PYTHON_DIR = pathlib.Path(__file__).resolve().parent.parent / "python"
# The stub-only package travix-stubs is found as an installed one would be: through the interpreter's
# search path, next to the extension from the build directory.
# The checks run in a temporary directory, so every entry of the path must be absolute.
SEARCH = [str(PYTHON_DIR)] + [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep)
                              if p]
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(SEARCH)}

GOOD = """\
import dataclasses
import datetime
import io
import sys
import tempfile
from typing import Any

import pytravix
import travix

value: dict[str, Any] = {"when": datetime.datetime.now(datetime.UTC), "raw": b"x", "t": (1, 2)}
data: bytes = travix.pack(value, 1, 0, 2.0**51, 0)
decoded, end = travix.unpack(data, 1, 0)
end += 1
travix.unpack(bytearray(data), offset=1, max_depth=0)
travix.unpack(memoryview(data), 1, 0)
travix.unpack([1, 0], 1, 0)
text: str = travix.explains(data, 1, 0)
travix.packf(io.BytesIO(), value, 1, 0, 1000, 64)
travix.packf(sys.stdout, None, 1, 0, 0.0, 0)
count: int
number, count = travix.decode_varint(travix.encode_varint(300), 0)
adler: int = travix.checksum(data) + travix.encode_float(1.5)[0]
with tempfile.TemporaryFile() as f:
    pytravix.dump(value, f, float_limit=0, string_length_limit=64, max_depth=3, protocol_version=2)
    f.seek(0)
    again: object = pytravix.load(f)
    travix.explain(f.fileno(), sys.stdout, 1, 0)
    adler = travix.checksum_file(f.fileno())
    travix.unpackf(f.fileno(), 1, 0)
payload: bytes = pytravix.dumps(value)
copy: object = pytravix.loads(memoryview(payload), max_depth=10)
try:
    pytravix.loads(b"")
except pytravix.DecodeError as exc:
    cause: BaseException | None = exc.__cause__
records: list[Any] = list(pytravix.iter_load(io.BytesIO(payload * 2), max_depth=3))
unpacker = pytravix.Unpacker(max_depth=3)
unpacker.feed(bytearray(payload))
unpacker.feed(memoryview(payload))
records.extend(unpacker)
pending: int = unpacker.pending
unpacker.finish()
encoder = pytravix.Encoder(default=repr, float_limit=0, string_length_limit=64, max_depth=3, protocol_version=2)
decoder = pytravix.Decoder(object_hook=len, max_depth=3)
again = decoder.decode(memoryview(encoder.encode(value)))


@dataclasses.dataclass
class Point:
    x: int
    y: float = 0.0


point: Point = pytravix.loads(pytravix.dumps({"x": 1}), type=Point)
points: list[Point] = pytravix.Decoder(list[Point], max_depth=3).decode(pytravix.dumps([{"x": 1}]))
typed_decoder: pytravix.Decoder[list[Point]] = pytravix.Decoder(list[Point])
xs: list[int] = [p.x for p in pytravix.iter_load(io.BytesIO(payload), type=Point)]
maybe: Any = pytravix.loads(payload, type=int | None, forbid_unknown_fields=True)
try:
    pytravix.loads(payload, type=Point)
except pytravix.ValidationError as invalid:
    where: str = invalid.path
"""

# Each line marked "# E: code" must give exactly that mypy error, and no other line any.
BAD = """\
import io

import pytravix
import travix

travix.checksum(bytearray(b"x"))  # E: arg-type
travix.unpack("text", 1, 0)  # E: arg-type
travix.unpack(b"", 1)  # E: call-arg
travix.pack(None, 1, 0, "2**51", 0)  # E: arg-type
travix.encode_varint(1.5)  # E: arg-type
name: str = travix.checksum(b"")  # E: assignment
travix.packf(object(), None, 1, 0, 0.0, 0)  # E: arg-type
pytravix.dumps(1, 2.0**51)  # E: call-arg
pytravix.dumps(1, float_limit="big")  # E: arg-type
pytravix.loads("text")  # E: call-overload
pytravix.dump(None, io.StringIO())  # E: arg-type
pytravix.loads(b"", object_hook=list.copy)  # E: arg-type
pytravix.load(io.BytesIO(), object_hook=str.upper)  # E: arg-type
pytravix.Unpacker(object_hook=str.upper)  # E: arg-type
pytravix.iter_load(io.BytesIO(), object_hook=str.upper)  # E: arg-type
pytravix.Unpacker().feed("text")  # E: arg-type
pytravix.Encoder(repr)  # E: call-arg
pytravix.Decoder().decode("text")  # E: arg-type
typed_wrong: str = pytravix.loads(b"", type=int)  # E: assignment
decoded_wrong: int = pytravix.Decoder(list[int]).decode(b"")  # E: assignment
[r.upper() for r in pytravix.iter_load(io.BytesIO(), type=int)]  # E: attr-defined
pytravix.loads(b"", type=int, object_hook=len)  # E: call-overload
"""


def test_stubs_match_the_module(tmp_path):
    r = subprocess.run([sys.executable, "-m", "mypy.stubtest", "travix"], capture_output=True, text=True,
                       env=ENV, cwd=tmp_path, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Success" in r.stdout


def test_strict_mypy_on_user_code_and_the_companion(tmp_path):
    (tmp_path / "good.py").write_text(GOOD)
    (tmp_path / "bad.py").write_text(BAD)
    r = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir",
         str(tmp_path / "cache"), "good.py", "bad.py", str(PYTHON_DIR / "pytravix")],
        capture_output=True, text=True, env=ENV, cwd=tmp_path, timeout=300,
    )
    # The companion's names are pytravix's, not those of its private extension.
    assert "pytravix._fast" not in r.stdout, r.stdout
    found = set()
    for line in r.stdout.splitlines():
        if ": note: " in line:
            continue
        m = re.match(r"(.+?):(\d+): error: .*\[([a-z-]+)\]$", line)
        assert m, r.stdout + r.stderr  # only errors, each with its code
        found.add((m[1], int(m[2]), m[3]))
    expected = {("bad.py", n, m[1]) for n, line in enumerate(BAD.splitlines(), 1)
                if (m := re.search(r"# E: ([a-z-]+)", line))}
    assert found == expected, textwrap.indent(r.stdout, "  ")
