"""What a field is, through every lane: each row of field_identity_sweep (a
product template in a time encoding) served from a loopback archive and
read by the direct, derived, heavy (ECAPE) and windowed maps, the point
series, the point store and prepare-data; and a local AIFS ensemble archive
through the maps and the series. Each cell equals the row's oracle (the value ecCodes
reads, the words that name the product in the title or label) or refuses
with the row's reason; two lanes of one row that disagree are a fault of one
of them."""

import functools
import json
import pathlib

import numpy as np
import pytest
from PIL import Image

import encoded_files as ef
import field_identity_sweep as sweep
from conftest import GFS_PATH, Archive, run_python

NBM_PATH = "pub/data/nccf/com/blend/prod/blend.20110110/12/core/blend.t12z.core.f120.co.grib2"
PATHS = {"gfs": GFS_PATH, "nbm": NBM_PATH}
SOURCES = {"gfs": "aws", "nbm": "nomads", "sref": "nomads", "aigefs": "nomads", "gefs": "nomads"}

# Lane kind -> (map products by lane, point variable, how a point value reads from the message).
# The heavy ECAPE maps have a report of their own.
KINDS = {
    "temperature": ({"direct": "2m_temperature", "derived": "wetbulb_2m", "heavy": "sbecape"}, "temperature_2m_c",
                    lambda v: v - 273.15),
    "precipitation": ({"direct": "total_qpf", "windowed": "qpf_total"}, "precip_accum_mm", lambda v: v),
    "pop": ({"direct": "probability_of_precipitation"}, None, None),
}
REPORTS = {"heavy": "heavy_derived"}

RUN = r"""
import json, sys, vorlant
args = json.loads(sys.argv[1])
run = {"model": args["model"], "date": "20110110", "cycle": args["cycle"], "source": args["source"],
       "cache_dir": args["cache"]}
hour = args["hour"]


def lane(call):
    # A lane that refuses the whole request says why in its error.
    try:
        return call()
    except Exception as e:
        return {"error": str(e)}


out = {}
out["render"] = json.loads(vorlant.render_maps_json(json.dumps(dict(
    run, forecast_hour=hour, products=args["products"], domains=["conus"], out_dir=args["out"],
    width=320, height=240))))
lat, lon = args["point"]
if args["variables"]:
    out["series"] = lane(lambda: json.loads(vorlant.sample_point_timeseries_json(json.dumps(dict(
        run, lat=lat, lon=lon, forecast_hours=[hour], variables=args["variables"])))))

    def store():
        warm = json.loads(vorlant.warm_point_timeseries_store_json(json.dumps(dict(
            run, bounds=[lon - 10.0, lon + 10.0, lat - 10.0, lat + 10.0], forecast_hours=[hour],
            variables=args["variables"]))))
        return json.loads(vorlant.sample_point_timeseries_store_json(json.dumps(dict(
            store_id=warm["store_id"], lat=lat, lon=lon, forecast_hours=[hour]))))
    out["store"] = lane(store)
# Prepare-data into a cache of its own, then the maps from what it kept: a
# field's identity travels through the cache.
prepared = dict(run, cache_dir=args["cache"] + "-prepared")
out["prepare"] = lane(lambda: json.loads(vorlant.prepare_model_data_json(json.dumps(dict(
    prepared, forecast_hours=[hour], products=args["products"])))))
out["prepared_render"] = json.loads(vorlant.render_maps_json(json.dumps(dict(
    prepared, forecast_hour=hour, products=args["products"], domains=["conus"], out_dir=args["out"] + "-prepared",
    width=320, height=240))))
print(json.dumps(out))
"""


