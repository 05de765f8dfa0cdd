"""The projected surface: the reported plot rectangle, extents, corners, the
copy of arrays in any memory order, and the document's text form."""

import json

import numpy as np
import pytest

import vorlant
from wrf_support import LAMBERT, assert_python_layout, grid, lambert_grid


def geometry(spec, lat, lon, **kwargs):
    text = vorlant.describe_projected_geometry_json(json.dumps(spec), lat, lon, **kwargs)
    assert_python_layout(text)
    return json.loads(text)


def bounds(doc):
    b = doc["pixel_bounds"]
    assert doc["layout"]["pixel_bounds"] == b
    return b["x_start"], b["y_start"], b["x_end"], b["y_end"]


# spec settings, pixel bounds (x_start, y_start, x_end, y_end): the map
# frame the renderer draws under the default plot style, as
# test_wrf_render.py finds it in the PNG. Before, the description gave a
# fixed rule's rectangle (18, 42, 1082, 820 for the first row; 25, 59, 2975,
# 658 at 3000 x 700) while the render reported the frame it drew, up to 111
# pixels away: a caller who georeferenced before rendering was off by that.
RECTANGLES = [
    ({"title": "T"}, (20, 64, 1002, 842)),
    ({"subtitle_right": ""}, (20, 64, 1002, 842)),
    # The renderer titles a map without a title by its product: the same band.
    ({}, (20, 64, 1002, 842)),
    ({"colorbar": False}, (20, 64, 1080, 842)),
    ({"colorbar": None, "title": "T"}, (20, 64, 1002, 842)),
    ({"width": 3000, "height": 700, "title": "T"}, (28, 85, 2864, 689)),
    ({"width": 2400, "height": 1800, "title": "T"}, (40, 104, 2204, 1784)),
    # The chrome scale stops at 3.
    ({"width": 3600, "height": 2700, "title": "T"}, (60, 156, 3306, 2682)),
    ({"width": 6000, "height": 4000, "title": "T"}, (60, 156, 5706, 3982)),
    ({"visual_mode": "panel_member", "title": "T"}, (8, 64, 1092, 780)),
    ({"visual_mode": "comparison_panel"}, (8, 64, 1092, 780)),
    # Canvases the renderer refuses are still described: nothing underflows,
    # the frame keeps one pixel.
    ({"width": 0, "height": 0, "title": "T"}, (0, 0, 1, 1)),
    ({"width": 30, "height": 40, "title": "T"}, (20, 39, 21, 40)),
]


@pytest.mark.parametrize("settings,expected", RECTANGLES)
def test_plot_rectangles(tmp_path, monkeypatch, settings, expected):
    monkeypatch.delenv("VORLANT_PLOT_STYLE", raising=False)
    lat, lon = lambert_grid()
    doc = geometry(dict(settings, projection=LAMBERT), lat, lon)
    assert bounds(doc) == expected
    layout = doc["layout"]
    assert layout["crop_top"] == 0
    assert layout["has_title"] == any(k in settings and settings[k] is not None
                                      for k in ("title", "subtitle_left", "subtitle_center", "subtitle_right"))
    assert layout["visual_mode"] == settings.get("visual_mode", "filled_meteorology")
    assert (layout["width"], layout["height"]) == (settings.get("width", 1100), settings.get("height", 850))
    # The basemap overlays describe the same frame, and so does the render.
    assert bounds(vorlant.build_projected_basemap_overlays(dict(settings, projection=LAMBERT), lat, lon)) == expected
    if settings.get("width", 1100) >= 100 and settings.get("height", 850) >= 100:
        spec = dict(settings, projection=LAMBERT, output_path=str(tmp_path / "m.png"), product_key="t",
                    field_units="C", scale={"kind": "palette", "palette": "temperature", "levels": [0, 1]})
        assert bounds(vorlant.render_wrf_map(spec, lat, lon, lat)) == expected


