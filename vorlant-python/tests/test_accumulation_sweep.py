"""Precipitation over a window through every lane: runs of hourly files
written by ecCodes (accumulation_files.py) the way NBM, GFS, HRRR, SREF and
instantaneous archives hold APCP, in hours, minutes and 6-hour steps, served
on loopback, then drawn (direct `total_qpf`, windowed `qpf_total`), sampled
(point series and store: hourly and accumulated precipitation) and prepared.

Each cell equals one oracle, numpy over ecCodes' reading of the files: the
amount over the window wanted from the windows the files hold (exact, the
difference of two with one start, contiguous ones summed), with the window's
words in the title or label; or the lane refuses naming the window that is
missing, as every other lane of the row does. Maps are compared pixel for
pixel with the map of the run-total row, which draws the same amount from a
single message."""

import json
import pathlib

import numpy as np
import pytest
from PIL import Image

import accumulation_files as af
import encoded_files as ef
from conftest import Archive, run_python

RUN_DATE, RUN_HOUR, MAP_HOUR = "20110110", 12, 12
WIDTH, HEIGHT = 480, 360
MODELS = {
    "gfs": lambda h: f"gfs.{RUN_DATE}/12/atmos/gfs.t12z.pgrb2.0p25.f{h:03d}",
    "nbm": lambda h: f"blend.{RUN_DATE}/12/core/blend.t12z.core.f{h:03d}.co.grib2",
}
# row: (model, window shape, time encoding)
ROWS = [
    ("gfs", "run_total", "hours"),
    ("gfs", "hourly", "hours"),
    ("gfs", "buckets6", "hours"),
    ("gfs", "total_and_bucket", "hours"),
    ("gfs", "buckets3", "hours"),
    ("gfs", "instant_total", "hours"),
    ("gfs", "run_total", "minutes"),
    ("gfs", "hourly", "minutes"),
    ("gfs", "buckets6", "minutes"),
    ("gfs", "buckets6", "steps6"),
    ("nbm", "hourly", "hours"),
    ("nbm", "run_total", "hours"),
    # Before, the series and store kept one window of f012 (6-12 h, the
    # first) and refused hour 12 though 11-12 h = 1.2 mm was in the file.
    ("nbm", "hourly_and_6h", "hours"),
]
LANES = ("direct", "windowed", "series", "store", "prepare")

RUN = r"""
import json, sys, vorlant
args = json.loads(sys.argv[1])
run = {"model": args["model"], "date": args["date"], "cycle": args["cycle"], "source": "aws", "cache_dir": args["cache"]}
out = {}
out["render"] = json.loads(vorlant.render_maps_json(json.dumps(dict(
    run, forecast_hour=args["map_hour"], products=["total_qpf", "qpf_total"], domains=["conus"], out_dir=args["out"],
    width=args["width"], height=args["height"]))))
lat, lon = args["point"]
variables = args.get("variables", ["precip_hourly_mm", "precip_accum_mm"])
out["series"] = json.loads(vorlant.sample_point_timeseries_json(json.dumps(dict(
    run, lat=lat, lon=lon, forecast_hours=args["hours"], variables=variables))))
store = json.loads(vorlant.warm_point_timeseries_store_json(json.dumps(dict(
    run, bounds=[lon - 10.0, lon + 10.0, lat - 10.0, lat + 10.0], forecast_hours=args["hours"],
    variables=variables))))
out["store"] = json.loads(vorlant.sample_point_timeseries_store_json(json.dumps(dict(
    store_id=store["store_id"], lat=lat, lon=lon, forecast_hours=args["hours"]))))
out["store"]["blockers"] = store.get("blockers", []) + out["store"].get("blockers", [])
out["store"]["variables"] = out["store"].get("variables") or store.get("variables")
# prepare-data into a cache of its own, then the maps from it
prepared = dict(run, cache_dir=args["cache"] + "-prepared")
out["prepare"] = json.loads(vorlant.prepare_model_data_json(json.dumps(dict(
    prepared, forecast_hours=[args["map_hour"]], products=["total_qpf", "qpf_total"]))))
out["prepared_render"] = json.loads(vorlant.render_maps_json(json.dumps(dict(
    prepared, forecast_hour=args["map_hour"], products=["total_qpf", "qpf_total"], domains=["conus"],
    out_dir=args["out"] + "-prepared", width=args["width"], height=args["height"]))))
print(json.dumps(out))
"""


def row_id(row):
    return "-".join(row)


