"""Point stores: warming and sampling with their texts, the store map (ids,
replacement, the memory limit), the store's estimate against the process's
memory, eight Python threads sampling while the store is warmed again, and
the interpreter lock of the three point functions."""

import json
import os
import re
import sys
import textwrap

import pytest

import point_archives as pa
from point_archives import ARCHIVE
from conftest import needs_date, run_python, unknown_model, unknown_point_variable, unknown_source

import vorlant

HRRR = {"date": "20240501", "cycle": 12, "source": "aws"}
BOX = [-105.0, -100.0, 35.0, 40.0]
DEFAULT_SLUGS = ("temperature_2m_c,dewpoint_2m_c,wetbulb_2m_c,relative_humidity_2m_pct,wind_speed_10m_ms,"
                 "wind_direction_10m_deg,wind_gust_10m_ms,precip_hourly_mm,precip_accum_mm,cloud_low_pct,"
                 "cloud_middle_pct,cloud_high_pct,mslp_hpa,vpd_2m_hpa,hdw,fire_weather_composite")


def warm(**request):
    return json.loads(vorlant.warm_point_timeseries_store_json(json.dumps(request)))


def store_sample(**request):
    return json.loads(vorlant.sample_point_timeseries_store_json(json.dumps(request)))


def error(fn, request):
    with pytest.raises(Exception) as info:
        fn(request if isinstance(request, str) else json.dumps(request))
    return type(info.value).__name__, str(info.value)


WARM_REFUSALS = [
    ('{"date": "1", "date_yyyymmdd": "2"}', "ValueError",
     "Invalid warm-point-timeseries-store request: duplicate field `date_yyyymmdd` at line 1 column 29"),
    ('{"bounds": [1, 2, "x", 4]}', "ValueError",
     'Invalid warm-point-timeseries-store request: invalid type: string "x", expected a number at line 1 column 21'),
    ({"model": "nope", "bounds": BOX}, "ValueError", unknown_model('nope')),
    ({"bounds": BOX}, "ValueError", needs_date('warm-point-timeseries-store')),
    ({"date": "20240501", "source": "x", "bounds": BOX}, "ValueError", unknown_source('x')),
    ({"date": "20240501", "bounds": BOX, "forecast_hour_start": 9, "forecast_hour_end": 8}, "ValueError",
     "forecast_hour_start must be <= forecast_hour_end"),
    ({"date": "20240501"}, "ValueError", "warm-point-timeseries-store request requires bounds=[west,east,south,north]"),
    # A point is no key of the warm request (it was ignored): refused, naming the keys it takes.
    ({"date": "20240501", "point": [1, 2]}, "ValueError",
     "Invalid warm-point-timeseries-store request: unknown field `point`, expected one of `model`, `date_yyyymmdd`, "
     "`date`, `cycle_utc`, `cycle`, `source`, `forecast_hour_start`, `fhour_start`, `forecastHourStart`, "
     "`forecast_hour_end`, `fhour_end`, `forecastHourEnd`, `forecast_hours`, `variables`, `bounds`, `cache_dir`, "
     "`use_cache`, `no_cache` at line 1 column 28"),
    ({"date": "20240501", "bounds": [1, 2, 3]}, "ValueError", "bounds must be [west,east,south,north]"),
    ({"date": "20240501", "bounds": [1, 2, 3, 4, 5]}, "ValueError", "bounds must be [west,east,south,north]"),
    (dict(HRRR, bounds=[255, 260, 35, 40], forecast_hours=[1]), "RuntimeError",
     "point timeseries grid store bounds selected no grid points"),
    # Named by the first hour asked for that failed (before, by nothing;
    # then by hour 19, read for the hourly precipitation of hour 20 alone).
    (dict(HRRR, bounds=BOX, forecast_hours=[20, 21]), "RuntimeError",
     "point timeseries grid store loaded no hours; hour 20: download client error: all sources failed for hrrr f020: "
     f"aws: HTTP error: HTTP request failed for {ARCHIVE.base}/{pa.hrrr_path(20)}: status 404 Not Found"
     + pa.unused_settings("VORLANT_HRRR_AWS_BASE_URL", "aws")),
    # An unknown variable is the request's fault, refused before any fetch.
    (dict(HRRR, bounds=BOX, forecast_hours=[1], variables=["snow"]), "ValueError",
     unknown_point_variable("snow")),
]


