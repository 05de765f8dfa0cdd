#!/usr/bin/python3
"""Projects the 1799 × 1059 points of the HRRR Lambert conformal grid with
pyproj and with this system's projector (the Google Benchmark binary
vorlant_render_projection_bench) in one run, and prints both times and their
ratio.

    projection_vs_pyproj.py BUILD_DIR [--repeat N]

Both sides take the same float32 latitude/longitude arrays and produce
float64 x/y, one thread each. The pyproj time is the best of N warm runs of
Transformer.transform on the whole arrays; ours is Google Benchmark's mean
over at least 2 s of iterations, the best of 5 such repetitions. Both run
on the same CPUs (BENCH_CPUS, a taskset list, default 0-3: this process and
the benchmark it starts are pinned there); each side's processor time (the
process's resource use around pyproj's call, Google Benchmark's CPU time for
ours) is printed beside its wall time, with the load average. Agreement of
the coordinates is the job of tests/test_projection_vs_proj.py.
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
    # The HRRR CONUS grid: 1799 × 1059 points 3 km apart from 21.138 N,
    # 122.72 W, laid out on the cone and turned back into latitudes and
    # longitudes.
    to_xy = pyproj.Transformer.from_crs(f"+proj=longlat +R={R:g}", LCC, always_xy=True)
    x0, y0 = to_xy.transform(-122.719528, 21.138123)
    xs = x0 + 3000.0 * np.arange(1799)
    ys = y0 + 3000.0 * np.arange(1059)
    gx, gy = np.meshgrid(xs, ys)
    lon, lat = to_xy.transform(gx.ravel(), gy.ravel(), direction="INVERSE")
    return lat.astype(np.float32), lon.astype(np.float32)


def main():
    build = pathlib.Path(sys.argv[1])
    # Benchmarks are outside the default build: build what this runs.
    script = pathlib.Path(__file__).resolve().parents[2] / "scripts/build-targets"
    subprocess.run([str(script), str(build), "vorlant_render_projection_bench"], check=True)
    repeat = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 10
    bench_common.pin_self()
    print(f"pinned to CPUs {bench_common.CPUS}; load average at the start: {bench_common.load_average()}")
    lat, lon = hrrr_grid()
    forward = pyproj.Transformer.from_crs(f"+proj=longlat +R={R:g}", LCC, always_xy=True)
    lon64, lat64 = lon.astype(np.float64), lat.astype(np.float64)
    forward.transform(lon64, lat64)  # warm up
    best = best_cpu = float("inf")
    for _ in range(repeat):
        t, c = time.perf_counter(), time.process_time()
        px, py = forward.transform(lon64, lat64)
        best_cpu = min(best_cpu, time.process_time() - c)
        best = min(best, time.perf_counter() - t)

    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "hrrr_latlon.f32"
        with open(path, "wb") as f:
            f.write(lat.tobytes())
            f.write(lon.tobytes())
        env = dict(os.environ, VORLANT_BENCH_LATLON=str(path))
        out = subprocess.run(
            [str(build / "vorlant-render" / "vorlant_render_projection_bench"), "--benchmark_format=json",
             "--benchmark_repetitions=5"],
            env=env, capture_output=True, text=True, check=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    assert len(runs) == 5 and all(b["time_unit"] == "ms" for b in runs), out
    ours_ms = min(b["real_time"] for b in runs)
    ours_cpu = min(b["cpu_time"] for b in runs)
    print(f"points: {lat.size} (the HRRR grid, 1799 x 1059)")
    print(f"pyproj Transformer.transform, best of {repeat}: {best * 1000:.1f} ms (processor {best_cpu * 1000:.1f} ms)")
    print(f"vorlant projector, best of 5 repetitions: {ours_ms:.1f} ms (processor {ours_cpu:.1f} ms)")
    print(f"ratio pyproj / vorlant: {best * 1000 / ours_ms:.2f} (processor time {best_cpu * 1000 / ours_cpu:.2f})")
    print(f"load average at the end: {bench_common.load_average()}")


if __name__ == "__main__":
    main()
