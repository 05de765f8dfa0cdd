"""WRF projections against PROJ (pyproj), on the WRF sphere a = b = 6370000 m,
each over 1000 points of a WRF-like domain, read back through
describe_projected_geometry's projected domain."""

import json

import numpy as np
import pyproj
import pytest

import vorlant
from wrf_support import LAMBERT, grid

R = 6370000.0


def projected(projection, lat, lon):
    out = vorlant.describe_projected_geometry({"projection": projection}, lat, lon, include_projected_domain=True)
    domain = out["projected_domain"]
    x = np.array([np.nan if v is None else v for v in domain["x"]]).reshape(lat.shape)
    y = np.array([np.nan if v is None else v for v in domain["y"]]).reshape(lat.shape)
    return x, y


def proj_xy(crs, lat, lon):
    t = pyproj.Transformer.from_crs(f"+proj=longlat +a={R} +b={R}", crs, always_xy=True)
    return t.transform(lon, lat)


CASES = [
    # name, WRF projection, PROJ string, latitude range, longitude range
    ("lambert secant CONUS", LAMBERT,
     f"+proj=lcc +lat_1=30 +lat_2=60 +lat_0=38.5 +lon_0=-98 +a={R} +b={R} +units=m", (20, 55), (-135, -60)),
    ("lambert tangent", {"map_proj": 1, "truelat1": 45.0, "truelat2": 45.0, "stand_lon": 10.0, "cen_lat": 47.0},
     f"+proj=lcc +lat_1=45 +lat_2=45 +lat_0=47 +lon_0=10 +a={R} +b={R} +units=m", (35, 60), (-10, 30)),
    ("polar north Alaska", {"map_proj": 2, "truelat1": 60.0, "stand_lon": -150.0, "cen_lat": 62.0},
     f"+proj=stere +lat_0=90 +lat_ts=60 +lon_0=-150 +a={R} +b={R} +units=m", (45, 85), (-180, -110)),
    ("polar south", {"map_proj": 2, "truelat1": -71.0, "stand_lon": 0.0, "cen_lat": -80.0},
     f"+proj=stere +lat_0=-90 +lat_ts=-71 +lon_0=0 +a={R} +b={R} +units=m", (-89, -55), (-180, 179)),
    ("mercator tropics", {"map_proj": 3, "truelat1": 20.0, "cen_lon": -75.0},
     f"+proj=merc +lat_ts=20 +lon_0=-75 +a={R} +b={R} +units=m", (-15, 35), (-120, -30)),
]


@pytest.mark.parametrize("name,projection,crs,lat_range,lon_range", CASES, ids=[c[0] for c in CASES])
def test_projection_equals_proj_within_a_millimetre(name, projection, crs, lat_range, lon_range):
    lat, lon = grid(lat_range, lon_range, 25, 40)  # 1000 points
    x, y = projected(projection, lat, lon)
    px, py = proj_xy(crs, lat, lon)
    assert np.max(np.abs(x - px)) < 1e-3
    assert np.max(np.abs(y - py)) < 1e-3


def test_latitude_longitude_is_the_identity():
    # Grids whose longitudes run on without a jump, the whole globe included
    # in either convention, keep them as they are.
    for lon_range in ((-170, 170), (-180, 180), (0, 360), (160, 210)):
        lat, lon = grid((-30, 30), lon_range, 25, 41)
        x, y = projected({"map_proj": 6}, lat, lon)
        assert np.array_equal(x, lon) and np.array_equal(y, lat), lon_range


