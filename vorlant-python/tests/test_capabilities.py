"""The capabilities document as assembled from the product families' lists.
The lists are handed in here (the derived, direct and windowed catalogues
join the build with their product families); what is checked is the
document's own part: key order, the catalogue values, the windowed rule, the
light and heavy split, the default render product, domains and schemas."""

import json
import pathlib

import _vorlant_testhooks as hooks
import pytest
import vorlant

from conftest import POINT_VARIABLES, unknown_point_variable

LIGHT = ["sbcape", "sbcin", "sblcl", "mlcape", "mlcin", "mucape", "mucin", "dcape", "theta_e_2m_10m_winds", "vpd_2m",
         "dewpoint_depression_2m", "wetbulb_2m", "fire_weather_composite", "apparent_temperature_2m", "heat_index_2m",
         "wind_chill_2m", "lifted_index", "lapse_rate_700_500", "lapse_rate_0_3km", "bulk_shear_0_1km",
         "bulk_shear_0_6km", "srh_0_1km", "srh_0_3km", "ehi_0_1km", "ehi_0_3km", "stp_fixed",
         "scp_mu_0_3km_0_6km_proxy", "temperature_advection_700mb", "temperature_advection_850mb"]
HEAVY = ["sbecape", "mlecape", "muecape", "sb_ecape_derived_cape_ratio", "ml_ecape_derived_cape_ratio",
         "mu_ecape_derived_cape_ratio", "sb_ecape_native_cape_ratio", "ml_ecape_native_cape_ratio",
         "mu_ecape_native_cape_ratio", "sbncape", "sbecin", "mlecin", "ecape_scp", "ecape_ehi_0_1km",
         "ecape_ehi_0_3km", "ecape_stp"]
# Catalogue order: the first eight light rows, the heavy family, the rest.
DERIVED_ROWS = [[s, False] for s in LIGHT[:8]] + [[s, True] for s in HEAVY] + [[s, False] for s in LIGHT[8:]]
WINDOWED = ["qpf_1h", "qpf_6h", "qpf_12h", "qpf_24h", "qpf_total", "uh_2to5km_1h_max", "uh_2to5km_3h_max",
            "uh_2to5km_run_max", "10m_wind_1h_max", "10m_wind_run_max", "10m_wind_0_24h_max", "10m_wind_24_48h_max",
            "10m_wind_0_48h_max"] + [
    f"{family}_{window}_{kind}" for family in ("2m_temp", "2m_rh", "2m_dewpoint", "2m_vpd")
    for kind in ("max", "min", "range") for window in ("0_24h", "24_48h", "0_48h")]

CATALOGUE = {  # id: default_product, cycle hours, max forecast hour, runtime family, ensemble mode, windowed
    "hrrr": ("sfc", list(range(24)), 48, "grib2_forecast", "deterministic", WINDOWED),
    "hrrr-ak": ("sfc", list(range(24)), 48, "grib2_forecast", "deterministic", ["qpf_total"]),
    "gfs": ("pgrb2.0p25", [0, 6, 12, 18], 384, "grib2_forecast", "deterministic", ["qpf_total"]),
    "gdas": ("pgrb2.0p25", [0, 6, 12, 18], 9, "grib2_forecast", "deterministic", ["qpf_total"]),
    "gefs": ("pgrb2ap5/gec00", [0, 6, 12, 18], 384, "grib2_forecast", "member_grib_files", ["qpf_total"]),
    "aigfs": ("sfc", [0, 6, 12, 18], 384, "grib2_forecast", "deterministic", ["qpf_total"]),
    "aigefs": ("sfc/avg", [0, 6, 12, 18], 384, "grib2_forecast", "member_grib_files", ["qpf_total"]),
    "hgefs": ("sfc/avg", [0, 6, 12, 18], 240, "grib2_forecast", "member_grib_files", []),
    "ecmwf-open-data": ("oper", [0, 6, 12, 18], 360, "grib2_forecast", "deterministic", []),
    "aifs": ("oper", [0, 6, 12, 18], 43848, "grib2_forecast", "deterministic", []),
    "rap": ("awp130pgrb", list(range(24)), 51, "grib2_forecast", "deterministic", ["qpf_total"]),
    "nam": ("awip12", [0, 6, 12, 18], 84, "grib2_forecast", "deterministic", ["qpf_total"]),
    "hiresw": ("arw_2p5km/conus", [0, 12], 48, "grib2_forecast", "member_grib_files", ["qpf_total"]),
    "href": ("ensprod/conus/sprd", [0, 6, 12, 18], 48, "grib2_forecast", "member_grib_files", []),
    "sref": ("ensprod/pgrb212/mean_3hrly", [3, 9, 15, 21], 87, "grib2_forecast", "member_grib_files", ["qpf_total"]),
    "rtma": ("2dvaranl_ndfd", list(range(24)), 0, "grib2_forecast", "deterministic", []),
    "urma": ("2dvaranl_ndfd", list(range(24)), 0, "grib2_forecast", "deterministic", []),
    "nbm": ("core/co", list(range(24)), 264, "grib2_forecast", "deterministic", ["qpf_total"]),
    "rrfs-a": ("prs-conus", list(range(24)), 60, "grib2_forecast", "deterministic", ["qpf_total"]),
    "rrfs-public": ("prs-conus", list(range(0, 24, 3)), 60, "grib2_forecast", "deterministic", []),
    "refs": ("mean-conus", [0, 6, 12, 18], 60, "grib2_forecast", "member_grib_files", []),
    "rrfs-firewx": ("2dfld-firewx", [0, 6, 12, 18], 36, "grib2_forecast", "deterministic", []),
    "wrf": ("d612005-hist2d", list(range(24)), 0, "wrf_netcdf_archive", "deterministic", []),
}

