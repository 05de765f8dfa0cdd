#!/usr/bin/python3
"""The point-series benchmark, in one run (scripts/bench-point-series):

1. A grid store of a box over North America warmed from 48 hourly files on a
   0.25-degree global grid (packing 5.3), served by a loopback archive and
   fetched without the caches, then sampled at 100 points, beside a numpy and
   ecCodes script that decodes every message of the same files once and takes
   the same 100 points' values by the same nearest-point rule.
2. 100 single-point requests over the 48 hours on warm caches (the fetch
   cache and the decoded-field cache filled by a first request).

point_series_bench.py BUILD_DIR [REPETITIONS] [REQUESTS] [HOURS]

Each figure is printed as soon as it is measured. A single-point request on
warm caches reads every field of its 48 hours back from the decoded-field
cache, so REQUESTS (default 100) can be lowered on a busy machine; HOURS
(default 48) takes only the first hours, for a quicker comparison.
"""
import atexit
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

BUILD = pathlib.Path(sys.argv[1]).resolve()
REPETITIONS = int(sys.argv[2]) if len(sys.argv) > 2 else 2
REQUESTS = int(sys.argv[3]) if len(sys.argv) > 3 else 100
REPO = pathlib.Path(__file__).resolve().parents[2]
DATA = BUILD / "vorlant-products" / "point_bench"
HOURS = list(range(1, 1 + (int(sys.argv[4]) if len(sys.argv) > 4 else 48)))
BOX = [-125.0, -66.0, 24.0, 50.0]

subprocess.run([sys.executable, str(REPO / "vorlant-products/bench/make_point_bench_files.py"), str(DATA)], check=True)

root = pathlib.Path(tempfile.mkdtemp(prefix="point-bench-"))
cache = pathlib.Path(tempfile.mkdtemp(prefix="point-bench-cache-"))
atexit.register(shutil.rmtree, cache, ignore_errors=True)
atexit.register(shutil.rmtree, root, ignore_errors=True)
run_dir = root / "gfs.20200601/12/atmos"
run_dir.mkdir(parents=True)
for hour in HOURS:
    for suffix in ("", ".idx"):
        name = f"gfs.t12z.pgrb2.0p25.f{hour:03d}{suffix}"
        (run_dir / name).symlink_to(DATA / name)
