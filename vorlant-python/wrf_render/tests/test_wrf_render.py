"""Projected map rendering: the order of the checks (and that nothing is
written before they pass), the overlay's background and compositing against
Pillow, the PNG file, the frame drawn true to the projection, and the
interpreter lock kept for the whole render."""

import gc
import json
import os
import random
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from PIL import Image

import _vorlant_testhooks as hooks
import vorlant
from wrf_support import LAMBERT, assert_python_layout, grid

LAT, LON = grid((30.0, 45.0), (-105.0, -85.0), 30, 40)
FIELD = np.ascontiguousarray(LAT - 30.0)


def spec(path, **changes):
    s = {"output_path": str(path), "product_key": "t2m", "field_units": "C",
         "scale": {"kind": "palette", "palette": "temperature", "levels": list(range(0, 16))},
         "projection": LAMBERT}
    s.update(changes)
    return s


def render_json(s, *arrays, **kwargs):
    text = vorlant.render_wrf_map_json(json.dumps(s), *arrays, **kwargs)
    assert_python_layout(text)
    return json.loads(text)


def refusal(fn, *args, **kwargs):
    with pytest.raises((ValueError, RuntimeError)) as info:
        fn(*args, **kwargs)
    return type(info.value), str(info.value)


def test_minimal_spec_renders_the_defaults(tmp_path):
    out = tmp_path / "deep" / "er" / "map.png"  # missing directories are made
    meta = render_json(spec(out), LAT, LON, FIELD)
    assert meta["kind"] == "projected_map_render" and meta["output_path"] == str(out)
    assert meta["layers"] == {"basemap_style": "none", "contours": False, "overlay_fill": False, "wind_barbs": False}
    assert meta["layout"]["crop_top"] == 0 and meta["layout"]["colorbar"] is True
    with Image.open(out) as image:
        assert image.size == (1100, 850) and image.mode == "RGBA"
    chunks = subprocess.run(["pngcheck", "-v", str(out)], capture_output=True, text=True, check=True).stdout
    kinds = [line.split()[1] for line in chunks.splitlines() if line.strip().startswith("chunk ")]
    assert kinds[0] == "IHDR" and kinds[-1] == "IEND" and set(kinds[1:-1]) == {"IDAT"}
    assert not [p for p in out.parent.iterdir() if p.name.startswith(".")]  # no temporary left behind
    # The first twelve entries are the geometry description's, the pixel
    # bounds of the frame drawn included (see below).
    geometry = vorlant.describe_projected_geometry(spec(out), LAT, LON)
    assert list(meta)[:3] == ["kind", "schema_version", "output_path"]
    assert [k for k in meta if k not in ("kind", "output_path", "layers")] == [k for k in geometry if k != "kind"]
    assert {k: v for k, v in meta.items() if k not in ("kind", "output_path", "layers")} == \
        {k: v for k, v in geometry.items() if k != "kind"}


FRAME_CHILD = """
import json, sys
import numpy as np
import vorlant
sys.path.insert(0, sys.argv[3])
from wrf_support import LAMBERT, grid
lat, lon = grid((30.0, 45.0), (-105.0, -85.0), 30, 40)
nan = np.full_like(lat, np.nan)  # nothing drawn over the frame's background
bounds = []
for k, settings in enumerate(json.loads(sys.argv[2])):
    spec = dict({"output_path": f"{sys.argv[1]}/{k}.png", "product_key": "t2m", "field_units": "C",
                 "projection": LAMBERT, "scale": {"kind": "palette", "palette": "temperature", "levels": [0, 1]}},
                **settings)
    meta = vorlant.render_wrf_map(spec, lat, lon, nan)
    # Described before the render, the frame is the one drawn.
    for doc in (meta, vorlant.describe_projected_geometry(spec, lat, lon),
                vorlant.build_projected_basemap_overlays(spec, lat, lon, include_geometry=False)):
        assert doc["layout"]["pixel_bounds"] == doc["pixel_bounds"] == meta["pixel_bounds"]
    b = meta["pixel_bounds"]
    bounds.append([b["x_start"], b["y_start"], b["x_end"], b["y_end"]])
print(json.dumps(bounds))
"""

FRAME_CASES = [{"title": "T"}, {"title": "T", "domain_frame": False}, {}, {"colorbar": False, "title": "T"},
               {"width": 2400, "height": 1800, "title": "T", "subtitle_left": "L"},
               {"width": 640, "height": 900, "title": "T", "domain_frame": False},
               {"width": 3000, "height": 700, "title": "T"},
               {"visual_mode": "panel_member", "title": "T", "domain_frame": False},
               {"visual_mode": "severe_diagnostic"}]

