"""The GOES satellite batch request (`render_goes_satellite_json` and the
command render-satellite): the record reader, the domain and default rules as
seen in the batch request handed to the runner, the report returned equal to
the report file (the runner on the loopback GOES archive with a stand-in
product renderer), and the command's options."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

import _vorlant_testhooks as hooks
import vorlant
from conftest import run_cli

PREFIX = "Invalid render-goes-satellite request: "
NOWHERE = {"VORLANT_GOES_ENDPOINT": "https://{bucket}.localhost:9"}
DEFAULT_PRODUCTS = None  # filled from the first default run


def handed(request, monkeypatch, env=NOWHERE, now="2024-05-02T12:30:00Z"):
    """The batch request the runner got (the archive is not reachable)."""
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    out = json.loads(hooks.satellite_batch_recorded(json.dumps(request), now))
    assert out["request"] is not None, out
    return out["request"]


def test_empty_request_defaults(monkeypatch):
    q = handed({}, monkeypatch)
    products = q.pop("products")
    assert q == {"satellite": "goes18", "abi_product": "ABI-L2-CMIPC", "sector": None, "domain": "pacific_southwest",
                 "label": "Pacific Southwest", "bounds": [-127.0, -111.0, 30.0, 44.5], "out_dir": "vorlant_outputs",
                 "cache_dir": "vorlant_outputs/cache", "skip_scan_id": None, "use_cache": True, "download_glm": True,
                 "width": 1400, "height": 1100, "scan_lookback_hours": 6, "discovery_retries": 2,
                 "retry_sleep_ms": 20000, "glm_fetch_count": 90, "glm_lookback_hours": 3, "glm_max_age_min": 30.0,
                 "png_compression": 1, "auto_bounds": False, "allow_high_resolution_full_disk": False,
                 "sequence_count": 1, "sequence_gif": False, "sequence_gif_delay_ms": 180}
    assert products[0] == "goes_geocolor" and "goes_abi_band_13" in products and len(set(products)) == len(products)


FULL = [-180.0, 180.0, -75.0, 75.0]

# (request, expected members of the handed request)
RULES = [
    ({"sector": "Full Disk"}, {"domain": "goes_full_disk", "bounds": FULL, "auto_bounds": True,
                               "sector": "Full Disk", "label": "Goes Full Disk"}),
    ({"sector": " full-disc "}, {"domain": "goes_full_disk", "auto_bounds": True}),
    ({"abi_sector": "FD"}, {"domain": "goes_full_disk", "auto_bounds": True}),
    ({"sector": "f"}, {"domain": "goes_full_disk"}),
    ({"sector": "meso"}, {"domain": "goes_mesoscale_1", "bounds": FULL, "auto_bounds": True}),
    ({"sector": "Mesoscale-1"}, {"domain": "goes_mesoscale_1"}),
    ({"sector": "M2"}, {"domain": "goes_mesoscale_2", "auto_bounds": True}),
    ({"sector": "mesoscale 2"}, {"domain": "goes_mesoscale_2"}),
    ({"sector": "meso3"}, {"domain": "pacific_southwest", "auto_bounds": False}),
    ({"sector": "conus"}, {"domain": "pacific_southwest", "bounds": [-127.0, -111.0, 30.0, 44.5],
                           "auto_bounds": False, "sector": "conus"}),
    ({"sector": "FD", "auto_bounds": False}, {"domain": "goes_full_disk", "auto_bounds": False}),
    ({"sector": "meso1", "domain": "california"}, {"domain": "california", "auto_bounds": True}),
    ({"sector": "meso1", "bounds": [-100, -90, 30, 40]}, {"domain": "custom", "bounds": [-100.0, -90.0, 30.0, 40.0],
                                                          "auto_bounds": True, "label": "Custom"}),
    ({"domain": "Pacific-Southwest"}, {"domain": "Pacific-Southwest", "bounds": [-127.0, -111.0, 30.0, 44.5]}),
    ({"domain": " PACIFIC SOUTHWEST "}, {"domain": " PACIFIC SOUTHWEST "}),
    ({"domain": "California", "label": " CA "}, {"domain": "california", "label": " CA "}),
    ({"domain": "North Texas", "bounds": [-106, -93, 25, 37]}, {"domain": "north_texas", "label": "North Texas"}),
    ({"png_compression": "default"}, {"png_compression": 0}),
    ({"png_compression": {"fastest": None}}, {"png_compression": 2}),
    ({"png_compression": "default", "high_speed_png": True}, {"png_compression": 1}),
    ({"png_compression": "fastest", "high_speed_png": False}, {"png_compression": 2}),
    ({"sequence_count": 0}, {"sequence_count": 1}),
    ({"sequence_count": 8, "sequence_gif": True, "sequence_gif_delay_ms": 0},
     {"sequence_count": 8, "sequence_gif": True, "sequence_gif_delay_ms": 0}),
    ({"use_cache": True, "no_cache": True}, {"use_cache": False}),
    ({"use_cache": False}, {"use_cache": False}),
    ({"download_glm": True, "no_glm": True}, {"download_glm": False}),
    ({"no_glm": False, "download_glm": None}, {"download_glm": True}),
    ({"products": ["goes_abi_band_13"], "out": "o", "cache_dir": "c", "skip_scan_id": "x"},
     {"products": ["goes_abi_band_13"], "out_dir": "o", "cache_dir": "c", "skip_scan_id": "x"}),
    ({"satellite": "goes16", "abi_product": "ABI-L2-CMIPF", "width": 0, "height": 100000, "glm_max_age_min": 5},
     {"satellite": "goes16", "abi_product": "ABI-L2-CMIPF", "width": 0, "height": 100000, "glm_max_age_min": 5.0}),
    ([None, None, "FD"], {"domain": "goes_full_disk", "sector": "FD"}),
]


@pytest.mark.parametrize("request_,expected", RULES)
def test_domain_and_default_rules(request_, expected, monkeypatch):
    q = handed(request_, monkeypatch)
    assert {k: q[k] for k in expected} == expected


def error_of(text):
    with pytest.raises(BaseException) as info:
        vorlant.render_goes_satellite_json(text)
    return type(info.value), str(info.value)


REFUSED = [
    ('{"bounds": [1, 2, 3]}', ValueError, "bounds must be [west,east,south,north]"),
    ('{"bounds": [0, 10, 50, 40]}', ValueError,
     "bounds must be finite [west,east,south,north] values with south < north and valid latitudes"),
    ('{"domain": "Atlantis"}', ValueError,
     "unknown bounded domain 'Atlantis'; use vorlant list-domains or pass bounds=[west,east,south,north]"),
    ('{"sector": "FD", "abi_sector": "FD"}', ValueError, PREFIX + "duplicate field `sector` at line 1 column 29"),
    ('{"out": "a", "out_dir": "b"}', ValueError, PREFIX + "duplicate field `out_dir` at line 1 column 22"),
    # A key the record does not take was ignored without a word.
    ('{"unknown": {"deep": [1, 2]}}', ValueError,
     PREFIX + "unknown field `unknown`, expected one of `satellite`, `abi_product`, `sector`, `abi_sector`, `domain`, "
     "`bounds`, `label`, `out_dir`, `out`, `cache_dir`, `products`, `width`, `height`, `scan_lookback_hours`, "
     "`discovery_retries`, `retry_sleep_ms`, `use_cache`, `no_cache`, `download_glm`, `no_glm`, `glm_fetch_count`, "
     "`glm_lookback_hours`, `glm_max_age_min`, `high_speed_png`, `png_compression`, `skip_scan_id`, `auto_bounds`, "
     "`allow_high_resolution_full_disk`, `sequence_count`, `sequence_gif`, `sequence_gif_delay_ms` at line 1 column "
     "10"),
    ('{"png_compression": "best"}', ValueError,
     PREFIX + "unknown variant `best`, expected one of `default`, `fast`, `fastest` at line 1 column 26"),
    ('{"png_compression": "Fast"}', ValueError,
     PREFIX + "unknown variant `Fast`, expected one of `default`, `fast`, `fastest` at line 1 column 26"),
    ('{"width": -1}', ValueError, PREFIX + "invalid value: integer `-1`, expected a whole number from 0 to 4294967295 "
                                           "at line 1 column 12"),
    ('{"sequence_count": 1.5}', ValueError,
     PREFIX + "invalid type: floating point `1.5`, expected a whole number from 0 to 18446744073709551615 at line 1 "
              "column 22"),
    ('{"products": "goes_abi_band_13"}', ValueError,
     PREFIX + 'invalid type: string "goes_abi_band_13", expected a sequence at line 1 column 31'),
    ('{} {}', ValueError, PREFIX + "trailing characters at line 1 column 4"),
    ('[' + ", ".join(["null"] * 30) + ']', ValueError, PREFIX + "trailing characters at line 1 column 179"),
]


@pytest.mark.parametrize("text,exc,message", REFUSED)
def test_refused_requests(text, exc, message, monkeypatch):
    for k, v in NOWHERE.items():
        monkeypatch.setenv(k, v)
    assert error_of(text) == (exc, message)


BATCH_REFUSALS = [
    ({"satellite": "goes99"}, "unsupported GOES satellite: goes99"),
    ({"sector": "west"}, "unsupported GOES ABI sector 'west', expected conus, full_disk, meso1, or meso2"),
]


@pytest.mark.parametrize("request_,message", BATCH_REFUSALS)
def test_batch_refusals_are_runtime_errors(request_, message, monkeypatch, tmp_path):
    for k, v in NOWHERE.items():
        monkeypatch.setenv(k, v)
    assert error_of(json.dumps({**request_, "out_dir": str(tmp_path)})) == (RuntimeError, message)


@pytest.mark.parametrize("args,kwargs,text", [
    ((), {}, "render_goes_satellite_json() missing 1 required positional argument: 'request_json'"),
    ((["{}"],), {}, "argument 'request_json': 'list' object cannot be converted to 'str'"),
])
def test_argument_errors(args, kwargs, text):
    with pytest.raises(TypeError) as info:
        vorlant.render_goes_satellite_json(*args, **kwargs)
    assert str(info.value) == text


REPORT_KEYS = ["ok", "skipped", "generated_at_utc", "satellite", "source_bucket", "abi_product", "abi_sector",
               "scan_id", "scan_time_utc", "scan_end_time_utc", "domain", "domain_label", "bounds", "width", "height",
               "products", "source_keys", "glm_source_keys", "channel_files", "artifacts", "blockers", "report_path",
               "timing"]


def test_batch_on_the_loopback_archive_returns_its_report_file(store, tmp_path, monkeypatch):
    west, east, south, north = store.box()
    request = {"satellite": "goes16", "products": ["goes_abi_band_13"], "no_glm": True, "domain": "Box",
               "bounds": [west, east, south, north], "out_dir": str(tmp_path / "out"),
               "cache_dir": str(tmp_path / "cache"), "scan_lookback_hours": 1, "discovery_retries": 0,
               "width": 24, "height": 16}
    for k, v in store.env().items():
        monkeypatch.setenv(k, v)
    out = json.loads(hooks.satellite_batch_recorded(json.dumps(request), "2024-05-02T12:30:00Z"))
    assert out["error"] is None, out
    text = out["result"]
    report = json.loads(text)
    assert pathlib.Path(report["report_path"]).read_text() == text
    assert list(report) == REPORT_KEYS and not text.endswith("\n")  # no GIF: no sequence_gif_path
    assert (report["domain"], report["domain_label"], report["satellite"]) == ("box", "Box", "G16")
    assert report["scan_time_utc"] == "2024-05-02T12:06:17.100Z"  # the newest complete scan
    assert list(report["channel_files"]) == ["13"]
    assert report["artifacts"][0]["band"] == 13
    # The module function runs the same body on the batch's default services
    # and the real clock: it lists the store's hours before now, where the
    # 2024 scans are not, and says so.
    request["out_dir"] = str(tmp_path / "out2")
    with pytest.raises(RuntimeError) as info:
        vorlant.render_goes_satellite_json(json.dumps(request))
    assert str(info.value) == ("no complete GOES ABI scan found in noaa-goes16 for ABI-L2-CMIPC channels [13]: "
                               "listed recent ABI hours but did not find a complete channel set")


def test_a_cached_channel_file_changed_in_place_is_set_aside_and_fetched_again(store, tmp_path, monkeypatch):
    # Before, a cached ABI file of the listed size was used whatever its
    # bytes: with CMI:add_offset rewritten in place (the same size) the batch
    # drew the changed values and reported a cache hit.
    import h5py
    import numpy as np

    west, east, south, north = store.box()
    request = {"satellite": "goes16", "products": ["goes_abi_band_13"], "no_glm": True, "domain": "Box",
               "bounds": [west, east, south, north], "cache_dir": str(tmp_path / "cache"),
               "scan_lookback_hours": 1, "discovery_retries": 0, "width": 24, "height": 16}
    for k, v in store.env().items():
        monkeypatch.setenv(k, v)

    def run(name):
        request["out_dir"] = str(tmp_path / name)
        out = json.loads(hooks.satellite_batch_recorded(json.dumps(request), "2024-05-02T12:30:00Z"))
        assert out["error"] is None, out
        return json.loads(out["result"])["channel_files"]["13"]

    first = run("first")
    cached = pathlib.Path(first["local_path"])
    original = cached.read_bytes()
    assert (first["cache_hit"], run("second")["cache_hit"]) == (False, True)
    with h5py.File(cached, "r+") as f:
        offset = f["CMI"].attrs["add_offset"]
        f["CMI"].attrs.modify("add_offset", np.asarray(offset + 10, dtype=offset.dtype))
    changed = cached.read_bytes()
    assert len(changed) == len(original) and changed != original
    third = run("third")
    assert third["cache_hit"] is False
    assert cached.read_bytes() == original
    aside = sorted(p.name[:p.name.index(".corrupt-")] for p in cached.parent.iterdir() if ".corrupt-" in p.name)
    assert aside == [cached.name, cached.name + ".sha256.json"]

TICKER = r"""
import json, sys, threading, time, _vorlant_testhooks as hooks
ticks, stop = [], threading.Event()
def tick():
    while not stop.is_set():
        ticks.append(time.monotonic())
        time.sleep(0.005)