DIRECT = {  # direct lists handed in, with the default render product they give
    "hrrr": (["a", "2m_temperature_10m_winds", "500mb_height_winds"], "2m_temperature_10m_winds"),
    "gfs": (["mslp_10m_winds", "500mb_height_winds"], "500mb_height_winds"),
    "nam": (["x", "mslp_10m_winds"], "mslp_10m_winds"),
    "rtma": (["first", "second"], "first"),
    "wrf": ([], "2m_temperature_10m_winds"),
}


def document():
    spec = {"direct": {m: d for m, (d, _) in DIRECT.items()},
            "derived": {"gfs": LIGHT + HEAVY, "aifs": [s for s in LIGHT + HEAVY if "native_cape" not in s]},
            "derived_recipes": DERIVED_ROWS, "windowed": WINDOWED}
    text = hooks.front_door("capabilities", json.dumps(spec))
    doc = json.loads(text)
    assert text == json.dumps(doc, indent=2, ensure_ascii=False, sort_keys=True)  # every object in byte order
    return doc


def test_document():
    doc = document()
    assert list(doc) == ["agent_api", "domains", "entrypoints", "models", "package", "point_timeseries_variables",
                         "prepare_model_data_request_schema", "render_glm_lightning_request_schema",
                         "render_goes_satellite_request_schema", "render_maps_request_schema",
                         "sample_point_timeseries_request_schema", "version"]
    assert (doc["agent_api"], doc["package"], doc["version"]) == ("vorlant-agent-v1", "vorlant", "0.5.11")
    schema_sizes = [len(doc[k]) for k in ("render_maps_request_schema", "prepare_model_data_request_schema",
                                          "render_glm_lightning_request_schema", "render_goes_satellite_request_schema",
                                          "sample_point_timeseries_request_schema")]
    assert schema_sizes == [16, 9, 8, 14, 12]
    assert doc["render_maps_request_schema"]["ensemble"].startswith("optional AIFS/Earth2 direct-map selector: ")
    assert doc["entrypoints"]["console_scripts"] == [{"commands": [
        "capabilities", "list-domains", "prepare-data", "render-maps", "render-lightning", "render-satellite",
        "sample-point-timeseries"], "name": "vorlant"}]
    assert len(doc["entrypoints"]["python"]) == 7
    listed = json.loads(vorlant.list_domains_json())["count"]
    assert doc["domains"]["count"] >= listed  # routes count here, not in the listing
    assert doc["domains"]["kinds"] == ["country", "region", "metro", "watch_area"]

    assert [m["id"] for m in doc["models"]] == list(CATALOGUE)
    for m in doc["models"]:
        default_product, hours, max_hour, family, mode, windowed = CATALOGUE[m["id"]]
        assert list(m) == sorted(m) and len(m) == 12
        assert (m["default_product"], m["cycle_hours_utc"], m["max_forecast_hour"], m["runtime_family"],
                m["ensemble_mode"], m["windowed_products"]) == (default_product, hours, max_hour, family, mode,
                                                                windowed), m["id"]
        assert (m["light_derived_recipes"], m["heavy_derived_recipes"]) == (LIGHT, HEAVY)
        direct, default_render = DIRECT.get(m["id"], ([], "2m_temperature_10m_winds"))
        assert (m["direct_recipes"], m["default_render_product"]) == (direct, default_render), m["id"]
    models = {m["id"]: m for m in doc["models"]}
    assert len(models["hrrr"]["windowed_products"]) == 49
    assert models["href"]["derived_recipes"] == [] and len(models["gfs"]["derived_recipes"]) == 45
    assert len(models["aifs"]["derived_recipes"]) == 42


