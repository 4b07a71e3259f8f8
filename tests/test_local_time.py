"""Naive date-times are local time: the writer stores the instant that the wall time names in the
writer's zone, the reader gives back the wall time of that instant in its own zone, with `fold` telling
apart the two readings of a time the clock shows twice. Every stream here is written out by hand from
the UTC instant and checked under the TZ it was written for, so that no expectation comes from the
platform's conversion, which the module itself uses."""

import datetime
import io

import pytest

import travix
from streams import exact, shared_unpack

dt = datetime.datetime

# TZ, the wall time written, the stream (protocol 1, float_limit 2**51), the wall time read back where
# it differs. The comments give the instant.
ROWS = {
    # UTC+05:30 all year.
    "kolkata": ("Asia/Kolkata", dt(2024, 1, 2, 3, 4, 5), "01 1b 14 cd df cc ac 06", None),  # 2024-01-01 21:34:05
    "kolkata-fraction": ("Asia/Kolkata", dt(2024, 1, 2, 3, 4, 5, 250000), "01 1b 16 ad d8 fa eb fa 04", None),
    "kolkata-before-epoch": ("Asia/Kolkata", dt(1970, 1, 1), "01 1b 1e d8 9a 01", None),  # -19800 s
    # UTC-03:30 in winter, UTC-02:30 in summer.
    "st-johns-epoch": ("America/St_Johns", dt(1969, 12, 31, 20, 30), "01 1b 03", None),  # 0 s: FloatZero
    "st-johns-winter": ("America/St_Johns", dt(2024, 1, 15, 12), "01 1b 14 f8 9e 95 ad 06", None),  # 15:30
    "st-johns-summer": ("America/St_Johns", dt(2024, 7, 1, 12), "01 1b 14 e8 fa 8a b4 06", None),  # 14:30
    # UTC+01:00 in winter, UTC+02:00 in summer.
    "paris-winter": ("Europe/Paris", dt(2024, 1, 14, 12), "01 1b 14 b0 fd 8e ad 06", None),  # 11:00
    "paris-summer": ("Europe/Paris", dt(2024, 7, 14, 12), "01 1b 14 a0 c3 ce b4 06", None),  # 10:00
    # 2024-10-27 02:30 happens twice: in summer time first (fold 0), then in winter time (fold 1).
    "paris-ambiguous-first": ("Europe/Paris", dt(2024, 10, 27, 2, 30), "01 1b 14 88 93 f6 b8 06", None),  # 00:30
    "paris-ambiguous-second": ("Europe/Paris", dt(2024, 10, 27, 2, 30, fold=1), "01 1b 14 98 af f6 b8 06",
                               None),  # 01:30
    # 2024-03-31 02:30 never happens: fold 0 takes the offset before the change, fold 1 the one after
    # (as timestamp() does), and the instant reads back as the wall time that did happen.
    "paris-gap": ("Europe/Paris", dt(2024, 3, 31, 2, 30), "01 1b 14 98 f9 a2 b0 06", dt(2024, 3, 31, 3, 30)),  # 01:30
    "paris-gap-fold": ("Europe/Paris", dt(2024, 3, 31, 2, 30, fold=1), "01 1b 14 88 dd a2 b0 06",
                       dt(2024, 3, 31, 1, 30)),  # 00:30
}


def packf(value):
    f = io.BytesIO()
    travix.packf(f, value, 1, 0, 2.0**51, 0)
    return f.getvalue()


WRITERS = {"pack": lambda value: travix.pack(value, 1, 0, 2.0**51, 0), "packf": packf}
READERS = {
    "unpack": lambda stream, file_fd: travix.unpack(stream, 1, 0),
    "unpackf": lambda stream, file_fd: travix.unpackf(file_fd(stream), 1, 0),
    "shared-texts": lambda stream, file_fd: shared_unpack(stream),
}


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("zone, written, stream, read", ROWS.values(), ids=ROWS.keys())
def test_naive_wall_time_is_written_as_its_local_instant(local_time, writer, zone, written, stream, read):
    local_time(zone)
    assert WRITERS[writer](written).hex(" ") == stream


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("zone, written, stream, read", ROWS.values(), ids=ROWS.keys())
def test_instant_is_read_as_the_local_wall_time(local_time, file_fd, reader, zone, written, stream, read):
    local_time(zone)
    data = bytes.fromhex(stream)
    value, end = READERS[reader](data, file_fd)
    assert exact(value) == exact(read or written)
    assert end == len(data)


@pytest.mark.parametrize("zone", ["Asia/Kolkata", "America/St_Johns", "Europe/Paris"])
def test_aware_date_times_do_not_depend_on_the_local_zone(local_time, zone):
    # The same bytes in every zone: the offset and the key travel with the value.
    local_time(zone)
    value = [dt(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc),
             dt(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone(datetime.timedelta(hours=-5)))]
    stream = "01 52 1c 14 a5 fa cd ac 06 09 1c 14 f5 86 cf ac 06 0b d0 8c 01"
    assert travix.pack(value, 1, 0, 2.0**51, 0).hex(" ") == stream
    assert exact(travix.unpack(bytes.fromhex(stream), 1, 0)[0]) == exact(value)
