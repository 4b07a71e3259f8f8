"""What a decode by type needs to know of a type, worked out once per type in Python.

``describe(T, forbid_unknown_fields)`` turns a type into a flat list of nodes that the extension
turns into its own plan (and caches): each node a tuple ``(kind, name, *args)``, args that refer to
other nodes by their index in the list, the type itself at index 0. Recursive types refer back to a
node already in the list. Every question about typing's objects (aliases, generics, forward
references, Annotated, NewType) is settled here; the extension only reads stream items against the
nodes.

The kinds of stream item a node accepts, in the order the extension numbers them (a union's table of
members is indexed by it): None, bool, int, float, str, bytes, array (list, tuple or set), dict,
date-time.
"""

from __future__ import annotations

import collections.abc
import dataclasses
import datetime
import decimal
import enum
import types
import typing
import uuid
from typing import Any

STREAM_KINDS = ("None", "bool", "int", "float", "str", "bytes", "array", "dict", "datetime")
_NONE, _BOOL, _INT, _FLOAT, _STR, _BYTES, _ARRAY, _DICT, _DATETIME = range(9)

# The kinds each plain node reads: its own first, then those it also takes (a float from an int).
_SCALARS: dict[object, tuple[str, tuple[int, ...], tuple[int, ...]]] = {
    Any: ("any", tuple(range(9)), ()),
    object: ("any", tuple(range(9)), ()),
    type(None): ("none", (_NONE,), ()),
    None: ("none", (_NONE,), ()),
    bool: ("bool", (_BOOL,), ()),
    int: ("int", (_INT,), ()),
    float: ("float", (_FLOAT,), (_INT,)),
    str: ("str", (_STR,), ()),
    bytes: ("bytes", (_BYTES,), ()),
    datetime.datetime: ("datetime", (_DATETIME,), ()),
    datetime.date: ("date", (_INT,), ()),
    datetime.time: ("time", (_INT, _ARRAY), ()),
    datetime.timedelta: ("timedelta", (_INT,), ()),
    uuid.UUID: ("uuid", (_BYTES, _STR), ()),
    decimal.Decimal: ("decimal", (_STR,), (_INT, _FLOAT)),
}

# Read from a plain item and made into a value of their own.
_APP_TYPES = (datetime.date, datetime.time, datetime.timedelta, uuid.UUID, decimal.Decimal)

_SEQUENCES = {
    list: "list",
    collections.abc.Sequence: "list",
    collections.abc.MutableSequence: "list",
    collections.abc.Collection: "list",
    collections.abc.Iterable: "list",
    set: "set",
    collections.abc.Set: "frozenset",
    collections.abc.MutableSet: "set",
    frozenset: "frozenset",
}
_MAPPINGS = (dict, collections.abc.Mapping, collections.abc.MutableMapping)


def _name(t: object) -> str:
    if isinstance(t, type):
        return t.__qualname__ if t.__module__ not in ("builtins",) else t.__name__
    return repr(t).replace("typing.", "")


