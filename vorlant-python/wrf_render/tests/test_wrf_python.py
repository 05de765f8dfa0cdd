"""The Python face of the projected-map API: binding and conversion texts,
the order of the checks, the two JSON bridges, and what happens to the
caller's arrays."""

import gc
import json
import sys

import numpy as np
import pytest

import vorlant
from wrf_support import LAMBERT, grid

LAT, LON = grid((30.0, 40.0), (-100.0, -90.0), 3, 4)
SURFACE = {"projection": LAMBERT}


# Pure-Python functions of the same signatures: the interpreter's own texts.
def render_wrf_map(spec, lat, lon, field, contour_field=None, overlay_field=None, wind_u=None, wind_v=None):
    pass


def render_projected_map_json(spec_json, lat, lon, field, contour_field=None, overlay_field=None, wind_u=None,
                              wind_v=None):
    pass


def describe_projected_geometry(spec, lat, lon, *, include_projected_domain=False):
    pass


def build_projected_basemap_overlays_json(spec_json, lat, lon, *, include_geometry=True):
    pass


def normalize_cross_section_request(spec):
    pass


def error_of(fn, *args, **kwargs):
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    return type(info.value), str(info.value)


BINDING = [
    (render_wrf_map, (), {}),
    (render_wrf_map, ("s", LAT), {}),
    (render_wrf_map, ("s", LAT, LON), {}),
    (render_wrf_map, ("s", LAT, LON, LAT, None, None, None, None, None), {}),
    (render_wrf_map, ("s", LAT, LON, LAT), {"colour": 1}),
    (render_wrf_map, ("s", LAT, LON, LAT), {"lat": LAT}),
    (render_projected_map_json, (), {"lat": LAT}),
    (describe_projected_geometry, ("s", LAT, LON, True), {}),
    (describe_projected_geometry, ("s",), {}),
    (describe_projected_geometry, ("s", LAT, LON), {"include_geometry": True}),
    (build_projected_basemap_overlays_json, ("s", LAT, LON, True, False), {}),
    (build_projected_basemap_overlays_json, ("s", LAT), {"spec_json": "s"}),
    (normalize_cross_section_request, (), {}),
    (normalize_cross_section_request, ("a",), {"spec": "b"}),
]


@pytest.mark.parametrize("reference,args,kwargs", BINDING)
def test_binding_texts_equal_a_python_def(reference, args, kwargs):
    ours = getattr(vorlant, reference.__name__)
    assert error_of(ours, *args, **kwargs) == error_of(reference, *args, **kwargs)


def test_binding_texts_of_the_module_own_form():
    # One positional parameter is still "arguments".
    assert error_of(vorlant.normalize_cross_section_request_json, "a", "b") == (
        TypeError, "normalize_cross_section_request_json() takes 1 positional arguments but 2 were given")
    assert error_of(vorlant.render_wrf_map) == (
        TypeError, "render_wrf_map() missing 4 required positional arguments: 'spec', 'lat', 'lon', and 'field'")


class Text(str):
    pass