def sampled_hours(shape, encoding):
    hours = af.file_hours(shape, encoding)
    wanted = [h for h in (1, 7, 8, 12) if h in hours]
    return wanted if len(wanted) == 4 else [h for h in hours if h > 0]


class Rows:
    """Each row's files, written and run once per module."""

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.messages = ef.gfs_messages()
        self.rains = af.rain(self.messages)
        self.done = {}

    def path(self, row, hour):
        return self.root / row_id(row) / "archive" / MODELS[row[0]](hour)

    def held(self, row, hour):
        path = self.path(row, hour)
        return af.held(path) if path.exists() else []

    def __call__(self, row):
        if row in self.done:
            return self.done[row]
        model, shape, encoding = row
        work = self.root / row_id(row)
        for hour in af.file_hours(shape, encoding):
            if model == "nbm" and hour == 0:
                continue
            target = ef.write(work / "archive", MODELS[model](hour),
                              af.hour_file(self.messages, self.rains, shape, encoding, hour), None)
            target.with_name(target.name + ".idx").write_text(ef.wgrib2_idx(target))
        archive = Archive(work / "archive", work)
        try:
            args = {"model": model, "date": RUN_DATE, "cycle": RUN_HOUR, "cache": str(work / "cache"),
                    "out": str(work / "out"), "point": af.POINT, "width": WIDTH, "height": HEIGHT,
                    "map_hour": MAP_HOUR, "hours": sampled_hours(shape, encoding)}
            r = run_python(RUN, env=archive.env(VORLANT_NBM_AWS_BASE_URL=archive.base), args=[json.dumps(args)],
                           timeout=600)
            assert r.returncode == 0, r.stderr
            self.done[row] = json.loads(r.stdout)
        finally:
            archive.close()
        return self.done[row]


@pytest.fixture(scope="module")
def rows(tmp_path_factory):
    return Rows(tmp_path_factory.mktemp("accumulation"))


def window_words(window):
    a, b = window
    return f"F{a:03d}-F{b:03d}"


def missing_text(window):
    return f"window {window_words(window)} is missing"


def point_index(rows, row):
    _, lat, lon, *_ = ef.field_grid(rows.messages[ef.find(rows.messages, "tp", 1, 0)])
    return int(np.argmin((lat - af.POINT[0]) ** 2 + (lon - af.POINT[1] % 360.0) ** 2))


def hourly_oracle(rows, row, hour):
    held = rows.held(row, hour) + rows.held(row, hour - 1)
    return af.amount(held, hour - 1, hour)


def map_outcome(report, lane):
    (domain,) = report["domains"]
    part = domain[lane] or {}
    for p in part.get("recipes", []) + part.get("products", []):
        return "drawn", p
    for b in part.get("blockers", []):
        return "blocked", b["reason"]
    return "absent", None


def pixels(path):
    with Image.open(path) as image:
        return np.asarray(image.convert("RGBA"))


def the_title(entry):
    return entry.get("title") or entry.get("metadata", {}).get("title") or ""


@pytest.mark.parametrize("row", ROWS, ids=row_id)
def test_series_and_store_give_the_amount_over_each_hour(rows, row):
    got = rows(row)
    at = point_index(rows, row)
    for lane in ("series", "store"):
        report = got[lane]
        for hour in report["hours"]:
            h = hour["forecast_hour"]
            value, missing = hourly_oracle(rows, row, h)
            cell = (row_id(row), lane, h)
            if value is not None:
                assert hour["values"]["precip_hourly_mm"] == pytest.approx(float(value[at]), abs=1e-3), cell
            else:
                assert hour["values"]["precip_hourly_mm"] is None, cell
                reasons = [b["reason"] for b in report["blockers"]
                           if b.get("forecast_hour") == h and b.get("variable") == "precip_hourly_mm"]
                assert any(missing_text(missing) in r for r in reasons), (cell, reasons, report["blockers"])