@pytest.mark.parametrize("request_,kind,message", WARM_REFUSALS)
def test_warm_refusals(request_, kind, message, tmp_path):
    if isinstance(request_, dict):
        request_ = dict(request_, cache_dir=str(tmp_path))
    assert error(vorlant.warm_point_timeseries_store_json, request_) == (kind, message)


def test_build_report(tmp_path):
    report = warm(**HRRR, bounds=BOX, forecast_hours=[0, 3], variables=["precip_hourly_mm", "t2m"],
                  cache_dir=str(tmp_path))
    assert list(report) == ["schema_version", "store_id", "run", "bounds", "variables", "requested_forecast_hours",
                            "loaded_forecast_hours", "grid_points", "fetches", "blockers", "memory_bytes_estimate",
                            "total_ms"]
    assert report["blockers"] == []  # there on a whole warm too (it was left out)
    assert report["store_id"] == ("hrrr:20240501:12:aws:-105.000:-100.000:35.000:40.000:f000-f003:"
                                  "precip_hourly_mm,temperature_2m_c")
    assert report["bounds"] == {"west_lon_deg": -105.0, "east_lon_deg": -100.0, "south_lat_deg": 35.0,
                                "north_lat_deg": 40.0}
    assert (report["requested_forecast_hours"], report["loaded_forecast_hours"]) == ([0, 3], [0, 2, 3])
    n = report["grid_points"]
    # Two fields in hours 0 and 3, hour 2 read for hour 3's hourly amount
    # alone (before, its temperature too, which no hour asked for), and the
    # hour's own window beside the run total in hours 2 and 3.
    assert report["memory_bytes_estimate"] == 4 * (2 * 2 * n + n + 2 * n) + 16 * n
    assert [f["forecast_hour"] for f in report["fetches"]] == [0, 2, 3]
    # A second warm of the same request (served by the caches) keeps the id;
    # fetches are written even when... every one came from the cache.
    again = warm(**HRRR, bounds=BOX, forecast_hours=[0, 3], variables=["precip_hourly_mm", "t2m"],
                 cache_dir=str(tmp_path))
    assert again["store_id"] == report["store_id"]
    assert all(f["fetch_cache_hit"] for f in again["fetches"])
    blocked = warm(**HRRR, bounds=BOX, forecast_hours=[7], variables=["gust", "t2m"], cache_dir=str(tmp_path))
    # Named by the variable asked for that has no value without it.
    assert blocked["blockers"] == [{"forecast_hour": 7, "variable": "wind_gust_10m_ms",
                                    "reason": "missing GRIB message for selector wind_gust_10m_agl"}]
    assert list(blocked)[-3:] == ["blockers", "memory_bytes_estimate", "total_ms"]


def test_a_bare_warm_takes_hrrr_from_nomads_over_hours_0_to_48(tmp_path):
    report = warm(date="20240501", bounds=BOX, cache_dir=str(tmp_path))
    assert report["run"] == {"model": "Hrrr", "date_yyyymmdd": "20240501", "cycle_utc": 12, "source": "Nomads",
                             "surface_product": "sfc"}
    assert report["store_id"].endswith(":f000-f048:" + DEFAULT_SLUGS)
    assert report["requested_forecast_hours"] == list(range(49))
    assert report["loaded_forecast_hours"] == list(range(13)) + [48]


