import io

import pytest

import travix
from streams import internal_failure_type


class Recorder:
    """A binary file object that records every call; `take` decides how much of each chunk it accepts."""

    def __init__(self, take=None):
        self.calls = []
        self.take = take

    def write(self, chunk):
        self.calls.append(("write", bytes(chunk)))
        if self.take is None:
            return len(chunk)
        return self.take(self, chunk)

    def flush(self):
        self.calls.append(("flush",))

    @property
    def writes(self):
        return [c[1] for c in self.calls if c[0] == "write"]

    @property
    def flushes(self):
        return sum(1 for c in self.calls if c[0] == "flush")


def packf(file, data, version=1, max_depth=0, float_limit=0.0, sll=0):
    return travix.packf(file, data, version, max_depth, float_limit, sll)


def pack(data, version=1, max_depth=0, float_limit=0.0, sll=0):
    return travix.pack(data, version, max_depth, float_limit, sll)


VALUES = [
    None,
    {"a": [1, 2.5, None]},
    ["x" * 5000, "y" * 5000, b"z" * 9000, list(range(3000))],
    {"k%d" % i: [i, i * 1.5, "v%d" % (i % 7)] for i in range(2000)},
]


@pytest.mark.parametrize("data", VALUES, ids=["none", "small", "payloads", "many-small"])
def test_bytesio_receives_what_pack_returns(data):
    f = io.BytesIO()
    assert packf(f, data, 3, 0, 1000.0, 20) is None
    assert f.getvalue() == pack(data, 3, 0, 1000.0, 20)


def test_short_stream_is_one_write_and_one_flush():
    f = Recorder()
    packf(f, {"a": [1, 2.5, None]}, float_limit=1000.0)
    assert f.calls == [("write", bytes.fromhex("01 11 01 29 61 53 3d 15 19 00")), ("flush",)]


def test_long_stream_is_written_in_buffer_sized_chunks():
    data = list(range(20000, 30000))
    f = Recorder()
    packf(f, data)
    assert b"".join(f.writes) == pack(data)
    # Pieces are never split: a chunk leaves when the next piece (at most 4 bytes here) does not fit.
    assert len(f.writes) > 1
    assert all(8192 - 4 <= len(w) <= 8192 for w in f.writes[:-1])
    assert f.calls[-1] == ("flush",) and f.flushes == 1


def test_long_payload_is_handed_over_directly():
    f = Recorder()
    packf(f, [b"x" * 10000])
    assert f.calls == [
        ("write", bytes.fromhex("01 51 13 90 4e")),
        ("write", b"x" * 10000),
        ("flush",),
    ]


def test_payload_of_exactly_the_buffer_size_bypasses_the_buffer():
    f = Recorder()
    packf(f, [b"x" * 8192, b"y" * 8191])
    head = bytes.fromhex("01 52 13 80 40")
    assert f.writes[0] == head
    assert f.writes[1] == b"x" * 8192
    # The next header is buffered; the payload does not fit beside it, so the header leaves alone
    # and the payload, shorter than the buffer, is buffered in its turn.
    assert f.writes[2:] == [bytes.fromhex("13 ff 3f"), b"y" * 8191]
    assert b"".join(f.writes) == pack([b"x" * 8192, b"y" * 8191])


def test_writer_taking_three_bytes_per_call():
    data = ["abc" * 10, b"q" * 9000, list(range(100))]
    f = Recorder(take=lambda self, chunk: min(3, len(chunk)))
    packf(f, data)
    assert all(len(w) >= 1 for w in f.writes)
    # Each call is offered what is left, and takes its first three bytes.
    taken = b"".join(w[:3] for w in f.writes)
    assert taken == pack(data)
    assert f.calls[-1] == ("flush",) and f.flushes == 1


def test_write_returning_none():
    f = Recorder(take=lambda self, chunk: None)
    with pytest.raises(OSError) as info:
        packf(f, [1, 2, 3])
    assert type(info.value) is OSError
    assert info.value.args == ("write() returned None, expected number of bytes written",)
    # The clean-up offers the same bytes once more and never flushes.
    assert f.writes == [bytes.fromhex("01 53 3d 3e 3f")] * 2
    assert f.flushes == 0


def test_write_interrupted_once_is_retried():
    def take(self, chunk):
        if len(self.calls) == 1:
            raise InterruptedError("signal")
        return len(chunk)

    f = Recorder(take=take)
    packf(f, {"a": 1})
    assert f.writes == [pack({"a": 1})] * 2  # the interrupted call, then the real one
    assert f.flushes == 1


@pytest.mark.parametrize(
    "data, message",
    [
        ([1, 2], "failed to write the buffered data"),
        ([b"x" * 10000], "failed to write whole buffer"),
    ],
    ids=["buffered", "direct"],
)
def test_write_returning_zero(data, message):
    # The first call is accepted whole; every later one takes nothing.
    f = Recorder(take=lambda self, chunk: len(chunk) if len(self.calls) == 1 and len(data) == 1 else 0)
    with pytest.raises(OSError) as info:
        packf(f, data)
    assert type(info.value) is OSError
    assert info.value.args == (message,)
    assert f.flushes == 0


@pytest.mark.parametrize(
    "result, exc",
    [(-1, OverflowError), ("3", TypeError), (1.5, TypeError), (10**30, OverflowError)],
    ids=["negative", "str", "float", "huge"],
)
def test_write_returning_a_bad_count(result, exc):
    f = Recorder(take=lambda self, chunk: result)
    with pytest.raises(exc):
        packf(f, [1, 2])
    assert f.flushes == 0


def test_write_reporting_more_than_it_was_given():
    f = Recorder(take=lambda self, chunk: len(chunk) + 1)
    with pytest.raises(OSError, match="more data written than it was given"):
        packf(f, [1, 2])


