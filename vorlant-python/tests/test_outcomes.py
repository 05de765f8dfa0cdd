"""Every command and every Python request function held to one rule, over
the outcomes a run can have:

- all produced: exit 0 and nothing of the command's own on standard error;
  in Python the report, whose lists are there and empty;
- some produced, or none: exit 1, the report printed, one "vorlant: " line
  per blocker the report names and a last line saying how many of how many
  were not produced; in Python the report with the same blockers (a run
  that cannot make a report at all, the lightning map or a satellite
  search without a scan, fails instead: exit 2, RuntimeError);
- bad input: exit 2, nothing on standard output, one line "vorlant:
  ValueError: ..."; in Python ValueError.

Then the satellite archive's rows: the default satellite each text names,
an endpoint setting that cannot be used, and a refused connection."""

import json
import os
import re
import subprocess
import sys
import time

import netCDF4
import numpy as np
import pytest

from conftest import REPO, run_cli, run_python

MAKE_GLM = REPO / "vorlant-products/tests/lightning/make_glm_map.py"
GFS = ["--model", "gfs", "--date", "20110110", "--cycle", "12", "--source", "aws"]
GFS_RUN = {"model": "gfs", "date": "20110110", "cycle": 12, "source": "aws"}
COUNT_LINE = re.compile(r"vorlant: (\d+)(?: of (\d+))? .+; the report on standard output says why")


@pytest.fixture(scope="module")
def glm(tmp_path_factory):
    """A folder of LCFA files the map reads, and one whose file lacks two of
    the variables every LCFA file holds."""
    root = tmp_path_factory.mktemp("glm")
    subprocess.run([sys.executable, str(MAKE_GLM), str(root)], check=True)
    lacking = root / "lacking"
    lacking.mkdir()
    ds = netCDF4.Dataset(lacking / "OR_GLM-L2-LCFA_G16_s20241231200000_e20241231200200_c20241231200210.nc", "w")
    ds.createDimension("number_of_flashes", 1)
    ds.createVariable("flash_lat", "f4", ("number_of_flashes",))[:] = np.float32(30.0)
    ds.close()
    return root


# --- What each report names as not produced, and the lists it keeps ----------------

def maps_blockers(doc):
    return [b for d in doc["domains"] for lane in ("direct", "derived", "windowed", "heavy_derived")
            if d.get(lane) for b in d[lane]["blockers"]]


def prepare_blockers(doc):
    return [{"reason": e["error"]} for e in doc["errors"] if not e.get("skipped")]


def own_blockers(doc):
    return doc["blockers"]


BLOCKERS = {"render-maps": maps_blockers, "prepare-data": prepare_blockers, "render-satellite": own_blockers,
            "sample-point-timeseries": own_blockers, "render-lightning": lambda doc: [],
            "list-domains": lambda doc: [], "capabilities": lambda doc: []}


def point_lists(doc):
    lists = [doc["blockers"], doc["fetches"]]
    for hour in doc["hours"]:
        lists += [hour["missing"], hour["other_grid_points"]]
    return lists


# The lists every report of a function carries, whatever happened; and how
# much of what was asked it produced (a count, or a truth).
LISTS = {
    "render_maps_json": lambda doc: [d[lane]["blockers"] for d in doc["domains"]
                                     for lane in ("direct", "derived", "windowed", "heavy_derived")
                                     if d.get(lane) is not None],
    "prepare_model_data_json": lambda doc: [doc["errors"], doc["prepared"]],
    "render_goes_satellite_json": lambda doc: [doc["blockers"], doc["artifacts"]],
    "render_goes_native_sequence_json": lambda doc: [doc["blockers"], doc["frames"]],
    "sample_point_timeseries_json": point_lists,
    "warm_point_timeseries_store_json": lambda doc: [doc["blockers"], doc["fetches"]],
    "sample_point_timeseries_store_json": point_lists,
    "render_glm_lightning_json": lambda doc: [],
}
PRODUCED = {
    "render_maps_json": lambda doc: sum(d["summary"]["output_count"] for d in doc["domains"]),
    "prepare_model_data_json": lambda doc: len(doc["prepared"]),
    "render_goes_satellite_json": lambda doc: len(doc["artifacts"]),
    "render_goes_native_sequence_json": lambda doc: len(doc["frames"]),
    "sample_point_timeseries_json": lambda doc: sum(v is not None for h in doc["hours"] for v in h["values"].values()),
    "warm_point_timeseries_store_json": lambda doc: len(doc["loaded_forecast_hours"]),
    "sample_point_timeseries_store_json":
        lambda doc: sum(v is not None for h in doc["hours"] for v in h["values"].values()),
    "render_glm_lightning_json": lambda doc: doc["flash_count_drawn"],
}
# What a report names as not produced. A store sampled at an hour it does
# not hold lists the hour's variables as missing without a blocker.
NAMED = {
    "render_maps_json": maps_blockers,
    "prepare_model_data_json": prepare_blockers,
    "sample_point_timeseries_store_json": lambda doc: doc["blockers"] + [m for h in doc["hours"] for m in h["missing"]],
}


