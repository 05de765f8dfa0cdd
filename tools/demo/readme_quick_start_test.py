#!/usr/bin/python3
"""Runs the commands and snippets of README.md, as written, against the
loopback GFS archive, and checks what they leave behind.

readme_quick_start_test.py SOURCE_DIR BUILD_DIR

The blocks marked `<!-- quick-start -->` or `<!-- example -->` (a shell
block runs as it stands; a Python block marked `run=NAME` is saved as NAME
and run with /usr/bin/python3 NAME, as the guide says) are joined in their
order into one bash script, run with -e in a temporary directory that stands
for the repository root (its entries link to the source tree, `build` to
BUILD_DIR), with no VORLANT_* setting from the caller's environment.
"""

import hashlib
import json
import math
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

MARKER = re.compile(r"^<!-- (quick-start|example)(?: run=([\w.]+))? -->\n```(\w+)\n(.*?)^```$", re.M | re.S)


def script_of(readme):
    """The bash script of the marked blocks, and how many of each kind."""
    parts, kinds = [], {"quick-start": 0, "example": 0}
    for kind, run, lang, body in MARKER.findall(readme):
        kinds[kind] += 1
        if lang == "sh":
            assert not run, run
            parts.append(body)
        else:
            assert lang == "python" and run, (lang, run)
            parts.append(f"cat > {run} <<'README_BLOCK'\n{body}README_BLOCK\n/usr/bin/python3 {run}\n")
    return "\n".join(parts), kinds


def check_png(path, size=None):
    """A real image: decodes, has the size asked for, and is not one flat
    colour on any of its four channels' sum."""
    with Image.open(path) as im:
        im.load()
        assert im.format == "PNG", path
        if size:
            assert im.size == size, (path, im.size)
        pixels = np.asarray(im.convert("RGBA"))
    assert pixels.reshape(-1, 4).std(axis=0).sum() > 0, f"{path} is one flat colour"