def test_conversion_texts():
    def conversion(fn, name, given, expected="ndarray[float64, 2-D]", *args, **kwargs):
        return (TypeError, f"argument '{name}': '{given}' object cannot be converted to '{expected}'")

    spec = json.dumps(SURFACE)
    cases = [
        ((spec, [[1.0]], LON), {}, conversion(None, "lat", "list")),
        ((spec, np.zeros(4), LON), {}, conversion(None, "lat", "numpy.ndarray")),
        ((spec, np.zeros((2, 2, 2)), LON), {}, conversion(None, "lat", "numpy.ndarray")),
        ((spec, LAT.astype(np.int64), LON), {}, conversion(None, "lat", "numpy.ndarray")),
        ((spec, LAT.astype(np.float32), LON), {}, conversion(None, "lat", "numpy.ndarray")),
        ((spec, LAT.astype(">f8"), LON), {}, conversion(None, "lat", "numpy.ndarray")),
        ((spec, None, LON), {}, conversion(None, "lat", "NoneType")),
        ((spec, LAT, 5), {}, conversion(None, "lon", "int")),
        ((SURFACE, LAT, LON), {}, conversion(None, "spec_json", "dict", "str")),
        ((spec, LAT, LON), {"include_projected_domain": 1}, conversion(None, "include_projected_domain", "int", "bool")),
        ((spec, LAT, LON), {"include_projected_domain": None},
         conversion(None, "include_projected_domain", "NoneType", "bool")),
    ]
    for args, kwargs, expected in cases:
        assert error_of(vorlant.describe_projected_geometry_json, *args, **kwargs) == expected, (args, kwargs)
    assert error_of(vorlant.build_projected_basemap_overlays, SURFACE, LAT, LON, include_geometry=1) == conversion(
        None, "include_geometry", "int", "bool")
    assert error_of(vorlant.render_wrf_map_json, spec, LAT, LON, LAT, wind_u=[1.0]) == conversion(None, "wind_u", "list")
    # Not a TypeError while converting: the host's own exception, unwrapped.
    kind, text = error_of(vorlant.describe_projected_projection_json, "\ud800")
    assert kind is UnicodeEncodeError


def test_accepted_kinds():
    spec = json.dumps(SURFACE)
    reference = vorlant.describe_projected_geometry_json(spec, LAT, LON, include_projected_domain=True)
    # A str subclass, a subclass of ndarray, a native little-endian dtype
    # spelled out, NumPy booleans for the flag.
    view = LAT.view(np.matrix)
    assert isinstance(view, np.ndarray)
    assert vorlant.describe_projected_geometry_json(Text(spec), np.asarray(view), LON.astype("<f8"),
                                                    include_projected_domain=np.bool_(True)) == reference
    assert vorlant.describe_projected_geometry_json(spec, view, LON, include_projected_domain=True) == reference
    assert vorlant.describe_projected_geometry(Text(spec), LAT, LON) == json.loads(
        vorlant.describe_projected_geometry_json(spec, LAT, LON, include_projected_domain=np.False_))
    # Left-out flags take their defaults.
    assert vorlant.describe_projected_geometry_json(spec, LAT, LON) == vorlant.describe_projected_geometry_json(
        spec, LAT, LON, include_projected_domain=False)
    assert vorlant.build_projected_basemap_overlays_json(spec, LAT, LON) == \
        vorlant.build_projected_basemap_overlays_json(spec, LAT, LON, include_geometry=True)


def test_order_type_then_spec_then_shape():
    bad_spec = "{"
    lon_wrong_shape = LON[:, :3].copy()
    # A wrongly typed array is reported before a malformed spec ...
    assert error_of(vorlant.render_wrf_map_json, bad_spec, LAT, LON, [1.0])[1].startswith("argument 'field'")
    assert error_of(vorlant.render_wrf_map, {1, 2}, LAT, LON, np.zeros(3))[1].startswith("argument 'field'")
    # ... a malformed spec before mismatched shapes ...
    assert error_of(vorlant.render_wrf_map_json, bad_spec, LAT, lon_wrong_shape, LAT) == (
        ValueError, "Invalid projected map render spec: EOF while parsing an object at line 1 column 1")
    assert error_of(vorlant.describe_projected_geometry, "[]", LAT, lon_wrong_shape)[1].startswith(
        "Invalid projected surface spec: invalid length 0")
    # ... and shapes in the order lat, lon, field, then the optional arrays.
    render_spec = json.dumps({"output_path": "x.png", "product_key": "k", "field_units": "u",
                              "scale": {"kind": "palette", "palette": 0, "levels": [1]}, "projection": LAMBERT})
    cases = [
        ((LAT, lon_wrong_shape, LAT[:, :2].copy()), {}, "lon shape mismatch: expected (3, 4), got (3, 3)"),
        ((LAT, LON, LAT[:, :2].copy()), {}, "field shape mismatch: expected (3, 4), got (3, 2)"),
        ((LAT, LON, LAT), {"contour_field": np.zeros((0, 4)), "wind_v": np.zeros((3, 0))},
         "contour_field must be a non-empty 2-D array"),
        ((LAT, LON, LAT), {"wind_v": np.zeros((3, 0))}, "wind_v must be a non-empty 2-D array"),
    ]
    for arrays, kwargs, message in cases:
        assert error_of(vorlant.render_wrf_map_json, render_spec, *arrays, **kwargs) == (ValueError, message)