SAMPLE_REFUSALS = [
    ('{"lat": 1, "lat": 2}', "ValueError",
     "Invalid sample-point-timeseries-store request: duplicate field `lat` at line 1 column 16"),
    ('{"point": [1]}', "ValueError", "Invalid sample-point-timeseries-store request: invalid length 1, expected "
                                     "struct GeoPoint with 2 elements at line 1 column 13"),
    ({"lat": 1, "method": "bogus"}, "ValueError",
     "sample-point-timeseries-store request requires point={lat_deg,lon_deg} or lat/lon"),
    ({"lat": 1, "lon": 2, "method": "bogus"}, "ValueError",
     "unsupported point sample method 'bogus'; expected nearest or inverse-distance-4"),
    ({"lat": 1, "lon": 2, "forecast_hour_end": 3, "forecast_hour_start": 4}, "ValueError",
     "forecast_hour_start must be <= forecast_hour_end"),
    ({"lat": 1, "lon": 2, "store_id": "nope"}, "RuntimeError", "point timeseries store 'nope' is not warmed"),
]


@pytest.mark.parametrize("request_,kind,message", SAMPLE_REFUSALS)
def test_sample_refusals(request_, kind, message):
    assert error(vorlant.sample_point_timeseries_store_json, request_) == (kind, message)


@pytest.fixture(scope="module")
def hrrr_store(tmp_path_factory):
    return warm(**HRRR, bounds=BOX, forecast_hour_end=12, cache_dir=str(tmp_path_factory.mktemp("store")))


def test_sampling_a_warmed_store(hrrr_store):
    sid = hrrr_store["store_id"]
    r = store_sample(store_id=sid, point={"lat_deg": 37.5, "lon_deg": -102.5}, lat=0, lon=0)
    assert list(r) == ["schema_version", "run", "point", "method", "variables", "hours", "fetches", "blockers",
                       "total_ms"]
    assert r["fetches"] == []  # a store sample reads memory only
    assert r["point"] == {"lat_deg": 37.5, "lon_deg": -102.5}
    # No hours asked: 0 to 48; those the store lacks are null with the grid point.
    assert [h["forecast_hour"] for h in r["hours"]] == list(range(49))
    for h in r["hours"][13:]:
        assert h["grid_point"] == r["hours"][0]["grid_point"]
        assert all(v is None for v in h["values"].values())
        assert h["missing"] == [v["slug"] for v in r["variables"]]
    assert r["hours"][12]["values"]["temperature_2m_c"] is not None
    assert error(vorlant.sample_point_timeseries_store_json, {"store_id": sid, "lat": 37, "lon": -102, "method": "IDW"}) \
        == ("RuntimeError", "point timeseries grid store currently supports nearest sampling only")
    cell = store_sample(store_id=sid, lat=37.5, lon=-102.5, method="Nearest_Cell", forecast_hours=[3])
    assert cell["hours"][0] == r["hours"][3]
    assert error(vorlant.sample_point_timeseries_store_json, {"store_id": sid.upper(), "lat": 1, "lon": 2}) == \
        ("RuntimeError", f"point timeseries store '{sid.upper()}' is not warmed")
    # A point outside the box is refused (before, the nearest store point on
    # the box's edge answered for it).
    assert error(vorlant.sample_point_timeseries_store_json, {"store_id": sid, "lat": 20.0, "lon": -102.5}) == (
        "RuntimeError", "point 20, -102.5 lies outside the store's bounds [-105, -100, 35, 40] (west, east, south, "
                        "north)")


def test_without_an_id_the_most_recent_store_is_sampled(tmp_path):
    west = warm(**HRRR, bounds=[-115.0, -110.0, 35.0, 40.0], forecast_hours=[1], variables=["t2m"],
                cache_dir=str(tmp_path))
    east = warm(**HRRR, bounds=[-95.0, -90.0, 35.0, 40.0], forecast_hours=[1], variables=["t2m"],
                cache_dir=str(tmp_path))
    assert west["store_id"] != east["store_id"]
    point = {"lat": 37.5, "lon": -112.5, "forecast_hours": [1]}
    # The eastern store answers, refusing a western point.
    assert error(vorlant.sample_point_timeseries_store_json, point) == (
        "RuntimeError", "point 37.5, -112.5 lies outside the store's bounds [-95, -90, 35, 40] (west, east, south, "
                        "north)")
    assert store_sample(store_id=west["store_id"], **point)["hours"][0]["grid_point"]["lon_deg"] < -110.0