@pytest.mark.parametrize("row", ROWS, ids=row_id)
def test_series_and_store_accumulate_from_the_runs_start(rows, row):
    """The accumulated precipitation at hour h is the amount over 0-h from
    the windows the run's files hold, the windowed run total's: the files of
    buckets summed, or refused naming the window no file holds. Before,
    each hour read the one window its file holds (a 6-7 h bucket as the
    amount at 7: GFS buckets6 gave 7.6 mm where 0-7 h is 16.6), labelled by
    up to every window read."""
    got = rows(row)
    at = point_index(rows, row)
    model, shape, encoding = row
    held = []
    for h in af.file_hours(shape, encoding):
        held += rows.held(row, h)
    last = None
    for lane in ("series", "store"):
        report = got[lane]
        for hour in report["hours"]:
            h = hour["forecast_hour"]
            value, _ = af.amount(held, 0, h)
            cell = (row_id(row), lane, h)
            if value is not None:
                assert hour["values"]["precip_accum_mm"] == pytest.approx(float(value[at]), abs=1e-3), cell
                last = max(last or 0, h)
            else:
                assert hour["values"]["precip_accum_mm"] is None, cell
                reasons = [b["reason"] for b in report["blockers"]
                           if b.get("forecast_hour") == h and b.get("variable") == "precip_accum_mm"]
                assert any(r.startswith(f"precipitation over F000-F{h:03d}: window ") and "is missing" in r
                           for r in reasons), (cell, reasons)
    labels = {lane: {v["slug"]: v["label"] for v in got[lane]["variables"]}["precip_accum_mm"]
              for lane in ("series", "store")}
    assert labels["series"] == labels["store"], labels
    if last is not None:
        assert labels["series"] == f"Accumulated Precipitation {window_words((0, last))}", labels


@pytest.mark.parametrize("row", ROWS, ids=row_id)
def test_maps_draw_the_amount_their_title_names(rows, row):
    got = rows(row)
    reference = rows((row[0], "run_total", "hours"))
    held = rows.held(row, MAP_HOUR)
    # The windowed total is the amount over the run, from whatever hours
    # it takes; drawn like the run-total row's map or blocked naming the
    # window no file holds.
    lanes = {}
    for lane in ("direct", "windowed"):
        lanes[lane] = map_outcome(got["render"], lane)
    kind, entry = lanes["windowed"]
    hours_held = []
    for h in range(0, MAP_HOUR + 1):
        hours_held += rows.held(row, h)
    value, missing = af.amount(hours_held, 0, MAP_HOUR)
    if value is None:
        assert kind == "blocked" and missing_text(missing) in entry, (row_id(row), lanes["windowed"])
    else:
        assert kind == "drawn", (row_id(row), entry)
        want = map_outcome(reference["render"], "windowed")[1]
        differ = int(np.count_nonzero(np.any(pixels(entry["output_path"]) != pixels(want["output_path"]), axis=-1)))
        assert differ == 0, (row_id(row), "windowed", f"{differ} pixels differ")
    # The direct map draws the amount over the run when the hour's file
    # gives it, else the window the file holds, and says which.
    kind, entry = lanes["direct"]
    assert kind == "drawn", (row_id(row), entry)
    value, _ = af.amount(held, 0, MAP_HOUR)
    if value is not None:
        assert "Total QPF" in entry["title"], entry["title"]
        want = map_outcome(reference["render"], "direct")[1]
        differ = int(np.count_nonzero(np.any(pixels(entry["output_path"]) != pixels(want["output_path"]), axis=-1)))
        assert differ == 0, (row_id(row), "direct", f"{differ} pixels differ")
    else:
        a, b, _ = af.chosen(held)
        assert f"{b - a}-h QPF {window_words((a, b))}" in entry["title"], entry["title"]


@pytest.mark.parametrize("row", ROWS, ids=row_id)
def test_prepare_data_then_render(rows, row):
    got = rows(row)
    prepared = got["prepare"]
    assert prepared["ok"] and prepared["fatal_error_count"] == 0, prepared["errors"]
    # The maps drawn from what prepare-data cached are those drawn afresh.
    for lane in ("direct", "windowed"):
        fresh, cached = map_outcome(got["render"], lane), map_outcome(got["prepared_render"], lane)
        assert fresh[0] == cached[0], (row_id(row), lane, fresh, cached)
        if fresh[0] == "drawn":
            differ = int(np.count_nonzero(np.any(pixels(fresh[1]["output_path"]) != pixels(cached[1]["output_path"]),
                                                 axis=-1)))
            assert differ == 0, (row_id(row), lane, f"{differ} pixels differ")
        else:
            assert fresh[1] == cached[1], (row_id(row), lane)


# --- A window off the hour: the quarter hour ending at each hour -----------------------

