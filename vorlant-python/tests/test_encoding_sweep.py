"""The encoding sweep through every lane: GFS example files stored in the
packings, fills and scanning orders of grib_variants.py, served one after
another by one loopback archive at the same run and hour (so that maps differ
only by the data), and run through the direct,
derived and windowed maps, the point series, the point store and
prepare-data followed by a render from its warmed cache with the archive
refusing every request.

Every axis value reaches every lane: a sub-grid of variants (each packing
once, with the fills and scanning orders spread over them) beside the
scanning order 0x00 of each, whose maps every other order must equal pixel
for pixel on all four channels; the constant fields of every packing draw
the maps of the IEEE-packed constant. The point values equal what ecCodes
decodes at the reported grid point (g2c where grib_variants.py says why).
The full cross product runs at decode level (vorlant-products'
encoding_sweep_test.cpp). Files no decoder can read are refused by every
lane with a text naming why."""

import datetime
import json
import multiprocessing
import os
import shutil
import subprocess
import sys

import eccodes as ec
import numpy as np
import pytest
from PIL import Image

import grib_times
from conftest import FIXTURES, GFS_FILE, REPO, Archive, run_python

sys.path.insert(0, str(REPO / "libs/tarnwell/tests/fixtures"))
import grib_variants as gv  # noqa: E402

HOUR = 6
PATH = f"gfs.20110110/12/atmos/gfs.t12z.pgrb2.0p25.f{HOUR:03d}"
DIRECT, DERIVED, WINDOWED = ["2m_temperature"], ["apparent_temperature_2m", "lapse_rate_700_500"], ["qpf_total"]
# The fields the files keep: those of the surface bundle and of the point
# variables, and temperature, humidity, winds and height on the isobaric
# levels LEVELS (the pressure bundle).
SURFACE = [("sp", "surface", 0), ("orog", "surface", 0), ("2t", "heightAboveGround", 2),
           ("2sh", "heightAboveGround", 2), ("2r", "heightAboveGround", 2), ("10u", "heightAboveGround", 10),
           ("10v", "heightAboveGround", 10), ("prmsl", "meanSea", 0), ("tp", "surface", 0)]
LEVELS = (1000, 925, 850, 700, 500, 300, 250)

# packing -> (fill, scanning order) of the sub-grid: every packing once, each
# fill four times, each scanning order but 0x00 at least once (0x00 is every
# variant's reference).
SUB_GRID = {
    "simple": ("values", 0x20), "complex": ("bitmap", 0x40), "spatial1": ("constant", 0x80),
    "spatial2": ("values", 0xC0), "ieee": ("bitmap", 0x10), "ccsds": ("constant", 0x20),
    "jpeg": ("constant", 0x40), "png8": ("bitmap", 0x80), "png12": ("values", 0x10),
    "png14": ("bitmap", 0x20), "png16": ("constant", 0x40), "png24": ("values", 0x80),
}
# In the bitmap's block, by the date line, near the pole, elsewhere.
POINTS = [(35.2, -97.4), (0.0, 179.9), (-89.0, 10.0), (-33.9, 151.2)]
BOX = [-110.0, -80.0, 25.0, 45.0]
# Inside BOX: the store refuses a point outside its bounds.
STORE_POINTS = [(30.0, -95.0), (42.5, -100.0), (38.9, -82.0)]
SERIES_VARIABLES = ["temperature_2m_c", "relative_humidity_2m_pct", "wind_u_10m_ms", "wind_v_10m_ms",
                    "precip_accum_mm", "mslp_hpa"]
# variable -> (shortName, typeOfLevel, level) of its field, and the unit conversion of the report
SOURCES = {"temperature_2m_c": (("2t", "heightAboveGround", 2), lambda k: k - 273.15),
           "relative_humidity_2m_pct": (("2r", "heightAboveGround", 2), lambda x: x),
           "wind_u_10m_ms": (("10u", "heightAboveGround", 10), lambda x: x),
           "wind_v_10m_ms": (("10v", "heightAboveGround", 10), lambda x: x),
           "precip_accum_mm": (("tp", "surface", 0), lambda x: x),
           "mslp_hpa": (("prmsl", "meanSea", 0), lambda pa: pa / 100.0)}


