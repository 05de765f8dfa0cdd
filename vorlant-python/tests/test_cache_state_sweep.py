"""The cache-state sweep: every lane of a row (the direct, derived and
windowed maps, the point series, the point store, prepare-data's report)
in four states of the cache, each a process of its own:

- cold: a fresh cache;
- warm: the same requests again on that cache;
- prepared: prepare-data into another fresh cache (the row's map products at
  the map's hour; for the point lanes, their surface file at every hour of
  the run they read), then the same requests with the archive unreachable
  (its server stopped; a local AIFS archive, read in place and never
  cached, stays where it is);
- warm_after_prepare: the requests once more on the prepared cache, the
  archive started again at the same address.

A row is one run of one model as its archive writes it (cache_state_files.py,
model_sweep_files.py; ecCodes and netCDF4), served on loopback or from a
local AIFS archive. A cell is (row, lane, state). It holds when the lane's
outcome in that state is the cold one (maps equal in all four channels,
titles, numbers and reasons equal: every cell draws the same, or refuses
with the same reason) and the row's oracle holds for it (winds at the point
are ecCodes' grid components turned to east and north by PROJ, amounts are
numpy's sums over ecCodes' windows, titles carry the words that say what
the field is, the archive's derived maps are those of the same values
written as GRIB).

A cell marked xfail is a fault seen on the code this sweep was written
against, its reason naming it; strict, so that the cell fails once the
fault is mended and its mark must go."""

import concurrent.futures
import dataclasses
import functools
import json
import multiprocessing
import os
import pathlib
import socket
import time

import eccodes as ec
import numpy as np
import pytest
from PIL import Image

import cache_state_files as cf
import encoded_files as ef
import model_sweep_files as mf
from conftest import GFS_FILE, GFS_PATH, Archive, frame_pixels, run_python
from test_model_sweep import missing_paths

DATE, CYCLE = "20110110", 12
WIDTH, HEIGHT = 320, 240
STATES = ("cold", "warm", "prepared", "warm_after_prepare")
ROW_WORKERS = 3
# Archives the rows are served from (one loopback archive per row).
ARCHIVE_SETTINGS = ("VORLANT_GFS_AWS_BASE_URL", "VORLANT_HRRR_AWS_BASE_URL", "VORLANT_NOMADS_BASE_URL",
                    "VORLANT_GOOGLE_STORAGE_BASE_URL", "VORLANT_NCEI_BASE_URL", "VORLANT_GEFS_AWS_BASE_URL",
                    "VORLANT_RAP_AWS_BASE_URL", "VORLANT_NAM_AWS_BASE_URL", "VORLANT_NBM_AWS_BASE_URL",
                    "VORLANT_RRFS_AWS_BASE_URL", "VORLANT_HRRR_AZURE_BASE_URL", "VORLANT_ECMWF_OPEN_DATA_BASE_URL",
                    "VORLANT_GDEX_BASE_URL")
UV = {"mslp": True, "wind": "uv"}

# --- Rows -------------------------------------------------------------------------------------


@dataclasses.dataclass
class Row:
    """One run served as its archive writes it, and the lanes asked of it.

    `files(path)` gives the bytes and inventory the archive holds at a path
    a lane asks for (None: the archive has no such file); `local(root)`
    writes a local AIFS archive instead. `maps` lists the products of each
    map lane; `point` and `variables` the point lanes' request, at
    `series_hours`; `prepare` what prepare-data warms (the map products
    when None)."""
    name: str
    model: str
    source: str
    hour: int
    maps: dict
    files: object = None
    local: object = None
    cycle: int = CYCLE
    date: str = DATE
    domains: tuple = ("conus",)
    point: tuple = None
    variables: tuple = ()
    series_hours: tuple = None
    prepare: tuple = None
    grid: str = None  # the grid of the files (model_sweep_files.GRIDS, cache_state_files)

    def map_products(self):
        return [p for lane in ("direct", "derived", "windowed") for p in self.maps.get(lane, ())]


def nearest_point(grid, target):
    """The grid point nearest `target` (lat, lon), as ecCodes places it:
    the point lanes read it with no interpolation between points."""
    lat, lon = cf.grid_points(grid)
    i = int(np.argmin((lat - target[0]) ** 2 + ((lon - target[1] + 180.0) % 360.0 - 180.0) ** 2))
    return float(lat[i]), float((lon[i] + 180.0) % 360.0 - 180.0)


@functools.lru_cache(maxsize=None)
def example_fields():
    return mf.example_fields()


# The fields of the rows whose files hold every hour (SREF's ensemble
# product file): temperature, humidity and winds near the ground, pressure,
# precipitation.
NEAR_GROUND = {(0, 0, 0, 103), (0, 1, 0, 103), (0, 1, 1, 103), (0, 0, 6, 103), (0, 3, 0, 1), (0, 3, 1, 101),
               (0, 3, 192, 101), (0, 2, 2, 103), (0, 2, 3, 103), (0, 1, 8, 1)}


def near_ground_fields():
    return [(k, v) for k, v in example_fields() if (k["discipline"], k["parameterCategory"], k["parameterNumber"],
                                                    k["typeOfFirstFixedSurface"]) in NEAR_GROUND]


