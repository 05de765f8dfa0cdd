"""The native fixed-grid sequence request (`render_goes_native_sequence_json`):
the record reader with its aliases and date-time texts, the crop-box rules,
the run's own refusals, a run end to end on the loopback GOES archive whose
returned text is its report file, and the interpreter lock released while
the archive answers slowly."""

import datetime
import json
import os
import pathlib
import subprocess
import sys

import pytest

import vorlant

PREFIX = "Invalid render-goes-native-sequence request: "
BOX = {"west": -100, "east": -90, "south": 30, "north": 40}


def error_of(request):
    text = request if isinstance(request, str) else json.dumps(request)
    with pytest.raises(BaseException) as info:
        vorlant.render_goes_native_sequence_json(text)
    return type(info.value), str(info.value)


def time_error(value, message):
    text = json.dumps({"start": value})
    return (text, ValueError, f"{PREFIX}{message} at line 1 column {len(text) - 1}")


REFUSED = [
    # The crop box: bounds of four, else the four single members in order.
    ({}, ValueError, "west is required when bounds is omitted"),
    ({"south": 1, "north": 2}, ValueError, "west is required when bounds is omitted"),
    ({"west": 1, "south": 1, "north": 2}, ValueError, "east is required when bounds is omitted"),
    ({"west": 1, "east": 2, "north": 2}, ValueError, "south is required when bounds is omitted"),
    ({"west": 1, "east": 2, "south": 1, "north": None}, ValueError, "north is required when bounds is omitted"),
    ({"bounds": [1, 2, 3, 4, 5]}, ValueError, "bounds must be [west, east, south, north]"),
    ({"bounds": [], **BOX}, ValueError, "bounds must be [west, east, south, north]"),
    # Fields under both of their names.
    ('{"start": "2024-05-02T12:00:00Z", "start_time_utc": "2024-05-02T12:00:00Z"}', ValueError,
     PREFIX + "duplicate field `start_time_utc` at line 1 column 50"),
    ('{"end_time_utc": null, "end": null}', ValueError, PREFIX + "duplicate field `end_time_utc` at line 1 column 28"),
    ('{"label": "a", "domain_label": "b"}', ValueError, PREFIX + "duplicate field `domain_label` at line 1 column 29"),
    ('{"sector": "conus", "abi_sector": "conus"}', ValueError,
     PREFIX + "duplicate field `abi_sector` at line 1 column 32"),
    ('{"domain": "a", "domain_slug": "b"}', ValueError, PREFIX + "duplicate field `domain_slug` at line 1 column 29"),
    ('{"out": "a", "out_dir": "b"}', ValueError, PREFIX + "duplicate field `out_dir` at line 1 column 22"),
    # Value rules.
    ('{"png_compression": "best"}', ValueError,
     PREFIX + "unknown variant `best`, expected one of `default`, `fast`, `fastest` at line 1 column 26"),
    ('{"png_compression": 1}', ValueError,
     PREFIX + "invalid type: integer `1`, expected variant identifier at line 1 column 21"),
    ('{"max_width": '
        '-5}', ValueError, PREFIX + "invalid value: integer `-5`, expected a whole number from 0 to "
        "4294967295 at line 1 column 16"),
    ('{"latest_count": 1.0}', ValueError,
     PREFIX + "invalid type: floating point `1.0`, expected a whole number from 0 to 18446744073709551615 at line 1 "
         "column 20"),
    ('"x"', ValueError,
     PREFIX + 'invalid type: string "x", expected struct RenderGoesNativeSequenceRequestJson at line 1 column 3'),
    ('{}}', ValueError, PREFIX + "trailing characters at line 1 column 3"),
    # The date-time reader's texts.
    time_error("2024-05-02T12:00:00", "premature end of input"),
    time_error("2024-05-02", "premature end of input"),
    time_error("2024-05-02T12:00:00.Z", "input contains invalid characters"),
    time_error("2024-05-02X12:00:00Z", "input contains invalid characters"),
    time_error("2024/05/02T12:00:00Z", "input contains invalid characters"),
    time_error("2024-05-02T12:00:00Z ", "trailing input"),
    time_error("2024-05-02T12:00:00+02:00:00", "trailing input"),
    time_error("2024-13-02T12:00:00Z", "input is out of range"),
    time_error("2024-05-02T24:00:00Z", "input is out of range"),
    time_error("2024-05-02T12:00:00+24:00", "input is out of range"),
    time_error("2023-02-29T12:00:00Z", "no possible date and time matching input"),
    time_error("2024-04-31T12:00:00Z", "no possible date and time matching input"),
    ('{"end": 20240502}', ValueError,
     PREFIX + "invalid type: integer `20240502`, expected a string at line 1 column 16"),
]