MAP_IN_A_FRESH_PROCESS = r"""
import json, sys, vorlant
def call(fn, request):
    try:
        return json.loads(fn(json.dumps(request)))
    except Exception as e:
        return f"{type(e).__name__}: {e}"
out = {"before": [call(vorlant.sample_point_timeseries_store_json, {"lat": 1, "lon": 2}),
                  call(vorlant.sample_point_timeseries_store_json, {"lat": 1, "lon": 2, "store_id": "x"})]}
common = {"date": "20240501", "cycle": 12, "source": "aws", "forecast_hours": [1], "variables": ["t2m"],
          "cache_dir": sys.argv[1]}
a = call(vorlant.warm_point_timeseries_store_json, dict(common, bounds=[-115, -110, 35, 40]))
b = call(vorlant.warm_point_timeseries_store_json, dict(common, bounds=[-95, -90, 35, 40]))
out["estimates"] = [a["memory_bytes_estimate"], b["memory_bytes_estimate"]]
# a was warmed first: with room for one store it went when b came.
out["a"] = call(vorlant.sample_point_timeseries_store_json, {"lat": 1, "lon": 2, "store_id": a["store_id"]})
out["b"] = "hours" in call(vorlant.sample_point_timeseries_store_json,
                           {"lat": 37.5, "lon": -92.5, "store_id": b["store_id"]})
out["too_big"] = call(vorlant.warm_point_timeseries_store_json, dict(common, bounds=[-125, -60, 20, 55]))
print(json.dumps(out))
"""


def test_the_store_map_of_a_fresh_process(tmp_path):
    r = run_python(MAP_IN_A_FRESH_PROCESS, env=dict(os.environ, VORLANT_POINT_STORE_MAX_BYTES="4000"),
                   args=[str(tmp_path)])
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["before"] == ["RuntimeError: no point timeseries store is warmed",
                             "RuntimeError: point timeseries store 'x' is not warmed"]
    assert all(e <= 4000 for e in out["estimates"]) and sum(out["estimates"]) > 4000
    assert out["a"].endswith("is not warmed") and out["b"]
    assert re.fullmatch(r"RuntimeError: point timeseries grid store of \d+ grid points, 1 fields and 1 hours could "
                        r"hold \d+ bytes, more than the store memory limit of 4000 bytes", out["too_big"])


RSS = r"""
import json, sys, vorlant
def rss():
    return int(open("/proc/self/statm").read().split()[1]) * 4096
request = {"model": "gfs", "date": "20200101", "cycle": 12, "source": "aws", "bounds": [-180, 180, -90, 90],
           "forecast_hours": [0, 1, 2, 3], "cache_dir": sys.argv[1]}
small = dict(request, bounds=[0, 1, 0, 1])
vorlant.warm_point_timeseries_store_json(json.dumps(small))  # the caches and the code paths, once
before = rss()
report = json.loads(vorlant.warm_point_timeseries_store_json(json.dumps(request)))
print(json.dumps({"growth": rss() - before, "estimate": report["memory_bytes_estimate"]}))
"""


def test_the_estimate_matches_the_memory_a_store_takes(tmp_path):
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer's allocator keeps freed memory and pads every block")
    # Buffers of the decode are given back to the system when freed, so that
    # what stays is the store.
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536", MALLOC_TRIM_THRESHOLD_="65536")
    r = run_python(RSS, env=env, args=[str(tmp_path)])
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["estimate"] == 4 * (12 * 4 * 720 * 361) + 16 * 720 * 361
    assert 0.9 * out["estimate"] < out["growth"] < 1.1 * out["estimate"] + 4e6, out


