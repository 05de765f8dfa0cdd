"""Runs of hourly files written by ecCodes from the GFS example (2011-01-10
12z), each hour holding its precipitation the way one family of archives
writes APCP, for the accumulation sweep:

- `run_total`: every hour the total since the run's start (HRRR, NAM);
- `hourly`: every hour the last hour only (NBM core);
- `buckets6`: 6-hour buckets the model restarts, f001-f012 (GFS: 0-1 ...
  0-6, then 6-7 ... 6-12);
- `total_and_bucket`: the run total and the 6-hour bucket in one file
  (GFS files past f006);
- `buckets3`: 3-hour buckets in files every third hour (SREF);
- `instant_total`: the total since the start as an instantaneous message
  (template 4.0 valid at the hour);
- `hourly_and_6h`: every hour the last hour, and every sixth hour the six
  hours before it too, ahead of it in the file (NBM core: f012 holds 6-12 h
  and 11-12 h).

Times are written in hours, in minutes, or in 6-hour steps (code table 4.4
units 1, 0 and 11). Every window's values are the sum of one hourly rain
field, so any window reads the same whichever way it is composed; the
oracle is still numpy over ecCodes' reading of what was written."""

import numpy as np
import eccodes as ec

import encoded_files as ef
import grib_times
import datetime

HOURS = range(0, 13)
# The point the sweep samples, and its hourly rain (mm): hour 11 1.0 and
# hour 12 1.2, the 6-7 h bucket 7.6 after 0-6 h holding 9.0.
POINT = (40.0, -100.0)
POINT_RAIN = {1: 0.5, 2: 1.5, 3: 2.0, 4: 1.0, 5: 1.5, 6: 2.5, 7: 7.6, 8: 0.4, 9: 0.0, 10: 3.0, 11: 1.0, 12: 1.2}


def rain(messages):
    """{hour: hourly rain on the example's grid}: tenths of a millimetre
    (the example packs tp with one decimal), the sweep's point as above."""
    tp = messages[ef.find(messages, "tp", 1, 0)]
    _, lat, lon, *_ = ef.field_grid(tp)
    at = int(np.argmin((lat - POINT[0]) ** 2 + ((lon - POINT[1] % 360.0)) ** 2))
    out = {}
    for h in range(1, 13):
        field = np.round((np.sin(lat / 9.0 + h) + np.cos(lon / 13.0 - h) + 2.0) * 1.5, 1)
        field[at] = POINT_RAIN[h]
        out[h] = field
    return out


