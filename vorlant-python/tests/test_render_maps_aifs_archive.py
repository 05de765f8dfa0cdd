"""Render-maps offline from a local AIFS archive: VORLANT_EARTH2_ARCHIVE at a
1-degree tree written at test time by the archive reader's fixture script
(netCDF4), once as NetCDF-4 and once as classic NetCDF. No forecast hour is
asked, so the archive's default lead is drawn: for 2024-03-01 00z the tree
holds lead006.nc and an empty lead012.nc, and the smallest lead, 6, wins."""

import hashlib
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

from conftest import REPO, run_cli, run_python

FIXTURE_SCRIPT = REPO / "vorlant-io/tests/fixtures/make_archive_fixtures.py"
RENDER = "import sys, vorlant; print(vorlant.render_maps_json(sys.argv[1]))"
DIRECT = ["500mb_height_winds", "2m_temperature", "mslp_10m_winds"]
DOMAINS = ["global", "conus"]
WIDTH, HEIGHT = 480, 360


@pytest.fixture(scope="module")
def trees(tmp_path_factory):
    out = tmp_path_factory.mktemp("aifs_archive")
    subprocess.run([sys.executable, str(FIXTURE_SCRIPT), str(out), "--render"], check=True, timeout=300)
    return out / "tree"


def render(root, out, **extra):
    request = {"model": "aifs", "source": "earth2-archive", "date": "20240301", "cycle": 0,
               "products": DIRECT, "domains": DOMAINS, "out_dir": str(out / "maps"),
               "cache_dir": str(out / "cache"), "width": WIDTH, "height": HEIGHT}
    request.update(extra)
    request = {k: v for k, v in request.items() if v is not None}
    env = {k: v for k, v in os.environ.items() if k not in ("VORLANT_EARTH2_ARCHIVE", "VORLANT_AIFS_INFERENCE_ARCHIVE")}
    env["VORLANT_EARTH2_ARCHIVE"] = str(root)
    r = run_python(RENDER, env=env, args=[json.dumps(request)], timeout=300)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_maps_from_both_archive_formats_at_the_default_lead(trees, tmp_path):
    hashes = {}
    for form in ("nc4", "classic"):
        root = trees / form
        out = tmp_path / form
        lead_url = (root / "aifs" / "20240301T00Z" / "lead006.nc").as_uri()
        doc = render(root, out)
        assert (doc["forecast_hour"], doc["source"], doc["model"]) == (6, "Earth2Archive", "Aifs")
        assert [d["domain"]["slug"] for d in doc["domains"]] == DOMAINS
        for domain in doc["domains"]:
            slug = domain["domain"]["slug"]
            direct = domain["direct"]
            assert (direct["forecast_hour"], direct["blockers"]) == (6, []), direct["blockers"]
            # One input: the archive's lead file, named by the local root.
            (fetch,) = direct["fetches"]
            assert fetch["input_fetch"]["resolved_url"] == lead_url
            assert fetch["input_fetch"]["request"]["forecast_hour"] == 6
            assert [r["recipe_slug"] for r in direct["recipes"]] == DIRECT
            for recipe in direct["recipes"]:
                path = pathlib.Path(recipe["output_path"])
                assert path == out / "maps" / slug / f"vorlant_aifs_20240301_0z_f006_{slug}_{recipe['recipe_slug']}.png"
                assert recipe["resolved_url"] == lead_url
                data = path.read_bytes()
                assert recipe["content_identity"] == {"bytes_len": len(data),
                                                      "sha256": hashlib.sha256(data).hexdigest()}
                with Image.open(path) as image:
                    assert (image.format, image.size) == ("PNG", (WIDTH, HEIGHT))
                    # A drawn field, not a blank or flat canvas.
                    assert len(image.convert("RGB").getcolors(maxcolors=1 << 20)) > 200, path
                hashes.setdefault((slug, recipe["recipe_slug"]), {})[form] = recipe["content_identity"]["sha256"]
            assert domain["summary"]["direct_rendered_count"] == 3
            manifest = json.loads(pathlib.Path(domain["publication_manifest_path"]).read_text())
            assert manifest["state"] == "complete"
            assert [(a["artifact_key"], a["state"]) for a in manifest["artifacts"]] == [
                (f"direct:{p}", "complete") for p in DIRECT]
    # Both files hold the same float32 values on the same grid: the maps are
    # the same image bytes, and every map differs from the others.
    assert len(hashes) == len(DOMAINS) * len(DIRECT)
    assert all(h["nc4"] == h["classic"] for h in hashes.values()), hashes
    assert len({h["nc4"] for h in hashes.values()}) == len(hashes)


