import os
import pathlib
import sys

import pytest

# The pure-Python packages beside the extension (pytravix) import from the source tree in the
# development run; the extension itself comes from the build directory on PYTHONPATH.
PYTHON_DIR = pathlib.Path(__file__).resolve().parent.parent / "python"
if str(PYTHON_DIR) not in sys.path:
    sys.path.insert(0, str(PYTHON_DIR))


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


def internal_failure_type(exc: BaseException) -> bool:
    return type(exc).__name__ == "InternalFailureError" and type(exc).__bases__ == (BaseException,)
