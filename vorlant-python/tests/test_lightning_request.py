"""The lightning map request (`render_glm_lightning_json` and the command
render-lightning) on GLM files written with netCDF4: the record reader and
its refusals, the domain and defaults, the report against the map's own data
file, the interpreter lock released while the files are read, and the
command's options in a child process."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time

import pytest
from PIL import Image

import vorlant
from conftest import REPO, run_cli

MAKE_GLM = REPO / "vorlant-products/tests/lightning/make_glm_map.py"
TEXAS = [-106.0, -93.0, 25.0, 37.0]
PREFIX = "Invalid render-glm-lightning request: "


@pytest.fixture(scope="session")
def glm_root(tmp_path_factory):
    root = tmp_path_factory.mktemp("glm")
    subprocess.run([sys.executable, str(MAKE_GLM), str(root)], check=True)
    return root


def render(request):
    return json.loads(vorlant.render_glm_lightning_json(json.dumps(request)))


def small(glm_root, tmp_path, **extra):
    return {"data_dir": str(glm_root / "glm"), "out_dir": str(tmp_path / "out"), "width": 320, "height": 240,
            **extra}


def error_of(text):
    with pytest.raises(BaseException) as info:
        vorlant.render_glm_lightning_json(text)
    return type(info.value), str(info.value)


# Requests refused before any file is read: (request text, exception, text).
REFUSED = [
    ('{"bounds": [1, 2, 3]}', ValueError, "bounds must be [west,east,south,north]"),
    ('{"bounds": [1, 2, 3, 4, 5]}', ValueError, "bounds must be [west,east,south,north]"),
    ('{"bounds": [0, 10, 50, 40]}', ValueError,
     "bounds must be finite [west,east,south,north] values with south < north and valid latitudes"),
    ('{"bounds": [0, 10, -91, 40]}', ValueError,
     "bounds must be finite [west,east,south,north] values with south < north and valid latitudes"),
    ('{"bounds": [0, 10, 40, 40], "domain": "x"}', ValueError,
     "bounds must be finite [west,east,south,north] values with south < north and valid latitudes"),
    ('{"domain": "Atlantis Plains"}', ValueError,
     "unknown bounded domain 'Atlantis Plains'; use vorlant list-domains or pass bounds=[west,east,south,north]"),
    ('{"out": "a", "out_dir": "b"}', ValueError, PREFIX + "duplicate field `out_dir` at line 1 column 22"),
    ('{"out_dir": "a", "out": "b"}', ValueError, PREFIX + "duplicate field `out_dir` at line 1 column 22"),
    ('{"width": 1, "width": 2}', ValueError, PREFIX + "duplicate field `width` at line 1 column 20"),
    ('{"width": -1}', ValueError, PREFIX + "invalid value: integer `-1`, expected a whole number from 0 to 4294967295 "
        "at line 1 column 12"),
    ('{"width": 1.5}', ValueError, PREFIX + "invalid type: floating point `1.5`, expected a whole number from 0 to "
        "4294967295 at line 1 column 13"),
    ('{"width": 4294967296}', ValueError,
     PREFIX + "invalid value: integer `4294967296`, expected a whole number from 0 to 4294967295 at line 1 column 20"),
    ('{"height": "10"}', ValueError, PREFIX + 'invalid type: string "10", expected a whole number from 0 to 4294967295 '
        'at line 1 column 15'),
    # A key the record does not take was ignored without a word.
    ('{"extra_key": {"anything": [1, null]}}', ValueError,
     PREFIX + "unknown field `extra_key`, expected one of `domain`, `bounds`, `label`, `data_dir`, `out_dir`, `out`, "
     "`width`, `height`, `max_age_min`, `high_speed_png` at line 1 column 12"),
    ('{"data_dir": 5}', ValueError, PREFIX + "invalid type: integer `5`, expected a string at line 1 column 14"),
    ('{"high_speed_png": 1}', ValueError, PREFIX + "invalid type: integer `1`, expected a boolean at line 1 column 20"),
    ('42', ValueError, PREFIX + "invalid type: integer `42`, expected struct RenderGlmLightningRequestJson "
                                "at line 1 column 2"),
    ('[null, null, null, null, null, null, null, null, null, null]', ValueError,
     PREFIX + "trailing characters at line 1 column 59"),
    ('{} x', ValueError, PREFIX + "trailing characters at line 1 column 4"),
    ('', ValueError, PREFIX + "EOF while parsing a value at line 1 column 0"),
]


@pytest.mark.parametrize("text,exc,message", REFUSED)
def test_refused_requests(text, exc, message):
    assert error_of(text) == (exc, message)


@pytest.mark.parametrize("args,kwargs,text", [
    ((), {}, "render_glm_lightning_json() missing 1 required positional argument: 'request_json'"),
    ((None,), {}, "argument 'request_json': 'NoneType' object cannot be converted to 'str'"),
    ((b"{}",), {}, "argument 'request_json': 'bytes' object cannot be converted to 'str'"),
    (({},), {}, "argument 'request_json': 'dict' object cannot be converted to 'str'"),
    (("{}", "{}"), {}, "render_glm_lightning_json() takes 1 positional arguments but 2 were given"),
    ((), {"request": "{}"}, "render_glm_lightning_json() got an unexpected keyword argument 'request'"),
])
def test_argument_errors(args, kwargs, text):
    with pytest.raises(TypeError) as info:
        vorlant.render_glm_lightning_json(*args, **kwargs)
    assert text in str(info.value)


@pytest.mark.parametrize("request_extra,message", [
    ({"data_dir": "/nonexistent/glm"}, "GLM data dir not found: /nonexistent/glm"),
    ({"data_dir": "EMPTY"}, "no .nc GLM files found in EMPTY"),
])
def test_map_failures_are_runtime_errors(glm_root, tmp_path, request_extra, message):
    empty = str(glm_root / "empty")
    request = small(glm_root, tmp_path, bounds=TEXAS)
    request.update({k: v.replace("EMPTY", empty) for k, v in request_extra.items()})
    with pytest.raises(RuntimeError) as info:
        render(request)
    assert str(info.value) == message.replace("EMPTY", empty)


@pytest.mark.parametrize("width,height", [(0, 240), (320, 0), (100000, 100000)])
def test_canvas_sizes_the_renderer_refuses(glm_root, tmp_path, width, height):
    with pytest.raises(RuntimeError) as info:
        render(small(glm_root, tmp_path, bounds=TEXAS, width=width, height=height))
    assert str(info.value).startswith(f"invalid render canvas {width}x{height} at supersample "), str(info.value)


KEYS = ["ok", "domain", "domain_label", "bounds", "png_path", "data_json_path", "flash_count_total",
        "flash_count_in_domain", "flash_count_drawn", "n_files", "time_window", "data_dir", "timing"]
TIMING = ["ingest_ms", "render_request_ms", "render_ms", "write_json_ms", "total_ms"]


def test_custom_bounds_report(glm_root, tmp_path):
    text = vorlant.render_glm_lightning_json(json.dumps(small(glm_root, tmp_path, bounds=[-125, -90, 25, 37])))
    assert not text.endswith("\n") and text.startswith('{\n  "ok": true,\n')
    report = json.loads(text)
    assert list(report) == KEYS and list(report["timing"]) == TIMING
    assert all(isinstance(report["timing"][k], int) for k in TIMING)
    assert (report["domain"], report["domain_label"], report["bounds"]) == ("custom", "Custom",
                                                                           [-125.0, -90.0, 25.0, 37.0])
    assert '"bounds": [\n    -125.0,' in text
    # Six flashes in two files; the Pacific one lies outside, the five others inside.
    assert (report["flash_count_total"], report["n_files"]) == (6, 2)
    assert report["flash_count_in_domain"] == report["flash_count_drawn"] == 5
    # Offsets 0.5 and 19.5 s stored as 32-bit floats: close to the half second,
    # written with 3, 6 or 9 fraction digits.
    window = report["time_window"]
    assert list(window) == ["first", "last"]
    for key, whole, half in [("first", "2024-05-02T12:00:00.", 0.5), ("last", "2024-05-02T12:00:19.", 0.5)]:
        assert window[key].startswith(whole) and window[key].endswith("Z"), window
        fraction = window[key][len(whole):-1]
        assert len(fraction) in (3, 6, 9) and abs(float("0." + fraction) - half) < 1e-3, window
    assert report["data_dir"] == str(glm_root / "glm")
    png = pathlib.Path(report["png_path"])
    assert png.name == "glm_flashes.png" and "lightning" in png.parts
    assert str(png).startswith(str(tmp_path / "out" / "lightning"))
    with Image.open(png) as image:
        assert image.size == (320, 240)
    data = json.loads(pathlib.Path(report["data_json_path"]).read_text())
    assert len(data["flashes"]) == 5


def test_named_domain_label_and_array_form(glm_root, tmp_path):
    # Named domains resolve through the slug rule; the label is used as given.
    report = render(small(glm_root, tmp_path, domain="California", label=" my  label "))
    assert (report["domain"], report["domain_label"]) == ("california", " my  label ")
    west, east, south, north = report["bounds"]
    assert west < east and south < north and -125 < west < -113
    # The same request as an array of values in field order, trailing ones left off.
    array = ["california", None, " my  label ", str(glm_root / "glm"), str(tmp_path / "out"), 320, 240]
    again = json.loads(vorlant.render_glm_lightning_json(json.dumps(array)))
    assert (again["domain"], again["domain_label"], again["bounds"]) == ("california", " my  label ",
                                                                        report["bounds"])


def test_named_domain_with_bounds_is_custom_under_its_name(glm_root, tmp_path):
    report = render(small(glm_root, tmp_path, domain="North Texas", bounds=TEXAS, label=None,
                          high_speed_png=None, max_age_min=10))
    assert (report["domain"], report["domain_label"], report["bounds"]) == ("north_texas", "North Texas", TEXAS)
    assert "north_texas" in report["png_path"]


def test_empty_request_uses_every_default(glm_root, tmp_path, monkeypatch):
    # California at 1500 x 1300 below ./vorlant_outputs, files from VORLANT_GLM_DIR.
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("VORLANT_GLM_DIR", str(glm_root / "glm"))
    report = json.loads(vorlant.render_glm_lightning_json("{}"))
    assert (report["domain"], report["domain_label"]) == ("california", "California")
    assert report["data_dir"] == str(glm_root / "glm")
    assert report["png_path"].startswith("vorlant_outputs/lightning/")
    with Image.open(tmp_path / report["png_path"]) as image:
        assert image.size == (1500, 1300)
    # No fixture flash lies over California.
    assert (report["flash_count_total"], report["flash_count_in_domain"]) == (6, 0)
    assert json.loads((tmp_path / report["data_json_path"]).read_text())["flashes"] == []
    with_nulls = json.loads(vorlant.render_glm_lightning_json(json.dumps({k: None for k in [
        "domain", "bounds", "label", "data_dir", "out_dir", "width", "height", "max_age_min", "high_speed_png"]})))
    assert with_nulls["domain"] == "california" and with_nulls["png_path"].startswith("vorlant_outputs/")


TICKER = r"""
import json, sys, threading, time, vorlant
ticks, stop = [], threading.Event()
def tick():
    while not stop.is_set():
        ticks.append(time.monotonic())
        time.sleep(0.002)
