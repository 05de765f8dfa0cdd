#!/usr/bin/python3
"""The one-map processes that scripts/bench-one-map times, each run as a
fresh `python3` process from start to the PNG written:

    one_map_process.py vorlant-product REQUEST.json
    one_map_process.py peer-product GRIB2 OUT.png NATURAL_EARTH_DIR
    one_map_process.py peer-product-imshow GRIB2 OUT.png NATURAL_EARTH_DIR
    one_map_process.py vorlant-arrays GRIB2 OUT.png
    one_map_process.py peer-arrays GRIB2 OUT.png

vorlant-product: render_maps_json on one product of one domain; the request
names a loopback archive that serves the GRIB2 file (the only way the module
reads GRIB2). peer-product: the same map from the same file with ecCodes,
matplotlib and cartopy: the product's 181 fill levels (2 m temperature in
°F), sea-level pressure contours every 2 hPa (every second one wider,
labelled), high and low marks, 10 m wind barbs, the Natural Earth 10 m
coastlines, borders and state lines the renderer draws, the place labels of
the map, a colour bar and the title lines, 1100 x 850. The fill is drawn
with `contourf` (peer-product) or, as one draws a field already on its grid,
with `imshow` of the grid cells in the grid's own Lambert projection
(transform and axes alike, so cartopy does not warp the image) coloured
through a `BoundaryNorm` of the same 181 levels (peer-product-imshow); the
other layers are the same.

vorlant-arrays and peer-arrays: the map of vorlant-render/bench/map_vs_matplotlib.py
(41 fill levels of 2 m temperature in °C, 11 labelled pressure contours, a
colour bar and a title, no basemap) from the same file; both decode it with
ecCodes, vorlant draws it with render_projected_map (the module has no GRIB2
decoder of its own).

Every mode imports only what it uses, inside its function.
"""

import sys

R = 6371229.0
LCC = dict(central_longitude=262.5, central_latitude=38.5, standard_parallels=(38.5, 38.5))
# The places the vorlant product map labels on this domain (name, lon, lat).
PLACES = [
    ("Phoenix, AZ", -112.07, 33.45), ("Little Rock, AR", -92.29, 34.75), ("Atlanta, GA", -84.39, 33.75),
    ("Chicago, IL", -87.63, 41.88), ("Wichita, KS", -97.34, 37.69), ("Detroit, MI", -83.05, 42.33),
    ("Jackson, MS", -90.18, 32.3), ("Omaha, NE", -95.94, 41.26), ("Las Vegas, NV", -115.14, 36.17),
    ("Albuquerque, NM", -106.65, 35.08), ("Charlotte, NC", -80.84, 35.23), ("Charleston, SC", -79.93, 32.78),
    ("Sioux Falls, SD", -96.73, 43.55), ("Austin, TX", -97.74, 30.27), ("Salt Lake City, UT", -111.89, 40.76),
    ("Richmond, VA", -77.44, 37.54), ("Huntsville, AL", -86.59, 34.73), ("Montgomery, AL", -86.3, 32.37),
    ("Fort Collins, CO", -105.08, 40.59), ("Grand Junction, CO", -108.55, 39.06), ("Pueblo, CO", -104.61, 38.25),
    ("Cedar Rapids, IA", -91.67, 41.98), ("Springfield, IL", -89.65, 39.78), ("Lexington, KY", -84.5, 38.05),
    ("Paducah, KY", -88.6, 37.08), ("Shreveport, LA", -93.75, 32.53), ("Springfield, MO", -93.29, 37.21),
    ("North Platte, NE", -100.77, 41.14), ("Lawton, OK", -98.4, 34.61), ("Pittsburgh, PA", -79.99, 40.44),
    ("Abilene, TX", -99.74, 32.45), ("Amarillo, TX", -101.83, 35.22),
]


def vorlant_product(request_path):
    import vorlant

    with open(request_path) as f:
        vorlant.render_maps_json(f.read())


