"""The point time-series request: the record reader's refusals with their
positions, the forecast-hour and method rules, the order of the checks, and
the defaults a bare request takes (on the loopback archive)."""

import json

import pytest

import point_archives as pa
from point_archives import ARCHIVE
from conftest import needs_date, unknown_model, unknown_point_variable, unknown_source

import vorlant

PREFIX = "Invalid sample-point-timeseries request: "


def error(request):
    with pytest.raises(Exception) as info:
        vorlant.sample_point_timeseries_json(request if isinstance(request, str) else json.dumps(request))
    return type(info.value).__name__, str(info.value)


READER_REFUSALS = [
    ('{"date": "20240101", "date_yyyymmdd": "x"}', "duplicate field `date_yyyymmdd` at line 1 column 36"),
    ('{"fhour_end": 1, "forecastHourEnd": 2}', "duplicate field `forecast_hour_end` at line 1 column 34"),
    ('{"forecast_hour_start": 1, "fhour_start": 2}', "duplicate field `forecast_hour_start` at line 1 column 40"),
    ('{"point": {"lat_deg": 35.2}}', "missing field `lon_deg` at line 1 column 27"),
    ('{"point": {"lon_deg": 35.2}}', "missing field `lat_deg` at line 1 column 27"),
    ('{"point": {"lat_deg": 1, "lat_deg": 2, "lon_deg": 3}}', "duplicate field `lat_deg` at line 1 column 34"),
    ('{"point": [35.2]}', "invalid length 1, expected struct GeoPoint with 2 elements at line 1 column 16"),
    ('{"point": []}', "invalid length 0, expected struct GeoPoint with 2 elements at line 1 column 12"),
    ('{"point": [1, 2, 3]}', "trailing characters at line 1 column 18"),
    ('{"point": ["a", 2, 3]}', 'invalid type: string "a", expected a number at line 1 column 14'),
    ('{"point": "35,-97"}', 'invalid type: string "35,-97", expected struct GeoPoint at line 1 column 18'),
    ('{"cycle_utc": 256}', "invalid value: integer `256`, expected a whole number from 0 to 255 at line 1 column 17"),
    ('{"forecast_hour_start": "5"}', 'invalid type: string "5", expected a whole number from 0 to 65535 at line 1 '
                                     'column 27'),
    ('{"forecast_hours": [-1]}', "invalid value: integer `-1`, expected a whole number from 0 to 65535 at line 1 "
                                 "column 22"),
    ('{"forecast_hours": [1.5]}', "invalid type: floating point `1.5`, expected a whole number from 0 to 65535 at line "
                                  "1 column 23"),
    ('{"forecast_hours": [65536]}', "invalid value: integer `65536`, expected a whole number from 0 to 65535 at line 1 "
                                    "column 25"),
    ('{"variables": "t2m"}', 'invalid type: string "t2m", expected a sequence at line 1 column 19'),
    ('{"lat": "35"}', 'invalid type: string "35", expected a number at line 1 column 12'),
    ('{"no_cache": 1}', "invalid type: integer `1`, expected a boolean at line 1 column 14"),
    ('"x"', 'invalid type: string "x", expected struct SamplePointTimeseriesRequestJson at line 1 column 3'),
    ("[" + ",".join(["null"] * 15) + ",1]", "trailing characters at line 1 column 77"),
    ("{} x", "trailing characters at line 1 column 4"),
    ('{\n  "model": "gfs",\n  "cycle": 300\n}', "invalid value: integer `300`, expected a whole number from 0 to 255 "
                                                "at line 3 column 14"),
]


@pytest.mark.parametrize("text,message", READER_REFUSALS)
def test_reader_refusals(text, message):
    assert error(text) == ("ValueError", PREFIX + message)