def run_row(root, name, example):
    """Every lane's output of row `name`, its file served from its own
    loopback archive under root/name."""
    row = sweep.ROWS[name]
    work = pathlib.Path(root) / name
    data = b"".join(row.make(example))
    for path in row.paths or [PATHS[row.model]]:
        served = ef.write(work / "archive", path, data, None)
        served.with_name(served.name + ".idx").write_text(ef.wgrib2_idx(served))
    args = {"model": row.model, "source": SOURCES[row.model], "cycle": row.cycle, "hour": row.hour,
            "cache": str(work / "cache"), "out": str(work / "out"),
            "products": [p for kind in row.expect for p in KINDS[kind][0].values()],
            "variables": [KINDS[kind][1] for kind in row.expect if KINDS[kind][1]], "point": sweep.POINT}
    archive = Archive(work / "archive", work)
    try:
        r = run_python(RUN, env=archive.env(), args=[json.dumps(args)], timeout=600)
    finally:
        archive.close()
    assert r.returncode == 0, r.stderr
    return dict(json.loads(r.stdout), messages=ef.split_messages(data))


def Runs(root):
    """run_row of each row once per module."""
    example = ef.gfs_messages()
    return functools.lru_cache(maxsize=None)(lambda name: run_row(root, name, example))


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    return Runs(tmp_path_factory.mktemp("identity"))


def same_product(a, b):
    # The windowed report names "qpf_total" "QpfTotal".
    return a.replace("_", "").lower() == b.replace("_", "").lower()


def map_cell(render, lane, product):
    """("drawn", title) or ("refused", reason) of one product."""
    (domain,) = render["domains"]
    report = domain.get(REPORTS.get(lane, lane)) or {}
    for r in report.get("recipes", []) + report.get("products", []):
        if same_product(r.get("recipe_slug", r.get("product")), product):
            return "drawn", r.get("title")
    for b in report.get("blockers", []):
        if same_product(b.get("recipe_slug", b.get("product")), product):
            return "refused", b["reason"]
    return None


def point_cell(report, variable):
    """("drawn", value, label) or ("refused", reason) of one variable."""
    if "error" in report:
        return "refused", report["error"]
    (hour,) = report["hours"]
    value = hour["values"].get(variable)
    label = next((v["label"] for v in report.get("variables", []) if v["slug"] == variable), "")
    if value is None:
        reasons = [json.dumps(x) for x in report.get("blockers", []) + hour.get("missing", []) +
                   report.get("warnings", [])]
        return "refused", " ".join(reasons)
    return "drawn", value, label


def oracle_value(messages, key, convert):
    m = messages[ef.find(messages, *key)]
    return convert(ef.value_at(m, *sweep.POINT))


def lanes(row, kind, expect):
    """The map lanes, each also drawn after prepare-data ("prepared:direct"
    ...), and the point lanes. The windowed total sums every hour of the run,
    of which a row serves one file: it is a cell of the rows whose amounts
    start with the run and of the rows every lane refuses."""
    maps = [m for m in KINDS[kind][0] if m != "windowed" or row.run_total or expect[0] == "refused"]
    return maps + [f"prepared:{m}" for m in maps] + (["series", "store"] if KINDS[kind][1] else [])


CELLS = [(name, kind, lane) for name, row in sweep.ROWS.items() for kind, expect in row.expect.items()
         for lane in lanes(row, kind, expect)]


@pytest.mark.parametrize("row,kind,lane", CELLS)
def test_each_lane_reads_and_names_what_the_file_holds(runs, row, kind, lane):
    got = runs(row)
    maps, variable, convert = KINDS[kind]
    expect = sweep.ROWS[row].expect[kind]
    render = got["render"]
    if lane.startswith("prepared:"):
        lane, render = lane.split(":")[1], got["prepared_render"]
    if lane in maps:
        cell = map_cell(render, lane, maps[lane])
        assert cell is not None, (row, lane, "the product is missing from the report")
        if expect[0] == "refused":
            assert cell[0] == "refused", (row, lane, cell)
            assert expect[1] in cell[1], (row, lane, cell)
        else:
            assert cell[0] == "drawn", (row, lane, cell)
            # Every lane's report says the title its map carries.
            assert cell[1], (row, lane, "no title")
            for word in expect[2]:
                assert word in cell[1], (row, lane, cell[1], word)
        return
    cell = point_cell(got[lane], variable)
    if kind == "precipitation" and not sweep.ROWS[row].run_total and expect[0] != "refused":
        # The row serves one file, whose amount is over its last hours: the
        # amount from the run's start names the window no file holds, as
        # the windowed total does. Before, the series and the store read the
        # file's window as that amount.
        assert cell[0] == "refused", (row, lane, cell)
        hour = sweep.ROWS[row].hour
        assert f"precipitation over F000-F{hour:03d}: window F000-F" in cell[1] and "is missing" in cell[1], \
            (row, lane, cell)
        return
    if expect[0] == "refused":
        assert cell[0] == "refused", (row, lane, cell)
        assert expect[1] in cell[1], (row, lane, cell)
        return
    assert cell[0] == "drawn", (row, lane, cell)
    if expect[1] is not None:
        assert cell[1] == pytest.approx(oracle_value(got["messages"], expect[1], convert), abs=1e-3), (row, lane)
    for word in expect[2]:
        assert word in cell[2], (row, lane, cell[2], word)


