"""Where the point series and the point store read their fields, on the
loopback archive of the point fixtures: fields on two grids each read at the
point's nearest point of its own grid (the report says which), a point off a
field's grid or off a store's bounds reported or refused with why, winds on
projected grids turned to east and north as the maps turn them, and an hour
fetched by the byte ranges of its variables' messages alone. ecCodes decodes
the files for the expected values; pyproj placed the fixture's winds."""

import json
import math

import eccodes as ec
import numpy as np
import pyproj
import pytest

import point_archives as pa
from conftest import POINT_VARIABLES, run_cli
from point_archives import ARCHIVE

import vorlant

GRIDS = {"model": "gfs", "date": pa.GRIDS_DATE, "cycle": 12, "source": "aws"}
TWO_GRID_VARIABLES = ["temperature_2m_c", "relative_humidity_2m_pct", "dewpoint_2m_c", "wind_u_10m_ms",
                      "wind_v_10m_ms", "wind_speed_10m_ms"]
# The fixture's European grid: 35N to 75N, 25W to 45E, every half degree.
SOUTH, NORTH, WEST, EAST, STEP = 35.0, 75.0, -25.0, 45.0, 0.5
OWN_GRID = {"relative_humidity_2m_agl": "relative_humidity_2m_pct", "v_wind_10m_agl": "wind_v_10m_ms"}


def sample(**request):
    return json.loads(vorlant.sample_point_timeseries_json(json.dumps(request)))


def warm(**request):
    return json.loads(vorlant.warm_point_timeseries_store_json(json.dumps(request)))


def store_sample(**request):
    return json.loads(vorlant.sample_point_timeseries_store_json(json.dumps(request)))


def error(function, request):
    try:
        function(json.dumps(request))
    except (ValueError, RuntimeError) as e:
        return type(e).__name__, str(e)
    raise AssertionError(f"no error for {request}")


class Sweep:
    """Checks every point of a sweep and reports all that fail at the end."""

    def __init__(self):
        self.points, self.wrong = 0, []

    def __call__(self, where, check):
        self.points += 1
        try:
            check()
        except AssertionError as e:
            self.wrong.append(f"{where}: {str(e).splitlines()[0] if str(e) else 'assertion'}")

    def done(self):
        assert not self.wrong, f"{len(self.wrong)} of {self.points} points wrong:\n" + "\n".join(self.wrong[:20])


def on_europe(lat, lon):
    """True on the European grid, False more than one and a half steps off
    it, None in between (where the rule's grid step decides)."""
    if SOUTH <= lat <= NORTH and WEST <= lon <= EAST:
        return True
    margin = 1.5 * STEP
    if lat < SOUTH - margin or lat > NORTH + margin or lon < WEST - margin or lon > EAST + margin:
        return False
    return None


def number(x):
    """A coordinate as the reports write it in their texts (shortest form)."""
    return f"{x:g}" if float(x).is_integer() else repr(float(x))


@pytest.fixture(scope="module")
def two_grids():
    """ecCodes' fields of the two-grid file: values, latitudes, longitudes, nx."""
    out = {}
    for key, name, level in [("t", "2t", 2), ("rh", "2r", 2), ("u", "10u", 10), ("v", "10v", 10)]:
        v, la, lo, _, ni, _ = pa.system_grid(pa.grids_file(), name, "heightAboveGround", level, "120")
        out[key] = (v, la, lo, ni)
    return out


def grid_point(field, lat, lon):
    v, la, lo, ni = field
    k, d = pa.nearest_rule(lat, lon, la, lo)
    return {"grid_index": k, "i": k % ni, "j": k // ni, "lat_deg": float(la[k]), "lon_deg": float(lo[k]),
            "distance_score": pytest.approx(d, rel=1e-9, abs=1e-12)}, float(v[k])


def two_grid_points():
    """The globe every 10 degrees of latitude and 20 of longitude, and the
    European grid and its surroundings every 2.5 and 5 degrees."""
    points = [(float(lat), float(lon)) for lat in range(-80, 81, 10) for lon in range(-170, 181, 20)]
    points += [(30.0 + 2.5 * a, -35.0 + 5.0 * b) for a in range(21) for b in range(19)]
    return points + [(40.0, -100.0), (75.2, 10.0), (34.8, 44.9)]