(root / "script.json").write_text("{}")
server = subprocess.Popen([sys.executable, str(REPO / "libs/kelvane-core/tests/fixtures/fixture_server.py"), "--root",
                           str(root), "--script", str(root / "script.json"), "--log", os.devnull, "--lifetime", "3600"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
base = f"http://127.0.0.1:{int(server.stdout.readline())}"
atexit.register(server.wait)
atexit.register(server.stdin.close)
os.environ["VORLANT_GFS_AWS_BASE_URL"] = base
sys.path.insert(0, str(BUILD / "python"))
import eccodes as ec  # noqa: E402
import vorlant  # noqa: E402

rng = np.random.default_rng(100)
POINTS = [(float(rng.uniform(26, 48)), float(rng.uniform(-120, -70))) for _ in range(100)]


def nearest(lat0, lon0, lats, lons):
    """The point series' rule: scaled squared distance, longitudes across the
    date line, ties within 1e-12 to the earlier point."""
    scale = max(abs(np.cos(lat0 * 0.017453292519943295)), 0.2)
    dlon = lons - lon0
    dlon = np.where(dlon > 180.0, dlon - 360.0, np.where(dlon <= -180.0, dlon + 360.0, dlon))
    d = (lats - lat0) ** 2 + (scale * dlon) ** 2
    return int(np.argmin(d))


def peer():
    """Every message of every file decoded once by ecCodes; 100 points sampled."""
    out, index = {}, None
    for hour in HOURS:
        with open(DATA / f"gfs.t12z.pgrb2.0p25.f{hour:03d}", "rb") as f:
            while (h := ec.codes_grib_new_from_file(f)) is not None:
                if index is None:
                    lats = ec.codes_get_array(h, "latitudes").astype(np.float32).astype(float)
                    lons = ec.codes_get_array(h, "longitudes").astype(np.float32).astype(float)
                    lons = np.where(lons > 180.0, lons - 360.0, lons)
                    index = np.array([nearest(lat, lon, lats, lons) for lat, lon in POINTS])
                values = ec.codes_get_values(h)
                out[(hour, ec.codes_get(h, "shortName"))] = values[index]
                ec.codes_release(h)
    return out


def ours():
    report = json.loads(vorlant.warm_point_timeseries_store_json(json.dumps(
        {"model": "gfs", "date": "20200601", "cycle": 12, "source": "aws", "bounds": BOX, "forecast_hours": HOURS,
         "no_cache": True})))
    samples = [vorlant.sample_point_timeseries_store_json(json.dumps(
        {"store_id": report["store_id"], "lat": lat, "lon": lon, "forecast_hours": HOURS})) for lat, lon in POINTS]
    return report, samples


# Wall and processor time (user + system of this process, every thread of
# the module included; the archive is served by a process of its own).
peer_times, our_times, peer_cpu, our_cpu, store_build_ms = [], [], [], [], []
for _ in range(REPETITIONS):
    t, c = time.perf_counter(), time.process_time()
    reference = peer()
    peer_times.append(time.perf_counter() - t)
    peer_cpu.append(time.process_time() - c)
    t, c = time.perf_counter(), time.process_time()
    report, samples = ours()
    our_times.append(time.perf_counter() - t)
    our_cpu.append(time.process_time() - c)
    store_build_ms.append(report["total_ms"])

# The two agree on the values they took.
k = min(6, len(HOURS) - 1)
first = json.loads(samples[0])["hours"][k]["values"]["temperature_2m_c"]
assert abs(first - (reference[(HOURS[k], "2t")][0] - 273.15)) < 1e-3, (first, reference[(HOURS[k], "2t")][0])

print(f"files: {len(HOURS)} x {len(reference) // len(HOURS)} messages, 1440 x 721 points, packing 5.3, "
      f"{sum((DATA / f'gfs.t12z.pgrb2.0p25.f{h:03d}').stat().st_size for h in HOURS) / 1e6:.0f} MB")
print(f"store: {report['grid_points']} points, {report['memory_bytes_estimate'] / 1e6:.1f} MB estimated")
print(f"peer (ecCodes + numpy, decode every message, 100 points): best {min(peer_times):.2f} s of "
      + ", ".join(f"{x:.2f}" for x in peer_times))
print(f"vorlant (store warm without caches + 100 samples):      best {min(our_times):.2f} s of "
      + ", ".join(f"{x:.2f}" for x in our_times) + f" (build {min(store_build_ms)} ms)")
print(f"processor time: peer best {min(peer_cpu):.2f} s, vorlant best {min(our_cpu):.2f} s")
print(f"ratio vorlant / peer: {min(our_times) / min(peer_times):.2f} (processor time "
      f"{min(our_cpu) / min(peer_cpu):.2f})", flush=True)

request = {"model": "gfs", "date": "20200601", "cycle": 12, "source": "aws", "forecast_hours": HOURS,
           "cache_dir": str(cache)}
t = time.perf_counter()
vorlant.sample_point_timeseries_json(json.dumps(dict(request, lat=POINTS[0][0], lon=POINTS[0][1])))
cold = time.perf_counter() - t
print(f"single-point request, {len(HOURS)} hours, cold caches: {cold:.2f} s", flush=True)
t = time.perf_counter()
for lat, lon in POINTS[:REQUESTS]:
    vorlant.sample_point_timeseries_json(json.dumps(dict(request, lat=lat, lon=lon)))
warm_requests = time.perf_counter() - t
print(f"single-point requests, {len(HOURS)} hours, warm caches: {REQUESTS} in {warm_requests:.2f} s, "
      f"{1000 * warm_requests / REQUESTS:.0f} ms each")
