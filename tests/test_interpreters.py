"""Process-wide state: objects made on first use, re-entry while they are made, sub-interpreters."""
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import travix

_interpreters = pytest.importorskip("_interpreters")


def run_python(code, timeout=60):
    """Runs `code` in a fresh interpreter with this test run's module path; returns its stdout."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout


ZONED = """
import datetime, zoneinfo
dt = datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=zoneinfo.ZoneInfo("Europe/Paris"))
"""


@pytest.mark.parametrize("first_use", ["zoneinfo", "datetime"])
def test_reentry_during_first_use_does_not_hang(first_use):
    # An import hook runs while travix imports a module for the first time and calls travix again on
    # the same thread: the inner call must proceed, not wait for the outer one.
    out = run_python(f"""
        import sys, importlib.abc
        import travix
        STREAM = bytes.fromhex({travix.pack(__import__("datetime").datetime(2024, 1, 2, tzinfo=__import__("zoneinfo").ZoneInfo("UTC")), 1, 0, 0.0, 0).hex()!r})
        seen = []

        class Hook(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path, target=None):
                if name == {first_use!r} and not seen:
                    seen.append(name)
                    seen.append(travix.unpack(STREAM, 1, 0)[0])
                return None

        sys.meta_path.insert(0, Hook())
        for mod in ("zoneinfo", "datetime", "_datetime", "_zoneinfo"):
            sys.modules.pop(mod, None)
        value, _ = travix.unpack(STREAM, 1, 0)
        print(value.isoformat(), seen[1].isoformat(), type(value.tzinfo).__name__)
    """, timeout=30)
    assert out.split() == ["2024-01-02T00:00:00+00:00"] * 2 + ["ZoneInfo"]


SUB_CODE = """
import io, sys, datetime, zoneinfo
sys.path[:0] = {path!r}
import travix
f = io.BytesIO()
travix.packf(f, [1, "x", 2.5], 1, 0, 1000.0, 0)
dt = datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=zoneinfo.ZoneInfo("Europe/Paris"))
value, _ = travix.unpack(travix.pack(dt, 1, 0, 0.0, 0), 1, 0)
# The zone comes from this interpreter's zoneinfo, not from another interpreter's.
assert type(value.tzinfo) is zoneinfo.ZoneInfo and value == dt
text = io.StringIO()
path = {tmp!r}
with open(path, "wb") as out:
    out.write(f.getvalue())
with open(path, "rb") as inp:
    travix.explain(inp.fileno(), text, 1, 0)
    assert travix.unpackf(inp.fileno(), 1, 0)[0] == [1, "x", 2.5]
assert text.getvalue().endswith("Parsing stopped at offset 7\\n"), text.getvalue()
"""


def test_legacy_sub_interpreters_use_their_own_objects(tmp_path):
    # Embedders such as mod_wsgi run code in sub-interpreters that share the main one's lock. Each
    # must get its own classes (io.TextIOBase, zoneinfo.ZoneInfo), and the main interpreter must work
    # on after they are gone.
    for round_ in range(2):
        iid = _interpreters.create(_interpreters.new_config("legacy"))
        try:
            code = SUB_CODE.format(path=sys.path[:], tmp=str(tmp_path / f"s{round_}"))
            assert _interpreters.exec(iid, code) is None
        finally:
            _interpreters.destroy(iid)
    import io
    import zoneinfo

    text = io.StringIO()
    with open(tmp_path / "s0", "rb") as inp:
        travix.explain(inp.fileno(), text, 1, 0)
    assert text.getvalue().endswith("Parsing stopped at offset 7\n")
    exec(ZONED, ns := {})
    value, _ = travix.unpack(travix.pack(ns["dt"], 1, 0, 0.0, 0), 1, 0)
    assert type(value.tzinfo) is zoneinfo.ZoneInfo


FIRST_CALLS_CODE = """
import dataclasses, datetime, io, sys, threading, zoneinfo
sys.path[:0] = {path!r}
import travix, pytravix

@dataclasses.dataclass
class Record:
    a: int

class Growing(datetime.tzinfo):
    def __init__(self, data):
        self.data = data
    def utcoffset(self, dt):
        self.data.append(0)
        return datetime.timedelta(0)
    def dst(self, dt):
        return None

start = threading.Barrier({threads})
failures = []
classes = []

def first_calls():
    try:
        start.wait()
        # Each of these makes objects on first use: the datetime interface, zoneinfo.ZoneInfo,
        # io.TextIOBase, interned names, InternalFailureError, the companion's classes.
        dt = datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=zoneinfo.ZoneInfo("Europe/Paris"))
        value, _ = travix.unpack(travix.pack([dt, "x"], 1, 0, 0.0, 0), 1, 0)
        assert value == [dt, "x"] and type(value[0].tzinfo) is zoneinfo.ZoneInfo, value
        text = io.StringIO()
        travix.packf(text, [1, 2.5], 1, 0, 1000.0, 0)
        assert text.getvalue(), text.getvalue()
        data = [1]
        data.append(datetime.datetime(2000, 1, 1, tzinfo=Growing(data)))
        try:
            travix.pack(data, 1, 0, 0.0, 0)
        except BaseException as e:
            assert type(e).__name__ == "InternalFailureError" and type(e).__bases__ == (BaseException,), e
            classes.append(type(e))
        else:
            raise AssertionError("a grown list was written")
        try:
            pytravix.dumps(1j)
        except pytravix.EncodeError:
            pass
        assert pytravix.loads(pytravix.dumps({{"a": dt}})) == {{"a": dt}}
        # The application types' names and classes are this interpreter's.
        assert pytravix.loads(pytravix.dumps([Record(1), datetime.date(1970, 1, 2)])) == [{{"a": 1}}, 1]
    except BaseException as e:
        failures.append(repr(e))

workers = [threading.Thread(target=first_calls) for _ in range({threads})]
for w in workers:
    w.start()
for w in workers:
    w.join()
assert not failures, failures
# One class for the whole interpreter, whichever thread made it.
assert len(classes) == {threads} and all(c is classes[0] for c in classes), classes
"""


def test_first_calls_in_several_sub_interpreters_from_several_threads():
    # Every thread of every interpreter makes its first calls at once: each interpreter must end up
    # with one set of objects that stays alive, whichever thread made them. Threads run one at a time
    # here; on a free-threaded build they would race for the interpreter's table in earnest.
    code = FIRST_CALLS_CODE.format(path=sys.path[:], threads=4)
    results = {}

    def run(n):
        iid = _interpreters.create(_interpreters.new_config("legacy"))
        try:
            results[n] = _interpreters.exec(iid, code)
        finally:
            _interpreters.destroy(iid)

    outer = [threading.Thread(target=run, args=(n,)) for n in range(3)]
    for t in outer:
        t.start()
    for t in outer:
        t.join()
    assert results == dict.fromkeys(range(3)), results


def test_interpreters_with_their_own_lock_refuse_the_import():
    iid = _interpreters.create()
    try:
        failure = _interpreters.exec(iid, f"import sys; sys.path[:0] = {sys.path[:]!r}\nimport travix")
    finally:
        _interpreters.destroy(iid)
    assert failure is not None and failure.type.__name__ == "ImportError"
    assert "does not support loading in subinterpreters" in failure.msg
