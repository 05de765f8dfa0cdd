"""Projected basemap overlays. The basemap is read once per process, so each
case runs in a child process whose VORLANT_BASEMAP_DIR names the basemap:
tiny shapefiles made with shapelib's tools for the cut cases, and the
committed stand-ins, whose every point is checked against an independent
transcription that projects shpdump's points with pyproj."""

import json
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pyproj
import pytest

from wrf_support import LAMBERT, assert_python_layout, grid

ASSETS = pathlib.Path(__file__).resolve().parents[3] / "assets" / "basemap"
R = 6370000.0

CHILD = """
import json, sys
import numpy as np
import vorlant
lat, lon, calls = json.loads(sys.stdin.read())
for spec, include in calls:
    # One line per document: its text as a JSON string.
    print(json.dumps(vorlant.build_projected_basemap_overlays_json(json.dumps(spec), np.array(lat), np.array(lon),
                                                                   include_geometry=include)))
"""


def overlays(basemap_dir, home, lat, lon, calls, check_layout=True):
    """The overlay documents of several (spec, include_geometry) calls made
    in one child process that reads its basemap from `basemap_dir`."""
    env = {k: v for k, v in os.environ.items() if k not in ("USERPROFILE", "VORLANT_ASSETS_DIR")}
    env.update(VORLANT_BASEMAP_DIR=str(basemap_dir), HOME=str(home))
    out = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps([lat.tolist(), lon.tolist(), calls]),
                         env=env, capture_output=True, text=True, check=True)
    docs = []
    for text in map(json.loads, out.stdout.splitlines()):
        if check_layout:
            assert_python_layout(text)
        docs.append(json.loads(text))
    return docs


def shapefile(path, kind, shapes):
    """Writes shapes (lists of parts, each a list of (x, y)) with shpcreate and
    shpadd; coordinates go through repr so that they are stored exactly."""
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["shpcreate", str(path), kind], check=True)
    for parts in shapes:
        args = []
        for i, part in enumerate(parts):
            if i:
                args.append("+")
            for x, y in part:
                args += [repr(float(x)), repr(float(y))]
        subprocess.run(["shpadd", str(path), *args], check=True)


LATLON = {"map_proj": 6}


def frame(spec, lat, lon):
    import vorlant

    e = vorlant.describe_projected_geometry(spec, lat, lon)["extents"]["padded"]
    return e["x_min"], e["x_max"], e["y_min"], e["y_max"]


