"""Render-maps end to end on a loopback archive serving the real GFS file
(2011-01-10 12z f120): the plain document against a golden file reviewed
once, the images Pillow reads, the manifests, the cache on a second run, the
refusals of derived recipes in this build, the canvas sizes the renderer
refuses, the command line in a child process, and the lock released while
the call waits on the archive."""

import json
import os
import pathlib
import re

from PIL import Image

from conftest import GFS_PATH, run_cli, run_python

GOLDEN = pathlib.Path(__file__).parent / "golden" / "render_maps_plain.json"
RENDER = "import sys, vorlant; print(vorlant.render_maps_json(sys.argv[1]))"
DIRECT = ["2m_temperature", "500mb_height_winds", "mslp_10m_winds"]


def gfs_request(tmp_path, **extra):
    request = {"model": "gfs", "date": "20110110", "cycle": 12, "forecast_hour": 120, "source": "aws",
               "products": DIRECT + ["qpf_total"], "out_dir": str(tmp_path / "out"),
               "cache_dir": str(tmp_path / "cache"), "width": 640, "height": 480}
    request.update(extra)
    return request


def render(archive, request):
    r = run_python(RENDER, env=archive.env(), args=[json.dumps(request)], timeout=300)
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    doc = json.loads(r.stdout)
    # Keys in byte order in every object, pretty-printed as Python's json does.
    assert r.stdout == json.dumps(doc, indent=2, ensure_ascii=False, sort_keys=True) + "\n"
    return doc


def render_error(archive, request):
    r = run_python(RENDER, env=archive.env(), args=[json.dumps(request)], timeout=300)
    assert r.returncode != 0, r.stdout
    return r.stderr.strip().splitlines()[-1]


def normalised(value, tmp, key=""):
    """The document with what changes from run to run replaced: timings,
    the temporary root, the loopback port, and the images' own bytes (their
    sizes and hashes belong to the renderer's tests)."""
    if isinstance(value, dict):
        if key == "content_identity":
            return {k: "<image>" for k in value}
        return {k: normalised(v, tmp, k) for k, v in value.items()}
    if isinstance(value, list):
        return [normalised(v, tmp, key) for v in value]
    if isinstance(value, (int, float)) and not isinstance(value, bool) and (
            key.endswith("_ms") or key.endswith("_seconds") or key in ("efficiency",)):
        return "<time>"
    if isinstance(value, str):
        value = value.replace(str(tmp), "<tmp>")
        value = re.sub(r"http://127\.0\.0\.1:\d+", "<archive>", value)
    return value


def test_plain_document_images_and_cache(archive, tmp_path):
    request = gfs_request(tmp_path, domains=["conus", "europe"])
    doc = render(archive, request)
    got = normalised(doc, tmp_path)
    if os.environ.get("VORLANT_WRITE_GOLDEN"):
        GOLDEN.write_text(json.dumps(got, indent=2, sort_keys=True) + "\n")
    assert got == json.loads(GOLDEN.read_text())

    # Every image the lanes report exists, is a PNG of the asked size and
    # lies in its domain's directory; each manifest ends complete.
    for domain in doc["domains"]:
        slug = domain["domain"]["slug"]
        outputs = [r["output_path"] for r in domain["direct"]["recipes"]]
        outputs += [p["output_path"] for p in domain["windowed"]["products"]]
        assert len(outputs) == 4
        for path in outputs:
            assert pathlib.Path(path).parent == tmp_path / "out" / slug
            with Image.open(path) as image:
                assert (image.format, image.size) == ("PNG", (640, 480))
        manifest = json.loads(pathlib.Path(domain["publication_manifest_path"]).read_text())
        assert manifest["state"] == "complete"
        assert sorted(a["artifact_key"] for a in manifest["artifacts"]) == [
            "direct:2m_temperature", "direct:500mb_height_winds", "direct:mslp_10m_winds", "windowed:qpf_total"]
    fetched = len(archive.requests())
    assert fetched > 0

    # A second run of the same request finds every model file in the cache.
    again = render(archive, request)
    assert len(archive.requests()) == fetched + 0 or all(
        r["path"].endswith(".idx") for r in archive.requests()[fetched:])
    for domain in again["domains"]:
        for fetch in domain["direct"]["input_fetches"]:
            assert fetch["bytes_sha256"] in {f["bytes_sha256"] for d in doc["domains"]
                                             for f in d["direct"]["input_fetches"]}


