"""Wind barbs of the projected-map renders point where the map's meridians
say, by PROJ (through pyproj, sphere of radius 6 370 000 m), whichever frame
the components come in: a barb's staff points to where the wind comes from,
at the wind's compass angle from the local meridian's north. The meridian's
direction at a point is found by projecting two points 0.01 degrees north and
south of it; the staffs are measured in the PNG.

Before, the components were drawn with u along the canvas's x axis and v up
whatever the point: grid-relative winds came out right, earth-relative ones
up to 37 degrees off on a Lambert map 30-52 degrees west of its meridian and
reversed on polar stereographic maps, and nothing said which frame the arrays
were taken in.
"""

import math

import numpy as np
import pyproj
import pytest
from PIL import Image

import vorlant

R = 6370000.0
GEOGRAPHIC = f"+proj=longlat +R={R}"
BARB_PX = 60.0
SPEED_KT = 10.0  # one full barb at the staff's far end: the staff alone near the station

# WRF projection, its PROJ form, and the grid: (PROJ form the grid is regular
# in, its centre (lat, lon), spacing) or the latitudes and longitudes.
CASES = {
    # A 30/60 cone whose meridian lies 25-50 degrees east of the domain.
    "lambert_far_west": ({"map_proj": 1, "truelat1": 30.0, "truelat2": 60.0, "stand_lon": -98.0, "cen_lat": 38.5},
                         f"+proj=lcc +lat_1=30 +lat_2=60 +lat_0=38.5 +lon_0=-98 +R={R}", (48.0, -138.0), 330000.0),
    # A steeper 60/70 cone, the domain 40 degrees west of its meridian.
    "lambert_60_70": ({"map_proj": 1, "truelat1": 60.0, "truelat2": 70.0, "stand_lon": 10.0, "cen_lat": 65.0},
                      f"+proj=lcc +lat_1=60 +lat_2=70 +lat_0=65 +lon_0=10 +R={R}", (64.0, -30.0), 300000.0),
    # Both polar planes around their pole: every meridian direction.
    "polar_north": ({"map_proj": 2, "truelat1": 60.0, "stand_lon": -150.0, "cen_lat": 75.0},
                    f"+proj=stere +lat_0=90 +lat_ts=60 +lon_0=-150 +R={R}", (90.0, 0.0), 500000.0),
    "polar_south": ({"map_proj": 2, "truelat1": -60.0, "stand_lon": 30.0, "cen_lat": -75.0},
                    f"+proj=stere +lat_0=-90 +lat_ts=-60 +lon_0=30 +R={R}", (-90.0, 0.0), 500000.0),
    "mercator": ({"map_proj": 3, "truelat1": 20.0, "cen_lon": -75.0},
                 f"+proj=merc +lat_ts=20 +lon_0=-75 +R={R}", (15.0, -60.0), 400000.0),
    "latitude_longitude": ({"map_proj": 6}, GEOGRAPHIC, None, None),
}


def grid_of(case):
    """Latitudes and longitudes of a 6 x 8 grid, row 0 in the north."""
    _, proj, centre, spacing = CASES[case]
    if centre is None:
        lat, lon = np.meshgrid(np.linspace(60.0, 30.0, 6), np.linspace(-20.0, 30.0, 8), indexing="ij")
        return np.ascontiguousarray(lat), np.ascontiguousarray(lon)
    t = pyproj.Transformer.from_crs(GEOGRAPHIC, proj, always_xy=True)
    xc, yc = t.transform(centre[1], centre[0])
    xx, yy = np.meshgrid(xc + (np.arange(8) - 3.5) * spacing, yc + (2.5 - np.arange(6)) * spacing)
    lon, lat = t.transform(xx, yy, direction="INVERSE")
    return np.ascontiguousarray(lat), np.ascontiguousarray(lon)


def north_angle(proj, lat, lon):
    """Radians clockwise from the plane's +y axis to the meridian's north."""
    t = pyproj.Transformer.from_crs(GEOGRAPHIC, proj, always_xy=True)
    x0, y0 = t.transform(lon, lat - 0.01)
    x1, y1 = t.transform(lon, lat + 0.01)
    return math.atan2(x1 - x0, y1 - y0)


def staff_angle(px, x, y):
    """Radians clockwise from canvas up of the staff of the barb at (x, y):
    the principal axis of the dark pixels 0.15 to 0.75 barb lengths away
    (the staff alone: the full barb sits at its far end), weighted by their
    darkness, turned to point away from the station."""
    r = int(BARB_PX) + 2
    x0, y0 = int(round(x)) - r, int(round(y)) - r
    patch = px[y0:y0 + 2 * r + 1, x0:x0 + 2 * r + 1, :3].astype(float)
    weight = np.clip(1.0 - patch.mean(axis=2) / 200.0, 0.0, None)
    ys, xs = np.mgrid[0:2 * r + 1, 0:2 * r + 1]
    dx, dy = xs + x0 - x, ys + y0 - y
    distance = np.hypot(dx, dy)
    weight[(distance < 0.15 * BARB_PX) | (distance > 0.75 * BARB_PX)] = 0.0
    assert weight.sum() > 10, (x, y)
    mx, my = (weight * dx).sum() / weight.sum(), (weight * dy).sum() / weight.sum()
    cxx = (weight * (dx - mx) ** 2).sum()
    cyy = (weight * (dy - my) ** 2).sum()
    cxy = (weight * (dx - mx) * (dy - my)).sum()
    axis = 0.5 * math.atan2(2 * cxy, cxx - cyy)  # canvas radians, y down
    ax, ay = math.cos(axis), math.sin(axis)
    if ax * mx + ay * my < 0:
        ax, ay = -ax, -ay
    return math.atan2(ax, -ay)


