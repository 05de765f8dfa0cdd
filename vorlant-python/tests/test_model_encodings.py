"""Each family of archives as it writes its files, through every lane: files
written by ecCodes from the GFS example (encoded_files.py), served from a
loopback archive under the catalogue's path with the archive's own
inventory, and every product the catalogue lists for the model rendered.
Each is drawn with the file's values in the displayed unit or blocked
naming a real cause, and the model files are downloaded by the ranges
their inventory gives:

- NCEP: the GFS example with a wgrib2-style `.idx`;
- HRRR-like Lambert with grid-relative winds: its maps equal those of the
  same winds given earth-relative, and its point series reports them
  earth-relative;
- ECMWF open data (centre ecmf, ecCodes' own parameter encodings, CCSDS, a
  JSON-lines `.index`): its maps equal those of an NCEP-encoded twin of the
  same values, its point series gives ecCodes' values in the displayed
  unit, and a parameter removed from the index is not drawn.
"""

import json
import pathlib
import re

import numpy as np
import pytest
from PIL import Image

import encoded_files as ef
from conftest import GFS_PATH, Archive, run_python

WIDTH, HEIGHT = 640, 480
ECMWF_PATH = "forecasts/20110110/12z/ifs/0p25/oper/20110110120000-120h-oper-fc.grib2"
HRRR_SFC = f"hrrr.20110110/conus/hrrr.t12z.wrfsfcf{ef.HRRR_HOUR:02d}.grib2"
HRRR_PRS = f"hrrr.20110110/conus/hrrr.t12z.wrfprsf{ef.HRRR_HOUR:02d}.grib2"

CATALOGUE = r"""
import json, sys, vorlant
c = json.loads(vorlant.agent_capabilities_json())
(m,) = [m for m in c["models"] if m["id"] == sys.argv[1]]
print(json.dumps(m["direct_recipes"] + m["light_derived_recipes"] + m["windowed_products"]))
"""

RUN = r"""
import json, sys, vorlant
a = json.loads(sys.argv[1])
run = {"model": a["model"], "date": "20110110", "cycle": 12, "source": a["source"], "cache_dir": a["cache"]}
out = {"render": json.loads(vorlant.render_maps_json(json.dumps(dict(
    run, forecast_hour=a["hour"], products=a["products"], domains=[a["domain"]], out_dir=a["out"],
    width=a["width"], height=a["height"]))))}
if a.get("points"):
    out["series"] = [json.loads(vorlant.sample_point_timeseries_json(json.dumps(dict(
        run, lat=lat, lon=lon, forecast_hours=[a["hour"]], variables=a["variables"])))) for lat, lon in a["points"]]
    lat, lon = a["points"][0]
    store = json.loads(vorlant.warm_point_timeseries_store_json(json.dumps(dict(
        run, bounds=[lon - 10.0, lon + 10.0, lat - 10.0, lat + 10.0], forecast_hours=[a["hour"]],
        variables=a["variables"]))))
    out["store"] = json.loads(vorlant.sample_point_timeseries_store_json(json.dumps(dict(
        store_id=store["store_id"], lat=lat, lon=lon, forecast_hours=[a["hour"]]))))
if a.get("prepare"):
    out["prepare"] = json.loads(vorlant.prepare_model_data_json(json.dumps(dict(
        run, forecast_hours=[a["hour"]], products=a["prepare"]))))
print(json.dumps(out))
"""


def catalogue_products(model):
    r = run_python(CATALOGUE, args=[model])
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def serve_and_run(root, files, env=None, **args):
    """files: {path: (bytes, inventory or None)} under root; the lanes run
    against it (with `env` set). Returns (outputs, the archive's request log)."""
    root = pathlib.Path(root)
    for path, (data, index) in files.items():
        ef.write(root / "archive", path, data, index)
    archive = Archive(root / "archive", root)
    try:
        args = dict(args, cache=str(root / "cache"), out=str(root / "out"), width=WIDTH, height=HEIGHT)
        r = run_python(RUN, env=archive.env(VORLANT_ECMWF_OPEN_DATA_BASE_URL=archive.base, **(env or {})),
                       args=[json.dumps(args)], timeout=900)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout), archive.requests()
    finally:
        archive.close()


def pixels(path):
    with Image.open(path) as image:
        return np.asarray(image.convert("RGBA"))


