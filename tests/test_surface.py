import array
import inspect

import pytest

import travix
from streams import FailingSequence, Index

NAMES = [
    "checksum", "checksum_file", "decode_varint", "encode_varint", "encode_float",
    "pack", "packf", "unpack", "unpackf", "explains", "explain",
]

SIGNATURES = {
    "checksum": "(bts)",
    "checksum_file": "(fd)",
    "decode_varint": "(buffer, offset)",
    "encode_varint": "(number)",
    "encode_float": "(value)",
    "pack": "(data, protocol_version, max_depth, float_limit, string_length_limit)",
    "packf": "(py_file, data, protocol_version, max_depth, float_limit, string_length_limit)",
    "unpack": "(buffer, offset, max_depth)",
    "unpackf": "(fd, offset, max_depth)",
    "explains": "(buffer, offset, max_depth)",
    "explain": "(file_descriptor, py_file, offset, max_depth)",
}


def test_module_attributes():
    assert travix.__all__ == NAMES
    assert travix.__doc__ == ""
    public = {n for n in vars(travix) if not n.startswith("__")}
    assert public == set(NAMES)


@pytest.mark.parametrize("name", NAMES)
def test_function_objects(name):
    fn = getattr(travix, name)
    assert fn.__name__ == name
    assert fn.__module__ == "travix"
    assert fn.__self__ is None
    assert fn.__doc__ is None
    assert fn.__text_signature__ == SIGNATURES[name]
    params = inspect.signature(fn).parameters.values()
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in params)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: travix.pack(),
         "pack() missing 5 required positional arguments: 'data', 'protocol_version', "
         "'max_depth', 'float_limit', and 'string_length_limit'"),
        (lambda: travix.unpack(b"", 0), "unpack() missing 1 required positional argument: 'max_depth'"),
        (lambda: travix.unpack(b""), "unpack() missing 2 required positional arguments: 'offset' and 'max_depth'"),
        (lambda: travix.unpack(b"", max_depth=0),
         "unpack() missing 1 required positional argument: 'offset'"),
        (lambda: travix.decode_varint(b"\x01", 0, 5), "decode_varint() takes 2 positional arguments but 3 were given"),
        (lambda: travix.checksum(b"a", b"b"), "checksum() takes 1 positional arguments but 2 were given"),
        (lambda: travix.encode_float(1.0, 2.0, 3.0), "encode_float() takes 1 positional arguments but 3 were given"),
        (lambda: travix.checksum(bts=b"a", x=1), "checksum() got an unexpected keyword argument 'x'"),
        (lambda: travix.encode_varint(1, number=2), "encode_varint() got multiple values for argument 'number'"),
        (lambda: travix.checksum(b"a", **{"bts\u00e9": 1}), "checksum() got an unexpected keyword argument 'bts\u00e9'"),
    ],
    ids=["missing-5", "missing-1", "missing-2", "missing-after-keyword", "too-many", "too-many-1",
         "too-many-float", "unexpected-keyword", "multiple-values", "non-ascii-keyword"],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert info.value.args == (message,)


def test_keywords_in_any_order():
    assert travix.decode_varint(offset=1, buffer=b"\x00\x80\x01") == (128, 2)
    assert travix.checksum(bts=b"abc") == 38600999


def assert_note(info, param):
    assert getattr(info.value, "__notes__", None) == [f"while processing '{param}'"]