def check_command(command, args, env, outcome, error=""):
    """One run of the command against the rule for its outcome."""
    r = run_cli(command, *args, env=env)
    own = [line for line in r.stderr.splitlines() if line.startswith("vorlant: ")]
    where = (command, args, r.returncode, r.stderr[-2000:])
    if outcome == "error":
        assert (r.returncode, r.stdout) == (2, ""), where
        assert len(own) == 1 and own[0].startswith("vorlant: " + error), where
        assert r.stderr.endswith(own[0] + "\n"), where
        return own[0]
    doc = json.loads(r.stdout)  # the report is printed whatever was not produced
    blockers = BLOCKERS[command](doc)
    if outcome == "all":
        assert (r.returncode, own, blockers) == (0, [], []), where
        return doc
    assert r.returncode == 1 and blockers, where
    # Each blocker on a line of its own, in the report's order, then the count.
    assert len(own) == len(blockers) + 1, where
    for line, blocker in zip(own, blockers):
        assert line.endswith(": " + blocker["reason"]), (where, line, blocker)
    count = COUNT_LINE.fullmatch(own[-1])
    assert count, where
    missing, asked = int(count[1]), count[2] and int(count[2])
    assert missing > 0, where
    if asked is not None:
        assert (missing == asked) == (outcome == "none"), where
    return doc


DRIVER = r"""
import json, sys, vorlant
out = []
for name, request in json.loads(sys.argv[1]):
    try:
        out.append({"doc": json.loads(getattr(vorlant, name)(json.dumps(request))), "error": None})
    except Exception as e:
        out.append({"doc": None, "error": [type(e).__name__, str(e)]})
print(json.dumps(out))
"""


def call(env, *calls):
    """The Python functions called one after another in one child
    interpreter (a store lives in the process that warmed it)."""
    r = run_python(DRIVER, env=env, args=[json.dumps(calls)], timeout=300)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def check_function(name, got, outcome, error=""):
    where = (name, outcome, got)
    if outcome == "error":
        assert got["doc"] is None and got["error"][0] == error.split(":")[0], where
        assert got["error"][1].startswith(error.split(": ", 1)[1]), where
        return
    doc = got["doc"]
    assert got["error"] is None, where
    lists = LISTS[name](doc)
    produced = PRODUCED[name](doc)
    if outcome == "all":
        # Every list is there on a good run too (blockers and missing were
        # left out), and empty but for what was produced.
        assert doc.get("blockers", []) == [] and produced > 0, where
        assert all(isinstance(x, (list, dict)) for x in lists), where
        if name == "prepare_model_data_json":
            assert doc["errors"] == [], where
        elif name.startswith("render_maps"):
            assert all(x == [] for x in lists), where
        elif name in ("sample_point_timeseries_json", "sample_point_timeseries_store_json"):
            assert all(h["missing"] == [] for h in doc["hours"]), where
        return
    assert NAMED.get(name, own_blockers)(doc), where
    assert (produced > 0) == (outcome == "some"), where


