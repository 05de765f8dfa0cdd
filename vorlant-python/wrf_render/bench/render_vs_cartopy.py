#!/usr/bin/python3
"""One projected map beside matplotlib + cartopy, in one run, one thread.

    /usr/bin/python3 vorlant-python/wrf_render/bench/render_vs_cartopy.py BUILD_DIR [REPEATS]

The map: a 1000 × 1000 WRF-like Lambert field with the filled basemap of the
committed stand-in shapefiles, a colour bar and a title, 1100 × 850 pixels.
vorlant draws it with render_wrf_map_json; the peer with cartopy's
LambertConformal on the same sphere, pcolormesh with the same levels and
colours, the same shapefiles added as features, a colour bar, a title and
savefig. Times are the best of REPEATS warm runs (default 5), per phase.
Needs the extra package list scripts/packages/extra/wrf-render-bench.txt.
"""

import os

# One thread for every library involved, set before they load.
for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "TBB_NUM_THREADS"):
    os.environ[var] = "1"

import json  # noqa: E402
import pathlib  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import pyproj  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[3]
BUILD = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
REPEATS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
sys.path.insert(0, str(BUILD / "python"))
os.environ["VORLANT_BASEMAP_DIR"] = str(ROOT / "assets" / "basemap")
# Both maps draw the county lines (the default plot style leaves them out).
os.environ["VORLANT_SHOW_COUNTIES"] = "1"
import vorlant  # noqa: E402

R = 6370000.0
N = 1000
LEVELS = list(np.arange(-40.0, 42.0, 2.0))
PROJECTION = {"map_proj": 1, "truelat1": 30.0, "truelat2": 60.0, "stand_lon": -98.0, "cen_lat": 38.5}
CRS = "+proj=lcc +lat_1=30 +lat_2=60 +lat_0=38.5 +lon_0=-98 +R=6370000"