def source_fields():
    """The example's fields that the lanes read (SURFACE, and on LEVELS),
    as hour 6 of their run (the 114-120 h accumulation becomes the 0-6 h
    one): ecCodes handles, in file order, and their keys."""
    moved = grib_times.moved(GFS_FILE.read_bytes(), valid=datetime.timedelta(hours=HOUR - 120))
    handles, keys = [], []
    ec.codes_grib_multi_support_on()
    at = 0
    while (start := moved.find(b"GRIB", at)) >= 0:
        end = start + int.from_bytes(moved[start + 8:start + 16], "big")
        at = end
        for h in _fields_of(moved[start:end]):
            key = (ec.codes_get(h, "shortName"), ec.codes_get(h, "typeOfLevel"), ec.codes_get(h, "level"))
            kept = key in SURFACE or (key[1] == "isobaricInhPa" and key[2] in LEVELS
                                      and key[0] in ("t", "r", "u", "v", "gh"))
            if kept and key not in keys:
                handles.append(h)
                keys.append(key)
            else:
                ec.codes_release(h)
    ec.codes_grib_multi_support_off()
    return handles, keys


def _fields_of(message):
    """One handle per field of a message (fields sharing a message apart)."""
    import tempfile
    with tempfile.TemporaryFile() as f:
        f.write(message)
        f.seek(0)
        out = []
        while (h := ec.codes_grib_new_from_file(f)) is not None:
            out.append(ec.codes_clone(h))
            ec.codes_release(h)
        return out


class Sweep:
    """The variants (name -> expected plain-order values by key) and the
    archive that serves one of them at a time."""

    def __init__(self, root):
        self.root = root
        self.files = root / "variants"
        self.files.mkdir(parents=True)
        self.handles, self.keys = source_fields()
        self.expected = {}
        first = self.handles[0]
        self.lat = ec.codes_get_array(first, "latitudes")
        self.lon = ec.codes_get_array(first, "longitudes")

    def add_all(self, variants):
        """Writes the variants (name, packing, fill, scanning order) side by
        side, one process a processor (forked: each has the source handles)."""
        with multiprocessing.get_context("fork").Pool(min(4, os.cpu_count() or 1)) as pool:
            for name, expected in pool.starmap(self._write, variants):
                self.expected[name] = expected

    def _write(self, name, packing, fill, scan):
        data, expected = b"", {}
        for h, key in zip(self.handles, self.keys):
            message, values = gv.variant(h, packing, fill, scan)
            data += message
            expected[key] = values
        self._serve(name, data)
        return name, expected

    def add_refused(self, name, data):
        self._serve(name, data)

    def _serve(self, name, data):
        target = self.files / f"{name}.grib2"
        target.write_bytes(data)
        idx = subprocess.run([sys.executable, str(FIXTURES / "make_idx.py"), str(target)], check=True,
                             capture_output=True, text=True).stdout
        target.with_suffix(".idx").write_text(idx)

    def serve(self, name):
        """The archive's file of the run and hour becomes variant `name`."""
        target = self.root / "archive" / PATH
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(self.files / f"{name}.grib2", target)
        shutil.copyfile(self.files / f"{name}.idx", str(target) + ".idx")

    def plain_index(self, lat, lon):
        d = (self.lat - lat) ** 2 + ((self.lon - lon % 360.0 + 180.0) % 360.0 - 180.0) ** 2
        k = int(np.argmin(d))
        assert d[k] < 1e-8, (lat, lon)
        return k


def variant_name(packing, fill, scan):
    return f"{packing}_{fill}_scan{scan:02X}"


@pytest.fixture(scope="module")
def sweep(tmp_path_factory):
    root = tmp_path_factory.mktemp("sweep")
    s = Sweep(root)
    names = set()
    for packing, (fill, scan) in SUB_GRID.items():
        for sc in (0x00, scan):
            names.add((packing, fill, sc))
    names.add(("ieee", "constant", 0x00))
    s.add_all([(variant_name(*v), *v) for v in sorted(names)])
    s.refused = {f"refuse_{kind}": why for kind, why in gv.REFUSALS.items()}
    for kind in gv.REFUSALS:
        s.add_refused(f"refuse_{kind}", b"".join(gv.refused(h, kind) for h in s.handles))
    s.server = Archive(root / "archive", root, lifetime=1800)
    s.work = root
    yield s
    s.server.close()