class _Describer:
    def __init__(self, forbid_unknown_fields: bool) -> None:
        self.nodes: list[tuple[Any, ...] | None] = []
        self.kinds: list[tuple[tuple[int, ...], tuple[int, ...]]] = []
        self.seen: dict[object, int] = {}
        self.forbid = forbid_unknown_fields

    def add(self, key: object, kinds: tuple[tuple[int, ...], tuple[int, ...]]) -> int:
        i = len(self.nodes)
        self.nodes.append(None)
        self.kinds.append(kinds)
        try:
            self.seen[key] = i
        except TypeError:
            pass
        return i

    def node(self, t: object) -> int:
        t = self.resolve(t)
        try:
            if t in self.seen:
                return self.seen[t]
        except TypeError:
            pass
        if isinstance(t, typing.TypeVar):
            bound = t.__bound__
            return self.node(bound if bound is not None else Any)
        try:
            scalar = _SCALARS.get(t)
        except TypeError:  # unhashable: list[Annotated[int, {}]]
            scalar = None
        if scalar is not None:
            kind, own, also = scalar
            i = self.add(t, (own, also))
            name = _name(t) if t is not type(None) else "None"
            if kind == "uuid":
                self.nodes[i] = (kind, name, uuid.UUID, uuid.SafeUUID.unknown)
            elif kind == "decimal":
                self.nodes[i] = (kind, name, decimal.Decimal)
            else:
                self.nodes[i] = (kind, name)
            return i
        origin = typing.get_origin(t)
        args = typing.get_args(t)
        if origin is typing.Literal:
            values = tuple((v.value if isinstance(v, enum.Enum) else v, v) for v in _literal_values(args))
            kinds = tuple(sorted({_kind_of_value(v) for v, _ in values}))
            i = self.add(t, (kinds, ()))
            self.nodes[i] = ("literal", _name(t), values)
            return i
        if origin in (typing.Union, types.UnionType):
            return self.union(t, args)
        if isinstance(t, type) and issubclass(t, enum.Enum):
            return self.enum(t)
        if origin is None and isinstance(t, type) and dataclasses.is_dataclass(t):
            return self.dataclass(t, t, {})
        if origin is not None and isinstance(origin, type) and dataclasses.is_dataclass(origin):
            params = getattr(origin, "__parameters__", ())
            return self.dataclass(t, origin, dict(zip(params, args)))
        if isinstance(t, type) and issubclass(t, tuple) and hasattr(t, "_fields"):
            return self.namedtuple(t)
        if typing.is_typeddict(t) or (origin is not None and typing.is_typeddict(origin)):
            return self.typeddict(t, origin or t, args)
        if origin is tuple or t is tuple:
            if t is tuple or (len(args) == 2 and args[1] is Ellipsis):
                i = self.add(t, ((_ARRAY,), ()))
                self.nodes[i] = ("seq", _name(t), self.node(args[0] if args else Any), "tuple")
                return i
            i = self.add(t, ((_ARRAY,), ()))
            if args == ((),):
                args = ()
            items = tuple(self.node(a) for a in args)
            self.nodes[i] = ("tuple", _name(t), items)
            return i
        base = origin if origin is not None else t
        if base in _SEQUENCES:
            i = self.add(t, ((_ARRAY,), ()))
            item = self.node(args[0] if args else Any)
            self.nodes[i] = ("seq", _name(t), item, _SEQUENCES[base])
            return i
        if base in _MAPPINGS:
            i = self.add(t, ((_DICT,), ()))
            key = self.node(args[0] if args else Any)
            value = self.node(args[1] if len(args) > 1 else Any)
            self.nodes[i] = ("dict", _name(t), key, value)
            return i
        raise TypeError(f"type {t!r} is not supported for decoding")

    @staticmethod
    def resolve(t: object) -> object:
        for _ in range(100):
            if isinstance(t, typing.TypeAliasType):
                t = t.__value__
            elif typing.get_origin(t) is typing.Annotated:
                t = typing.get_args(t)[0]
            elif isinstance(t, typing.NewType):
                t = t.__supertype__
            elif isinstance(t, str | typing.ForwardRef):
                raise TypeError(f"the forward reference {t!r} cannot be resolved here: use the type itself")
            elif typing.get_origin(t) is typing.Final or typing.get_origin(t) is typing.ClassVar:
                t = typing.get_args(t)[0]
            else:
                origin = typing.get_origin(t)
                if isinstance(origin, typing.TypeAliasType):
                    # A generic alias: its value with the arguments in place of its parameters.
                    params = origin.__type_params__
                    t = _substitute(origin.__value__, dict(zip(params, typing.get_args(t))))
                    continue
                return t
        raise TypeError(f"type {t!r} does not resolve to a type")

    def union(self, t: object, args: tuple[object, ...]) -> int:
        flat = self.members(args, [])
        if any(a is Any or a is object for a in flat):
            # Any takes every item: the other members add nothing (Optional[Any]).
            return self.node(Any)
        literals = [a for a in flat if typing.get_origin(a) is typing.Literal]
        if len(literals) > 1:
            # Literal["a"] | Literal["b"] reads as Literal["a", "b"], in the place of the first.
            merged: object = typing.Literal[tuple(_literal_values(tuple(literals)))]
            flat = [merged if a is literals[0] else a for a in flat if a is literals[0] or a not in literals]
        i = self.add(t, ((), ()))
        members = [self.node(a) for a in flat]
        table = [-1] * 9
        for m in members:
            for k in self.kinds[m][0]:
                if table[k] != -1 and table[k] != m:
                    raise TypeError(
                        f"type {t!r} is not supported for decoding: {self.name_of(table[k])} and "
                        f"{self.name_of(m)} would both be read from the same kind of item ({STREAM_KINDS[k]})"
                    )
                table[k] = m
        # A kind that members take by conversion goes to the one that converts the fewest kinds (float
        # before Decimal for an int), whatever the order written: equal unions share a plan.
        for m in sorted(members, key=lambda m: len(self.kinds[m][1])):
            for k in self.kinds[m][1]:
                if table[k] == -1:
                    table[k] = m
        own = tuple(k for k in range(9) if table[k] != -1)
        self.kinds[i] = (own, ())
        names = " | ".join(
            self.name_of(m) if self.nodes[m] is not None else _name(a) for m, a in zip(members, flat)
        )
        self.nodes[i] = ("union", names, tuple(table))
        return i

    def members(self, args: tuple[object, ...], expanding: list[object]) -> list[object]:
        """The members of a union, resolved, with unions among them (through an alias, Annotated)
        replaced by their own members."""
        out: list[object] = []
        for a in args:
            r = self.resolve(a)
            if isinstance(r, typing.TypeVar):
                r = self.resolve(r.__bound__) if r.__bound__ is not None else Any
            if typing.get_origin(r) in (typing.Union, types.UnionType):
                if not any(r is e or r == e for e in expanding):  # an alias that names itself adds nothing
                    out.extend(self.members(typing.get_args(r), [*expanding, r]))
            else:
                out.append(r)
        return out

    def name_of(self, i: int) -> str:
        n = self.nodes[i]
        return str(n[1]) if n is not None else "..."

    def enum(self, t: type[enum.Enum]) -> int:
        values = [m.value for m in t]
        kinds = tuple(sorted({_kind_of_value(v) for v in values})) or (_INT,)
        i = self.add(t, (kinds, ()))
        # Values that are all of one dataclass, named tuple, tuple or application type are read as it
        # (a tuple from any array, a date from its days), then looked up; others as they come.
        classes = {type(v) for v in values}
        cls = classes.pop() if len(classes) == 1 else None
        records = cls is not None and (
            dataclasses.is_dataclass(cls) or issubclass(cls, tuple) or cls in _APP_TYPES
        )
        value = self.node(cls if records else Any)
        self.nodes[i] = ("enum", t.__qualname__, t, value, dict(t._value2member_map_))
        return i

    def fields_of(self, hints: dict[str, object], names: list[tuple[str, int, object]],
                  typevars: dict[object, object]) -> tuple[tuple[str, int, int, object], ...]:
        out = []
        for name, has, default in names:
            out.append((name, self.node(_substitute(hints[name], typevars)), has, default))
        return tuple(out)

    def dataclass(self, t: object, cls: type, typevars: dict[object, object]) -> int:
        i = self.add(t, ((_DICT,), ()))
        hints = typing.get_type_hints(cls, include_extras=True)
        init_vars = [name for name, h in hints.items() if isinstance(h, dataclasses.InitVar)]
        if init_vars:
            # __post_init__ takes them as arguments, which a stream of fields does not hold.
            raise TypeError(
                f"type {t!r} is not supported for decoding: its InitVar {init_vars[0]!r} would have no value "
                "for __post_init__"
            )
        names = []
        for f in dataclasses.fields(cls):
            if f.default is not dataclasses.MISSING:
                names.append((f.name, 1, f.default))
            elif f.default_factory is not dataclasses.MISSING:
                names.append((f.name, 2, f.default_factory))
            elif not f.init:
                # Not the constructor's: left unset when absent, as __init__ leaves it (for
                # __post_init__ to set).
                names.append((f.name, 3, None))
            else:
                names.append((f.name, 0, None))
            hints.setdefault(f.name, f.type)
        fields = self.fields_of(hints, names, typevars)
        post_init = getattr(cls, "__post_init__", None)
        self.nodes[i] = ("dataclass", cls.__qualname__, cls, fields, post_init is not None, self.forbid)
        return i

    def namedtuple(self, t: Any) -> int:
        i = self.add(t, ((_ARRAY,), ()))
        hints = typing.get_type_hints(t, include_extras=True) if hasattr(t, "__annotations__") else {}
        defaults = getattr(t, "_field_defaults", {})
        names: list[tuple[str, int, object]] = [
            (f, 1, defaults[f]) if f in defaults else (f, 0, None) for f in t._fields
        ]
        for f in t._fields:
            hints.setdefault(f, Any)
        self.nodes[i] = ("namedtuple", t.__qualname__, t, self.fields_of(hints, names, {}))
        return i

    def typeddict(self, t: object, cls: Any, args: tuple[object, ...]) -> int:
        i = self.add(t, ((_DICT,), ()))
        typevars = dict(zip(getattr(cls, "__parameters__", ()), args))
        hints = typing.get_type_hints(cls, include_extras=True)
        required = cls.__required_keys__
        names: list[tuple[str, int, object]] = [(name, 0 if name in required else 3, None) for name in hints]
        plain = {name: _strip_qualifiers(h) for name, h in hints.items()}
        self.nodes[i] = ("typeddict", cls.__qualname__, self.fields_of(plain, names, typevars), self.forbid)
        return i