def outcomes(render):
    """product -> ("drawn", RGBA pixels) or ("blocked", reason), over the three lanes."""
    (domain,) = render["domains"]
    out = {}
    for lane in ("direct", "derived"):
        for r in (domain[lane] or {}).get("recipes", []):
            out[r["recipe_slug"]] = ("drawn", pixels(r["output_path"]))
        for b in (domain[lane] or {}).get("blockers", []):
            out[b["recipe_slug"]] = ("blocked", b["reason"])
    windowed = domain["windowed"] or {}
    for p in windowed.get("products", []):
        out[p["product"]] = ("drawn", pixels(p["output_path"]))
    for b in windowed.get("blockers", []):
        out[b["product"]] = ("blocked", b["reason"])
    return out


def windowed_name(slug):
    """The windowed report's name of a windowed product slug (qpf_total -> QpfTotal)."""
    return "".join(part.capitalize() for part in slug.split("_"))


def by_slug(result, products):
    got = outcomes(result)
    out = {}
    for p in products:
        out[p] = got.get(p, got.get(windowed_name(p)))
    return out


def ranges_of(header):
    m = re.fullmatch(r"bytes=(.*)", header)
    assert m, header
    return [tuple(int(x) if x else None for x in part.split("-")) for part in m.group(1).split(",")]


def assert_ranged_by(requests, path, boundaries, size):
    """Every GET of the GRIB2 file asked for byte ranges, each from the start
    of a message of the inventory to the end of one (boundaries: the offsets
    at which the inventory's messages start, and the file's size)."""
    gets = [r for r in requests if r["m"] == "GET" and r["p"] == "/" + path]
    assert gets, "the model file was never fetched"
    starts, ends = set(boundaries), {b - 1 for b in list(boundaries) + [size]} - {-1}
    for r in gets:
        assert r["range"], f"a whole-file download of {path}"
        for start, end in ranges_of(r["range"]):
            if (start, end) == (0, 0):
                continue  # the download client's probe of the first byte
            assert start in starts, (start, r["range"])
            assert end is None or end in ends or end == size - 1, (end, r["range"])


# --- ECMWF open data --------------------------------------------------------------------------

ECMWF_POINTS = [(42.5, -87.5)]  # a grid point near Chicago
ECMWF_VARIABLES = ["precip_accum_mm", "temperature_2m_c", "mslp_hpa", "wind_u_10m_ms"]


@pytest.fixture(scope="module")
def ecmwf(tmp_path_factory):
    entries = ef.ecmwf_messages()
    twin = [(p, lt, lv, ef.ncep_twin(m)) for p, lt, lv, m in entries]
    products = catalogue_products("ecmwf-open-data")
    root = tmp_path_factory.mktemp("ecmwf")
    common = dict(model="ecmwf-open-data", source="ecmwf", hour=120, domain="conus", products=products)
    data = b"".join(m for *_, m in entries)
    ours, log = serve_and_run(root / "ecmwf", {ECMWF_PATH: (data, ("index", ef.ecmwf_index(entries)))},
                              points=ECMWF_POINTS, variables=ECMWF_VARIABLES, prepare=["total_qpf"], **common)
    theirs, _ = serve_and_run(root / "twin", {ECMWF_PATH: (b"".join(m for *_, m in twin),
                                                           ("index", ef.ecmwf_index(twin)))}, **common)
    # The index without the tp line, the file unchanged: the other lines' offsets stand.
    index = "".join(line + "\n" for line in ef.ecmwf_index(entries).splitlines() if '"param": "tp"' not in line)
    removed, _ = serve_and_run(root / "removed", {ECMWF_PATH: (data, ("index", index))}, model="ecmwf-open-data",
                               source="ecmwf", hour=120, domain="conus", products=["total_qpf", "2m_temperature"],
                               prepare=["total_qpf"])
    return dict(entries=entries, products=products, ours=ours, log=log, theirs=theirs, removed=removed, data=data)


