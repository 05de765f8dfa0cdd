"""Render-maps resolution and product routing: the defaults, every refusal
with its text, which of several faults is reported, the windowed names and
the routing of mixed product lists, checked on the resolved plan."""

import json
import os

import pytest

import _vorlant_testhooks as hooks
from conftest import needs_date, unknown_model, unknown_source

DATE = "20240101"


def plan(**request):
    request.setdefault("date", DATE)
    return json.loads(hooks.front_door("render_maps_plan", json.dumps(request)))


def refusal(request):
    with pytest.raises(ValueError) as info:
        hooks.front_door("render_maps_plan", json.dumps(request))
    return str(info.value)


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch):
    monkeypatch.delenv("VORLANT_CACHE_DIR", raising=False)
    monkeypatch.delenv("VORLANT_EARTH2_ARCHIVE", raising=False)


def test_a_date_alone():
    assert plan() == {
        "model": "hrrr", "source": "nomads", "date_yyyymmdd": DATE, "cycle_utc": None, "forecast_hour": 0,
        "domains": ["conus"], "out_dir": "vorlant_outputs/maps", "cache_root": "vorlant_outputs/cache",
        "use_cache": True, "source_mode": "canonical", "direct": ["2m_temperature_10m_winds"], "derived": [],
        "windowed": [], "heavy": [], "overrides": {}, "surface_override": None, "pressure_override": None,
        "density": "major-and-aux", "place_labels": "major-and-aux", "ensemble": None, "width": 1400,
        "height": 1100, "allow_large_heavy_domain": False, "png_encoding": 1, "domain_jobs": None,
        "custom_poi": False}


def test_values_passed_on():
    p = plan(model=" GFS ", cycle=12, forecast_hour=120, source="aws", out="o", cache_dir="c", no_cache=True,
             use_cache=True, width=0, height=100000, allow_large_heavy_domain=True, domain_jobs=3,
             direct_product_overrides={"a": "b"}, surface_product_override="sfc", direct_recipes=["mslp_10m_winds"])
    assert (p["model"], p["source"], p["cycle_utc"], p["forecast_hour"], p["out_dir"], p["cache_root"],
            p["use_cache"], p["width"], p["height"], p["allow_large_heavy_domain"], p["domain_jobs"],
            p["overrides"], p["surface_override"], p["pressure_override"]) == (
        "gfs", "aws", 12, 120, "o", "c", False, 0, 100000, True, 3, {"a": "b"}, "sfc", None)
    assert plan(use_cache=False)["use_cache"] is False
    assert plan(no_cache=False, use_cache=True)["use_cache"] is True


