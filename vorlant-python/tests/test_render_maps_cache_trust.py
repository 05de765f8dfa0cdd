"""Render-maps against a damaged or foreign cache, end to end on a loopback
archive: whatever is done to the field loader's and decode-cache records of
an hour (a byte flipped in values or coordinates, another hour's record
copied or linked into place, a FIFO where a record should be), the maps of
the run equal those of an undisturbed run, and what was wrong is set aside.
A link planted at a map's path is replaced by the map, never written
through, and the temporaries a killed process left beside a map or a record
are removed by the next run that writes there.

The archive serves the GFS example at f120 and, at f117, the same messages
with every value changed (a forecast hour of its own), so that a record of
the other hour, if it were served, would change the maps."""

import json
import os
import pathlib
import shutil
import struct
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

from conftest import (FIXTURES, GFS_FILE, GFS_PATH, Archive, lane_blockers, lane_maps, mount_namespaces_available,
                      run_python)

RENDER = "import sys, vorlant; print(vorlant.render_maps_json(sys.argv[1]))"
# Two direct maps and one derived map drawn from the surface record, all
# through the field loader's decoded cache.
PRODUCTS = ["2m_temperature", "500mb_height_winds", "theta_e_2m_10m_winds"]
OTHER_HOUR = 117
POINTS = 144 * 73  # the 2.5-degree grid of the file
T2M = "temperature_2m_agl_f32.bin"  # the loaded 2 m temperature's file (32-bit values)
# The surface record's 2 m temperature (64-bit values on the record's one
# grid): its name ends with the hash of the record's wants.
T2M64 = "temperature_2m_f64_values_one_grid_"


def t2m64(loaded):
    """The record's 2 m temperature file in a loaded/ directory."""
    (path,) = [p for p in loaded.glob(f"{T2M64}*.bin") if ".corrupt-" not in p.name]
    return path
CONUS_POINT = (40.0, -100.0)  # a grid point inside the conus domain


def perturbed_hour(source, target, hour):
    """The messages of `source` at forecast hour `hour` with every value
    changed (repacked simply first: ecCodes cannot set values in complex
    packing); messages of a time range (accumulations) are left out."""
    import eccodes

    simple = pathlib.Path(str(target) + ".simple")
    subprocess.run(["grib_set", "-r", "-s", "packingType=grid_simple", str(source), str(simple)], check=True,
                   capture_output=True)
    with open(simple, "rb") as src, open(target, "wb") as out:
        while (h := eccodes.codes_grib_new_from_file(src)) is not None:
            try:
                if eccodes.codes_get(h, "productDefinitionTemplateNumber") == 0:
                    values = eccodes.codes_get_values(h)
                    eccodes.codes_set(h, "forecastTime", hour)
                    eccodes.codes_set_values(h, values * 1.03 + 3.0)
                    out.write(eccodes.codes_get_message(h))
            finally:
                eccodes.codes_release(h)
    simple.unlink()


@pytest.fixture(scope="module")
def two_hours_root(gfs_archive_root, tmp_path_factory):
    root = tmp_path_factory.mktemp("two_hours") / "archive"
    shutil.copytree(gfs_archive_root, root)
    target = root / GFS_PATH.replace("f120", f"f{OTHER_HOUR:03}")
    perturbed_hour(GFS_FILE, target, OTHER_HOUR)
    idx = subprocess.run([sys.executable, str(FIXTURES / "make_idx.py"), str(target)], check=True, capture_output=True,
                         text=True).stdout
    pathlib.Path(str(target) + ".idx").write_text(idx)
    return root


def render(archive, cache, out, hour=120):
    request = {"model": "gfs", "date": "20110110", "cycle": 12, "forecast_hour": hour, "source": "aws",
               "products": PRODUCTS, "domains": ["conus"], "out_dir": str(out), "cache_dir": str(cache),
               "width": 640, "height": 480}
    r = run_python(RENDER, env=archive.env(), args=[json.dumps(request)], timeout=300)
    assert r.returncode == 0, r.stderr
    (domain,) = json.loads(r.stdout)["domains"]
    drawn = {}
    for lane in ("direct", "derived"):
        report = domain[lane] or {}
        assert not report.get("blockers"), report.get("blockers")
        for recipe in report.get("recipes", []):
            with Image.open(recipe["output_path"]) as image:
                drawn[recipe["recipe_slug"]] = np.asarray(image.convert("RGBA"))
    assert sorted(drawn) == sorted(PRODUCTS)
    return drawn


