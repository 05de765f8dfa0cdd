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
ROBINSON = (["robinson", "0"], f"+proj=robin +lon_0=0 {R}")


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


# Robinson's table is read along PROJ's spline, whose coefficients PROJ
# rounds: its meridians agree to 0.05 degrees. Before, the table was read
# linearly and the barbs on its rows took one side's slope, 2.2 degrees off
# at 80 N and S.
@pytest.mark.parametrize("projection,lats,lons,tolerance", [
    (LAMBERT, [25, 50], range(-130, -59, 5), 0.01),
    (ALBERS, [25, 50], range(-130, -59, 5), 0.01),
    (POLAR, [60, 80], range(-180, 180, 30), 0.01),
    (POLAR_SOUTH, [-80, -60], range(-180, 180, 30), 0.01),
    (ROBINSON, [-87.5, -80, -60, 60, 80, 87.5], range(-175, 176, 25), 0.05),
], ids=["lambert", "albers", "polar", "polar_south", "robinson"])
def test_southerly_wind_runs_along_the_meridian(projection, lats, lons, tolerance):
    map_args, proj = projection
    points = grid(lats, lons, 0.0, 20.0)  # from the south
    drawn = staffs(map_args, points)
    assert len(drawn) == len(points)
    worst = 0.0
    for k, (lat, lon, _, _) in enumerate(points):
        south = north_angle(proj, lat, lon) + math.pi
        worst = max(worst, off_by(canvas_angle(drawn[k]), south))
    assert math.degrees(worst) < tolerance


GEOGRAPHIC = (["geographic"], f"+proj=eqc +lon_0=0 {R}")  # x, y in degrees there: the same shape


def local_axes(proj, lat, lon):
    """The directions a step east and a step north take on PROJ's plane (x,
    y), unit vectors: central differences 0.01 degrees apart."""
    t = pyproj.Transformer.from_crs(f"+proj=longlat {R}", proj, always_xy=True)
    d = 0.01
    xw, yw = t.transform(lon - d, lat)
    xe, ye = t.transform(lon + d, lat)
    xs, ys = t.transform(lon, lat - d)
    xn, yn = t.transform(lon, lat + d)
    east, north = math.hypot(xe - xw, ye - yw), math.hypot(xn - xs, yn - ys)
    return ((xe - xw) / east, (ye - yw) / east), ((xn - xs) / north, (yn - ys) / north)


# A wind is taken along the directions of the projection's own east and
# north at its point (its Jacobian's columns): where they cross at right
# angles that is the turn onto the meridian, and on Robinson, whose meridians
# lean across its straight parallels, a wind from the west runs along the
# parallel. Before, every wind was turned onto the meridian, and on Robinson a
# west wind at 60 N over the Pacific leant 45 to 55 degrees off the parallel
# (median 44.9 degrees where |lat| >= 45 and |lon| >= 100).
@pytest.mark.parametrize("projection,lats,lons", [
    (ROBINSON, [-80, -60, -45, 45, 60, 80], [-175, -150, -125, -100, 100, 125, 150, 175]),
    (ROBINSON, [-30, 0, 15, 30], range(-150, 151, 50)),
    (GEOGRAPHIC, [-70, -40, 0, 20, 40, 70], range(-150, 151, 50)),
    (ALBERS, [25, 50], range(-130, -59, 10)),
], ids=["robinson-far", "robinson-near", "plate-carree", "albers"])
@pytest.mark.parametrize("u,v", [(15.0, 0.0), (10.0, 10.0), (-5.0, 12.0), (-20.0, -3.0)],
                         ids=["west", "south-west", "south-east", "east-north-east"])