def pixels(path):
    with Image.open(path) as image:
        return np.asarray(image.convert("RGBA"))


def direct_map(render, product):
    (domain,) = render["domains"]
    for r in (domain.get("direct") or {}).get("recipes", []):
        if r["recipe_slug"] == product:
            return pixels(r["output_path"])
    return None


@pytest.mark.parametrize("row", [name for name, row in sweep.ROWS.items() if row.same_map_as])
def test_the_event_asked_for_is_drawn_whatever_stands_beside_it(runs, row):
    """A file with decoys (another threshold, a "between" event, other
    windows) draws the map of the file that holds the event alone."""
    ours = direct_map(runs(row)["render"], "probability_of_precipitation")
    theirs = direct_map(runs(sweep.ROWS[row].same_map_as)["render"], "probability_of_precipitation")
    assert ours is not None and theirs is not None, row
    differ = int(np.count_nonzero(np.any(ours != theirs, axis=-1)))
    assert differ == 0, (row, f"{differ} pixels differ")


# --- The archive lane ------------------------------------------------------------------------

ARCHIVE_RUN = r"""
import json, sys, vorlant
a = json.loads(sys.argv[1])
run = {"model": "aifs", "source": "earth2-archive", "date": "20240301", "cycle": 0, "cache_dir": a["cache"]}
out = {"render": {}}
for name, ensemble in a["views"].items():
    # The derived maps of an archive read its plain view only.
    products = a["products"] + ([] if ensemble else a["derived"])
    request = dict(run, forecast_hour=a["lead"], products=products, domains=["conus"], out_dir=a["out"] + name,
                   width=320, height=240)
    if ensemble:
        request["ensemble"] = ensemble
    out["render"][name] = json.loads(vorlant.render_maps_json(json.dumps(request)))
out["series"] = json.loads(vorlant.sample_point_timeseries_json(json.dumps(dict(
    run, lat=a["point"][0], lon=a["point"][1], forecast_hours=[a["lead"]], variables=list(a["variables"])))))
print(json.dumps(out))
"""

# The archive's views of one ensemble file, and the words that name each.
ARCHIVE_VIEWS = {"plain": (None, "member 0"), "member2": ({"selector": "member", "member_index": 2}, "member 2"),
                 "mean": ({"selector": "stat", "stat": "mean"}, "ensemble mean")}


# Map product and series variable of each archive variable, the window
# words the map of lead 12 carries (tp06: the six hours ending at the lead)
# and those of the series (its amount from the run's start).
ARCHIVE_LEAD = 12
ARCHIVE_LANES = {"t2m": ("2m_temperature", "temperature_2m_c", "", "", lambda v: v - 273.15),
                 "tp06": ("total_qpf", "precip_accum_mm", "f006-f012", "f000-f012", lambda v: v)}
# A derived map of the archive's surface fields.
ARCHIVE_DERIVED = "vpd_2m"


