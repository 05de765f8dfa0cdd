"""A projected CONUS map agrees with PROJ (through pyproj, sphere of radius
6 370 000 m): every densified coastline point fed to the line cutter
projects to within 1e-6 of each coordinate's magnitude (floor 1 m) of
PROJ's +proj=lcc with the same true latitudes, central meridian and the
reference latitude as origin; every grid point of an HRRR-size Lambert grid,
placed on the grid's lattice, lies within 0.1 m (a 30,000th of the 3 km
step) of PROJ's projection of the grid's exact coordinates, though the map
is given them in single precision (whose rounding alone moves a projected
point by up to 1.6 m); and every point of the map's coastline lines is one
of the projected coastline points, inside the frame.

The grid's coordinates come from ecCodes: an HRRR-like Lambert GRIB2
message (1799 x 1059 points of 3 km, first point 21.138 N 237.28 E, LoV
262.5, Latin 38.5) whose latitudes and longitudes ecCodes computes.
"""

import os
import subprocess

import numpy as np
import pyproj
import pytest

R = 6370000.0
TOOL = os.environ.get("VORLANT_RENDER_PROJECTED_MAP_POINTS")

pytestmark = pytest.mark.skipif(not TOOL, reason="VORLANT_RENDER_PROJECTED_MAP_POINTS is set by CTest")


def hrrr_grid():
    import eccodes as ec

    h = ec.codes_grib_new_from_samples("GRIB2")
    ec.codes_set(h, "gridType", "lambert")
    for key, value in dict(Nx=1799, Ny=1059, latitudeOfFirstGridPointInDegrees=21.138,
                           longitudeOfFirstGridPointInDegrees=237.28, LaDInDegrees=38.5, LoVInDegrees=262.5,
                           Latin1InDegrees=38.5, Latin2InDegrees=38.5, DxInMetres=3000,
                           DyInMetres=3000).items():
        ec.codes_set(h, key, value)
    ec.codes_set(h, "scanningMode", 0x40)
    ec.codes_set_values(h, np.zeros(1799 * 1059))
    lat = ec.codes_get_array(h, "latitudes")
    lon = ec.codes_get_array(h, "longitudes")
    ec.codes_release(h)
    return lat, lon


def assert_close(got, want, what):
    bound = 1e-6 * np.maximum(np.abs(want), 1.0)
    err = np.abs(got - want)
    worst = int(np.argmax(err / bound))
    assert np.all(np.isfinite(got)), f"{what}: non-finite values"
    assert np.all(err <= bound), f"{what}: off by {err[worst]} m at {worst} (PROJ {want[worst]})"


def test_hrrr_grid_and_coastline_match_proj(tmp_path):
    exact_lat, exact_lon = hrrr_grid()
    lat, lon = exact_lat.astype(np.float32), exact_lon.astype(np.float32)
    np.concatenate([lat, lon]).tofile(tmp_path / "latlon.f32")
    subprocess.run([TOOL, str(tmp_path / "latlon.f32"), str(tmp_path), "38.5", "38.5", "262.5"], check=True)
    meta = {line.split()[0]: line.split()[1:] for line in (tmp_path / "meta.txt").read_text().splitlines()}

    # The reference latitude is the middle of the grid's latitude range.
    lat0 = float(meta["reference_latitude"][0])
    assert lat0 == pytest.approx((float(lat.min()) + float(lat.max())) / 2, abs=1e-12)
    proj = pyproj.Transformer.from_crs(
        f"+proj=longlat +R={R:g}", f"+proj=lcc +lat_1=38.5 +lat_2=38.5 +lat_0={lat0!r} +lon_0=262.5 +R={R:g}",
        always_xy=True)

    n = lat.size
    xy = np.fromfile(tmp_path / "grid_xy", dtype=np.float64)
    assert xy.size == 2 * n
    px, py = proj.transform(exact_lon, exact_lat)
    for got, want, what in ((xy[:n], px, "grid x"), (xy[n:], py, "grid y")):
        err = np.abs(got - want)
        assert np.all(err <= 0.1), f"{what}: off by {err.max()} m at {int(np.argmax(err))} (PROJ {want[np.argmax(err)]})"

    lonlat = np.fromfile(tmp_path / "coast_lonlat", dtype=np.float64).reshape(-1, 2)
    coast = np.fromfile(tmp_path / "coast_xy", dtype=np.float64).reshape(-1, 2)
    assert len(lonlat) > 10000, "the CONUS basemap has a coastline layer"
    cx, cy = proj.transform(lonlat[:, 0], lonlat[:, 1])
    assert_close(coast[:, 0], cx, "coastline x")
    assert_close(coast[:, 1], cy, "coastline y")

    drawn = np.fromfile(tmp_path / "map_coast_xy", dtype=np.float64).reshape(-1, 2)
    assert int(meta["lines"][2]) > 0 and len(drawn) > 1000
    known = {tuple(p) for p in coast.tolist()}
    x_min, x_max, y_min, y_max = map(float, meta["extent"])
    assert np.all((drawn[:, 0] >= x_min) & (drawn[:, 0] <= x_max) & (drawn[:, 1] >= y_min) & (drawn[:, 1] <= y_max))
    # Map line points are densified coastline points, but where a line
    # crosses the frame's edge: there it is cut on the piece between two
    # consecutive densified points.
    cuts = np.array([p for p in drawn.tolist() if tuple(p) not in known])
    assert len(cuts) > 0, "the coastline leaves the frame"
    size = max(x_max - x_min, y_max - y_min)
    on_edge = np.minimum(np.minimum(np.abs(cuts[:, 0] - x_min), np.abs(cuts[:, 0] - x_max)),
                         np.minimum(np.abs(cuts[:, 1] - y_min), np.abs(cuts[:, 1] - y_max)))
    assert np.all(on_edge <= 1e-9 * size)
    a, b = coast[:-1], coast[1:]
    for c in cuts:
        t = np.clip(np.einsum("ij,ij->i", c - a, b - a) / np.maximum(np.einsum("ij,ij->i", b - a, b - a), 1e-300), 0, 1)
        assert np.min(np.hypot(*(a + t[:, None] * (b - a) - c).T)) <= 1e-9 * size, c
    # The frame holds the grid, padded by 2 % and widened to 1.3 : 1.
    assert x_min < px.min() and x_max > px.max() and y_min < py.min() and y_max > py.max()
    assert (x_max - x_min) / (y_max - y_min) == pytest.approx(1.3, rel=1e-12)