def quarter_hour_file(rows, hour):
    """The file of `hour` as a sub-hourly archive writes APCP: the quarter
    hour ending at the hour (45-60 min of the hour), in minutes."""
    import datetime
    import eccodes as ec
    import grib_times
    m = rows.messages
    out = [grib_times.moved(m[ef.find(m, s, t, l)], valid=datetime.timedelta(hours=hour - 120))
           for s, t, l in (("sp", 1, 0), ("2t", 103, 2), ("2r", 103, 2))]
    if hour > 0:
        h = ec.codes_new_from_message(ef.edited(m[ef.find(m, "tp", 1, 0)], {}, lambda old: rows.rains[hour] / 4.0))
        try:
            ec.codes_set(h, "stepUnits", 0)
            ec.codes_set(h, "stepRange", f"{hour * 60 - 15}-{hour * 60}")
            out.append(ec.codes_get_message(h))
        finally:
            ec.codes_release(h)
    return b"".join(out)


def run_hour_files(rows, tmp_path, file_of, hours):
    """Every lane over a GFS run whose hour files `file_of(hour)` writes,
    sampled at `hours`."""
    archive_root = tmp_path / "archive"
    for hour in range(0, MAP_HOUR + 1):
        target = ef.write(archive_root, MODELS["gfs"](hour), file_of(hour), None)
        target.with_name(target.name + ".idx").write_text(ef.wgrib2_idx(target))
    archive = Archive(archive_root, tmp_path)
    try:
        args = {"model": "gfs", "date": RUN_DATE, "cycle": RUN_HOUR, "cache": str(tmp_path / "cache"),
                "out": str(tmp_path / "out"), "point": af.POINT, "width": WIDTH, "height": HEIGHT,
                "map_hour": MAP_HOUR, "hours": hours,
                "variables": ["precip_hourly_mm", "precip_accum_mm", "temperature_2m_c"]}
        r = run_python(RUN, env=archive.env(), args=[json.dumps(args)], timeout=600)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)
    finally:
        archive.close()


def assert_refused_in_every_lane(got, words, hours):
    """The maps of the map hour blocked, and the precipitation of `hours`
    absent from the series and the store, each naming `words`."""
    for report, where in ((got["render"], "render"), (got["prepared_render"], "prepared")):
        for lane in ("direct", "windowed"):
            kind, entry = map_outcome(report, lane)
            assert kind == "blocked" and words in entry, (where, lane, kind, entry)
    for lane in ("series", "store"):
        report = got[lane]
        for hour in report["hours"]:
            if hour["forecast_hour"] not in hours:
                continue
            cell = (lane, hour["forecast_hour"])
            assert hour["values"]["precip_accum_mm"] is None, cell
            assert hour["values"]["precip_hourly_mm"] is None, cell
            reasons = [b["reason"] for b in report["blockers"] if b.get("forecast_hour") == hour["forecast_hour"]]
            assert any(words in r for r in reasons), (cell, report["blockers"])


def test_a_quarter_hour_window_is_no_total_in_any_lane(rows, tmp_path):
    # Before, the direct map drew the 11:45-12:00 amount titled "Total QPF"
    # and the series and store read it as the total since the start (the
    # hour's amount then the quarter hour) where the windowed map set it
    # aside: a window of no whole hours is refused by every lane.
    import eccodes as ec
    got = run_hour_files(rows, tmp_path, lambda hour: quarter_hour_file(rows, hour), [11, 12])
    # ecCodes reads the window as written: 705-720 min, no whole hour.
    tps = [m for m in ef.split_messages((tmp_path / "archive" / MODELS["gfs"](MAP_HOUR)).read_bytes())
           if af.is_precipitation(m)]
    h = ec.codes_new_from_message(tps[0])
    try:
        ec.codes_set(h, "stepUnits", 0)
        assert (ec.codes_get(h, "startStep"), ec.codes_get(h, "endStep")) == (705, 720)
    finally:
        ec.codes_release(h)
    assert_refused_in_every_lane(got, "its time range is no whole number of hours", [11, 12])


def quarter_then_hour_file(rows, hour):
    """The quarter-hour file of `hour` with the hour's own window (the
    hourly row's message) after the quarter hour."""
    data = quarter_hour_file(rows, hour)
    if hour == 0:
        return data
    hourly = af.hour_file(rows.messages, rows.rains, "hourly", "hours", hour)
    return data + b"".join(m for m in ef.split_messages(hourly) if af.is_precipitation(m))