def winds_along_axes_files(grid, kind, every_message, hours=None, fields=None, cycle=CYCLE):
    """Files of every example field on `grid`, winds along its axes (bit 5
    of flag table 3.3 in the winds' messages, or in every message), for
    each path at the hour its name gives (`hours`: every file holds those
    hours)."""
    @functools.lru_cache(maxsize=None)
    def at(hour, product):
        data = mf.model_file(grid, hours or [hour], product, UV, fields() if fields else example_fields(), cycle)
        return cf.winds_along_axes(data, grid, every_message)

    def files(path, default_hour):
        return at(mf.hour_of(path, default_hour), mf.product_of(path, kind)), "idx"
    return files


def edited_files(files, edit):
    """The files of `files`, the bytes of each made edit(bytes, path,
    default hour)."""
    @functools.lru_cache(maxsize=None)
    def at(path, default_hour):
        held = files(path, default_hour)
        if held is None:
            return None
        data, index = held
        return edit(data, path, default_hour), index
    return at


def other_grid_first_files(files, grid):
    """The files of `files`, each listing first a 2 m temperature on `grid`."""
    return edited_files(files, lambda data, path, default_hour: cf.other_grid_first(
        data, grid, mf.hour_of(path, default_hour), example_fields()))


def window_files(shape, grid, last, product="deterministic", pop=False):
    """The run of a family's precipitation windows up to hour `last` (hours
    without a file: none)."""
    rain = cf.hourly_rain(grid, last)

    @functools.lru_cache(maxsize=None)
    def at(hour, kind):
        return cf.window_file(shape, grid, hour, kind, rain, example_fields(), CYCLE, pop)

    def files(path, default_hour):
        hour = mf.hour_of(path, default_hour)
        if hour not in cf.file_hours(shape, last):
            return None
        return at(hour, mf.product_of(path, product)), "idx"
    files.rain = rain
    files.hours = cf.file_hours(shape, last)
    return files


def gfs_example(path, default_hour):
    return (GFS_FILE.read_bytes(), "idx") if path == GFS_PATH else None


def aifs_archive(root):
    fields = aifs_twin_fields()
    cf.write_aifs_archive(pathlib.Path(root) / "aifs" / f"{DATE}T{CYCLE:02d}Z" / f"lead{AIFS_LEAD:03d}.nc", fields)


AIFS_LEAD = 6


@functools.lru_cache(maxsize=None)
def aifs_twin():
    """The AIFS open-data file of the archive's member 0, and the values
    ecCodes reads from it (which the archive then holds, so that both roads
    start from the same float32 numbers)."""
    return cf.aifs_grib(cf.aifs_fields(), AIFS_LEAD)


@functools.lru_cache(maxsize=None)
def aifs_twin_fields():
    data, _ = aifs_twin()
    out = {}
    for m in ef.split_messages(data):
        h = ec.codes_new_from_message(m)
        try:
            short, level = ec.codes_get(h, "shortName"), ec.codes_get_long(h, "level")
            values = np.roll(ec.codes_get_values(h).reshape(73, 144), 72, axis=1).ravel()  # back to 0 E first
        finally:
            ec.codes_release(h)
        for s, _, _, name in cf.AIFS_GRIB_SURFACE:
            if s == short:
                out[name] = values
        for s, name in cf.AIFS_GRIB_PRESSURE:
            if s == short and level in cf.ARCHIVE_LEVELS:
                out[f"{name}{level}"] = values * cf.GRAVITY if s == "gh" else values
    return out


def aifs_grib_files(path, default_hour):
    data, index = aifs_twin()
    return data, ("index", index)


SEATTLE = (47.61, -122.33)
ANCHORAGE = (61.2, -149.9)
WIND_VARIABLES = ("wind_u_10m_ms", "wind_v_10m_ms", "mslp_hpa", "temperature_2m_c")
WIND_MAPS = {"direct": ("mslp_10m_winds", "2m_temperature", "total_qpf"), "derived": ("theta_e_2m_10m_winds",),
             "windowed": ("qpf_total",)}
QPF_MAPS = {"direct": ("total_qpf",), "windowed": ("qpf_total",)}
PRECIPITATION = ("precip_accum_mm", "precip_hourly_mm")
# Moisture-using derived maps of AIFS, 2 m and aloft.
MOISTURE_MAPS = ("theta_e_2m_10m_winds", "wetbulb_2m", "lifted_index", "mlcape")

ROWS = {}


def add(row):
    ROWS[row.name] = row
    return row


# Lambert winds along the grid's axes beside a scalar whose message leaves
# bit 5 clear (HRRR CONUS, NAM grid 218's projection), and the polar
# stereographic and rotated grids with the bit in every message.
for name, model, source, grid, target, domains, every_message in (
        ("hrrr-lambert-winds", "hrrr", "aws", "lcc_hrrr", SEATTLE, ("conus", "pacific_northwest"), False),
        ("nam-lambert-winds", "nam", "aws", "lcc_ncep", SEATTLE, ("conus", "pacific_northwest"), False),
        ("hrrr-ak-polar-winds", "hrrr-ak", "aws", "polar_ak", ANCHORAGE, ("usa", "can"), True),
        ("rrfs-a-rotated-winds", "rrfs-a", "aws", "rotated_na", SEATTLE, ("conus", "pacific_northwest"), True)):
    add(Row(name, model, source, 1, WIND_MAPS, files=winds_along_axes_files(grid, "deterministic", every_message),
            domains=domains, point=nearest_point(grid, target), variables=WIND_VARIABLES, series_hours=(1,),
            grid=grid))