class Unserialisable:
    pass


def test_json_bridges():
    # What json.dumps raises passes through unchanged.
    kind, text = error_of(vorlant.describe_projected_geometry, {"projection": Unserialisable()}, LAT, LON)
    assert kind is TypeError and text == "Object of type Unserialisable is not JSON serializable"
    # json.dumps writes NaN as a token the reader refuses, where it stands.
    kind, text = error_of(vorlant.describe_projected_geometry, dict(SURFACE, tick_step=float("nan")), LAT, LON)
    assert kind is ValueError and text.startswith("Invalid projected surface spec: expected value at line 1 column")
    # None is written as null.
    assert error_of(vorlant.describe_projected_projection, None) == (
        ValueError, "Invalid projection spec: invalid type: null, expected struct ProjectionSpecHolder at line 1 column 4")
    # The object form is json.loads of the JSON form's text, for every pair.
    cross = {"path": {"start": [0, 0], "end": [1, 1]}, "field": {"product_key": "t"}}
    pairs = [
        ("describe_projected_projection", (LAMBERT,), {}),
        ("describe_projected_geometry", (SURFACE, LAT, LON), {"include_projected_domain": True}),
        ("build_projected_basemap_overlays", (dict(SURFACE, basemap_style="white"), LAT, LON), {}),
        ("normalize_cross_section_request", (cross,), {}),
    ]
    for name, args, kwargs in pairs:
        text = getattr(vorlant, name + "_json")(json.dumps(args[0]), *args[1:], **kwargs)
        assert isinstance(text, str)
        assert getattr(vorlant, name)(*args, **kwargs) == json.loads(text)
        assert getattr(vorlant, name)(json.dumps(args[0]), *args[1:], **kwargs) == json.loads(text)


def test_arrays_are_left_as_they_were():
    lat, lon = LAT.copy(), LON.copy()
    before = [sys.getrefcount(a) for a in (lat, lon)]
    snapshot = (lat.copy(), lon.copy())
    calls = [
        lambda: vorlant.describe_projected_geometry(SURFACE, lat, lon),
        lambda: vorlant.describe_projected_geometry_json(json.dumps(SURFACE), lat, lon),
        lambda: vorlant.build_projected_basemap_overlays(SURFACE, lat, lon, include_geometry=False),
        lambda: vorlant.describe_projected_geometry(SURFACE, lat, lon.T),  # shape refused
        lambda: vorlant.describe_projected_geometry("{", lat, lon),  # spec refused
        lambda: vorlant.describe_projected_geometry({"x": Unserialisable()}, lat, lon),  # json.dumps refused
        lambda: vorlant.describe_projected_geometry_json("{}", lat, [1]),  # lon refused
        lambda: vorlant.render_wrf_map_json("{", lat, lon, lat, lat, lat, lon, lon),
        lambda: vorlant.render_wrf_map_json("{}", lat, lon, lat, contour_field=lat, wind_u=lon, wind_v=[1]),
    ]
    for call in calls:
        try:
            call()
        except (ValueError, TypeError, RuntimeError):
            pass
        gc.collect()
        assert [sys.getrefcount(a) for a in (lat, lon)] == before
    assert np.array_equal(lat, snapshot[0]) and np.array_equal(lon, snapshot[1])
    # The arrays can be resized again: no buffer of theirs is still held.
    lat.resize((2, 6), refcheck=False)