def test_eight_threads_sample_while_the_store_is_warmed_again(tmp_path):
    import threading
    request = dict(HRRR, bounds=BOX, forecast_hours=[0, 1, 2], cache_dir=str(tmp_path))
    sid = warm(**request)["store_id"]
    reference = {}
    for t in range(8):
        r = store_sample(store_id=sid, lat=36.0 + 0.4 * t, lon=-104.5 + 0.5 * t)
        reference[t] = r["hours"]
    failures, stop = [], threading.Event()

    def sampler(t):
        while not stop.is_set():
            try:
                text = vorlant.sample_point_timeseries_store_json(json.dumps(
                    {"store_id": sid, "lat": 36.0 + 0.4 * t, "lon": -104.5 + 0.5 * t}))
                if json.loads(text)["hours"] != reference[t]:
                    failures.append(t)
            except Exception as e:  # a store between its eviction and its next warm is never seen
                failures.append(repr(e))

    threads = [threading.Thread(target=sampler, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for _ in range(10):
        assert warm(**request)["store_id"] == sid
    stop.set()
    for th in threads:
        th.join()
    assert failures == []


TICKER = r"""
import json, sys, threading, time, vorlant
ticks, stop = [], threading.Event()
def tick():
    while not stop.is_set():
        ticks.append(time.monotonic())
        time.sleep(0.005)
threading.Thread(target=tick, daemon=True).start()
time.sleep(0.1)
fn = getattr(vorlant, sys.argv[1])
requests = json.loads(sys.argv[2])
windows = []
for text in [json.dumps(request) for request in requests]:
    start = time.monotonic()
    fn(text)
    windows.append((start, time.monotonic()))
stop.set()
inside = [[a] + [t for t in ticks if a < t < b] + [b] for a, b in windows]
print(json.dumps({"seconds": [b - a for a, b in windows],
                  "ticks": [len(w) - 2 for w in inside],
                  "longest_gap": [max(y - x for x, y in zip(w, w[1:])) for w in inside]}))
"""


def ticks_during(function, requests, script=None):
    if script:
        ARCHIVE.set_script(script)
    try:
        r = run_python(TICKER, env=dict(os.environ), args=[function, json.dumps(requests)])
    finally:
        ARCHIVE.set_script({})
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


DELAY = 1.5


def test_a_series_lets_other_threads_run(tmp_path):
    slow = {"/" + pa.hrrr_path(5): [f"delay:{DELAY}"]}
    out = ticks_during("sample_point_timeseries_json",
                       [dict(HRRR, lat=38, lon=-101, forecast_hours=[5], cache_dir=str(tmp_path))], slow)
    assert out["seconds"][0] >= DELAY
    assert out["ticks"][0] >= 10, out


def test_a_warm_lets_other_threads_run_while_it_builds(tmp_path):
    slow = {"/" + pa.hrrr_path(6): [f"delay:{DELAY}"]}
    out = ticks_during("warm_point_timeseries_store_json",
                       [dict(HRRR, bounds=BOX, forecast_hours=[6], cache_dir=str(tmp_path))], slow)
    assert out["seconds"][0] >= DELAY
    assert out["ticks"][0] >= 10, out


def test_a_store_sample_keeps_the_lock(tmp_path):
    # One warm, then a sample of 40,000 hours (all but one empty), long enough
    # for a 5 ms ticker to tick many times if the lock were let go.
    code = TICKER.replace("requests = json.loads(sys.argv[2])", textwrap.dedent(f"""\
        vorlant.warm_point_timeseries_store_json(json.dumps({json.dumps(dict(
            HRRR, bounds=BOX, forecast_hours=[1], variables=["t2m"], cache_dir=str(tmp_path)))}))
        requests = json.loads(sys.argv[2])"""))
    r = run_python(code, env=dict(os.environ), args=["sample_point_timeseries_store_json",
                                                     json.dumps([{"lat": 37, "lon": -102, "forecast_hour_end": 40000}])])
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["seconds"][0] > 0.1, out  # long enough to tell
    # A released lock lets the ticker tick every 5 ms all through the call; a
    # kept one lets it tick only at the call's two ends, leaving one gap over
    # the rest. (Counting at most two ticks failed on a loaded machine, where
    # the ends alone let through six in a 10 s call.)
    assert out["longest_gap"][0] > 0.5 * out["seconds"][0], out