def check_two_grid_point(r, lat, lon, europe, two_grids):
    (hour,) = r["hours"]
    values = hour["values"]
    where, t = grid_point(two_grids["t"], lat, lon)
    assert hour["grid_point"] == where, (lat, lon)
    assert values["temperature_2m_c"] == pytest.approx(t - 273.15, abs=1e-4), (lat, lon)
    _, u = grid_point(two_grids["u"], lat, lon)
    assert values["wind_u_10m_ms"] == pytest.approx(u, abs=1e-4), (lat, lon)
    # The old GFS file has no 2 m dew point: the dew point is made from its
    # 2 m specific humidity, and the missing message blocks nothing (before,
    # it was a blocker all the same).
    blockers = r.get("blockers", [])
    assert all("dewpoint_2m_agl" not in b["reason"] for b in blockers), blockers
    reasons = [b["reason"] for b in blockers]
    if europe is None:
        # Either way the two agree: a value read, or a reason given.
        assert (values["relative_humidity_2m_pct"] is None) == bool(reasons), (lat, lon)
        return
    if europe:
        expected = {}
        for key, slug in OWN_GRID.items():
            field = two_grids["rh" if slug.startswith("relative") else "v"]
            expected[key], value = grid_point(field, lat, lon)
            assert values[slug] == pytest.approx(value, abs=1e-4), (lat, lon, slug)
        assert hour["other_grid_points"] == expected, (lat, lon)
        assert reasons == [], (lat, lon)
        assert values["dewpoint_2m_c"] is not None and values["wind_speed_10m_ms"] is not None
    else:
        assert hour["other_grid_points"] == {}
        for slug in OWN_GRID.values():
            assert values[slug] is None, (lat, lon, slug)
        # The dew point is the global grid's 2 m specific humidity's, as the
        # maps' is; the wind lacks its v.
        assert values["dewpoint_2m_c"] is not None and values["wind_speed_10m_ms"] is None, (lat, lon)
        assert hour["missing"] == ["relative_humidity_2m_pct", "wind_v_10m_ms", "wind_speed_10m_ms"], (lat, lon)
        assert [b["forecast_hour"] for b in blockers] == [120, 120]
        assert len(reasons) == 2
        for reason, key in zip(reasons, OWN_GRID):
            assert reason.startswith(f"{number(lat)}, {number(lon)} lies off the grid of {key}, more than a "
                                     "grid step beyond its nearest grid point ("), reason


def test_fields_on_two_grids_are_read_each_on_its_own(tmp_path, two_grids):
    # 2 m temperature and 10 m u on the global grid, 2 m humidity and 10 m v
    # on the European one. Before, at 40N 100W the humidity and v were read at
    # 40N 25W, the European grid's nearest edge point, and the dew point and
    # wind made from them; where the point lay on both grids the report did
    # not say that two grid points were read.
    checked = {True: 0, False: 0}
    sweep = Sweep()
    for lat, lon in two_grid_points():
        r = sample(**GRIDS, lat=lat, lon=lon, forecast_hours=[120], variables=TWO_GRID_VARIABLES,
                   cache_dir=str(tmp_path))
        europe = on_europe(lat, lon)
        if europe is not None:
            checked[europe] += 1
        sweep((lat, lon), lambda: check_two_grid_point(r, lat, lon, europe, two_grids))
    sweep.done()
    assert checked[True] > 100 and checked[False] > 300, checked


