"""Date-times whose parts travix computes itself (naive ones in local time, an exact
datetime.timezone, an exact zoneinfo.ZoneInfo) against the interpreter's own timestamp(),
utcoffset(None) and fromtimestamp(): the same streams, the same values with the same fold, the same
exceptions at the ends of the range. The checks are those of bench/datetime_identity.py, which runs
them over millions of instants; here a bounded count per zone."""

import datetime
import os
import pathlib
import subprocess
import sys

import pytest

import travix

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))
import datetime_identity as identity  # noqa: E402


@pytest.mark.parametrize("zone", identity.ZONES)
def test_same_as_the_interpreter(zone):
    checked, differences = identity.run(3000, seed=len(zone), zones=(zone,))
    assert differences == []
    assert checked > 4000


class Recording(datetime.tzinfo):
    """A zone written in Python: its methods must still be called, in the same order."""

    def __init__(self):
        self.calls = []

    def utcoffset(self, dt):
        self.calls.append(("utcoffset", dt))
        return datetime.timedelta(hours=1)


def test_python_zone_keeps_its_calls():
    tz = Recording()
    dt = datetime.datetime(2026, 12, 17, 12, tzinfo=tz)
    packed = travix.pack(dt, 1, 0, 2**51, 0)
    assert tz.calls == [("utcoffset", dt), ("utcoffset", None)]
    assert packed == identity.expected_stream(dt)


# Run in a fresh process: clearing zoneinfo's cache would leave the zone objects that other test
# modules made at import apart from the ones ZoneInfo(key) gives from then on.
ZONE_CACHE_CODE = """
import datetime, struct, zoneinfo
import pytravix, travix

def nothing(key):
    pass

def clear_all(key):
    zoneinfo.ZoneInfo.clear_cache()

def clear_the_key(key):
    zoneinfo.ZoneInfo.clear_cache(only_keys=[key])

def clear_another_key(key):
    zoneinfo.ZoneInfo("Asia/Tokyo")
    zoneinfo.ZoneInfo.clear_cache(only_keys=["Asia/Tokyo"])

def new_zone_in_between(key):
    zoneinfo.ZoneInfo.clear_cache()
    zoneinfo.ZoneInfo("Europe/Lisbon")  # what the cache held is gone, and something else came

READERS = {"unpack": lambda b: travix.unpack(b, 1, 0)[0], "loads": pytravix.loads}

# A zone key is read back as zoneinfo.ZoneInfo(key) gives it at that moment: the same object while
# zoneinfo's cache holds it, the new one once the cache was cleared.
for event in (nothing, clear_all, clear_the_key, clear_another_key, new_zone_in_between):
    for name, read in READERS.items():
        key = "America/Santiago"
        at = datetime.datetime(2024, 5, 1, 12, tzinfo=zoneinfo.ZoneInfo(key))
        stream = travix.pack([at, at], 1, 0, 2**51, 0)
        for _ in range(2):
            first = read(stream)
            assert first[0].tzinfo is first[1].tzinfo is zoneinfo.ZoneInfo(key), (event, name)
        event(key)
        again = read(stream)
        assert again[0].tzinfo is again[1].tzinfo is zoneinfo.ZoneInfo(key), (event, name)
        assert again == first == [at, at]

# A zone found without looking its key up is made before the stream is checked to its end. A stream
# damaged past a date-time that cannot be made (a timestamp of 1e20) still fails as malformed, as it
# does when the key is looked up (and the stream checked first).
def damaged(stream):
    try:
        travix.unpack(stream, 1, 0)
    except ValueError as e:
        return str(e)
    raise AssertionError("a damaged stream was read")

paris = travix.pack(datetime.datetime(2024, 5, 1, tzinfo=zoneinfo.ZoneInfo("Europe/Paris")), 1, 0, 2**51, 0)
far = b"\\x1c\\x0c" + struct.pack(">d", 1e20) + travix.pack(0, 1, 0, 0, 0)[1:]
stream = b"\\x01\\x52" + paris[1:] + far + b"\\x00"
travix.unpack(paris, 1, 0)
known = damaged(stream)
zoneinfo.ZoneInfo.clear_cache()
assert damaged(stream) == known, known
assert known.startswith("[UNPARSED]"), known
print("ok")
"""


def test_zone_read_back_is_the_one_zoneinfo_gives_now():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", ZONE_CACHE_CODE], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0 and done.stdout == "ok\n", done.stderr