LANES = r"""
import json, sys, vorlant
req = json.loads(sys.argv[1])
out = {"render": json.loads(vorlant.render_maps_json(json.dumps(req["render"])))}
out["series"] = [json.loads(vorlant.sample_point_timeseries_json(json.dumps(dict(req["series"], lat=lat, lon=lon))))
                 for lat, lon in req["points"]]
try:
    out["warm"] = json.loads(vorlant.warm_point_timeseries_store_json(json.dumps(req["store"])))
    out["store"] = [json.loads(vorlant.sample_point_timeseries_store_json(json.dumps(
        {"store_id": out["warm"]["store_id"], "lat": lat, "lon": lon, "forecast_hours": req["store"]["forecast_hours"]})))
        for lat, lon in req["store_points"]]
except RuntimeError as e:
    out["warm_error"] = str(e)
out["prepare"] = json.loads(vorlant.prepare_model_data_json(json.dumps(req["prepare"])))
print(json.dumps(out))
"""

# The render from a cache prepare-data warmed, with the archive refusing
# every request.
FROM_CACHE = "import sys, vorlant; print(vorlant.render_maps_json(sys.argv[1]))"


def run_lanes(sweep, name, tmp_path):
    sweep.serve(name)
    base = {"model": "gfs", "date": "20110110", "cycle": 12, "source": "aws"}
    cache = tmp_path / name / "cache"
    prepared = tmp_path / name / "prepared"
    request = {
        "render": dict(base, forecast_hour=HOUR, products=DIRECT + DERIVED + WINDOWED, domains=["conus"],
                       out_dir=str(tmp_path / name / "maps"), cache_dir=str(cache), width=640, height=480),
        "series": dict(base, forecast_hours=[HOUR], variables=SERIES_VARIABLES, cache_dir=str(cache)),
        "points": POINTS,
        "store": dict(base, forecast_hours=[HOUR], variables=SERIES_VARIABLES, bounds=BOX, cache_dir=str(cache)),
        "store_points": STORE_POINTS,
        "prepare": dict(base, forecast_hour=HOUR, products=DIRECT, cache_dir=str(prepared)),
    }
    env = sweep.server.env()
    r = run_python(LANES, env=env, args=[json.dumps(request)], timeout=600)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    # From prepare-data's cache, with every request to the archive refused.
    sweep.server.set_script({f"/{PATH}": ["status:404"], f"/{PATH}.idx": ["status:404"]})
    try:
        again = dict(request["render"], products=DIRECT, out_dir=str(tmp_path / name / "maps_prepared"),
                     cache_dir=str(prepared))
        r = run_python(FROM_CACHE, env=env, args=[json.dumps(again)], timeout=600)
    finally:
        sweep.server.set_script({})
    assert r.returncode == 0, r.stderr
    out["from_prepared"] = json.loads(r.stdout)
    return out


def maps_of(render):
    """product -> RGBA pixels, over the three lanes of the one domain; and
    the blockers' reasons by lane."""
    (domain,) = render["domains"]
    images, blockers = {}, {}
    for lane in ("direct", "derived", "windowed"):
        report = domain[lane] or {}
        for drawn in report.get("recipes", report.get("products", [])):
            slug = drawn.get("recipe_slug", drawn.get("product"))
            with Image.open(drawn["output_path"]) as image:
                images[slug] = np.asarray(image.convert("RGBA"))
        blockers[lane] = [b.get("reason", "") for b in report.get("blockers", [])]
    return images, blockers


def expected_point(sweep, name, variable, grid_point):
    """The value ecCodes decodes at the grid point, in the report's unit, and
    the difference a 32-bit float of the field allows; None where missing."""
    key, convert = SOURCES[variable]
    raw = sweep.expected[name][key][sweep.plain_index(grid_point["lat_deg"], grid_point["lon_deg"])]
    if np.isnan(raw):
        return None, 0.0
    return convert(raw), abs(convert(raw * (1 + 1e-6)) - convert(raw)) + 1e-9


def check_points(sweep, name, hours, what):
    # Rows north to south, columns west to east from the westernmost point
    # (longitudes in (-180, 180]).
    rows = sorted(set(sweep.lat.tolist()), reverse=True)
    columns = sorted(set(np.where(sweep.lon > 180.0, sweep.lon - 360.0, sweep.lon).tolist()))
    for hour in hours:
        assert hour["forecast_hour"] == HOUR
        p = hour["grid_point"]
        assert (p["j"], p["i"]) == (rows.index(p["lat_deg"]), columns.index(p["lon_deg"])), (what, p)
        assert p["grid_index"] == p["j"] * len(columns) + p["i"], (what, p)
        for variable in SERIES_VARIABLES:
            want, tolerance = expected_point(sweep, name, variable, hour["grid_point"])
            got = hour["values"][variable]
            if want is None:
                assert got is None, (what, variable, got)
            else:
                assert got == pytest.approx(want, rel=0, abs=tolerance), (what, variable, hour["grid_point"])