# (request fields, key of the plan, expected value) or (request fields, refusal text)
CASES = [
    # Model and source
    (dict(model="nope"), f"ValueError: {unknown_model('nope')}"),
    (dict(source=" NOPE "), f"ValueError: {unknown_source('nope')}"),
    (dict(model="aifs", source="aifs-inference"), "forecast_hour", 0),
    (dict(model="aifs", forecast_hour=6), "source", "earth2-archive"),
    (dict(model="aifs"), "RuntimeError: earth2 archive error: VORLANT_EARTH2_ARCHIVE is not set"),
    # Domains
    (dict(bounds=[-100, -90, 30, 40], domains=["conus", "nope"]), "domains", ["custom"]),
    (dict(bounds=[-100, -90, 30, 40], region="My Region"), "domains", ["my_region"]),
    (dict(bounds=[-100, -90, 30, 40], region="r", domain="d"), "domains", ["d"]),
    (dict(bounds=[-100, -90, 30, 40], domain="../x"),
     "ValueError: custom domain slug '../x' must hold only lower-case letters, digits and '_'"),
    # A box named as a built-in domain drew France into oklahoma/..._oklahoma_...png: refused, naming the
    # domain's bounds (those of `vorlant list-domains`); the domain's own box passes.
    (dict(bounds=[-5.5, 10, 41, 51.5], domain="Oklahoma"),
     "ValueError: bounds are drawn under a name of their own, and 'oklahoma' names the built-in domain of bounds "
     "[-103.75, -93.5, 32.75, 38.25]: drop it to draw them as 'custom', or name them otherwise"),
    (dict(bounds=[-5.5, 10, 41, 51.5], region="fra"),
     "ValueError: bounds are drawn under a name of their own, and 'fra' names the built-in domain of bounds "
     "[-58.36939969399693, 13.404950049500496, -0.8920113231177931, 54.0936661069203]: drop it to draw them as "
     "'custom', or name them otherwise"),
    (dict(bounds=[-103.75, -93.5, 32.75, 38.25], domain="oklahoma"), "domains", ["oklahoma"]),
    (dict(bounds=[1, 2, 3]), "ValueError: bounds must be [west,east,south,north]"),
    (dict(domains=[], domain="conus"), "ValueError: domains must not be empty"),
    (dict(domains=["conus", "conus"]), "domains", ["conus", "conus"]),
    (dict(domains=["conus", "nope", "also_nope"]),
     "ValueError: unknown bounded domain 'nope'; use vorlant list-domains or pass bounds=[west,east,south,north]"),
    (dict(region="california"), "domains", ["california"]),
    (dict(region="california", domain="conus"), "domains", ["conus"]),
    # Source mode and place-label density
    (dict(source_mode="FASTEST"), "source_mode", "fastest"),
    (dict(source_mode=" fastest"), "ValueError: unsupported source_mode ' fastest'; expected canonical or fastest"),
    (dict(source_mode="Quick"), "ValueError: unsupported source_mode 'quick'; expected canonical or fastest"),
    (dict(place_label_density="Major_And_Aux"), "density", "major-and-aux"),
    (dict(place_label_density="MAJOR+AUX"), "density", "major-and-aux"),
    (dict(place_label_density="off"), "density", "none"),
    (dict(place_label_density="0"), "density", "none"),
    (dict(place_label_density="1"), "density", "major"),
    (dict(place_label_density="Full"), "density", "dense"),
    (dict(place_label_density="4"), "ValueError: unsupported place_label_density '4'; expected none, major, "
                                    "major-and-aux or full"),
    (dict(place_label_density=""), "ValueError: unsupported place_label_density ''; expected none, major, "
                                   "major-and-aux or full"),
    (dict(place_label_density=" major"), "ValueError: unsupported place_label_density ' major'; expected none, major, "
                                         "major-and-aux or full"),
    # Custom layers
    (dict(composites=[], grid_overlays=[]), "direct", ["2m_temperature_10m_winds"]),
    (dict(composites=[1]), "ValueError: custom JSON composites/grid_overlays are not implemented in vorlant v0.5.0; "
                           "use built-in direct recipes with fill/contour/isopleth layers such as 500mb_height_winds, "
                           "mslp_10m_winds, cloud_cover_levels, and precipitation_type"),
    (dict(grid_overlays=[{}]), "ValueError: custom JSON composites/grid_overlays are not implemented in vorlant "
                               "v0.5.0; use built-in direct recipes with fill/contour/isopleth layers such as "
                               "500mb_height_winds, mslp_10m_winds, cloud_cover_levels, and precipitation_type"),
    # Products
    (dict(model="gfs", products=["QPF Total"]), "windowed", ["qpf_total"]),
    (dict(model="gfs", products=["QPF Total"]), "direct", []),
    (dict(model="gfs", products=["qpf_6h"]),
     "ValueError: windowed product 'qpf_6h' is not supported for model gfs; HRRR supports the full windowed family, "
     "while the v0.5 cross-model GRIB path supports qpf_total only"),
    (dict(model="href", windowed_products=["qpf_total"]),
     "ValueError: windowed product 'qpf_total' is not supported for model href; HRRR supports the full windowed "
     "family, while the v0.5 cross-model GRIB path supports qpf_total only"),
    (dict(model="gfs", windowed_products=["qpf_total", "qpf_1h"]),
     "ValueError: windowed product 'qpf_1h' is not supported for model gfs; HRRR supports the full windowed family, "
     "while the v0.5 cross-model GRIB path supports qpf_total only"),
    (dict(products=["tmax_0_24h"]), "windowed", ["2m_temp_0_24h_max"]),
    (dict(products=["Foo Bar"]), "ValueError: unknown or unsupported product 'Foo Bar' for model hrrr; `vorlant "
                                 "capabilities` lists each model's products"),
    (dict(windowed_products=["Foo Bar"]), "ValueError: unsupported windowed product 'foo_bar'; `vorlant capabilities` "
                                          "lists each model's windowed products"),
    (dict(model="href", derived_recipes=["sbcape"]), "derived", ["sbcape"]),
    (dict(model="href", products=["sbcape"]), "ValueError: unknown or unsupported product 'sbcape' for model href; "
                                              "`vorlant capabilities` lists each model's products"),
    (dict(model="aifs", forecast_hour=0, products=["sb_ecape_native_cape_ratio"]),
     "ValueError: unknown or unsupported product 'sb_ecape_native_cape_ratio' for model aifs; `vorlant capabilities` "
     "lists each model's products"),
    (dict(model="aifs", forecast_hour=0, derived_recipes=["sb_ecape_native_cape_ratio"]), "heavy",
     ["sb_ecape_native_cape_ratio"]),
    (dict(direct_recipes=["a", "a"], products=["2m_dewpoint", "a"]), "ValueError: unknown or unsupported product 'a' "
        "for model hrrr; `vorlant capabilities` lists each model's products"),
    (dict(direct_recipes=["mslp_10m_winds", "mslp_10m_winds"], products=["MSLP 10m Winds", "2m-dewpoint"]),
     "direct", ["mslp_10m_winds", "mslp_10m_winds", "2m_dewpoint"]),
    (dict(derived_recipes=["sbcape", "SBCAPE"], products=["sbcape", "mlcape"]), "derived",
     ["sbcape", "SBCAPE", "mlcape"]),
    (dict(derived_recipes=["nonsense", "nonsense"]), "derived", ["nonsense"]),  # the hour preparation refuses it
    (dict(derived_recipes=["sbecape", "ECAPE-STP", "sbecape"]), "heavy", ["sbecape", "ECAPE-STP"]),
    (dict(products=["sbecape", "ecape_stp"]), "direct", []),  # heavy only: no default product
    (dict(products=["sbecape", "ecape_stp"]), "derived", []),
    (dict(windowed_products=["qpf_6h"], products=["QPF6H", "uh_1h"]), "windowed", ["qpf_6h", "uh_2to5km_1h_max"]),
    (dict(windowed_products=["qpf_6h", "qpf6h"]), "windowed", ["qpf_6h", "qpf_6h"]),  # explicit duplicates kept
    (dict(model="href"), "direct", ["href_sprd_2m_temperature"]),  # the first of its ensemble products
    # Ensemble selector
    (dict(model="gfs", ensemble={"member_index": 1}), "ValueError: ensemble selectors currently apply only to "
                                                      "model=aifs"),
    (dict(model="aifs", forecast_hour=0, ensemble={}), "ValueError: ensemble selector=stat requires stat"),
    (dict(model="aifs", forecast_hour=0, ensemble={"member_index": 7}), "ensemble", "member 7"),
    (dict(model="aifs", forecast_hour=0, ensemble={"stat": "Standard Deviation"}), "ensemble", "stat std"),
    (dict(model="aifs", forecast_hour=0, ensemble={"selector": "Statistic", "stat": "median"}), "ensemble", "stat p50"),
    (dict(model="aifs", forecast_hour=0, ensemble={"selector": "member"}),
     "ValueError: ensemble selector=member requires member_index"),
    (dict(model="aifs", forecast_hour=0, ensemble={"selector": "stats", "stat": "mean"}),
     "ValueError: unknown ensemble selector 'stats', expected member or stat"),
    (dict(model="aifs", forecast_hour=0, ensemble={"stat": "P 95"}), "ValueError: unknown Earth2 ensemble stat 'p_95'; "
        "expected mean, std, min, max, p10, p50 or p90"),
    (dict(model="aifs", forecast_hour=0, ensemble={"stat": "mean"}, derived_recipes=["sbcape"]),
     "ValueError: AIFS ensemble selectors are currently supported only for direct map products"),
    (dict(model="aifs", forecast_hour=0, ensemble={"stat": "mean"}, derived_recipes=["sbecape"]),
     "ValueError: AIFS ensemble selectors are currently supported only for direct map products"),
    # Every domain gets the overlay, whichever comes first; each domain's own
    # label plan decides what it draws (none for afg or free bounds). Before,
    # the first domain decided for all: conus after afg drew no labels.
    (dict(bounds=[-100, -90, 30, 40], place_label_density="dense"), "place_labels", "dense"),
    (dict(domains=["conus", "afg"], place_label_density="dense"), "place_labels", "dense"),
    (dict(domains=["afg", "conus"]), "place_labels", "major-and-aux"),
    (dict(place_label_density="none"), "place_labels", "none"),
]


