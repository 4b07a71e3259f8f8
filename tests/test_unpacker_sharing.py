"""One Unpacker, several callers: one call at a time, the others refused with RuntimeError and nothing
changed, never a crash or a record lost or torn. Overlaps are made by a hook that lets the other
threads run while a record is being built."""

import threading
import time

import pytest

import pytravix

RECORD = {"id": 7, "tags": ["a", "b"], "inner": {"x": 1.5}}
STREAM = pytravix.dumps(RECORD)


def test_eight_threads_share_one_unpacker():
    def hook(d):
        time.sleep(0.0002)  # the other threads run while this call is busy
        return d

    unpacker = pytravix.Unpacker(object_hook=hook)
    lock = threading.Lock()
    fed, got, refused = [0], [], [0]

    def work():
        for _ in range(100):
            try:
                unpacker.feed(STREAM)
                with lock:
                    fed[0] += 1
            except RuntimeError:
                with lock:
                    refused[0] += 1
            try:
                for record in unpacker:
                    with lock:
                        got.append(record)
            except RuntimeError:
                with lock:
                    refused[0] += 1

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    got.extend(unpacker)
    unpacker.finish()
    assert refused[0] > 0
    assert len(got) == fed[0]
    assert all(record == RECORD for record in got)


@pytest.mark.parametrize(
    "reenter",
    [lambda u: next(u), lambda u: u.feed(STREAM), lambda u: u.finish()],
    ids=["next", "feed", "finish"],
)
def test_a_call_from_its_own_hook_is_refused_and_changes_nothing(reenter):
    calls = []

    def hook(d):
        calls.append(d)
        if len(calls) == 1:
            reenter(unpacker)
        return d

    unpacker = pytravix.Unpacker(object_hook=hook)
    unpacker.feed(STREAM * 2)
    with pytest.raises(RuntimeError, match="Unpacker is in use by another call"):
        next(unpacker)
    # The record whose hook raised is skipped, as any record that cannot be built; the next is whole.
    assert unpacker.pending == len(STREAM)
    assert list(unpacker) == [RECORD]
    unpacker.finish()


def test_pending_and_repr_may_be_read_while_the_unpacker_is_busy():
    seen = []
    unpacker = pytravix.Unpacker(object_hook=lambda d: seen.append((unpacker.pending, repr(unpacker))) or d)
    unpacker.feed(STREAM + STREAM[:3])
    assert next(unpacker) == RECORD
    assert seen[-1] == (3, "<pytravix.Unpacker max_depth=0 pending=3 object_hook>")