def hour_dir(cache, hour):
    (found,) = (cache / "gfs/20110110/12z" / f"f{hour:03}").glob("pgrb2_0p25/aws/*")
    return found


def lists(data, count, width):
    """The offsets of the successive lists of `count` elements of `width`
    bytes in a record (found by their u64 counts, each searched for after
    the one before)."""
    key, at = struct.pack("<Q", count), 0
    while (at := data.find(key, at)) >= 0:
        yield at + 8
        at += 8 + count * width


def conus_index(grid_or_surface, width):
    """The index of the grid point nearest CONUS_POINT, from the latitudes
    and longitudes (the first two lists of a grid or surface record)."""
    data = grid_or_surface.read_bytes()
    lat_at, lon_at = list(lists(data, POINTS, width))[:2]
    kind = "<f4" if width == 4 else "<f8"
    lat = np.frombuffer(data, kind, POINTS, lat_at)
    lon = np.frombuffer(data, kind, POINTS, lon_at)
    return int(np.argmin((lat - CONUS_POINT[0]) ** 2 + (lon - CONUS_POINT[1]) ** 2))


def flip_exponent(path, list_number, index, width):
    """Flips a bit in the exponent byte of element `index` of the record's
    list `list_number` (0 first): the value there becomes another number."""
    data = bytearray(path.read_bytes())
    at = list(lists(bytes(data), POINTS, width))[list_number] + index * width + width - 1
    data[at] ^= 0x40
    path.write_bytes(bytes(data))


def set_aside(directory, name, tag):
    return [p.name for p in directory.iterdir() if p.name.startswith(f"{name}.corrupt-{tag}-")]


def same_maps(got, want):
    for slug, pixels in want.items():
        assert got[slug].shape == pixels.shape, slug
        assert np.array_equal(got[slug], pixels), f"{slug}: {int((got[slug] != pixels).any(axis=-1).sum())} pixels differ"


@pytest.fixture(scope="module")
def warm(two_hours_root, tmp_path_factory):
    """The maps of an undisturbed run, and a cache warm with both hours."""
    work = tmp_path_factory.mktemp("warm")
    server = Archive(two_hours_root, work)
    try:
        undisturbed = render(server, work / "clean", work / "clean_out")
        cache = work / "cache"
        other = render(server, cache, work / "other_out", OTHER_HOUR)
        # The other hour's records, if served, would change the maps.
        assert not np.array_equal(other["2m_temperature"], undisturbed["2m_temperature"])
        assert not np.array_equal(other["theta_e_2m_10m_winds"], undisturbed["theta_e_2m_10m_winds"])
        same_maps(render(server, cache, work / "warm_out"), undisturbed)
    finally:
        server.close()
    return cache, undisturbed


def flipped_values(here, there, out):
    (grid,) = (here / "loaded/grids").glob("*.bin")
    flip_exponent(here / "loaded" / T2M, 0, conus_index(grid, 4), 4)
    flip_exponent(t2m64(here / "loaded"), 0, conus_index(grid, 4), 8)


def flipped_coordinates(here, there, out):
    (grid,) = (here / "loaded/grids").glob("*.bin")
    flip_exponent(grid, 0, conus_index(grid, 4), 4)  # a latitude


def copies(here, there, out):
    for record in list((there / "loaded").rglob("*.bin")) + list((there / "decoded").glob("*.bin")):
        shutil.copyfile(record, here / record.relative_to(there))


def links(here, there, out):
    for record in list((there / "loaded").glob("*.bin")) + list((there / "decoded").glob("*.bin")):
        (here / record.relative_to(there)).unlink()
        (here / record.relative_to(there)).symlink_to(record)


def fifo(here, there, out):
    record = t2m64(here / "loaded")
    record.unlink()
    os.mkfifo(record)


def older_versions(here, there, out):
    """The records relabelled as of the versions before every lane chose its
    messages alike (fields of version 5)."""
    for record, version in ((t2m64(here / "loaded"), 5), (here / "loaded" / T2M, 5)):
        data = bytearray(record.read_bytes())
        data[0:4] = struct.pack("<I", version)
        record.write_bytes(bytes(data))


def link_at_a_map(here, there, out):
    """A link at a map's path, to a file outside the output directory."""
    (out / "conus").mkdir(parents=True)
    (out / "conus" / "vorlant_gfs_20110110_12z_f120_conus_2m_temperature.png").symlink_to(out.parent / "outside.png")