def sha256(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def check_outputs(root, stdout):
    load = lambda name: json.loads((root / name).read_text())  # noqa: E731

    # One map from the command line, under the default output root.
    report = load("report.json")
    [conus] = report["domains"]
    assert conus["domain"]["slug"] == "conus" and report["out_dir"] == "vorlant_outputs/maps"
    assert conus["summary"]["output_paths"] == [
        "vorlant_outputs/maps/conus/vorlant_gfs_20110110_12z_f120_conus_500mb_height_winds.png"]
    assert conus["direct"]["blockers"] == []
    png = root / conus["summary"]["output_paths"][0]
    check_png(png, (1400, 1100))
    assert "vorlant_gfs_20110110_12z_f120_conus_500mb_height_winds.png" in stdout.split()  # the ls
    # The run's own manifest (the publication manifest beside it is the
    # latest run's: the Python snippet's, which draws into the same folder).
    assert (root / conus["publication_manifest_path"]).is_file()
    manifest = json.loads((root / conus["attempt_manifest_path"]).read_text())
    assert manifest["state"] == "complete" and manifest["detail"] is None
    [artifact] = manifest["artifacts"]
    assert artifact["state"] == "complete" and artifact["content_identity"]["sha256"] == sha256(png)
    assert list((root / "vorlant_outputs/cache/gfs/20110110/12z/f120").rglob("fetch_meta.json"))

    # The same from Python: two products over two domains, each printed.
    for slug in ("conus", "deu"):
        line = next(l for l in stdout.splitlines() if l.startswith(slug + " ["))
        paths = eval(line[len(slug) + 1:])  # the printed list
        assert sorted(pathlib.Path(p).name for p in paths) == sorted(
            f"vorlant_gfs_20110110_12z_f120_{slug}_{p}.png" for p in ("500mb_height_winds", "2m_temperature"))
        for p in paths:
            check_png(root / p)

    # Reading a report: the blocked product and the lines the guide quotes.
    assert "conus partial 1 artifact(s) blocked" in stdout
    assert ("  not drawn: direct:2m_dewpoint - missing GRIB message for filled selector dewpoint_2m_agl") in stdout
    # The blocked map and the blocked windowed map each end their command with 1.
    assert stdout.count("exit status 1\n") == 2, stdout
    [blocked] = load("blocked.json")["domains"]
    assert blocked["summary"]["output_count"] == 1
    check_png(root / blocked["summary"]["output_paths"][0])
    manifest = json.loads((root / blocked["publication_manifest_path"]).read_text())
    assert {a["artifact_key"]: a["state"] for a in manifest["artifacts"]} == {
        "direct:2m_dewpoint": "blocked", "direct:2m_temperature": "complete"}

    # Free bounds across the date line.
    [bering] = load("bering.json")["domains"]
    assert bering["domain"] == {"bounds": [160.0, -150.0, 40.0, 65.0], "slug": "custom"}
    check_png(root / bering["summary"]["output_paths"][0])

    # Direct, derived and windowed over three domains; the windowed map is
    # blocked for want of the earlier hours.
    families = load("families.json")["domains"]
    assert [d["domain"]["slug"] for d in families] == ["conus", "deu", "global"]
    for d in families:
        names = sorted(pathlib.Path(p).name.rsplit("_f120_", 1)[1] for p in d["summary"]["output_paths"])
        assert names == [f"{d['domain']['slug']}_{p}.png" for p in ("mslp_10m_winds", "sbcape", "srh_0_3km")], names
        for p in d["summary"]["output_paths"]:
            check_png(root / p)
        [blocker] = d["windowed"]["blockers"]
        assert blocker["reason"].startswith("precipitation over F000-F120: window F000-F114 is missing (hour 114 fetch failed")
        assert "404 Not Found" in blocker["reason"]

    prepared = load("prepared.json")
    assert prepared["ok"] and prepared["errors"] == []
    # The two maps of one file are one fetch, as render-maps makes it.
    assert [p["requested_product"] for p in prepared["prepared"]] == ["500mb_height_winds"]
    for p in prepared["prepared"]:
        assert (root / p["cache_path"]).stat().st_size == p["bytes"]

    [hour] = load("point.json")["hours"]
    assert hour["forecast_hour"] == 120 and hour["valid_time_utc"] == "2011-01-15T12:00:00Z"
    assert sorted(hour["values"]) == ["temperature_2m_c", "wind_speed_10m_ms"]
    assert all(math.isfinite(v) for v in hour["values"].values())

    # The point store's two samples, with values.
    samples = [l for l in stdout.splitlines() if l.startswith(("41.88 -87.63 {", "39.1 -94.58 {"))]
    assert len(samples) == 2 and "None" not in "".join(samples), samples

    assert "'levels': " in stdout and "'station_id': 'GFS 20S 22.5E'" in stdout
    check_png(root / "sounding.png", (2400, 1800))
    check_png(root / "wrf_t2m.png")


def check_sounding(root, build, env):
    """The README's model column starts at the ground: its page's surface
    parcel lifts what the light grid lifts at the same grid point. (Built from
    the isobaric levels alone, the column put that parcel on the first level
    above the ground: at 20S 22.5E an SB CAPE of 1293 J/kg beside the light
    grid's 3247.)"""
    sys.path.insert(0, str(root / "vorlant-sounding" / "tests"))
    import columns  # the sounding tests' ground columns, as the model lanes read the example file

    env = dict(env, PYTHONPATH=str(root / "build" / "python"))
    code = "import json, runpy; print(json.dumps(runpy.run_path('sounding.py')['column']))"
    run = subprocess.run(["/usr/bin/python3", "-c", code], cwd=root, env=env, capture_output=True, text=True,
                         check=True)
    column = json.loads(run.stdout.splitlines()[-1])
    meta = column["metadata"]
    lanes = columns.gfs_ground_column(meta["latitude_deg"], meta["longitude_deg"])
    # The ground of the grid point: its surface pressure and orography.
    assert column["pressure_hpa"][0] == lanes["pressure_hpa"][0], (column["pressure_hpa"][:2], lanes["pressure_hpa"][:2])
    assert column["height_m_msl"][0] == lanes["height_m_msl"][0]

    probe = build / "vorlant-sounding" / "vorlant_sounding_probe"
    (root / "readme_column.json").write_text(json.dumps(column))
    (root / "lanes_column.json").write_text(json.dumps(lanes))
    values = lambda cmd, name: json.loads(subprocess.run(  # noqa: E731
        [str(probe), cmd, str(root / name)], capture_output=True, text=True, check=True).stdout)
    page = values("page-values", "readme_column.json")["parcels"]["Surface"]["cape"]
    grid = values("grid-values", "lanes_column.json")["cape"]["sb"][0]
    # The page's Wobus adiabat against the light grid's integrated one, as
    # the page sweep allows (150 J/kg and 6 %); the README's 2 m dewpoint is
    # its relative humidity's, the grid's its specific humidity's.
    assert grid > 1000.0 and abs(page - grid) <= 150.0 + 0.06 * max(page, grid), (page, grid)
    print(f"README sounding: SB CAPE {page:.0f} J/kg on the page, {grid:.0f} J/kg on the light grid")


def alive(pid):
    """Whether the process still runs. One that has ended but waits for its
    parent to collect it (the archive's parent is init once the script that
    started it has gone, and init may be slow on a loaded machine) serves
    nothing any more."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return False
    return stat[stat.rindex(")") + 2] not in "ZX"


def main():
    source, build = (pathlib.Path(a).resolve() for a in sys.argv[1:3])
    readme = (source / "README.md").read_text()
    script, kinds = script_of(readme)
    assert kinds["quick-start"] >= 4 and kinds["example"] >= 6, kinds
    work = pathlib.Path(tempfile.mkdtemp(prefix="vorlant-readme-"))
    try:
        root = work / "checkout"
        root.mkdir()
        for entry in source.iterdir():
            if entry.name not in ("build", ".git"):
                (root / entry.name).symlink_to(entry)
        (root / "build").symlink_to(build)
        env = {k: v for k, v in os.environ.items() if not k.startswith("VORLANT_") and k != "PYTHONPATH"}
        # Whatever happens, the archive the script started ends with it.
        guard = 'trap \'[ -z "${GFS_ARCHIVE_PID:-}" ] || kill "$GFS_ARCHIVE_PID" 2>/dev/null || true\' EXIT\n'
        (work / "readme.sh").write_text(guard + script + 'echo "archive-pid=$GFS_ARCHIVE_PID"\n')
        run = subprocess.run(["bash", "-euo", "pipefail", str(work / "readme.sh")], cwd=root, env=env,
                             capture_output=True, text=True, timeout=900)
        sys.stdout.write(run.stdout)
        if run.returncode != 0:
            sys.stderr.write(run.stderr)
            raise SystemExit(f"the README's commands failed with exit code {run.returncode}")
        check_outputs(root, run.stdout)
        check_sounding(root, build, env)
        # The guide's last command stopped the archive.
        pid = int(re.search(r"^archive-pid=(\d+)$", run.stdout, re.M).group(1))
        deadline = time.monotonic() + 120
        while alive(pid):
            assert time.monotonic() < deadline, f"the archive (process {pid}) still serves"
            time.sleep(0.1)
        print(f"README: {kinds['quick-start']} quick-start and {kinds['example']} example blocks ran and checked")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
