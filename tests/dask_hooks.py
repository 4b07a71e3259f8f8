"""Hooks for the dask tests: a preload module of the kind the users of pytravix.dask write."""

import dataclasses

import pytravix.dask


@dataclasses.dataclass(frozen=True)
class Span:
    start: int
    end: int


def default(value):
    if type(value) is Span:
        return {"__span__": [value.start, value.end]}
    if type(value) is frozenset:
        return {"__frozenset__": list(value)}
    raise TypeError(f"no travix form for {type(value).__name__}")


def object_hook(d):
    if "__span__" in d:
        return Span(*d["__span__"])
    if "__frozenset__" in d:
        return frozenset(d["__frozenset__"])
    return d


def widen(span):
    return Span(span.start - 1, span.end + 1)


pytravix.dask.register(default=default, object_hook=object_hook)