def best(fn, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def domain():
    """A 1000 × 1000 Lambert grid of 5 km around the CONUS centre, and a
    smooth temperature-like field on it."""
    t = pyproj.Transformer.from_crs(f"+proj=longlat +R={R}", CRS, always_xy=True)
    x = (np.arange(N) - (N - 1) / 2) * 5000.0
    xx, yy = np.meshgrid(x, x[::-1])
    lon, lat = t.transform(xx, yy, direction="INVERSE")
    field = 30 - 0.9 * (lat - 25) + 8 * np.sin(np.radians(lon) * 6) * np.cos(np.radians(lat) * 4)
    return np.ascontiguousarray(lat), np.ascontiguousarray(lon), np.ascontiguousarray(field), xx, yy




def main():
    lat, lon, field, xx, yy = domain()
    out = pathlib.Path(tempfile.mkdtemp(prefix="wrf-bench-"))
    spec = {"output_path": str(out / "vorlant.png"), "product_key": "t2m", "field_units": "C",
            "scale": {"kind": "palette", "palette": "temperature", "levels": LEVELS},
            "projection": PROJECTION, "width": 1100, "height": 850, "colorbar": True,
            "title": "2 m temperature", "basemap_style": "filled"}
    spec_json = json.dumps(spec)
    surface_json = json.dumps({"projection": PROJECTION, "width": 1100, "height": 850, "title": "2 m temperature",
                               "basemap_style": "filled"})

    vorlant.render_wrf_map_json(spec_json, lat, lon, field)  # warm: basemap, fonts, scratch
    ours = {
        "copy and project (describe_projected_geometry_json)":
            best(lambda: vorlant.describe_projected_geometry_json(surface_json, lat, lon)),
        "plus basemap cut (build_projected_basemap_overlays_json, no geometry)":
            best(lambda: vorlant.build_projected_basemap_overlays_json(surface_json, lat, lon, include_geometry=False)),
        "whole map (render_wrf_map_json)": best(lambda: vorlant.render_wrf_map_json(spec_json, lat, lon, field)),
    }

    import matplotlib

    matplotlib.use("Agg")
    import cartopy.crs as ccrs
    import cartopy.feature as cfeature
    import cartopy.io.shapereader as shpreader
    import matplotlib.pyplot as plt
    from matplotlib.colors import BoundaryNorm, ListedColormap

    globe = ccrs.Globe(semimajor_axis=R, semiminor_axis=R, ellipse=None)
    lcc = ccrs.LambertConformal(central_longitude=-98, central_latitude=38.5, standard_parallels=(30, 60), globe=globe)
    basemap = ROOT / "assets" / "basemap"
    ne = basemap / "natural_earth_10m"
    shapes = {
        "ocean": list(shpreader.Reader(str(ne / "ne_10m_ocean.shp")).geometries()),
        "land": list(shpreader.Reader(str(ne / "ne_10m_land.shp")).geometries()),
        "counties": list(shpreader.Reader(str(basemap / "us_counties_5m" / "cb_2023_us_county_5m.shp")).geometries()),
        "states": list(shpreader.Reader(str(ne / "ne_10m_admin_1_states_provinces_lines.shp")).geometries()),
        "borders": list(shpreader.Reader(str(ne / "ne_10m_admin_0_boundary_lines_land.shp")).geometries()),
        "coast": list(shpreader.Reader(str(ne / "ne_10m_coastline.shp")).geometries()),
    }
    cmap = ListedColormap(plt.get_cmap("RdYlBu_r")(np.linspace(0, 1, len(LEVELS) - 1)))
    norm = BoundaryNorm(LEVELS, cmap.N, extend="neither")
    phases = {}

    def peer():
        t0 = time.perf_counter()
        fig = plt.figure(figsize=(11, 8.5), dpi=100)
        ax = fig.add_axes([0.02, 0.1, 0.96, 0.83], projection=lcc)
        ax.set_extent([xx.min(), xx.max(), yy.min(), yy.max()], crs=lcc)
        t1 = time.perf_counter()
        pc = ax.pcolormesh(lon, lat, field, cmap=cmap, norm=norm, transform=ccrs.PlateCarree(globe=globe),
                           shading="nearest")
        t2 = time.perf_counter()
        pcr = ccrs.PlateCarree(globe=globe)
        ax.add_feature(cfeature.ShapelyFeature(shapes["ocean"], pcr), facecolor="#e0eaf2", edgecolor="none", zorder=0)
        ax.add_feature(cfeature.ShapelyFeature(shapes["land"], pcr), facecolor="#eeede6", edgecolor="none", zorder=0)
        for name, width in (("counties", 0.3), ("states", 0.6), ("borders", 0.8), ("coast", 1.0)):
            ax.add_feature(cfeature.ShapelyFeature(shapes[name], pcr), facecolor="none", edgecolor="black",
                           linewidth=width)
        fig.colorbar(pc, orientation="horizontal", fraction=0.05, pad=0.02, ticks=LEVELS[::5])
        ax.set_title("2 m temperature")
        t3 = time.perf_counter()
        fig.savefig(out / "cartopy.png", dpi=100)
        t4 = time.perf_counter()
        plt.close(fig)
        for key, value in (("figure and axes", t1 - t0), ("pcolormesh", t2 - t1),
                           ("features, colour bar, title", t3 - t2), ("savefig (draw, encode, write)", t4 - t3)):
            phases[key] = min(phases.get(key, value), value)

    peer()  # warm
    theirs_total = best(peer)

    print(f"map: {N} x {N} Lambert field, filled basemap, colour bar, title, 1100 x 850 px; best of {REPEATS}")
    print("vorlant:")
    for key, value in ours.items():
        print(f"  {key:70s} {value * 1000:9.1f} ms")
    print("matplotlib + cartopy:")
    for key, value in phases.items():
        print(f"  {key:70s} {value * 1000:9.1f} ms")
    print(f"  {'whole map':70s} {theirs_total * 1000:9.1f} ms")
    ratio = theirs_total / ours["whole map (render_wrf_map_json)"]
    print(f"vorlant is {ratio:.1f} times faster per map")
    print(f"images: {out}")


if __name__ == "__main__":
    main()
