"""The language-neutral test vectors (tests/vectors/streams.json, described in docs/format.md) say what
the module does: every stream reads to its value or raises its error, every value writes to its bytes."""

import json
import os
import pathlib
import time

import pytest

import travix
from vector_notation import exact, from_notation

FILE = pathlib.Path(__file__).resolve().parent / "vectors" / "streams.json"
VECTORS = json.loads(FILE.read_text(encoding="utf-8"))["vectors"]


def params(kind):
    return [pytest.param(v, id=v["id"]) for v in VECTORS if kind in v]


@pytest.fixture
def local_time(request):
    """The vector's local time zone, for naive date-times; restored afterwards."""
    saved = os.environ.get("TZ")
    zone = request.node.callspec.params["vector"].get("local_time")
    if zone:
        os.environ["TZ"] = zone
        time.tzset()
    yield
    if zone:
        if saved is None:
            os.environ.pop("TZ", None)
        else:
            os.environ["TZ"] = saved
        time.tzset()


def check_error(exc, expected):
    assert type(exc).__name__ == expected["class"]
    if expected["message"] is not None:
        assert str(exc) == expected["message"]
    if "utf8" in expected:
        u = expected["utf8"]
        assert (exc.encoding, exc.object.hex(), exc.start, exc.end, exc.reason) == (
            "utf-8", u["text"], u["start"], u["end"], "invalid utf-8")


@pytest.mark.parametrize("vector", params("unpack"))
def test_decode_vector(vector, local_time):
    data = bytes.fromhex(vector["hex"])
    args = vector["unpack"]
    if "error" in vector:
        with pytest.raises(BaseException) as excinfo:
            travix.unpack(data, args["offset"], args["max_depth"])
        check_error(excinfo.value, vector["error"])
        return
    value, end = travix.unpack(data, args["offset"], args["max_depth"])
    assert exact(value) == exact(from_notation(vector["value"]))
    assert end == len(data)


@pytest.mark.parametrize("vector", params("pack"))
def test_encode_vector(vector, local_time):
    value = from_notation(vector["value"])
    options = vector["pack"]
    if "error" in vector:
        with pytest.raises(BaseException) as excinfo:
            travix.pack(value, **options)
        check_error(excinfo.value, vector["error"])
        return
    expected = bytes.fromhex(vector["hex"])
    out = travix.pack(value, **options)
    back, end = travix.unpack(expected, 1, options["max_depth"])
    assert exact(back) == exact(from_notation(vector.get("unpacks_to", vector["value"])))
    assert end == len(expected)
    if vector.get("deflate") == "library-dependent" and out != expected:
        # Another deflate library may choose other bytes for the same texts.
        assert exact(travix.unpack(out, 1, options["max_depth"])[0]) == exact(back)
    else:
        assert out.hex(" ") == expected.hex(" ")