def test_every_command_follows_one_rule(archive, recent_goes, glm, tmp_path):
    # sample-point-timeseries exited 0 with nothing on standard error when no
    # hour could be loaded (every value null, the blockers naming the 404s).
    cache = ["--cache-dir", str(tmp_path / "cache")]
    maps = ["render-maps", *GFS, "--forecast-hour", "120", "--width", "320", "--height", "240", *cache,
            "--out-dir", str(tmp_path / "maps")]
    point = ["sample-point-timeseries", *GFS, "--lat", "41.88", "--lon", "-87.63", "--variable", "temperature_2m_c",
             *cache]
    goes_env = {**os.environ, **recent_goes.env()}
    satellite = ["render-satellite", "--satellite", "goes16", "--product", "goes_abi_band_13", "--no-glm",
                 "--bounds", ",".join(str(v) for v in recent_goes.box()), "--width", "24", "--height", "16",
                 "--scan-lookback-hours", "3", *cache, "--out-dir", str(tmp_path / "goes")]
    lightning = ["render-lightning", "--bounds", "-106,-93,25,37", "--width", "320", "--height", "240",
                 "--out-dir", str(tmp_path / "glm")]
    gfs_env = archive.env()
    rows = [
        # (command and options, environment, outcome, the error's start)
        ([*maps, "--product", "500mb_height_winds"], gfs_env, "all"),
        ([*maps, "--product", "sbcape,sbecape", "--domain", "deu"], gfs_env, "all"),
        ([*maps, "--product", "2m_dewpoint,2m_temperature"], gfs_env, "some"),
        ([*maps, "--product", "2m_dewpoint"], gfs_env, "none"),
        ([*maps, "--product", "500mb_height_winds", "--cycle", "13"], gfs_env, "error", "ValueError: "),
        (["prepare-data", *GFS, "--product", "500mb_height_winds", "--hours", "120", *cache], gfs_env, "all"),
        (["prepare-data", *GFS, "--product", "500mb_height_winds", "--hours", "119,120", *cache], gfs_env, "some"),
        (["prepare-data", *GFS, "--product", "500mb_height_winds", "--hours", "119", *cache], gfs_env, "none"),
        # (A name it does not know is fetched as a model file product, and
        # its failure is a fetch that failed.)
        (["prepare-data", *GFS, "--product", "500mb_height_winds", "--hours", "120", "--cycle", "13", *cache], gfs_env,
         "error", "ValueError: unsupported cycle"),
        ([*point, "--forecast-hours", "120"], gfs_env, "all"),
        ([*point, "--forecast-hours", "119,120"], gfs_env, "some"),
        ([*point, "--forecast-hours", "119"], gfs_env, "none"),
        ([*point, "--forecast-hours", "120", "--lat", "95"], gfs_env, "error", "ValueError: point latitude"),
        ([*satellite, "--sequence-count", "2"], goes_env, "all"),
        ([*satellite, "--sequence-count", "4"], goes_env, "some"),
        ([*satellite, "--satellite", "goes17"], goes_env, "error", "RuntimeError: no complete GOES ABI scan found"),
        ([*satellite, "--bounds", "1,2,3"], goes_env, "error", "ValueError: "),
        ([*lightning, "--data-dir", str(glm / "glm")], None, "all"),
        ([*lightning, "--data-dir", str(glm / "lacking")], None, "error", "RuntimeError: variables not found in "),
        ([*lightning, "--data-dir", str(glm / "glm"), "--bounds", "1,2,3"], None, "error", "ValueError: "),
        (["list-domains", "--kind", "region", "--limit", "2"], None, "all"),
        (["list-domains", "--kind", "bogus"], None, "error", "ValueError: "),
        (["capabilities"], None, "all"),
    ]
    for command, env, outcome, *error in rows:
        check_command(command[0], command[1:], env, outcome, *error)