# SREF's ensemble mean on its real grid 212, one file holding every hour.
add(Row("sref-mean-212", "sref", "nomads", 6, {"direct": ("mslp_10m_winds", "2m_temperature")},
        files=winds_along_axes_files("awips212", "mean", True, hours=[0, 3, 6], fields=near_ground_fields, cycle=9),
        cycle=9, domains=("conus", "southern_plains"), point=nearest_point("awips212", SEATTLE),
        variables=WIND_VARIABLES, series_hours=(6,), grid="awips212"))

# Domains cut out of each projection's grid: the direct maps of an hour's
# own amount and of the 2 m temperature keep their titles in the cut.
for name, model, grid, domains in (("hrrr-lambert-cut", "hrrr", "lcc_hrrr15", ("conus", "southern_plains")),
                                   ("hrrr-ak-polar-cut", "hrrr-ak", "polar_ak15", ("usa", "can")),
                                   ("rrfs-a-rotated-cut", "rrfs-a", "rotated_na05", ("conus", "pacific_northwest"))):
    add(Row(name, model, "aws", 6, {"direct": ("total_qpf", "2m_temperature")}, files=window_files("hourly", grid, 6),
            domains=domains, grid=grid))

# Runs of precipitation windows.
NBM_FILES = window_files("nbm", "lcc_ncep", 36)
for hour, series_hours in ((13, (12, 13)), (36, (24, 36))):
    add(Row(f"nbm-windows-f{hour:03d}", "nbm", "aws", hour, QPF_MAPS, files=NBM_FILES,
            point=nearest_point("lcc_ncep", (35.0, -97.5)), variables=PRECIPITATION, series_hours=series_hours,
            grid="lcc_ncep"))
# NBM's 6-hour chance of precipitation on the NDFD's extent, which the
# southern plains cut and CONUS does not.
add(Row("nbm-pop-6h", "nbm", "aws", 18, {"direct": ("probability_of_precipitation",)},
        files=window_files("nbm", "ndfd40", 18, pop=True), domains=("conus", "southern_plains"), grid="ndfd40"))
GEFS_FILES = window_files("gefs", "global", 252, product="member")
# (GEFS' 3-hour buckets give no hour's own amount.)
add(Row("gefs-3h-then-6h-f252", "gefs", "aws", 252, QPF_MAPS, files=GEFS_FILES, point=(40.0, -100.0),
        variables=("precip_accum_mm",), series_hours=(9, 246, 252), grid="global"))
NAM_FILES = window_files("nam", "lcc_ncep", 12)
add(Row("nam-3h-buckets-f007", "nam", "aws", 7, QPF_MAPS, files=NAM_FILES,
        point=nearest_point("lcc_ncep", (40.0, -100.0)), variables=PRECIPITATION, series_hours=(6, 7),
        grid="lcc_ncep"))

# The AIFS archive's derived maps that use moisture, and the same values as
# GRIB from the open-data feed.
add(Row("aifs-archive", "aifs", "earth2-archive", AIFS_LEAD,
        {"direct": ("2m_temperature",), "derived": MOISTURE_MAPS}, local=aifs_archive,
        point=(40.0, -100.0), variables=("temperature_2m_c", "dewpoint_2m_c", "relative_humidity_2m_pct")))
add(Row("aifs-open-data", "aifs", "ecmwf", AIFS_LEAD, {"direct": ("2m_temperature",), "derived": MOISTURE_MAPS},
        files=aifs_grib_files, point=(40.0, -100.0),
        variables=("temperature_2m_c", "dewpoint_2m_c", "relative_humidity_2m_pct")))

# A product subset of a warmed set.
add(Row("gfs-subset-of-prepared", "gfs", "aws", 120, {"direct": ("2m_temperature",)}, files=gfs_example,
        prepare=("500mb_height_winds", "2m_temperature"), point=(40.0, -100.0), variables=("temperature_2m_c",)))

# RRFS-A's maps that read the isobaric levels, which the derived lane loads
# cut to the window of the domain on the surface record's grid (the rotated
# grid reaches far beyond CONUS), with point values computed from several
# fields; and the same files listing first a 2 m temperature on another
# grid, of another size or of the same size turned about another pole,
# which every lane sets aside: their maps are those of the files without it.
HEAVY_MAPS = ("srh_0_1km", "bulk_shear_0_6km", "mlcape", "theta_e_2m_10m_winds")
RRFS_A_FILES = winds_along_axes_files("rotated_na", "deterministic", True)
add(Row("rrfs-a-cut-heavy", "rrfs-a", "aws", 1, {"derived": HEAVY_MAPS}, files=RRFS_A_FILES,
        domains=("conus", "pacific_northwest"), point=nearest_point("rotated_na", SEATTLE),
        variables=("wetbulb_2m_c", "vpd_2m_hpa", "hdw", "fire_weather_composite", "wind_speed_10m_ms",
                   "wind_direction_10m_deg"), series_hours=(1, 2), grid="rotated_na"))
