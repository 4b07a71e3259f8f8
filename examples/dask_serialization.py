"""travix as a dask.distributed serialization family, with pickle behind it for everything else.

Importing this module registers the family "travix" in the importing process. Every process that
reads or writes such frames needs it: the client (import it), and the workers (preload it)::

    from distributed import Client, LocalCluster
    import dask_serialization  # noqa: F401  (registers "travix" here)

    cluster = LocalCluster(preload=["dask_serialization"])  # ...and in every worker
    client = Client(cluster, serializers=["travix", "pickle"], deserializers=["travix", "pickle"])

A value that travix holds (None, bool, int, float, str, bytes, list, tuple, set, dict and
datetime.datetime, nested) travels as a single travix frame; for any other value (a frozenset, a
NumPy array, an instance of your class, an int beyond 64 bits, a list that contains itself) the
family declines and distributed moves on to the next name in the list, here pickle.

Run this file to see it at work on a small local cluster.
"""

import collections
import datetime
from typing import Any

from distributed.protocol.serialize import register_serialization_family

import pytravix

NAME = "travix"

# What this process encoded and decoded through the family, to show that it is in use.
COUNTS: collections.Counter[str] = collections.Counter()


def travix_dumps(value: object) -> tuple[dict[str, Any], list[bytes]]:
    """The header and frames of ``value``; NotImplementedError hands it to the next family."""
    try:
        frame = pytravix.dumps(value)
    except (pytravix.EncodeError, RecursionError):
        raise NotImplementedError(f"travix cannot hold a {type(value).__name__}") from None
    COUNTS["dumps"] += 1
    return {}, [frame]


def travix_loads(header: dict[str, Any], frames: list[bytes | bytearray | memoryview]) -> Any:
    """The value of one travix frame; frames arrive as bytes, bytearray or memoryview."""
    COUNTS["loads"] += 1
    (frame,) = frames
    return pytravix.loads(frame)


register_serialization_family(NAME, travix_dumps, travix_loads)


def counts() -> dict[str, int]:
    """This process's counts (for ``client.run``)."""
    return dict(COUNTS)


def next_day(record: dict[str, Any]) -> dict[str, Any]:
    """A task for the demonstration: move a record by one day and tag it."""
    return {**record, "when": record["when"] + datetime.timedelta(days=1), "tags": (*record["tags"], "moved")}


def main() -> None:
    from distributed import Client, LocalCluster

    records = [
        {"id": i, "when": datetime.datetime(2026, 1, 1, i, tzinfo=datetime.UTC), "tags": ("a",),
         "raw": bytes([i])}
        for i in range(4)
    ]
    with (
        LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                     preload=[__name__ if __name__ != "__main__" else __file__]) as cluster,
        Client(cluster, serializers=[NAME, "pickle"], deserializers=[NAME, "pickle"]) as client,
    ):
        moved = client.gather(client.map(next_day, client.scatter(records)))
        print(moved[0])
        print("client:", counts(), "workers:", client.run(counts))


if __name__ == "__main__":
    main()
