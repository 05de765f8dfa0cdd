"""The model sweep: for every model of the catalogue, a small file written by
ecCodes as that model's archive writes it (model_sweep_files.py), served on
loopback under the paths the model's fetches name with a wgrib2-style
`.idx` (ECMWF's models: a JSON-lines `.index`), and every product the
capabilities list for the model rendered through the direct, derived and
windowed lanes. Each product is drawn, or blocked naming a real cause: a
parameter the model's files do not carry, or a known gap whose mend is
under way (then the row holds the current reason, and flips when it lands).
The capabilities promise no map that always blocks: a product a model's
files can never draw is not listed for it.

What was drawn is then held against ecCodes reading the same files: the
decoded fields the direct maps drew from (the field records of the cache),
the inputs the derived and windowed lanes decoded (their decode records),
and the point series at a grid point in its units; and the titles name the
window and the ensemble product the file holds. The maps themselves expose
no values (their reports give titles and paths): the records are where a
lane keeps the numbers it draws."""

import dataclasses
import json
import pathlib
import re

import eccodes as ec
import numpy as np
import pytest

import encoded_files as ef
import model_sweep_files as mf
from conftest import Archive, run_python

WIDTH, HEIGHT = 320, 240
DATE = "20110110"

# model: (cycle, forecast hour, grid, ensemble product of its default
# files, what its files carry). Published projections and products:
# HRRR and the RRFS Lambert grids tangent at 38.5 N; NCEP's CONUS grids
# (RAP 130, NAM 218, HiResW, HREF, SREF 212, the NDFD of RTMA, URMA and
# NBM) tangent at 25 N; HRRR-Alaska polar stereographic; RRFS-A's rotated
# latitude/longitude grid; the global models on latitude/longitude.
UV = {"mslp": True, "wind": "uv"}
MODELS = {
    "hrrr": (12, 6, "lcc_hrrr", "deterministic", UV),
    "hrrr-ak": (12, 6, "polar_ak", "deterministic", UV),
    "gfs": (12, 6, "global", "deterministic", UV),
    "gdas": (12, 6, "global", "deterministic", UV),
    "gefs": (12, 6, "global", "member", UV),
    "aigfs": (12, 6, "global", "deterministic", UV),
    "aigefs": (12, 6, "global", "mean", UV),
    "hgefs": (12, 6, "global", "mean", UV),
    "rap": (12, 6, "lcc_ncep", "deterministic", UV),
    "nam": (12, 6, "lcc_ncep", "deterministic", UV),
    "hiresw": (12, 6, "lcc_ncep", "deterministic", UV),
    "href": (12, 6, "lcc_ncep", "mean", UV),
    "sref": (9, 6, "lcc_ncep", "mean", UV),
    # The analyses and the blend carry no mean-sea-level pressure; the
    # blend gives its winds as speed and direction.
    "rtma": (12, 0, "lcc_ncep", "deterministic", {"wind": "uv"}),
    "urma": (12, 0, "lcc_ncep", "deterministic", {"wind": "uv"}),
    "nbm": (12, 12, "lcc_ncep", "deterministic", {"wind": "speed_direction", "probabilities": True}),
    "rrfs-a": (12, 6, "rotated_na", "deterministic", UV),
    "rrfs-public": (12, 6, "lcc_hrrr", "deterministic", UV),
    "refs": (12, 6, "lcc_hrrr", "mean", UV),
    "rrfs-firewx": (12, 6, "lcc_hrrr", "deterministic", UV),
}
# ECMWF's models from the open-data feed (AIFS's local archives are the
# archive tests' own).
ECMWF = {"ecmwf-open-data": 6, "aifs": 6}
# Sources named where the model's default is another archive.
SOURCES = {"wrf": "gdex", "ecmwf-open-data": "ecmwf", "aifs": "ecmwf", "rrfs-a": "aws", "rrfs-public": "aws", "rrfs-firewx": "aws",
           "refs": "aws"}

CATALOGUE = r"""
import json, vorlant
c = json.loads(vorlant.agent_capabilities_json())
out = {m["id"]: m["direct_recipes"] + m["derived_recipes"] + m["windowed_products"] for m in c["models"]}
out["derived_wrf"] = [m["derived_recipes"] for m in c["models"] if m["id"] == "wrf"][0]
out["lanes"] = {m["id"]: {"direct": m["direct_recipes"], "derived": m["derived_recipes"],
                          "windowed": m["windowed_products"]} for m in c["models"]}
print(json.dumps(out))
"""