def read_grib(path, wanted):
    """The values of the wanted short names as (ny, nx) arrays, and the
    native x and y of the Lambert grid (metres, rows south to north)."""
    import eccodes as ec
    import numpy as np

    out, xy = {}, None
    with open(path, "rb") as f:
        while (h := ec.codes_grib_new_from_file(f)) is not None:
            try:
                name = ec.codes_get(h, "shortName")
                if name not in wanted:
                    continue
                nx, ny = ec.codes_get(h, "Nx"), ec.codes_get(h, "Ny")
                out[name] = ec.codes_get_values(h).reshape(ny, nx)
                if xy is None:
                    xy = (nx, ny, ec.codes_get(h, "latitudeOfFirstGridPointInDegrees"),
                          ec.codes_get(h, "longitudeOfFirstGridPointInDegrees"), ec.codes_get(h, "DxInMetres"))
            finally:
                ec.codes_release(h)
    nx, ny, lat0, lon0, dx = xy
    return out, (nx, ny, lat0, lon0, dx)


def lambert_axes_coordinates(ccrs, crs, grid):
    import numpy as np

    nx, ny, lat0, lon0, dx = grid
    x0, y0 = crs.transform_point(lon0, lat0, ccrs.PlateCarree())
    return x0 + dx * np.arange(nx), y0 + dx * np.arange(ny)


def peer_figure():
    import matplotlib

    matplotlib.use("Agg")
    import cartopy.crs as ccrs
    import matplotlib.pyplot as plt

    crs = ccrs.LambertConformal(**LCC, globe=ccrs.Globe(ellipse=None, semimajor_axis=R, semiminor_axis=R))
    fig = plt.figure(figsize=(11, 8.5), dpi=100)
    return plt, ccrs, crs, fig


def peer_product(grib, out, natural_earth, fill="contourf"):
    import numpy as np

    plt, ccrs, crs, fig = peer_figure()
    import cartopy
    import cartopy.feature as cfeature
    from scipy.ndimage import gaussian_filter, maximum_filter, minimum_filter

    cartopy.config["pre_existing_data_dir"] = natural_earth
    values, grid = read_grib(grib, {"2t", "prmsl", "10u", "10v"})
    x, y = lambert_axes_coordinates(ccrs, crs, grid)
    t_f = (values["2t"] - 273.15) * 9.0 / 5.0 + 32.0
    mslp = values["prmsl"] / 100.0
    u_kt, v_kt = values["10u"] * 1.943844, values["10v"] * 1.943844

    ax = fig.add_axes([0.02, 0.02, 0.88, 0.9], projection=crs)
    ax.set_extent([-127.0, -66.0, 23.0, 51.5], crs=ccrs.PlateCarree())
    fill_levels = np.arange(-60, 121, 1)
    if fill == "imshow":
        from matplotlib.colors import BoundaryNorm

        cmap = plt.get_cmap("turbo")
        norm = BoundaryNorm(fill_levels, cmap.N, extend="both")
        half = grid[4] / 2.0  # the cells are centred on the grid points
        cf = ax.imshow(t_f, origin="lower", extent=(x[0] - half, x[-1] + half, y[0] - half, y[-1] + half),
                       cmap=cmap, norm=norm, interpolation="nearest", transform=crs)
    else:
        cf = ax.contourf(x, y, t_f, levels=fill_levels, cmap="turbo", extend="both", transform=crs)
    levels = np.arange(960, 1045, 2)
    cs = ax.contour(x, y, mslp, levels=levels, colors="k", linewidths=[1 + (k % 2) for k in range(len(levels))],
                    transform=crs)
    ax.clabel(cs, cs.levels[1::2], fmt="%d", fontsize=8)
    smooth = gaussian_filter(mslp, 8)
    for kind, filt in (("H", maximum_filter), ("L", minimum_filter)):
        rows, cols = np.nonzero(smooth == filt(smooth, size=151, mode="nearest"))
        for r, c in zip(rows, cols):
            ax.text(x[c], y[r], f"{kind}\n{mslp[r, c]:.1f}", ha="center", va="center", fontsize=9,
                    color="red" if kind == "L" else "blue", transform=crs)
    s = (slice(25, None, 50), slice(30, None, 60))
    xx, yy = np.meshgrid(x, y)
    ax.barbs(xx[s], yy[s], u_kt[s], v_kt[s], length=5, linewidth=0.6, transform=crs)
    for category, name in (("physical", "coastline"), ("cultural", "admin_0_boundary_lines_land"),
                           ("cultural", "admin_1_states_provinces_lines")):
        ax.add_feature(cfeature.NaturalEarthFeature(category, name, "10m", facecolor="none"), edgecolor="0.3",
                       linewidth=0.6)
    for name, lon, lat in PLACES:
        ax.plot(lon, lat, "ko", markersize=2, transform=ccrs.PlateCarree())
        ax.text(lon, lat, name, fontsize=6, transform=ccrs.PlateCarree(),
                bbox=dict(facecolor="white", edgecolor="none", pad=0.5))
    fig.colorbar(cf, cax=fig.add_axes([0.92, 0.02, 0.015, 0.9]), orientation="vertical")
    fig.text(0.02, 0.97, "2m AGL Temperature / 10m Winds", fontsize=13, weight="bold")
    fig.text(0.02, 0.945, "Init 01/10 12Z | F006 | Valid 01/10 18Z | HRRR", fontsize=10)
    fig.text(0.9, 0.945, "source: aws", fontsize=10, ha="right")
    fig.savefig(out, dpi=100)