CHECKS = [
    # The first failing check in the order model, date (and cycle hour), source, point, hours, variables, method.
    ({"model": "nope"}, "ValueError", unknown_model('nope')),
    ({"model": "nope", "source": "nope"}, "ValueError", unknown_model('nope')),
    ({"lat": 1, "lon": 2}, "ValueError", needs_date('sample-point-timeseries')),
    ({"date": "20240501", "source": "ftp"}, "ValueError", unknown_source('ftp')),
    ({"date": "20240501", "lat": 35.2}, "ValueError",
     "sample-point-timeseries request requires point={lat_deg,lon_deg} or lat/lon"),
    ({"date": "20240501", "lat": 35.2, "method": "bogus"}, "ValueError",
     "sample-point-timeseries request requires point={lat_deg,lon_deg} or lat/lon"),
    ({"date": "20240501", "lat": 1, "lon": 2, "forecast_hours": [], "forecast_hour_start": 5,
      "forecast_hour_end": 3}, "ValueError", "forecast_hour_start must be <= forecast_hour_end"),
    ({"date": "20240501", "lat": 1, "lon": 2, "forecast_hour_start": 50}, "ValueError",
     "forecast_hour_start must be <= forecast_hour_end"),
    ({"date": "20240501", "lat": 1, "lon": 2, "method": "inverse_distance4"}, "ValueError",
     "unsupported point sample method 'inverse-distance4'; expected nearest or inverse-distance-4"),
    ({"date": "20240501", "lat": 1, "lon": 2, "method": " nearest"}, "ValueError",
     "unsupported point sample method ' nearest'; expected nearest or inverse-distance-4"),
    ({"date": "20240501", "lat": 1, "lon": 2, "method": ""}, "ValueError",
     "unsupported point sample method ''; expected nearest or inverse-distance-4"),
    # The run's date and hour and the variables are the request's own faults
    # (they were the sampler's RuntimeErrors, found after the checks above).
    ({"date": "20240501", "cycle": 30, "lat": 1, "lon": 2}, "ValueError", "invalid cycle hour 30, expected 0..23"),
    ({"date": "2024-05-01", "cycle": 3, "lat": 1, "lon": 2}, "ValueError",
     "invalid cycle date '2024-05-01', expected YYYYMMDD"),
    ({"date": "20240501", "cycle": 3, "lat": 1, "lon": 2, "variables": ["t2m", "Snow Depth"]}, "ValueError",
     unknown_point_variable("Snow Depth")),
]


@pytest.mark.parametrize("request_,kind,message", CHECKS)
def test_checks_in_their_order(request_, kind, message):
    ARCHIVE.clear_log()
    assert error(request_) == (kind, message)
    assert ARCHIVE.requests() == []


def sample(**request):
    return json.loads(vorlant.sample_point_timeseries_json(json.dumps(request)))


HRRR = {"date": "20240501", "cycle": 12, "source": "aws", "variables": ["t2m"]}


@pytest.mark.parametrize("parts,hours", [
    ({"forecast_hours": [6, 3, 6, 0], "forecast_hour_start": 30, "forecast_hour_end": 12}, [0, 3, 6]),
    ({"forecast_hour_start": 7, "forecast_hour_end": 7}, [7]),
    ({"forecast_hours": [], "forecast_hour_start": 10}, list(range(10, 49))),
    ({"fhour_start": 11, "forecastHourEnd": 12}, [11, 12]),
])
def test_forecast_hour_rule(parts, hours, tmp_path):
    r = sample(**HRRR, lat=38.2, lon=-101.7, cache_dir=str(tmp_path), **parts)
    assert [h["forecast_hour"] for h in r["hours"]] == hours


@pytest.mark.parametrize("method,name", [
    (None, "nearest"), ("nearest-cell", "nearest"), ("NEAREST_CELL", "nearest"), ("IDW", "inverse_distance4"),
    ("idw4", "inverse_distance4"), ("Inverse_Distance_4", "inverse_distance4"),
    ("inverse-distance", "inverse_distance4")])
