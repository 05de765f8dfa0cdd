"""The projections agree with PROJ (through pyproj) on a sphere of radius
6 370 000 m, on at least 1000 random points inside each projection's valid
area. The points are drawn with a fixed seed; the same points go to PROJ and
to the `project_points` tool built from the renderer's projections.

Tolerances: Lambert conformal, Albers, Mercator and polar stereographic use
the same closed formulas as PROJ's spherical forms, so each coordinate must
agree to 1e-6 of its magnitude (floor 1 m, i.e. at most 1 µm near the
origin). Robinson is defined by a table of 19 rows every 5° of latitude,
which this system, like PROJ, reads along a cubic spline (mirrored about the
equator, not-a-knot at the poles); PROJ's coefficients are rounded, so the
two agree to 10 m (3e-7 of the map's height) and the meridians' directions
to 0.05°. Read linearly, as before, the positions parted by up to 0.26 % and
the meridians' directions by over a degree near the poles.
"""

import os
import subprocess
import zlib

import numpy as np
import pyproj
import pytest

R = 6370000.0
N = 1000
TOOL = os.environ.get("VORLANT_RENDER_PROJECT_POINTS")

pytestmark = pytest.mark.skipif(not TOOL, reason="VORLANT_RENDER_PROJECT_POINTS is set by CTest")


def ours(args, lat, lon):
    text = "".join(f"{a!r} {b!r}\n" for a, b in zip(lat.tolist(), lon.tolist()))
    out = subprocess.run([TOOL, *map(str, args)], input=text, capture_output=True, text=True, check=True).stdout
    xy = np.array([[float(v) for v in line.split()] for line in out.splitlines()])
    assert xy.shape == (len(lat), 2)
    return xy[:, 0], xy[:, 1]


def peer(definition, lat, lon):
    t = pyproj.Transformer.from_crs(f"+proj=longlat +R={R:g}", f"{definition} +R={R:g}", always_xy=True)
    x, y = t.transform(lon, lat)
    return np.asarray(x), np.asarray(y)


def assert_close(got, want, rel, floor, what):
    for g, w, axis in zip(got, want, "xy"):
        bound = rel * np.maximum(np.abs(w), floor)
        err = np.abs(g - w)
        worst = int(np.argmax(err / bound))
        assert np.all(np.isfinite(g)), f"{what}: non-finite {axis}"
        assert np.all(err <= bound), f"{what}: {axis} off by {err[worst]} m at point {worst} (PROJ {w[worst]})"


def points(seed, lat_range, lon_center, lon_half_width):
    rng = np.random.default_rng(seed)
    lat = rng.uniform(*lat_range, N)
    lon = lon_center + rng.uniform(-lon_half_width, lon_half_width, N)
    return lat, lon


# (our arguments, PROJ definition, latitude range, longitude half-width from the
# central meridian). Longitudes stay clear of the antimeridian cut, where the
# two may put a point on opposite edges; latitudes stay inside the clamp
# (±89.999) and, for cones, on the apex's hemisphere.
CLOSED_FORMS = [
    ("lambert", [30, 60, -96, 39], "+proj=lcc +lat_1=30 +lat_2=60 +lat_0=39 +lon_0=-96", (0.5, 89.9), 170),
    ("lambert-hrrr", [38.5, 38.5, -97.5, 38.5], "+proj=lcc +lat_1=38.5 +lat_2=38.5 +lat_0=38.5 +lon_0=-97.5",
     (0.5, 89.9), 170),
    ("lambert-south", [-20, -45, 135, -30], "+proj=lcc +lat_1=-20 +lat_2=-45 +lat_0=-30 +lon_0=135",
     (-89.9, -0.5), 170),
    ("albers", [29.5, 45.5, -96, 23], "+proj=aea +lat_1=29.5 +lat_2=45.5 +lat_0=23 +lon_0=-96", (-80, 85), 170),
    ("mercator", [20, -100], "+proj=merc +lat_ts=20 +lon_0=-100", (-85, 85), 179),
    ("polar-north", ["north", 60, -150], "+proj=stere +lat_0=90 +lat_ts=60 +lon_0=-150", (0, 89.99), 179.9),
    # A south-pole spec given the positive true-scale latitude has the scale
    # PROJ derives from |lat_ts|.
    ("polar-south", ["south", 71, 0], "+proj=stere +lat_0=-90 +lat_ts=-71 +lon_0=0", (-89.99, 0), 179.9),
]


