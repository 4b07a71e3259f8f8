"""pytravix.dask at work on a small local cluster: records move between processes as travix frames.

The family itself ships in the package: importing ``pytravix.dask`` registers it in a process, and
``preload=["pytravix.dask"]`` in every worker (see that module's documentation). Run this file to see
how many values each process encoded and decoded through it.
"""

import datetime
from typing import Any

import pytravix.dask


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
                     preload=["pytravix.dask"]) as cluster,
        Client(cluster, serializers=pytravix.dask.SERIALIZERS, deserializers=pytravix.dask.SERIALIZERS) as client,
    ):
        moved = client.gather(client.map(next_day, client.scatter(records)))
        print(moved[0])
        print("client:", pytravix.dask.counts(), "workers:", client.run(pytravix.dask.counts))


if __name__ == "__main__":
    main()