def test_longitudes_across_180_stay_together():
    # Before: λ − λ0 was used unwrapped, so (55 N, 175 E) with stand_lon −170
    # landed at (−4.60e6, 6.96e6) m, far from its neighbours west of 180°.
    spec = {"map_proj": 1, "truelat1": 30.0, "truelat2": 60.0, "stand_lon": -170.0, "cen_lat": 55.0}
    lat = np.array([[55.0, 55.0, 55.0, 55.0]])
    lon = np.array([[175.0, -185.0, 535.0, -170.0]])
    x, y = projected(spec, lat, lon)
    px, py = proj_xy(f"+proj=lcc +lat_1=30 +lat_2=60 +lat_0=55 +lon_0=-170 +a={R} +b={R}", lat, lon)
    assert np.max(np.abs(x - px)) < 1e-3 and np.max(np.abs(y - py)) < 1e-3
    assert x[0, 0] == pytest.approx(-0.93e6, abs=0.01e6) and y[0, 0] == pytest.approx(0.087e6, abs=0.001e6)
    # A latitude-longitude grid across 180 written as WRF writes XLONG keeps
    # its columns together, 360 degrees from where the jump put them. Before,
    # x ran from -180 to 179.5 and its cells were drawn across the globe.
    lat, lon = grid((40, 65), (160, 210), 3, 51)
    wrapped = np.where(lon > 180, lon - 360, lon)
    x, y = projected({"map_proj": 6}, lat, wrapped)
    assert np.allclose(np.diff(x, axis=1), 1.0) and np.all(np.remainder(x - wrapped, 360.0) == 0)
    assert np.array_equal(y, lat)
    # 270 and −90 are one meridian, for Lambert and for Mercator.
    for spec in (LAMBERT, {"map_proj": 3, "truelat1": 0.0, "cen_lon": 100.0}):
        x, y = projected(spec, np.array([[40.0, 40.0]]), np.array([[270.0, -90.0]]))
        assert x[0, 0] == pytest.approx(x[0, 1], abs=1e-6) and y[0, 0] == pytest.approx(y[0, 1], abs=1e-6)


def test_reference_latitude_moves_every_y_by_one_constant():
    # WRF files carry CEN_LAT and MOAD_CEN_LAT; either as cen_lat gives the
    # same map shifted in y.
    lat, lon = grid((25, 50), (-120, -75), 25, 40)
    x1, y1 = projected(dict(LAMBERT, cen_lat=38.5), lat, lon)
    x2, y2 = projected(dict(LAMBERT, cen_lat=41.2), lat, lon)
    assert np.array_equal(x1, x2)
    shift = y2 - y1
    assert np.ptp(shift) < 1e-6
    assert abs(shift[0, 0]) > 1e5


def test_reference_points_and_worked_values():
    cases = [
        # Lambert: the reference point is the origin.
        (LAMBERT, 38.5, -98.0, 0.0, 0.0),
        (dict(LAMBERT, stand_lon=12.0, cen_lat=-20.0, truelat1=-30.0, truelat2=-60.0), -20.0, 12.0, 0.0, 0.0),
        # Polar stereographic north: the pole, and the true-scale point by hand:
        # y = −(1 + sin 60°) / 2 · 12740000 · tan 15°.
        ({"map_proj": 2, "truelat1": 60.0, "stand_lon": -150.0, "cen_lat": 62.0}, 90.0, -150.0, 0.0, 0.0),
        ({"map_proj": 2, "truelat1": 60.0, "stand_lon": -150.0, "cen_lat": 62.0}, 60.0, -150.0, 0.0,
         -(1 + np.sin(np.radians(60))) / 2 * 12740000.0 * np.tan(np.radians(15))),
        # Mercator: one degree of arc along the equator.
        ({"map_proj": 3, "truelat1": 0.0, "cen_lon": 0.0, "stand_lon": 50.0}, 0.0, 1.0,
         6370000.0 * 0.017453292519943295, 0.0),
        ({"map_proj": 6}, 40.0, -105.0, -105.0, 40.0),
    ]
    for spec, la, lo, ex, ey in cases:
        x, y = projected(spec, np.array([[la]]), np.array([[lo]]))
        assert x[0, 0] == pytest.approx(ex, abs=1e-6), spec
        assert y[0, 0] == pytest.approx(ey, abs=1e-6), spec


def describe(spec):
    return vorlant.describe_projected_projection_json(json.dumps(spec))


def test_projection_descriptions():
    d = json.loads(describe(LAMBERT))
    assert d["kind"] == "projected_projection" and d["schema_version"] == 1
    assert list(d["projection_info"]) == ["a", "b", "lat_0", "lat_1", "lat_2", "lon_0", "proj", "units"]
    assert d["projection_info"] == d["projection"]["projected_crs"]
    assert d["projection"]["parameters"] == dict(LAMBERT, cen_lon=None)
    assert d["projection"]["earth_radius_m"] == 6370000.0
    # Bare and wrapped specs read alike; a whole render spec holds its projection.
    assert describe({"projection": LAMBERT, "title": "t", "wind_frame": "earth_relative"}) == describe(LAMBERT)

    kinds = [
        ({"map_proj": 2, "truelat1": 60.0, "stand_lon": -150.0, "cen_lat": 0.0}, "polar_stereographic_north", 90.0),
        ({"map_proj": 2, "truelat1": -60.0, "stand_lon": 0.0, "cen_lat": -60.0}, "polar_stereographic_south", -90.0),
    ]
    for spec, kind, lat_0 in kinds:
        d = json.loads(describe(spec))
        assert d["projection"]["kind"] == kind and d["projection_info"]["lat_0"] == lat_0
        assert d["projection"]["parameters"]["truelat2"] is None
    merc = json.loads(describe({"map_proj": 3, "truelat1": 10.0, "cen_lon": 20.0, "stand_lon": 99.0}))
    assert merc["projection_info"] == {"a": R, "b": R, "lat_ts": 10.0, "lon_0": 20.0, "proj": "merc", "units": "m"}
    assert json.loads(describe({"map_proj": 6}))["projection_info"] == {"a": R, "b": R, "proj": "longlat"}