threading.Thread(target=tick, daemon=True).start()
time.sleep(0.05)
start = time.monotonic()
out = json.loads(hooks.satellite_batch_recorded(sys.argv[1], "2024-05-02T12:30:00Z"))
end = time.monotonic()
stop.set()
print(json.dumps({"seconds": end - start, "ticks": sum(start < t < end for t in ticks), "error": out["error"]}))
"""


def test_lock_released_while_the_listing_is_slow(store, tmp_path):
    store.script({"listing_faults": ["stall:1.5", "ok"]})
    try:
        request = {"satellite": "goes16", "products": ["goes_abi_band_13"], "no_glm": True,
                   "bounds": store.box(), "out_dir": str(tmp_path / "out"), "cache_dir": str(tmp_path / "cache"),
                   "scan_lookback_hours": 1, "discovery_retries": 1, "width": 24, "height": 16}
        r = subprocess.run([sys.executable, "-c", TICKER, json.dumps(request)], capture_output=True, text=True,
                           env={**os.environ, **store.env()}, timeout=120)
    finally:
        store.script({})
    assert r.returncode == 0, r.stderr
    result = json.loads(r.stdout)
    assert result["seconds"] >= 1.5 and result["error"] is None, result
    assert result["ticks"] >= 10, result


# --- The command ------------------------------------------------------------------

USAGE_START = (
    "USAGE:\n"
    "  vorlant render-satellite [--satellite goes18] [--domain pacific_southwest] [--cache-dir DIR] [--out-dir DIR]\n"
    "  vorlant render-satellite --sector full-disk --auto-bounds [--product goes_abi_band_13]\n"
    "  vorlant render-satellite --sector meso1 --auto-bounds --sequence-count 8 --sequence-gif "
    "[--product goes_abi_band_13]\n"
    "  vorlant render-satellite --bounds west,east,south,north [--label NAME]\n"
    "  vorlant render-satellite --request request.json\n"
    "\n"
    "Options include --sector conus|full_disk|meso1|meso2, --auto-bounds, --allow-high-resolution-full-disk, "
    "--sequence-count, --sequence-gif, --product comma-list, --width, --height, --scan-lookback-hours, "
    "--glm-fetch-count, --no-glm, --no-cache, and --high-speed-png.\n"
    "\n"
    "Default ABI source: ")
USAGE_END = ("Full-disk defaults avoid high-resolution visible channels unless explicitly allowed. "
             "Raw NetCDF cache defaults to vorlant_outputs/cache or VORLANT_CACHE_DIR.\n")


@pytest.mark.parametrize("word", ["render-satellite", "render-goes-satellite", "satellite"])
def test_usage(word):
    r = run_cli(word, "--sector", "-h")
    assert r.returncode == 0 and r.stderr == ""
    assert r.stdout.startswith(USAGE_START) and r.stdout.endswith(USAGE_END)
    line = r.stdout.splitlines()[9]
    # It named GOES-19, the native sequence's default, while the batch asks GOES-18.
    assert "GOES-18 archive" in line and "(noaa-goes18)" in line and "ABI-L2-CMIPC" in line
    assert "render_goes_native_sequence_json defaults to GOES-19" in line and r.stdout.count("\n") == 10


def cli_fails(*args):
    r = run_cli(*args, env={**os.environ, **NOWHERE})
    assert (r.returncode, r.stdout) == (2, ""), r.stderr
    assert r.stderr.startswith("vorlant: ") and r.stderr.count("\n") == 1, r.stderr
    return r.stderr[len("vorlant: "):-1]


@pytest.mark.parametrize("args,message", [
    (["--bogus"], "unknown render-satellite option '--bogus'"),
    (["--no-glm", "true"], "unknown render-satellite option 'true'"),
    (["--sector"], "--sector requires a value"),
    (["--abi-sector"], "--abi-sector requires a value"),
    (["--sequence-count", "-1"], "invalid --sequence-count value '-1': invalid digit found in string"),
    (["--glm-fetch-count", "18446744073709551616"],
     "invalid --glm-fetch-count value '18446744073709551616': number too large to fit in target type"),
    (["--retry-sleep-ms", "1.5"], "invalid --retry-sleep-ms value '1.5': invalid digit found in string"),
    (["--glm-max-age-min", "x"], "invalid --glm-max-age-min value 'x': invalid float literal"),
    (["--bounds", "1,2,3"], "ValueError: bounds must be [west,east,south,north]"),
    (["--region", "Atlantis"],
     "ValueError: unknown bounded domain 'Atlantis'; use vorlant list-domains or pass bounds=[west,east,south,north]"),
    (["--satellite", "goes99"], "RuntimeError: unsupported GOES satellite: goes99"),
    (["--abi-sector", "west"],
     "RuntimeError: unsupported GOES ABI sector 'west', expected conus, full_disk, meso1, or meso2"),
    (["--request-json", '{"sector": "a", "abi_sector": "b"}'],
     "invalid request JSON: duplicate field `sector` at line 1 column 28"),
    (["--request-json", '{"png_compression": "best"}'],
     "invalid request JSON: unknown variant `best`, expected one of `default`, `fast`, `fastest` at line 1 column 26"),
    (["--request", "/nonexistent/r.json"], "failed to read request file '/nonexistent/r.json': No such file or "
                                           "directory"),
    # Products append across options, so an unknown one among them reaches the batch.
    (["--product", "goes_abi_band_13", "--products", " ,nonsense_product,", "--out", "/tmp"],
     "RuntimeError: unknown GOES satellite product: nonsense_product"),
])
def test_command_failures(args, message):
    for word in ["render-satellite", "satellite"]:
        assert cli_fails(word, *args) == message


def cli_handed(*args):
    return json.loads(hooks.satellite_cli_recorded(list(args)))


def test_command_options_fill_the_record(monkeypatch):
    q = cli_handed("--satellite", "goes16", "--abi-product", "ABI-L2-CMIPF", "--sector", "x", "--abi-sector", "FD",
                   "--region", "ignored", "--domain", "California", "--label", "Cal", "--product", "goes_geocolor",
                   "--products", " goes_abi_band_13 , ,goes_abi_band_02", "--out", "o1", "--out-dir", "o2",
                   "--cache-dir", "c", "--no-cache", "--width", "0", "--height", "100000", "--scan-lookback-hours",
                   "2", "--discovery-retries", "0", "--retry-sleep-ms", "5", "--no-glm", "--glm-fetch-count", "7",
                   "--glm-lookback-hours", "1", "--glm-max-age-min", "12.5", "--skip-scan-id", "s1",
                   "--high-speed-png", "--allow-high-resolution-full-disk", "--sequence-count", "0",
                   "--sequence-gif", "--sequence-gif-delay-ms", "90")
    assert q == {"satellite": "goes16", "abi_product": "ABI-L2-CMIPF", "sector": "FD", "domain": "california",
                 "label": "Cal", "bounds": q["bounds"], "out_dir": "o2", "cache_dir": "c",
                 "products": ["goes_geocolor", "goes_abi_band_13", "goes_abi_band_02"], "skip_scan_id": "s1",
                 "use_cache": False, "download_glm": False, "width": 0, "height": 100000, "scan_lookback_hours": 2,
                 "discovery_retries": 0, "retry_sleep_ms": 5, "glm_fetch_count": 7, "glm_lookback_hours": 1,
                 "glm_max_age_min": 12.5, "png_compression": 1, "auto_bounds": True,
                 "allow_high_resolution_full_disk": True, "sequence_count": 1, "sequence_gif": True,
                 "sequence_gif_delay_ms": 90}
    # No options: the request function's defaults (png byte 1, sector rules).
    assert cli_handed() == handed({}, monkeypatch)
    # --auto-bounds is a flag; --bounds a float list.
    q = cli_handed("--bounds", "-100, -90,30,40", "--auto-bounds")
    assert (q["domain"], q["bounds"], q["auto_bounds"]) == ("custom", [-100.0, -90.0, 30.0, 40.0], True)
    # A record read whole drops the options before it and ignores those after it.
    q = cli_handed("--width", "7", "--request-json", '{"sector": "meso2"}', "--width", "x", "--bogus")
    assert (q["width"], q["domain"], q["sector"]) == (1400, "goes_mesoscale_2", "meso2")

