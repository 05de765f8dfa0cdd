#!/usr/bin/python3
"""One map of an HRRR-size Lambert field to PNG: vorlant's renderer beside
matplotlib (on cartopy GeoAxes when cartopy is installed) in the same run.

    vorlant-render/bench/map_vs_matplotlib.py BUILD_DIR [MAPS]

The field: the 2 m temperature and sea-level pressure of Debian's
python-grib-doc GFS example interpolated (scipy, bilinear) onto the HRRR
grid (1799 x 1059 points, 3 km, Lambert conformal 38.5/38.5, LoV 262.5,
first point 21.138 N 237.28 E). Both draw an 1100 x 850 PNG with the same
41 fill levels, 11 labelled contour levels, a colour bar and a title, on the
same projected coordinates, on one thread, on the same CPUs (BENCH_CPUS, a
taskset list, default 0-3: this process and the timing program it starts
are pinned there). Printed: the timing program's own phase times, the
processor time (user + system) of its process beside the peer's per map,
and the load average. The peer needs the extra package list:
scripts/bootstrap render-bench.
"""

import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyproj
from scipy.interpolate import RegularGridInterpolator

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts/lib"))
import bench_common  # noqa: E402

GFS = "/usr/share/doc/python-grib-doc/examples/gfs.t12z.pgrbf120.2p5deg.grib2"
R = 6371229.0
NX, NY, DX = 1799, 1059, 3000.0
LCC = f"+proj=lcc +lat_1=38.5 +lat_2=38.5 +lat_0=38.5 +lon_0=262.5 +R={R} +units=m +no_defs"


def gfs_fields():
    import eccodes

    wanted = {("2t", "heightAboveGround"): None, ("prmsl", "meanSea"): None}
    with open(GFS, "rb") as f:
        while True:
            g = eccodes.codes_grib_new_from_file(f)
            if g is None:
                break
            key = (eccodes.codes_get(g, "shortName"), eccodes.codes_get(g, "typeOfLevel"))
            if key in wanted and wanted[key] is None:
                ni, nj = eccodes.codes_get(g, "Ni"), eccodes.codes_get(g, "Nj")
                wanted[key] = eccodes.codes_get_values(g).reshape(nj, ni)
            eccodes.codes_release(g)
    return wanted[("2t", "heightAboveGround")] - 273.15, wanted[("prmsl", "meanSea")] / 100.0


def hrrr_grid():
    proj = pyproj.Proj(LCC)
    x0, y0 = proj(237.28 - 360.0, 21.138)
    x = x0 + DX * np.arange(NX)
    y = y0 + DX * np.arange(NY)
    xx, yy = np.meshgrid(x, y)
    lon, lat = proj(xx, yy, inverse=True)
    return xx, yy, lat, lon


def interpolate(values, lat, lon):
    # GFS rows run north to south over 0..357.5; add the 360 column to wrap.
    lats = np.linspace(90, -90, values.shape[0])[::-1]
    lons = np.arange(values.shape[1] + 1) * 2.5
    grid = np.concatenate([values, values[:, :1]], axis=1)[::-1]
    f = RegularGridInterpolator((lats, lons), grid)
    return f(np.stack([lat.ravel(), np.mod(lon.ravel(), 360.0)], axis=1)).reshape(lat.shape)


def write_data(d):
    t2m, mslp = gfs_fields()
    xx, yy, lat, lon = hrrr_grid()
    fill = interpolate(t2m, lat, lon)
    contour = interpolate(mslp, lat, lon)
    (d / "meta.txt").write_text(f"{NX} {NY} {xx.min()!r} {xx.max()!r} {yy.min()!r} {yy.max()!r}\n")
    lat.astype(np.float32).tofile(d / "lat.f32")
    lon.astype(np.float32).tofile(d / "lon.f32")
    xx.astype(np.float64).tofile(d / "x.f64")
    yy.astype(np.float64).tofile(d / "y.f64")
    fill.astype(np.float32).tofile(d / "fill.f32")
    contour.astype(np.float32).tofile(d / "contour.f32")
    return xx, yy, fill, contour