def test_ecmwf_maps_equal_those_of_its_ncep_twin(ecmwf):
    ours, theirs = by_slug(ecmwf["ours"]["render"], ecmwf["products"]), by_slug(ecmwf["theirs"]["render"],
                                                                               ecmwf["products"])
    for product in ecmwf["products"]:
        assert ours[product] is not None, product
        assert ours[product][0] == theirs[product][0], (product, ours[product][1] if ours[product][0] == "blocked"
                                                        else theirs[product][1])
        if ours[product][0] == "drawn":
            differ = int(np.count_nonzero(np.any(ours[product][1] != theirs[product][1], axis=-1)))
            assert differ == 0, (product, f"{differ} pixels differ")
    # The two the catalogue lists and the centre's encodings hid.
    for product in ("total_qpf", "precipitable_water"):
        assert ours[product][0] == "drawn", (product, ours[product][1])


def test_ecmwf_blockers_name_what_the_file_lacks(ecmwf):
    # The file holds 2t, 2d, 10u, 10v, msl, sp, tcwv, tp, lsm and gh, t, u,
    # v, r on eight levels (encoded_files.ECMWF_*): nothing else is there.
    lacking = {"2m_relative_humidity": "relative_humidity_2m_agl",
               "2m_relative_humidity_10m_winds": "relative_humidity_2m_agl",
               "visibility": "visibility_surface", "10m_wind_gusts": "wind_gust_10m_agl",
               "cloud_cover": "total_cloud_cover", "low_cloud_cover": "low_cloud_cover",
               "middle_cloud_cover": "middle_cloud_cover", "high_cloud_cover": "high_cloud_cover",
               "cloud_cover_levels": "cloud_cover"}
    ours = by_slug(ecmwf["ours"]["render"], ecmwf["products"])
    for product, (kind, value) in ours.items():
        if kind == "drawn":
            continue
        assert product in lacking, (product, value)
        assert lacking[product] in value, (product, value)


def test_ecmwf_point_values_are_eccodes_values_in_the_displayed_unit(ecmwf):
    entries = {(p, lv): m for p, _, lv, m in ecmwf["entries"]}
    lat, lon = ECMWF_POINTS[0]
    # ecCodes reads tp in metres of water: 1000 mm each.
    expected = {"precip_accum_mm": ef.value_at(entries[("tp", None)], lat, lon) * 1000.0,
                "temperature_2m_c": ef.value_at(entries[("2t", None)], lat, lon) - 273.15,
                "mslp_hpa": ef.value_at(entries[("msl", None)], lat, lon) / 100.0,
                "wind_u_10m_ms": ef.value_at(entries[("10u", None)], lat, lon)}
    for report in (ecmwf["ours"]["series"][0], ecmwf["ours"]["store"]):
        (hour,) = report["hours"]
        for slug, value in expected.items():
            assert hour["values"][slug] == pytest.approx(value, rel=1e-5, abs=1e-4), (slug, hour["values"])


def test_ecmwf_files_are_fetched_by_the_ranges_of_their_index(ecmwf):
    offsets, pos = [], 0
    for *_, m in ecmwf["entries"]:
        offsets.append(pos)
        pos += len(m)
    assert_ranged_by(ecmwf["log"], ECMWF_PATH, offsets, len(ecmwf["data"]))


def test_a_parameter_removed_from_the_index_is_not_drawn(ecmwf):
    got = by_slug(ecmwf["removed"]["render"], ["total_qpf", "2m_temperature"])
    assert got["2m_temperature"][0] == "drawn"
    # The map's fetch group took 2 m temperature alone: the file fetched holds no precipitation.
    assert got["total_qpf"] == ("blocked", "missing GRIB message for filled selector total_precipitation_surface")
    # Prepare-data of the map alone: its index lists no message of it.
    prepared = ecmwf["removed"]["prepare"]
    assert not prepared["ok"] and prepared["prepared_count"] == 0, prepared
    assert "lists no message the request asks for (APCP:surface)" in prepared["errors"][0]["error"]
    # With the line in the index, prepare-data warms it.
    assert ecmwf["ours"]["prepare"]["ok"] and ecmwf["ours"]["prepare"]["fatal_error_count"] == 0


AIFS_PATH = "forecasts/20110110/12z/aifs-single/0p25/oper/20110110120000-120h-oper-fc.grib2"