for name, other in (("rrfs-a-global-grid-first", "global"), ("rrfs-a-west-grid-first", "rotated_na_west")):
    add(Row(name, "rrfs-a", "aws", 1, {"derived": HEAVY_MAPS}, files=other_grid_first_files(RRFS_A_FILES, other),
            domains=("conus", "pacific_northwest"), grid="rotated_na"))


# --- Running a row ----------------------------------------------------------------------------

RUN = r"""
import json, sys, vorlant
steps = json.loads(sys.argv[1])
calls = {"render": vorlant.render_maps_json, "series": vorlant.sample_point_timeseries_json,
         "prepare": vorlant.prepare_model_data_json}
out = []
for step in steps:
    try:
        if step["kind"] == "store":
            warm = json.loads(vorlant.warm_point_timeseries_store_json(json.dumps(step["request"])))
            sample = json.loads(vorlant.sample_point_timeseries_store_json(json.dumps(
                dict(step["sample"], store_id=warm["store_id"]))))
            out.append({"warm": warm, "sample": sample})
        else:
            out.append(json.loads(calls[step["kind"]](json.dumps(step["request"]))))
    except Exception as e:
        out.append({"error": f"{type(e).__name__}: {e}"})
print(json.dumps(out))
"""


def run_of(row, cache):
    return {"model": row.model, "date": row.date, "cycle": row.cycle, "source": row.source, "cache_dir": str(cache)}


def point_hours(row):
    return list(row.series_hours or (row.hour,))


def run_hours(row):
    """The hours of the run up to the point lanes' last, those with a file:
    what the point lanes may read (an amount from the run's start reads
    them all)."""
    last = max(point_hours(row))
    return [h for h in getattr(row.files, "hours", point_hours(row)) if h <= last]


def lane_step(row, lane, cache, out):
    """The request of one lane of the row on `cache`."""
    run = run_of(row, cache)
    if lane == "render":
        return {"kind": "render", "request": dict(run, forecast_hour=row.hour, products=row.map_products(),
                                                  domains=list(row.domains), out_dir=str(out), width=WIDTH,
                                                  height=HEIGHT)}
    if lane == "prepare":
        return prepare_step(row, cache, [row.hour])
    lat, lon = row.point
    if lane == "series":
        return {"kind": "series", "request": dict(run, lat=lat, lon=lon, forecast_hours=point_hours(row),
                                                  variables=list(row.variables))}
    if lane == "store":
        return {"kind": "store", "request": dict(run, bounds=[lon - 5.0, lon + 5.0, lat - 5.0, lat + 5.0],
                                                 forecast_hours=point_hours(row), variables=list(row.variables)),
                "sample": dict(lat=lat, lon=lon, forecast_hours=point_hours(row))}
    raise AssertionError(lane)


def prepare_step(row, cache, hours, products=None):
    """Prepare-data of `products` (the row's map products, or what it
    names) at `hours`."""
    return {"kind": "prepare", "request": dict(run_of(row, cache), forecast_hours=hours,
                                               products=list(products or row.prepare or row.map_products()))}


def requests_of(row):
    """The requests a state runs: the maps, the point lanes, prepare-data."""
    return ["render"] + (["series", "store"] if row.variables else []) + ["prepare"]