@pytest.mark.parametrize(
    "call, exc, message, param",
    [
        (lambda: travix.pack(None, 256, 10, 0.0, 10), OverflowError,
         "out of range integral type conversion attempted", "protocol_version"),
        (lambda: travix.pack(None, -1, 10, 0.0, 10), OverflowError,
         "out of range integral type conversion attempted", "protocol_version"),
        (lambda: travix.pack(None, 1, 2**31, 0.0, 10), OverflowError,
         "out of range integral type conversion attempted", "max_depth"),
        (lambda: travix.pack(None, 1, 0, 0.0, -2**31 - 1), OverflowError,
         "out of range integral type conversion attempted", "string_length_limit"),
        (lambda: travix.pack(None, 1, 2**64, 0.0, 0), OverflowError, None, "max_depth"),
        (lambda: travix.pack(None, 1.0, 0, 0.0, 0), TypeError, None, "protocol_version"),
        (lambda: travix.pack(None, 1, 0, "x", 0), TypeError, None, "float_limit"),
        (lambda: travix.pack(None, 1, 0, 10**400, 0), OverflowError, None, "float_limit"),
        (lambda: travix.checksum(bytearray(b"abc")), TypeError,
         "'bytearray' object is not an instance of 'bytes'", "bts"),
        (lambda: travix.checksum(memoryview(b"abc")), TypeError,
         "'memoryview' object is not an instance of 'bytes'", "bts"),
        (lambda: travix.checksum(None), TypeError, "'None' is not an instance of 'bytes'", "bts"),
        (lambda: travix.checksum_file("3"), TypeError, None, "fd"),
        (lambda: travix.checksum_file(2**63), OverflowError, None, "fd"),
        (lambda: travix.unpack("abc", 0, 0), TypeError, None, "buffer"),
        (lambda: travix.unpack(12, 0, 0), TypeError, "'int' object is not an instance of 'Sequence'", "buffer"),
        (lambda: travix.unpack({1: 2}, 0, 0), TypeError, "'dict' object is not an instance of 'Sequence'", "buffer"),
        (lambda: travix.unpack([1, 2, 300], 0, 0), OverflowError,
         "out of range integral type conversion attempted", "buffer"),
        (lambda: travix.unpack([1, -1], 0, 0), OverflowError,
         "out of range integral type conversion attempted", "buffer"),
        (lambda: travix.unpack([1, "a"], 0, 0), TypeError, None, "buffer"),
        (lambda: travix.unpack(b"\x00", -1, 0), OverflowError, None, "offset"),
        (lambda: travix.unpack(b"\x00", 1.0, 0), TypeError, None, "offset"),
        (lambda: travix.unpack(b"\x00", 2**64, 0), OverflowError, None, "offset"),
        (lambda: travix.unpack("x", "not an int", 0), TypeError, None, "buffer"),
        (lambda: travix.encode_varint(-1), OverflowError, None, "number"),
        (lambda: travix.encode_varint(2**64), OverflowError, None, "number"),
        (lambda: travix.encode_varint(1.0), TypeError, None, "number"),
        (lambda: travix.encode_float(None), TypeError, None, "value"),
        (lambda: travix.encode_float(10**400), OverflowError, None, "value"),
    ],
    ids=["uint8-256", "uint8-neg", "int32-high", "int32-low", "int32-beyond-long", "uint8-float",
         "double-str", "double-huge-int", "bytes-bytearray", "bytes-memoryview", "bytes-none",
         "int64-str", "int64-beyond", "buffer-str", "buffer-int", "buffer-dict", "buffer-item-300",
         "buffer-item-neg", "buffer-item-str", "uint64-neg", "uint64-float", "uint64-beyond",
         "first-failure-wins", "varint-neg", "varint-beyond", "varint-float", "double-none",
         "double-overflow"],
)
def test_conversion_errors(call, exc, message, param):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert_note(info, param)


class LyingSequence:
    """Claims an enormous length; only its items count."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError
        return [0x80, 0x01][i]


@pytest.mark.parametrize(
    "buffer",
    [b"\x80\x01", bytearray(b"\x80\x01"), [0x80, 0x01], (0x80, 0x01), memoryview(b"\x80\x01"),
     [Index(0x80), Index(1)], LyingSequence()],
    ids=["bytes", "bytearray", "list", "tuple", "memoryview", "index-items", "lying-length"],
)
def test_byte_buffer_kinds(buffer):
    assert travix.decode_varint(buffer, 0) == (128, 2)


class BufferOnly:
    def __buffer__(self, flags):
        return memoryview(b"\x80\x01")


class OwnIteration(array.array):
    def __iter__(self):
        return iter([0x05])


def test_byte_buffers_read_as_their_items():
    # A buffer is read in place of the items only where they are the same: an array of unsigned bytes
    # or a subclass that keeps the array's own iteration.
    assert travix.decode_varint(array.array("B", [0x80, 0x01]), 0) == (128, 2)
    assert travix.decode_varint(type("Plain", (array.array,), {})("B", [0x80, 0x01]), 0) == (128, 2)
    assert travix.decode_varint(OwnIteration("B", [0x80, 0x01]), 0) == (5, 1)
    with pytest.raises(TypeError, match="^'BufferOnly' object is not an instance of 'Sequence'") as info:
        travix.decode_varint(BufferOnly(), 0)
    assert_note(info, "buffer")


def test_byte_buffer_iteration_error_propagates():
    with pytest.raises(KeyError) as info:
        travix.decode_varint(FailingSequence(), 0)
    assert_note(info, "buffer")


def test_index_objects_accepted_for_integers():
    assert travix.encode_varint(Index(300)) == b"\xac\x02"
    assert travix.decode_varint(b"\x00\x05", Index(1)) == (5, 1)


def test_bytes_subclass_accepted():
    class B(bytes):
        pass

    assert travix.checksum(B(b"abc")) == 38600999
    assert travix.decode_varint(B(b"\x7f"), 0) == (127, 1)