def test_aifs_open_data_reads_as_ecmwf_writes_it(ecmwf, tmp_path):
    # The same file where the AIFS open-data feed keeps its hour: AIFS's
    # own list of products, each drawn or blocked by what the file lacks.
    products = catalogue_products("aifs")
    entries = ecmwf["entries"]
    out, log = serve_and_run(tmp_path, {AIFS_PATH: (ecmwf["data"], ("index", ef.ecmwf_index(entries)))},
                             model="aifs", source="ecmwf", hour=120, domain="conus", products=products)
    # AIFS's list also has the local archives' 700 and 850 hPa dew points, which the
    # open-data file does not carry.
    lacking = {"2m_relative_humidity": "relative_humidity_2m_agl",
               "2m_relative_humidity_10m_winds": "relative_humidity_2m_agl", "cloud_cover": "total_cloud_cover",
               "700mb_dewpoint_height_winds": "dewpoint_700hpa", "850mb_dewpoint_height_winds": "dewpoint_850hpa"}
    got = by_slug(out["render"], products)
    for product, (kind, value) in got.items():
        if product in lacking:
            assert kind == "blocked" and lacking[product] in value, (product, value if kind == "blocked" else "")
        else:
            assert kind == "drawn", (product, value)
    assert got["total_qpf"][0] == got["precipitable_water"][0] == "drawn"
    offsets, pos = [], 0
    for *_, m in entries:
        offsets.append(pos)
        pos += len(m)
    assert_ranged_by(log, AIFS_PATH, offsets, len(ecmwf["data"]))


# --- NCEP with a wgrib2-style .idx --------------------------------------------------------------

# What the GFS example lacks (grib_ls of the file): no 2 m dew point, no
# visibility; and the archive holds hour 120 alone (the 114-120 h bucket),
# so the run total lacks the window before it.
NCEP_BLOCKED = {"2m_dewpoint": "dewpoint_2m_agl", "2m_dewpoint_10m_winds": "dewpoint_2m_agl",
                "visibility": "visibility_surface", "qpf_total": "window F000-F114 is missing"}


@pytest.fixture(scope="module")
def ncep(tmp_path_factory):
    products = catalogue_products("gfs")
    data = ef.GFS_FILE.read_bytes()
    root = tmp_path_factory.mktemp("ncep")
    target = ef.write(root / "archive", GFS_PATH, data, None)
    idx = ef.wgrib2_idx(target)
    out, log = serve_and_run(root, {GFS_PATH: (data, ("idx", idx))}, model="gfs", source="aws", hour=120,
                             domain="conus", products=products)
    return dict(products=products, out=out, log=log, idx=idx, size=len(data))


def test_ncep_products_are_drawn_or_blocked_by_what_the_file_lacks(ncep):
    got = by_slug(ncep["out"]["render"], ncep["products"])
    for product, (kind, value) in got.items():
        if product in NCEP_BLOCKED:
            assert kind == "blocked" and NCEP_BLOCKED[product] in value, (product, value if kind == "blocked" else "")
        else:
            assert kind == "drawn", (product, value)


def test_ncep_files_are_fetched_by_the_ranges_of_their_idx(ncep):
    offsets = sorted({int(line.split(":")[1]) for line in ncep["idx"].splitlines()})
    assert_ranged_by(ncep["log"], GFS_PATH, offsets, ncep["size"])


# The mean sea level pressures the chooser reads (WMO's pressure at mean sea
# level, NCEP's MSLET and MSLMA), each written by ecCodes before the
# example's PRMSL, 15 hPa higher: the first in the file is drawn, and its
# value (ecCodes') given by the point series and store, fetched by the
# ranges of the .idx (AWS) as from the whole file (NOMADS). Before, the
# ranged fetches asked for PRMSL, MSLMA and MSLET alone and read PRMSL where
# the whole file gave the pressure at mean sea level.
@pytest.mark.parametrize("number", [0, 192, 198], ids=["PRES", "MSLET", "MSLMA"])
def test_mean_sea_level_pressures_are_drawn_alike_by_ranges_and_whole(number, tmp_path):
    messages = ef.gfs_messages()
    at = ef.find(messages, "prmsl", 101, 0)
    plain = b"".join(messages)
    other = ef.edited(messages[at], {"localTablesVersion": 1, "parameterNumber": number}, values=lambda v: v + 1500)
    data = b"".join(messages[:at] + [other] + messages[at:])
    target = ef.write(tmp_path / "scratch", GFS_PATH, data, None)
    assert ef.wgrib2_idx(target).count(":mean sea level:") == 2
    point = (40.0, -100.0)
    maps = {}
    for name, source, file in (("plain", "aws", plain), ("ranges", "aws", data), ("whole", "nomads", data)):
        served = ef.write(tmp_path / "scratch" / name, GFS_PATH, file, None)
        index = ("idx", ef.wgrib2_idx(served)) if source == "aws" else None
        path = GFS_PATH if source == "aws" else "pub/data/nccf/com/gfs/prod/" + GFS_PATH
        out, _ = serve_and_run(tmp_path / name, {path: (file, index)}, model="gfs", source=source, hour=120,
                               domain="conus", products=["mslp_10m_winds"], points=[point], variables=["mslp_hpa"])
        kind, value = outcomes(out["render"])["mslp_10m_winds"]
        assert kind == "drawn", (name, value)
        maps[name] = value
        truth = ef.value_at(messages[at] if name == "plain" else other, *point) / 100.0
        for report in (out["series"][0], out["store"]):
            (hour,) = report["hours"]
            assert hour["values"]["mslp_hpa"] == pytest.approx(truth, rel=1e-6), (name, hour["values"])
    # Below the header, which names the source.
    body = {name: image[60:] for name, image in maps.items()}
    assert np.array_equal(body["ranges"], body["whole"])
    assert not np.array_equal(body["ranges"], body["plain"])


