"""Reading the specs of the projected-map API: one table over the render
spec, the surface spec, the scale, the layer styles and the cross-section
request, each row the text, the message and where it stands. Positions are
given as the end of a marked piece of the text (line, column of its last
byte), so that a row states what the reader points at, not a count."""

import json

import numpy as np
import pytest

import vorlant
from wrf_support import LAMBERT

LAT = np.array([[40.0, 40.0], [39.0, 39.0]])
LON = np.array([[-100.0, -99.0], [-100.0, -99.0]])

RENDER = "projected map render spec"
SURFACE = "projected surface spec"
CROSS = "cross-section request spec"
PROJECTION = "projection spec"


def end_of(text, marker, occurrence=1):
    """Line and column of the last byte of the occurrence-th `marker`."""
    start = -1
    for _ in range(occurrence):
        start = text.index(marker, start + 1)
    last = start + len(marker) - 1
    line = text.count("\n", 0, last) + 1
    column = last - (text.rfind("\n", 0, last) + 1) + 1
    return line, column


def read_error(kind, text):
    with pytest.raises(ValueError) as info:
        if kind == RENDER:
            vorlant.render_wrf_map_json(text, LAT, LON, LAT)
        elif kind == SURFACE:
            vorlant.describe_projected_geometry_json(text, LAT, LON)
        elif kind == PROJECTION:
            vorlant.describe_projected_projection_json(text)
        else:
            vorlant.normalize_cross_section_request_json(text)
    return str(info.value)


def render_text(**changes):
    spec = {
        "output_path": "never-written.png",
        "product_key": "t2",
        "field_units": "K",
        "scale": {"kind": "palette", "palette": "temperature", "levels": [0, 1, 2]},
        "projection": LAMBERT,
    }
    spec.update(changes)
    return json.dumps(spec)


def cross_text(**changes):
    spec = {"path": {"start": {"lat": 0, "lon": 0}, "end": {"lat": 0, "lon": 1}}, "field": {"product_key": "t"}}
    spec.update(changes)
    return json.dumps(spec)


STYLE = {"color": [0, 0, 0, 255], "width": 1, "labels": False, "show_extrema": False}
SCALE_TAIL = ', "projection": {"map_proj": 6}}'
MULTILINE_DISCRETE = (
    '{\n "output_path": "a.png", "product_key": "k", "field_units": "u",\n'
    ' "scale": {"kind": "discrete", "levels": [0, 1], "colors": [[255, 0, 0]]},\n'
    ' "projection": {"map_proj": 6}\n}'
)
# Under a render spec's key the surface spec skips unread.
DEEP_OK = '{"contour": ' + "[" * 127 + "]" * 127 + ', "projection": {"map_proj": 6}}'
DEEP_BAD = '{"contour": ' + "[" * 128 + "]" * 128 + ', "projection": {"map_proj": 6}}'


def scale_text(scale):
    return '{"output_path": "a", "product_key": "k", "field_units": "u", "scale": ' + scale + SCALE_TAIL