def test_method_names(method, name, tmp_path):
    r = sample(**HRRR, lat=38.2, lon=-101.7, forecast_hours=[1], method=method, cache_dir=str(tmp_path))
    assert r["method"] == name


def test_point_forms_and_their_precedence(tmp_path):
    common = dict(HRRR, forecast_hours=[1], cache_dir=str(tmp_path))
    as_array = sample(**common, point=[35.2, -97.4])
    as_object = sample(**common, point={"lat_deg": 35.2, "lon_deg": -97.4, "alt": 5})
    with_lat_lon = sample(**common, point=[35.2, -97.4], lat=10.0, lon=10.0)
    for r in (as_array, as_object, with_lat_lon):
        r["total_ms"] = 0
        for f in r["fetches"]:
            f["fetch_ms"] = f["extract_ms"] = 0
            f["fetch_cache_hit"] = None
    assert as_array["point"] == {"lat_deg": 35.2, "lon_deg": -97.4}
    assert as_array["hours"] == as_object["hours"] == with_lat_lon["hours"]
    assert with_lat_lon["point"] == as_array["point"]


def test_a_bare_request_samples_hrrr_from_nomads_over_49_hours(tmp_path):
    """Only a date and a point: model hrrr, source nomads, the latest run of
    the date (12z: the archive's run with hour 48), method nearest, hours 0-48."""
    r = sample(date="20240501", lat=35.2, lon=-97.4, cache_dir=str(tmp_path))
    assert r["run"] == {"model": "Hrrr", "date_yyyymmdd": "20240501", "cycle_utc": 12, "source": "Nomads",
                        "surface_product": "sfc"}
    assert r["method"] == "nearest"
    assert [h["forecast_hour"] for h in r["hours"]] == list(range(49))
    assert len(r["variables"]) == 16
    assert all(f["resolved_source"] == "Nomads" for f in r["fetches"])
    assert [f["forecast_hour"] for f in r["fetches"]] == list(range(13)) + [48]
    # Hours the archive lacks are blockers and null hours, never left out.
    assert {b["forecast_hour"] for b in r["blockers"] if "404" in b["reason"] and b["variable"] is None} == \
        set(range(13, 48))
    assert all(h["grid_point"] is None for h in r["hours"][13:48])
    # Hour 48's file (hour 12's moved on 36 hours) holds 36-48 h: its amount
    # from the run's start is refused naming what no file holds and why
    # hour 36, tried for it, gave none.
    (accumulated,) = [b for b in r["blockers"] if b["forecast_hour"] == 48]
    assert accumulated["variable"] == "precip_accum_mm"
    assert accumulated["reason"].startswith("precipitation over F000-F048: window F012-F036 is missing (F036: "), \
        accumulated["reason"]
    assert r["hours"][48]["values"]["precip_accum_mm"] is None


def test_cache_flags(tmp_path):
    cache = tmp_path / "cache"
    request = dict(HRRR, lat=38.2, lon=-101.7, forecast_hours=[4], cache_dir=str(cache))
    off = sample(**request, no_cache=True, use_cache=True)
    assert not cache.exists()
    assert off["fetches"][0]["selected_field_cache_misses"] == 1
    on = sample(**request, use_cache=None)
    again = sample(**request)
    assert cache.exists()
    assert (on["fetches"][0]["fetch_cache_hit"], again["fetches"][0]["fetch_cache_hit"]) == (False, True)
    assert again["fetches"][0]["selected_field_cache_hits"] == 1
    assert sample(**request, use_cache=False)["fetches"][0]["selected_field_cache_hits"] == 0


def test_array_form_of_the_record(tmp_path):
    r = json.loads(vorlant.sample_point_timeseries_json(json.dumps(
        ["hrrr", "20240501", 12, "aws", 38.2, -101.7, None, None, None, [2], ["gust"], str(tmp_path)])))
    assert [h["forecast_hour"] for h in r["hours"]] == [2]
    assert [v["slug"] for v in r["variables"]] == ["wind_gust_10m_ms"]