def test_every_request_function_follows_one_rule(archive, recent_goes, glm, tmp_path):
    cache = str(tmp_path / "cache")
    maps = {**GFS_RUN, "forecast_hour": 120, "output_width": 320, "output_height": 240, "cache_dir": cache,
            "out_dir": str(tmp_path / "maps")}
    prepare = {**GFS_RUN, "products": ["500mb_height_winds"], "cache_dir": cache}
    point = {**GFS_RUN, "lat": 41.88, "lon": -87.63, "variables": ["temperature_2m_c"], "cache_dir": cache}
    box = [-100.0, -80.0, 30.0, 45.0]
    warm = {**GFS_RUN, "bounds": box, "variables": ["temperature_2m_c"], "cache_dir": cache}
    west, east, south, north = recent_goes.box()
    goes = {"satellite": "goes16", "products": ["goes_abi_band_13"], "no_glm": True,
            "bounds": [west, east, south, north], "width": 24, "height": 16, "scan_lookback_hours": 3,
            "cache_dir": cache, "out_dir": str(tmp_path / "goes")}
    native = {"satellite": "goes16", "product": "band13", "bounds": [west, east, south, north], "max_width": 24,
              "scan_lookback_hours": 3, "cache_dir": cache, "out_dir": str(tmp_path / "native")}
    lightning = {"bounds": [-106, -93, 25, 37], "width": 320, "height": 240, "out_dir": str(tmp_path / "glm")}
    gfs_env = archive.env()
    goes_env = {**os.environ, **recent_goes.env()}
    rows = [
        # (one call or a warm and a sample, environment, outcome, the error)
        (("render_maps_json", {**maps, "products": ["500mb_height_winds"]}), gfs_env, "all"),
        # A derived lane left its blockers out when it had none (light, and
        # heavy-only whose lane is the heavy report): r["blockers"] failed.
        (("render_maps_json", {**maps, "products": ["sbcape"]}), gfs_env, "all"),
        (("render_maps_json", {**maps, "products": ["sbecape"], "domain": "deu"}), gfs_env, "all"),
        (("render_maps_json", {**maps, "products": ["2m_dewpoint", "2m_temperature"]}), gfs_env, "some"),
        (("render_maps_json", {**maps, "products": ["2m_dewpoint"]}), gfs_env, "none"),
        (("render_maps_json", {**maps, "products": ["500mb_height_winds"], "cycle": 13}), gfs_env, "error",
         "ValueError: unsupported cycle"),
        (("prepare_model_data_json", {**prepare, "forecast_hours": [120]}), gfs_env, "all"),
        (("prepare_model_data_json", {**prepare, "forecast_hours": [119, 120]}), gfs_env, "some"),
        (("prepare_model_data_json", {**prepare, "forecast_hours": [119]}), gfs_env, "none"),
        (("prepare_model_data_json", {**prepare, "forecast_hours": [120], "cycle": 13}), gfs_env, "error",
         "ValueError: unsupported cycle"),
        (("sample_point_timeseries_json", {**point, "forecast_hours": [120]}), gfs_env, "all"),
        (("sample_point_timeseries_json", {**point, "forecast_hours": [119, 120]}), gfs_env, "some"),
        (("sample_point_timeseries_json", {**point, "forecast_hours": [119]}), gfs_env, "none"),
        (("sample_point_timeseries_json", {**point, "lat": 95.0}), gfs_env, "error", "ValueError: point latitude"),
        (("warm_point_timeseries_store_json", {**warm, "forecast_hours": [120]}), gfs_env, "all"),
        (("warm_point_timeseries_store_json", {**warm, "forecast_hours": [119, 120]}), gfs_env, "some"),
        (("warm_point_timeseries_store_json", {**warm, "forecast_hours": [119]}), gfs_env, "error",
         "RuntimeError: "),
        (("warm_point_timeseries_store_json", {**warm, "bounds": None}), gfs_env, "error", "ValueError: "),
        (("render_goes_satellite_json", {**goes, "sequence_count": 2}), goes_env, "all"),
        (("render_goes_satellite_json", {**goes, "sequence_count": 4}), goes_env, "some"),
        (("render_goes_satellite_json", {**goes, "satellite": "goes17"}), goes_env, "error",
         "RuntimeError: no complete GOES ABI scan found in noaa-goes17 "),
        (("render_goes_satellite_json", {**goes, "bounds": [1, 2, 3]}), goes_env, "error", "ValueError: "),
        (("render_goes_native_sequence_json", {**native, "latest_count": 2}), goes_env, "all"),
        (("render_goes_native_sequence_json", {**native, "latest_count": 4}), goes_env, "some"),
        (("render_goes_native_sequence_json", {**native, "satellite": "goes17"}), goes_env, "error",
         "RuntimeError: no complete GOES ABI scans found in noaa-goes17 "),
        (("render_goes_native_sequence_json", {**native, "bounds": None}), goes_env, "error", "ValueError: "),
        (("render_glm_lightning_json", {**lightning, "data_dir": str(glm / "glm")}), None, "all"),
        (("render_glm_lightning_json", {**lightning, "data_dir": str(glm / "lacking")}), None, "error",
         "RuntimeError: variables not found in "),
        (("render_glm_lightning_json", {**lightning, "data_dir": str(glm / "glm"), "bounds": [1, 2, 3]}), None,
         "error", "ValueError: "),
    ]
    for (name, request), env, outcome, *error in rows:
        [got] = call(env, (name, request))
        check_function(name, got, outcome, *error)

    # A store samples what it holds: a point of its hour, a point of an hour
    # it does not hold beside it, and that hour alone.
    stored = {"warm_point_timeseries_store_json": {**warm, "forecast_hours": [120]}}
    sample = {"lat": 41.88, "lon": -87.63}
    for hours, outcome in (([120], "all"), ([119, 120], "some"), ([119], "none")):
        warmed, got = call(gfs_env, *stored.items(),
                           ("sample_point_timeseries_store_json", {**sample, "forecast_hours": hours}))
        check_function("warm_point_timeseries_store_json", warmed, "all")
        check_function("sample_point_timeseries_store_json", got, outcome)
    warmed, got = call(gfs_env, *stored.items(), ("sample_point_timeseries_store_json", {**sample, "lat": 95.0}))
    check_function("sample_point_timeseries_store_json", got, "error", "ValueError: point latitude")


