"""Render-maps end to end on a loopback archive serving the real GFS file
(2011-01-10 12z f120): the plain, mixed and heavy-only documents against
golden files reviewed once, the images Pillow reads, the manifests, the cache
on a second run, the canvas sizes the renderer refuses, the command line in
a child process, and the lock released while the call waits on the archive."""

import json
import os
import pathlib
import re
import resource
import subprocess
import sys

import pytest
from PIL import Image

from conftest import (GFS_FILE, GFS_PATH, accumulation_hours, example_as_hour, needs_date, run_cli, run_python,
                      serve_gfs_hour)

GOLDEN = pathlib.Path(__file__).parent / "golden" / "render_maps_plain.json"
MIXED_GOLDEN = GOLDEN.with_name("render_maps_mixed.json")
HEAVY_GOLDEN = GOLDEN.with_name("render_maps_heavy_derived.json")
RENDER = "import sys, vorlant; print(vorlant.render_maps_json(sys.argv[1]))"
SCRIPT = os.environ.get("VORLANT_SCRIPT")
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
            "_ms" in key or key.endswith("_seconds") or key in ("efficiency",)):
        return "<time>"
    if isinstance(value, str):
        value = value.replace(str(tmp), "<tmp>")
        value = re.sub(r"http://127\.0\.0\.1:\d+", "<archive>", value)
        value = re.sub(r"manifest\.[0-9a-f]{16}\.json$", "manifest.<attempt>.json", value)
    return value


def test_plain_document_images_and_cache(archive, tmp_path):
    request = gfs_request(tmp_path, domains=["conus", "fra"])
    doc = render(archive, request)
    got = normalised(doc, tmp_path)
    if os.environ.get("VORLANT_WRITE_GOLDEN"):
        GOLDEN.write_text(json.dumps(got, indent=2, sort_keys=True) + "\n")
    assert got == json.loads(GOLDEN.read_text())

    # Every image the direct lane reports exists, is a PNG of the asked size
    # and lies in its domain's directory. The archive holds hour 120 only (the
    # 114-120 h bucket), so qpf_total (0-120 h) is blocked naming the window
    # before it, and each
    # manifest ends partial with that one artifact blocked.
    for domain in doc["domains"]:
        slug = domain["domain"]["slug"]
        outputs = [r["output_path"] for r in domain["direct"]["recipes"]]
        assert [pathlib.Path(p).name for p in outputs] == [
            f"vorlant_gfs_20110110_12z_f120_{slug}_{r}.png" for r in DIRECT]
        for path in outputs:
            assert pathlib.Path(path).parent == tmp_path / "out" / slug
            with Image.open(path) as image:
                assert (image.format, image.size) == ("PNG", (640, 480))
        (blocker,) = domain["windowed"]["blockers"]
        assert blocker["reason"].startswith("precipitation over F000-F120: window F000-F114 is missing (hour 114 fetch failed:") and "404" in blocker["reason"]
        manifest = json.loads(pathlib.Path(domain["publication_manifest_path"]).read_text())
        assert manifest["state"] == "partial"
        assert [(a["artifact_key"], a["state"]) for a in manifest["artifacts"]] == [
            ("direct:2m_temperature", "complete"), ("direct:500mb_height_winds", "complete"),
            ("direct:mslp_10m_winds", "complete"), ("windowed:qpf_total", "blocked")]
    assert [d["domain"]["slug"] for d in doc["domains"]] == ["conus", "fra"]
    first_run = len(archive.requests())
    assert first_run > 0

    # A second run of the same request reads the model file from the cache:
    # no GET of the forecast file's bytes, the same input identity.
    again = render(archive, request)
    later = [r for r in archive.requests()[first_run:] if r["p"] == "/" + GFS_PATH]
    assert later == []
    for before, after in zip(doc["domains"], again["domains"]):
        (fetch,) = after["direct"]["fetches"]
        assert fetch["fetch_cache_hit"] is True
        assert fetch["input_fetch"] == before["direct"]["fetches"][0]["input_fetch"]