def test_write_count_may_be_an_index_object():
    class Count:
        def __init__(self, n):
            self.n = n

        def __index__(self):
            return self.n

    f = Recorder(take=lambda self, chunk: Count(len(chunk)))
    packf(f, "hello")
    assert f.writes == [pack("hello")]


def test_write_raising_propagates_unchanged_and_is_never_called_again():
    # The raising call may have written part of its bytes: handing them over again during clean-up
    # could write them twice.
    err = BrokenPipeError(32, "gone")

    def take(self, chunk):
        raise err

    f = Recorder(take=take)
    with pytest.raises(BrokenPipeError) as info:
        packf(f, {"a": 1})
    assert info.value is err
    assert len(f.writes) == 1 and f.flushes == 0


def test_short_writes_of_a_large_payload_stay_linear():
    # A file object that takes at most 64 KiB a call, as a socket may: after the first short write the
    # rest goes in pieces sized by what was taken, not as the whole remainder each time.
    payload = b"x" * (6 << 20)
    offered = []

    class Slow:
        def __init__(self):
            self.parts = []

        def write(self, chunk):
            offered.append(len(chunk))
            taken = chunk[: 1 << 16]
            self.parts.append(taken)
            return len(taken)

        def flush(self):
            pass

    f = Slow()
    packf(f, payload)
    joined = b"".join(f.parts)
    assert joined == pack(payload)
    # Linear: what was offered in all is a small multiple of what was written.
    assert sum(offered) < 4 * len(joined) + (1 << 24)


def test_missing_flush_fails_after_the_whole_stream():
    class NoFlush:
        def __init__(self):
            self.data = b""

        def write(self, chunk):
            self.data += chunk
            return len(chunk)

    f = NoFlush()
    with pytest.raises(AttributeError):
        packf(f, ["abc", 1.5])
    assert f.data == pack(["abc", 1.5])


def test_flush_raising_is_not_retried():
    class F(Recorder):
        def flush(self):
            super().flush()
            raise InterruptedError("flush")

    f = F()
    with pytest.raises(InterruptedError):
        packf(f, 1)
    assert f.calls == [("write", b"\x01\x3d"), ("flush",)]


def test_object_without_write_fails_before_encoding():
    with pytest.raises(TypeError) as info:
        packf(object(), object())  # the unsupported value is never looked at
    assert info.value.args == ("Object does not have a .write() method.",)


def test_write_attribute_check_error_propagates():
    class Odd:
        def __getattr__(self, name):
            raise KeyError(name)

    with pytest.raises(KeyError):
        packf(Odd(), 1)


def test_unsupported_type_after_two_elements():
    f = Recorder()
    with pytest.raises(AttributeError) as info:
        packf(f, [1, 2, frozenset()])
    assert info.value.args == ("Unsupported type-frozenset",)
    assert f.calls == [("write", bytes.fromhex("01 53 3d 3e"))]


def test_encoder_failure_after_many_bytes_hands_over_the_rest():
    data = ["s%d" % i for i in range(5000)] + [object()]
    f = Recorder()
    with pytest.raises(AttributeError):
        packf(f, data)
    full = pack(data[:-1])
    # Everything before the rejected value, minus the count, which differs by one item.
    written = b"".join(f.writes)
    assert written[3:] == full[3:]
    assert f.flushes == 0 and len(f.writes) > 1


def test_stringio_accepts_ascii_streams():
    f = io.StringIO()
    packf(f, ["abc", 1, None])
    assert f.getvalue().encode() == pack(["abc", 1, None])


def test_stringio_fails_at_the_first_non_utf8_chunk():
    f = io.StringIO()
    with pytest.raises(BaseException) as info:
        packf(f, [1.5])
    assert internal_failure_type(info.value)
    assert str(info.value).startswith("Tried to write non-utf8 data to a TextIO object.")
    # The failed hand-over is not repeated by the clean-up.
    assert f.getvalue() == ""


def test_text_file_counts_characters():
    class OneChar(io.TextIOBase):
        def __init__(self):
            self.calls = []

        def write(self, s):
            self.calls.append(s)
            return 1

        def flush(self):
            pass

    f = OneChar()
    packf(f, "é€")
    raw = pack("é€")
    text = raw.decode()
    assert f.calls == [text[i:] for i in range(len(text))]


@pytest.mark.parametrize(
    "data, changed",
    [
        ([b"x" * 9000, 1, 2, 3], lambda d: d),
        # 1 + 1 + 3 + 8187 bytes fill the buffer: writing the inner list's count empties it.
        ([b"x" * 8187, [1, 2, 3]], lambda d: d[1]),
    ],
    ids=["during-an-item", "during-the-count"],
)
def test_write_that_mutates_the_list_being_encoded(data, changed):
    class Meddler(Recorder):
        def write(self, chunk):
            changed(data).clear()
            return super().write(chunk)

    f = Meddler()
    with pytest.raises(BaseException) as info:
        packf(f, data)
    assert internal_failure_type(info.value)
    assert str(info.value) == "list changed size during iteration"
    assert f.flushes == 0


def test_notes_locate_values_but_not_file_failures():
    with pytest.raises(AttributeError) as info:
        packf(Recorder(), {"a": [frozenset()]})
    assert info.value.__notes__ == ["when packing list item 0", "when packing dict item 'a'"]

    def take(self, chunk):
        raise BrokenPipeError("gone")

    # The file object failed, not the value: nothing to locate.
    with pytest.raises(BrokenPipeError) as info:
        packf(Recorder(take=take), {"a": ["x" * 10000]})
    assert not hasattr(info.value, "__notes__")
