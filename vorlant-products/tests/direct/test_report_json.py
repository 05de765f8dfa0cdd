"""The direct batch report as Python's json reads it: keys in their order,
numbers as integers, the blockers and the nested fetch records."""

import json
import pathlib

GOLDEN = pathlib.Path(__file__).parent / "fixtures" / "direct_batch_report.golden.json"


def test_report_reads_with_pythons_json():
    report = json.loads(GOLDEN.read_text())
    assert list(report) == ["model", "date_yyyymmdd", "cycle_utc", "forecast_hour", "source", "domain",
                            "fetches", "recipes", "blockers", "total_ms"]
    assert report["model"] == "Hrrr" and report["source"] == "Nomads"
    assert report["domain"] == {"slug": "conus", "bounds": [-125.5, -66.0, 24.0, 50.0]}
    fetch = report["fetches"][0]
    assert list(fetch) == ["product", "fetch_mode", "fetch_ms", "parse_ms", "extract_ms", "total_ms",
                           "fetch_cache_hit", "extract_cache_hits", "extract_cache_misses", "runtime_fetch",
                           "input_fetch"]
    assert fetch["fetch_mode"] == "WholeFileStructuredExtract"
    assert fetch["runtime_fetch"]["planned_family_aliases"] == ["nat", "sfc"]
    assert fetch["runtime_fetch"]["earth2_ensemble"] is None
    assert fetch["input_fetch"]["fetch_key"] == fetch["runtime_fetch"]["fetch_key"]
    recipe = report["recipes"][0]
    assert list(recipe) == ["recipe_slug", "title", "source_route", "grib_product", "fetched_grib_product",
                            "resolved_source", "resolved_url", "output_path", "content_identity",
                            "input_fetch_keys", "timing"]
    assert list(recipe["timing"])[:14] == ["project_ms", "field_prepare_ms", "contour_prepare_ms",
                                           "barb_prepare_ms", "render_to_image_ms", "data_layer_draw_ms",
                                           "overlay_draw_ms", "panel_compose_ms", "request_build_ms",
                                           "render_state_prep_ms", "png_encode_ms", "file_write_ms", "render_ms",
                                           "total_ms"]
    assert list(recipe["timing"])[14:] == ["state_timing", "image_timing"]
    assert report["blockers"] == [{"recipe_slug": "visibility",
                                   "reason": "missing GRIB message for filled selector visibility_surface"}]
    assert isinstance(report["total_ms"], int)
