#!/usr/bin/python3
"""Builds the CONUS projected map of the HRRR-size Lambert grid (1799 x 1059,
white CONUS basemap: 1:10m lines, states, counties and fills) with this
system (the Google Benchmark binary vorlant_render_projected_map_bench) and
projects the same points with pyproj in one run: the grid and every densified
basemap point that the build projects. Prints both times and their ratio.

    projected_map_vs_pyproj.py BUILD_DIR [--repeat N]

pyproj does only the projection (Transformer.transform on the grid and on the
densified points, float64, one thread), the best of N warm runs; ours is the
whole build (projection, framing, densifying, cutting and copying the
basemap), Google Benchmark's mean over at least 2 s, best of 5 repetitions,
on one thread and on the shared pool. Both run on the same CPUs
(BENCH_CPUS, a taskset list, default 0-3: this process and the benchmark it
starts are pinned there, and the shared pool has as many threads); pyproj's
processor time and ours on one thread (Google Benchmark's CPU time) are
printed beside the wall times, with the load average. Agreement of the
coordinates is the job of tests/test_projected_map_vs_pyproj.py.
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyproj

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts/lib"))
import bench_common  # noqa: E402

R = 6370000.0
LCC = f"+proj=lcc +lat_1=38.5 +lat_2=38.5 +lat_0=38.5 +lon_0=-97.5 +R={R:g}"


def hrrr_grid():
    # 1799 x 1059 points 3 km apart from 21.138 N, 122.72 W, laid out on the
    # cone and turned back into latitudes and longitudes.
    to_xy = pyproj.Transformer.from_crs(f"+proj=longlat +R={R:g}", LCC, always_xy=True)
    x0, y0 = to_xy.transform(-122.719528, 21.138123)
    gx, gy = np.meshgrid(x0 + 3000.0 * np.arange(1799), y0 + 3000.0 * np.arange(1059))
    lon, lat = to_xy.transform(gx.ravel(), gy.ravel(), direction="INVERSE")
    return lat.astype(np.float32), lon.astype(np.float32)


def main():
    build = pathlib.Path(sys.argv[1])
    # Benchmarks are outside the default build: build what this runs.
    script = pathlib.Path(__file__).resolve().parents[2] / "scripts/build-targets"
    subprocess.run([str(script), str(build), "vorlant_render_projected_map_bench"], check=True)
    repeat = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 10
    bench_common.pin_self()
    print(f"pinned to CPUs {bench_common.CPUS}; load average at the start: {bench_common.load_average()}")
    bench = build / "vorlant-render" / "vorlant_render_projected_map_bench"
    lat, lon = hrrr_grid()
    with tempfile.TemporaryDirectory() as tmp:
        dense_path = pathlib.Path(tmp) / "densified.f64"
        subprocess.run([str(bench), "--dump-densified", str(dense_path)], check=True)
        dense = np.fromfile(dense_path, dtype=np.float64).reshape(-1, 2)

        forward = pyproj.Transformer.from_crs(f"+proj=longlat +R={R:g}", LCC, always_xy=True)
        lon64, lat64 = lon.astype(np.float64), lat.astype(np.float64)
        dlon, dlat = np.ascontiguousarray(dense[:, 0]), np.ascontiguousarray(dense[:, 1])
        forward.transform(lon64, lat64)  # warm up
        best = best_cpu = float("inf")
        for _ in range(repeat):
            t, c = time.perf_counter(), time.process_time()
            forward.transform(lon64, lat64)
            forward.transform(dlon, dlat)
            best_cpu = min(best_cpu, time.process_time() - c)
            best = min(best, time.perf_counter() - t)

        path = pathlib.Path(tmp) / "hrrr_latlon.f32"
        with open(path, "wb") as f:
            f.write(lat.tobytes())
            f.write(lon.tobytes())
        env = dict(os.environ, VORLANT_BENCH_LATLON=str(path))
        out = subprocess.run([str(bench), "--benchmark_format=json", "--benchmark_repetitions=5"], env=env,
                             capture_output=True, text=True, check=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    one = min(b["real_time"] for b in runs if b["name"].startswith("BM_ConusProjectedMap/1/"))
    one_cpu = min(b["cpu_time"] for b in runs if b["name"].startswith("BM_ConusProjectedMap/1/"))
    pool = min(b["real_time"] for b in runs if b["name"].startswith("BM_ConusProjectedMap/0/"))
    lines = int(runs[0]["lines"])
    print(f"grid points: {lat.size} (the HRRR grid, 1799 x 1059), densified basemap points: {len(dense)}, "
          f"map lines: {lines}")
    print(f"pyproj Transformer.transform (grid + basemap points), best of {repeat}: {best * 1000:.1f} ms "
          f"(processor {best_cpu * 1000:.1f} ms)")
    print(f"vorlant CONUS projected map, one thread, best of 5: {one:.1f} ms (processor {one_cpu:.1f} ms; "
          f"pyproj / vorlant {best * 1000 / one:.2f}, processor time {best_cpu * 1000 / one_cpu:.2f})")
    print(f"vorlant CONUS projected map, shared pool ({len(os.sched_getaffinity(0))} CPUs), best of 5: {pool:.1f} ms "
          f"(pyproj / vorlant {best * 1000 / pool:.2f}, wall)")
    print(f"load average at the end: {bench_common.load_average()}")


if __name__ == "__main__":
    main()