@pytest.mark.parametrize("name,args,definition,lat_range,half_width", CLOSED_FORMS, ids=[c[0] for c in CLOSED_FORMS])
def test_closed_forms_match_proj(name, args, definition, lat_range, half_width):
    kind = name.split("-")[0]
    lat, lon = points(zlib.crc32(name.encode()), lat_range, args[-2] if kind != "polar" else args[-1], half_width)
    assert_close(ours([kind, *args], lat, lon), peer(definition, lat, lon), 1e-6, 1.0, name)


def test_south_polar_signed_true_scale_latitude_only_rescales():
    # The true-scale latitude keeps its sign in the scale factor: −71 gives
    # k = (1 + sin(−71°)) / 2 where PROJ uses |−71|. The map is the same up
    # to that uniform factor.
    lat, lon = points(7, (-89.99, 0), 0, 179.9)
    k_ours = (1 + np.sin(np.radians(-71))) / 2
    k_proj = (1 + np.sin(np.radians(71))) / 2
    px, py = peer("+proj=stere +lat_0=-90 +lat_ts=-71 +lon_0=0", lat, lon)
    assert_close(ours(["polar", "south", -71, 0], lat, lon), (px * k_ours / k_proj, py * k_ours / k_proj),
                 1e-6, 1.0, "polar-south -71")


@pytest.mark.parametrize("lon0", [0, 150])
def test_robinson_matches_proj(lon0):
    lat, lon = points(11 + lon0, (-89.99, 89.99), lon0, 179.9)
    definition = f"+proj=robin +lon_0={lon0}"
    ox, oy = ours(["robinson", lon0], lat, lon)
    px, py = peer(definition, lat, lon)
    for got, want, axis in ((ox, px, "x"), (oy, py, "y")):
        worst = int(np.argmax(np.abs(got - want)))
        assert np.abs(got - want).max() <= 10.0, f"{axis} off by {abs(got[worst] - want[worst])} m at {worst}"
    # On the table's own rows both read the table as written.
    rows = np.arange(-85.0, 90.0, 5.0)
    row_lon = lon0 + np.linspace(-170, 170, rows.size)
    assert_close(ours(["robinson", lon0], rows, row_lon), peer(definition, rows, row_lon), 1e-6, 1.0,
                 "robinson rows")


def test_robinson_meridians_run_as_proj_draws_them():
    # The meridian's direction on the plane, from points 0.01° north and
    # south, near the poles and far from the central meridian, beside PROJ's
    # meridian through the place PROJ puts at the same point of the plane
    # (what a reader of the map compares). Read linearly, the table bent the
    # meridians at every row and moved the places: up to 1.3° apart (84 N).
    lat = np.repeat([-87.5, -82.5, -80.0, -60.0, -2.5, 42.5, 80.0, 84.0, 87.5], 9)
    lon = np.tile(np.linspace(-175, 175, 9), 9)
    definition = "+proj=robin +lon_0=0"

    def direction(project, la, lo):
        sx, sy = project(la - 0.01, lo)
        nx, ny = project(la + 0.01, lo)
        return np.degrees(np.arctan2(nx - sx, ny - sy))

    def mine(la, lo):
        return ours(["robinson", 0], la, lo)

    def theirs(la, lo):
        return peer(definition, la, lo)

    x, y = mine(lat, lon)
    back = pyproj.Transformer.from_crs(f"{definition} +R={R:g}", f"+proj=longlat +R={R:g}", always_xy=True)
    plon, plat = (np.asarray(v) for v in back.transform(x, y))
    for want in (direction(theirs, lat, lon), direction(theirs, plat, plon)):
        off = np.abs((direction(mine, lat, lon) - want + 180.0) % 360.0 - 180.0)
        assert off.max() <= 0.05, f"{off.max()}° at {lat[np.argmax(off)]}, {lon[np.argmax(off)]}"