class Runner:
    """Each row's four states, run once per module. Every lane keeps a
    cache of its own (a lane's cold state is a fresh cache, not one another
    lane warmed): the cold and warm states share one, prepare-data fills
    another for the prepared and warm-after-prepare states (the maps' hour,
    or the point lanes' surface file at their hours), and prepare-data's own
    lane has a third. The archive keeps its address throughout: it is
    stopped for the prepared state and started again at the same port (the
    fetch cache may know a file by its URL). A local AIFS archive is read in
    place, never through the fetch cache, so it stays where it is."""

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.done = {}

    def __call__(self, name):
        """The row's states; a row that could not be run fails each of its
        cells with the same error, run once."""
        if name not in self.done:
            try:
                self.done[name] = self.run(ROWS[name])
            except Exception as e:  # noqa: BLE001 - every cell of the row reports it
                self.done[name] = e
        if isinstance(self.done[name], Exception):
            raise self.done[name]
        return self.done[name]

    def archive_root(self, row):
        return self.root / row.name / "archive"

    def env(self, row, base):
        env = dict(os.environ)
        if row.local is not None:
            env["VORLANT_EARTH2_ARCHIVE"] = str(self.archive_root(row))
            env.pop("VORLANT_AIFS_INFERENCE_ARCHIVE", None)
            return env
        for name in ARCHIVE_SETTINGS:
            env[name] = base
        env["VORLANT_PROBE_TIMEOUT_SECONDS"] = "20"
        return env

    def process(self, row, steps, env):
        r = run_python(RUN, env=env, args=[json.dumps(steps)], timeout=1800)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def serve(self, row, paths):
        """Writes what the row's archive holds at each of `paths` (the
        inventories side by side: each is a process of its own); the paths
        it holds."""
        held_at, needs_idx = [], []
        for path in paths:
            held = row.files(path, row.hour)
            if held is None:
                continue
            data, index = held
            target = ef.write(self.archive_root(row), path, data, None)
            if index == "idx":
                needs_idx.append(target)
            else:
                ef.write(self.archive_root(row), path, data, index)
            held_at.append(path)
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            for target, idx in zip(needs_idx, pool.map(ef.wgrib2_idx, needs_idx)):
                target.with_name(target.name + ".idx").write_text(idx)
        return held_at

    def state(self, row, work, name, caches, env, extra=()):
        steps = [lane_step(row, lane, caches[lane], work / "out" / name) for lane in requests_of(row)] + list(extra)
        results = self.process(row, steps, env)
        return dict(zip(requests_of(row), results)), results[len(requests_of(row)):]

    def cold(self, row, work, archive):
        """The cold state, which also learns the paths the lanes ask for
        (each attempt on fresh caches, the files asked for and not yet
        served written before the next); its caches and outcomes."""
        served = set()
        for attempt in range(6):
            caches = {lane: work / f"cold{attempt}" / lane for lane in requests_of(row)}
            got, _ = self.state(row, work, "cold", caches, self.env(row, archive.base))
            wanted = set(self.serve(row, sorted(missing_paths(archive, served))))
            served.update(wanted)
            if not wanted:
                return caches, got
        raise AssertionError(f"{row.name}: the lanes still ask for new files after 6 runs")

    def run(self, row):
        work = self.root / row.name
        for d in ("serving", "serving-again"):
            (work / d).mkdir(parents=True)
        self.archive_root(row).mkdir(parents=True, exist_ok=True)
        states = {}
        # The archive's port, held for the whole row by a socket that never
        # listens: while the server is stopped, connections to it are
        # refused and no other process can take it.
        port = socket.socket()
        port.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        port.bind(("127.0.0.1", 0))
        if row.local is not None:
            row.local(self.archive_root(row))
            archive, env = None, self.env(row, None)
            caches = {lane: work / "cold" / lane for lane in requests_of(row)}
            states["cold"], _ = self.state(row, work, "cold", caches, env)
        else:
            archive = Archive(self.archive_root(row), work / "serving", lifetime=3600, port=port.getsockname()[1])
            env = self.env(row, archive.base)
        try:
            if archive is not None:
                caches, states["cold"] = self.cold(row, work, archive)
            prepared = {lane: work / "prepared" / lane for lane in requests_of(row)}
            prepared["prepare"] = caches["prepare"]
            warm_up = [prepare_step(row, prepared["render"], [row.hour])]
            if row.variables:
                # The point lanes read the model's surface file, which
                # prepare-data warms whole at the hours of the run they read.
                surface = states["cold"]["series"].get("run", {}).get("surface_product")
                warm_up += [prepare_step(row, prepared[lane], run_hours(row), [surface] if surface else None)
                            for lane in ("series", "store")]
            states["warm"], warmed = self.state(row, work, "warm", caches, env, warm_up)
            for report in warmed:
                assert "error" not in report and report["prepared_count"], (row.name, report)
            if archive is not None:
                archive.close()
                archive = None
            states["prepared"], _ = self.state(row, work, "prepared", prepared, env)
            if row.local is None:
                archive = Archive(self.archive_root(row), work / "serving-again", lifetime=3600,
                                  port=port.getsockname()[1])
            states["warm_after_prepare"], _ = self.state(row, work, "warm_after_prepare", prepared, env)
        finally:
            if archive is not None:
                archive.close()
            port.close()
        return states


def run_row(root, name):
    """A row's states, in a worker process (its exception returned), and
    the seconds they took."""
    start = time.monotonic()
    try:
        return Runner(root).run(ROWS[name]), time.monotonic() - start
    except Exception as e:  # noqa: BLE001 - every cell of the row reports it
        return e, time.monotonic() - start


@pytest.fixture(scope="module")
def sweep(request, tmp_path_factory):
    """The runner, every row the session's cells name run beforehand, a
    few side by side (each in a process of its own: the files are written
    with ecCodes, and each row serves its own archive)."""
    runner = Runner(tmp_path_factory.mktemp("cache-states"))
    names = {item.callspec.params["name"] for item in request.session.items
             if item.module.__name__ == __name__ and hasattr(item, "callspec")}
    # The longest runs (most files) first.
    names = sorted(names, key=lambda n: (-len(getattr(ROWS[n].files, "hours", ())), n))
    context = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(max_workers=ROW_WORKERS, mp_context=context) as pool:
        for name, (states, seconds) in zip(names, pool.map(run_row, [runner.root] * len(names), names)):
            runner.done[name] = states
            print(f"{name}: {seconds:.0f} s")
    return runner


# --- Outcomes ---------------------------------------------------------------------------------

REPORT_LANES = ("direct", "derived", "windowed")


def same_product(a, b):
    # The windowed report names "qpf_total" "QpfTotal".
    return a.replace("_", "").lower() == b.replace("_", "").lower()