def test_a_total_qpf_title_names_its_window(archive, tmp_path):
    # Before, the example's 114-120 h accumulation at F120 was titled "Total
    # QPF", as a total from the run's start; as hour 6 of its run (0-6 h) it
    # is one.
    first, last = accumulation_hours(GFS_FILE.read_bytes())
    assert (first, last) == (114, 120)
    doc = render(archive, gfs_request(tmp_path, products=["total_qpf"]))
    (drawn,) = doc["domains"][0]["direct"]["recipes"]
    assert drawn["title"] == f"{last - first}-h QPF F{first:03}-F{last:03}"

    six = example_as_hour(6, lambda lat, lon: lat * 0 + 5.0)
    assert accumulation_hours(six) == (0, 6)
    server = serve_gfs_hour(tmp_path / "six", 6, six)
    try:
        doc = render(server, gfs_request(tmp_path / "six", products=["total_qpf"], forecast_hour=6))
    finally:
        server.close()
    (drawn,) = doc["domains"][0]["direct"]["recipes"]
    assert drawn["title"] == "Total QPF"


def test_light_derived_recipes_render_beside_the_direct_maps(archive, tmp_path):
    # The derived lane runs on the same hour: its maps are drawn from the GFS
    # file and its report sits in the domain's entry beside the direct one.
    doc = render(archive, gfs_request(tmp_path, products=["2m_temperature", "sbcape", "srh_0_3km"]))
    (domain,) = doc["domains"]
    derived = domain["derived"]
    assert "model" not in derived
    drawn = {r["recipe_slug"]: r for r in derived["recipes"]}
    assert sorted(drawn) == ["sbcape", "srh_0_3km"], derived
    for recipe in drawn.values():
        with Image.open(recipe["output_path"]) as image:
            assert (image.format, image.size) == ("PNG", (640, 480))
    manifest = json.loads(pathlib.Path(domain["publication_manifest_path"]).read_text())
    states = dict((a["artifact_key"], a["state"]) for a in manifest["artifacts"])
    assert states["derived:sbcape"] == "complete" and states["derived:srh_0_3km"] == "complete", states


def heavy_images(domain, slug, recipes, tmp_path):
    """The heavy batch of one domain drew every recipe as a PNG of the asked
    size in the domain's directory, under the map names of the run."""
    heavy = domain["heavy_derived"]
    assert [r["recipe_slug"] for r in heavy["recipes"]] == recipes
    for recipe in heavy["recipes"]:
        path = pathlib.Path(recipe["output_path"])
        assert path == tmp_path / "out" / slug / f"vorlant_gfs_20110110_12z_f120_{slug}_{recipe['recipe_slug']}.png"
        with Image.open(path) as image:
            assert (image.format, image.size) == ("PNG", (640, 480))


def test_mixed_document_on_the_real_services(archive, tmp_path):
    """Direct, light derived and heavy recipes in one call: the hour's maps
    first, then one derived batch per domain held to the hour's run, merged
    into the mixed document (golden file reviewed once)."""
    heavy = ["sbecape", "ecape_stp"]
    request = gfs_request(tmp_path, products=["2m_temperature", "sbcape"] + heavy, domains=["conus", "fra"])
    doc = render(archive, request)
    got = normalised(doc, tmp_path)
    if os.environ.get("VORLANT_WRITE_GOLDEN"):
        MIXED_GOLDEN.write_text(json.dumps(got, indent=2, sort_keys=True) + "\n")
    assert got == json.loads(MIXED_GOLDEN.read_text())

    summary = doc["heavy_derived"]
    assert (summary["domain_count"], summary["output_count"], summary["blocker_count"]) == (2, 4, 0)
    for i, (domain, slug) in enumerate(zip(doc["domains"], ["conus", "fra"])):
        assert domain["domain"]["slug"] == slug
        heavy_images(domain, slug, heavy, tmp_path)
        # The heavy route's report names its model, the lane's does not; the
        # summary lists the same reports in run order.
        assert domain["heavy_derived"]["model"] == "Gfs" and "model" not in domain["derived"]
        assert summary["domains"][i] == domain["heavy_derived"]
        assert [r["recipe_slug"] for r in domain["derived"]["recipes"]] == ["sbcape"]
        assert [r["recipe_slug"] for r in domain["direct"]["recipes"]] == ["2m_temperature"]