def test_a_series_whose_every_value_came_exits_0(archive, tmp_path):
    # The example file has no 2 m dewpoint message, and its temperature and
    # humidity give every moisture value: the series exited 1 with "vorlant:
    # 0 of 1 point values not produced" on standard error.
    point = ["sample-point-timeseries", *GFS, "--forecast-hours", "120", "--lat", "41.88", "--lon", "-87.63",
             "--cache-dir", str(tmp_path / "cache")]
    lacks = "missing GRIB message for selector dewpoint_2m_agl"
    for variables in ("dewpoint_2m_c", "relative_humidity_2m_pct", "wetbulb_2m_c,vpd_2m_hpa,hdw"):
        r = run_cli(*point, "--variable", variables, env=archive.env())
        doc = json.loads(r.stdout)
        [hour] = doc["hours"]
        assert sorted(hour["values"]) == sorted(variables.split(",")), hour
        assert None not in hour["values"].values() and hour["missing"] == [], hour
        # The message the file lacks kept no value out: no blocker names it.
        assert all(lacks not in b["reason"] for b in doc["blockers"]), doc["blockers"]
        assert r.returncode == 0 and "vorlant: " not in r.stderr, (variables, r.returncode, r.stderr[-2000:])
    # A value missing beside them exits 1, every blocker named; the message
    # whose absence kept nothing out is still not one of them.
    doc = check_command(point[0], [*point[1:], "--variable", "dewpoint_2m_c,precip_hourly_mm"], archive.env(),
                        "some")
    assert doc["blockers"] and all(lacks not in b["reason"] for b in doc["blockers"]), doc["blockers"]


# --- The satellite archive ----------------------------------------------------------

