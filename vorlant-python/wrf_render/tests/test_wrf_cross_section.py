"""Cross-section request checks: the order of the checks, the defaults, and
the path metrics against PROJ's geodesics on the WRF sphere."""

import json
import pathlib
import random

import pyproj
import pytest

import vorlant
from wrf_support import assert_python_layout

GOLDEN = pathlib.Path(__file__).parent / "golden" / "cross_section_report.json"


def request(**changes):
    spec = {"path": {"start": {"lat": 0, "lon": 0}, "end": {"lat": 0, "lon": 1}}, "field": {"product_key": "t"}}
    spec.update(changes)
    return spec


def path(start, end, **extra):
    return dict({"start": {"lat": start[0], "lon": start[1]}, "end": {"lat": end[0], "lon": end[1]}}, **extra)


def normalized(spec):
    text = vorlant.normalize_cross_section_request_json(json.dumps(spec))
    assert_python_layout(text)
    return json.loads(text)


def refusal(spec):
    with pytest.raises(ValueError) as info:
        vorlant.normalize_cross_section_request(spec)
    return str(info.value)


def test_minimal_request_and_defaults():
    out = normalized(request())
    assert out["kind"] == "cross_section_request" and out["schema_version"] == 1
    assert out["status"] == "validated_only"
    r = out["request"]
    assert r["path"]["sample_count"] == 200 and out["path_metrics"]["sample_count"] == 200
    assert r["contours"] == [] and r["overlay"] is None and r["wind"] is None
    assert r["axis"] == {"coordinate": "pressure", "top": 100.0, "bottom": 1000.0, "units": "hPa", "vertical_scale": 1.0}
    assert r["render"] == {"output_path": None, "width": 1400, "height": 900, "title": None, "subtitle_left": None,
                           "subtitle_center": None, "subtitle_right": None}
    assert normalized(request(path=path((0, 0), (0, 1), sample_count=None)))["path_metrics"]["sample_count"] == 200
    height = normalized(request(axis={"coordinate": "height"}))["request"]["axis"]
    assert (height["top"], height["bottom"], height["units"]) == (12000.0, 0.0, "m")
    assert normalized(request(axis={"units": "Pa"}))["request"]["axis"]["units"] == "Pa"
    assert normalized(request(overlay=None, wind=None))["request"]["overlay"] is None
    # Texts are echoed as given; the check trims only to test emptiness.
    assert normalized(request(field={"product_key": "  t  "}))["request"]["field"]["product_key"] == "  t  "


METRICS = [
    # start, end, km, bearing (the 21.108 worked values)
    ((0, 0), (0, 1), 111.1775, 90.0),
    ((0, 0), (1, 0), 111.1775, 0.0),
    ((0, 0), (-1, 0), 111.1775, 180.0),
    ((0, 0), (0, -1), 111.1775, 270.0),
    ((40, -105), (40, -95), 851.2215, 86.7813),
]


@pytest.mark.parametrize("start,end,km,bearing", METRICS)
def test_path_metrics(start, end, km, bearing):
    m = normalized(request(path=path(start, end)))["path_metrics"]
    assert m["great_circle_km"] == pytest.approx(km, abs=1e-4)
    assert m["initial_bearing_deg"] == pytest.approx(bearing, abs=1e-4)


def test_path_metrics_equal_proj_geodesics_on_the_wrf_sphere():
    geod = pyproj.Geod(a=6370000, b=6370000)
    rng = random.Random(36)
    worst_km = worst_deg = 0.0
    for _ in range(1000):
        lat1, lat2 = rng.uniform(-89, 89), rng.uniform(-89, 89)
        lon1, lon2 = rng.uniform(-180, 180), rng.uniform(-180, 180)
        m = normalized(request(path=path((lat1, lon1), (lat2, lon2))))["path_metrics"]
        az, _, dist = geod.inv(lon1, lat1, lon2, lat2)
        worst_km = max(worst_km, abs(m["great_circle_km"] - dist / 1000))
        worst_deg = max(worst_deg, abs((m["initial_bearing_deg"] - az % 360 + 180) % 360 - 180))
    assert worst_km < 1e-9 and worst_deg < 1e-9, (worst_km, worst_deg)