def test_cut_cases_on_shapelib_fixtures(tmp_path):
    lat, lon = grid((30.0, 40.0), (-100.0, -90.0), 6, 6)
    spec = {"projection": LATLON, "basemap_style": "filled"}
    x0, x1, y0, y1 = frame(spec, lat, lon)
    assert (y0, y1) == (30.0, 40.0)  # the frame is wider than the data: padding goes to x
    line_top = y1 + 0.1 * (y1 - y0)  # the widened box's upper edge
    fill_left = x0 - 0.5 * (x1 - x0)  # the polygon box's left edge

    base = tmp_path / "basemap"
    ne = base / "natural_earth_10m"
    (base / "us_counties_5m").mkdir(parents=True)
    shapefile(ne / "ne_10m_coastline", "arc", [
        [[(-95, 35), (-94, 35), (-95, 80), (-96, 36), (-97, 36)]],  # leaves and comes back: two lines
        [[(-95, 80), (-95, 35), (-95, -80)]],  # one point inside: nothing
        [[(-95, line_top), (-95, 35)]],  # a point on the box's edge is inside
        [[(-95, line_top + 1e-9), (-95, 35), (-94, 35)]],  # just beyond it is not
    ])
    shapefile(ne / "ne_10m_land", "polygon", [
        [[(-170, 0), (-170, 60), (0, 60), (0, 0), (-170, 0)]],  # far outside, but its box overlaps: kept whole
        [[(50, 50), (60, 50), (60, 60), (50, 50)]],  # dropped
        [[(-95, 35), (-94, 35), (-94, 36), (-95, 35)], [(100, 0), (101, 0), (101, 1), (100, 0)]],  # one ring kept
        [[(fill_left - 5, 30), (fill_left, 30), (fill_left, 31), (fill_left - 5, 30)]],  # touches the box: kept
    ])

    white_spec = dict(spec, basemap_style="white")
    no_styles = [dict({"projection": LATLON}, **style)
                 for style in ({}, {"basemap_style": None}, {"basemap_style": "none"})]
    out, white, bare, *nones = overlays(base, tmp_path, lat, lon, [[spec, True], [white_spec, True], [spec, False]] +
                                        [[none, True] for none in no_styles])
    assert out["kind"] == "projected_basemap_overlays" and out["basemap_style"] == "filled"
    lines = [[tuple(p) for p in line["points"]] for line in out["line_overlays"]]
    assert lines == [[(-95, 35), (-94, 35)], [(-96, 36), (-97, 36)], [(-95, line_top), (-95, 35)],
                     [(-95, 35), (-94, 35)]]
    assert {(line["role"], line["width"]) for line in out["line_overlays"]} == {("coast", 2)}
    rings = [[[tuple(p) for p in ring] for ring in fill["rings"]] for fill in out["polygon_fills"]]
    assert rings == [
        [[(-170, 0), (-170, 60), (0, 60), (0, 0), (-170, 0)]],
        [[(-95, 35), (-94, 35), (-94, 36), (-95, 35)]],
        [[(fill_left - 5, 30), (fill_left, 30), (fill_left, 31), (fill_left - 5, 30)]],
    ]
    assert {fill["role"] for fill in out["polygon_fills"]} == {"land"}
    assert out["counts"] == {"line_overlays": 4, "line_points": 8, "polygon_fills": 3, "polygon_rings": 3,
                             "polygon_points": 13}

    # The white form: the same geometry in the white layer colours.
    assert white["counts"] == out["counts"]
    assert white["polygon_fills"][0]["color"] == {"r": 255, "g": 255, "b": 255, "a": 255}
    assert out["polygon_fills"][0]["color"] != white["polygon_fills"][0]["color"]
    # Without geometry: the counts alone.
    assert bare["counts"] == out["counts"] and "line_overlays" not in bare and "polygon_fills" not in bare
    # No style, or "none": nothing projected.
    for none in nones:
        assert none["basemap_style"] == "none"
        assert set(none["counts"].values()) == {0}
        assert none["line_overlays"] == [] and none["polygon_fills"] == []


RENDER_CHILD = """
import json, sys
import numpy as np
import pyproj
import vorlant
from PIL import Image
out, calls = sys.argv[1], json.loads(sys.stdin.read())
for k, (spec, crs, lat, lon, probes) in enumerate(calls):
    lat, lon = np.array(lat), np.array(lon)
    path = f"{out}/{k}.png"
    spec = dict(spec, output_path=path, product_key="k", field_units="1",
                scale={"kind": "discrete", "levels": [0, 1], "colors": [[255, 0, 0, 255]]})
    meta = vorlant.render_wrf_map(spec, lat, lon, np.full_like(lat, np.nan))
    b, (e0, e1, e2, e3) = meta["pixel_bounds"], meta["data_extent"]
    px = np.asarray(Image.open(path))
    colours = []
    for plon, plat in probes:  # the colours of these points' pixels
        if crs:
            x, y = pyproj.Transformer.from_crs("+proj=longlat +R=6370000", crs, always_xy=True).transform(plon, plat)
        else:  # degrees, on the map's side of the seam
            x, y = plon + 360.0 * round(((e0 + e1) / 2 - plon) / 360.0), plat
        col = b["x_start"] + (x - e0) / (e1 - e0) * (b["x_end"] - b["x_start"] - 1)
        row = b["y_start"] + (1 - (y - e2) / (e3 - e2)) * (b["y_end"] - b["y_start"] - 1)
        colours.append(px[int(round(row)), int(round(col))].tolist())
    print(json.dumps(colours))
"""