def test_the_point_of_the_report_off_a_grid(tmp_path, two_grids):
    r = sample(**GRIDS, lat=40.0, lon=-100.0, forecast_hours=[120], variables=["rh2m", "t2m"],
               cache_dir=str(tmp_path))
    # The European grid's point nearest 40N 100W, 40N 25W, as ecCodes places it.
    where, _ = grid_point(two_grids["rh"], 40.0, -100.0)
    assert (where["lat_deg"], where["lon_deg"]) == (40.0, -25.0)
    assert r["blockers"] == [
        {"forecast_hour": 120, "variable": None,
         "reason": "40, -100 lies off the grid of relative_humidity_2m_agl, more than a grid step beyond its nearest "
                   "grid point (40, -25)"}]
    (hour,) = r["hours"]
    assert hour["values"]["relative_humidity_2m_pct"] is None and hour["missing"] == ["relative_humidity_2m_pct"]
    assert hour["values"]["temperature_2m_c"] is not None
    assert hour["grid_point"] == grid_point(two_grids["t"], 40.0, -100.0)[0]
    assert hour["other_grid_points"] == {}


@pytest.mark.parametrize("lat,lon,message", [
    (95.0, 10.0, "point latitude 95 is outside -90..90"),
    (-90.5, 10.0, "point latitude -90.5 is outside -90..90"),
])
def test_a_point_that_is_not_on_the_earth_is_refused(tmp_path, lat, lon, message):
    # Before, latitude 95 was sampled at the grid's nearest row, the pole's.
    ARCHIVE.clear_log()
    request = dict(GRIDS, lat=lat, lon=lon, forecast_hours=[120], cache_dir=str(tmp_path))
    assert error(vorlant.sample_point_timeseries_json, request) == ("ValueError", message)
    assert ARCHIVE.requests() == []
    r = run_cli("sample-point-timeseries", "--model", "gfs", "--date", pa.GRIDS_DATE, "--cycle", "12", "--source",
                "aws", "--forecast-hours", "120", "--lat", str(lat), "--lon", str(lon), "--cache-dir", str(tmp_path))
    assert (r.returncode, r.stdout) == (2, "") and r.stderr.endswith(f"vorlant: ValueError: {message}\n"), r.stderr
    store = warm(**GRIDS, bounds=[-10.0, 30.0, 40.0, 60.0], forecast_hours=[120], variables=["t2m"],
                 cache_dir=str(tmp_path))
    assert error(vorlant.sample_point_timeseries_store_json, {"store_id": store["store_id"], "lat": lat, "lon": lon}) \
        == ("ValueError", message)


def test_a_store_refuses_points_off_its_bounds(tmp_path, two_grids):
    # Before, a store warmed over [-100, -80, 30, 45] answered 60N 10E with the
    # values of 45N 80W, some 6,000 km away.
    bounds = [-10.0, 30.0, 40.0, 60.0]
    store = warm(**GRIDS, bounds=bounds, forecast_hours=[120], variables=["t2m"], cache_dir=str(tmp_path))
    t, la, lo, ni = two_grids["t"]
    inside = (la >= 40.0) & (la <= 60.0) & (lo >= -10.0) & (lo <= 30.0)
    kept = np.nonzero(inside)[0]
    counted = {True: 0, False: 0}
    sweep = Sweep()

    def check(lat, lon, held):
        request = {"store_id": store["store_id"], "lat": lat, "lon": lon, "forecast_hours": [120]}
        if held:
            (hour,) = store_sample(**request)["hours"]
            k, _ = pa.nearest_rule(lat, lon, la[kept], lo[kept])
            assert hour["grid_point"]["grid_index"] == kept[k]
            assert hour["values"]["temperature_2m_c"] == pytest.approx(t[kept[k]] - 273.15, abs=1e-4)
        else:
            assert error(vorlant.sample_point_timeseries_store_json, request) == (
                "RuntimeError", f"point {number(lat)}, {number(lon)} lies outside the store's bounds "
                                "[-10, 30, 40, 60] (west, east, south, north)")

    for lat, lon in two_grid_points():
        held = 40.0 <= lat <= 60.0 and -10.0 <= lon <= 30.0
        counted[held] += 1
        sweep((lat, lon), lambda: check(lat, lon, held))
    sweep.done()
    assert counted[True] > 20 and counted[False] > 300, counted
    # The same longitude a turn away is the same place.
    (hour,) = store_sample(store_id=store["store_id"], lat=50.0, lon=370.0, forecast_hours=[120])["hours"]
    assert hour["grid_point"]["lon_deg"] == 10.0