def test_a_quarter_hour_ahead_of_the_hours_window_gives_way_to_it(rows, tmp_path):
    # Before, the direct map, the series and the store took the quarter
    # hour (the first message, as short as the hour's window) and refused
    # it, the store loading no hour at all, where the windowed map read the
    # 11-12 h window of the same file: a window of whole hours is read ahead
    # of one of no whole hours, and every lane reads the hour's amount.
    got = run_hour_files(rows, tmp_path, lambda hour: quarter_then_hour_file(rows, hour), [11, 12])
    reference = rows(("gfs", "hourly", "hours"))
    for where in ("render", "prepared_render"):
        for lane in ("direct", "windowed"):
            kind, entry = map_outcome(got[where], lane)
            want = map_outcome(reference["render"], lane)
            assert kind == "drawn" and the_title(entry) == the_title(want[1]), (where, lane, kind, entry)
            differ = int(np.count_nonzero(np.any(pixels(entry["output_path"]) != pixels(want[1]["output_path"]),
                                                 axis=-1)))
            assert differ == 0, (where, lane, f"{differ} pixels differ")
    for lane in ("series", "store"):
        hours = {h["forecast_hour"]: h["values"] for h in got[lane]["hours"]}
        for h in (11, 12):
            assert hours[h]["precip_hourly_mm"] == pytest.approx(af.POINT_RAIN[h], abs=1e-3), (lane, h)
            # The amount from the run's start: the hours' windows summed
            # (before, the hour's own window).
            run = sum(af.POINT_RAIN[i] for i in range(1, h + 1))
            assert hours[h]["precip_accum_mm"] == pytest.approx(run, abs=1e-3), (lane, h)


def retimed_file(rows, hour, edits):
    """The run-total file of `hour`; at the map hour its message's time
    keys set as `edits` says (ecCodes keys, in order)."""
    import eccodes as ec
    data = af.hour_file(rows.messages, rows.rains, "run_total", "hours", hour)
    if hour != MAP_HOUR:
        return data
    out = []
    for m in ef.split_messages(data):
        if af.is_precipitation(m):
            h = ec.codes_new_from_message(m)
            try:
                for key, value in edits:
                    ec.codes_set(h, key, value)
                m = ec.codes_get_message(h)
            finally:
                ec.codes_release(h)
        out.append(m)
    return b"".join(out)


def map_hour_times(tmp_path, *keys):
    """ecCodes' reading of `keys` (steps in hours) of the map hour's
    precipitation message."""
    import eccodes as ec
    (tp,) = [m for m in ef.split_messages((tmp_path / "archive" / MODELS["gfs"](MAP_HOUR)).read_bytes())
             if af.is_precipitation(m)]
    h = ec.codes_new_from_message(tp)
    try:
        ec.codes_set(h, "stepUnits", 1)
        return tuple(ec.codes_get(h, k) for k in keys)
    finally:
        ec.codes_release(h)


def assert_hour_11_whole(got):
    for lane in ("series", "store"):
        (h11,) = [x for x in got[lane]["hours"] if x["forecast_hour"] == 11]
        assert h11["values"]["precip_hourly_mm"] == pytest.approx(af.POINT_RAIN[11], abs=1e-3), lane


def test_a_range_of_no_length_past_the_start_is_refused_in_every_lane(rows, tmp_path):
    # Before, the direct map drew the 22.2 mm of the message titled "0-h QPF
    # F012-F012", the series and store read it as hour 12's amount labelled
    # "Precipitation over F000-F011, F012-F012", and the windowed map set it
    # aside as no whole number of hours: an amount over no time past the
    # run's start is no window, refused alike by every lane.
    got = run_hour_files(rows, tmp_path,
                         lambda hour: retimed_file(rows, hour, [("stepUnits", 1), ("stepRange", f"{hour}-{hour}")]),
                         [11, 12])
    assert map_hour_times(tmp_path, "startStep", "endStep") == (12, 12)
    assert_refused_in_every_lane(got, "its time range is no whole number of hours", [12])
    assert_hour_11_whole(got)


def test_a_stated_end_that_disagrees_with_the_range_is_refused_in_every_lane(rows, tmp_path):
    # Before, the range was placed by its stated end: 0-12 h in every lane
    # (the map titled "Total QPF", hour 12 read as 0-12 h) where ecCodes
    # reads 0-11 h. Which of the two is meant cannot be told: every lane
    # refuses it, naming both.
    got = run_hour_files(rows, tmp_path, lambda hour: retimed_file(rows, hour, [("lengthOfTimeRange", hour - 1)]),
                         [11, 12])
    assert map_hour_times(tmp_path, "startStep", "endStep", "dayOfEndOfOverallTimeInterval",
                          "hourOfEndOfOverallTimeInterval") == (0, 11, 11, 0)
    words = "its stated end of the time range (12 h) disagrees with its forecast time and range (0 h + 11 h)"
    assert_refused_in_every_lane(got, words, [12])
    # Hour 11 is whole in every lane.
    assert_hour_11_whole(got)


