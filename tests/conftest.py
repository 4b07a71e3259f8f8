import os

import pytest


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
