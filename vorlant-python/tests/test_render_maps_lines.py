"""The lines of maps of the 2.5-degree GFS example, drawn through render-maps:
isobars and basemap lines run on to the frame's edges of small boxes (a
country smaller than two grid cells, a box of a few), and across the seam
along 180 degrees of maps round either pole. Lines are the dark components
of a map at least 30 pixels long (barbs and their calm dots are shorter),
measured on all four channels inside the frame the report places.

Before, the isobars of Luxembourg were missing altogether, those of the box
stopped a grid cell short of its edges (the nearest 138 pixels from the left
edge), and every line round the poles was torn along 180 degrees (none of
the columns beside the seam held more than 3 line pixels where their
neighbours held 11 to 30).

The highs and lows of maps across 180 degrees are searched across the seam
their grid's rows close at (there, since the grid is cut round the globe):
before, no low within 20 degrees of 180 was marked."""

import json

import numpy as np
import pytest
from PIL import Image
from scipy import ndimage

from conftest import run_python

RENDER = "import sys, vorlant; print(vorlant.render_maps_json(sys.argv[1]))"


def render(archive, tmp_path, products, **where):
    request = {"model": "gfs", "date": "20110110", "cycle": 12, "forecast_hour": 120, "source": "aws",
               "products": products, "out_dir": str(tmp_path / "out"), "cache_dir": str(tmp_path / "cache"),
               **where}
    r = run_python(RENDER, env=archive.env(), args=[json.dumps(request)], timeout=300)
    assert r.returncode == 0, r.stderr
    maps = {}
    for domain in json.loads(r.stdout)["domains"]:
        for recipe in domain["direct"]["recipes"]:
            maps[(domain["domain"]["slug"], recipe["recipe_slug"])] = recipe
    return maps


def line_mask(recipe):
    """The map's lines inside its domain frame (drawn 3 pixels wide, 5 in),
    and the frame's inner box (left, top, right, bottom; right and bottom
    exclusive)."""
    t = recipe["timing"]["image_timing"]
    x0, x1, y0, y1 = t["domain_clip_rect"]
    left, top = t["map_x"] + x0 + 4, t["map_y"] + y0 + 4
    right, bottom = t["map_x"] + x1 - 3, t["map_y"] + y1 - 3
    image = np.asarray(Image.open(recipe["output_path"]).convert("RGBA")).astype(int)
    dark = np.zeros(image.shape[:2], dtype=bool)
    dark[top:bottom, left:right] = image[top:bottom, left:right, :3].max(axis=2) < 60
    labels, count = ndimage.label(dark, structure=np.ones((3, 3)))
    long_enough = np.zeros(count + 1, dtype=bool)
    for k, box in enumerate(ndimage.find_objects(labels), start=1):
        long_enough[k] = max(box[0].stop - box[0].start, box[1].stop - box[1].start) >= 30
    return long_enough[labels], (left, top, right, bottom)


def crossings(column):
    """How many separate lines cross a column (runs of line pixels)."""
    return int(np.count_nonzero(np.diff(column.astype(np.int8)) == 1) + column[0])


@pytest.mark.parametrize("where", [{"domains": ["lux"]}, {"bounds": [4, 10, 46, 52]}], ids=["lux", "box"])
def test_isobars_run_to_the_frame_of_a_small_box(archive, tmp_path, where):
    maps = render(archive, tmp_path, ["mslp_10m_winds"], **where)
    ((_, recipe),) = maps.items()
    lines, (left, top, right, bottom) = line_mask(recipe)
    for side, edge, inner in (("left", left + 1, left + 60), ("right", right - 2, right - 61)):
        at_edge = crossings(lines[top:bottom, edge])
        inside = crossings(lines[top:bottom, inner])
        # MSLP varies by more than 10 hPa over these boxes: lines cross them.
        assert inside >= 2, (side, inside)
        assert at_edge >= inside - 1, f"{side}: {at_edge} lines at the frame's edge, {inside} 60 px in"


@pytest.mark.parametrize("bounds,seam", [([-180, 180, 60, 90], "up"), ([-180, 180, -89.5, -61.7], "down")],
                         ids=["north", "south"])
def test_lines_cross_the_polar_seam(archive, tmp_path, bounds, seam):
    maps = render(archive, tmp_path, ["mslp_10m_winds", "500mb_height_winds"], bounds=bounds)
    for (_, product), recipe in maps.items():
        lines, (left, top, right, bottom) = line_mask(recipe)
        t = recipe["timing"]["image_timing"]
        # The pole lies at the middle of the frame, 180 degrees straight
        # above it (north) or below it (south); the rows near the pole are
        # left out, where everything converges.
        cx, cy = t["map_x"] + t["map_w"] // 2, t["map_y"] + t["map_h"] // 2
        rows = slice(top, cy - 80) if seam == "up" else slice(cy + 80, bottom)
        count = {dx: int(lines[rows, cx + dx].sum()) for dx in range(-40, 41)}
        beside = min(count[dx] for dx in range(-8, 9))
        around = float(np.median([count[dx] for dx in range(-40, 41) if abs(dx) >= 15]))
        assert around >= 5, (product, around)
        assert beside >= 0.4 * around, f"{product}: {beside} line pixels by the seam, {around} around it"


# The renderer's colour of an "L" and its value.
LOW_COLOUR = (176, 46, 42, 255)


@pytest.mark.parametrize("bounds", [[160, -160, 15, 45], [150, -150, -75, -40]], ids=["north_pacific", "south_pacific"])
def test_lows_by_the_seam_are_marked(archive, tmp_path, bounds):
    # Each box holds a closed low within 20 degrees of 180 (the example's
    # lowest values in them, by ecCodes: 976.1 hPa at 40 N 160 W, 964.7 hPa
    # at 60 S 167.5 W), which the renderer's search marks wherever the grid's
    # seam lies (checked against scipy in the renderer's tests): its marker
    # is drawn inside the frame.
    maps = render(archive, tmp_path, ["mslp_10m_winds"], bounds=bounds)
    ((_, recipe),) = maps.items()
    _, (left, top, right, bottom) = line_mask(recipe)
    image = np.asarray(Image.open(recipe["output_path"]).convert("RGBA"))
    low = np.all(image[top:bottom, left:right] == LOW_COLOUR, axis=2)
    assert low.sum() >= 20, f"{int(low.sum())} pixels of a low's marker"