def matplotlib_map(xx, yy, fill, contour, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    try:
        import cartopy.crs as ccrs

        crs = ccrs.LambertConformal(central_longitude=262.5, central_latitude=38.5, standard_parallels=(38.5, 38.5),
                                    globe=ccrs.Globe(ellipse=None, semimajor_axis=R, semiminor_axis=R))
    except ImportError:
        crs = None
    fig = plt.figure(figsize=(11, 8.5), dpi=100)
    if crs is not None:
        ax = fig.add_subplot(1, 1, 1, projection=crs)
        ax.set_extent([xx.min(), xx.max(), yy.min(), yy.max()], crs=crs)
        kw = {"transform": crs}
    else:
        ax = fig.add_subplot(1, 1, 1)
        kw = {}
    fill_levels = np.arange(-40, 40.1, 2)
    cf = ax.contourf(xx, yy, fill, levels=fill_levels, cmap="RdYlBu_r", extend="both", **kw)
    cs = ax.contour(xx, yy, contour, levels=np.arange(980, 1040.1, 6), colors="k", linewidths=1, **kw)
    ax.clabel(cs, fmt="%d", fontsize=8)
    fig.colorbar(cf, ax=ax, orientation="horizontal", pad=0.04, fraction=0.04)
    ax.set_title("2 m temperature and sea-level pressure")
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return crs is not None


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build")
    # Benchmarks are outside the default build: build what this runs.
    script = pathlib.Path(__file__).resolve().parents[2] / "scripts/build-targets"
    subprocess.run([str(script), str(build), "vorlant_render_map_bench"], check=True)
    maps = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    tool = build / "vorlant-render" / "vorlant_render_map_bench"
    bench_common.pin_self()
    print(f"pinned to CPUs {bench_common.CPUS}; load average at the start: {bench_common.load_average()}")
    with tempfile.TemporaryDirectory() as tmp:
        d = pathlib.Path(tmp)
        xx, yy, fill, contour = write_data(d)

        code, out, err, figures = bench_common.run_pinned([tool, d, d, maps], capture=True)
        if code != 0:
            raise SystemExit(f"{tool} failed:\n{err}")
        rows = [json.loads(line) for line in out.splitlines()]
        first = [r for r in rows if r["label"] == "first"][0]
        steady = [r for r in rows if r["label"] == "steady"]
        ss2 = [r for r in rows if r["label"] == "supersample2"]

        peer_times, peer_cpu = [], []
        for k in range(3):
            start, cpu = time.perf_counter(), time.process_time()
            cartopy_used = matplotlib_map(xx, yy, fill, contour, d / "matplotlib_map.png")
            peer_cpu.append((time.process_time() - cpu) * 1000.0)
            peer_times.append((time.perf_counter() - start) * 1000.0)

        def median(rs, key):
            return statistics.median(r[key] for r in rs)

        print(f"HRRR-size field {NX} x {NY}, 1100 x 850 PNG, one thread, {maps} maps per setting")
        print(f"vorlant first map of the thread (cold caches): {first['total_ms']} ms")
        keys = [k for k in steady[0] if k.endswith("_ms")]
        print("vorlant steady state, median ms per phase:")
        for k in keys:
            print(f"  {k:<24} {median(steady, k):8.1f}")
        peer = statistics.median(peer_times)
        ours = median(steady, "total_ms")
        print(f"vorlant supersample 2 (sharpened), median total: {median(ss2, 'total_ms'):.1f} ms "
              f"(downsample {median(ss2, 'downsample_ms'):.1f} ms)")
        print(f"matplotlib{' + cartopy GeoAxes' if cartopy_used else ''}: median {peer:.0f} ms per map "
              f"({', '.join(f'{t:.0f}' for t in peer_times)})")
        print(f"ratio matplotlib / vorlant (steady): {peer / max(ours, 1):.1f}x; "
              f"against the first map: {peer / max(first['total_ms'], 1):.1f}x")
        print(f"processor time: the timing program's process {figures.cpu:.2f} s for its {1 + 2 * maps} maps "
              f"(the first, {maps} steady, {maps} supersampled; its data read once), "
              f"{figures.cpu * 1000 / (1 + 2 * maps):.0f} ms per map; matplotlib median "
              f"{statistics.median(peer_cpu):.0f} ms per map")
        print(f"load average at the end: {bench_common.load_average()}")
        keep = os.environ.get("MAP_BENCH_KEEP")
        if keep:
            for name in ("vorlant_map.png", "vorlant_map_ss2.png", "matplotlib_map.png"):
                (pathlib.Path(keep) / name).write_bytes((d / name).read_bytes())


if __name__ == "__main__":
    main()