# --- HRRR-like Lambert with grid-relative winds -------------------------------------------------

# Seattle, Boston, Denver: where the grid's y axis is turned furthest from
# north, either way, and near the projection's centre line.
HRRR_POINTS = [(47.61, -122.33), (42.36, -71.06), (39.74, -104.99)]
HRRR_VARIABLES = ["wind_u_10m_ms", "wind_v_10m_ms", "wind_direction_10m_deg", "wind_speed_10m_ms"]
# The maps whose winds a turn of their components would change: barbs and
# the shaded speed, helicity, shear. (Temperature advection on a projected
# grid differences along the grid's axes, which grid components suit: with
# earth-relative components on such a grid its twin would be the wrong one.)
HRRR_WIND_PRODUCTS = ["2m_temperature_10m_winds", "500mb_height_winds", "850mb_temperature_height_winds",
                      "srh_0_1km", "bulk_shear_0_6km"]


@pytest.fixture(scope="module")
def hrrr(tmp_path_factory):
    root = tmp_path_factory.mktemp("hrrr")
    runs = {}
    for name, relative in (("grid", True), ("earth", False)):
        files = ef.hrrr_files(grid_relative=relative)
        served = {}
        for path, product in ((HRRR_SFC, "sfc"), (HRRR_PRS, "prs")):
            target = ef.write(root / name / "scratch", path, files[product], None)
            served[path] = (files[product], ("idx", ef.wgrib2_idx(target)))
        # Without streamlines: integrated from seed to seed, they carry a
        # last-bit difference of the components across the whole map.
        runs[name] = serve_and_run(root / name, served, model="hrrr", source="aws", hour=ef.HRRR_HOUR,
                                   domain="conus", products=HRRR_WIND_PRODUCTS, points=HRRR_POINTS,
                                   variables=HRRR_VARIABLES, env={"VORLANT_WIND_STREAMLINES": "0"})
    return runs


def test_hrrr_grid_relative_winds_draw_the_earth_relative_maps(hrrr):
    grid, earth = by_slug(hrrr["grid"][0]["render"], HRRR_WIND_PRODUCTS), by_slug(hrrr["earth"][0]["render"],
                                                                                  HRRR_WIND_PRODUCTS)
    for product in HRRR_WIND_PRODUCTS:
        assert grid[product][0] == earth[product][0] == "drawn", (product, grid[product], earth[product])
        # The components are turned in double precision on either side of
        # the IEEE-packed file: a barb's edge may shade a level or eight
        # differently, a contour's a pixel or two more (one 10 000th of the
        # map at most); a wrong turn moves thousands.
        step = np.abs(grid[product][1].astype(int) - earth[product][1].astype(int)).max(axis=-1)
        assert int(np.count_nonzero(step > 8)) <= WIDTH * HEIGHT // 10000, (product, int(np.count_nonzero(step > 8)))


def test_hrrr_point_winds_are_earth_relative(hrrr):
    for ours, truth in zip(hrrr["grid"][0]["series"], hrrr["earth"][0]["series"]):
        (got,), (want,) = ours["hours"], truth["hours"]
        for slug in HRRR_VARIABLES:
            assert got["values"][slug] == pytest.approx(want["values"][slug], abs=0.05), (slug, got, want)
