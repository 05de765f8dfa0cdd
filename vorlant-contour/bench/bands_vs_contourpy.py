#!/usr/bin/python3
"""Filled bands of an HRRR-size field (1799 × 1059 points, the python-grib-doc
GFS sea-level pressure interpolated onto the HRRR Lambert grid, as the
real-data tests make it) at 40 levels: this system's contour engine (the
Google Benchmark binary vorlant_contour_bench) beside contourpy's `serial`
generator with `quad_as_tri=True` on the same projected grid and levels, in
one run, one thread each. contourpy makes one band per `filled` call, so its
time is the sum over the 39 bands; the engine makes all bands in one pass.

    bands_vs_contourpy.py BUILD_DIR [--rounds R]

Prints both times (best of R rounds, alternating the two sides), their
ratio and both polygon counts (the engine's are per cell and bin, contourpy's
are merged across cells). Both run on the same CPUs (BENCH_CPUS, a taskset
list, default 0-3: this process and the benchmark it starts are pinned
there); each side's processor time (Google Benchmark's CPU time for ours,
the process's resource use for contourpy) is printed beside its wall time,
with the load average.
"""

import importlib.util
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import contourpy
import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts/lib"))
import bench_common  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
RENDER_TESTS = HERE.parent.parent / "vorlant-render" / "tests"


def make_grid(build, tmp):
    spec = importlib.util.spec_from_file_location("make_hrrr_field", RENDER_TESTS / "make_hrrr_field.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    grib = build / "vorlant-render" / "hrrr_mslp.grib2"
    module.main(str(grib))
    grid = tmp / "hrrr.bin"
    subprocess.run([str(build / "vorlant-render" / "vorlant_render_real_data_tool"), "grid", str(grib), "mslp",
                    str(grid)], check=True, capture_output=True)
    return grid


def read_grid(path):
    nx, ny = (int(v) for v in np.fromfile(path, dtype=np.uint64, count=2))
    a = np.fromfile(path, dtype=np.float64, offset=16).reshape(5, ny, nx)
    return a[0], a[1], a[2]


def contourpy_bands(x, y, z, levels):
    gen = contourpy.contour_generator(x, y, z, name="serial", quad_as_tri=True, fill_type="OuterOffset")
    t, c = time.perf_counter(), time.process_time()
    polygons = 0
    for lo, hi in zip(levels[:-1], levels[1:]):
        points, _ = gen.filled(lo, hi)
        polygons += len(points)
    return (time.perf_counter() - t) * 1000, (time.process_time() - c) * 1000, polygons


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    # Benchmarks are outside the default build: build what this runs.
    script = pathlib.Path(__file__).resolve().parents[2] / "scripts/build-targets"
    subprocess.run([str(script), str(build), "vorlant_contour_bench", "vorlant_render_real_data_tool"], check=True)
    rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 3
    bench_common.pin_self()
    print(f"pinned to CPUs {bench_common.CPUS}; load average at the start: {bench_common.load_average()}")
    with tempfile.TemporaryDirectory() as tmp:
        grid = make_grid(build, pathlib.Path(tmp))
        x, y, z = read_grid(grid)
        levels = np.linspace(np.quantile(z, 0.01), np.quantile(z, 0.99), 40).round(1) + 0.037
        assert not np.isin(levels, z).any()
        env = dict(os.environ, VORLANT_BENCH_GRID=str(grid), VORLANT_BENCH_LEVELS=" ".join(map(repr, levels.tolist())))
        ours, theirs, our_polygons, their_polygons, iso = float("inf"), float("inf"), 0, 0, None
        ours_cpu = theirs_cpu = float("inf")
        for _ in range(rounds):
            out = subprocess.run([str(build / "vorlant-contour" / "vorlant_contour_bench"), "--benchmark_format=json",
                                  "--benchmark_repetitions=3", "--benchmark_min_time=0.5"],
                                 env=env, capture_output=True, text=True, check=True).stdout
            for b in json.loads(out)["benchmarks"]:
                if b.get("run_type") != "iteration":
                    continue
                if b["name"].startswith("BM_FilledBands"):
                    ours = min(ours, b["real_time"])
                    ours_cpu = min(ours_cpu, b["cpu_time"])
                    our_polygons = int(b["polygons"])
                elif b["name"].startswith("BM_Isolines"):
                    iso = min(iso or float("inf"), b["real_time"])
            t, c, n = contourpy_bands(x, y, z, levels.tolist())
            theirs = min(theirs, t)
            theirs_cpu = min(theirs_cpu, c)
            their_polygons = n
    print(f"grid {z.shape[1]} x {z.shape[0]}, {len(levels)} levels, {len(levels) - 1} bands")
    print(f"vorlant_contour bands  {ours:9.1f} ms (processor {ours_cpu:.1f} ms)  {our_polygons} polygons (per cell and bin)")
    print(f"contourpy serial       {theirs:9.1f} ms (processor {theirs_cpu:.1f} ms)  {their_polygons} polygons (merged), "
          "quad_as_tri")
    print(f"ratio (ours / contourpy) {ours / theirs:.2f} (processor time {ours_cpu / theirs_cpu:.2f})")
    if iso is not None:
        print(f"vorlant_contour isolines at the 40 levels {iso:.1f} ms")
    print(f"load average at the end: {bench_common.load_average()}")


if __name__ == "__main__":
    main()