def map_outcomes(render, lane, products):
    """{(domain, product): ("drawn", title, map path, image timing) or
    ("refused", reason)} of one map lane (the derived lane's heavy maps have
    a report of their own); the request's error for each when it failed."""
    if "error" in render:
        return {("*", p): ("refused", render["error"]) for p in products}
    reports = {}
    for domain in render["domains"]:
        slug = domain["domain"]["slug"]
        reports[slug] = [domain.get(lane) or {}]
    if lane == "derived":
        for domain in (render.get("heavy_derived") or {}).get("domains", []):
            reports.setdefault(domain["domain"]["slug"], []).append(domain)
    out = {}
    for slug, parts in reports.items():
        for product in products:
            cell = ("absent",)
            for report in parts:
                for r in report.get("recipes", []) + report.get("products", []):
                    if same_product(r.get("recipe_slug", r.get("product", "")), product):
                        cell = ("drawn", r.get("title"), r["output_path"], r["timing"].get("image_timing"))
                for b in report.get("blockers", []):
                    if same_product(b.get("recipe_slug", b.get("product", "")), product):
                        cell = ("refused", b["reason"])
            out[(slug, product)] = cell
    return out


@functools.lru_cache(maxsize=4096)
def pixels(path):
    with Image.open(path) as image:
        return np.asarray(image.convert("RGBA"))


# Keys of the point reports that say how the state got its numbers, not
# what they are.
VOLATILE = {"fetches", "total_ms", "elapsed_ms", "store_id", "cache_hit", "cache_hits", "cache_path", "metadata_path",
            "cache_root", "url", "timing", "load_ms", "decode_ms", "fetch_ms", "warm_ms", "bytes_estimate"}


def scrubbed(value):
    if isinstance(value, dict):
        return {k: scrubbed(v) for k, v in value.items() if k not in VOLATILE and not k.endswith("_ms")}
    if isinstance(value, list):
        return [scrubbed(v) for v in value]
    return value


def outcome(row, lane, state):
    """The lane's outcome in one state of the row."""
    if lane in REPORT_LANES:
        return map_outcomes(state["render"], lane, row.maps.get(lane, ()))
    if lane == "series":
        return scrubbed(state["series"])
    if lane == "store":
        return scrubbed(state["store"])
    return scrubbed(state["prepare"])


def differences(row, lane, cold, got):
    """What differs between the cold outcome and another state's."""
    a, b = outcome(row, lane, cold), outcome(row, lane, got)
    if lane not in REPORT_LANES:
        return [] if a == b else [f"{lane} differs from cold: {first_difference(a, b)}"]
    out = []
    for key in sorted(set(a) | set(b)):
        x, y = a.get(key, ("absent",)), b.get(key, ("absent",))
        if x[0] != y[0]:
            out.append(f"{key}: cold {x[:2]}, now {y[:2]}")
        elif x[0] == "refused" and x[1] != y[1]:
            out.append(f"{key}: cold refused {x[1]!r}, now {y[1]!r}")
        elif x[0] == "drawn":
            if x[1] != y[1]:
                out.append(f"{key}: cold titled {x[1]!r}, now {y[1]!r}")
            p, q = pixels(x[2]), pixels(y[2])
            if p.shape != q.shape:
                out.append(f"{key}: map of {q.shape} for cold's {p.shape}")
            elif (n := int(np.count_nonzero(np.any(p != q, axis=-1)))):
                out.append(f"{key}: {n} pixels differ from cold's map")
    return out


def first_difference(a, b, where=""):
    if type(a) is not type(b):
        return f"{where or 'top'}: {json.dumps(a)[:300]} -> {json.dumps(b)[:300]}"
    if isinstance(a, dict):
        for k in sorted(set(a) | set(b)):
            if a.get(k) != b.get(k):
                return first_difference(a.get(k), b.get(k), f"{where}.{k}")
    if isinstance(a, list) and len(a) == len(b):
        for i, (x, y) in enumerate(zip(a, b)):
            if x != y:
                return first_difference(x, y, f"{where}[{i}]")
    return f"{where or 'top'}: {json.dumps(a)[:300]} -> {json.dumps(b)[:300]}"


# --- Oracles ----------------------------------------------------------------------------------


@dataclasses.dataclass
class Cell:
    """One lane of one row in one state, with the row's other states and
    the runner (for a row whose oracle is another row)."""
    row: Row
    lane: str
    state: str
    states: dict
    runner: Runner

    def outcome(self):
        return outcome(self.row, self.lane, self.states[self.state])

    def point_report(self):
        """The point lane's report (the store's sample, with its warm's
        blockers), or its error."""
        got = self.states[self.state][self.lane]
        if self.lane == "series" or "error" in got:
            return got
        return dict(got["sample"], blockers=got["warm"].get("blockers", []) + got["sample"].get("blockers", []))


def hour_values(report):
    return {h["forecast_hour"]: h["values"] for h in report.get("hours", [])}


def lanes_answer(cell):
    """Every map drawn, with one title in every domain (a domain cut keeps
    what the field is); the point lanes answer; prepare-data prepares
    everything."""
    if cell.lane in REPORT_LANES:
        cells = cell.outcome()
        problems = [f"{key}: {c[:2]}" for key, c in cells.items() if c[0] != "drawn"]
        titles = {}
        for (domain, product), c in cells.items():
            if c[0] == "drawn":
                titles.setdefault(product, {})[domain] = c[1]
        return problems + [f"{product}: titles differ by domain {by_domain}" for product, by_domain in titles.items()
                           if len(set(by_domain.values())) > 1]
    if cell.lane == "prepare":
        report = cell.states[cell.state]["prepare"]
        if "error" in report:
            return [f"prepare: {report['error']}"]
        if report["ok"] and not report["fatal_error_count"]:
            return []
        return [f"prepare: ok {report['ok']}, errors {[e.get('error') for e in report['errors']]}"[:800]]
    report = cell.point_report()
    return [f"{cell.lane}: {report['error']}"] if "error" in report else []