threading.Thread(target=tick, daemon=True).start()
time.sleep(0.05)
start = time.monotonic()
vorlant.render_glm_lightning_json(sys.argv[1])
end = time.monotonic()
stop.set()
print(json.dumps({"seconds": end - start, "ticks": sum(start < t < end for t in ticks)}))
"""


def test_lock_released_while_reading_many_files(glm_root, tmp_path):
    many = tmp_path / "many"
    many.mkdir()
    sources = sorted((glm_root / "glm").iterdir())
    for i in range(300):
        src = sources[i % 2]
        shutil.copyfile(src, many / src.name.replace("_c2024123120021", f"_c{i:05d}2024123120021"))
    request = json.dumps({"data_dir": str(many), "out_dir": str(tmp_path / "out"), "bounds": TEXAS,
                          "width": 320, "height": 240})
    env = dict(os.environ)
    r = subprocess.run([sys.executable, "-c", TICKER, request], capture_output=True, text=True, env=env,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    result = json.loads(r.stdout)
    # A 2 ms ticker: with the lock held it would not tick at all during the call.
    assert result["ticks"] >= max(3, int(result["seconds"] / 0.002 * 0.1)), result


# --- The command ------------------------------------------------------------------

USAGE = (
    "USAGE:\n"
    "  vorlant render-lightning [--domain california] [--data-dir DIR] [--out-dir DIR]\n"
    "  vorlant render-lightning --bounds west,east,south,north [--label NAME]\n"
    "  vorlant render-lightning --request request.json\n"
    "\n"
    "Options include --width, --height, --max-age-min, and --high-speed-png.\n"
    "\n"
    "Default GLM data dir: VORLANT_GLM_DIR, KZB_GLM_DIR, or ~/flashyard/data/glm.\n")


def cli_ok(*args, cwd=None):
    r = run_cli(*args, cwd=cwd)
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("}\n")
    return json.loads(r.stdout)


def cli_fails(*args):
    r = run_cli(*args)
    assert (r.returncode, r.stdout) == (2, ""), r.stderr
    assert r.stderr.startswith("vorlant: ") and r.stderr.endswith("\n") and r.stderr.count("\n") == 1, r.stderr
    return r.stderr[len("vorlant: "):-1]


@pytest.mark.parametrize("word", ["render-lightning", "render-glm-lightning", "lightning"])
@pytest.mark.parametrize("help_args", [["--help"], ["-h"], ["--domain", "--help"], ["--bogus", "-h"]])
def test_usage(word, help_args):
    r = run_cli(word, *help_args)
    assert (r.returncode, r.stdout, r.stderr) == (0, USAGE, "")


def without_timing(report):
    return {k: v for k, v in report.items() if k != "timing"}


def test_command_options_fill_the_record(glm_root, tmp_path):
    data, out = str(glm_root / "glm"), str(tmp_path / "out")
    by_options = cli_ok("lightning", "--region", "ignored", "--domain", "North Texas", "--bounds", " -106, -93,25 ,37",
                        "--label", "Box", "--data-dir", data, "--out", "x", "--out-dir", out, "--width", "320",
                        "--height", "240", "--max-age-min", "12.5", "--high-speed-png")
    request = {"domain": "North Texas", "bounds": TEXAS, "label": "Box", "data_dir": data, "out_dir": out,
               "width": 320, "height": 240, "max_age_min": 12.5, "high_speed_png": True}
    assert without_timing(by_options) == without_timing(render(request))
    with Image.open(by_options["png_path"]) as image:
        assert image.size == (320, 240)
    # A record read whole replaces the options before it and ignores what follows.
    path = tmp_path / "request.json"
    path.write_text(json.dumps(request))
    by_file = cli_ok("render-lightning", "--width", "7", "--request", str(path), "--bogus")
    by_text = cli_ok("render-glm-lightning", "--request-json", json.dumps(request), "--width", "x")
    assert without_timing(by_file) == without_timing(by_text) == without_timing(by_options)


@pytest.mark.parametrize("args,message", [
    (["--bogus"], "unknown render-lightning option '--bogus'"),
    (["north_texas"], "unknown render-lightning option 'north_texas'"),
    (["--width"], "--width requires a value"),
    (["--out"], "--out requires a value"),
    (["--request-json"], "--request-json requires a value"),
    (["--width", "-1"], "invalid --width value '-1': invalid digit found in string"),
    (["--height", "4294967296"], "invalid --height value '4294967296': number too large to fit in target type"),
    (["--max-age-min", "ten"], "invalid --max-age-min value 'ten': invalid float literal"),
    (["--bounds", "1,,3,4"], "invalid --bounds component '': cannot parse float from empty string"),
    (["--bounds", "1,2,3"], "ValueError: bounds must be [west,east,south,north]"),
    (["--domain", "Atlantis"],
     "ValueError: unknown bounded domain 'Atlantis'; use vorlant list-domains or pass bounds=[west,east,south,north]"),
    (["--bounds", "1,2,3,4", "--data-dir", "/nonexistent/glm"], "RuntimeError: GLM data dir not found: "
        "/nonexistent/glm"),
    (["--request-json", '{"out": 1, "out_dir": 2}'],
     "invalid request JSON: invalid type: integer `1`, expected a string at line 1 column 9"),
    (["--request-json", '{"out": "a", "out_dir": "b"}'],
     "invalid request JSON: duplicate field `out_dir` at line 1 column 22"),
    (["--request", "/nonexistent/request.json"],
     "failed to read request file '/nonexistent/request.json': No such file or directory"),
])
def test_command_failures(args, message):
    for word in ["render-lightning", "lightning"]:
        assert cli_fails(word, *args) == message


def test_request_file_with_bad_record(tmp_path):
    path = tmp_path / "r.json"
    path.write_text('{"width": -1}')
    assert cli_fails("render-lightning", "--request", str(path)) == (
        f"invalid request JSON in '{path}': invalid value: integer `-1`, expected a whole number from 0 to 4294967295 "
            f"at line 1 column 12")
