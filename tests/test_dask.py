import datetime
import pathlib
import sys
import zoneinfo

import pytest

pytest.importorskip("distributed", reason="dask.distributed is not installed")

from distributed import Client, LocalCluster  # noqa: E402
from distributed.protocol import deserialize, serialize  # noqa: E402

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
# The worker processes start with this process's sys.path, so they find the example module too.
if str(EXAMPLES) not in sys.path:
    sys.path.insert(0, str(EXAMPLES))

import dask_serialization  # noqa: E402

SERIALIZERS = ["travix", "pickle"]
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


def test_local_cluster_moves_values_through_travix():
    before = dask_serialization.counts().get("loads", 0)
    pickled = frozenset({"not", "for", "travix"})
    with (
        LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                     preload=["dask_serialization"]) as cluster,
        Client(cluster, serializers=SERIALIZERS, deserializers=SERIALIZERS) as client,
    ):
        futures = client.scatter(RECORDS)
        moved = client.gather(client.map(dask_serialization.next_day, futures))
        [other] = client.scatter([pickled])
        assert client.gather(client.submit(sorted, other)) == sorted(pickled)
        workers = client.run(dask_serialization.counts)
    assert moved == [dask_serialization.next_day(r) for r in RECORDS]
    assert len(workers) == 2
    # Every worker process decoded scattered values and encoded results with travix, and the results
    # reached this process as travix frames.
    assert sum(c.get("loads", 0) for c in workers.values()) >= len(RECORDS)
    assert sum(c.get("dumps", 0) for c in workers.values()) >= len(RECORDS)
    assert dask_serialization.counts()["loads"] - before >= len(RECORDS)
