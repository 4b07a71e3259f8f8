"""pytravix.Encoder and pytravix.Decoder: the same bytes and values as dumps and loads with the same
options, call after call (after errors too), from many threads at once; and the cache of short dict
keys that the companion's decoding keeps across calls."""

import datetime
import gc
import os
import subprocess
import sys
import threading
import time
import tracemalloc
import weakref

import pytest
from hypothesis import given, settings, strategies as st

import pytravix
from pytravix import _fast
from streams import exact, examples
from test_roundtrip import trees


class Foreign:
    def __init__(self, v=0):
        self.v = v


def to_known(o):
    """A default that turns the types the format lacks into ones it holds."""
    if isinstance(o, Foreign):
        return {"foreign": o.v}
    if isinstance(o, complex):
        return [o.real, o.imag]
    raise TypeError(f"no conversion for {type(o).__name__}")


def hook_keys(d):
    return ("hooked", tuple(d))


encode_options = st.fixed_dictionaries(
    {},
    optional={
        "float_limit": st.sampled_from([0, 0.0, 1000, 2.0**28 - 1, 2**51, -1.0, float("nan"), float("inf")]),
        "string_length_limit": st.sampled_from([0, 1, 16, 100, -5]),
        "max_depth": st.sampled_from([0, 1, 2, 3, 8]),
        "protocol_version": st.integers(0, 255),
        "default": st.sampled_from([None, to_known]),
    },
)
decode_options = st.fixed_dictionaries(
    {}, optional={"max_depth": st.sampled_from([0, 1, 2, 3, 8]), "object_hook": st.sampled_from([None, hook_keys])}
)
# Trees with values only `default` can write, and frozensets (which the companion writes as sets), now
# and then.
foreign_trees = st.recursive(
    trees
    | st.builds(Foreign, st.integers(0, 9))
    | st.complex_numbers(max_magnitude=10, allow_nan=False)
    | st.frozensets(st.integers(0, 5), max_size=3),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=3), inner, max_size=4),
    max_leaves=12,
)


def outcome(fn, *args, **kwargs):
    """What a call gives: its result's comparable form, or its exception's class and message."""
    try:
        return ("ok", exact(fn(*args, **kwargs)))
    except Exception as e:  # noqa: BLE001 - the failure is the outcome compared
        return ("raised", type(e), str(e), getattr(e, "__notes__", None))


@settings(max_examples=examples(300))
@given(foreign_trees, encode_options, decode_options, st.integers(0, 3))
def test_objects_give_what_the_functions_give(value, eopts, dopts, cut):
    encoder, decoder = pytravix.Encoder(**eopts), pytravix.Decoder(**dopts)
    expected = outcome(pytravix.dumps, value, **eopts)
    # Twice: the second call reuses what the first left.
    assert outcome(encoder.encode, value) == expected
    assert outcome(encoder.encode, value) == expected
    if expected[0] != "ok":
        return
    stream = pytravix.dumps(value, **eopts)
    # A stream cut short, or with a byte too many, fails alike.
    stream = stream[: len(stream) - cut] if cut < 3 else stream + b"\x00"
    expected = outcome(pytravix.loads, stream, **dopts)
    assert outcome(decoder.decode, stream) == expected
    assert outcome(decoder.decode, memoryview(stream)) == expected


# Each case: a call that fails, and one that must then succeed as if nothing had happened.
FAILURES = [
    pytest.param({"a": [1j]}, pytravix.EncodeError, id="unsupported"),
    pytest.param({"a": [[[1]]]}, pytravix.EncodeError, id="too-deep"),
    pytest.param({"a": Foreign()}, KeyError, id="default-raises"),
    pytest.param([2**64], pytravix.EncodeError, id="int-too-large"),
]


def raising_default(o):
    if isinstance(o, Foreign):
        raise KeyError("from default")
    return o  # given back: refused as unsupported


@pytest.mark.parametrize("bad, exc", FAILURES)
def test_encoder_reused_after_an_error(bad, exc):
    opts = {"max_depth": 3, "default": raising_default}
    encoder = pytravix.Encoder(**opts)
    # Every cache of the encoder's state in use before the failure: texts, ints and floats that recur.
    good = {"k": ["text", "text", 12345, 12345, 1.5, 1.5]}
    assert encoder.encode(good) == pytravix.dumps(good, **opts)
    with pytest.raises(exc) as raised:
        encoder.encode(bad)
    with pytest.raises(exc) as from_dumps:
        pytravix.dumps(bad, **opts)
    assert str(raised.value) == str(from_dumps.value)
    assert encoder.encode(good) == pytravix.dumps(good, **opts)