def _strip_qualifiers(t: object) -> object:
    while typing.get_origin(t) in (typing.Required, typing.NotRequired, typing.ReadOnly, typing.Annotated):
        t = typing.get_args(t)[0]
    return t


def _substitute(t: object, typevars: dict[object, object]) -> object:
    if isinstance(t, typing.TypeVar):
        return typevars.get(t, t)
    args = typing.get_args(t)
    origin = typing.get_origin(t)
    if not args or origin is None:
        return t
    new = tuple(_substitute(a, typevars) for a in args)
    if origin in (typing.Union, types.UnionType):
        return typing.Union[new]
    if origin is typing.Literal:
        return t
    if origin is typing.Annotated:
        return new[0]
    if origin in (typing.Required, typing.NotRequired, typing.ReadOnly, typing.Final, typing.ClassVar):
        return origin[new[0]]
    return origin[new]


def _literal_values(args: tuple[object, ...]) -> list[object]:
    out: list[object] = []
    for a in args:
        if typing.get_origin(a) is typing.Literal:
            out.extend(_literal_values(typing.get_args(a)))
        else:
            out.append(a)
    return out


def _kind_of_value(v: object) -> int:
    if isinstance(v, enum.Enum):
        v = v.value
    if v is None:
        return _NONE
    if isinstance(v, bool):
        return _BOOL
    if isinstance(v, int):
        return _INT
    if isinstance(v, float):
        return _FLOAT
    if isinstance(v, str):
        return _STR
    if isinstance(v, bytes):
        return _BYTES
    if isinstance(v, (list, tuple, set, frozenset)):
        return _ARRAY
    if isinstance(v, dict) or dataclasses.is_dataclass(v):
        return _DICT
    if isinstance(v, datetime.datetime):
        return _DATETIME
    if isinstance(v, datetime.date | datetime.time | datetime.timedelta):
        return _INT
    if isinstance(v, uuid.UUID):
        return _BYTES
    if isinstance(v, decimal.Decimal):
        return _STR
    return _DICT


def describe(t: object, forbid_unknown_fields: bool) -> list[tuple[Any, ...]]:
    """The nodes of ``t`` (see the module's documentation), the type itself first."""
    d = _Describer(forbid_unknown_fields)
    d.node(t)
    return [n for n in d.nodes if n is not None] if all(n is not None for n in d.nodes) else _unfinished(t)


def _unfinished(t: object) -> list[tuple[Any, ...]]:
    raise TypeError(f"type {t!r} is not supported for decoding")