def test_refusals_of_this_build(archive, tmp_path):
    cases = [
        # Light derived recipes: the hour is refused before anything is fetched.
        ({"products": ["2m_temperature", "vpd_2m"]},
         "RuntimeError: derived recipes cannot be rendered in this build: "
         "the derived map renderer is not available"),
        # Heavy recipes, alone or beside plain maps: refused before any run.
        ({"products": ["ecape"]}, "RuntimeError: heavy derived recipes cannot be rendered in this build: "
                                   "the derived batch renderer is not available"),
        ({"products": ["2m_temperature", "ecape"]}, "RuntimeError: heavy derived recipes cannot be rendered in "
                                                    "this build: the derived batch renderer is not available"),
    ]
    for extra, message in cases:
        assert render_error(archive, gfs_request(tmp_path, **extra)) == message, extra
    assert archive.requests() == []
    assert not (tmp_path / "out").exists()


def test_canvas_sizes_the_renderer_refuses(archive, tmp_path):
    for width, height in ((0, 480), (640, 100000)):
        message = render_error(archive, gfs_request(tmp_path, products=["2m_temperature"], width=width,
                                                    height=height))
        assert message.startswith("RuntimeError: "), message
        assert "canvas" in message, message


def test_render_maps_command(archive, tmp_path):
    usage = run_cli("render-maps", "--date", "x", "--help").stdout
    assert usage.splitlines()[:3] == [
        "USAGE:",
        "  vorlant render-maps --date YYYYMMDD [--model hrrr] [--cycle H] [--forecast-hour H] [--domain conus] "
        "[--product PRODUCT] [--out-dir DIR]",
        "  vorlant render-maps --request request.json"]
    assert usage.endswith("\n\nDefault cache: vorlant_outputs/cache, or VORLANT_CACHE_DIR when set.\n")
    assert run_cli("render-map", "-h").stdout == usage
    cases = [
        (["render-map", "--bogus"], "unknown render-maps option '--bogus'"),
        (["render-maps", "--width"], "--width requires a value"),
        (["render-maps"], "ValueError: render-maps request requires date_yyyymmdd"),
        (["render-maps", "--model", "gfs", "--date", "20110110", "--domain", "atlantis"],
         "ValueError: unsupported domain 'atlantis'"),
    ]
    for args, message in cases:
        r = run_cli(*args, env=archive.env(), cwd=tmp_path)
        assert (r.returncode, r.stdout, r.stderr) == (2, "", f"vorlant: {message}\n"), args

    # A request file and the same request as options give the same maps.
    request_file = tmp_path / "request.json"
    request = gfs_request(tmp_path, products=["2m_temperature"], domain="conus")
    request_file.write_text(json.dumps(request))
    r = run_cli("render-maps", "--request", str(request_file), env=archive.env())
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    by_file = json.loads(r.stdout)
    r = run_cli("render-map", "--model", "gfs", "--date", "20110110", "--cycle", "12", "--forecast-hour", "120",
                "--source", "aws", "--product", "2m_temperature", "--domain", "conus", "--out-dir",
                str(tmp_path / "out2"), "--cache-dir", str(tmp_path / "cache"), "--width", "640", "--height", "480",
                env=archive.env())
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    by_options = json.loads(r.stdout)
    for doc, out in ((by_file, "out"), (by_options, "out2")):
        (domain,) = doc["domains"]
        (recipe,) = domain["direct"]["recipes"]
        assert recipe["output_path"] == str(tmp_path / out / "conus" / pathlib.Path(recipe["output_path"]).name)
    assert normalised(by_file, tmp_path)["requested"] == normalised(by_options, tmp_path)["requested"]


TICKER = r"""
import json, sys, threading, time, vorlant
ticks, stop = [], threading.Event()
def tick():
    while not stop.is_set():
        ticks.append(time.monotonic())
        time.sleep(0.005)
threading.Thread(target=tick, daemon=True).start()
time.sleep(0.1)
start = time.monotonic()
vorlant.render_maps_json(sys.argv[1])
end = time.monotonic()
stop.set()
print(json.dumps({"seconds": end - start, "ticks": sum(start < t < end for t in ticks)}))
"""


def test_render_maps_releases_the_lock(archive, tmp_path):
    delay = 1.5
    archive.set_script({"/" + GFS_PATH + ".idx": [f"delay:{delay}"]})
    request = gfs_request(tmp_path, products=["2m_temperature"])
    r = run_python(TICKER, env=archive.env(), args=[json.dumps(request)], timeout=300)
    assert r.returncode == 0, r.stderr
    result = json.loads(r.stdout)
    assert result["seconds"] >= delay  # the call really waited on the server
    assert result["ticks"] >= 10, result
