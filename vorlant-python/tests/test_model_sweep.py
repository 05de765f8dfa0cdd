"""The model sweep: for every model of the catalogue, a small file written by
ecCodes as that model's archive writes it (model_sweep_files.py), served on
loopback under the paths the model's fetches name with a wgrib2-style
`.idx` (ECMWF's models: a JSON-lines `.index`), and every product the
capabilities list for the model rendered through the direct, derived and
windowed lanes. Each product is drawn, or blocked naming a real cause: a
parameter the model's files do not carry, or a known gap whose mend is
under way (then the row holds the current reason, and flips when it lands).
The capabilities promise no map that always blocks: a product a model's
files can never draw is not listed for it."""

import json
import pathlib
import re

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
    "nbm": (12, 6, "lcc_ncep", "deterministic", {"wind": "speed_direction"}),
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
print(vorlant.render_maps_json(json.dumps(request)))
"""


@pytest.fixture(scope="module")
def catalogue():
    r = run_python(CATALOGUE)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_the_sweep_covers_every_model_of_the_catalogue(catalogue):
    assert sorted(set(catalogue) - {"derived_wrf"}) == sorted([*MODELS, *ECMWF, "wrf"])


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


def render(archive, root, model, cycle, hour, products):
    args = dict(model=model, source=SOURCES.get(model), date=DATE, cycle=cycle, hour=hour,
                products=products, domain="conus",
                cache=str(root / "cache"), out=str(root / "out"), width=WIDTH, height=HEIGHT)
    bases = {f"VORLANT_{name}_BASE_URL": archive.base for name in
             ("GEFS_AWS", "RAP_AWS", "NAM_AWS", "NBM_AWS", "RRFS_AWS", "HRRR_AZURE", "ECMWF_OPEN_DATA", "GDEX")}
    r = run_python(RUN, env=archive.env(**bases), args=[json.dumps(args)], timeout=900)
    assert r.returncode == 0, r.stderr
    got = outcomes(json.loads(r.stdout))
    out = {p: got.get(p, got.get(windowed_name(p))) for p in products}
    return dict(out, unlisted=sorted(set(got) - set(out) - {windowed_name(p) for p in products}))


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


def serve_model(tmp_path, model, products):
    """Renders the model's products from files written where its fetches
    look, the paths learnt from the requests of the runs before (a run asks
    the next file only when it has the one before)."""
    if model in ECMWF:
        cycle, hour, grid, kind, carries = 12, ECMWF[model], None, None, None
    elif model == "wrf":
        cycle, hour, grid, kind, carries = 12, 0, "wrf", None, None
    else:
        cycle, hour, grid, kind, carries = MODELS[model]
    fields = mf.example_fields()
    root = tmp_path / model
    (root / "archive").mkdir(parents=True)
    served = set()
    for attempt in range(4):
        (root / f"run{attempt}").mkdir()
        archive = Archive(root / "archive", root / f"run{attempt}")
        try:
            got = render(archive, root / f"run{attempt}", model, cycle, hour, products)
            wanted = missing_paths(archive, served)
        finally:
            archive.close()
        if not wanted:
            return got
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
    return got


# What blocks, and why: each row names a real cause, found in the reason.
#
# Fields the sweep's files do not hold: the native convective and smoke
# fields of the HRRR family (REFC, REFD at 1 km, MXUPHL, simulated
# brightness temperature, MASSDEN and COLMD, none in the GFS example), and
# what ECMWF's open-data files do not carry (as test_model_encodings).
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
# Gaps with their current text: the rows flip when they are mended. NBM's
# probability of precipitation is chosen by its own rule (template 4.9),
# which the sweep's deterministic file lacks.
EXPECTED = {
    "rrfs-a": dict(NATIVE, **COARSE),
    "hrrr": dict(NATIVE, **SMOKE_IR, **COARSE, **HOUR_6, **NATIVE_MAX),
    "hrrr-ak": dict(NATIVE, **SMOKE_IR, **COARSE),
    "rrfs-public": dict(NATIVE, **COARSE),
    "rrfs-firewx": dict(NATIVE, **COARSE),
    "refs": dict({p: "lists no message the request asks for" for p in NATIVE}, **COARSE),
    "aifs": dict(ECMWF_LACKS, **{f"{l}mb_dewpoint_height_winds": f"missing GRIB message for filled selector dewpoint_{l}hpa"
                                 for l in (700, 850)}),
    "ecmwf-open-data": OPEN_DATA_LACKS,
    "nbm": dict(COARSE, probability_of_precipitation="missing GRIB message for filled selector "
                "probability_of_precipitation_surface (set aside: its product (template 4.8) is not the probability "
                "of more than 0.254 over 12 or 6 h asked for)"),
}
for _model in ("hiresw", "nam", "rap", "sref", "rtma", "urma"):
    EXPECTED[_model] = dict(COARSE)


# HREF lists no product (its generic maps are refused for it, and its own
# href_mean_/href_sprd_/href_prob_ recipes are not listed): its maps draw only
# when asked for by name. The row flips when HREF's products are listed.
HREF_UNLISTED = pytest.mark.xfail(strict=True, reason="HREF lists no product (direct_recipes: [])")


@pytest.mark.parametrize("model", [pytest.param(m, marks=HREF_UNLISTED) if m == "href" else m
                                   for m in sorted([*MODELS, *ECMWF])])
def test_every_listed_product_draws_or_names_a_real_cause(catalogue, tmp_path, model):
    products = catalogue[model]
    assert products, f"{model} lists no product"
    got = serve_model(tmp_path, model, products)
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
    got = serve_model(tmp_path, "wrf", catalogue["wrf"])
    reasons = {p: got[p] for p in catalogue["wrf"]}
    print("SWEEP " + json.dumps({"wrf": dict(reasons, unlisted=got["unlisted"])}))
    assert set(catalogue["derived_wrf"]) <= set(reasons)
    wrong = {p: v for p, v in reasons.items()
             if v is None or v[0] != "blocked" or "wrf error: WRF NetCDF input is not supported by this build" not in v[1]
             or "GRIB" in v[1]}
    assert not wrong, json.dumps(wrong, indent=1)