def test_resolution_table():
    for case in CASES:
        request = dict(case[0])
        if len(case) == 2:
            assert refusal(dict(request, date=DATE)) == case[1], request
        else:
            assert plan(**request)[case[1]] == case[2], request


def test_missing_date():
    assert refusal({}) == f"ValueError: {needs_date('render-maps')}"
    assert refusal({"date_yyyymmdd": None, "model": "gfs"}) == f"ValueError: {needs_date('render-maps')}"
    # The date and cycle are checked here, before any work (they were left to
    # the run, where their faults were RuntimeErrors).
    assert refusal({"date": "not a date"}) == "ValueError: invalid cycle date 'not a date', expected YYYYMMDD"
    assert refusal({"date": DATE, "cycle": 99}) == "ValueError: invalid cycle hour 99, expected 0..23"


def test_the_earliest_fault_is_reported():
    # Each request holds the fault of its step and every later one; the
    # first step's text wins.
    faults = [
        ("model", "nope", f"ValueError: {unknown_model('nope')}"),
        ("date", None, f"ValueError: {needs_date('render-maps')}"),
        ("cycle", 24, "ValueError: invalid cycle hour 24, expected 0..23"),
        ("source", "nope", f"ValueError: {unknown_source('nope')}"),
        ("domain", "nope", "ValueError: unknown bounded domain 'nope'; use vorlant list-domains or pass "
                           "bounds=[west,east,south,north]"),
        ("source_mode", "slow", "ValueError: unsupported source_mode 'slow'; expected canonical or fastest"),
        ("place_label_density", "lots", "ValueError: unsupported place_label_density 'lots'; expected none, major, "
                                        "major-and-aux or full"),
        ("composites", [1], "ValueError: custom JSON composites/grid_overlays are not implemented in vorlant "
                            "v0.5.0; use built-in direct recipes with fill/contour/isopleth layers such as "
                            "500mb_height_winds, mslp_10m_winds, cloud_cover_levels, and precipitation_type"),
        ("products", ["nope"], "ValueError: unknown or unsupported product 'nope' for model hrrr; `vorlant "
                               "capabilities` lists each model's products"),
        ("ensemble", {"stat": "mean"}, "ValueError: ensemble selectors currently apply only to model=aifs"),
    ]
    for i, (_, _, text) in enumerate(faults):
        request = {"date": DATE}
        for key, value, _ in faults[i:]:
            if key == "date":
                request.pop("date")
            else:
                request[key] = value
        assert refusal(request) == text, request