def titled(*words, products=None):
    """Every map's title (of `products`, when named) names `words`, in
    each domain."""
    def check(cell):
        if cell.lane not in REPORT_LANES:
            return []
        return [f"{key}: titled {c[1]!r}, not naming {word!r}" for key, c in cell.outcome().items()
                for word in words if c[0] == "drawn" and word not in (c[1] or "")
                and (products is None or key[1] in products)]
    return check


def run_total_titled(cell):
    """The windowed run total names its window, F000 to the hour."""
    if cell.lane != "windowed":
        return []
    words = f"F000-F{cell.row.hour:03d}"
    return [f"{key}: titled {c[1]!r}, not naming {words}" for key, c in cell.outcome().items()
            if c[0] == "drawn" and words not in (c[1] or "")]


def served_at(cell, hour):
    """The messages valid at `hour` of every file the row's archive holds
    (SREF's one file holds every hour)."""
    out = []
    root = cell.runner.archive_root(cell.row)
    for path in sorted(p for p in root.rglob("*") if p.is_file() and p.suffix not in (".idx", ".index")):
        if cell.row.model != "sref" and mf.hour_of(path.name, -1) != hour:
            continue
        for m in ef.split_messages(path.read_bytes()):
            h = ec.codes_new_from_message(m)
            try:
                ec.codes_set(h, "stepUnits", 1)
                if ec.codes_get_long(h, "endStep") == hour:
                    out.append(m)
            finally:
                ec.codes_release(h)
    return out


def earth_winds(cell):
    """The point lanes' 10 m winds are ecCodes' components along the grid's
    axes turned to east and north by PROJ, at every hour."""
    if cell.lane not in ("series", "store"):
        return []
    report = cell.point_report()
    if "error" in report:
        return []
    problems = []
    values = hour_values(report)
    for hour in cell.row.series_hours:
        want = cf.turned_to_earth(served_at(cell, hour), cell.row.grid, "10u", "10v", 10, *cell.row.point)
        got = tuple(values.get(hour, {}).get(v) for v in ("wind_u_10m_ms", "wind_v_10m_ms"))
        if None in got or abs(got[0] - want[0]) > 0.01 or abs(got[1] - want[1]) > 0.01:
            problems.append(f"{cell.lane} f{hour:03d}: u, v {got} for ecCodes' turned ({want[0]:.3f}, {want[1]:.3f})")
    return problems


def point_index(grid, point):
    lat, lon = cf.grid_points(grid)
    return int(np.argmin((lat - point[0]) ** 2 + ((lon - point[1] + 180.0) % 360.0 - 180.0) ** 2))


def amounts_from_start(cell):
    """The point lanes' accumulated precipitation is the amount since the
    run's start and the hourly one the hour's (numpy's sums of the hourly
    rain the windows were written from), at every hour."""
    if cell.lane not in ("series", "store"):
        return []
    report = cell.point_report()
    if "error" in report:
        return []
    rain, at = cell.row.files.rain, point_index(cell.row.grid, cell.row.point)
    problems = []
    values = hour_values(report)
    for hour in cell.row.series_hours:
        for variable, want in (("precip_accum_mm", cf.amount_from_start(rain, hour, at)),
                               ("precip_hourly_mm", float(rain[hour][at]))):
            if variable not in cell.row.variables:
                continue
            value = values.get(hour, {}).get(variable)
            if value is None or abs(value - want) > 0.01:
                problems.append(f"{cell.lane} f{hour:03d} {variable}: {value} for {want:.3f}")
    return problems


def twin_pixels(ours, theirs):
    step = np.abs(ours.astype(int) - theirs.astype(int)).max(axis=-1)
    return int(np.count_nonzero(step > 8))


def same_as_grib_twin(cell):
    """The archive's derived maps are those of the same values written as
    GRIB, in the same state. Both roads read the same float32 numbers, but
    the twin's geopotential height is the archive's geopotential over g: an
    edge may shade a level or eight differently, a contour move by a pixel
    (one 10 000th of the frame at most, as the model encodings' wind twins
    allow); a wrong moisture moves thousands."""
    if cell.lane != "derived":
        return []
    twin = cell.runner("aifs-open-data")
    theirs = outcome(ROWS["aifs-open-data"], "derived", twin[cell.state])
    problems = []
    for key, c in cell.outcome().items():
        other = theirs.get(key, ("absent",))
        if c[0] != "drawn" or other[0] != "drawn":
            continue
        n = twin_pixels(frame_pixels(pixels(c[2]), c[3]), frame_pixels(pixels(other[2]), other[3]))
        if n > WIDTH * HEIGHT // 10000:
            problems.append(f"{key}: {n} pixels differ from the map of the same values as GRIB")
    return problems