def test_the_default_satellite_is_the_one_every_text_names(tmp_path):
    # --help and the capabilities named GOES-19 while the batch asked the
    # GOES-18 archive; the search's failure named neither.
    nowhere = {**os.environ, "VORLANT_GOES_ENDPOINT": f"https://{{bucket}}.localhost:{closed_port()}"}
    usage = run_cli("render-satellite", "--help").stdout
    [source] = [line for line in usage.splitlines() if line.startswith("Default ABI source: ")]
    in_help = re.search(r"\((noaa-goes\d\d)\), product ABI-L2-CMIPC", source)[1]
    assert f"[--satellite goes{in_help[-2:]}]" in usage
    schema = json.loads(run_cli("capabilities").stdout)["render_goes_satellite_request_schema"]["satellite"]
    in_capabilities = re.match(r"GOES satellite id; default (goes\d\d)", schema)[1]
    failed = check_command("render-satellite", ["--product", "goes_abi_band_13", "--no-glm",
                                                "--cache-dir", str(tmp_path / "cache"),
                                                "--out-dir", str(tmp_path / "out")],
                           nowhere, "error", "RuntimeError: no complete GOES ABI scan found in ")
    in_error = re.search(r"found in (noaa-goes\d\d) ", failed)[1]
    [got] = call(nowhere, ("render_goes_satellite_json", {"products": ["goes_abi_band_13"], "no_glm": True,
                                                         "cache_dir": str(tmp_path / "cache"),
                                                         "out_dir": str(tmp_path / "out")}))
    in_python = re.search(r"found in (noaa-goes\d\d) ", got["error"][1])[1]
    assert in_help == in_error == in_python == "noaa-" + in_capabilities == "noaa-goes18", (source, schema, failed)
    # The native sequence's own default, which both texts name beside it.
    [got] = call(nowhere, ("render_goes_native_sequence_json", {"bounds": [-100, -90, 30, 40],
                                                               "cache_dir": str(tmp_path / "cache"),
                                                               "out_dir": str(tmp_path / "out")}))
    assert re.search(r"found in (noaa-goes\d\d) ", got["error"][1])[1] == "noaa-goes19", got
    assert "render_goes_native_sequence_json defaults to GOES-19, noaa-goes19" in source
    assert "render_goes_native_sequence_json, defaults to goes19" in schema


@pytest.mark.parametrize("endpoint", ["http://127.0.0.1:9000", "https://mirror.test/{bucket}", "noaa-goes18"])
def test_an_endpoint_that_cannot_be_used_is_refused_by_name(tmp_path, endpoint):
    # It was passed over, and the request went to the public archive.
    env = {**os.environ, "VORLANT_GOES_ENDPOINT": endpoint}
    message = (f'VORLANT_GOES_ENDPOINT "{endpoint}" is not an endpoint template: it must be '
               "http://{bucket}.HOST[:PORT] or https://{bucket}.HOST[:PORT], {bucket} once in the host name, where "
               "each bucket's name goes (the default is https://{bucket}.s3.amazonaws.com)")
    out = ["--cache-dir", str(tmp_path / "cache"), "--out-dir", str(tmp_path / "out")]
    assert check_command("render-satellite", out, env, "error") == "vorlant: RuntimeError: " + message
    got = call(env, ("render_goes_satellite_json", {"cache_dir": str(tmp_path / "cache")}),
               ("render_goes_native_sequence_json", {"bounds": [-100, -90, 30, 40]}))
    assert [g["error"] for g in got] == [["RuntimeError", message]] * 2
    assert not (tmp_path / "cache").exists()  # refused before anything was made


def closed_port():
    """A loopback port nothing listens on."""
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_a_refused_connection_ends_the_search_at_once(tmp_path):
    # With the default two retries 20 s apart, a search whose connection was
    # refused in 0 ms took 40 s. The bound is generous on purpose (a loaded
    # machine); the timing itself is a benchmark's (the report's figures).
    env = {**os.environ, "VORLANT_GOES_ENDPOINT": f"https://{{bucket}}.localhost:{closed_port()}"}
    started = time.monotonic()
    check_command("render-satellite", ["--product", "goes_abi_band_13", "--no-glm",
                                       "--cache-dir", str(tmp_path / "cache"), "--out-dir", str(tmp_path / "out")],
                  env, "error", "RuntimeError: no complete GOES ABI scan found in noaa-goes18 ")
    assert time.monotonic() - started < 20.0  # the first pause alone was 20 s