def off_by(got, want):
    return abs(math.remainder(got - want, 2 * math.pi))


@pytest.mark.parametrize("render", ["render_wrf_map", "render_projected_map"])
@pytest.mark.parametrize("frame", ["earth_relative", "grid_relative", None])
@pytest.mark.parametrize("case", list(CASES))
def test_staffs_follow_the_meridians(tmp_path, case, frame, render):
    projection, proj, _, _ = CASES[case]
    lat, lon = grid_of(case)
    # A wind from another compass direction at every point.
    from_deg = (np.arange(lat.size).reshape(lat.shape) * 47.0) % 360.0
    north = np.vectorize(lambda la, lo: north_angle(proj, la, lo))(lat, lon)
    if frame == "earth_relative":
        toward = np.radians(from_deg + 180.0)
    else:
        # Along the grid's x and y axes, as WRF writes U and V: the direction
        # the wind blows toward, measured from the plane's +y axis.
        toward = north + np.radians(from_deg + 180.0)
    u, v = SPEED_KT * np.sin(toward), SPEED_KT * np.cos(toward)
    spec = {"output_path": str(tmp_path / "winds.png"), "product_key": "w", "field_units": "kt",
            "scale": {"kind": "discrete", "levels": [0, 2], "colors": [[235, 235, 235, 255]], "extend": "Neither"},
            "projection": projection, "width": 1600, "height": 1200, "domain_frame": False,
            "wind_barbs": {"stride_x": 1, "stride_y": 1, "color": [0, 0, 0, 255], "width": 1, "length_px": BARB_PX}}
    if frame is not None:
        spec["wind_frame"] = frame
    meta = getattr(vorlant, render)(spec, lat, lon, np.ones_like(lat), wind_u=u, wind_v=v)
    assert meta["layers"]["wind_barbs"] is True
    # The stations: the grid's projected points placed in the frame drawn.
    domain = vorlant.describe_projected_geometry(spec, lat, lon, include_projected_domain=True)["projected_domain"]
    b, (e0, e1, e2, e3) = meta["pixel_bounds"], meta["data_extent"]
    x, y = np.array(domain["x"]), np.array(domain["y"])
    sx = b["x_start"] + (x - e0) / (e1 - e0) * (b["x_end"] - b["x_start"] - 1)
    sy = b["y_start"] + (1.0 - (y - e2) / (e3 - e2)) * (b["y_end"] - b["y_start"] - 1)
    with Image.open(tmp_path / "winds.png") as image:
        px = np.asarray(image)
    worst, measured = 0.0, 0
    for k in range(lat.size):
        # The renderer keeps barbs a barb length and a margin off the frame's edges.
        margin = BARB_PX + 8
        if not (b["x_start"] + margin <= sx[k] <= b["x_end"] - margin
                and b["y_start"] + margin <= sy[k] <= b["y_end"] - margin):
            continue
        want = north.flat[k] + math.radians(from_deg.flat[k])
        worst = max(worst, off_by(staff_angle(px, sx[k], sy[k]), want))
        measured += 1
    assert measured >= 20, measured
    assert math.degrees(worst) < 2.0, (case, frame, math.degrees(worst))


def test_an_absent_frame_is_grid_relative(tmp_path):
    lat, lon = grid_of("lambert_far_west")
    u = np.full_like(lat, 20.0)
    base = {"output_path": str(tmp_path / "a.png"), "product_key": "w", "field_units": "kt",
            "scale": {"kind": "discrete", "levels": [0, 2], "colors": [[235, 235, 235, 255]]},
            "projection": CASES["lambert_far_west"][0], "wind_barbs": [1, 1, [0, 0, 0, 255], 1, 30]}
    pictures = []
    for frame in (None, "grid_relative", "earth_relative"):
        spec = dict(base, output_path=str(tmp_path / f"{frame}.png"))
        if frame:
            spec["wind_frame"] = frame
        vorlant.render_wrf_map(spec, lat, lon, np.ones_like(lat), wind_u=u, wind_v=np.zeros_like(u))
        with Image.open(spec["output_path"]) as image:
            pictures.append(np.asarray(image))
    assert np.array_equal(pictures[0], pictures[1]) and not np.array_equal(pictures[1], pictures[2])