@pytest.mark.parametrize("request_,exc,message", REFUSED)
def test_refused_requests(request_, exc, message):
    assert error_of(request_) == (exc, message)


# Checks of the run itself, before the archive is asked: RuntimeError with its text.
RUN_REFUSALS = [
    ({"bounds": [0, 10, 50, 40]}, "GOES native sequence latitude bounds are invalid"),
    ({**BOX, "downsample": 0.5}, "--downsample must be finite and >= 1"),
    ({**BOX, "start": "2024-05-02T12:00:00Z"}, "provide both start_time_utc and end_time_utc, or neither"),
    ({**BOX, "start": "2024-05-02T12:00:00Z", "end": "2024-05-02T12:59:59+01:00"}, "--end must be after --start"),
    ({**BOX, "satellite": "goes99"}, "unsupported GOES satellite: goes99"),
    ({**BOX, "sector": "west"}, "unsupported GOES ABI sector 'west', expected conus, full_disk, meso1, or meso2"),
]


@pytest.mark.parametrize("request_,message", RUN_REFUSALS)
def test_run_refusals_are_runtime_errors(request_, message, tmp_path, monkeypatch):
    # An archive address where nothing listens: no refusal may depend on it.
    monkeypatch.setenv("VORLANT_GOES_ENDPOINT", "https://{bucket}.localhost:9")
    exc, text = error_of({**request_, "out_dir": str(tmp_path)})
    # Window faults reach the caller through discovery, under its own prefix.
    assert exc is RuntimeError and (text == message or text.endswith(": " + message)), text
    assert "localhost:9" not in text


@pytest.mark.parametrize("args,kwargs,text", [
    ((), {}, "render_goes_native_sequence_json() missing 1 required positional argument: 'request_json'"),
    ((b"{}",), {}, "argument 'request_json': 'bytes' object cannot be converted to 'str'"),
    ((), {"request_json": 5}, "argument 'request_json': 'int' object cannot be converted to 'str'"),
])
def test_argument_errors(args, kwargs, text):
    with pytest.raises(TypeError) as info:
        vorlant.render_goes_native_sequence_json(*args, **kwargs)
    assert str(info.value) == text


FRAME_KEYS = ["product", "kind", "band", "satellite", "scan_id", "scan_time_utc", "scan_end_time_utc", "domain",
              "domain_label", "bounds", "png_path", "width", "height", "source_crop_width_px",
              "source_crop_height_px", "source_keys", "channel_files", "download_ms", "render_ms"]
REPORT_KEYS = ["ok", "generated_at_utc", "satellite", "source_bucket", "abi_product", "product", "domain",
               "domain_label", "bounds", "downsample", "max_width", "max_height", "scan_count", "frames",
               "blockers", "report_path", "timing"]


def run(store, monkeypatch, request):
    for k, v in store.env().items():
        monkeypatch.setenv(k, v)
    return vorlant.render_goes_native_sequence_json(json.dumps(request))


def test_window_run_returns_its_report_file(store, tmp_path, monkeypatch):
    west, east, south, north = store.box()
    # The single members are ignored beside bounds; the window is given with
    # an offset and read as the same instants in UTC.
    request = {"satellite": "goes16", "product": "band13", "bounds": [west, east, south, north], "west": 999,
               "start": "2024-05-02T14:00:00+02:00", "end_time_utc": "2024-05-02T07:30:00.000-05:00",
               "out": str(tmp_path / "out"), "cache_dir": str(tmp_path / "cache"), "discovery_retries": 0,
               "download_workers": 0, "render_workers": 2, "high_speed_png": True, "png_compression": "fastest"}
    text = run(store, monkeypatch, request)
    report = json.loads(text)
    assert pathlib.Path(report["report_path"]).read_text() == text
    assert list(report) == REPORT_KEYS and not text.endswith("\n")
    assert (report["domain"], report["domain_label"], report["abi_product"]) == ("native_crop", "Native Crop",
                                                                               "ABI-L2-CMIPC")
    assert report["bounds"] == [west, east, south, north]
    assert (report["downsample"], report["max_width"], report["max_height"]) == (1.0, None, None)
    assert '"max_width": null' in text
    assert report["scan_count"] == 2 and len(report["frames"]) == 2
    assert [f["scan_time_utc"] for f in report["frames"]] == ["2024-05-02T12:01:17.100Z", "2024-05-02T12:06:17.100Z"]
    for frame in report["frames"]:
        assert list(frame) == FRAME_KEYS
        assert (frame["band"], frame["domain"]) == (13, "native_crop")
        assert pathlib.Path(frame["png_path"]).is_file()