def test_winds_run_along_the_projections_local_east_and_north(projection, lats, lons, u, v):
    map_args, proj = projection
    points = grid(lats, lons, u, v)
    drawn = staffs(map_args, points)
    assert len(drawn) == len(points)
    worst = 0.0
    for k, (lat, lon, _, _) in enumerate(points):
        (ex, ey), (nx, ny) = local_axes(proj, lat, lon)
        wx, wy = u * ex + v * nx, u * ey + v * ny  # where the air goes on the plane
        staff = math.atan2(-wx, -wy)  # toward where it comes from, clockwise from up
        worst = max(worst, off_by(canvas_angle(drawn[k]), staff))
    # Robinson's spline is PROJ's but for its rounded coefficients.
    assert math.degrees(worst) < 0.1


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



def streamline_segments(map_args, nx, points):
    """(pixel of each grid point {k: (x, y)}, streamline segments [(x0, y0, x1, y1)])."""
    text = "".join(f"{lat} {lon} {u} {v}\n" for lat, lon, u, v in points)
    out = subprocess.run([TOOL, "streamlines", str(nx), *map_args], input=text, capture_output=True, text=True,
                         check=True).stdout
    pixels, segments = {}, []
    for line in out.splitlines():
        kind, *rest = line.split()
        if kind == "p":
            pixels[int(rest[0])] = (float(rest[1]), float(rest[2]))
        else:
            segments.append(tuple(map(float, rest)))
    return pixels, segments


def test_streamlines_of_a_southerly_wind_run_along_the_meridians():
    # An earth-relative wind from the south on a lattice of the HRRR's cone
    # (as a GRIB2 file of earth-relative winds on that grid gives it), drawn
    # on a CONUS Lambert map of another cone: every streamline segment runs
    # along the map's meridian where it starts. Before, the streamlines
    # stepped up the lattice's columns, up to 19 degrees off the meridians
    # at the map's western and eastern edges.
    nx, ny, spacing = 31, 21, 150000.0
    x = (np.arange(nx) - (nx - 1) / 2) * spacing
    y = (np.arange(ny) - (ny - 1) / 2) * spacing
    xx, yy = np.meshgrid(x, y)
    to_lat_lon = pyproj.Transformer.from_crs(HRRR[1], f"+proj=longlat {R}", always_xy=True)
    lon, lat = to_lat_lon.transform(xx.ravel(), yy.ravel())
    points = [(la, lo, 0.0, 20.0) for la, lo in zip(lat, lon)]
    map_args, proj = LAMBERT
    pixels, segments = streamline_segments(map_args, nx, points)
    assert len(pixels) == nx * ny and len(segments) > 2000

    # Canvas pixels are an affine image of the map's plane: fitted on the
    # grid points, inverted for the segments' starts.
    to_plane = pyproj.Transformer.from_crs(f"+proj=longlat {R}", proj, always_xy=True)
    px, py = to_plane.transform(lon, lat)
    a = np.column_stack([px, py, np.ones(len(px))])
    drawn = np.array([pixels[k] for k in range(nx * ny)])
    fit, *_ = np.linalg.lstsq(a, drawn, rcond=None)
    assert np.abs(a @ fit - drawn).max() < 1e-2  # the tool reads 32-bit latitudes and longitudes
    linear, offset = fit[:2].T, fit[2]
    back = pyproj.Transformer.from_crs(proj, f"+proj=longlat {R}", always_xy=True)

    seg = np.array(segments)
    plane = np.linalg.solve(linear, (seg[:, :2] - offset).T)
    seg_lon, seg_lat = back.transform(plane[0], plane[1])
    # The meridian's direction where each segment starts, as north_angle
    # finds it, for all of them at once.
    south = to_plane.transform(seg_lon, seg_lat - 0.01)
    north = to_plane.transform(seg_lon, seg_lat + 0.01)
    meridian = np.arctan2(north[0] - south[0], north[1] - south[1])
    # Traced both ways from each seed: along the meridian either way.
    along = np.arctan2(seg[:, 2] - seg[:, 0], -(seg[:, 3] - seg[:, 1]))
    off = np.abs(np.remainder(along - meridian + np.pi / 2, np.pi) - np.pi / 2)
    assert np.degrees(np.abs(meridian).max()) > 14
    assert np.degrees(off.max()) < 0.05, np.degrees(off.max())