def test_a_cycle_without_files_is_blocked_by_the_missing_lead_file(trees, tmp_path):
    """No lead for 06z: the default lead is 0, and the map is blocked by the
    archive's missing-file text; nothing is drawn."""
    root = trees / "classic"
    doc = render(root, tmp_path, cycle=6, products=["2m_temperature"], domains=["conus"])
    (domain,) = doc["domains"]
    assert doc["forecast_hour"] == 0
    assert domain["direct"]["recipes"] == []
    assert domain["direct"]["blockers"][0] == {
        "recipe_slug": "2m_temperature",
        "reason": "direct fetch failed for canonical family 'oper' from Earth2Archive: earth2 archive error: "
                  f"archive file is missing: {root}/aifs/20240301T06Z/lead000.nc"}
    assert domain["summary"]["output_count"] == 0
    assert not list((tmp_path / "maps").glob("*/*.png"))


def test_boxes_wider_than_180_degrees_draw_the_field(trees, tmp_path):
    """A free box going round from 35 E to 33 E (358 degrees, across the date
    line) filled the whole frame with one colour (the plate carrée map was
    sampled as Robinson); it draws the field as a box below 180 degrees
    does. So does a box of 340 degrees that does not cross the date line."""
    root = trees / "nc4"
    for slug, bounds in [("round_the_world", [35, 33, 20, 70]), ("almost_round", [-170, 170, 20, 70]),
                         ("across_the_date_line", [150, -150, 20, 70])]:
        doc = render(root, tmp_path / slug, products=["2m_temperature"], domains=None, domain=slug, bounds=bounds)
        (domain,) = doc["domains"]
        (recipe,) = domain["direct"]["recipes"]
        with Image.open(recipe["output_path"]) as image:
            rgba = image.convert("RGBA")
            colours = rgba.getcolors(maxcolors=1 << 20)
            pixels = WIDTH * HEIGHT
        # A temperature field from pole to equator in many colours; no
        # colour but the white margins covers a fifth of the map.
        assert len(colours) > 500, slug
        top = sorted(colours, reverse=True)
        assert all(count < pixels / 5 for count, colour in top if colour != (255, 255, 255, 255)), (slug, top[:3])


SERIES = "import sys, vorlant; print(vorlant.sample_point_timeseries_json(sys.argv[1]))"


def series(root, tmp_path, lat, lon, hours, variables):
    request = {"model": "aifs", "source": "earth2-archive", "date": "20240301", "cycle": 0, "lat": lat, "lon": lon,
               "forecast_hours": hours, "variables": variables, "cache_dir": str(tmp_path / "series-cache")}
    env = {k: v for k, v in os.environ.items() if k not in ("VORLANT_EARTH2_ARCHIVE", "VORLANT_AIFS_INFERENCE_ARCHIVE")}
    env["VORLANT_EARTH2_ARCHIVE"] = str(root)
    r = run_python(SERIES, env=env, args=[json.dumps(request)], timeout=300)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def drawn(doc):
    """slug -> (title, sha256 of the map) of one domain's direct maps, the lane's blockers empty."""
    (domain,) = doc["domains"]
    assert domain["direct"]["blockers"] == [], domain["direct"]["blockers"]
    return {r["recipe_slug"]: (r["title"], r["content_identity"]["sha256"]) for r in domain["direct"]["recipes"]}