def test_an_ensemble_archive_names_the_member_or_statistic_each_lane_reads(tmp_path):
    """An AIFS ensemble file holds its fields as [member, lat, lon]. A
    request that names no view reads member 0, and every lane says so: the
    direct and derived maps' titles and the series' label. Before, the
    series returned member 0 labelled "2 m Temperature" and the map was
    titled as a deterministic forecast; then the derived maps of the same
    file named no member. The series' amount at lead 12 is over the run
    (tp06 of leads 6 and 12), labelled by its window."""
    import os

    import netCDF4

    lat = np.arange(80.0, -81.0, -10.0)
    lon = np.arange(0.0, 360.0, 10.0)
    shape = np.add.outer(np.cos(np.radians(lat)), np.zeros(lon.size))
    leads = {}
    for lead in (6, ARCHIVE_LEAD):
        base = 250.0 + shape * 40.0 + 0.1 * lead
        path = tmp_path / "archive" / "aifs" / "20240301T00Z" / f"lead{lead:03d}.nc"
        path.parent.mkdir(parents=True, exist_ok=True)
        with netCDF4.Dataset(path, "w", format="NETCDF4") as ds:
            ds.createDimension("member", 3)
            ds.createDimension("lat", lat.size)
            ds.createDimension("lon", lon.size)
            ds.createVariable("member", "i4", ("member",))[:] = np.arange(3)
            ds.createVariable("lat", "f8", ("lat",))[:] = lat
            ds.createVariable("lon", "f8", ("lon",))[:] = lon
            fields = {"t2m": [base + 2.0 * k for k in range(3)],
                      "d2m": [base - 8.0 + k for k in range(3)],
                      "sp": [np.full(shape.shape, 98000.0 + 100.0 * k) for k in range(3)],
                      "u10m": [np.full(shape.shape, 3.0 + k) for k in range(3)],
                      "v10m": [np.full(shape.shape, -2.0) for k in range(3)],
                      "tp06": [(1.0 + k + lead / 6.0) * shape ** 2 + 0.5 for k in range(3)]}
            for name, members in fields.items():
                ds.createVariable(name, "f4", ("member", "lat", "lon"))[:] = np.stack(members)
        leads[lead] = path
    point = (40.0, 260.0 - 360.0)
    env = {k: v for k, v in os.environ.items() if k not in ("VORLANT_EARTH2_ARCHIVE", "VORLANT_AIFS_INFERENCE_ARCHIVE")}
    env["VORLANT_EARTH2_ARCHIVE"] = str(tmp_path / "archive")
    args = {"cache": str(tmp_path / "cache"), "out": str(tmp_path / "out-"), "point": point, "lead": ARCHIVE_LEAD,
            "products": [m for m, *_ in ARCHIVE_LANES.values()], "derived": [ARCHIVE_DERIVED],
            "variables": [v for _, v, *_ in ARCHIVE_LANES.values()],
            "views": {name: view for name, (view, _) in ARCHIVE_VIEWS.items()}}
    r = run_python(ARCHIVE_RUN, env=env, args=[json.dumps(args)], timeout=300)
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout)
    (hour,) = got["series"]["hours"]
    labels = {v["slug"]: v["label"] for v in got["series"]["variables"]}
    cell = map_cell(got["render"]["plain"], "derived", ARCHIVE_DERIVED)
    assert cell is not None and cell[0] == "drawn", cell
    assert ARCHIVE_VIEWS["plain"][1] in cell[1].lower(), cell
    with netCDF4.Dataset(leads[6]) as six, netCDF4.Dataset(leads[ARCHIVE_LEAD]) as ds:
        j = int(np.argmin(abs(ds["lat"][:] - point[0])))
        i = int(np.argmin(abs(ds["lon"][:] - point[1] % 360.0)))
        for name, (product, variable, window, run_window, convert) in ARCHIVE_LANES.items():
            for view, (_, words) in ARCHIVE_VIEWS.items():
                cell = map_cell(got["render"][view], "direct", product)
                assert cell is not None and cell[0] == "drawn", (name, view, cell)
                assert words in cell[1].lower() and window in cell[1].lower(), (name, view, cell[1], words)
            want = convert(float(ds[name][0, j, i]))
            if name == "tp06":
                want += float(six[name][0, j, i])
            assert hour["values"][variable] == pytest.approx(want, abs=1e-3), name
            assert "member 0" in labels[variable].lower() and run_window in labels[variable].lower(), labels
