"""Wind barbs point where the map's meridians say, by PROJ (through pyproj,
sphere of radius 6 370 000 m): a barb's staff points to where the wind comes
from, so for a wind from the south it runs along the local meridian toward
the south. The meridian's direction at a point is found by projecting two
points 0.01 degrees north and south of it.

Before, u and v were drawn along the canvas axes: every southerly wind stood
straight up the canvas, up to 21 degrees off the meridians at the edges of a
CONUS Lambert map.
"""

import math
import os
import subprocess

import numpy as np
import pyproj
import pytest

TOOL = os.environ.get("VORLANT_RENDER_WIND_STAFFS")

pytestmark = pytest.mark.skipif(not TOOL, reason="VORLANT_RENDER_WIND_STAFFS is set by CTest")

R = "+R=6370000"
# Map projections as the tool takes them, and as PROJ writes them.
LAMBERT = (["lambert", "33", "45", "-97"], f"+proj=lcc +lat_1=33 +lat_2=45 +lat_0=39 +lon_0=-97 {R}")
POLAR = (["polar", "north", "60", "-105"], f"+proj=stere +lat_0=90 +lat_ts=60 +lon_0=-105 {R}")
POLAR_SOUTH = (["polar", "south", "-71", "0"], f"+proj=stere +lat_0=-90 +lat_ts=-71 +lon_0=0 {R}")
ALBERS = (["albers", "29.5", "45.5", "-96", "23"], f"+proj=aea +lat_1=29.5 +lat_2=45.5 +lat_0=23 +lon_0=-96 {R}")
# The HRRR grid's cone.
HRRR = (["lambert", "38.5", "38.5", "-97.5"], f"+proj=lcc +lat_1=38.5 +lat_2=38.5 +lat_0=38.5 +lon_0=-97.5 {R}")


def north_angle(proj, lat, lon):
    """Radians clockwise from the plane's +y axis to the meridian's north."""
    t = pyproj.Transformer.from_crs(f"+proj=longlat {R}", proj, always_xy=True)
    x0, y0 = t.transform(lon, lat - 0.01)
    x1, y1 = t.transform(lon, lat + 0.01)
    return math.atan2(x1 - x0, y1 - y0)


def staffs(map_args, points, axes_args=None):
    """{k: (staff direction in canvas pixels, y down)} of the tool's barbs."""
    args = [TOOL, *map_args] + (["axes", *axes_args] if axes_args else [])
    text = "".join(f"{lat} {lon} {u} {v}\n" for lat, lon, u, v in points)
    out = subprocess.run(args, input=text, capture_output=True, text=True, check=True).stdout
    result = {}
    for line in out.splitlines():
        k, x, y, tx, ty = line.split()
        result[int(k)] = (float(tx) - float(x), float(ty) - float(y))
    return result


def grid(lats, lons, u, v):
    return [(lat, lon, u, v) for lat in lats for lon in lons]


def canvas_angle(direction):
    """Radians clockwise from canvas up of a canvas vector (y down)."""
    return math.atan2(direction[0], -direction[1])


def off_by(got, want):
    return abs(math.remainder(got - want, 2 * math.pi))


@pytest.mark.parametrize("projection,lats,lons", [
    (LAMBERT, [25, 50], range(-130, -59, 5)),
    (ALBERS, [25, 50], range(-130, -59, 5)),
    (POLAR, [60, 80], range(-180, 180, 30)),
    (POLAR_SOUTH, [-80, -60], range(-180, 180, 30)),
], ids=["lambert", "albers", "polar", "polar_south"])
def test_southerly_wind_runs_along_the_meridian(projection, lats, lons):
    map_args, proj = projection
    points = grid(lats, lons, 0.0, 20.0)  # from the south
    drawn = staffs(map_args, points)
    assert len(drawn) == len(points)
    worst = 0.0
    for k, (lat, lon, _, _) in enumerate(points):
        south = north_angle(proj, lat, lon) + math.pi
        worst = max(worst, off_by(canvas_angle(drawn[k]), south))
    assert math.degrees(worst) < 0.01


def test_winds_from_every_direction_keep_their_angle_to_north():
    # A wind from the west at 45 N and a wind from the north-east: the staff
    # sits at the same angle from the meridian as the wind from north.
    points = grid([30, 45], range(-125, -69, 11), 0.0, 0.0)
    cases = [(15.0, 0.0, 270.0), (-10.0, -10.0, 45.0), (0.0, -30.0, 0.0)]
    map_args, proj = LAMBERT
    for u, v, from_deg in cases:
        drawn = staffs(map_args, [(lat, lon, u, v) for lat, lon, _, _ in points])
        for k, (lat, lon, _, _) in enumerate(points):
            want = north_angle(proj, lat, lon) + math.radians(from_deg)
            assert math.degrees(off_by(canvas_angle(drawn[k]), want)) < 0.01, (u, v, lat, lon)


def test_grid_relative_winds_turn_from_the_grid_axes():
    points = grid([30, 50], range(-125, -69, 11), 0.0, 20.0)  # along the grid's +y
    # On the grid's own projection they stand along the map's y axis.
    drawn = staffs(HRRR[0], points, HRRR[0])
    for k in drawn:
        assert drawn[k][0] == 0.0 and drawn[k][1] > 0.0
    # On a polar map: the grid's +y is the grid's north turned back by the
    # grid's meridian angle, then shown at the map's.
    drawn = staffs(POLAR[0], points, HRRR[0])
    assert len(drawn) == len(points)
    for k, (lat, lon, _, _) in enumerate(points):
        toward = north_angle(POLAR[1], lat, lon) - north_angle(HRRR[1], lat, lon)
        assert math.degrees(off_by(canvas_angle(drawn[k]), toward + math.pi)) < 0.01, (lat, lon)
    # Earth-relative winds on a latitude/longitude map are not turned.
    drawn = staffs(["geographic"], points)
    for k in drawn:
        assert drawn[k][0] == 0.0 and drawn[k][1] > 0.0

