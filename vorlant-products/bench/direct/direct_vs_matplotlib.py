#!/usr/bin/python3
"""About thirty direct maps of one HRRR-size hour over CONUS at 1100 x 850:
maps per second with VORLANT_RENDER_THREADS 1 and 8, beside one map of the
same grid drawn by matplotlib on cartopy GeoAxes, in the same run.

Both sides are timed the same way: five times in one process, the median
counts. The peer draws its map five times after its modules are loaded;
the batch runs five times in one process, as a process drawing one
forecast hour after another does (later batches draw other values on the
same grid, so nothing found by a field's values is found again). A process
reaches its steady state from its third batch on: the first pays for the
process's first use of its memory, the second still maps the coordinate
arrays it keeps from then on. The first batch is shown as well.

    vorlant-products/bench/direct/direct_vs_matplotlib.py BUILD_DIR [OUT_DIR]

The grid and the two source fields come from the render pipeline's peer
script (vorlant-render/bench/map_vs_matplotlib.py: the GFS example of
Debian's python-grib-doc interpolated onto the HRRR Lambert grid), which
also draws the peer's map. The peer needs scripts/bootstrap render-bench.
"""

import importlib.util
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
PEER = HERE.parents[2] / "vorlant-render" / "bench" / "map_vs_matplotlib.py"
RUNS = 5


def load_peer():
    spec = importlib.util.spec_from_file_location("map_vs_matplotlib", PEER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build")
    # Benchmarks are outside the default build: build what this runs.
    script = pathlib.Path(__file__).resolve().parents[3] / "scripts/build-targets"
    subprocess.run([str(script), str(build), "vorlant_products_direct_bench"], check=True)
    keep = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else None
    tool = build / "vorlant-products" / "vorlant_products_direct_bench"
    peer = load_peer()
    cores = os.cpu_count() or 1
    with tempfile.TemporaryDirectory() as tmp:
        d = pathlib.Path(tmp)
        xx, yy, fill, contour = peer.write_data(d)
        rows = {}
        for threads in (1, 8):
            out = d / f"maps{threads}"
            run = subprocess.run([str(tool), str(d), str(out), str(threads), str(RUNS)], check=True, capture_output=True,
                                 text=True)
            rows[threads] = json.loads(run.stdout)
        peer_times, peer_cpu = [], []
        for _ in range(RUNS):
            start, cpu = time.perf_counter(), time.process_time()
            cartopy_used = peer.matplotlib_map(xx, yy, fill, contour, d / "matplotlib_map.png")
            peer_times.append(time.perf_counter() - start)
            peer_cpu.append(time.process_time() - cpu)
        peer_s = statistics.median(peer_times)
        one, eight = rows[1], rows[8]
        print(f"{one['maps']} direct maps of an HRRR-size hour (1799 x 1059), 1100 x 850, CONUS; {cores} processors; "
              f"median of {one['runs']} batches in one process (first batch in brackets)")
        print(f"vorlant, 1 thread:  {one['seconds']:.2f} s, {one['maps_per_second']:.2f} maps/s "
              f"(first {one['first_seconds']:.2f} s, {one['first_maps_per_second']:.2f} maps/s)")
        print(f"vorlant, 8 threads: {eight['seconds']:.2f} s, {eight['maps_per_second']:.2f} maps/s "
              f"({eight['maps_per_second'] / 8:.2f} per thread; first {eight['first_seconds']:.2f} s, "
              f"{eight['first_maps_per_second']:.2f} maps/s)")
        print(f"matplotlib{' + cartopy' if cartopy_used else ''}: median of {RUNS} {peer_s:.2f} s per map "
              f"({1 / peer_s:.2f} maps/s; {', '.join(f'{t:.2f}' for t in peer_times)})")
        # Processor time: on a machine shared with other work it moves less
        # than the wall clock.
        one_cpu = one["cpu_seconds"] / one["maps"]
        print(f"processor time per map: vorlant 1 thread {one_cpu:.3f} s, 8 threads "
              f"{eight['cpu_seconds'] / eight['maps']:.3f} s (first batch {one['first_cpu_seconds'] / one['maps']:.3f} s, "
              f"{eight['first_cpu_seconds'] / eight['maps']:.3f} s); peer median {statistics.median(peer_cpu):.2f} s; "
              f"peer / vorlant 1 thread {statistics.median(peer_cpu) / one_cpu:.1f}x")
        print(f"page faults per map: vorlant 1 thread {one['page_faults'] / one['maps']:.0f}, 8 threads "
              f"{eight['page_faults'] / eight['maps']:.0f} (first batch {one['first_page_faults'] / one['maps']:.0f}, "
              f"{eight['first_page_faults'] / eight['maps']:.0f})")
        print(f"one thread / peer: {one['maps_per_second'] * peer_s:.1f}x "
              f"(first batch {one['first_maps_per_second'] * peer_s:.1f}x); "
              f"8 threads / 1 thread: {eight['maps_per_second'] / one['maps_per_second']:.1f}x "
              f"(first batches {eight['first_maps_per_second'] / one['first_maps_per_second']:.1f}x)")
        if keep:
            keep.mkdir(parents=True, exist_ok=True)
            for png in sorted((d / "maps1").glob("*.png")):
                (keep / png.name).write_bytes(png.read_bytes())


if __name__ == "__main__":
    main()