# What is done to the warm cache (or the output directory) before the run,
# and the files then set aside ((directory below the hour, name, reason)).
# Before, each record disturbed was served and drew another map (the FIFO
# failed every run with "Invalid argument"), and the map was written through
# the link over the file outside.
CASES = {
    "a byte of values flipped": (flipped_values,
                                 [("loaded", T2M, "loaded_want_attestation_mismatch"),
                                  ("loaded", T2M64, "loaded_want_attestation_mismatch")]),
    "a byte of coordinates flipped": (flipped_coordinates,
                                      [("loaded/grids", "*", "loaded_grid_attestation_mismatch")]),
    "another hour's records copied": (copies, [("loaded", T2M, "loaded_want_source_mismatch"),
                                               ("loaded", T2M64, "loaded_want_source_mismatch")]),
    "links to another hour's records": (links, [("loaded", T2M, "loaded_want_read_error"),
                                                ("loaded", T2M64, "loaded_want_read_error")]),
    "a FIFO for a record": (fifo, [("loaded", T2M64, "loaded_want_read_error")]),
    # A record made before may hold a message the one chooser sets aside.
    "records of the versions before": (older_versions,
                                       [("loaded", T2M, "loaded_want_schema_mismatch"),
                                        ("loaded", T2M64, "loaded_want_schema_mismatch")]),
    "a link at a map's path": (link_at_a_map, []),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_damaged_or_foreign_cache_never_changes_a_map(two_hours_root, warm, tmp_path, case):
    disturb, aside = CASES[case]
    cache, undisturbed = warm
    shutil.copytree(cache, tmp_path / "cache", symlinks=True)
    here, there, out = hour_dir(tmp_path / "cache", 120), hour_dir(tmp_path / "cache", OTHER_HOUR), tmp_path / "out"
    outside = tmp_path / "outside.png"
    outside.write_bytes(b"not a map of this run")
    disturb(here, there, out)
    server = Archive(two_hours_root, tmp_path)
    try:
        same_maps(render(server, tmp_path / "cache", out), undisturbed)
    finally:
        server.close()
    for directory, name, reason in aside:
        # A name ending in "_" is the start of one (the record's hash follows).
        assert any(p.name.startswith(f"{name}.corrupt-{reason}-") or (name == "*" and f".corrupt-{reason}-" in p.name)
                   or (name.endswith("_") and p.name.startswith(name) and f".bin.corrupt-{reason}-" in p.name)
                   for p in (here / directory).iterdir()), (directory, name, reason)
    assert outside.read_bytes() == b"not a map of this run"
    for png in (out / "conus").glob("*.png"):
        assert not png.is_symlink() and png.is_file()


def request_text(cache, out):
    return json.dumps({"model": "gfs", "date": "20110110", "cycle": 12, "forecast_hour": 120, "source": "aws",
                       "products": PRODUCTS, "domains": ["conus"], "out_dir": str(out), "cache_dir": str(cache),
                       "width": 640, "height": 480})


def two_runs(archive, work, cache, first, between, limit_files=None):
    """Two runs on one cache: `first` (shell commands, run in a mount
    namespace of their own when there are any) prepares the cache before the
    first run, `between` changes it before the second; with `limit_files`
    the first run has that many file descriptors. Both reports."""
    env = archive.env()
    env["PYTHONPATH"] = os.environ.get("PYTHONPATH", "")
    limit = f"prlimit --nofile={limit_files}:{limit_files} " if limit_files else ""
    script = f"""set -e
{first}
{limit}"$0" -c "$1" "$2" > {work}/r1.json 2> {work}/e1.txt
{between}
"$0" -c "$1" "$3" > {work}/r2.json 2> {work}/e2.txt
"""
    namespace = ["unshare", "-rm"] if first or between else []
    r = subprocess.run(namespace + ["sh", "-c", script, sys.executable, RENDER, request_text(cache, work / "out1"),
                                    request_text(cache, work / "out2")],
                       env=env, capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, (r.stdout, r.stderr, (work / "e1.txt").read_text(), (work / "e2.txt").read_text())
    reports = []
    for name in ("r1.json", "r2.json"):
        (domain,) = json.loads((work / name).read_text())["domains"]
        reports.append(domain)
    return reports


def mounts(cache, options):
    return f"mkdir -p {cache}\nmount -t tmpfs -o {options} tmpfs {cache}"


# What the first run meets, the shell commands that make it and mend it (or
# the number of file descriptors it may have), and the system's error that
# the run must name: every map is drawn as in an undisturbed run, or blocked
# with one reason naming the cache's file and that error. Before, the
# direct maps got a second blocker, "missing GRIB message(s) for filled
# selector ...", which their manifest showed as the cause; a process out of
# descriptors was logged as "Couldn't connect to server".
def unwritable_cases(cache, warm_cache):
    return {
        "a read-only cache, empty": (mounts(cache, "size=64m") + f"\nmount -o remount,ro {cache}",
                                     f"mount -o remount,rw {cache}", None, "Read-only file system"),
        "a read-only cache that holds the hour": (
            mounts(cache, "size=256m") + f"\ncp -a {warm_cache}/. {cache}/\nmount -o remount,ro {cache}",
            f"mount -o remount,rw {cache}", None, "Read-only file system"),
        # Room for the fetched messages, not for the decoded records.
        "a file system that fills up": (mounts(cache, "size=600k"), f"mount -o remount,size=64m {cache}", None,
                                        "No space left on device"),
        "a full file system": (mounts(cache, "size=32k"), f"mount -o remount,size=64m {cache}", None,
                               "No space left on device"),
        # Enough descriptors for the interpreter to start (it needs five),
        # none left for a connection once the cache's files are open (from
        # eight on, some connections get through).
        "no file descriptor left": ("", "", 6, "Too many open files"),
    }


@pytest.mark.parametrize("case", ["a read-only cache, empty", "a read-only cache that holds the hour",
                                  "a file system that fills up", "a full file system", "no file descriptor left"])
def test_a_cache_that_cannot_be_written(two_hours_root, warm, tmp_path, case):
    warm_cache, undisturbed = warm
    cache = tmp_path / "cache"
    first, between, limit, why = unwritable_cases(cache, warm_cache)[case]
    if (first or between) and not mount_namespaces_available():
        pytest.skip("no user and mount namespaces here (unshare -rm)")
    server = Archive(two_hours_root, tmp_path)
    try:
        disturbed, mended = two_runs(server, tmp_path, cache, first, between, limit)
    finally:
        server.close()
    reasons = lane_blockers(disturbed)
    if reasons:
        assert sorted(reasons) == sorted(PRODUCTS), reasons
        for slug, texts in reasons.items():
            assert len(texts) == 1 and why in texts[0], (slug, texts)
            if limit is None:
                assert str(cache) in texts[0], (slug, texts)
        assert lane_maps(disturbed) == {}
        manifest = json.loads(pathlib.Path(disturbed["publication_manifest_path"]).read_text())
        assert all(why in a["detail"] for a in manifest["artifacts"]), manifest["artifacts"]
    else:
        same_maps(lane_maps(disturbed), undisturbed)
    if limit is not None:
        # The limit bit, and each connection it failed says why.
        failed = [line for line in (tmp_path / "e1.txt").read_text().splitlines() if "connect" in line]
        assert failed and all(f"({why})" in line for line in failed), failed
    # Whatever the first run left is never used wrongly: once the cache can
    # be written, the maps are the undisturbed ones.
    assert lane_blockers(mended) == {}
    same_maps(lane_maps(mended), undisturbed)


def test_temporaries_a_killed_process_left_are_swept(archive, tmp_path):
    # A process killed while it wrote a map and a decoded-cache record leaves
    # their temporaries and neither file. The next run, which writes both
    # again, removes the temporaries of processes that are gone and only
    # those: a live process's stays. Before, nothing ever removed them.
    cache, out = tmp_path / "cache", tmp_path / "out"
    first = render(archive, cache, out)
    (record,) = cache.rglob(f"{T2M64}*.bin")
    decoded = record.parent
    image = out / "conus" / "vorlant_gfs_20110110_12z_f120_conus_theta_e_2m_10m_winds.png"
    assert record.is_file() and image.is_file()
    record.unlink()
    image.unlink()
    dead = subprocess.Popen(["true"])  # a process that is gone once waited for
    dead.wait()
    hour_ago = os.path.getmtime(tmp_path) - 3600
    left = [decoded / f".{record.name}.tmp-{dead.pid}-1294660800000000000-4",
            out / "conus" / f".{image.name}.tmp-{dead.pid}-1294660800000000000-7"]
    alive = out / "conus" / f".{image.name}.tmp-{os.getpid()}-1294660800000000000-8"
    for path in left + [alive]:
        path.write_bytes(b"half written")
        os.utime(path, (hour_ago, hour_ago))
    again = render(archive, cache, out)
    assert record.is_file() and image.is_file()
    assert [p for p in left if p.exists()] == []
    assert alive.exists()
    for slug, pixels in first.items():
        assert np.array_equal(again[slug], pixels), slug