CHECKS = [
    # request changes, message of the first failing check
    ({"path": path((90.5, 0), (0, 1))}, "path.start.lat must be between -90 and 90 degrees"),
    ({"path": path((0, 0), (0, 180.5))}, "path.end.lon must be between -180 and 180 degrees"),
    ({"path": path((95, 0), (95, 0))}, "path.start.lat must be between -90 and 90 degrees"),
    ({"path": path((-91, 181), (0, 1))}, "path.start.lat must be between -90 and 90 degrees"),
    ({"path": path((10, 20), (10 + 5e-10, 20 - 5e-10))}, "path.start and path.end must describe two distinct points"),
    ({"path": path((95, 0), (0, 1)), "field": {"product_key": " "}}, "path.start.lat must be between -90 and 90 degrees"),
    ({"field": {"product_key": " \t\u00a0\u2003"}}, "field.product_key must not be empty"),
    ({"contours": [{"product_key": "a", "levels": [1]}, {"product_key": "", "levels": [2]}]},
     "contours[1].product_key must not be empty"),
    ({"contours": [{"product_key": "", "levels": []}]}, "contours[0].product_key must not be empty"),
    ({"contours": [{"product_key": "a", "levels": []}, {"product_key": "", "levels": [2]}]},
     "contours[0].levels must not be empty"),
    ({"overlay": {"product_key": "", "scale": {"kind": "palette", "palette": 0, "levels": []}}},
     "overlay.product_key must not be empty"),
    ({"wind": {"u_product_key": "", "v_product_key": ""}}, "wind.u_product_key must not be empty"),
    ({"wind": {"u_product_key": "u", "v_product_key": " "}}, "wind.v_product_key must not be empty"),
    ({"path": path((0, 0), (0, 1), sample_count=1)}, "path.sample_count must be at least 2"),
    ({"path": path((0, 0), (0, 1), sample_count=0), "field": {"product_key": ""}}, "field.product_key must not be empty"),
    ({"axis": {"coordinate": "height", "top": 0}}, "height/altitude cross-sections require axis.top > axis.bottom"),
    ({"axis": {"coordinate": "altitude", "bottom": 12000}}, "height/altitude cross-sections require axis.top > axis.bottom"),
    ({"axis": {"top": 1000}}, "pressure cross-sections require axis.top < axis.bottom"),
    ({"axis": {"vertical_scale": 0, "top": 1000}}, "axis.vertical_scale must be greater than zero"),
    ({"axis": {"vertical_scale": -1.5}}, "axis.vertical_scale must be greater than zero"),
]


@pytest.mark.parametrize("changes,message", CHECKS)
def test_checks_in_their_order(changes, message):
    assert refusal(request(**changes)) == message


def test_boundaries_that_pass():
    for start, end in [((90, 180), (-90, -180)), ((0, 0), (1e-9, 0)), ((0, 0), (0, -1e-9))]:
        normalized(request(path=path(start, end)))
    assert normalized(request(path=path((0, 0), (0, 1), sample_count=2)))["path_metrics"]["sample_count"] == 2


def golden_request():
    return {
        "path": {"start": {"lat": 35.2, "lon": -101.8, "label": "Amarillo"}, "end": [32.8, -96.8], "sample_count": 120},
        "field": {"product_key": "theta_e", "field_units": "K",
                  "scale": {"kind": "palette", "palette": "temperature", "levels": [300, 310, 320], "mask_below": 290}},
        "contours": [{"product_key": "isotherms", "levels": [-20, 0.5, 20], "field_units": "C",
                      "style": {"color": [0, 0, 255, 255], "width": 2, "labels": True, "show_extrema": False,
                                "pattern": "Dashed", "major_every": 2}}],
        "overlay": {"product_key": "rh", "scale": {"kind": "discrete", "levels": [90, 100],
                                                   "colors": [[0, 128, 0, 96]], "extend": "Max"}},
        "wind": {"u_product_key": "u", "v_product_key": "v", "field_units": "kt",
                 "style": {"stride_x": 4, "stride_y": 2, "color": [0, 0, 0, 255], "width": 1, "length_px": 22}},
        "axis": {"coordinate": "height", "top": 15000},
        "render": {"output_path": "out/xs.png", "title": "Amarillo to Dallas"},
    }


def test_golden_report():
    text = vorlant.normalize_cross_section_request_json(json.dumps(golden_request()))
    assert text == GOLDEN.read_text().rstrip("\n")
    # The object form is what json.loads makes of the text.
    assert vorlant.normalize_cross_section_request(golden_request()) == json.loads(text)