# kind, text, message, marker whose end is the position (None: the position
# is given in the message), occurrence of the marker
CASES = [
    # The whole-spec cases of the reader.
    (RENDER, '{"output_path": "a.png"}', "missing field `product_key`", '"a.png"}', 1),
    (RENDER, "", "EOF while parsing a value at line 1 column 0", None, 1),
    (RENDER, " \n ", "EOF while parsing a value at line 2 column 1", None, 1),
    (CROSS, "{}", "missing field `path`", "{}", 1),
    (RENDER, render_text() + "\n x", "trailing characters", "x", 1),
    (RENDER, '{"output_path": "a",}', "trailing comma", "}", 1),
    (RENDER, '["a", "k", "u", {"kind": "palette", "palette": 0, "levels": []}]',
     "invalid length 4, expected struct RenderSpec with 20 elements", "]", 2),
    (RENDER, "7", "invalid type: integer `7`, expected struct RenderSpec", "7", 1),
    (SURFACE, DEEP_BAD, "recursion limit exceeded", "[" * 128, 1),
    # Keys of the render spec.
    (RENDER, render_text(title=None, subtitle_left="s")[:-1] + ', "title": "x"}', "duplicate field `title`",
     '"title"', 2),
    (RENDER, render_text(product_key=None), "invalid type: null, expected a string", "null", 1),
    (RENDER, render_text(width=-1), "invalid value: integer `-1`, expected a whole number from 0 to "
                                    "4294967295", "-1", 1),
    (RENDER, render_text(height=2**32), "invalid value: integer `4294967296`, expected a whole number from 0 to "
                                        "4294967295", "4294967296", 1),
    (RENDER, render_text(colorbar="yes"), 'invalid type: string "yes", expected a boolean', '"yes"', 1),
    (RENDER, render_text(tick_step="5"), 'invalid type: string "5", expected a number', '"5"', 1),
    (RENDER, render_text(basemap_style="Filled"),
     "unknown variant `Filled`, expected one of `filled`, `white`, `none`", '"Filled"', 1),
    (RENDER, render_text(visual_mode=3), "invalid type: integer `3`, expected variant identifier", '"visual_mode": '
        '3', 1),
    (RENDER, render_text(wind_frame="earth"),
     "unknown variant `earth`, expected `grid_relative` or `earth_relative`", '"earth"', 1),
    (RENDER, render_text(contour=5), "invalid type: integer `5`, expected struct ContourSpec", '"contour": 5', 1),
    (RENDER, render_text(contour={"style": None}), "missing field `levels`", "null}", 1),
    (RENDER, render_text(overlay={"visual_mode": "overlay_analysis"}), "missing field `scale`", '"}', 1),
    # The renderer's styles and colours in JSON.
    (RENDER, render_text(contour={"levels": [1], "style": dict(STYLE, pattern=None)}),
     "invalid type: null, expected variant identifier", '"pattern": null', 1),
    (RENDER, render_text(contour={"levels": [1], "style": dict(STYLE, pattern="dotted")}),
     "unknown variant `dotted`, expected `Solid` or `Dashed`", '"dotted"', 1),
    (RENDER, render_text(contour={"levels": [1], "style": {"color": [0, 0, 0, 255], "width": 1, "show_extrema": True}}),
     "missing field `labels`", "true}", 1),
    (RENDER, render_text(contour={"levels": [1], "style": [[0, 0, 0, 256], 1, False, False]}),
     "invalid value: integer `256`, expected a whole number from 0 to 255", "256", 1),
    (RENDER, render_text(contour={"levels": [1], "style": [[0, 0, 1.5, 255], 1, False, False]}),
     "invalid type: floating point `1.5`, expected a whole number from 0 to 255", "1.5", 1),
    (RENDER, render_text(contour={"levels": [1], "style": [[0, 0, 0], 1, False, False]}),
     "invalid length 3, expected struct Color with 4 elements", "[0, 0, 0]", 1),
    (RENDER, render_text(contour={"levels": [1], "style": [[0, 0, 0, 9, 9], 1, False, False]}),
     "trailing characters", "9, 9", 1),
    (RENDER, render_text(contour={"levels": [1], "style": [{"r": 1, "g": 2, "b": 3}, 1, False, False]}),
     "missing field `a`", "3}", 1),
    (RENDER, render_text(wind_barbs={"stride_x": 4, "stride_y": 4, "color": [0, 0, 0, 255], "width": 1}),
     "missing field `length_px`", "1}", 1),
    (RENDER, render_text(wind_barbs={"stride_x": -1}), "invalid value: integer `-1`, expected a whole number from 0 to "
                                                       "18446744073709551615", "-1", 1),
    # The scale: its tag as it streams by, the rest at the scale's end.
    (RENDER, scale_text("5"), "invalid type: integer `5`, expected internally tagged enum ScaleSpec", "5", 1),
    (RENDER, scale_text('{"levels": [1], "palette": "cape"}'), "missing field `kind`", '"cape"}', 1),
    (RENDER, scale_text('{"kind": "Palette", "levels": [1]}'),
     "unknown variant `Palette`, expected `palette` or `discrete`", '"Palette"', 1),
    (RENDER, scale_text('{"kind": 5, "levels": [1]}'), "invalid type: integer `5`, expected variant identifier",
     "5", 1),
    (RENDER, scale_text('{"kind": "palette", "kind": "palette"}'), "duplicate field `kind`", '"kind"', 2),
    (RENDER, scale_text('{"kind": "discrete", "colors": [], "levels": [1], "levels": [2]}'),
     "duplicate field `levels`", "[2]}", 1),
    (RENDER, scale_text('{"levels": [1], "kind": "discrete"}'), "missing field `colors`", '"discrete"}', 1),
    (RENDER, scale_text('{"kind": "discrete"}'), "missing field `levels`", '"discrete"}', 1),
    (RENDER, scale_text('{"kind": "palette", "levels": [1]}'), "missing field `palette`", "[1]}", 1),
    (RENDER, scale_text('{"kind": "palette", "palette": 18, "levels": [1]}'),
     "invalid value: integer `18`, expected variant index 0 <= i < 18", "[1]}", 1),
    (RENDER, scale_text('{"kind": "palette", "palette": "CAPE", "levels": [1]}'),
     "unknown variant `CAPE`, expected one of `cape`, `three_cape`, `ehi`, `srh`, `stp`, `lapse_rate`, `uh`, "
     "`ml_metric`, `reflectivity`, `winds`, `temperature`, `dewpoint`, `rh`, `rel_vort`, `sim_ir`, "
     "`geopot_anomaly`, `precip`, `shaded_overlay`", "[1]}", 1),
    (RENDER, scale_text('{"kind": "palette", "palette": "cape", "levels": [1, "x"]}'),
     'invalid type: string "x", expected a number', '"x"]}', 1),
    (RENDER, scale_text('{"kind": "palette", "palette": "cape", "levels": [1], "extend": 5}'),
     "invalid type: integer `5`, expected string or map", "5}", 1),
    (RENDER, scale_text('{"kind": "palette", "palette": "cape", "levels": [1], "extend": {}}'),
     "invalid value: map, expected map with a single key", "{}}", 1),
    (RENDER, scale_text('{"kind": "palette", "palette": "cape", "levels": [1], "extend": "both"}'),
     "unknown variant `both`, expected one of `Neither`, `Min`, `Max`, `Both`", '"both"}', 1),
    (RENDER, MULTILINE_DISCRETE, "invalid length 3, expected struct Color with 4 elements", "0]]}", 1),
    (RENDER, scale_text('{"kind": "discrete", "levels": [0], "colors": [[1, 2, 3, 4, 5]]}'),
     "invalid length 5, expected 4 elements in sequence", "5]]}", 1),
    (RENDER, scale_text('{"kind": "discrete", "levels": [0], "colors": [[1, 2, 3, 300]]}'),
     "invalid value: integer `300`, expected a whole number from 0 to 255", "300]]}", 1),
    # The surface spec.
    (SURFACE, '{"visual_mode": "Panel", "projection": {"map_proj": 6}}',
     "unknown variant `Panel`, expected one of `filled_meteorology`, `upper_air_analysis`, `overlay_analysis`, "
     "`severe_diagnostic`, `panel_member`, `comparison_panel`", '"Panel"', 1),
    (SURFACE, '{"projection": {"map_proj": 1.0}}', "invalid type: floating point `1.0`, expected a whole number from "
                                                   "-2147483648 to 2147483647", "1.0", 1),
    (SURFACE, '{"projection": null}', "invalid type: null, expected struct ProjectionSpec", "null", 1),
    # The cross-section request.
    (CROSS, cross_text(path=None), "invalid type: null, expected struct CrossSectionPathSpec", "null", 1),
    (CROSS, cross_text()[:-1] + ', "path": {}}', "duplicate field `path`", '"path"', 2),
    (CROSS, cross_text(axis={"coordinate": "Height"}),
     "unknown variant `Height`, expected one of `pressure`, `height`, `altitude`", '"Height"', 1),
    (CROSS, cross_text(contours=None), "invalid type: null, expected a sequence", "null", 1),
    (CROSS, cross_text(axis=None), "invalid type: null, expected struct CrossSectionAxisSpec", "null", 1),
    (CROSS, cross_text(render=None), "invalid type: null, expected struct CrossSectionRenderSpec", "null", 1),
    (CROSS, cross_text(path={"start": [10], "end": [0, 0]}),
     "invalid length 1, expected struct CrossSectionPointSpec with 3 elements", "[10]", 1),
    (CROSS, cross_text(path={"start": [0, 0], "end": [1, 1], "sample_count": -1}),
     "invalid value: integer `-1`, expected a whole number from 0 to 18446744073709551615", "-1", 1),
    (CROSS, cross_text(overlay={"product_key": "o"}), "missing field `scale`", '"o"}', 1),
    (CROSS, cross_text(wind={"u_product_key": "u"}), "missing field `v_product_key`", '"u"}', 1),
    (CROSS, cross_text(contours=[{"product_key": "c"}]), "missing field `levels`", '"c"}', 1),
]