def test_a_store_wider_than_its_grid_refuses_points_off_the_grid(tmp_path):
    store = warm(model="hrrr", date=pa.HRRR_DATE, cycle=12, source="aws", bounds=[-180.0, 180.0, -90.0, 90.0],
                 forecast_hours=[1], variables=["t2m"], cache_dir=str(tmp_path))
    kind, message = error(vorlant.sample_point_timeseries_store_json,
                          {"store_id": store["store_id"], "lat": 35.7, "lon": 139.7})
    assert kind == "RuntimeError" and message.startswith(
        "point 35.7, 139.7 lies off the store's grid, more than a grid step beyond its nearest grid point ("), message
    # A point on the grid is answered.
    (hour,) = store_sample(store_id=store["store_id"], lat=38.2, lon=-101.7, forecast_hours=[1])["hours"]
    assert hour["values"]["temperature_2m_c"] is not None


@pytest.mark.parametrize("date", ["20240503", "20240504"], ids=["lambert", "polar"])
def test_the_edge_of_a_projected_grid(tmp_path, date):
    # Every fifth point of each edge of the Lambert and polar grids, moved
    # outward on the projection's plane (pyproj) by half a grid step (still
    # on the grid) and by one and a half (off it): the rule's steps are the
    # grid's own, slanted and uneven in latitude and longitude as they are.
    proj = {"20240503": pyproj.Proj(proj="lcc", lat_1=38.5, lat_2=38.5, lat_0=38.5, lon_0=262.5, R=6367470.0),
            "20240504": pyproj.Proj(proj="stere", lat_0=90.0, lat_ts=60.0, lon_0=225.0, R=6367470.0)}[date]
    with open(pa.wind_file(date), "rb") as f:
        h = ec.codes_grib_new_from_file(f)
        nx, ny = ec.codes_get(h, "Nx"), ec.codes_get(h, "Ny")
        la, lo = ec.codes_get_array(h, "latitudes"), ec.codes_get_array(h, "longitudes")
        ec.codes_release(h)
    x, y = proj(lo, la)
    x, y = x.reshape(ny, nx), y.reshape(ny, nx)
    step = 45000.0
    edges = [(x[j, 0], y[j, 0], -1, 0) for j in range(0, ny, 5)] + [(x[j, -1], y[j, -1], 1, 0) for j in range(0, ny, 5)]
    edges += [(x[0, i], y[0, i], 0, -1) for i in range(0, nx, 5)] + [(x[-1, i], y[-1, i], 0, 1) for i in range(0, nx, 5)]
    run = {"model": "hrrr", "date": date, "cycle": 12, "source": "aws"}
    sweep = Sweep()

    def check(lat, lon, on):
        r = sample(**run, lat=lat, lon=lon, forecast_hours=[1], variables=["t2m"], cache_dir=str(tmp_path))
        got = r["hours"][0]["values"]["temperature_2m_c"]
        assert (got is not None) == on, (on, r.get("blockers"))

    for x0, y0, dx, dy in edges:
        for steps, on in ((0.5, True), (1.5, False)):
            lon, lat = proj(x0 + dx * steps * step, y0 + dy * steps * step, inverse=True)
            sweep((steps, lat, lon), lambda: check(float(lat), float(lon), on))
    sweep.done()


# The fixture's wind: 10 m/s from 200 degrees everywhere (east and north
# components, by hand: -10 sin 200 and -10 cos 200).
WIND = {"wind_u_10m_ms": -10.0 * math.sin(math.radians(200.0)), "wind_v_10m_ms": -10.0 * math.cos(math.radians(200.0)),
        "wind_speed_10m_ms": 10.0, "wind_direction_10m_deg": 200.0}
WIND_VARIABLES = list(WIND)