GOLDEN = pathlib.Path(__file__).parent / "golden" / "capabilities.json"


def default_render_product(direct):
    for wanted in ("2m_temperature_10m_winds", "500mb_height_winds", "mslp_10m_winds"):
        if wanted in direct:
            return wanted
    return direct[0] if direct else "2m_temperature_10m_winds"


def test_document_of_this_build():
    """The document made from the build's own catalogues (golden file reviewed
    once: the product families' lists, the windowed rule, the split)."""
    text = vorlant.agent_capabilities_json()
    assert text + "\n" == GOLDEN.read_text()
    doc = json.loads(text)
    assert text == json.dumps(doc, indent=2, ensure_ascii=False, sort_keys=True)
    assert vorlant.agent_capabilities_json() == text  # rebuilt, identical
    models = {m["id"]: m for m in doc["models"]}
    assert list(models) == list(CATALOGUE)
    for m in doc["models"]:
        default_product, hours, max_hour, family, mode, windowed = CATALOGUE[m["id"]]
        assert (m["default_product"], m["cycle_hours_utc"], m["max_forecast_hour"], m["runtime_family"],
                m["ensemble_mode"], m["windowed_products"]) == (default_product, hours, max_hour, family, mode,
                                                                windowed), m["id"]
        assert (m["light_derived_recipes"], m["heavy_derived_recipes"]) == (LIGHT, HEAVY), m["id"]
        # Every listed derived recipe is a catalogue row, in catalogue order.
        order = [s for s, _ in DERIVED_ROWS]
        assert m["derived_recipes"] == sorted(m["derived_recipes"], key=order.index), m["id"]
        assert m["default_render_product"] == default_render_product(m["direct_recipes"]), m["id"]
    assert models["href"]["derived_recipes"] == [] and models["href"]["heavy_derived_recipes"] == HEAVY
    assert [s for s in LIGHT + HEAVY if s not in models["aifs"]["derived_recipes"]] == [
        "sb_ecape_native_cape_ratio", "ml_ecape_native_cape_ratio", "mu_ecape_native_cape_ratio"]
    assert len(models["gfs"]["derived_recipes"]) == 45
    # No direct list repeats a slug.
    for m in doc["models"]:
        assert len(set(m["direct_recipes"])) == len(m["direct_recipes"]), m["id"]


def point_refusal(name):
    """What a point request with the one variable `name` and an unknown method
    raises: the variable's refusal, or (the name accepted) the method's."""
    request = {"date": "20240501", "cycle": 3, "lat": 1, "lon": 2, "variables": [name], "method": "bogus"}
    with pytest.raises(ValueError) as raised:
        vorlant.sample_point_timeseries_json(json.dumps(request))
    return str(raised.value)


def test_point_variables_are_the_names_the_point_series_takes():
    # Before, the document did not list them, and a refusal named none.
    listed = json.loads(vorlant.agent_capabilities_json())["point_timeseries_variables"]
    assert [v["slug"] for v in listed] == POINT_VARIABLES
    assert all(list(v) == ["aliases", "label", "slug", "units"] and v["label"] and v["units"] for v in listed)
    for v in listed:
        for name in [v["slug"], *v["aliases"]]:
            assert point_refusal(name) == ("unsupported point sample method 'bogus'; expected nearest or "
                                           "inverse-distance-4"), name
    assert point_refusal("snow") == unknown_point_variable("snow")