def test_extents_corners_and_projected_domain():
    lat, lon = lambert_grid()
    doc = geometry({"projection": LAMBERT, "title": "T"}, lat, lon, include_projected_domain=True)
    assert doc["kind"] == "projected_geometry" and doc["schema_version"] == 1
    assert doc["grid_shape"] == {"ny": 12, "nx": 16}
    valid, padded = doc["extents"]["valid"], doc["extents"]["padded"]
    assert doc["valid_data_extent"] == [valid[k] for k in ("x_min", "x_max", "y_min", "y_max")]
    assert doc["data_extent"] == [padded[k] for k in ("x_min", "x_max", "y_min", "y_max")]
    x, y = np.array(doc["projected_domain"]["x"]), np.array(doc["projected_domain"]["y"])
    assert (x.min(), x.max(), y.min(), y.max()) == (valid["x_min"], valid["x_max"], valid["y_min"], valid["y_max"])
    assert doc["projected_domain"]["extent"] == padded
    # The data sit centred in the padded extent, widened on one axis only.
    cx = (padded["x_min"] + padded["x_max"]) / 2 - (valid["x_min"] + valid["x_max"]) / 2
    cy = (padded["y_min"] + padded["y_max"]) / 2 - (valid["y_min"] + valid["y_max"]) / 2
    assert abs(cx) < 1e-6 and abs(cy) < 1e-6
    assert (padded["x_min"] == valid["x_min"]) != (padded["y_min"] == valid["y_min"])
    corners = doc["projected_corners"]
    assert [(c["index"], c["grid_corner"]) for c in corners] == [
        (0, "top_left"), (1, "bottom_right"), (2, "bottom_left"), (3, "top_right")]
    for c, (r, col) in zip(corners, [(0, 0), (11, 15), (11, 0), (0, 15)]):
        assert list(c) == ["index", "grid_corner", "lat", "lon", "x", "y"]
        assert (c["lat"], c["lon"]) == (lat[r, col], lon[r, col])
        assert (c["x"], c["y"]) == (x[r * 16 + col], y[r * 16 + col])
    assert "projected_domain" not in geometry({"projection": LAMBERT}, lat, lon)
    assert "projected_domain" not in geometry({"projection": LAMBERT}, lat, lon, include_projected_domain=False)


def test_single_point_and_all_nan_grids():
    one = geometry({"projection": LAMBERT}, np.array([[40.0]]), np.array([[-100.0]]))
    assert len({(c["x"], c["y"]) for c in one["projected_corners"]}) == 1
    v, p = one["extents"]["valid"], one["extents"]["padded"]
    assert v["x_min"] == v["x_max"] and v["y_min"] == v["y_max"]
    # Both spans are floored at 1e-12: the pad is below the spacing of
    # floats this far from the origin, so the extent stays the point.
    assert 0 <= p["x_max"] - p["x_min"] < 1e-9 and 0 <= p["y_max"] - p["y_min"] < 1e-9
    near_origin = geometry({"projection": {"map_proj": 6}}, np.array([[0.0]]), np.array([[0.0]]))["extents"]["padded"]
    assert 0 < near_origin["x_max"] - near_origin["x_min"] < 1e-9 or 0 < near_origin["y_max"] - near_origin["y_min"] < 1e-9

    nan = np.full((3, 4), np.nan)
    lon = np.full((3, 4), -100.0)
    doc = geometry({"projection": LAMBERT}, nan, lon)
    assert doc["data_extent"] == [None] * 4 and doc["valid_data_extent"] == [None] * 4
    assert all(c["x"] is None and c["y"] is None and c["lat"] is None for c in doc["projected_corners"])
    # In latitude-longitude the corners keep their longitude as x.
    doc = geometry({"projection": {"map_proj": 6}}, nan, lon)
    assert all(c["x"] == -100.0 and c["y"] is None for c in doc["projected_corners"])


def test_any_memory_order_reads_as_its_logical_order():
    lat, lon = lambert_grid()
    reference = geometry({"projection": LAMBERT}, lat, lon, include_projected_domain=True)
    big_lat = np.zeros((24, 40))
    big_lat[::2, ::2][:, :16] = lat
    big_lon = np.zeros((24, 40))
    big_lon[::2, ::2][:, :16] = lon
    variants = [
        (np.asfortranarray(lat), np.asfortranarray(lon)),
        (np.ascontiguousarray(lat.T).T, np.ascontiguousarray(lon.T).T),
        (big_lat[::2, ::2][:, :16], big_lon[::2, ::2][:, :16]),
        (np.flipud(np.flipud(lat).copy()), np.flipud(np.flipud(lon).copy())),  # negative row stride
    ]
    for la, lo in variants:
        assert not la.flags.c_contiguous or la.strides[0] < 0 or la is lat
        assert geometry({"projection": LAMBERT}, la, lo, include_projected_domain=True) == reference


def test_array_checks():
    lat, lon = grid((30, 40), (-100, -90), 3, 4)
    cases = [
        ((lat, lon.T.copy()), "lon shape mismatch: expected (3, 4), got (4, 3)"),
        ((np.zeros((0, 4)), lon), "lat must be a non-empty 2-D array"),
        ((lat, np.zeros((3, 0))), "lon must be a non-empty 2-D array"),
    ]
    for (la, lo), message in cases:
        with pytest.raises(ValueError) as info:
            vorlant.describe_projected_geometry({"projection": LAMBERT}, la, lo)
        assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        vorlant.describe_projected_geometry({"projection": {"map_proj": 9}}, lat, lon)
    assert str(info.value) == "Unsupported MAP_PROJ value 9; expected one of 1, 2, 3, 6"


def test_surface_settings_that_change_nothing():
    lat, lon = lambert_grid()
    plain = geometry({"projection": LAMBERT}, lat, lon)
    assert geometry({"projection": LAMBERT, "tick_step": 5, "basemap_style": "white"}, lat, lon) == plain