# The filled basemap's colours where the default style draws an analysis map.
OCEAN, LAND = [242, 246, 250, 255], [232, 228, 217, 255]


def rendered_colours(basemap_dir, tmp_path, calls):
    env = {k: v for k, v in os.environ.items() if k not in ("USERPROFILE", "VORLANT_ASSETS_DIR")}
    env.update(VORLANT_BASEMAP_DIR=str(basemap_dir), HOME=str(tmp_path), VORLANT_PLOT_STYLE="default")
    out = subprocess.run([sys.executable, "-c", RENDER_CHILD, str(tmp_path)], input=json.dumps(calls), env=env,
                         capture_output=True, text=True, check=True)
    return [json.loads(line) for line in out.stdout.splitlines()]


def test_basemap_on_both_sides_of_the_seam(tmp_path):
    # A latitude-longitude grid across 180 degrees, with its longitudes as WRF
    # writes XLONG (-180 to 180) and as 160 to 210. Before, the first was
    # framed as the whole globe (x from -180 to 179.5) and drawn smeared over
    # every longitude, and the second drew no basemap east of 180 (no Alaska).
    # On the cylinders a ring crossing the seam on the far side of the map
    # (the central meridian's antipode) was torn apart and filled the band
    # between its ends across the whole map: a Mercator map of the
    # Caribbean was land-coloured from 9 N to 36 N.
    lat, east = grid((65.0, 40.0), (160.0, 210.0), 26, 51)
    wrapped = np.where(east > 180.0, east - 360.0, east)
    base = tmp_path / "basemap"
    ne = base / "natural_earth_10m"
    (base / "us_counties_5m").mkdir(parents=True)
    shapefile(ne / "ne_10m_coastline", "arc", [
        [[(-160, 58), (-150, 60)]],  # Alaska, east of 180
        [[(160, 55), (165, 57)]],  # Kamchatka, west of it
        [[(0, 50), (10, 52)]],  # across the latitude-longitude map's far seam, far off the map
    ])
    shapefile(ne / "ne_10m_ocean", "polygon", [
        [[(-180, -85), (-180, 90), (180, 90), (180, -85), (-180, -85)]],  # the world, as Natural Earth closes it
    ])
    shapefile(ne / "ne_10m_land", "polygon", [
        [[(-160, 55), (-160, 59), (-150, 59), (-150, 55), (-160, 55)]],  # east of 180
        [[(158, 52), (158, 58), (166, 58), (166, 52), (158, 52)]],  # west of it
        [[(0, 40), (0, 60), (10, 60), (10, 40), (0, 40)]],  # across the far seam of the latitude-longitude map
        [[(100, 0), (100, 30), (110, 30), (110, 0), (100, 0)]],  # across the Mercator map's far seam
        [[(-80, 20), (-80, 22), (-76, 22), (-76, 20), (-80, 20)]],  # a Caribbean island
    ])
    latlon = {"projection": LATLON, "basemap_style": "filled", "visual_mode": "upper_air_analysis"}
    docs = overlays(base, tmp_path, lat, east, [[latlon, True]]) + overlays(base, tmp_path, lat, wrapped,
                                                                             [[latlon, True]])
    extents = []
    for doc in docs:
        x0, x1 = doc["valid_data_extent"][:2]
        assert x1 - x0 == 50.0  # one piece, not the globe
        extents.append(doc["data_extent"])
        # Every line near the map once, on the map's side of the seam.
        lines = sorted(tuple(map(tuple, line["points"])) for line in doc["line_overlays"])
        shift = x0 - 160.0
        assert lines == [((160 + shift, 55), (165 + shift, 57)), ((200 + shift, 58), (210 + shift, 60))]
        # The world's ocean in the two copies that meet at 180, Alaska's and
        # Kamchatka's land each once; nothing from the far seam.
        spans = sorted((fill["role"], min(p[0] for p in ring), max(p[0] for p in ring))
                       for fill in doc["polygon_fills"] for ring in fill["rings"])
        assert spans == [("land", 158 + shift, 166 + shift), ("land", 200 + shift, 210 + shift),
                         ("ocean", -180 + shift, 180 + shift), ("ocean", 180 + shift, 540 + shift)]
    # The same map in both forms, 360 degrees apart.
    assert [a - b for a, b in zip(*extents)] == pytest.approx([360.0, 360.0, 0.0, 0.0])

    # Drawn: ocean where there is no land, land on both sides of 180.
    mercator = {"map_proj": 3, "truelat1": 20.0, "cen_lon": -75.0}
    carib_lat, carib_lon = grid((35.0, 5.0), (-100.0, -50.0), 16, 26)
    calls = [[latlon, None, lat.tolist(), lon.tolist(), [[-175.0, 45.0], [-155.0, 57.0], [162.0, 55.0]]]
             for lon in (east, wrapped)]
    calls.append([dict(latlon, projection=mercator), f"+proj=merc +lat_ts=20 +lon_0=-75 +R={R}", carib_lat.tolist(),
                  carib_lon.tolist(), [[-70.0, 30.0], [-85.0, 12.0], [-78.0, 21.0]]])
    drawn = rendered_colours(base, tmp_path, calls)
    assert drawn[0] == drawn[1] == [OCEAN, LAND, LAND]
    assert drawn[2] == [OCEAN, OCEAN, LAND]