# The frame's background of the default style where it is not the canvas's.
FRAME_BACKGROUND = {"filled_meteorology": (250, 250, 247, 255), "panel_member": (250, 250, 247, 255),
                    "severe_diagnostic": (252, 253, 251, 255)}


def outermost_black_box(px):
    """The outermost rectangle outlined in opaque black (x0, y0, x1, y1,
    inclusive): its first row and column long enough to be a frame side, and
    the last such row and column within reach of where their black runs end
    (a round cap leaves a corner pixel grey; a colour bar's outline lies
    further on)."""
    black = np.all(px == (0, 0, 0, 255), axis=2)
    rows = np.nonzero(black.sum(axis=1) > 0.6 * px.shape[1])[0]
    cols = np.nonzero(black.sum(axis=0) > 0.6 * px.shape[0])[0]
    y0, x0 = int(rows[0]), int(cols[0])
    run = lambda line: int(np.argmin(line)) if not line.all() else len(line)
    x_end, y_end = x0 + run(black[y0, x0:]), y0 + run(black[y0:, x0])
    return x0, y0, int(cols[cols <= x_end + 1].max()), int(rows[rows <= y_end + 1].max())


def frame_in_png(path, style, settings):
    """The map frame drawn in the PNG (x_start, y_start, x_end, y_end, ends
    exclusive). The operational styles draw a one-pixel border on the
    frame's edge; the default style fills the frame with its own background
    (all four channels compared), or outlines a domain frame 3 pixels wide
    along the lines 5 pixels inside it."""
    with Image.open(path) as image:
        px = np.asarray(image)
    if style is None:
        x0, y0, x1, y1 = outermost_black_box(px)
        return x0, y0, x1 + 1, y1 + 1
    if settings.get("domain_frame", True):
        # Sides 3 pixels wide on the lines 5 pixels in from the frame's first
        # and last pixel: fully black 4 and 5 pixels in from either edge.
        x0, y0, x1, y1 = outermost_black_box(px)
        return x0 - 4, y0 - 4, x1 + 6, y1 + 6
    mode = settings.get("visual_mode", "filled_meteorology")
    ys, xs = np.nonzero(np.all(px == FRAME_BACKGROUND[mode], axis=2))
    return int(xs.min()), int(ys.min()), int(xs.max()) + 1, int(ys.max()) + 1


@pytest.mark.parametrize("style", [None, "default"])
def test_pixel_bounds_are_the_frame_drawn(tmp_path, style):
    # The bounds were the fixed rule's rectangle (18, 42, 1082, 820 at 1100 x
    # 850 with a title and a colour bar), not the frame the renderer drew:
    # up to tens of pixels off it, so the PNG could not be georeferenced.
    # Then the render reported the frame drawn while the geometry described
    # before it still gave the rule's rectangle (25, 59, 2975, 658 against
    # 28, 85, 2864, 689 at 3000 x 700).
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", FRAME_CHILD, str(tmp_path), json.dumps(FRAME_CASES), here],
                         env=style_env(style), capture_output=True, text=True, check=True)
    for k, (settings, bounds) in enumerate(zip(FRAME_CASES, json.loads(out.stdout))):
        assert tuple(bounds) == frame_in_png(tmp_path / f"{k}.png", style, settings), settings


def test_the_four_functions_agree(tmp_path):
    s = spec(tmp_path / "a.png", contour={"levels": [5.0, 10.0]}, basemap_style="white")
    by_json = vorlant.render_wrf_map_json(json.dumps(s), LAT, LON, FIELD, FIELD)  # one array as field and contours
    assert vorlant.render_projected_map_json(json.dumps(s), LAT, LON, FIELD, FIELD) == by_json
    assert vorlant.render_wrf_map(s, LAT, LON, FIELD, contour_field=FIELD) == json.loads(by_json)
    assert vorlant.render_projected_map(json.dumps(s), LAT, LON, FIELD, FIELD) == json.loads(by_json)
    assert json.loads(by_json)["layers"]["contours"] is True


