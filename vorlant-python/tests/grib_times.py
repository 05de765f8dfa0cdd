"""The times of a GRIB2 file rewritten in place, for loopback archives that
serve a file as another run's or another hour's: the reference time of every
message (octets 13-19 of section 1) and the forecast time of every field
(octets 19-22 of section 4, templates 4.0 and 4.8 in hours), with the end of
the statistical interval of template 4.8 (octets 35-41)."""

import datetime
import struct

HOUR = datetime.timedelta(hours=1)
NONE = datetime.timedelta(0)


def _moved_time(data, at, by):
    t = datetime.datetime(*struct.unpack(">HBBBBB", data[at:at + 7])) + by
    data[at:at + 7] = struct.pack(">HBBBBB", *t.timetuple()[:6])


def moved(grib, run=NONE, valid=NONE):
    """The messages of `grib` with their run `run` later and their fields
    valid `valid` later than the run (both in whole hours)."""
    data = bytearray(grib)
    pos = 0
    while (pos := data.find(b"GRIB", pos)) >= 0:
        end = pos + struct.unpack(">Q", data[pos + 8:pos + 16])[0]
        p = pos + 16
        while p < end and data[p:p + 4] != b"7777":
            length, number = struct.unpack(">IB", data[p:p + 5])
            if number == 1:
                _moved_time(data, p + 12, run)
            elif number == 4:
                template = struct.unpack(">H", data[p + 7:p + 9])[0]
                assert template in (0, 8) and data[p + 17] == 1, "templates 4.0 and 4.8, forecast time in hours"
                time = struct.unpack(">I", data[p + 18:p + 22])[0] + valid // HOUR
                data[p + 18:p + 22] = struct.pack(">I", time)
                if template == 8:
                    _moved_time(data, p + 34, run + valid)
            p += length
        pos = end
    return bytes(data)