# --- The committed stand-ins against shpdump and pyproj ----------------------------------


SHPDUMP_LINE = re.compile(r"^(?:(Shape):|\s*(\+)?\s*\(([^,()]+),([^,()]+), )", re.M)


def shpdump_shapes(path):
    """Each record as a list of parts, each a list of (x, y), from shpdump."""
    text = subprocess.run(["shpdump", "-precision", "17", str(path)], capture_output=True, text=True,
                          check=True).stdout
    text = text[text.index("Shape:"):]  # past the file's bounds
    shapes = []
    for shape, plus, x, y in SHPDUMP_LINE.findall(text):
        if shape:
            shapes.append([])
            continue
        if plus or not shapes[-1]:
            shapes[-1].append([])
        shapes[-1][-1].append((float(x), float(y)))
    return shapes


def as_lines(path):
    return [part for shape in shpdump_shapes(path) for part in shape if len(part) >= 2]


def as_polygons(path):
    out = []
    for shape in shpdump_shapes(path):
        rings = [part for part in shape if len(part) >= 3]
        if rings:
            out.append(rings)
    return out


def transcription(crs, x0, x1, y0, y1, line_layers, polygon_layers):
    """The cut of the lines and polygons, with PROJ doing the projecting.
    Not independent of the rule being tested, only of its code."""
    t = pyproj.Transformer.from_crs(f"+proj=longlat +a={R} +b={R}", crs, always_xy=True)

    def project_all(parts):
        """Every part's points projected in one call."""
        if not parts:
            return []
        pts = np.concatenate([np.asarray(p, dtype=float) for p in parts])
        x, y = t.transform(pts[:, 0], pts[:, 1], errcheck=False)
        bounds = np.cumsum([0] + [len(p) for p in parts])
        return [(np.asarray(x[a:b]), np.asarray(y[a:b])) for a, b in zip(bounds[:-1], bounds[1:])]

    dx, dy = 0.1 * (x1 - x0), 0.1 * (y1 - y0)
    lo_x, hi_x, lo_y, hi_y = x0 - dx, x1 + dx, y0 - dy, y1 + dy
    lines = []
    for role, layer in line_layers:
        for x, y in project_all(layer):
            outside = (x < lo_x) | (x > hi_x) | (y < lo_y) | (y > hi_y)
            # Pieces are the runs of inside points.
            edges = np.flatnonzero(np.diff(np.concatenate([[1], outside.astype(np.int8), [1]])))
            for a, b in zip(edges[::2], edges[1::2]):
                if b - a >= 2:
                    lines.append((role, np.column_stack([x[a:b], y[a:b]])))
    dx, dy = 0.5 * (x1 - x0), 0.5 * (y1 - y0)
    lo_x, hi_x, lo_y, hi_y = x0 - dx, x1 + dx, y0 - dy, y1 + dy
    fills = []
    for role, layer in polygon_layers:
        projected = iter(project_all([ring for polygon in layer for ring in polygon]))
        for polygon in layer:
            kept = []
            for _ in polygon:
                x, y = next(projected)
                fx, fy = np.where(np.isfinite(x), x, np.nan), np.where(np.isfinite(y), y, np.nan)
                if np.all(np.isnan(fx)) or np.all(np.isnan(fy)):
                    continue
                if np.nanmax(fx) >= lo_x and np.nanmin(fx) <= hi_x and np.nanmax(fy) >= lo_y and np.nanmin(fy) <= hi_y:
                    kept.append(np.column_stack([x, y]))
            if kept:
                fills.append((role, kept))
    return lines, fills