def test_decoder_reused_after_an_error():
    decoder = pytravix.Decoder(object_hook=lambda d: d if "boom" not in d else {}[d["boom"]])
    good = pytravix.dumps({"a": {"b": 1}, "c": "text"})
    assert decoder.decode(good) == {"a": {"b": 1}, "c": "text"}
    with pytest.raises(KeyError):
        decoder.decode(pytravix.dumps({"boom": "x"}))
    with pytest.raises(pytravix.DecodeError):
        decoder.decode(good[:-1])
    with pytest.raises(TypeError, match="bytes-like"):
        decoder.decode("text")
    assert decoder.decode(good) == {"a": {"b": 1}, "c": "text"}


def test_default_that_encodes_with_the_same_encoder():
    # The call inside default finds the encoder's state taken and makes its own.
    def default(o):
        return {"inner": encoder.encode({"v": o.v, "t": "text"})}

    encoder = pytravix.Encoder(default=default)
    encoder.encode("the state is kept for the next call")
    value = ["text", Foreign(3), "text", 1.5, Foreign(4), 1.5]
    assert encoder.encode(value) == pytravix.dumps(value, default=default)


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: pytravix.Encoder(), "pytravix.Encoder(default=None, float_limit=2251799813685248, "
                                     "string_length_limit=0, max_depth=0, protocol_version=1)"),
        (lambda: pytravix.Encoder(default=str, float_limit=0.5, string_length_limit=20, max_depth=3,
                                  protocol_version=2),
         "pytravix.Encoder(default=<class 'str'>, float_limit=0.5, string_length_limit=20, max_depth=3, "
         "protocol_version=2)"),
        (lambda: pytravix.Decoder(), "pytravix.Decoder(object_hook=None, max_depth=0)"),
        (lambda: pytravix.Decoder(object_hook=dict, max_depth=4), "pytravix.Decoder(object_hook=<class 'dict'>, "
                                                                  "max_depth=4)"),
    ],
    ids=["encoder", "encoder-options", "decoder", "decoder-options"],
)
def test_repr(make, text):
    assert repr(make()) == text


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: pytravix.Encoder(1), TypeError, "Encoder() takes 0 positional arguments but 1 was given"),
        (lambda: pytravix.Encoder(defualt=str), TypeError, "Did you mean 'default'?"),
        (lambda: pytravix.Encoder(float_limit="x"), TypeError, "must be real number, not str"),
        (lambda: pytravix.Encoder(protocol_version=256), OverflowError, ""),
        (lambda: pytravix.Decoder(max_depth=2**31), OverflowError, ""),
        (lambda: pytravix.Decoder(hook=1), TypeError, "unexpected keyword argument 'hook'"),
        (lambda: pytravix.Encoder().encode(), TypeError, "missing 1 required positional argument: 'obj'"),
        (lambda: pytravix.Decoder().decode(b"\x01\x00", b""), TypeError, "takes 1 positional argument"),
    ],
    ids=["positional", "misspelt", "float-limit-type", "protocol-range", "depth-range", "unknown",
         "encode-no-obj", "decode-extra"],
)
def test_bad_arguments(call, exc, message):
    with pytest.raises(exc) as raised:
        call()
    assert message in str(raised.value)


def test_objects_are_final_and_found_by_the_collector():
    with pytest.raises(TypeError):
        type("Sub", (pytravix.Encoder,), {})
    # An encoder that its own default reaches, and a decoder its hook reaches, are collected.
    holder = []
    encoder = pytravix.Encoder(default=lambda o: holder)
    decoder = pytravix.Decoder(object_hook=lambda d: holder)
    holder += [encoder, decoder]
    witness = Foreign()
    holder.append(witness)
    gone = weakref.ref(witness)
    del encoder, decoder, holder, witness
    gc.collect()
    assert gone() is None


def yielding(fn):
    """fn, letting the other threads run first: the hooks are where a call can be interrupted."""

    def hook(o):
        time.sleep(0)
        return fn(o)

    return hook