@pytest.mark.parametrize("kind,text,message,marker,occurrence", CASES)
def test_reader_messages(kind, text, message, marker, occurrence):
    if marker is not None:
        line, column = end_of(text, marker, occurrence)
        message = f"{message} at line {line} column {column}"
    assert read_error(kind, text) == f"Invalid {kind}: {message}"


# Every key of every record, in declared order, as the README and the record
# declarations name them (written out here, not read from the reader).
RENDER_KEYS = ["output_path", "product_key", "field_units", "scale", "projection", "width", "height", "colorbar",
               "tick_step", "title", "subtitle_left", "subtitle_center", "subtitle_right", "visual_mode",
               "basemap_style", "domain_frame", "contour", "overlay", "wind_barbs", "wind_frame"]
SURFACE_KEYS = ["projection", "width", "height", "colorbar", "tick_step", "title", "subtitle_left", "subtitle_center",
                "subtitle_right", "visual_mode", "basemap_style", "domain_frame"]
PROJECTION_KEYS = ["map_proj", "truelat1", "truelat2", "stand_lon", "cen_lat", "cen_lon"]
STYLE_KEYS = ["color", "width", "labels", "show_extrema", "pattern", "major_every", "major_width"]
BARB_KEYS = ["stride_x", "stride_y", "color", "width", "length_px"]
COLOR_KEYS = ["r", "g", "b", "a"]
PALETTE_KEYS = ["palette", "levels", "extend", "mask_below"]
DISCRETE_KEYS = ["levels", "colors", "extend", "mask_below"]