def test_stand_in_basemap_equals_a_transcription_with_pyproj(tmp_path):
    # A WRF-like nest over the southern plains and the Gulf coast.
    lat, lon = grid((27.0, 38.0), (-104.0, -88.0), 20, 30)
    spec = {"projection": LAMBERT, "basemap_style": "filled", "title": "Nest"}
    x0, x1, y0, y1 = frame(spec, lat, lon)
    (out,) = overlays(ASSETS, tmp_path, lat, lon, [[spec, True]], check_layout=False)

    ne = ASSETS / "natural_earth_10m"
    line_layers = [("county", as_lines(ASSETS / "us_counties_5m" / "cb_2023_us_county_5m.shp")),
                   ("lake", as_lines(ne / "ne_10m_lakes.shp")),
                   ("state", as_lines(ne / "ne_10m_admin_1_states_provinces_lines.shp")),
                   ("international", as_lines(ne / "ne_10m_admin_0_boundary_lines_land.shp")),
                   ("coast", as_lines(ne / "ne_10m_coastline.shp"))]
    polygon_layers = [("ocean", as_polygons(ne / "ne_10m_ocean.shp")), ("land", as_polygons(ne / "ne_10m_land.shp")),
                      ("lake", as_polygons(ne / "ne_10m_lakes.shp"))]
    crs = f"+proj=lcc +lat_1=30 +lat_2=60 +lat_0=38.5 +lon_0=-98 +a={R} +b={R}"
    lines, fills = transcription(crs, x0, x1, y0, y1, line_layers, polygon_layers)

    assert out["counts"]["line_overlays"] == len(lines) > 100
    assert out["counts"]["polygon_fills"] == len(fills) > 2
    assert [line["role"] for line in out["line_overlays"]] == [role for role, _ in lines]
    for ours, (_, theirs) in zip(out["line_overlays"], lines):
        assert len(ours["points"]) == len(theirs)
        assert np.max(np.abs(np.array(ours["points"]) - theirs)) < 1e-3
    assert [fill["role"] for fill in out["polygon_fills"]] == [role for role, _ in fills]
    for ours, (_, theirs) in zip(out["polygon_fills"], fills):
        assert [len(r) for r in ours["rings"]] == [len(r) for r in theirs]
        for ring, ref in zip(ours["rings"], theirs):
            a = np.array([[np.nan if v is None else v for v in p] for p in ring])
            b = ref
            finite = np.isfinite(a) & np.isfinite(b)
            assert np.array_equal(np.isfinite(a), np.isfinite(b))
            assert np.max(np.abs(a[finite] - b[finite]), initial=0) < 1e-3
    assert out["counts"]["line_points"] == sum(len(p) for _, p in lines)
    assert out["counts"]["polygon_points"] == sum(len(r) for _, rings in fills for r in rings)