def archive_values(cell):
    """The point lanes read member 0 of the archive at the point (netCDF4)."""
    if cell.lane not in ("series", "store"):
        return []
    import netCDF4

    report = cell.point_report()
    if "error" in report:
        return []
    path = next((cell.runner.root / cell.row.name / "archive").rglob("*.nc"))
    with netCDF4.Dataset(path) as ds:
        j = int(np.argmin(np.abs(ds["lat"][:] - cell.row.point[0])))
        i = int(np.argmin(np.abs(ds["lon"][:] - cell.row.point[1] % 360.0)))
        want = {"temperature_2m_c": float(ds["t2m"][0, j, i]) - 273.15, "dewpoint_2m_c": float(ds["d2m"][0, j, i]) - 273.15}
    got = hour_values(report).get(cell.row.hour, {})
    return [f"{cell.lane} {v}: {got.get(v)} for netCDF4's {w:.3f}" for v, w in want.items()
            if got.get(v) is None or abs(got[v] - w) > 0.01]


def prepare_covers_the_windows(cell):
    """prepare-data warms every hour the windowed run total reads (the
    contributing hours of the cold map)."""
    if cell.lane != "prepare" or "error" in cell.states[cell.state]["prepare"]:
        return []
    render = cell.states["cold"]["render"]
    read = set()
    for domain in render.get("domains", []):
        for p in (domain.get("windowed") or {}).get("products", []):
            read.update(p["metadata"]["contributing_forecast_hours"])
    warmed = {r["forecast_hour"] for r in cell.states[cell.state]["prepare"]["prepared"]}
    if read - warmed:
        return [f"prepare-data warms hours {sorted(warmed)}; the windowed run total reads {sorted(read)}"]
    return []


def same_maps_as(name):
    """The derived maps are those of row `name` in the same state, pixel
    for pixel, with the same titles."""
    def check(cell):
        if cell.lane != "derived":
            return []
        theirs = outcome(ROWS[name], "derived", cell.runner(name)[cell.state])
        problems = []
        for key, c in cell.outcome().items():
            other = theirs.get(key, ("absent",))
            if c[0] != other[0] or c[0] != "drawn":
                problems.append(f"{key}: {c[:2]}, {name} {other[:2]}")
            elif c[1] != other[1]:
                problems.append(f"{key}: titled {c[1]!r}, {name} {other[1]!r}")
            elif (n := int(np.count_nonzero(np.any(pixels(c[2]) != pixels(other[2]), axis=-1)))):
                problems.append(f"{key}: {n} pixels differ from {name}'s map")
        return problems
    return check


WINDS = (lanes_answer, earth_winds)
AMOUNTS = (lanes_answer, run_total_titled, amounts_from_start, prepare_covers_the_windows)
ORACLES = {
    "hrrr-lambert-winds": WINDS, "nam-lambert-winds": WINDS, "hrrr-ak-polar-winds": WINDS,
    "rrfs-a-rotated-winds": WINDS, "sref-mean-212": WINDS + (titled("SREF", "Mean"),),
    "nbm-windows-f013": AMOUNTS, "nbm-windows-f036": AMOUNTS, "gefs-3h-then-6h-f252": AMOUNTS,
    "nam-3h-buckets-f007": AMOUNTS, "nbm-pop-6h": (lanes_answer, titled("6-h", "0.254 mm")),
    "aifs-archive": (lanes_answer, titled("member 0"), same_as_grib_twin, archive_values),
    "aifs-open-data": (lanes_answer,), "gfs-subset-of-prepared": (lanes_answer,),
    "rrfs-a-cut-heavy": (lanes_answer,),
    "rrfs-a-global-grid-first": (lanes_answer, same_maps_as("rrfs-a-cut-heavy")),
    "rrfs-a-west-grid-first": (lanes_answer, same_maps_as("rrfs-a-cut-heavy")),
    **{name: (lanes_answer, titled("1-h QPF F005-F006", products=("total_qpf",)))
       for name in ("hrrr-lambert-cut", "hrrr-ak-polar-cut", "rrfs-a-rotated-cut")},
}


# --- Cells ------------------------------------------------------------------------------------

# The faults seen on the code this sweep was written against: (row, lane,
# state) -> what goes wrong, a strict xfail naming it. Every one is mended
# (the warm winds unturned, the subset of a prepared set, prepare-data's
# windows, the cut's identity, the run total's title, the series' buckets,
# the archive's moisture and member); a fault found later goes here until
# it is mended.
FAULTS = {}


def row_lanes(row):
    lanes = [lane for lane in ("direct", "derived", "windowed") if row.maps.get(lane)]
    return lanes + (["series", "store"] if row.variables else []) + ["prepare"]


def cells():
    out = []
    for name, row in ROWS.items():
        for lane in row_lanes(row):
            for state in STATES:
                reason = FAULTS.get((name, lane, state))
                marks = [pytest.mark.xfail(strict=True, reason=reason)] if reason else []
                out.append(pytest.param(name, lane, state, marks=marks, id=f"{name}-{lane}-{state}"))
    return out


@pytest.mark.parametrize("name,lane,state", cells())
def test_each_cache_state_draws_and_reads_what_cold_does(sweep, name, lane, state):
    row = ROWS[name]
    states = sweep(name)
    cell = Cell(row, lane, state, states, sweep)
    problems = [] if state == "cold" else differences(row, lane, states["cold"], states[state])
    for oracle in ORACLES[name]:
        problems += oracle(cell)
    assert not problems, "\n".join(problems)