BARBS = {"stride_x": 4, "stride_y": 4, "color": [0, 0, 0, 255], "width": 1, "length_px": 20}
PALETTE = {"kind": "palette", "palette": "temperature", "levels": [0, 1, 2]}
DISCRETE = {"kind": "discrete", "levels": [0, 1], "colors": [[255, 0, 0, 255]]}
PATH = {"start": {"lat": 0, "lon": 0}, "end": {"lat": 0, "lon": 1}}


def with_key(record, key):
    return dict(record, **{key: None})


# Record, kind, the text with one more key in that record, its keys, whether
# an error stands at the record's end instead of at the key (the scale is
# taken in whole before its fields are read).
RECORDS = [
    ("render spec", RENDER, lambda k: render_text(**{k: None}), RENDER_KEYS, False),
    ("surface spec", SURFACE, lambda k: json.dumps(with_key({"projection": LAMBERT}, k)), SURFACE_KEYS, False),
    ("surface spec of a render spec", SURFACE, lambda k: render_text(**{k: None}), SURFACE_KEYS, False),
    ("projection", RENDER, lambda k: render_text(projection=with_key(LAMBERT, k)), PROJECTION_KEYS, False),
    ("bare projection", PROJECTION, lambda k: json.dumps(with_key(LAMBERT, k)), PROJECTION_KEYS, False),
    ("wrapped projection", PROJECTION, lambda k: json.dumps(with_key({"projection": LAMBERT}, k)), ["projection"],
     False),
    ("contour", RENDER, lambda k: render_text(contour=with_key({"levels": [1]}, k)), ["levels", "style"], False),
    ("contour style", RENDER, lambda k: render_text(contour={"levels": [1], "style": with_key(STYLE, k)}),
     STYLE_KEYS, False),
    ("colour", RENDER,
     lambda k: render_text(contour={"levels": [1], "style": dict(STYLE, color=with_key(dict(zip("rgba", [0] * 4)), k))}),
     COLOR_KEYS, False),
    ("overlay", RENDER, lambda k: render_text(overlay=with_key({"scale": PALETTE}, k)), ["scale", "visual_mode"], False),
    ("wind barbs", RENDER, lambda k: render_text(wind_barbs=with_key(BARBS, k)), BARB_KEYS, False),
    ("palette scale", RENDER, lambda k: render_text(scale=with_key(PALETTE, k)), PALETTE_KEYS, True),
    ("discrete scale", RENDER, lambda k: render_text(scale=with_key(DISCRETE, k)), DISCRETE_KEYS, True),
    ("cross-section request", CROSS, lambda k: cross_text(**{k: None}),
     ["path", "field", "contours", "overlay", "wind", "axis", "render"], False),
    ("cross-section path", CROSS, lambda k: cross_text(path=with_key(PATH, k)), ["start", "end", "sample_count"], False),
    ("cross-section point", CROSS, lambda k: cross_text(path=dict(PATH, end=with_key({"lat": 0, "lon": 1}, k))),
     ["lat", "lon", "label"], False),
    ("cross-section field", CROSS, lambda k: cross_text(field=with_key({"product_key": "t"}, k)),
     ["product_key", "field_units", "scale"], False),
    ("cross-section field scale", CROSS, lambda k: cross_text(field={"product_key": "t", "scale": with_key(PALETTE, k)}),
     PALETTE_KEYS, True),
    ("cross-section contour", CROSS, lambda k: cross_text(contours=[with_key({"product_key": "c", "levels": [1]}, k)]),
     ["product_key", "levels", "field_units", "style"], False),
    ("cross-section overlay", CROSS, lambda k: cross_text(overlay=with_key({"product_key": "o", "scale": DISCRETE}, k)),
     ["product_key", "scale", "field_units"], False),
    ("cross-section wind", CROSS, lambda k: cross_text(wind=with_key({"u_product_key": "u", "v_product_key": "v"}, k)),
     ["u_product_key", "v_product_key", "field_units", "style"], False),
    ("cross-section wind style", CROSS,
     lambda k: cross_text(wind={"u_product_key": "u", "v_product_key": "v", "style": with_key(BARBS, k)}), BARB_KEYS,
     False),
    ("cross-section axis", CROSS, lambda k: cross_text(axis=with_key({}, k)),
     ["coordinate", "top", "bottom", "units", "vertical_scale"], False),
    ("cross-section render", CROSS, lambda k: cross_text(render=with_key({}, k)),
     ["output_path", "width", "height", "title", "subtitle_left", "subtitle_center", "subtitle_right"], False),
]