@pytest.fixture(scope="module")
def runs(sweep, tmp_path_factory):
    """Every variant's lanes, run once."""
    out = {}
    tmp = tmp_path_factory.mktemp("runs")
    for name in list(sweep.expected) + list(sweep.refused):
        out[name] = run_lanes(sweep, name, tmp)
    return out


@pytest.mark.parametrize("packing", list(SUB_GRID))
def test_every_lane_draws_and_samples_each_encoding_as_ecCodes_reads_it(sweep, runs, packing):
    fill, scan = SUB_GRID[packing]
    # Before: column-major files (0x20) drew their columns as rows, 12- and
    # 14-bit PNG images read an octet a sample, constants came out 10^D too small.
    plain, name = variant_name(packing, fill, 0x00), variant_name(packing, fill, scan)
    for run_name in (plain, name):
        out = runs[run_name]
        images, blockers = maps_of(out["render"])
        assert blockers == {"direct": [], "derived": [], "windowed": []}, (run_name, blockers)
        assert sorted(images) == sorted(DIRECT + DERIVED + ["QpfTotal"]), run_name
        for series in out["series"]:
            # The example has no 2 m dew point, and no variable asked for
            # needs one (the humidity comes from RH): before, its missing
            # message was a blocker all the same.
            assert series.get("blockers", []) == [], (run_name, series.get("blockers"))
            check_points(sweep, run_name, series["hours"], f"{run_name} series")
        assert "warm_error" not in out, out.get("warm_error")
        assert out["warm"].get("blockers", []) == [], out["warm"].get("blockers")
        for sample in out["store"]:
            check_points(sweep, run_name, sample["hours"], f"{run_name} store")
        assert out["prepare"]["ok"] and out["prepare"]["error_count"] == 0, out["prepare"]
        prepared_images, prepared_blockers = maps_of(out["from_prepared"])
        assert prepared_blockers["direct"] == [], prepared_blockers
        # The warmed cache draws the map the archive's bytes draw.
        assert np.array_equal(prepared_images[DIRECT[0]], images[DIRECT[0]]), run_name
    reference, _ = maps_of(runs[plain]["render"])
    drawn, _ = maps_of(runs[name]["render"])
    for product, pixels in reference.items():
        assert drawn[product].shape == pixels.shape, product
        differ = int(np.any(drawn[product] != pixels, axis=2).sum())
        assert differ == 0, f"{name} {product}: {differ} pixels differ from scanning order 0x00"


def test_constant_fields_draw_the_same_maps_in_every_packing(runs):
    # Before: a constant packed in no bits decoded as R x 10^-D under
    # simple, JPEG, CCSDS and PNG packing, and the complex packing g2c writes.
    reference, _ = maps_of(runs[variant_name("ieee", "constant", 0x00)]["render"])
    for packing, (fill, scan) in SUB_GRID.items():
        if fill != "constant":
            continue
        for name in (variant_name(packing, fill, 0x00), variant_name(packing, fill, scan)):
            drawn, _ = maps_of(runs[name]["render"])
            for product, pixels in reference.items():
                differ = int(np.any(drawn[product] != pixels, axis=2).sum())
                assert differ == 0, f"{name} {product}: {differ} pixels differ from the IEEE constant"


@pytest.mark.parametrize("name", [f"refuse_{kind}" for kind in gv.REFUSALS])
def test_every_lane_refuses_what_it_cannot_decode_naming_why(sweep, runs, name):
    why = sweep.refused[name]
    out = runs[name]
    images, blockers = maps_of(out["render"])
    assert images == {}, name
    for lane in ("direct", "derived", "windowed"):
        assert blockers[lane] and all(why in b for b in blockers[lane]), (lane, blockers[lane])
    for series in out["series"]:
        assert any(why in b["reason"] for b in series.get("blockers", [])), series.get("blockers")
        assert all(v is None for h in series["hours"] for v in h["values"].values())
    warmed = out.get("warm_error", "") + json.dumps(out.get("warm", {}).get("blockers", []))
    assert why in warmed, warmed
    _, prepared_blockers = maps_of(out["from_prepared"])
    assert prepared_blockers["direct"] and all(why in b for b in prepared_blockers["direct"]), prepared_blockers