def arrays_fields(grib):
    values, grid = read_grib(grib, {"2t", "prmsl"})
    return values["2t"] - 273.15, values["prmsl"] / 100.0, grid


def vorlant_arrays(grib, out):
    import eccodes as ec
    import numpy as np
    import vorlant

    fill, contour, (nx, ny, *_) = arrays_fields(grib)
    with open(grib, "rb") as f:
        h = ec.codes_grib_new_from_file(f)
        lat = ec.codes_get_array(h, "latitudes").reshape(ny, nx)
        lon = ec.codes_get_array(h, "longitudes").reshape(ny, nx)
        ec.codes_release(h)
    spec = {"output_path": out, "product_key": "2 m temperature", "field_units": "C",
            "scale": {"kind": "palette", "palette": "temperature", "levels": list(np.arange(-40, 40.1, 2)),
                      "extend": "Both"},
            "projection": {"map_proj": 1, "truelat1": 38.5, "truelat2": 38.5, "stand_lon": 262.5 - 360.0,
                           "cen_lat": 38.5},
            "contour": {"levels": list(np.arange(980, 1040.1, 6)),
                        "style": {"color": [0, 0, 0, 255], "width": 1, "labels": True, "show_extrema": False}},
            "title": "2 m temperature and sea-level pressure", "tick_step": 10}
    vorlant.render_projected_map_json(__import__("json").dumps(spec), lat, lon, fill, contour)


def peer_arrays(grib, out):
    import numpy as np

    plt, ccrs, crs, fig = peer_figure()
    fill, contour, grid = arrays_fields(grib)
    x, y = lambert_axes_coordinates(ccrs, crs, grid)
    ax = fig.add_subplot(1, 1, 1, projection=crs)
    ax.set_extent([x[0], x[-1], y[0], y[-1]], crs=crs)
    cf = ax.contourf(x, y, fill, levels=np.arange(-40, 40.1, 2), cmap="RdYlBu_r", extend="both", transform=crs)
    cs = ax.contour(x, y, contour, levels=np.arange(980, 1040.1, 6), colors="k", linewidths=1, transform=crs)
    ax.clabel(cs, fmt="%d", fontsize=8)
    fig.colorbar(cf, ax=ax, orientation="horizontal", pad=0.04, fraction=0.04)
    ax.set_title("2 m temperature and sea-level pressure")
    fig.savefig(out, dpi=100)


if __name__ == "__main__":
    modes = {"vorlant-product": vorlant_product, "peer-product": peer_product,
             "peer-product-imshow": lambda *a: peer_product(*a, fill="imshow"), "vorlant-arrays": vorlant_arrays,
             "peer-arrays": peer_arrays}
    modes[sys.argv[1]](*sys.argv[2:])