@pytest.mark.parametrize("kind", ["packed", "filled"])
def test_packed_and_filled_archives_draw_what_netcdf4_reads(trees, tmp_path, kind):
    """t2m stored as int16 codes of 0.1 K, or with its northern third at
    _FillValue -9999: each container draws the map of its twin, a plain
    float32 file of netCDF4's masked and unpacked read (NaN where masked).
    Before, the classic file was drawn from the codes (2985 as kelvin) or
    the fill (-9999 K), and the NetCDF-4 file was refused."""
    maps = {}
    for form in ("nc4", "classic"):
        for name, root in ((form, trees.parent / kind / form), (f"twin-{form}", trees.parent / kind / "twin" / form)):
            doc = render(root, tmp_path / name, products=["2m_temperature"], domains=["global"], forecast_hour=12)
            maps[name] = drawn(doc)["2m_temperature"]
    assert len({sha for _, sha in maps.values()}) == 1, maps
    # The point series reads the same values: netCDF4's, in deg C; a filled
    # point is missing, not -9999 K.
    import netCDF4

    lead = trees.parent / kind / "twin" / "nc4" / "aifs" / "20240301T00Z" / "lead012.nc"
    with netCDF4.Dataset(lead) as ds:
        lat, lon, t2m = ds["lat"][:], ds["lon"][:], ds["t2m"][:]
    for plat, plon in ((20.0, 10.0), (60.0, -100.0)):
        j, i = int(abs(lat - plat).argmin()), int(abs(((lon - plon + 180) % 360) - 180).argmin())
        want = None if np.ma.is_masked(t2m[j, i]) or np.isnan(t2m[j, i]) else float(t2m[j, i]) - 273.15
        for form in ("nc4", "classic"):
            report = series(trees.parent / kind / form, tmp_path / f"s-{form}-{plat}", plat, plon, [12],
                            ["temperature_2m_c"])
            (hour,) = report["hours"]
            got = hour["values"].get("temperature_2m_c")
            if want is None:
                assert got is None, (kind, form, plat, got)
            else:
                assert got == pytest.approx(want, abs=1e-3), (kind, form, plat, got, want)


def test_the_archive_six_hour_amount_is_titled_and_labelled_by_its_window(trees, tmp_path):
    """tp06 is the six hours ending at the lead: "Total QPF" at lead 6 only
    (its window starts with the run), "6-h QPF F006-F012" at 12. The
    series accumulates from the run's start: lead 12's amount is tp06 of
    leads 6 and 12, labelled by its window. Before, every lead was titled
    "Total QPF"; then the series read each lead's six hours ("6-h
    Precipitation F006-F012", "Precipitation over F000-F006, F006-F012")."""
    import netCDF4

    root = trees.parent / "packed" / "classic"
    titles = {}
    for lead in (6, 12, 48):
        doc = render(root, tmp_path / f"f{lead}", products=["total_qpf"], domains=["global"], forecast_hour=lead)
        titles[lead] = drawn(doc)["total_qpf"][0]
    assert titles == {6: "Total QPF", 12: "6-h QPF F006-F012", 48: "6-h QPF F042-F048"}
    sixes = {}
    for lead in (6, 12):
        with netCDF4.Dataset(root / "aifs" / "20240301T00Z" / f"lead{lead:03d}.nc") as ds:
            lat, lon = ds["lat"][:], ds["lon"][:]
            j, i = int(abs(lat).argmin()), int(abs(((lon + 180) % 360) - 180).argmin())
            sixes[lead] = float(ds["tp06"][j, i])
    for hours, tag in (([12], "one"), ([6, 12], "two")):
        report = series(root, tmp_path / tag, 0.0, 0.0, hours, ["precip_accum_mm"])
        (variable,) = report["variables"]
        assert variable["label"] == "Accumulated Precipitation F000-F012"
        got = {h["forecast_hour"]: h["values"]["precip_accum_mm"] for h in report["hours"]}
        assert got[12] == pytest.approx(sixes[6] + sixes[12], abs=1e-3), got
        if 6 in got:
            assert got[6] == pytest.approx(sixes[6], abs=1e-3)
        assert report["blockers"] == [], report["blockers"]


# --- Wind maps of an ensemble statistic --------------------------------------------------------

# Maps with winds (a wind-speed fill with barbs, a fill with barbs, height
# contours with barbs) beside one without.
WIND_MAPS = ["mslp_10m_winds", "500mb_height_winds", "2m_temperature_10m_winds", "850mb_rh_height_winds"]
NO_WIND = "the {} of wind components over members is no wind; ask for the mean or a member"
ENSEMBLE_CASES = [  # (selector, the words of a statistic that is no wind, or None: the wind maps draw)
    ({"selector": "statistic", "stat": "min"}, "minimum"),
    ({"selector": "statistic", "stat": "max"}, "maximum"),
    ({"selector": "statistic", "stat": "p10"}, "10th percentile"),
    ({"selector": "statistic", "stat": "p50"}, "median"),
    ({"selector": "statistic", "stat": "p90"}, "90th percentile"),
    ({"selector": "statistic", "stat": "mean"}, None),
    ({"selector": "statistic", "stat": "std"}, None),
    ({"selector": "member", "member_index": 2}, None),
]