RUN = r"""
import json, sys, vorlant
a = json.loads(sys.argv[1])
request = {"model": a["model"], "date": a["date"], "cycle": a["cycle"], "cache_dir": a["cache"],
           "forecast_hour": a["hour"], "products": a["products"], "domains": [a["domain"]], "out_dir": a["out"],
           "width": a["width"], "height": a["height"]}
if a["source"]:
    request["source"] = a["source"]
out = {"render": json.loads(vorlant.render_maps_json(json.dumps(request)))}
# The point series at a grid point of the file, in the same run.
series = {"model": a["model"], "date": a["date"], "cycle": a["cycle"], "cache_dir": a["cache"] + "-series",
          "lat": a["point"][0], "lon": a["point"][1], "forecast_hours": [a["hour"]], "variables": a["variables"]}
if a["source"]:
    series["source"] = a["source"]
try:
    out["series"] = json.loads(vorlant.sample_point_timeseries_json(json.dumps(series)))
except Exception as e:
    out["series"] = {"error": str(e)}
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def catalogue():
    r = run_python(CATALOGUE)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_the_sweep_covers_every_model_of_the_catalogue(catalogue):
    assert sorted(set(catalogue) - {"derived_wrf", "lanes"}) == sorted([*MODELS, *ECMWF, "wrf"])


def outcomes(doc):
    """product -> ("drawn", its title, or its map's path where the lane's
    report gives no title) or ("blocked", reason), over the lanes."""
    (domain,) = doc["domains"]
    out = {}
    for lane in ("direct", "derived", "heavy_derived"):
        for r in (domain.get(lane) or {}).get("recipes", []):
            out[r["recipe_slug"]] = ("drawn", r.get("title") or drawn_map(r))
        for b in (domain.get(lane) or {}).get("blockers", []):
            out[b["recipe_slug"]] = ("blocked", b["reason"])
    windowed = domain["windowed"] or {}
    for p in windowed.get("products", []):
        out[p["product"]] = ("drawn", p.get("title") or drawn_map(p))
    for b in windowed.get("blockers", []):
        out[b["product"]] = ("blocked", b["reason"])
    return out


def drawn_map(entry):
    """The map of a report entry when it is a PNG on disk."""
    path = pathlib.Path(entry.get("output_path") or "")
    return str(path) if path.is_file() and path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" else None


def windowed_name(slug):
    """The windowed report's name of a product slug: qpf_6h -> Qpf6h,
    2m_temp_0_24h_max -> Temp2m0to24hMax, 10m_wind_1h_max -> Wind10m1hMax,
    uh_2to5km_3h_max -> Uh25km3h."""
    if m := re.fullmatch(r"(2m|10m)_([a-z]+)_(\d+)_(\d+)h_([a-z]+)", slug):
        return f"{m[2].capitalize()}{m[1]}{m[3]}to{m[4]}h{m[5].capitalize()}"
    if m := re.fullmatch(r"10m_wind_(1h|run)_max", slug):
        return f"Wind10m{m[1].capitalize()}Max"
    if m := re.fullmatch(r"uh_2to5km_(1h|3h|run)_max", slug):
        return "Uh25km" + ("RunMax" if m[1] == "run" else m[1])
    return "".join(part.capitalize() for part in slug.split("_"))


def render(archive, root, model, cycle, hour, products, point):
    """(product -> outcome, with "unlisted": the report's entries of no
    product asked for; the point series' report)."""
    args = dict(model=model, source=SOURCES.get(model), date=DATE, cycle=cycle, hour=hour,
                products=products, domain="conus", point=point, variables=list(SERIES),
                cache=str(root / "cache"), out=str(root / "out"), width=WIDTH, height=HEIGHT)
    bases = {f"VORLANT_{name}_BASE_URL": archive.base for name in
             ("GEFS_AWS", "RAP_AWS", "NAM_AWS", "NBM_AWS", "RRFS_AWS", "HRRR_AZURE", "ECMWF_OPEN_DATA", "GDEX")}
    r = run_python(RUN, env=archive.env(**bases), args=[json.dumps(args)], timeout=900)
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    got = outcomes(doc["render"])
    out = {p: got.get(p, got.get(windowed_name(p))) for p in products}
    return dict(out, unlisted=sorted(set(got) - set(out) - {windowed_name(p) for p in products})), doc["series"]


def missing_paths(archive, served):
    """Model files asked for and not served (their inventories' paths name them)."""
    out = set()
    for r in archive.requests():
        path = r["p"].lstrip("/")
        for suffix in (".idx", ".index"):
            if path.endswith(suffix):
                path = path[:-len(suffix)]
                if suffix == ".index":
                    path += ".grib2"
        if path not in served:
            out.add(path)
    return out


@dataclasses.dataclass
class Swept:
    """One model's sweep: the products' outcomes, the point series' report
    at `point`, and where the last run kept its cache and the archive its
    files (the paths served, below `archive`)."""
    outcomes: dict
    series: dict
    point: tuple
    hour: int
    run: pathlib.Path
    archive: pathlib.Path
    served: set


def series_point(grid):
    """A grid point of the model's file inside its domain (the series reads
    it as ecCodes does, with no interpolation between points)."""
    target = (61.0, -150.0) if grid == "polar_ak" else (40.0, -100.0)
    if grid not in mf.GRIDS or mf.GRIDS[grid] is None:
        return target
    lat, lon = mf.grid_points(grid)
    i = int(np.argmin((lat - target[0]) ** 2 + ((lon - target[1] + 180.0) % 360.0 - 180.0) ** 2))
    return float(lat[i]), float((lon[i] + 180.0) % 360.0 - 180.0)


def serve_model(tmp_path, model, products):
    """Renders the model's products from files written where its fetches
    look, the paths learnt from the requests of the runs before (a run asks
    the next file only when it has the one before), and samples the point
    series in the same runs."""
    if model in ECMWF:
        cycle, hour, grid, kind, carries = 12, ECMWF[model], None, None, None
    elif model == "wrf":
        cycle, hour, grid, kind, carries = 12, 0, "wrf", None, None
    else:
        cycle, hour, grid, kind, carries = MODELS[model]
    fields = mf.example_fields()
    point = series_point(grid)
    root = tmp_path / model
    (root / "archive").mkdir(parents=True)
    served = set()
    for attempt in range(4):
        (root / f"run{attempt}").mkdir()
        archive = Archive(root / "archive", root / f"run{attempt}")
        try:
            got, series = render(archive, root / f"run{attempt}", model, cycle, hour, products, point)
            wanted = missing_paths(archive, served)
        finally:
            archive.close()
        swept = Swept(got, series, point, hour, root / f"run{attempt}", root / "archive", set(served))
        if not wanted:
            return swept
        for path in sorted(wanted):
            at = mf.hour_of(path, hour)
            if grid == "wrf":
                # WRF output is NetCDF, which this build does not read: any
                # file at the path serves to reach that refusal.
                target = root / "archive" / path
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(b"CDF\x01" + bytes(28))
            elif grid is None:
                data, index = mf.ecmwf_file(at)
                ef.write(root / "archive", path, data, ("index", index))
            else:
                data = mf.model_file(grid, [at], mf.product_of(path, kind), carries, fields, cycle)
                target = ef.write(root / "archive", path, data, None)
                ef.write(root / "archive", path, data, ("idx", ef.wgrib2_idx(target)))
            served.add(path)
    return swept


@pytest.fixture(scope="module")
def swept(catalogue, tmp_path_factory):
    """model -> its Swept, each model run once for the tests of the module."""
    done = {}

    def get(model):
        if model not in done:
            done[model] = serve_model(tmp_path_factory.mktemp(model), model, catalogue[model])
        return done[model]
    return get


# What blocks, and why: each row names a real cause, found in the reason.
# Two kinds: what the sweep's small file lacks (the model's real files have
# it: a cause of the fixture), and gaps of vorlant (the model's real files
# never have it, or have it and the lane cannot read it), each said so
# below. A gap row holds the current text and flips when it is mended.
#
# Fields the sweep's files do not hold: the native convective and smoke
# fields of the HRRR family (REFC, REFD at 1 km, MXUPHL, simulated
# brightness temperature, MASSDEN and COLMD, none in the GFS example), and
# what the sweep's ECMWF open-data file does not carry (as
# test_model_encodings). ECMWF's feed has grown its parameter list over the
# years and the catalogue keeps these maps for it; a file without the field
# blocks naming the missing selector, never draws another field.
NATIVE = {
    "1km_reflectivity": "missing GRIB message for filled selector radar_reflectivity_1000m_agl",
    "composite_reflectivity": "missing GRIB message for filled selector composite_reflectivity_entire_atmosphere",
    "composite_reflectivity_uh": "missing GRIB messages for filled selector composite_reflectivity_entire_atmosphere",
    "uh_2to5km": "missing GRIB message for filled selector updraft_helicity_2000m_to_5000m_agl",
}
SMOKE_IR = {
    "simulated_ir_satellite": "missing GRIB message for filled selector simulated_infrared_brightness_temperature",
    "smoke_pm25_native": "missing GRIB message for filled selector smoke_mass_density_8m_agl",
    "smoke_column": "missing GRIB message for filled selector column_integrated_smoke_entire_atmosphere",
}
ECMWF_LACKS = {
    "2m_relative_humidity": "missing GRIB message for filled selector relative_humidity_2m_agl",
    "2m_relative_humidity_10m_winds": "missing GRIB message for filled selector relative_humidity_2m_agl",
    "cloud_cover": "missing GRIB message for filled selector total_cloud_cover_entire_atmosphere",
}
OPEN_DATA_LACKS = dict(ECMWF_LACKS, **{
    "10m_wind_gusts": "missing GRIB message for filled selector wind_gust_10m_agl",
    "low_cloud_cover": "missing GRIB message for filled selector low_cloud_cover_entire_atmosphere",
    "middle_cloud_cover": "missing GRIB message for filled selector middle_cloud_cover_entire_atmosphere",
    "high_cloud_cover": "missing GRIB message for filled selector high_cloud_cover_entire_atmosphere",
    "cloud_cover_levels": "composite component 'low_cloud_cover' missing selector low_cloud_cover_entire_atmosphere",
    "visibility": "missing GRIB message for filled selector visibility_surface",
    **{f"{p}_ecape_native_cape_ratio": f"ecmwf-open-data files carry no native {w} CAPE for the ECAPE/native CAPE ratio"
       for p, w in (("sb", "surface-based"), ("ml", "mixed-layer"), ("mu", "most-unstable"))},
})
# Panels of a few points: a composite of categorical or layered fields
# refuses a grid this coarse ("the field covers 9.5 % of the map frame").
COARSE = {"cloud_cover_levels": "of the map frame (grid spacing", "precipitation_type": "of the map frame (grid spacing"}
# Hours the run has not reached at hour 6.
HOUR_6 = {"qpf_12h": "12-h QPF requires forecast hour >= 12", "qpf_24h": "24-h QPF requires forecast hour >= 24",
          **{f"10m_wind_{w}_max": "10 m wind max requires forecast hour >= " for w in ("0_24h", "24_48h", "0_48h")},
          **{f"2m_{f}_{w}_{k}": "m surface snapshot window requires forecast hour >= "
             for f in ("temp", "rh", "dewpoint", "vpd") for w in ("0_24h", "24_48h", "0_48h")
             for k in ("max", "min", "range")}}
# HRRR's hourly maxima of updraft helicity and 10 m wind, which the sweep
# does not write either.
NATIVE_MAX = {**{f"uh_2to5km_{w}_max": "no native 2-5 km UH max fields were found in subset" for w in ("1h", "3h", "run")},
              **{f"10m_wind_{w}_max": "no native 10 m wind max fields were found in subset" for w in ("1h", "run")}}
EXPECTED = {
    "rrfs-a": dict(NATIVE, **COARSE),
    "hrrr": dict(NATIVE, **SMOKE_IR, **COARSE, **HOUR_6, **NATIVE_MAX),
    "hrrr-ak": dict(NATIVE, **SMOKE_IR, **COARSE),
    "rrfs-public": dict(NATIVE, **COARSE),
    "rrfs-firewx": dict(NATIVE, **COARSE),
    "refs": dict({p: "lists no message the request asks for" for p in NATIVE}, **COARSE),
    # The 700 and 850 hPa dew points are in AIFS's local archives and not in
    # its open-data files (a cause of the source asked for).
    "aifs": dict(ECMWF_LACKS, **{f"{l}mb_dewpoint_height_winds": f"missing GRIB message for filled selector dewpoint_{l}hpa"
                                 for l in (700, 850)}),
    "ecmwf-open-data": OPEN_DATA_LACKS,
    "nbm": dict(COARSE),
}
for _model in ("hiresw", "nam", "rap", "sref", "rtma", "urma"):
    EXPECTED[_model] = dict(COARSE)


# HREF lists its own products (its files hold nothing but them): what the
# sweep's file lacks, its 10 m wind speed (it writes the components) and
# every probability (it writes the mean's and spread's templates). Before,
# HREF listed no product and its row was held as a known gap.
EXPECTED["href"] = {p: "missing GRIB message for filled selector" for p in (
    "href_sprd_10m_wind_speed", "href_mean_10m_wind_speed",
    *(f"href_prob_uh_2to5km_above_{t}" for t in (25, 75, 150)), "href_prob_2m_temperature_below_273p15k",
    "href_prob_2m_dewpoint_above_291p48k", "href_prob_2m_dewpoint_above_294p26k",
    *(f"href_prob_pwat_above_{t}" for t in ("25mm", "37p5mm", "50mm")),
    *(f"href_prob_visibility_below_{t}m" for t in (1600, 3200, 6400)),
    *(f"href_prob_10m_wind_speed_above_{t}ms" for t in ("15p4", "20p6", "25p72")))}


SWEPT = sorted([*MODELS, *ECMWF])


@pytest.mark.parametrize("model", SWEPT)
def test_every_listed_product_draws_or_names_a_real_cause(catalogue, swept, model):
    products = catalogue[model]
    assert products, f"{model} lists no product"
    got = swept(model).outcomes
    table = {p: got[p] for p in products}
    print("SWEEP " + json.dumps({model: dict(table, unlisted=got["unlisted"])}))
    expected = EXPECTED.get(model, {})
    wrong = {}
    for product in products:
        kind, text = table[product] or ("absent", "")
        want = expected.get(product)
        if want is None and not (kind == "drawn" and text):
            wrong[product] = (kind, text)
        elif want is not None and (kind != "blocked" or want not in text):
            wrong[product] = (kind, text, "want: " + want)
    assert not wrong, json.dumps(wrong, indent=1)
    # Every row of the table is about a product the model lists.
    assert not set(expected) - set(products) - set(HOUR_6) - set(COARSE), set(expected) - set(products)


def test_wrf_products_block_by_design(catalogue, tmp_path):
    """WRF's products are listed and block by design, every lane with the
    same cause. Before, the derived lanes read the NetCDF file as GRIB and
    blocked with "surface family GRIB had no messages"."""
    got = serve_model(tmp_path, "wrf", catalogue["wrf"]).outcomes
    reasons = {p: got[p] for p in catalogue["wrf"]}
    print("SWEEP " + json.dumps({"wrf": dict(reasons, unlisted=got["unlisted"])}))
    assert set(catalogue["derived_wrf"]) <= set(reasons)
    wrong = {p: v for p, v in reasons.items()
             if v is None or v[0] != "blocked" or "wrf error: WRF NetCDF input is not supported by this build" not in v[1]
             or "GRIB" in v[1]}
    assert not wrong, json.dumps(wrong, indent=1)


# --- Values: what the lanes drew against ecCodes reading the same files -----------------------

def served_messages(sweep, hour):
    """[(identity, values)] of every message of the files served at `hour`
    (spreads included: HREF draws them), by ecCodes: identity is
    "shortName:typeOfLevel:level:template:stepRange" with the probability's
    type and limits or the percentile where the template has them."""
    out = []
    for path in sorted(sweep.served):
        if mf.hour_of(path, sweep.hour) != hour:
            continue
        with open(sweep.archive / path, "rb") as f:
            while (h := ec.codes_grib_new_from_file(f)) is not None:
                try:
                    get = lambda k: ec.codes_get_string(h, k) if ec.codes_is_defined(h, k) else ""  # noqa: E731
                    name = ":".join(get(k) for k in ("shortName", "typeOfLevel", "level",
                                                     "productDefinitionTemplateNumber", "stepRange"))
                    if get("productDefinitionTemplateNumber") == "9":
                        name += f":prob{get('probabilityType')}:{get('scaledValueOfLowerLimit')}-" \
                                f"{get('scaledValueOfUpperLimit')}"
                    if get("productDefinitionTemplateNumber") == "10":
                        name += f":p{get('percentileValue')}"
                    out.append((name, ec.codes_get_values(h), ec.codes_get_array(h, "latitudes"),
                                ec.codes_get_array(h, "longitudes")))
                finally:
                    ec.codes_release(h)
    return out


def field_records(sweep, sizes):
    """{record name: its values} of the field loader's records the maps' run
    kept (cache/.../loaded/<selector or quantity>[_<wind frame>]_f32.bin, and
    the surface record's _f64_<layout>.bin, named here by the selector or
    quantity): the values are the record's first list of as many f32 (f64)
    as the file's grid has points, after their u64 count."""
    out = {}
    for path in sorted((sweep.run / "cache").rglob("loaded/*.bin")):
        data = path.read_bytes()
        width = 8 if re.search(r"_f64(_|$)", path.stem) else 4
        name = re.sub(r"(_(earth|grid|stated))?_f(32|64)(_.*)?$", "", path.stem)
        for n in sizes:
            at = data.find(np.uint64(n).tobytes())
            if at >= 0 and at + 8 + width * n <= len(data):
                out[name] = np.frombuffer(data, "<f4" if width == 4 else "<f8", n, at + 8).astype(float)
                break
    return out


def matches(values, messages, scale=1.0):
    """The identities of the messages holding `values` (the same numbers,
    in any order, as float32 as the record keeps them)."""
    want = np.sort(np.asarray(values, dtype=np.float32))
    return [name for name, v, *_ in messages
            if v.size == want.size and np.allclose(np.sort((v * scale).astype(np.float32)), want, rtol=2e-7, atol=0)]


# The record a product's map draws and the message of the file it must hold:
# the run total for the direct QPF, the 12-hour chance of more than
# 0.254 kg m-2 for NBM's PoP (the file holds decoys ahead of it).
def apcp_total(hour):
    """The run's total at `hour` in any accumulation template (4.8, 4.11, 4.12)."""
    return rf"tp:surface:0:(8|11|12):0-{hour}$"


RECORDS = {
    "temperature_2m_agl": lambda hour: "2t:heightAboveGround:2:",
    "dewpoint_2m_agl": lambda hour: "2d:heightAboveGround:2:",
    "relative_humidity_2m_agl": lambda hour: "2r:heightAboveGround:2:",
    "pressure_reduced_to_mean_sea_level_mean_sea_level": lambda hour: "(prmsl|msl):meanSea:0:",
    "total_precipitation_surface": lambda hour: apcp_total(hour),
    "probability_of_precipitation_surface": lambda hour: f"tp:surface:0:9:{hour - 12}-{hour}:prob1:0-254$",
}


# The product templates of what an ensemble model's titles say they drew
# (STATISTIC): a field read from another product's file is drawn under a
# title that misnames it.
TEMPLATES = {"member": ("1", "11"), "mean": ("2", "12")}
# Lanes that draw another product of the model than its default files (none
# now: SREF's direct maps read the ARW control member's file and said "SREF
# Control" while its other lanes and its series read the ensemble mean; all
# read the mean now).
LANE_PRODUCT = {}


def product_kind(model, lane):
    if model in ECMWF:
        return "deterministic"
    return LANE_PRODUCT.get((model, lane), MODELS[model][3])


def other_product(model, lane, found):
    """Whether the messages a field matched are all of another product
    than the lane's titles name."""
    kind = product_kind(model, lane)
    if kind not in TEMPLATES or not found:
        return False
    return not any(f.split(":")[3] in TEMPLATES[kind] for f in found if f.count(":") >= 4)


@pytest.mark.parametrize("model", SWEPT)
def test_drawn_fields_hold_the_files_values(swept, model):
    """Every decoded field the map lanes drew from holds the values of one
    message of the model's file (ecCodes' reading), and the fields of
    RECORDS the message the product names."""
    sweep = swept(model)
    messages = served_messages(sweep, sweep.hour)
    assert messages, f"{model}: no file served at hour {sweep.hour}"
    records = field_records(sweep, {v.size for _, v, *_ in messages})
    # ECMWF's precipitation is in metres of water, the field in kg m-2.
    report = {name: matches(values, messages) + (matches(values, messages, 1000.0) if model in ECMWF else [])
              for name, values in records.items()}
    print("RECORDS " + json.dumps({model: report}))
    wrong = {}
    for name, found in report.items():
        want = RECORDS.get(name, lambda hour: None)(sweep.hour)
        if want is not None and not any(re.match(want, f) for f in found):
            wrong[name] = dict(found=found, want=want)
        elif not found and not re.search(r"wind|^u_|^v_", name):
            wrong[name] = dict(found=[], want="a message of the file")
        elif other_product(model, "direct", found):
            wrong[name] = dict(found=found, want=f"the {STATISTIC[product_kind(model, 'direct')]} the titles name")
    assert not wrong, json.dumps(wrong, indent=1)


def decode_records(sweep, sizes):
    """{record path below the cache: [its lists of as many f64 as the grid
    has points]} of the derived and windowed lanes' decode records: the
    windows of APCP the windowed lane kept in the field loader's cache
    (loaded/precipitation_windows*), and the fields the field loader kept
    for the derived lanes' surface and pressure records
    (cache/.../loaded/*_f64_*.bin, every level of an isobaric one). Their
    winds are left to the wind sweep: they come turned into the frame the
    records take (a rotated grid's to east and north)."""
    out = {}
    cache = sweep.run / "cache"
    paths = {*cache.rglob("decoded/*.bin"), *cache.rglob("loaded/precipitation_windows*.bin")}
    paths |= {p for p in cache.rglob("loaded/*.bin") if re.search(r"_f64(_|$)", p.stem) and "wind" not in p.stem}
    for path in sorted(paths):
        data, lists = path.read_bytes(), []
        for n in sizes:
            key, at = np.uint64(n).tobytes(), 0
            while (at := data.find(key, at)) >= 0:
                if at + 8 + 8 * n <= len(data):
                    lists.append(np.frombuffer(data, "<f8", n, at + 8))
                    at += 8 + 8 * n
                else:
                    at += 8
        out[str(path.relative_to(sweep.run / "cache"))] = lists
    return out


def coordinates(values, messages):
    """Whether `values` are the latitudes or longitudes of the file's grid
    (longitudes in either range)."""
    def east(c):  # longitudes as -180 < lon <= 180
        c = np.asarray(c, dtype=float) % 360.0
        return np.where(c > 180.0, c - 360.0, c)
    for _, v, lat, lon in messages[:1]:
        for mine, theirs in ((lat, values), (east(lon), east(values))):
            if mine.size == np.size(values) and np.allclose(np.sort(mine), np.sort(theirs), atol=1e-4):
                return True
    return False


def mixing_ratios(messages):
    """[(2 m mixing ratio, relative tolerance)] the derived lanes may take
    as input (kg/kg), from ecCodes' reading of each file: of its specific
    humidity, w = q / (1 - q); where it has none (ECMWF), of its dew point at
    the surface pressure (Bolton 1980 eq. 10), to 0.1 %."""
    q = [v for name, v, *_ in messages if name.startswith("2sh:")]
    if q:
        return [(v / (1.0 - v), 1e-6) for v in q]
    fields = {name.split(":")[0]: v for name, v, *_ in messages}
    if "2d" in fields and "sp" in fields:
        td = fields["2d"] - 273.15
        e = 6.112 * np.exp(17.67 * td / (td + 243.5))
        return [(0.622 * e / (fields["sp"] / 100.0 - e), 1e-3)]
    return []


@pytest.mark.parametrize("model", SWEPT)
def test_derived_and_windowed_inputs_hold_the_files_values(catalogue, swept, model):
    """Every field the derived lanes and the windowed lane decoded holds the
    values of a message of the model's file (or its grid's coordinates),
    and the windowed precipitation holds the run's total the file gives."""
    sweep = swept(model)
    messages = served_messages(sweep, sweep.hour)
    scale = 1000.0 if model in ECMWF else 1.0
    records = decode_records(sweep, {v.size for _, v, *_ in messages})
    ratios = mixing_ratios(messages)
    report, wrong = {}, {}
    for path, lists in records.items():
        found = []
        for values in lists:
            names = matches(values, messages) or matches(values, messages, scale)
            if names:
                found.append(names[0])
            elif coordinates(values, messages):
                found.append("coordinates")
            elif any(np.allclose(np.sort(values), np.sort(w), rtol=tol, atol=0) for w, tol in ratios):
                found.append("mixing ratio at 2 m")
            elif not np.any(values):
                # The orography of a file without one: 0 m, which the
                # decode flags as missing.
                found.append("zeros")
            else:
                found.append(f"none ({np.nanmin(values):g}..{np.nanmax(values):g})")
        # Winds the file gives as speed and direction (NBM) are read as u
        # and v: the two lists of no message whose speed is the file's
        # (their turn to earth is the wind sweep's).
        lone = [i for i, f in enumerate(found) if f.startswith("none")]
        speeds = [v for name, v, *_ in messages if name.startswith(("10si:", "ws:heightAboveGround:10:"))]
        if len(lone) == 2 and speeds and np.allclose(np.sort(np.hypot(lists[lone[0]], lists[lone[1]])),
                                                     np.sort(speeds[0]), rtol=1e-5, atol=1e-5):
            found[lone[0]], found[lone[1]] = "10 m u from speed and direction", "10 m v from speed and direction"
        report[path] = found
        if [f for f in found if f.startswith("none")]:
            wrong[path] = found
        elif other_product(model, "derived", [f for f in found if ":" in f]):
            wrong[path] = dict(found=found, want=f"the {STATISTIC[product_kind(model, 'derived')]} the titles name")
        if "/loaded/precipitation_windows" in path and sweep.hour > 0 and \
                not any(re.match(apcp_total(sweep.hour), f) or f.startswith("tp:surface:0:0:") for f in found):
            wrong[path] = found
    print("DECODED " + json.dumps({model: report}))
    lists = catalogue["lanes"][model]
    if lists["derived"] or lists["windowed"]:
        assert records, f"{model}: the derived lanes kept no decode record"
    assert not wrong, json.dumps(wrong, indent=1)


# The series' variables: (the served message(s), ecCodes' value to the
# series' unit, tolerance in that unit).
def _k_to_c(v):
    return v - 273.15


SERIES = {
    "temperature_2m_c": ((("2t", "heightAboveGround", 2),), _k_to_c, 0.01),
    "dewpoint_2m_c": ((("2d", "heightAboveGround", 2),), _k_to_c, 0.01),
    "mslp_hpa": ((("prmsl", "meanSea", 0), ("msl", "meanSea", 0)), lambda v: v / 100.0, 0.01),
    "wind_speed_10m_ms": ((("10u", "heightAboveGround", 10), ("10v", "heightAboveGround", 10)),
                          lambda u, v: np.hypot(u, v), 0.02),
    "precip_accum_mm": ((("tp", "surface", 0),), None, 0.01),
}


def oracle(messages, names, lat, lon, hour, convert, ecmwf):
    """ecCodes' value at the grid point (lat, lon) of the named messages,
    converted; the run's total for precipitation (ECMWF: metres)."""
    values = []
    for short, level_type, level in names:
        prefix = f"{short}:{level_type}:{level}:"
        found = [(v, la, lo) for name, v, la, lo in messages if name.startswith(prefix)
                 and (short != "tp" or ecmwf or re.match(apcp_total(hour), name))]
        if not found:
            return None
        v, la, lo = found[0]
        i = int(np.argmin((la - lat) ** 2 + ((lo - lon + 180.0) % 360.0 - 180.0) ** 2))
        values.append(float(v[i]))
    if convert is None:
        return values[0] * (1000.0 if ecmwf else 1.0)
    return float(convert(*values))


# The point series reads a model's surface product (the catalogue's): for
# HREF that is the spread file, and a spread is no forecast of the value, so
# every variable is refused naming it rather than sampled as one.
SERIES_REFUSED = {"href": re.compile(r"\(set aside: its product \(template 4\.1?2, spread\) is not the forecast asked for\)")}


@pytest.mark.parametrize("model", SWEPT)
def test_point_series_reads_the_files_values(swept, model):
    """The point series at a grid point of the sweep's file gives ecCodes'
    value of each variable the file carries, in the series' unit."""
    sweep = swept(model)
    messages = served_messages(sweep, sweep.hour)
    report = sweep.series
    assert "error" not in report, report
    (row,) = report["hours"]
    if model in SERIES_REFUSED:
        reasons = [b["reason"] for b in report.get("blockers", [])]
        assert not [v for v in row["values"].values() if v is not None], row
        others = [r for r in reasons if not SERIES_REFUSED[model].search(r)]
        assert reasons and not others, others
        return
    got, wrong = {}, {}
    for variable, (names, convert, tol) in SERIES.items():
        options = [names] if variable != "mslp_hpa" else [names[:1], names[1:]]
        want = next((w for n in options if (w := oracle(messages, n, *sweep.point, sweep.hour, convert,
                                                         model in ECMWF)) is not None), None)
        value = row["values"].get(variable)
        got[variable] = (value, want)
        if want is None or (variable == "precip_accum_mm" and sweep.hour == 0):
            continue
        if value is None or abs(value - want) > tol:
            wrong[variable] = dict(got=value, eccodes=want, tolerance=tol,
                                   missing=[m for m in row.get("missing", []) if variable in json.dumps(m)])
    print("SERIES " + json.dumps({model: got}))
    assert not wrong, json.dumps(wrong, indent=1)


# --- Titles: what the map says it drew is what the file holds -------------------------------

# The ensemble product of a model's default files, as its titles name it.
STATISTIC = {"member": "Control", "mean": "Mean"}
HREF_STATISTIC = {"href_mean_": "Mean", "href_sprd_": "Spread"}
# Words of the title of a product drawn from the sweep's file at the hour:
# the direct QPF draws the run's total, NBM's PoP the 12-hour chance of
# more than 0.254 mm (its 6-hour chance and the decoys stand beside it).
TITLE_WORDS = {"total_qpf": ("Total QPF",), "probability_of_precipitation": ("12-h", "0.254 mm")}
# Titles that name no ensemble product though the map read the model's
# control or mean files (none now; before, the heavy-derived lane said
# "SBECAPE" where the other lanes said "GEFS Control" or "AIGEFS Mean", and
# the cloud-level composite's header named no product).
TITLE_GAPS = {}


@pytest.mark.parametrize("model", SWEPT)
def test_titles_name_the_window_and_product_the_file_holds(catalogue, swept, model):
    sweep = swept(model)
    titled = {p: v[1] for p, v in sweep.outcomes.items()
              if p != "unlisted" and v and v[0] == "drawn" and v[1] and not v[1].endswith(".png")}
    wrong = {}
    for product, title in titled.items():
        kind = product_kind(model, "direct" if product in catalogue["lanes"][model]["direct"] else "derived")
        words = TITLE_WORDS.get(product, ()) + ((STATISTIC[kind],) if kind in STATISTIC else ())
        # HREF's products each name their own file: its mean or its spread.
        if product.startswith(("href_mean_", "href_sprd_")):
            words = TITLE_WORDS.get(product, ()) + (HREF_STATISTIC[product[:10]],)
        if [w for w in words if w not in title]:
            wrong[product] = title
    print("TITLES " + json.dumps({model: wrong}))
    assert sorted(wrong) == sorted(TITLE_GAPS.get(model, [])), json.dumps(wrong, indent=1)
