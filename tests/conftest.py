import os
import pathlib
import sys
import time

import pytest
from hypothesis import HealthCheck, settings

# The pure-Python packages beside the extension (pytravix) import from the source tree in the
# development run; the extension itself comes from the build directory on PYTHONPATH.
PYTHON_DIR = pathlib.Path(__file__).resolve().parent.parent / "python"
if str(PYTHON_DIR) not in sys.path:
    sys.path.insert(0, str(PYTHON_DIR))

# Examples are judged by what they compute, never by how long they take: the machines that run the
# suite are shared, and the sanitizer and debug passes run it several times slower.
settings.register_profile("travix", deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("travix")
@pytest.fixture
def file_fd(tmp_path):
    """Opens a file holding the given bytes and yields its descriptor; closes it afterwards."""
    opened = []

    def make(data: bytes, mode=os.O_RDONLY):
        path = tmp_path / f"f{len(opened)}"
        path.write_bytes(data)
        fd = os.open(path, mode)
        opened.append(fd)
        return fd

    yield make
    for fd in opened:
        os.close(fd)


@pytest.fixture
def local_time():
    """Sets the process's local time zone (TZ) for one test; restores it afterwards."""
    saved = os.environ.get("TZ")

    def use(zone):
        os.environ["TZ"] = zone
        time.tzset()

    yield use
    if saved is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = saved
    time.tzset()


# In the test command (tools/test, tools/asan and tools/leakcheck set TRAVIX_NO_SKIPS) every test must
# run: what a test may skip for (the oracle module, the corpus, mypy, dask) belongs to the build root,
# and a skip there means that a check silently went missing.
NO_SKIPS = bool(os.environ.get("TRAVIX_NO_SKIPS"))
_skipped = []


def _note_skip(report):
    if report.skipped and not hasattr(report, "wasxfail"):
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        _skipped.append(f"{report.nodeid}: {reason}")


def pytest_runtest_logreport(report):
    _note_skip(report)


def pytest_collectreport(report):
    _note_skip(report)


def pytest_sessionfinish(session, exitstatus):
    if NO_SKIPS and _skipped and exitstatus == pytest.ExitCode.OK:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_terminal_summary(terminalreporter):
    if NO_SKIPS and _skipped:
        terminalreporter.section("skipped, where every test must run (TRAVIX_NO_SKIPS)", red=True)
        for line in _skipped:
            terminalreporter.line(line)
