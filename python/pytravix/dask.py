"""travix as a dask.distributed serialization family, with pickle behind it for everything else.

Importing this module registers the family ``"travix"`` in the importing process (``register()``
does the same, and may be called again). Every process that writes or reads such frames needs it:
the client imports it, and the workers preload it::

    from distributed import Client, LocalCluster
    import pytravix.dask

    cluster = LocalCluster(preload=["pytravix.dask"])  # registers it in every worker
    client = Client(cluster, serializers=pytravix.dask.SERIALIZERS,
                    deserializers=pytravix.dask.SERIALIZERS)

For a cluster started from the command line: ``dask worker --preload pytravix.dask ...``.

With the companion's hooks (``default`` for the types the format lacks, ``object_hook`` to rebuild
them), every process registers the family with the same hooks, from a module of your own that the
workers preload as well::

    # my_hooks.py
    import pytravix.dask
    pytravix.dask.register(default=my_default, object_hook=my_object_hook)

    cluster = LocalCluster(preload=["my_hooks"])   # or the path of the file

A value that travix holds (None, bool, int, float, str, bytes, list, tuple, set, dict and
datetime.datetime, nested, and whatever ``default`` turns into those) travels as one travix frame;
for any other value (a frozenset, a NumPy array, an instance of your class, an int beyond 64 bits, a
list that contains itself) the family declines, as it does when ``default`` raises ``TypeError``,
and distributed moves on to the next name in the list, here pickle.
"""

import collections
import threading
from typing import Any, Final

from distributed.protocol.serialize import families, register_serialization_family

import pytravix
from pytravix import _fast

__all__ = ["NAME", "SERIALIZERS", "counts", "register"]

NAME: Final = "travix"
"""The family's name, for the ``serializers`` and ``deserializers`` of a ``Client``."""

SERIALIZERS: Final = [NAME, "pickle"]
"""travix first, pickle for what travix declines."""

# What this process encoded and decoded through the family. A worker runs tasks on several threads,
# and `+=` on a Counter is a read and a write that two threads can interleave (on a free-threaded
# build, or whenever the interpreter switches threads between them): an increment would be lost.
_COUNTS: collections.Counter[str] = collections.Counter()
_COUNTS_LOCK = threading.Lock()


def _count(what: str) -> None:
    with _COUNTS_LOCK:
        _COUNTS[what] += 1


# The hooks of this process's frames, as register() was last given them.
_HOOKS: dict[str, Any] = {"default": None, "object_hook": None}


def _dumps(value: object) -> tuple[dict[str, Any], list[bytes]]:
    try:
        # Not dumps itself, which writes a dataclass as a dict, a frozenset as a set, an Enum member as
        # its value: a frame must give back values of the types it was given, so those go to `default`
        # (or to pickle) as every other type the format lacks.
        frame = _fast.dumps_exact(value, _HOOKS["default"])
    except (TypeError, RecursionError):  # EncodeError, or a default that declines the value
        # distributed takes NotImplementedError as "not this family": the next one is tried.
        raise NotImplementedError(f"travix cannot hold a {type(value).__name__}") from None
    _count("dumps")
    return {}, [frame]


def _loads(header: dict[str, Any], frames: list[bytes | bytearray | memoryview]) -> Any:
    # Frames arrive as bytes, bytearray or memoryviews of a larger receive buffer.
    _count("loads")
    (frame,) = frames
    return pytravix.loads(frame, object_hook=_HOOKS["object_hook"])


def register(*, default: Any = None, object_hook: Any = None) -> None:
    """Register the family in this process, its frames written with ``default`` and read with
    ``object_hook`` (as ``pytravix.dumps`` and ``pytravix.loads`` take them). Calling it again sets
    the hooks anew; the family stays registered once."""
    _HOOKS.update(default=default, object_hook=object_hook)
    if families.get(NAME) is None or families[NAME][0] is not _dumps:
        register_serialization_family(NAME, _dumps, _loads)  # type: ignore[no-untyped-call]


def counts() -> dict[str, int]:
    """How many values this process encoded (``"dumps"``) and decoded (``"loads"``) as travix frames.

    A check that a cluster uses the family: ``client.run(pytravix.dask.counts)`` gives each worker's.
    """
    with _COUNTS_LOCK:
        return dict(_COUNTS)


register()
