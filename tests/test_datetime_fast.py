"""Date-times whose parts travix computes itself (naive ones in local time, an exact
datetime.timezone, an exact zoneinfo.ZoneInfo) against the interpreter's own timestamp(),
utcoffset(None) and fromtimestamp(): the same streams, the same values with the same fold, the same
exceptions at the ends of the range. The checks are those of bench/datetime_identity.py, which runs
them over millions of instants; here a bounded count per zone."""

import datetime
import pathlib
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
