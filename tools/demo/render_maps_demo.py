#!/usr/bin/python3
"""The main part of `make demo`: one model hour through render-maps, offline.

A loopback archive (gfs_archive.py: the download tests' file server, bound
to 127.0.0.1) serves Debian's python-grib-doc GFS example (2011-01-10 12z
f120) where the catalogue looks for the 0.25-degree product of that hour,
with an inventory written from ecCodes offsets; the grid comes from the
messages. The command
line `vorlant render-maps --request` then fetches through the real fetch path
and draws the maps the file feeds over a region, the globe, a country and
free bounds; a second run shows what came from the cache.

render_maps_demo.py BUILD_DIR [--jobs N] [--quiet]
"""

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

from gfs_archive import make_archive, start_archive

# The direct maps of gfs that this 2.5-degree file feeds: the others (dew
# point, clouds, precipitation type, vorticity, ...) have no message in it
# and would only be reported blocked.
PRODUCTS = [
    "200mb_height_winds", "250mb_height_winds", "300mb_height_winds", "500mb_height_winds", "700mb_height_winds",
    "850mb_height_winds", "200mb_temperature_height_winds", "250mb_temperature_height_winds",
    "300mb_temperature_height_winds", "500mb_temperature_height_winds", "700mb_temperature_height_winds",
    "850mb_temperature_height_winds", "200mb_rh_height_winds", "300mb_rh_height_winds", "500mb_rh_height_winds",
    "700mb_rh_height_winds", "850mb_rh_height_winds", "2m_temperature", "2m_temperature_10m_winds",
    "2m_relative_humidity", "2m_relative_humidity_10m_winds", "mslp_10m_winds", "10m_wind_gusts", "total_qpf",
]
# Light derived maps the file feeds (from its surface and pressure fields,
# or the model's own CAPE): thirty products in all.
DERIVED = ["sbcape", "mlcape", "srh_0_3km", "stp_fixed", "theta_e_2m_10m_winds", "lapse_rate_700_500"]
# deu rather than fra: a country's box holds all its outline, and fra's reaches French Guiana.
DOMAINS = ["conus", "global", "deu"]
BOUNDS = [-20.0, 40.0, 30.0, 65.0]


def supported(products, vorlant_cli, env):
    """The products of the list that this build offers for gfs, in the
    capabilities' order (direct maps, then light derived ones)."""
    caps = json.loads(subprocess.run([vorlant_cli, "capabilities"], check=True, capture_output=True, text=True,
                                     env=env).stdout)
    gfs = next(m for m in caps["models"] if m["id"] == "gfs")
    offered = gfs["direct_recipes"] + gfs["light_derived_recipes"]
    return [p for p in offered if products is None or p in products]


def lane_maps(domain):
    """The PNGs and blockers of a domain's direct and derived lanes."""
    lanes = [domain[lane] or {} for lane in ("direct", "derived")]
    return ([r["output_path"] for lane in lanes for r in lane.get("recipes", [])],
            sum(len(lane.get("blockers", [])) for lane in lanes))


def run(vorlant_cli, request, env, work, name):
    path = work / f"{name}.json"
    path.write_text(json.dumps(request, indent=2))
    start = time.monotonic()
    r = subprocess.run([vorlant_cli, "render-maps", "--request", str(path)], capture_output=True, text=True, env=env)
    seconds = time.monotonic() - start
    # 1: the request ran and its report is printed, but it names maps it did
    # not draw (counted below); anything else is a failure.
    if r.returncode not in (0, 1):
        sys.stderr.write(r.stderr)
        raise SystemExit(f"render-maps failed ({path})")
    report = work / f"{name}.report.json"
    report.write_text(r.stdout)
    return json.loads(r.stdout), report, seconds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--jobs", type=int, default=0, help="domain jobs (0: the library's default)")
    ap.add_argument("--out", help="keep the outputs here (default: BUILD_DIR/demo-render-maps)")
    ap.add_argument("--once", action="store_true", help="skip the second (cached) run")
    args = ap.parse_args()
    build = pathlib.Path(args.build_dir).resolve()
    vorlant_cli = str(build / "bin/vorlant")
    out = pathlib.Path(args.out).resolve() if args.out else build / "demo-render-maps"
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    work = pathlib.Path(tempfile.mkdtemp(prefix="vorlant-demo-"))
    try:
        make_archive(work / "archive")
        server, base = start_archive(work / "archive", work)
        try:
            env = dict(os.environ)
            env["VORLANT_GFS_AWS_BASE_URL"] = base
            env["PYTHONPATH"] = str(build / "python")
            if args.jobs:
                env["VORLANT_DOMAIN_JOBS"] = str(args.jobs)
            products = supported(PRODUCTS + DERIVED, vorlant_cli, env)
            request = {"model": "gfs", "date": "20110110", "cycle": 12, "forecast_hour": 120, "source": "aws",
                       "products": products, "out_dir": str(out / "maps"), "cache_dir": str(out / "cache")}
            print(f"render-maps: GFS 2011-01-10 12z f120 (python-grib-doc) from a loopback archive at {base}")
            print(f"  {len(products)} products over {', '.join(DOMAINS)} and free bounds {BOUNDS}")
            results = []
            for name, extra in (("named", {"domains": DOMAINS}), ("bounds", {"bounds": BOUNDS})):
                doc, report, seconds = run(vorlant_cli, dict(request, **extra), env, out, name)
                results.append((name, extra, doc, report, seconds))
            total_maps = 0
            for name, extra, doc, report, seconds in results:
                for d in doc["domains"]:
                    pngs, blockers = lane_maps(d)
                    total_maps += len(pngs)
                    where = pathlib.Path(pngs[0]).parent if pngs else "-"
                    print(f"  {d['domain']['slug']:>22}: {len(pngs)} PNGs, {blockers} blocked, in {where}")
                    print(f"  {'':>22}  manifest {d['publication_manifest_path']}")
                print(f"  report ({name}): {report}  ({seconds:.1f} s)")
            print(f"  {total_maps} maps; model files cached under {out / 'cache'}")
            if not args.once:
                log = work / "requests.log"
                before = len(log.read_text().splitlines())
                doc, report, seconds = run(vorlant_cli, dict(request, domains=DOMAINS), env, out, "named-again")
                gets = [json.loads(line) for line in log.read_text().splitlines()[before:]]
                cached = sorted({f["input_fetch"]["fetch_key"] for d in doc["domains"]
                                 for f in (d["direct"] or {}).get("fetches", []) if f["fetch_cache_hit"]})
                print(f"second run ({seconds:.1f} s): {len(gets)} archive requests "
                      f"({sum(1 for g in gets if g['p'].endswith('.idx'))} of them inventories); "
                      f"from the cache: {', '.join(cached) or 'nothing'}")
        finally:
            server.stdin.close()
            server.wait(timeout=10)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