WINDOWED = ["qpf_1h", "qpf_6h", "qpf_12h", "qpf_24h", "qpf_total", "uh_2to5km_1h_max", "uh_2to5km_3h_max",
            "uh_2to5km_run_max", "10m_wind_1h_max", "10m_wind_run_max", "10m_wind_0_24h_max", "10m_wind_24_48h_max",
            "10m_wind_0_48h_max"] + [
    f"{family}_{window}_{kind}" for family in ("2m_temp", "2m_rh", "2m_dewpoint", "2m_vpd")
    for kind in ("max", "min", "range") for window in ("0_24h", "24_48h", "0_48h")]

ALIASES = {
    "qpf_1h": ["qpf1h", "QPF 1h"], "qpf_6h": ["qpf6h"], "qpf_12h": ["qpf12h"], "qpf_24h": ["qpf24h"],
    "uh_2to5km_1h_max": ["uh25km_1h", "uh_1h", "UH-1h"], "uh_2to5km_3h_max": ["uh25km_3h", "uh_3h"],
    "uh_2to5km_run_max": ["uh25km_run_max", "uh_run_max"],
    "10m_wind_1h_max": ["10m_wind_1h", "wind10m_1h_max", "wind_10m_1h_max"],
    "10m_wind_run_max": ["10m_wind_accum", "wind10m_run_max", "wind_10m_run_max"],
    "10m_wind_0_24h_max": ["10m_wind_0_24_max", "wind10m_0_24h_max", "wind10m_day1_max"],
    "10m_wind_24_48h_max": ["10m_wind_24_48_max", "wind10m_24_48h_max", "wind10m_day2_max"],
    "10m_wind_0_48h_max": ["10m_wind_0_48_max", "wind10m_0_48h_max", "wind10m_2day_max"],
    "2m_temp_0_24h_max": ["tmax_0_24h"], "2m_temp_24_48h_max": ["tmax_24_48h"], "2m_temp_0_48h_max": ["tmax_0_48h"],
    "2m_temp_0_24h_min": ["tmin_0_24h"], "2m_temp_24_48h_min": ["tmin_24_48h"], "2m_temp_0_48h_min": ["tmin_0_48h"],
    "2m_temp_0_24h_range": ["dtr_0_24h"], "2m_temp_24_48h_range": ["dtr_24_48h"],
    "2m_temp_0_48h_range": ["dtr_0_48h"],
}
FAMILY_PREFIXES = {
    "2m_temp": ["2m_temperature", "2m_temp", "temp2m", "diurnal_temp"],
    "2m_rh": ["2m_relative_humidity", "relative_humidity_2m", "2m_rh", "rh2m", "diurnal_rh"],
    "2m_dewpoint": ["2m_dewpoint", "dewpoint2m", "td2m", "diurnal_dewpoint"],
    "2m_vpd": ["2m_vapor_pressure_deficit", "vapor_pressure_deficit_2m", "2m_vpd", "vpd2m", "diurnal_vpd"],
}
WINDOW_WORDS = {
    "0_24h": ["0_24h", "0_24", "day1"], "24_48h": ["24_48h", "24_48", "day2"], "0_48h": ["0_48h", "0_48", "2day"]}