def test_projection_refusals():
    cases = [
        ({"map_proj": 1, "truelat1": 30, "truelat2": 60, "stand_lon": -98}, "Missing projection parameter CEN_LAT"),
        ({"map_proj": 1}, "Missing projection parameter TRUELAT1"),
        ({"map_proj": 1, "truelat1": 30}, "Missing projection parameter TRUELAT2"),
        ({"map_proj": 2, "truelat1": 60, "cen_lat": 60}, "Missing projection parameter STAND_LON"),
        ({"map_proj": 3}, "Missing projection parameter TRUELAT1"),
        ({"map_proj": 3, "truelat1": 0}, "Missing projection parameter CEN_LON"),
        ({"map_proj": 4}, "Unsupported MAP_PROJ value 4; expected one of 1, 2, 3, 6"),
        ({}, "Invalid projection spec: missing field `projection` at line 1 column 2"),
        ({"projection": {}}, "Invalid projection spec: missing field `map_proj` at line 1 column 17"),
        # Both were read as a holder missing `projection`, its other keys skipped.
        ({"map_proj": 2**31}, "Invalid projection spec: invalid value: integer `2147483648`, expected a whole number "
                              "from -2147483648 to 2147483647 at line 1 column 23"),
        ({"truelat1": 30}, "Invalid projection spec: missing field `map_proj` at line 1 column 16"),
        # By hand: the closing quote of "other"; the holder takes the render spec's keys, no other.
        ({"projection": LAMBERT, "title": "t", "other": [1]},
         "Invalid projection spec: unknown field `other`, expected one of `projection` at line 1 column 126"),
        ({"title": "t"}, "Invalid projection spec: missing field `projection` at line 1 column 14"),
    ]
    for spec, message in cases:
        with pytest.raises(ValueError) as info:
            describe(spec)
        assert str(info.value) == message, spec


@pytest.mark.parametrize("truelat1,truelat2,message", [
    (30.0, -30.0, "Invalid Lambert conformal cone: TRUELAT1 30 and TRUELAT2 -30 mirror each other about the "
                  "equator (|TRUELAT1 + TRUELAT2| must be above 0)"),
    (0.0, 0.0, "Invalid Lambert conformal cone: TRUELAT1 0 and TRUELAT2 0 mirror each other about the equator "
               "(|TRUELAT1 + TRUELAT2| must be above 0)"),
    (90.0, 30.0, "Invalid Lambert conformal cone: |TRUELAT1| must be below 90, got 90"),
    (30.0, -90.0, "Invalid Lambert conformal cone: |TRUELAT2| must be below 90, got -90"),
    (30.0, -29.9, None),  # nearly mirrored, still a cone
    (-20.0, -50.0, None),
])
def test_a_cone_proj_refuses_is_refused_naming_its_latitudes(truelat1, truelat2, message):
    # PROJ is the oracle of which cones exist. Before, a mirrored cone drew a
    # white map with a null extent and no error.
    spec = {"map_proj": 1, "truelat1": truelat1, "truelat2": truelat2, "stand_lon": 0.0, "cen_lat": 10.0}
    crs = f"+proj=lcc +lat_1={truelat1} +lat_2={truelat2} +lat_0=10 +lon_0=0 +a={R} +b={R} +units=m"
    if message is None:
        pyproj.Proj(crs)
        x, y = projected(spec, np.array([[10.0]]), np.array([[5.0]]))
        assert np.isfinite(x[0, 0]) and np.isfinite(y[0, 0])
        return
    with pytest.raises(pyproj.exceptions.CRSError):
        pyproj.Proj(crs)
    for call in (lambda: vorlant.describe_projected_projection(spec),
                 lambda: projected(spec, np.array([[10.0]]), np.array([[5.0]]))):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