def wind_points(date):
    """Every ninth grid point of the file (ecCodes' coordinates), and points
    half-way between neighbours along a row."""
    with open(pa.wind_file(date), "rb") as f:
        h = ec.codes_grib_new_from_file(f)
        nx = ec.codes_get(h, "Nx")
        la, lo = ec.codes_get_array(h, "latitudes"), ec.codes_get_array(h, "longitudes")
        ec.codes_release(h)
    points = [(float(la[k]), float(lo[k])) for k in range(0, la.size, 9)]
    for k in range(0, la.size - 1, 41):
        if k % nx != nx - 1:
            half = ((lo[k + 1] - lo[k] + 180.0) % 360.0 - 180.0) / 2.0  # across the date line too
            points.append(((float(la[k]) + float(la[k + 1])) / 2.0, float(lo[k] + half)))
    return points


def assert_wind(values, where):
    for slug, want in WIND.items():
        tolerance = 0.01 if slug == "wind_direction_10m_deg" else 2e-3
        assert values[slug] == pytest.approx(want, abs=tolerance), (where, slug, values[slug])


@pytest.mark.parametrize("date", list(pa.WIND_RUNS), ids=list(pa.WIND_RUNS.values()))
def test_winds_come_out_east_and_north(tmp_path, date):
    # Before, the components of a grid-relative file were reported as they
    # were stored: the uniform 200-degree wind came out between about 180 and
    # 220 degrees across the Lambert grid (195.4 at Seattle in the issue's
    # file) and anywhere on the polar one.
    points = wind_points(date)
    run = {"model": "hrrr", "date": date, "cycle": 12, "source": "aws"}
    sweep = Sweep()

    def series(lat, lon):
        for method in ("nearest", "inverse-distance-4"):
            r = sample(**run, lat=lat, lon=lon, forecast_hours=[1], variables=WIND_VARIABLES, method=method,
                       cache_dir=str(tmp_path))
            assert r["blockers"] == [], r["blockers"]
            assert_wind(r["hours"][0]["values"], method)

    for lat, lon in points[::4]:
        sweep(("series", lat, lon), lambda: series(lat, lon))
    store = warm(**run, bounds=[-180.0, 180.0, -90.0, 90.0], forecast_hours=[1], variables=WIND_VARIABLES,
                 cache_dir=str(tmp_path))
    for lat, lon in points:
        sweep(("store", lat, lon), lambda: assert_wind(
            store_sample(store_id=store["store_id"], lat=lat, lon=lon, forecast_hours=[1])["hours"][0]["values"],
            "store"))
    sweep.done()


# Which inventory entries (variable, level) each point variable reads. A
# level of None: any level of that variable (the cloud layers are also looked
# for at other levels).
TEMPERATURE = [("TMP", "2 m above ground")]
MOISTURE = [("DPT", "2 m above ground"), ("RH", "2 m above ground")]
WINDS = [("UGRD", "10 m above ground"), ("VGRD", "10 m above ground")]
MSLP = [("PRMSL", "mean sea level"), ("MSLMA", "mean sea level"), ("MSLET", "mean sea level")]
# The dew point, and all made from it, from the specific humidity at the
# surface pressure (its sea-level stand-in beside it), as the maps' is.
SURFACE = TEMPERATURE + MOISTURE + [("SPFH", "2 m above ground"), ("PRES", "surface")] + MSLP
THERMO = SURFACE + WINDS
NEEDS = {
    "temperature_2m_c": TEMPERATURE, "dewpoint_2m_c": SURFACE, "wetbulb_2m_c": SURFACE,
    "relative_humidity_2m_pct": TEMPERATURE + MOISTURE, "wind_u_10m_ms": WINDS, "wind_v_10m_ms": WINDS,
    "wind_speed_10m_ms": WINDS, "wind_direction_10m_deg": WINDS,
    "wind_gust_10m_ms": [("GUST", "surface"), ("GUST", "10 m above ground")],
    "precip_accum_mm": [("APCP", "surface")], "precip_hourly_mm": [("APCP", "surface")],
    # A layer's cover is its own parameter, or the layer's TCDC (the old GFS).
    "cloud_low_pct": [("LCDC", None), ("TCDC", "low cloud layer")],
    "cloud_middle_pct": [("MCDC", None), ("TCDC", "middle cloud layer")],
    "cloud_high_pct": [("HCDC", None), ("TCDC", "high cloud layer")],
    "mslp_hpa": MSLP,
    "vpd_2m_hpa": SURFACE, "hdw": THERMO, "fire_weather_composite": THERMO,
}