def test_checks_in_order_and_nothing_written_before_them(tmp_path):
    out = tmp_path / "map.png"
    overlay = {"scale": {"kind": "palette", "palette": "shaded_overlay", "levels": [0, 1]}}
    odd = np.zeros((30, 39))
    cases = [
        (spec(out), {"overlay_field": odd, "contour_field": odd},
         "contour_field shape mismatch: expected (30, 40), got (30, 39)"),
        (spec(out), {"overlay_field": odd}, "overlay_field shape mismatch: expected (30, 40), got (30, 39)"),
        (spec(out), {"overlay_field": FIELD}, "Overlay field provided without overlay spec"),
        (spec(out), {"wind_v": FIELD}, "wind_u and wind_v must both be provided or both be omitted"),
        (spec(out), {"wind_u": FIELD, "wind_v": odd}, "wind_v shape mismatch: expected (30, 40), got (30, 39)"),
        (spec(out, projection={"map_proj": 5}), {}, "Unsupported MAP_PROJ value 5; expected one of 1, 2, 3, 6"),
        (spec(out), {"contour_field": FIELD}, "Contour field provided without contour spec"),
        # Found only after the main image is drawn; still no file.
        (spec(out, overlay=overlay), {}, "Overlay spec provided without overlay field array"),
        (spec(out, overlay=overlay), {"contour_field": FIELD}, "Overlay spec provided without overlay field array"),
    ]
    for s, arrays, message in cases:
        assert refusal(vorlant.render_wrf_map_json, json.dumps(s), LAT, LON, FIELD, **arrays) == (ValueError, message)
        assert list(tmp_path.iterdir()) == []