def test_heavy_only_document_latest_run_and_cache(archive, tmp_path):
    """Heavy recipes alone and no cycle: the first domain's batch finds the
    run (the archive holds 12z only), the second is held to it; a second
    call reads the model file from the cache."""
    heavy = ["sbecape", "mlecin", "ecape_stp"]
    request = gfs_request(tmp_path, products=heavy, domains=["conus", "fra"])
    del request["cycle"]
    doc = render(archive, request)
    got = normalised(doc, tmp_path)
    if os.environ.get("VORLANT_WRITE_GOLDEN"):
        HEAVY_GOLDEN.write_text(json.dumps(got, indent=2, sort_keys=True) + "\n")
    assert got == json.loads(HEAVY_GOLDEN.read_text())

    assert (doc["run_kind"], doc["cycle_utc"]) == ("render_maps_heavy_derived", 12)
    for domain, slug in zip(doc["domains"], ["conus", "fra"]):
        heavy_images(domain, slug, heavy, tmp_path)
        assert domain["derived"] == domain["heavy_derived"]
        assert (domain["heavy_derived"]["date_yyyymmdd"], domain["heavy_derived"]["cycle_utc"]) == ("20110110", 12)
    first_run = len(archive.requests())
    assert any(r["p"] == "/" + GFS_PATH for r in archive.requests())

    again = render(archive, request)
    assert [r for r in archive.requests()[first_run:] if r["p"] == "/" + GFS_PATH] == []
    for before, after in zip(doc["domains"], again["domains"]):
        fetch = after["heavy_derived"]["shared_timing"]["fetch_decode"]
        assert fetch["fetch_surface_cache_hit"] and fetch["fetch_pressure_cache_hit"], fetch
        assert after["heavy_derived"]["input_fetches"] == before["heavy_derived"]["input_fetches"]


def test_canvas_sizes_the_renderer_refuses(archive, tmp_path):
    """Sizes the resolution passes on unchanged end in the renderer's canvas
    check before any canvas is allocated (a 10^10-pixel one would be 40 GB);
    the map is blocked with the renderer's text and the report is written."""
    for width, height in ((0, 480), (640, 0), (100000, 100000)):
        doc = render(archive, gfs_request(tmp_path, products=["2m_temperature"], width=width, height=height))
        (domain,) = doc["domains"]
        assert domain["direct"]["recipes"] == []
        assert [(b["recipe_slug"], b["reason"]) for b in domain["direct"]["blockers"]] == [
            ("2m_temperature", f"failed rendering recipe '2m_temperature': invalid render canvas {width}x{height} "
                               "at supersample 1: the drawn canvas must have 1 to 134217728 pixels")]
    assert not list((tmp_path / "out").glob("*/*.png"))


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
        (["render-maps"], f"ValueError: {needs_date('render-maps')}"),
        (["render-maps", "--model", "gfs", "--date", "20110110", "--domain", "atlantis"],
         "ValueError: unknown bounded domain 'atlantis'; use vorlant list-domains or pass "
         "bounds=[west,east,south,north]"),
    ]
    for args, message in cases:
        r = run_cli(*args, env=archive.env(), cwd=tmp_path)
        assert (r.returncode, r.stdout, r.stderr) == (2, "", f"vorlant: {message}\n"), args

    # A request file and the same request as options give the same maps.
    request_file = tmp_path / "request.json"
    request = gfs_request(tmp_path, products=["2m_temperature"], domain="conus")
    request_file.write_text(json.dumps(request))
    # (stderr carries the fetch's progress lines)
    r = run_cli("render-maps", "--request", str(request_file), env=archive.env())
    assert r.returncode == 0, r.stderr
    by_file = json.loads(r.stdout)
    r = run_cli("render-map", "--model", "gfs", "--date", "20110110", "--cycle", "12", "--forecast-hour", "120",
                "--source", "aws", "--product", "2m_temperature", "--domain", "conus", "--out-dir",
                str(tmp_path / "out2"), "--cache-dir", str(tmp_path / "cache"), "--width", "640", "--height", "480",
                env=archive.env())
    assert r.returncode == 0, r.stderr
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


HOUR_DOMAINS = ["conus", "global", "fra", "deu", "esp", "gbr", "bra", "aus", "can", "ind"]
HOUR_PRODUCTS = ["2m_temperature", "500mb_height_winds", "mslp_10m_winds", "850mb_rh_height_winds", "sbcape",
                 "theta_e_2m_10m_winds"]


# (thread stack size, caller, tries): the module with the stacks of the
# default `ulimit -s`, three tries; 128 MiB stacks through the module and
# through the command, one try each.
@pytest.mark.parametrize("stack, caller, tries", [(None, "module", 3), (128 << 20, "module", 1),
                                                  (128 << 20, "command", 1)])