@pytest.fixture(scope="module")
def members(tmp_path_factory):
    """A three-member lead file (member k is member 0 plus k)."""
    import test_cache_state_sweep as sw

    root = tmp_path_factory.mktemp("aifs_members")
    sw.aifs_archive(root)
    return root, {"date": sw.DATE, "cycle": sw.CYCLE, "forecast_hour": sw.AIFS_LEAD}


@pytest.mark.parametrize("ensemble,words", ENSEMBLE_CASES, ids=lambda c: c if isinstance(c, str) else None)
def test_wind_maps_of_a_statistic_that_is_no_wind_are_blocked_naming_it(members, tmp_path, ensemble, words):
    # The minimum and maximum drew the pressure or height under the wind
    # speed's knot scale and failed inside the renderer ('colour scale in
    # "kt" cannot colour field ... in "hPa"'), or drew the fill titled
    # "... / 10m Winds" without its winds; the percentiles drew barbs and
    # speeds made of each component's percentile, which no member has.
    root, run = members
    doc = render(root, tmp_path, products=WIND_MAPS + ["2m_temperature"], domains=["conus"], ensemble=ensemble, **run)
    (domain,) = doc["domains"]
    direct = domain["direct"]
    drawn = [r["recipe_slug"] for r in direct["recipes"]]
    if words is None:
        assert (drawn, direct["blockers"]) == (WIND_MAPS + ["2m_temperature"], [])
        return
    assert drawn == ["2m_temperature"]
    assert direct["blockers"] == [{"recipe_slug": p, "reason": f"{p}: {NO_WIND.format(words)}"} for p in WIND_MAPS]


def test_the_command_line_blocks_a_wind_map_of_the_maximum_with_the_same_text(members, tmp_path):
    root, run = members
    env = {k: v for k, v in os.environ.items() if k not in ("VORLANT_EARTH2_ARCHIVE", "VORLANT_AIFS_INFERENCE_ARCHIVE")}
    env["VORLANT_EARTH2_ARCHIVE"] = str(root)
    r = run_cli("render-maps", "--model", "aifs", "--source", "earth2-archive", "--date", run["date"],
                "--cycle", str(run["cycle"]), "--forecast-hour", str(run["forecast_hour"]), "--stat", "max",
                "--product", "mslp_10m_winds,2m_temperature", "--domain", "conus", "--width", "320", "--height", "240",
                "--out-dir", str(tmp_path / "maps"), "--cache-dir", str(tmp_path / "cache"), env=env)
    assert r.returncode == 1, r.stderr
    doc = json.loads(r.stdout)
    (domain,) = doc["domains"]
    assert [r["recipe_slug"] for r in domain["direct"]["recipes"]] == ["2m_temperature"]
    reason = f"mslp_10m_winds: {NO_WIND.format('maximum')}"
    assert domain["direct"]["blockers"] == [{"recipe_slug": "mslp_10m_winds", "reason": reason}]
    assert f"vorlant: conus: direct mslp_10m_winds not drawn: {reason}" in r.stderr.splitlines(), r.stderr


def test_a_wind_map_of_the_maximum_is_blocked_once_when_its_file_is_missing_too(members, tmp_path):
    # The statistic is the request's fault whatever the archive holds: the
    # map is blocked by it alone, the map without winds by the missing file.
    root, run = members
    doc = render(root, tmp_path, products=["mslp_10m_winds", "2m_temperature"], domains=["conus"],
                 ensemble={"selector": "statistic", "stat": "max"}, **dict(run, cycle=run["cycle"] - 6))
    (domain,) = doc["domains"]
    blockers = {b["recipe_slug"]: b["reason"] for b in domain["direct"]["blockers"]}
    assert len(domain["direct"]["blockers"]) == 2, domain["direct"]["blockers"]
    assert blockers["mslp_10m_winds"] == f"mslp_10m_winds: {NO_WIND.format('maximum')}"
    assert "archive file is missing" in blockers["2m_temperature"], blockers