def test_failed_writes_leave_no_damaged_file(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    kind, text = refusal(vorlant.render_wrf_map_json, json.dumps(spec(blocker / "map.png")), LAT, LON, FIELD)
    assert kind is RuntimeError and text == f"failed to create directory {blocker}: {os.strerror(20)}"
    # A render that fails leaves an earlier map as it was.
    out = tmp_path / "map.png"
    render_json(spec(out), LAT, LON, FIELD)
    before = out.read_bytes()
    overlay = {"scale": {"kind": "palette", "palette": 0, "levels": [0, 1]}}
    refusal(vorlant.render_wrf_map_json, json.dumps(spec(out, overlay=overlay, title="other")), LAT, LON, FIELD)
    assert out.read_bytes() == before
    # A directory in the way is refused with the system's text and the path.
    (tmp_path / "dir.png").mkdir()
    kind, text = refusal(vorlant.render_wrf_map_json, json.dumps(spec(tmp_path / "dir.png")), LAT, LON, FIELD)
    assert kind is RuntimeError and text == f"failed to write {tmp_path / 'dir.png'}: {os.strerror(21)}"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dir.png", "file", "map.png"]


def test_caller_values_the_renderer_guards(tmp_path):
    # Tick steps the colour bar cannot walk fall back to automatic ticks at once.
    baseline = time.monotonic()
    render_json(spec(tmp_path / "base.png"), LAT, LON, FIELD)
    one_map = time.monotonic() - baseline
    for step in (0, -4, 1e-300):
        start = time.monotonic()
        render_json(spec(tmp_path / "tick.png", tick_step=step), LAT, LON, FIELD)
        assert time.monotonic() - start < 10 * one_map + 5
    # Canvases outside the renderer's bounds are described, then refused
    # before any file.
    for width, height in ((0, 850), (1100, 0), (100000, 100000)):
        s = spec(tmp_path / "canvas.png", width=width, height=height, title="T")
        described = vorlant.describe_projected_geometry(s, LAT, LON)["pixel_bounds"]
        assert described["x_end"] <= max(width, 1) and described["y_end"] <= max(height, 1)
        kind, text = refusal(vorlant.render_wrf_map_json, json.dumps(s), LAT, LON, FIELD)
        assert kind is RuntimeError and "InvalidCanvasSize" in text or "canvas" in text.lower()
        assert not (tmp_path / "canvas.png").exists()


def test_overlay_background_and_compositing():
    px = lambda *p: bytes(p)
    # Three channels together at most 6 away from white are background.
    assert hooks.strip_background(px(253, 253, 253, 255)) == px(0, 0, 0, 0)
    assert hooks.strip_background(px(252, 253, 253, 255)) == px(252, 253, 253, 255)
    assert hooks.strip_background(px(255, 255, 255, 0) + px(255, 255, 255, 255)) == px(0, 0, 0, 0) * 2
    assert hooks.composite_pixels(px(0, 0, 255, 255), px(255, 0, 0, 128)) == px(128, 0, 127, 255)
    assert hooks.composite_pixels(px(1, 2, 3, 4), px(200, 100, 50, 0)) == px(1, 2, 3, 4)
    # Random pairs against Pillow's alpha_composite.
    rng = random.Random(36)
    n = 20000
    dst = bytes(rng.randrange(256) for _ in range(4 * n))
    src = bytes(rng.randrange(256) for _ in range(4 * n))
    ours = np.frombuffer(hooks.composite_pixels(dst, src), np.uint8).reshape(-1, 4).astype(int)
    pillow = np.asarray(Image.alpha_composite(Image.frombytes("RGBA", (n, 1), dst),
                                              Image.frombytes("RGBA", (n, 1), src))).reshape(-1, 4).astype(int)
    d = np.frombuffer(dst, np.uint8).reshape(-1, 4)
    s = np.frombuffer(src, np.uint8).reshape(-1, 4)
    # Where the result is fully transparent Pillow leaves the colour undefined.
    visible = (s[:, 3] > 0) | (d[:, 3] > 0)
    assert np.max(np.abs(ours - pillow)[visible][:, 3]) <= 1
    assert np.max(np.abs(ours - pillow)[visible & (pillow[:, 3] > 8)]) <= 1


def test_layers_change_the_image(tmp_path):
    def pixels(name, arrays=None, **changes):
        render_json(spec(tmp_path / name, **changes), LAT, LON, FIELD, **(arrays or {}))
        with Image.open(tmp_path / name) as image:
            return np.asarray(image).copy()

    plain = pixels("plain.png")
    assert np.array_equal(pixels("none.png", basemap_style="none"), plain)
    filled, white = pixels("filled.png", basemap_style="filled"), pixels("white.png", basemap_style="white")
    # (How the two forms look is the plot style's: some draw them alike.)
    assert not np.array_equal(filled, plain) and not np.array_equal(white, plain)
    assert not np.array_equal(pixels("noframe.png", domain_frame=False), plain)
    assert np.array_equal(pixels("frame.png", domain_frame=True), plain)
    # A contour spec without the array, or a barb style without winds, draws nothing.
    assert np.array_equal(pixels("c.png", contour={"levels": [5]}), plain)
    assert np.array_equal(pixels("w.png", wind_barbs=[1, 1, [0, 0, 0, 255], 1, 20]), plain)
    # The contour values are drawn on the field's grid, whether the field
    # keeps the grid alone or shares it with wind barbs.
    contours = {"contour_field": FIELD}
    lines = pixels("cl.png", contours, contour={"levels": [5]})
    assert not np.array_equal(lines, plain)
    barbs = {"wind_u": np.ones_like(FIELD) * 10, "wind_v": np.zeros_like(FIELD)}
    barbed = pixels("b.png", barbs, wind_barbs=[1, 1, [0, 0, 0, 255], 1, 20])
    both = pixels("cb.png", contours | barbs, contour={"levels": [5]}, wind_barbs=[1, 1, [0, 0, 0, 255], 1, 20])
    assert not np.array_equal(both, barbed)
    drawn = np.any(lines != plain, axis=2)
    assert np.array_equal(both[drawn & ~np.any(barbed != plain, axis=2)], lines[drawn & ~np.any(barbed != plain, axis=2)])


SQUARE_CHILD = """
import json, sys
import numpy as np
import pyproj
from PIL import Image
from scipy import ndimage
import vorlant
path, cases = sys.argv[1], json.loads(sys.argv[2])
# A grid of 3000 km by 2400 km in the Lambert plane holding a square of
# 1600 km in one colour, well inside the frame (whose edges the domain frame
# covers), the rest in another.
t = pyproj.Transformer.from_crs("+proj=longlat +R=6370000",
                                "+proj=lcc +lat_1=30 +lat_2=60 +lat_0=38.5 +lon_0=-98 +R=6370000", always_xy=True)
x = np.linspace(-1.5e6, 1.5e6, 151)
y = np.linspace(-1.2e6, 1.2e6, 121)
xx, yy = np.meshgrid(x, y[::-1])
lon, lat = t.transform(xx, yy, direction="INVERSE")
field = np.where((np.abs(xx) <= 0.8e6) & (np.abs(yy) <= 0.8e6), 1.0, 3.0)
sizes = []
for settings in cases:
    spec = dict({"output_path": path, "product_key": "square", "field_units": "1", "projection":
                 {"map_proj": 1, "truelat1": 30.0, "truelat2": 60.0, "stand_lon": -98.0, "cen_lat": 38.5},
                 "scale": {"kind": "discrete", "levels": [0, 2, 4],
                           "colors": [[200, 0, 200, 255], [150, 150, 150, 255]], "extend": "Neither"}},
                **settings)
    vorlant.render_wrf_map_json(json.dumps(spec), np.ascontiguousarray(lat), np.ascontiguousarray(lon), field)
    a = np.asarray(Image.open(path))
    # The largest patch of the field's colour (the colour bar shows it too).
    labels, count = ndimage.label((a[:, :, 0] == 200) & (a[:, :, 1] == 0) & (a[:, :, 2] == 200))
    largest = 1 + int(np.argmax(ndimage.sum(np.ones_like(labels), labels, range(1, count + 1))))
    ys, xs = np.nonzero(labels == largest)
    sizes.append([int(xs.max() - xs.min() + 1), int(ys.max() - ys.min() + 1)])
print(json.dumps(sizes))
"""

SQUARE_CASES = [{}, {"title": "Square", "subtitle_left": "left"}, {"domain_frame": False},
                {"domain_frame": False, "title": "T", "colorbar": False}, {"width": 900, "height": 1000, "title": "T"}]


def style_env(style):
    env = dict(os.environ)
    env.pop("VORLANT_PLOT_STYLE", None)
    if style is not None:
        env["VORLANT_PLOT_STYLE"] = style
    return env


@pytest.mark.parametrize("style", [None, "default"])
def test_a_square_is_drawn_square(tmp_path, style):
    out = subprocess.run([sys.executable, "-c", SQUARE_CHILD, str(tmp_path / "sq.png"), json.dumps(SQUARE_CASES)],
                         env=style_env(style), capture_output=True, text=True, check=True)
    for settings, (width, height) in zip(SQUARE_CASES, json.loads(out.stdout)):
        assert width > 100 and abs(width - height) <= 2, (settings, width, height)


def test_the_interpreter_lock_is_kept_for_the_whole_render(tmp_path):
    # A thread notes the time each time it runs. A render that keeps the
    # lock leaves one gap in those times as long as the call, less the ticks
    # let through around its two ends; one that released it would let the
    # thread run every millisecond or so. The longest gap is compared with
    # the call's own duration, so a loaded machine, which slows both the
    # thread and the render, does not change the verdict.
    times = []
    running = True

    def ticker():
        while running:
            times.append(time.monotonic())
            time.sleep(0.0005)

    big_lat, big_lon = grid((25.0, 50.0), (-120.0, -75.0), 400, 500)
    s = json.dumps(spec(tmp_path / "big.png", basemap_style="filled"))
    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        time.sleep(0.05)
        start = time.monotonic()
        vorlant.render_wrf_map_json(s, big_lat, big_lon, big_lat)
        end = time.monotonic()
    finally:
        running = False
        thread.join()
    inside = [start] + [t for t in times if start < t < end] + [end]
    longest = max(b - a for a, b in zip(inside, inside[1:]))
    took = end - start
    assert longest > 0.5 * took, (longest, took, len(inside) - 2)


def test_arrays_are_released_after_a_render(tmp_path):
    lat, lon, field = LAT.copy(), LON.copy(), FIELD.copy()
    before = [sys.getrefcount(a) for a in (lat, lon, field)]
    vorlant.render_wrf_map(spec(tmp_path / "m.png", contour={"levels": [5]}), lat, lon, field, field, None, field,
                           field)
    refusal(vorlant.render_wrf_map, spec(tmp_path / "m.png"), lat, lon, field, field)
    gc.collect()  # the refusal's traceback held the test's arguments
    assert [sys.getrefcount(a) for a in (lat, lon, field)] == before


OVERLAY_CHILD = """
import json, sys
import numpy as np
import pyproj
from PIL import Image
from scipy import ndimage
import vorlant
out, cases = sys.argv[1], json.loads(sys.argv[2])
t = pyproj.Transformer.from_crs("+proj=longlat +R=6370000",
                                "+proj=lcc +lat_1=30 +lat_2=60 +lat_0=38.5 +lon_0=-98 +R=6370000", always_xy=True)
x = np.linspace(-1.5e6, 1.5e6, 151)
y = np.linspace(-1.2e6, 1.2e6, 121)
xx, yy = np.meshgrid(x, y[::-1])
lon, lat = t.transform(xx, yy, direction="INVERSE")
lat, lon = np.ascontiguousarray(lat), np.ascontiguousarray(lon)
inside = (np.abs(xx - 3e5) <= 5e5) & (np.abs(yy + 2e5) <= 4e5)
square = np.where(inside, 1.0, 3.0)
base = {"output_path": out, "product_key": "k", "field_units": "1", "projection":
        {"map_proj": 1, "truelat1": 30.0, "truelat2": 60.0, "stand_lon": -98.0, "cen_lat": 38.5}, "title": "T"}
magenta = {"kind": "discrete", "levels": [0, 2, 4], "colors": [[200, 0, 200, 255], [150, 150, 150, 255]],
           "extend": "Neither"}
grey = {"kind": "discrete", "levels": [0, 2], "colors": [[150, 150, 150, 255]], "extend": "Neither"}

def box():
    a = np.asarray(Image.open(out))
    labels, count = ndimage.label((a[:, :, 0] == 200) & (a[:, :, 1] == 0) & (a[:, :, 2] == 200))
    largest = 1 + int(np.argmax(ndimage.sum(np.ones_like(labels), labels, range(1, count + 1))))
    ys, xs = np.nonzero(labels == largest)
    return [int(xs.min()), int(xs.max()), int(ys.min()), int(ys.max())]

boxes = []
for settings in cases:
    # The square as the base field, then as an overlay over a plain field.
    overlay = {"scale": {"kind": "discrete", "levels": [0, 2], "colors": [[200, 0, 200, 255]], "extend": "Neither",
                         "mask_below": 0.5}}
    if "overlay_mode" in settings:
        overlay["visual_mode"] = settings.pop("overlay_mode")
    vorlant.render_wrf_map_json(json.dumps(dict(base, scale=magenta, **settings)), lat, lon, square)
    as_field = box()
    vorlant.render_wrf_map_json(json.dumps(dict(base, scale=grey, overlay=overlay, **settings)), lat, lon,
                                np.ones_like(square), overlay_field=np.where(inside, 1.0, np.nan))
    boxes.append([as_field, box()])
print(json.dumps(boxes))
"""

OVERLAY_CASES = [{}, {"colorbar": False}, {"overlay_mode": "panel_member"},
                 {"domain_frame": False, "width": 900, "height": 1000}]


@pytest.mark.parametrize("style", [None, "default"])
def test_the_overlay_lies_where_the_base_field_would(tmp_path, style):
    # Before: the overlay was drawn without a colour bar, in a larger frame,
    # and slid off the base field by tens of pixels.
    out = subprocess.run([sys.executable, "-c", OVERLAY_CHILD, str(tmp_path / "o.png"), json.dumps(OVERLAY_CASES)],
                         env=style_env(style), capture_output=True, text=True, check=True)
    for settings, boxes in zip(OVERLAY_CASES, json.loads(out.stdout)):
        as_field, as_overlay = np.array(boxes)
        assert as_field[1] - as_field[0] > 100
        # The overlay's square is masked outside, so its edge lies up to half
        # a cell (3 px) inside the field's edge; its centre is the same.
        centre = lambda b: np.array([b[0] + b[1], b[2] + b[3]]) / 2
        assert np.max(np.abs(centre(as_field) - centre(as_overlay))) <= 1, (settings, as_field, as_overlay)
        assert np.max(np.abs(as_field - as_overlay)) <= 6, (settings, as_field, as_overlay)


@pytest.mark.parametrize("render", [vorlant.render_wrf_map_json, vorlant.render_projected_map_json])
def test_the_field_units_are_named_after_the_title(tmp_path, render):
    # Before, `field_units` showed nowhere: the example's "C" map read like a
    # map in any other unit. The units follow the title, as if the title had
    # spelt them; the frame and everything below its top stay where they were.
    def pixels(name, **changes):
        render(json.dumps(spec(tmp_path / name, **changes)), LAT, LON, FIELD)
        with Image.open(tmp_path / name) as image:
            return np.asarray(image).copy()

    named = pixels("named.png", title="T2")
    assert np.array_equal(named, pixels("spelt.png", title="T2 (°C)", field_units=""))
    bare = pixels("bare.png", title="T2", field_units="")
    changed_rows = np.nonzero(np.any(named != bare, axis=(1, 2)))[0]
    assert changed_rows.size > 0
    meta = render_json(spec(tmp_path / "meta.png", title="T2"), LAT, LON, FIELD)
    assert changed_rows.max() < meta["pixel_bounds"]["y_start"]
    # Without a title the map is named after the product key, with the units.
    assert np.array_equal(pixels("key.png"), pixels("key_spelt.png", product_key="t2m (°C)", field_units=""))
    # Units that name nothing add nothing.
    assert np.array_equal(pixels("none.png", title="T2", field_units="dimensionless"), bare)
