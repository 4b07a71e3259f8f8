import collections
import datetime
import os
import pathlib
import threading
import time
import zoneinfo

import pytest

pytest.importorskip("distributed", reason="dask.distributed is not installed")

from distributed import Client, LocalCluster  # noqa: E402
from distributed.protocol import deserialize, serialize  # noqa: E402
from distributed.protocol.serialize import families  # noqa: E402

import pytravix.dask  # noqa: E402

SERIALIZERS = pytravix.dask.SERIALIZERS
RECORDS = [
    {"id": i, "when": datetime.datetime(2026, 1, 1, i, tzinfo=zoneinfo.ZoneInfo("Europe/Zurich")),
     "tags": ("a", i), "raw": bytes([i]), "seen": {i, -i}}
    for i in range(6)
]


@pytest.mark.parametrize(
    "value, family",
    [
        (RECORDS[1], "travix"),
        ([1, (2.5, "x"), None], "travix"),
        (frozenset({1}), "pickle"),
        ({"big": 2**70}, "pickle"),
        (datetime.date(2026, 1, 1), "pickle"),
    ],
    ids=["record", "list", "frozenset", "big-int", "date"],
)
def test_family_and_fallback(value, family):
    header, frames = serialize(value, serializers=SERIALIZERS, on_error="raise")
    assert header["serializer"] == family
    assert deserialize(header, frames, deserializers=SERIALIZERS) == value
    # Frames often arrive as memoryviews of a larger receive buffer.
    views = [memoryview(bytearray(f)) for f in frames]
    assert deserialize(header, views, deserializers=SERIALIZERS) == value


def test_register_again_changes_nothing():
    registered = families["travix"]
    pytravix.dask.register()
    assert families["travix"] is registered


def next_day(record):
    return {**record, "when": record["when"] + datetime.timedelta(days=1), "tags": (*record["tags"], "moved")}


def test_local_cluster_moves_values_through_travix():
    before = pytravix.dask.counts().get("loads", 0)
    pickled = frozenset({"not", "for", "travix"})
    # The scheduler's web server on any free port: the test command runs the suite under 3.14 and 3.15
    # at once, and the default port would be taken by the other run (a warning, then another port).
    with (
        LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                     preload=["pytravix.dask"]) as cluster,
        Client(cluster, serializers=SERIALIZERS, deserializers=SERIALIZERS) as client,
    ):
        futures = client.scatter(RECORDS)
        moved = client.gather(client.map(next_day, futures))
        [other] = client.scatter([pickled])
        assert client.gather(client.submit(sorted, other)) == sorted(pickled)
        workers = client.run(pytravix.dask.counts)
    assert moved == [next_day(r) for r in RECORDS]
    assert len(workers) == 2
    # Every worker process decoded scattered values and encoded results with travix, and the results
    # reached this process as travix frames.
    assert sum(c.get("loads", 0) for c in workers.values()) >= len(RECORDS)
    assert sum(c.get("dumps", 0) for c in workers.values()) >= len(RECORDS)
    assert pytravix.dask.counts()["loads"] - before >= len(RECORDS)


def test_hooks_carry_the_types_the_format_lacks(monkeypatch):
    # The workers import the preload module by name, as they would a module of the user's.
    tests = str(pathlib.Path(__file__).resolve().parent)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [tests, os.environ.get("PYTHONPATH")])))
    import dask_hooks  # registers the family with its hooks in this process

    try:
        value = [dask_hooks.Span(1, 2), frozenset({3})]
        header, frames = serialize(value, serializers=SERIALIZERS, on_error="raise")
        assert header["serializer"] == "travix"
        assert deserialize(header, frames, deserializers=SERIALIZERS) == value
        # What default declines goes to pickle.
        header, _ = serialize(datetime.date(2026, 1, 1), serializers=SERIALIZERS, on_error="raise")
        assert header["serializer"] == "pickle"
        before = pytravix.dask.counts().get("loads", 0)
        with (
            LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                         preload=["dask_hooks"]) as cluster,
            Client(cluster, serializers=SERIALIZERS, deserializers=SERIALIZERS) as client,
        ):
            spans = client.scatter([dask_hooks.Span(i, i + 1) for i in range(4)])
            widened = client.gather(client.map(dask_hooks.widen, spans))
            workers = client.run(pytravix.dask.counts)
        assert widened == [dask_hooks.Span(i - 1, i + 2) for i in range(4)]
        # The workers read the spans as travix frames, and their results came back as such.
        assert sum(c.get("loads", 0) for c in workers.values()) >= 4
        assert pytravix.dask.counts()["loads"] - before >= 4
    finally:
        pytravix.dask.register()


class SlowCounter(collections.Counter):
    """Hands the interpreter to another thread between the read and the write of `+=`, as a
    free-threaded build may at any moment."""

    def __getitem__(self, key):
        value = super().__getitem__(key)
        time.sleep(0.0002)
        return value


def test_counts_lose_no_increment_across_threads(monkeypatch):
    # A worker runs tasks on several threads, each encoding and decoding through the family.
    monkeypatch.setattr(pytravix.dask, "_COUNTS", SlowCounter())
    threads, rounds = 8, 20

    def work():
        for _ in range(rounds):
            _, frames = pytravix.dask._dumps([1, "x"])
            assert pytravix.dask._loads({}, frames) == [1, "x"]

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert pytravix.dask.counts() == {"dumps": threads * rounds, "loads": threads * rounds}