def misspelt(key):
    """The key with its last two letters swapped ("wind_frame" as
    "wind_fraem"), a one-letter key in capitals."""
    return key[:-2] + key[-1] + key[-2] if len(key) > 1 else key.upper()


@pytest.mark.parametrize("record,kind,make,keys,at_end", RECORDS, ids=[r[0] for r in RECORDS])
def test_every_misspelt_key_is_refused(record, kind, make, keys, at_end):
    # A key a record does not take was skipped and its field kept the default:
    # "wind_fame" drew the barbs grid-relative on a map that looked right.
    expected_keys = ", ".join(f"`{k}`" for k in keys)
    for bad in [misspelt(key) for key in keys] + ["wind_fame"]:
        text = make(bad)
        if at_end:
            scale = text[text.index('"scale": ') + len('"scale": '):]
            line, column = end_of(text, scale[:scale.index("}") + 1])
        else:
            line, column = end_of(text, json.dumps(bad))
        assert read_error(kind, text) == (f"Invalid {kind}: unknown field `{bad}`, expected one of {expected_keys} at "
                                          f"line {line} column {column}"), (record, bad)


def surface(text):
    return vorlant.describe_projected_geometry_json(text, LAT, LON)


def test_specs_that_read():
    # A render spec's own keys are skipped by the surface spec; tick_step and
    # domain_frame change nothing; null means "not given"; a one-key object
    # names a variant; an array may leave its optional tail off.
    plain = json.loads(surface(json.dumps({"projection": LAMBERT})))
    full = json.loads(
        surface(render_text(contour={"levels": [1]}, overlay={"scale": {"kind": "palette", "palette": 1, "levels": []}},
                            wind_barbs=[1, 1, [0, 0, 0, 255], 1, 20], tick_step=5, domain_frame=False,
                            colorbar=None, title=None, visual_mode=None, basemap_style=None, projection=LAMBERT,
                            wind_frame="earth_relative")))
    assert full == plain
    assert surface(DEEP_OK) == surface('{"projection": {"map_proj": 6}}')
    panel = json.loads(surface(json.dumps({"projection": LAMBERT, "visual_mode": {"panel_member": None}})))
    assert panel["layout"]["visual_mode"] == "panel_member"
    array_form = json.loads(surface(json.dumps([LAMBERT, 800, 600])))
    assert (array_form["layout"]["width"], array_form["layout"]["height"]) == (800, 600)
    assert json.loads(surface(json.dumps({"projection": LAMBERT, "colorbar": False})))["layout"]["colorbar"] is False
    # A misspelt key was skipped and its field kept the default (1100 wide).
    text = json.dumps({"projection": LAMBERT, "widht": 5})
    known = ", ".join(f"`{k}`" for k in SURFACE_KEYS)
    line, column = end_of(text, '"widht"')
    assert read_error(SURFACE, text) == (f"Invalid {SURFACE}: unknown field `widht`, expected one of {known} at line "
                                         f"{line} column {column}")