def windows(shape, hour):
    """The windows (start, end) the file of `hour` holds, None for an
    instantaneous total; none when the file has no precipitation."""
    if hour == 0:
        return []
    if shape == "run_total":
        return [(0, hour)]
    if shape == "hourly":
        return [(hour - 1, hour)]
    if shape == "buckets6":
        return [((hour - 1) // 6 * 6, hour)]
    if shape == "total_and_bucket":
        start = (hour - 1) // 6 * 6
        return [(0, hour)] + ([(start, hour)] if start else [])
    if shape == "buckets3":
        return [(hour - 3, hour)] if hour % 3 == 0 else []
    if shape == "instant_total":
        return [None]
    if shape == "hourly_and_6h":
        return ([(hour - 6, hour)] if hour % 6 == 0 else []) + [(hour - 1, hour)]
    raise AssertionError(shape)


def file_hours(shape, encoding):
    """The hours that have a file: every third for 3-hour buckets, every
    sixth in 6-hour steps (no other hour can be written in them)."""
    if encoding == "steps6":
        return [0, 6, 12]
    if shape == "buckets3":
        return [0, 3, 6, 9, 12]
    return list(HOURS)


def timed(message, window, hour, encoding):
    """A precipitation message for `window` (None: instantaneous at `hour`,
    `message` then being one of template 4.0 valid at the hour)."""
    h = ec.codes_new_from_message(message)
    try:
        if window is None:
            start, end = hour, hour
        else:
            start, end = window
            ec.codes_set(h, "stepUnits", 1)
            ec.codes_set(h, "stepRange", f"{start}-{end}")
        if encoding == "minutes":
            ec.codes_set(h, "indicatorOfUnitOfTimeRange", 0)
            ec.codes_set(h, "forecastTime", start * 60)
            if window is not None:
                ec.codes_set(h, "indicatorOfUnitForTimeRange", 0)
                ec.codes_set(h, "lengthOfTimeRange", (end - start) * 60)
        elif encoding == "steps6":
            assert start % 6 == 0 and end % 6 == 0
            ec.codes_set(h, "indicatorOfUnitOfTimeRange", 11)
            ec.codes_set(h, "forecastTime", start // 6)
            if window is not None:
                ec.codes_set(h, "indicatorOfUnitForTimeRange", 11)
                ec.codes_set(h, "lengthOfTimeRange", (end - start) // 6)
        return ec.codes_get_message(h)
    finally:
        ec.codes_release(h)


def hour_file(messages, rains, shape, encoding, hour):
    """The bytes of one hour: 2 m temperature and humidity and surface
    pressure of the example moved to `hour`, then its precipitation."""
    moved = [grib_times.moved(messages[ef.find(messages, s, t, l)], valid=datetime.timedelta(hours=hour - 120))
             for s, t, l in (("sp", 1, 0), ("2t", 103, 2), ("2r", 103, 2))]
    tp = messages[ef.find(messages, "tp", 1, 0)]
    out = list(moved)
    for w in windows(shape, hour):
        a, b = (0, hour) if w is None else w
        values = sum(rains[k] for k in range(a + 1, b + 1))
        # An instantaneous total: the surface pressure's template 4.0 at the
        # hour, as APCP (0/1/8), to the tenth of a millimetre as tp is.
        if w is None:
            base = instant(moved[0], values)
        else:
            base = ef.edited(tp, {}, lambda old, v=values: v)
        out.append(timed(base, w, hour, encoding))
    return b"".join(out)


def instant(message, values):
    """A template 4.0 message (valid at its hour) turned into APCP with
    `values`, simple packing in tenths as the example's tp."""
    h = ec.codes_new_from_message(message)
    try:
        ec.codes_set(h, "parameterCategory", 1)
        ec.codes_set(h, "parameterNumber", 8)
        ec.codes_set(h, "packingType", "grid_simple")
        ec.codes_set(h, "decimalScaleFactor", 1)
        ec.codes_set(h, "bitsPerValue", 10)
        ec.codes_set_values(h, np.asarray(values, dtype=float))
        return ec.codes_get_message(h)
    finally:
        ec.codes_release(h)


def chosen(windows_held):
    """The window a lane reading one total takes of a file's windows: the
    one from the run's start, else the first in the file."""
    return min(windows_held, key=lambda w: w[0] != 0)


def is_precipitation(message):
    """Total precipitation (0/1/8) at the surface, whatever its template."""
    h = ec.codes_new_from_message(message)
    try:
        return (ef.L(h, "discipline"), ef.L(h, "parameterCategory"), ef.L(h, "parameterNumber"),
                ef.L(h, "typeOfFirstFixedSurface")) == (0, 1, 8, 1)
    finally:
        ec.codes_release(h)


def held(path):
    """[(start, end, values)] of the tp messages of a file as ecCodes reads
    them (an instantaneous total as (0, hour))."""
    out = []
    for m in ef.split_messages(path.read_bytes()):
        if not is_precipitation(m):
            continue
        h = ec.codes_new_from_message(m)
        try:
            ec.codes_set(h, "stepUnits", 1)
            start, end = ef.L(h, "startStep"), ef.L(h, "endStep")
            if ef.L(h, "productDefinitionTemplateNumber") == 0:
                start = 0
            out.append((start, end, ec.codes_get_values(h)))
        finally:
            ec.codes_release(h)
    return out


def amount(windows_held, start, end):
    """The oracle: the amount over start-end from the windows held, by
    exact window, difference of two with one start, or a run of contiguous
    ones (a breadth-first walk over the hours, fewest windows first); None
    with the window that is missing."""
    edges = {}
    for a, b, v in windows_held:
        edges.setdefault(a, []).append((b, v))
        edges.setdefault(b, []).append((a, -v))
    seen = {start: 0.0}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for nxt, v in edges.get(node, []):
            if nxt not in seen:
                seen[nxt] = seen[node] + v
                queue.append(nxt)
    if end in seen:
        return np.maximum(seen[end], 0.0), None
    below = max(h for h in seen if h < end) if any(h < end for h in seen) else start
    back = {end}
    queue = [end]
    while queue:
        node = queue.pop(0)
        for nxt, _ in edges.get(node, []):
            if nxt not in back:
                back.add(nxt)
                queue.append(nxt)
    above = min((h for h in back if h > below), default=end)
    return None, (below, above)
