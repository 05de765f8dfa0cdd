"""The command sample-point-timeseries (also point-timeseries and
meteogram-data) in a child process: its usage text, option readers and
their messages, the request-file road, and runs on the loopback archive."""

import json

import pytest

import point_archives  # noqa: F401  (the archive's addresses, inherited by the children)
from conftest import needs_date, run_cli, unknown_model, unknown_point_variable

USAGE = (
    "USAGE:\n"
    "  vorlant sample-point-timeseries --date YYYYMMDD --lat LAT --lon LON [--cycle H] [--forecast-hour-start H] "
    "[--forecast-hour-end H]\n"
    "  vorlant sample-point-timeseries --request request.json\n"
    "\n"
    "Options include --model, --source, --forecast-hours comma-list, --variable, --cache-dir, --method "
    "nearest|inverse-distance-4, and --no-cache.\n"
    "\n"
    "Default variables: meteogram-ready T/Td/Tw/RH, wind/gust, QPF, clouds, MSLP, VPD, HDW, fire composite.\n")

RUN = ["--date", "20240501", "--cycle", "12", "--source", "aws", "--lat", "38.2", "--lon", "-101.7"]


def ok(*args):
    r = run_cli(*args)
    # Standard error carries only the download client's progress lines.
    assert r.returncode == 0 and "vorlant:" not in r.stderr, r.stderr
    assert r.stdout.endswith("}\n")
    return json.loads(r.stdout)


def fails(*args):
    r = run_cli(*args)
    assert (r.returncode, r.stdout) == (2, "")
    lines = [line for line in r.stderr.splitlines() if line.startswith("vorlant: ")]
    assert len(lines) == 1 and r.stderr.endswith(lines[0] + "\n"), r.stderr
    return lines[0][len("vorlant: "):]


@pytest.mark.parametrize("args", [
    ["sample-point-timeseries", "--help"],
    ["point-timeseries", "--lat", "-h"],  # -h where a value would stand
    ["meteogram-data", "--bogus", "--help"],
])
def test_usage(args):
    r = run_cli(*args)
    assert (r.returncode, r.stdout, r.stderr) == (0, USAGE, "")


@pytest.mark.parametrize("args,message", [
    (["meteogram-data", "--bogus"], "unknown sample-point-timeseries option '--bogus'"),
    (["point-timeseries", "20240501"], "unknown sample-point-timeseries option '20240501'"),
    (["sample-point-timeseries", "--lat=35"], "unknown sample-point-timeseries option '--lat=35'"),
    (["sample-point-timeseries", "--fhours", "1,,2"],
     "invalid --fhours component '': cannot parse integer from empty string"),
    (["sample-point-timeseries", "--forecast-hours", "1, x"], "invalid --forecast-hours component ' x': "
                                                              "invalid digit found in string"),
    (["sample-point-timeseries", "--forecast-hours", "70000"], "invalid --forecast-hours component '70000': "
                                                               "number too large to fit in target type"),
    (["sample-point-timeseries", "--latitude", "abc"], "invalid --latitude value 'abc': invalid float literal"),
    (["sample-point-timeseries", "--lon", ""], "invalid --lon value '': cannot parse float from empty string"),
    (["sample-point-timeseries", "--cycle", "300"], "invalid --cycle value '300': number too large to fit in target "
        "type"),
    (["sample-point-timeseries", "--fhour-end", "-1"], "invalid --fhour-end value '-1': invalid digit found in string"),
    (["sample-point-timeseries", "--date"], "--date requires a value"),
    (["sample-point-timeseries", "--request"], "--request requires a value"),
    (["sample-point-timeseries"], f"ValueError: {needs_date('sample-point-timeseries')}"),
    (["sample-point-timeseries", "--date", "20240501", "--lat", "1"],
     "ValueError: sample-point-timeseries request requires point={lat_deg,lon_deg} or lat/lon"),
    (["sample-point-timeseries", "--model", "nope", "--date", "20240501"], f"ValueError: {unknown_model('nope')}"),
    (["sample-point-timeseries", *RUN, "--forecast-hour-start", "9", "--forecast-hour-end", "8"],
     "ValueError: forecast_hour_start must be <= forecast_hour_end"),
    (["sample-point-timeseries", *RUN, "--method", "inverse_distance4"],
     "ValueError: unsupported point sample method 'inverse-distance4'; expected nearest or inverse-distance-4"),
    (["sample-point-timeseries", *RUN, "--cycle-utc", "30"], "ValueError: invalid cycle hour 30, expected 0..23"),
    (["sample-point-timeseries", *RUN, "--variable", "snow"],
     "ValueError: " + unknown_point_variable("snow")),
    (["sample-point-timeseries", "--request-json", "{\"cycle\": 256}"],
     "invalid request JSON: invalid value: integer `256`, expected a whole number from 0 to 255 at line 1 column 13"),
])
def test_refusals(args, message):
    assert fails(*args) == message


def test_a_run_on_the_archive(tmp_path):
    r = ok("meteogram-data", *RUN, "--fhours", "3,1,3", "--variable", "t2m", "--variables", "gust, ,precip_hourly",
           "--method", "IDW", "--cache-dir", str(tmp_path / "cache"))
    # The hour list is read as given; the request sorts it and drops the repeat.
    assert [h["forecast_hour"] for h in r["hours"]] == [1, 3]
    assert [v["slug"] for v in r["variables"]] == ["temperature_2m_c", "wind_gust_10m_ms", "precip_hourly_mm"]
    assert r["method"] == "inverse_distance4"
    assert r["run"]["source"] == "Aws"
    assert (tmp_path / "cache").is_dir()


def test_no_cache_and_default_variables(tmp_path):
    r = ok("sample-point-timeseries", *RUN, "--forecast-hour-start", "2", "--forecast-hour-end", "3", "--variable",
           " , ", "--no-cache", "--cache-dir", str(tmp_path / "cache"))
    assert len(r["variables"]) == 16  # an empty variable list leaves the key absent
    assert [h["forecast_hour"] for h in r["hours"]] == [2, 3]
    assert not (tmp_path / "cache").exists()


def test_request_files(tmp_path):
    request = {"date": "20240501", "cycle": 12, "source": "aws", "point": [38.2, -101.7], "forecast_hours": [4],
               "variables": ["mslp"], "cache_dir": str(tmp_path / "cache")}
    path = tmp_path / "request.json"
    path.write_text(json.dumps(request))
    # Options before --request are dropped, everything after it is never read.
    r = ok("sample-point-timeseries", "--model", "gfs", "--request", str(path), "--bogus", "--lat")
    assert r["run"]["model"] == "Hrrr" and [v["slug"] for v in r["variables"]] == ["mslp_hpa"]
    assert ok("point-timeseries", "--request-json", json.dumps(request))["hours"] == r["hours"]
    assert fails("sample-point-timeseries", "--request", str(tmp_path / "none.json")) == \
        f"failed to read request file '{tmp_path / 'none.json'}': No such file or directory"
    path.write_text('{"point": [1]}')
    assert fails("sample-point-timeseries", "--request", str(path)) == \
        f"invalid request JSON in '{path}': invalid length 1, expected struct GeoPoint with 2 elements at line 1 column 13"