def test_named_crop_limits_and_single_members(store, tmp_path, monkeypatch):
    west, east, south, north = store.box()
    request = {"satellite": "goes16", "product": "band13", "domain": "Pacific SW", "label": "Pacific",
               "west": west, "east": east, "south": south, "north": north, "sector": "conus",
               "start_time_utc": "2024-05-02T12:05:00Z", "end": "2024-05-02T12:30:00Z", "max_width": 20,
               "out_dir": str(tmp_path / "out"), "cache_dir": str(tmp_path / "cache"), "discovery_retries": 0}
    text = run(store, monkeypatch, request)
    report = json.loads(text)
    assert pathlib.Path(report["report_path"]).read_text() == text
    assert (report["domain"], report["domain_label"], report["max_width"]) == ("Pacific SW", "Pacific", 20)
    assert report["scan_count"] == 1 and report["frames"][0]["width"] <= 20


def test_a_sequence_drawn_short_names_its_product(recent_goes, tmp_path, monkeypatch):
    # Four frames asked of an archive holding two scans drew two, and the
    # report did not say so.
    west, east, south, north = recent_goes.box()
    base = {"satellite": "goes16", "product": "band13", "bounds": [west, east, south, north], "max_width": 24,
            "scan_lookback_hours": 3, "discovery_retries": 0, "cache_dir": str(tmp_path / "cache")}
    now = datetime.datetime.now(datetime.timezone.utc)
    window = {"start_time_utc": f"{now - datetime.timedelta(hours=3):%Y-%m-%dT%H:%M:%SZ}",
              "end_time_utc": f"{now:%Y-%m-%dT%H:%M:%SZ}"}
    # (request fields, the blockers expected); an explicit window asks for
    # every scan in it, so latest_count has nothing to fall short of.
    cases = [
        ({"latest_count": 2}, []),
        ({"latest_count": 4}, [{"product": "goes_abi_band_13",  # "band13" by its slug
                                "reason": "2 of 4 frames: 2 complete scans found in the last 3 hours"}]),
        ({"latest_count": 4, **window}, []),
    ]
    for n, (fields, blockers) in enumerate(cases):
        text = run(recent_goes, monkeypatch, {**base, **fields, "out_dir": str(tmp_path / f"out{n}")})
        report = json.loads(text)
        assert pathlib.Path(report["report_path"]).read_text() == text  # the run's own record says the same
        assert report["scan_count"] == len(report["frames"]) == 2, fields
        # The key is there on a whole run too (it was left out), so that
        # report["blockers"] reads alike either way.
        assert report["blockers"] == blockers, fields
        assert list(report) == REPORT_KEYS, fields


TICKER = r"""
import json, sys, threading, time, vorlant
ticks, stop = [], threading.Event()
def tick():
    while not stop.is_set():
        ticks.append(time.monotonic())
        time.sleep(0.005)
threading.Thread(target=tick, daemon=True).start()
time.sleep(0.05)
start = time.monotonic()
try:
    vorlant.render_goes_native_sequence_json(sys.argv[1])
    outcome = "ok"
except RuntimeError as e:
    outcome = str(e)
end = time.monotonic()
stop.set()
print(json.dumps({"seconds": end - start, "ticks": sum(start < t < end for t in ticks), "outcome": outcome}))
"""


def test_lock_released_while_the_listing_is_slow(store, tmp_path):
    store.script({"listing_faults": ["stall:1.5", "ok"]})
    try:
        request = {"satellite": "goes16", "product": "band13", "bounds": store.box(),
                   "start": "2024-05-02T12:00:00Z", "end": "2024-05-02T12:30:00Z", "discovery_retries": 1,
                   "retry_sleep_ms": 0, "out_dir": str(tmp_path / "out"), "cache_dir": str(tmp_path / "cache")}
        r = subprocess.run([sys.executable, "-c", TICKER, json.dumps(request)], capture_output=True, text=True,
                           env={**os.environ, **store.env()}, timeout=120)
    finally:
        store.script({})
    assert r.returncode == 0, r.stderr
    result = json.loads(r.stdout)
    assert result["seconds"] >= 1.5 and result["outcome"] == "ok", result
    assert result["ticks"] >= 10, result