def echo_scale(scale):
    out = json.loads(vorlant.normalize_cross_section_request_json(cross_text(field={"product_key": "t", "scale": scale})))
    return out["request"]["field"]["scale"]


def test_scale_writer_round_trip():
    palette = echo_scale({"levels": [0, 1.5, 10], "palette": 7, "kind": "palette", "colors": "ignored"})
    assert list(palette) == ["kind", "palette", "levels", "extend", "mask_below"]
    assert palette == {"kind": "palette", "palette": "ml_metric", "levels": [0.0, 1.5, 10.0], "extend": "Both",
                       "mask_below": None}
    discrete = echo_scale({"kind": "discrete", "levels": [1, 2, 3], "colors": [[1, 2, 3, 4], {"r": 9, "g": 8, "b": 7, "a": 6}],
                           "extend": {"Min": None}, "mask_below": -2.5, "palette": "not read"})
    assert list(discrete) == ["kind", "levels", "colors", "extend", "mask_below"]
    assert discrete["colors"] == [{"r": 1, "g": 2, "b": 3, "a": 4}, {"r": 9, "g": 8, "b": 7, "a": 6}]
    assert discrete["extend"] == "Min" and discrete["mask_below"] == -2.5
    # What was written reads back to the same scale.
    for scale in (palette, discrete, {"kind": "palette", "palette": "cape", "levels": [], "mask_below": None}):
        assert echo_scale(echo_scale(scale)) == echo_scale(scale)