def test_a_warm_ten_domain_hour_under_a_two_gib_address_space(archive, tmp_path, stack, caller, tries):
    """Ten domains on eight domain jobs in a process limited to 2 GiB of
    address space (ulimit -v), the cache warm, on at most eight CPUs: every
    map is drawn, every try. Before, glibc's default of eight malloc arenas
    per processor (each reserving 64 MiB heaps) left too little room: maps
    and lane threads failed with std::bad_alloc or no thread, the whole call
    failed without a report, or the process aborted while starting a
    thread. Threads are now fitted to the address space, each with its
    stack and, while the arenas are not capped (the module, unless asked),
    the arena heap it may reserve; the command caps the arenas, fitted to
    the processors and what the stacks leave of the limit. With 128 MiB
    stacks (ulimit -s), before, the stacks took the room: oneTBB ended the
    process, or some maps failed with std::bad_alloc."""
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer's shadow memory takes more address space than the limit")
    request = gfs_request(tmp_path, products=HOUR_PRODUCTS, domains=HOUR_DOMAINS, domain_jobs=8)
    path = tmp_path / "request.json"
    path.write_text(json.dumps(request))
    cpus = sorted(os.sched_getaffinity(0))[:8]
    env = archive.env(PYTHONPATH=os.environ.get("PYTHONPATH", ""))
    for name in ("MALLOC_ARENA_MAX", "VORLANT_ALLOCATOR_POLICY"):
        env.pop(name, None)
    argv = ([sys.executable, "-c", "import sys, vorlant; print(vorlant.render_maps_json(open(sys.argv[1]).read()))",
             str(path)] if caller == "module" else [sys.executable, SCRIPT, "render-maps", "--request", str(path)])

    def run(limit):
        def confine():
            os.sched_setaffinity(0, cpus)
            if limit:
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
                if stack:
                    resource.setrlimit(resource.RLIMIT_STACK, (stack, stack))
        return subprocess.run(argv, capture_output=True, text=True, env=env, timeout=600, preexec_fn=confine)

    warm = run(None)
    assert warm.returncode == 0, warm.stderr
    want = sum(d["summary"]["output_count"] for d in json.loads(warm.stdout)["domains"])
    assert want == len(HOUR_DOMAINS) * len(HOUR_PRODUCTS)
    for attempt in range(tries):
        r = run(2 << 30)
        assert r.returncode == 0, (attempt, r.returncode, r.stderr[-2000:])
        doc = json.loads(r.stdout)
        assert [d["failure"] for d in doc["domains"]] == [None] * len(HOUR_DOMAINS), attempt
        assert sum(d["summary"]["output_count"] for d in doc["domains"]) == want, attempt


def test_long_map_names_are_written_and_a_private_map_stays_private(archive, tmp_path):
    """A free domain of a 175-character name: its map's file name (224
    bytes) is written, and the map already there with mode 0600 is replaced
    keeping that mode. Before, a name above about 216 bytes could not be
    written (its temporary sibling was too long; the error blamed the map)
    and a replaced file became 0644."""
    slug = "x" * 175
    name = f"vorlant_gfs_20110110_12z_f120_{slug}_2m_temperature.png"
    assert len(name) == 224
    target = tmp_path / "out" / slug / name
    target.parent.mkdir(parents=True)
    target.write_bytes(b"an earlier map")
    target.chmod(0o600)
    doc = render(archive, gfs_request(tmp_path, products=["2m_temperature"], domain=slug,
                                      bounds=[-20.0, 40.0, 30.0, 65.0]))
    (domain,) = doc["domains"]
    assert domain["failure"] is None
    assert domain["direct"]["blockers"] == []
    assert domain["summary"]["output_paths"] == [str(target)]
    with Image.open(target) as image:
        assert (image.format, image.size) == ("PNG", (640, 480))
    assert target.stat().st_mode & 0o777 == 0o600
    manifest = json.load(open(domain["publication_manifest_path"]))
    assert [(a["relative_path"], a["state"]) for a in manifest["artifacts"]] == [(name, "complete")]
    assert pathlib.Path(domain["attempt_manifest_path"]).is_file()
    assert not [p for p in target.parent.iterdir() if ".tmp-" in p.name]