def inventory(path):
    """(variable, level, start, end) per entry, end inclusive."""
    lines = (path.parent / (path.name + ".idx")).read_text().splitlines()
    offsets = [int(line.split(":")[1]) for line in lines] + [path.stat().st_size]
    return [(line.split(":")[3], line.split(":")[4], offsets[n], offsets[n + 1] - 1) for n, line in enumerate(lines)]


def file_requests(name):
    """The GETs of the file `name` since the log was cleared."""
    return [q for q in ARCHIVE.requests() if q["m"] == "GET" and q["p"].rsplit("/", 1)[1] == name]


def byte_ranges(requests):
    asked = []
    for q in requests:
        for part in q["range"].split("=")[1].split(","):
            a, b = part.strip().split("-")
            asked.append((int(a), int(b)))
    return sorted(asked)


FILES = {"gfs": ({"model": "gfs", "date": pa.GFS_DATE}, 120, pa.gfs_file(120), pa.gfs_path(120)),
         "hrrr": ({"model": "hrrr", "date": pa.HRRR_DATE}, 1, pa.hrrr_file(1), pa.hrrr_path(1))}


@pytest.mark.parametrize("model", list(FILES))
@pytest.mark.parametrize("variable", POINT_VARIABLES)
def test_an_hour_is_fetched_by_the_ranges_of_its_variables(tmp_path, model, variable):
    # Before, every GFS hour was downloaded whole (3.77 MB for one value of
    # one variable) and every HRRR hour by fifteen fixed patterns whatever
    # the variables.
    run, hour, path, url_path = FILES[model]
    ARCHIVE.clear_log()
    r = sample(**run, cycle=12, source="aws", lat=38.2, lon=-101.7, forecast_hours=[hour], variables=[variable],
               cache_dir=str(tmp_path))
    (fetch,) = [f for f in r["fetches"] if f["forecast_hour"] == hour]
    requests = file_requests(path.name)
    assert [q["p"] for q in ARCHIVE.requests() if q["p"] == "/" + url_path + ".idx"] == ["/" + url_path + ".idx"]
    entries = inventory(path)
    needs = NEEDS[variable]
    needed = [e for e in entries if any(e[0] == v and (level is None or e[1] == level) for v, level in needs)]
    # Both fixtures carry every variable's messages (before, the old GFS's
    # cloud layers, kept as TCDC, were not asked for and came whole).
    assert needed, variable
    assert all(q["range"] for q in requests), requests  # never the whole file
    asked = byte_ranges(requests)
    # The client joins ranges across small gaps, so a request may carry the
    # messages between two needed ones; the file kept holds the needed
    # messages alone, each once, and no request asks for more than one.
    for e in needed:
        assert any(a <= e[2] and e[3] <= b for a, b in asked), (variable, e)
    assert fetch["bytes_len"] == sum(e[3] - e[2] + 1 for e in needed), variable
    assert len(requests) <= len(needed), requests


def test_one_variable_at_one_hour_downloads_its_message_alone(tmp_path):
    ARCHIVE.clear_log()
    r = sample(**GRIDS | {"date": pa.GFS_DATE}, lat=41.88, lon=-87.63, forecast_hours=[120],
               variables=["temperature_2m_c"], cache_dir=str(tmp_path))
    (tmp,) = [e for e in inventory(pa.gfs_file(120)) if e[:2] == ("TMP", "2 m above ground")]
    assert byte_ranges(file_requests(pa.gfs_file(120).name)) == [tmp[2:]]
    assert r["fetches"][0]["bytes_len"] == tmp[3] - tmp[2] + 1
    t, la, lo, _, _, _ = pa.system_grid(pa.gfs_file(120), "2t", "heightAboveGround", 2, "120")
    k, _ = pa.nearest_rule(41.88, -87.63, la, lo)
    assert r["hours"][0]["values"]["temperature_2m_c"] == pytest.approx(t[k] - 273.15, abs=1e-4)