# --- The archive lane: tp06 is the six hours ending at the lead ---------------------------

ARCHIVE_LEADS = (6, 12)


def archive_tree(root):
    """aifs/20240301T00Z/lead006.nc and lead012.nc (NetCDF-4, 1 degree): a
    2 m temperature and tp06 in mm, the 6-12 h amount twice the 0-6 h one."""
    import importlib.util
    import conftest
    spec = importlib.util.spec_from_file_location(
        "make_archive_fixtures", conftest.REPO / "vorlant-io/tests/fixtures/make_archive_fixtures.py")
    fixtures = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fixtures)
    lat = np.arange(90.0, -90.5, -1.0)
    lon = np.arange(360) * 1.0
    la, lo = np.meshgrid(np.deg2rad(lat), np.deg2rad(lon), indexing="ij")
    d = pathlib.Path(root) / "aifs" / "20240301T00Z"
    d.mkdir(parents=True)
    for lead in ARCHIVE_LEADS:
        fixtures.write_nc(str(d / f"lead{lead:03d}.nc"), "NETCDF4", lat, lon,
                          {"t2m": 250.0 + 50.0 * np.cos(la) ** 2,
                           "tp06": (lead / 6) * (2.0 + 2.0 * np.cos(3 * lo) * np.cos(la) ** 2)})
    return root


def test_archive_lane_names_the_window_of_tp06(tmp_path):
    # Before, tp06 at lead 12 was titled "Total QPF" and the series called
    # it "Accumulated Precipitation": a 6-hour amount read as a run total;
    # then the series read it as the amount at 12 labelled "Precipitation
    # over F000-F006, F006-F012". The amount from the run's start at 12 is
    # tp06 of leads 6 and 12.
    import netCDF4
    import os
    root = archive_tree(tmp_path / "tree")
    env = {k: v for k, v in os.environ.items() if k not in ("VORLANT_EARTH2_ARCHIVE", "VORLANT_AIFS_INFERENCE_ARCHIVE")}
    env["VORLANT_EARTH2_ARCHIVE"] = str(root)
    run = {"model": "aifs", "source": "earth2-archive", "date": "20240301", "cycle": 0,
           "cache_dir": str(tmp_path / "cache")}
    code = r"""
import json, sys, vorlant
args = json.loads(sys.argv[1])
run = args["run"]
print(json.dumps({
    "render": json.loads(vorlant.render_maps_json(json.dumps(dict(run, forecast_hour=12, products=["total_qpf"],
        domains=["conus"], out_dir=args["out"], width=480, height=360)))),
    "series": json.loads(vorlant.sample_point_timeseries_json(json.dumps(dict(run, lat=40.0, lon=-100.0,
        forecast_hours=[6, 12], variables=["precip_hourly_mm", "precip_accum_mm"]))))}))
"""
    r = run_python(code, env=env, args=[json.dumps({"run": run, "out": str(tmp_path / "out")})], timeout=300)
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout)
    kind, entry = map_outcome(got["render"], "direct")
    assert kind == "drawn" and "6-h QPF F006-F012" in entry["title"], entry
    series = got["series"]
    label = {v["slug"]: v["label"] for v in series["variables"]}["precip_accum_mm"]
    assert label == "Accumulated Precipitation F000-F012"
    want = 0.0
    for lead in (6, 12):
        with netCDF4.Dataset(root / "aifs" / "20240301T00Z" / f"lead{lead:03d}.nc") as ds:
            lats, lons = ds["lat"][:], ds["lon"][:]
            want += float(ds["tp06"][int(np.argmin(np.abs(lats - 40.0))), int(np.argmin(np.abs(lons - 260.0)))])
    hours = {h["forecast_hour"]: h["values"] for h in series["hours"]}
    assert hours[12]["precip_accum_mm"] == pytest.approx(want, abs=1e-4)
    # The hour's amount is no part of a 6-hour window: refused, naming it.
    assert hours[12]["precip_hourly_mm"] is None
    assert {"forecast_hour": 12, "variable": "precip_hourly_mm",
            "reason": "precipitation over F011-F012: window F011-F012 is missing"} in series["blockers"]