@pytest.mark.parametrize("threads", [8])
def test_one_object_shared_by_threads(threads):
    encoder = pytravix.Encoder(default=yielding(to_known))
    decoder = pytravix.Decoder(object_hook=yielding(lambda d: d))
    values = [
        {"id": i, "name": f"user{i}", "tags": ["a", "b", f"t{i % 3}"], "score": i / 4, "at": [Foreign(i)],
         "when": datetime.datetime(2026, 1, 1 + i % 28, tzinfo=datetime.timezone.utc)}
        for i in range(threads * 4)
    ]
    expected = [pytravix.dumps(v, default=to_known) for v in values]
    decoded = [pytravix.loads(b) for b in expected]
    start = threading.Barrier(threads)
    failures = []

    def work(k):
        start.wait()
        for _ in range(50):
            for i in range(k, len(values), threads):
                b = encoder.encode(values[i])
                if b != expected[i] or decoder.decode(b) != decoded[i]:
                    failures.append(i)

    workers = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # the threads interleave inside the calls as much as they can
    try:
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    finally:
        sys.setswitchinterval(switch)
    assert failures == []


IDENTITY_CODE = """
import pytravix
from pytravix import _fast

for decode in (pytravix.loads, pytravix.Decoder().decode, pytravix.Decoder(object_hook=dict).decode):
    stream = pytravix.dumps({"shortkey": 1, "sixteen-bytes-ok": 2, "seventeen-bytes-x": 3})
    first, second = decode(stream), decode(stream)
    a, b = list(first), list(second)
    assert a == b == ["shortkey", "sixteen-bytes-ok", "seventeen-bytes-x"]
    assert a[0] is b[0] and a[1] is b[1]
    # Longer keys are made anew.
    assert a[2] is not b[2]
# The module's unpack keeps making a new str for every text.
import travix
stream = pytravix.dumps({"shortkey": 1})
assert list(travix.unpack(stream, 1, 0)[0])[0] is not list(travix.unpack(stream, 1, 0)[0])[0]
"""


def fresh_python(code):
    """Runs `code` in a new interpreter process, whose key cache is empty (in this one, earlier
    tests may have filled the slots that the keys would take)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


def test_short_keys_are_the_same_str_across_calls():
    fresh_python(IDENTITY_CODE)


def test_key_cache_is_bounded():
    decoder = pytravix.Decoder()
    before = _fast.key_cache_size()
    # Many distinct short keys, written once each: every one must come back right.
    for start in range(0, 20_000, 500):
        keys = [f"k{n:07x}" for n in range(start, start + 500)]
        assert list(decoder.decode(pytravix.dumps(dict.fromkeys(keys, 0)))) == keys
    full = _fast.key_cache_size()
    assert before <= full <= 1024
    # Once full, more keys take no memory that stays.
    more = [f"m{n:07x}" for n in range(20_000)]
    streams = [pytravix.dumps(dict.fromkeys(more[i : i + 500], 0)) for i in range(0, len(more), 500)]
    gc.collect()
    tracemalloc.start()
    try:
        for s in streams:
            decoder.decode(s)
        gc.collect()
        kept = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert _fast.key_cache_size() - full < 64
    assert kept < 64 * 1024


def test_cached_keys_are_equal_and_hashed_values():
    # A key from the cache is an ordinary str: equal, hashed as any str, usable everywhere.
    keys = ["a", "ab", "abc", "abcd", "abcdefg", "abcdefgh", "abcdefghijklmno", "abcdefghijklmnop", "é", "日本"]
    value = {k: i for i, k in enumerate(keys)}
    for _ in range(3):
        got = pytravix.loads(pytravix.dumps(value))
        assert got == value and all(type(k) is str for k in got)
        assert all(hash(k) == hash(k.encode().decode()) for k in got)


SUB_CODE = """
import sys
sys.path[:0] = {path!r}
import pytravix
stream = {stream!r}
decoder = pytravix.Decoder()
a, b = decoder.decode(stream), pytravix.loads(stream)
assert a == b == {{"subkey": [1, 2], "other": "x"}}
assert list(a)[0] is list(b)[0]
assert pytravix.Encoder().encode(a) == stream
"""


def test_sub_interpreters_keep_keys_of_their_own():
    # Each sub-interpreter that shares the main one's lock has its module state and key cache, freed
    # with it; the main interpreter's cache goes on unharmed.
    _interpreters = pytest.importorskip("_interpreters")
    stream = pytravix.dumps({"subkey": [1, 2], "other": "x"})
    for _ in range(2):
        iid = _interpreters.create(_interpreters.new_config("legacy"))
        try:
            assert _interpreters.exec(iid, SUB_CODE.format(path=sys.path[:], stream=stream)) is None
        finally:
            _interpreters.destroy(iid)
        gc.collect()
        # Keys that only the gone interpreter had met are made anew here.
        a, b = pytravix.loads(stream), pytravix.Decoder().decode(stream)
        assert a == b == {"subkey": [1, 2], "other": "x"}