def windowed(name):
    return json.loads(hooks.front_door("windowed_product", name))


def test_windowed_names():
    assert len(WINDOWED) == 49
    for slug in WINDOWED:
        assert windowed(slug) == slug
        for alias in ALIASES.get(slug, []):
            assert windowed(alias) == slug, alias
    for family, prefixes in FAMILY_PREFIXES.items():
        for prefix in prefixes:
            for window, words in WINDOW_WORDS.items():
                for word in words:
                    for kind in ("max", "min", "range"):
                        expected = f"{family}_{window}_{kind}"
                        assert windowed(f"{prefix}_{word}_{kind}") == expected
                        assert windowed(f"{prefix}{word}_{kind}") == expected  # the '_' after the prefix is optional
    # Routed through `products` too, for hrrr which offers them all.
    assert plan(products=WINDOWED)["windowed"] == WINDOWED
    for bad, text in [("qpf_7h", "qpf_7h"), ("2m_temp_", "2m_temp_"), ("2m_temp__0_24h_max", "2m_temp__0_24h_max"),
                      ("2m_temp_0_24h", "2m_temp_0_24h"), ("tmax_1_24h", "tmax_1_24h"), ("", ""),
                      ("qpf-totals", "qpf_totals"), ("uh 1h max", "uh_1h_max")]:
        with pytest.raises(ValueError) as info:
            hooks.front_door("windowed_product", bad)
        assert str(info.value) == f"ValueError: unsupported windowed product '{text}'; `vorlant capabilities` lists each model's windowed products", bad


def test_cache_directory_and_archive_hour(tmp_path, monkeypatch):
    monkeypatch.setenv("VORLANT_CACHE_DIR", "")
    assert plan()["cache_root"] == "vorlant_outputs/cache"
    monkeypatch.setenv("VORLANT_CACHE_DIR", " my cache ")
    assert plan()["cache_root"] == " my cache "
    assert plan(cache_dir="given")["cache_root"] == "given"
    # A directory that is not UTF-8 could not be named in the report: refused
    # before any work.
    os.environb[b"VORLANT_CACHE_DIR"] = b"/tmp/caf\xe9"
    assert refusal({"date": DATE}) == "ValueError: cache_dir '/tmp/caf\ufffd' is not valid UTF-8"
    assert plan(cache_dir="/tmp/ok")["cache_root"] == "/tmp/ok"
    # The request fails at its earlier fault first.
    assert refusal({"date": DATE, "domain": "nope"}).startswith("ValueError: unknown bounded domain 'nope'")

    monkeypatch.delenv("VORLANT_CACHE_DIR")

    # aifs from the local archive without an hour: the archive's smallest
    # lead of the latest cycle, or 0 without one.
    monkeypatch.setenv("VORLANT_EARTH2_ARCHIVE", str(tmp_path))
    assert plan(model="aifs", date="20240301")["forecast_hour"] == 0
    for lead in ("lead018.nc", "lead012.nc"):
        path = tmp_path / "aifs" / "20240301T00Z" / lead
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"")
    assert plan(model="aifs", date="20240301")["forecast_hour"] == 12
    assert plan(model="aifs", date="20240301", forecast_hour=30)["forecast_hour"] == 30
    assert plan(model="aifs", date="20240301", source="aifs-inference")["forecast_hour"] == 0
