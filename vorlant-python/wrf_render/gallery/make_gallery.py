#!/usr/bin/python3
"""Review images of the projected-map API, drawn from WRF-like grids holding
fields of Debian's python-grib-doc GFS example (decoded with ecCodes,
interpolated with scipy).

    /usr/bin/python3 vorlant-python/wrf_render/gallery/make_gallery.py BUILD_DIR [OUT_DIR]

OUT_DIR defaults to docs/gallery/ of the source tree.
"""

import pathlib
import sys

import eccodes
import numpy as np
import pyproj
from scipy.interpolate import RegularGridInterpolator

ROOT = pathlib.Path(__file__).resolve().parents[3]
BUILD = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
OUT = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else ROOT / "docs" / "gallery"
sys.path.insert(0, str(BUILD / "python"))
import vorlant  # noqa: E402

GFS = "/usr/share/doc/python-grib-doc/examples/gfs.t12z.pgrbf120.2p5deg.grib2"
R = 6370000.0
KT_PER_MS = 1.9438444924406046


def gfs_field(short_name, type_of_level, level):
    """A field of the 2.5° GFS file as (latitudes, longitudes, values)."""
    with open(GFS, "rb") as f:
        while (h := eccodes.codes_grib_new_from_file(f)) is not None:
            try:
                if (eccodes.codes_get(h, "shortName"), eccodes.codes_get(h, "typeOfLevel"),
                        eccodes.codes_get(h, "level")) == (short_name, type_of_level, level):
                    ni, nj = eccodes.codes_get(h, "Ni"), eccodes.codes_get(h, "Nj")
                    values = eccodes.codes_get_values(h).reshape(nj, ni)
                    lat0 = eccodes.codes_get(h, "latitudeOfFirstGridPointInDegrees")
                    lat1 = eccodes.codes_get(h, "latitudeOfLastGridPointInDegrees")
                    return np.linspace(lat0, lat1, nj), np.arange(ni) * 360.0 / ni, values
            except eccodes.KeyValueNotFoundError:
                pass
            finally:
                eccodes.codes_release(h)
    raise KeyError((short_name, type_of_level, level))


def sampler(lats, lons, values):
    """Bilinear sampling of a global field, periodic in longitude."""
    order = np.argsort(lats)
    lons = np.append(lons, 360.0)
    values = np.concatenate([values[order], values[order][:, :1]], axis=1)
    f = RegularGridInterpolator((lats[order], lons), values)
    return lambda lat, lon: f(np.stack([lat, np.mod(lon, 360.0)], axis=-1))


def geostrophic_wind_kt(lats, lons, heights):
    """500 hPa geostrophic wind (earth-relative, knots) from the heights;
    NaN within 10° of the equator where it is not defined."""
    phi = np.radians(lats)[:, None]
    f = 2 * 7.292e-5 * np.sin(phi)
    dz_dlat = np.gradient(heights, np.radians(lats), axis=0)
    dz_dlon = np.gradient(np.concatenate([heights[:, -1:], heights, heights[:, :1]], axis=1),
                          np.radians(lons[1] - lons[0]), axis=1)[:, 1:-1]
    g = 9.80665
    with np.errstate(divide="ignore", invalid="ignore"):
        u = -g / f * dz_dlat / R
        v = g / f * dz_dlon / (R * np.cos(phi))
    equatorial = np.abs(lats)[:, None] < 10
    return np.where(equatorial, np.nan, u) * KT_PER_MS, np.where(equatorial, np.nan, v) * KT_PER_MS


def wrf_grid(crs, centre, nx, ny, dx):
    """The mass points of a WRF domain: a regular grid of the projection's
    plane around the projected centre, as latitudes and longitudes in
    [−180, 180] (the form WRF writes XLAT and XLONG in)."""
    t = pyproj.Transformer.from_crs(f"+proj=longlat +R={R}", crs, always_xy=True)
    xc, yc = t.transform(centre[1], centre[0])
    x = xc + (np.arange(nx) - (nx - 1) / 2) * dx
    y = yc + ((ny - 1) / 2 - np.arange(ny)) * dx  # row 0 is the northern edge
    xx, yy = np.meshgrid(x, y)
    lon, lat = t.transform(xx, yy, direction="INVERSE")
    return np.ascontiguousarray(lat), np.ascontiguousarray(lon)


def render(name, spec, lat, lon, field, **arrays):
    spec = dict(spec, output_path=str(OUT / name))
    meta = vorlant.render_wrf_map(spec, lat, lon, field, **arrays)
    print(name, meta["grid_shape"], meta["layers"])


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    lats, lons, t2 = gfs_field("2t", "heightAboveGround", 2)
    t2c = sampler(lats, lons, t2 - 273.15)
    _, _, z500 = gfs_field("gh", "isobaricInhPa", 500)
    z500_dam = sampler(lats, lons, z500 / 10.0)
    ug, vg = geostrophic_wind_kt(lats, lons, z500)
    u500, v500 = sampler(lats, lons, np.nan_to_num(ug)), sampler(lats, lons, np.nan_to_num(vg))
    _, _, cape = gfs_field("cape", "surface", 0)
    cape_at = sampler(lats, lons, cape)
    _, _, z850_m = gfs_field("gh", "isobaricInhPa", 850)
    z850 = sampler(lats, lons, z850_m / 10.0)

    temperature = {"kind": "palette", "palette": "temperature", "levels": list(range(-40, 42, 2))}
    heights = {"levels": list(range(480, 600, 6)),
               "style": {"color": [20, 20, 60, 255], "width": 2, "labels": True, "show_extrema": True}}

    # 1. A WRF-like CONUS Lambert domain (12 km): 2 m temperature, 500 hPa
    # heights and geostrophic wind barbs on the filled basemap. The winds are
    # earth-relative (eastward and northward), so the render request says so and the
    # barbs are turned to the cone's meridians.
    lambert = {"map_proj": 1, "truelat1": 30.0, "truelat2": 60.0, "stand_lon": -98.0, "cen_lat": 38.5,
               "cen_lon": -98.0}
    lat, lon = wrf_grid("+proj=lcc +lat_1=30 +lat_2=60 +lat_0=38.5 +lon_0=-98 +R=6370000", (38.5, -98.0),
                        400, 260, 12000.0)
    render("wrf_conus_lambert_gfs.png",
           {"product_key": "t2m", "field_units": "C", "scale": temperature, "projection": lambert,
            "title": "GFS 2 m temperature, 500 hPa heights and geostrophic wind",
            "subtitle_left": "WRF-like CONUS domain, Lambert 30/60", "subtitle_right": "F120",
            "basemap_style": "filled", "contour": heights, "tick_step": 10, "wind_frame": "earth_relative",
            "wind_barbs": {"stride_x": 16, "stride_y": 16, "color": [0, 0, 0, 255], "width": 1, "length_px": 20}},
           lat, lon, t2c(lat, lon), contour_field=z500_dam(lat, lon), wind_u=u500(lat, lon), wind_v=v500(lat, lon))

    # 2. White basemap, CAPE with an overlay of cold air (2 m temperature below
    # freezing, given as degrees of frost with everything under 0 masked) in
    # translucent blue, 850 hPa heights drawn above the overlay.
    render("wrf_white_basemap_overlay.png",
           {"product_key": "cape", "field_units": "J/kg", "projection": lambert, "basemap_style": "white",
            "scale": {"kind": "palette", "palette": "cape", "levels": list(range(0, 4250, 250)), "extend": "Max"},
            "title": "GFS surface CAPE with sub-freezing 2 m temperature overlay",
            "overlay": {"scale": {"kind": "discrete", "levels": [0, 10, 20, 60],
                                  "colors": [[120, 160, 250, 110], [70, 110, 230, 140], [40, 60, 200, 170]],
                                  "extend": "Neither", "mask_below": 0}},
            "contour": {"levels": list(range(120, 170, 3)),
                        "style": {"color": [90, 40, 0, 255], "width": 1, "labels": True, "show_extrema": False,
                                  "pattern": "Dashed"}}},
           lat, lon, cape_at(lat, lon), overlay_field=-t2c(lat, lon), contour_field=z850(lat, lon))

    # 3. Alaska on a polar stereographic domain.
    polar = {"map_proj": 2, "truelat1": 60.0, "stand_lon": -150.0, "cen_lat": 62.0, "cen_lon": -150.0}
    lat, lon = wrf_grid("+proj=stere +lat_0=90 +lat_ts=60 +lon_0=-150 +R=6370000", (62.0, -150.0), 300, 240, 10000.0)
    render("wrf_alaska_polar_stereographic.png",
           {"product_key": "t2m", "field_units": "C", "scale": temperature, "projection": polar,
            "title": "Alaska, polar stereographic (true at 60 N)", "basemap_style": "filled", "contour": heights},
           lat, lon, t2c(lat, lon), contour_field=z500_dam(lat, lon))

    # 4. A Lambert domain across 180°: its longitudes jump from 180 to −180.
    dateline = {"map_proj": 1, "truelat1": 30.0, "truelat2": 60.0, "stand_lon": -170.0, "cen_lat": 55.0,
                "cen_lon": -175.0}
    lat, lon = wrf_grid("+proj=lcc +lat_1=30 +lat_2=60 +lat_0=55 +lon_0=-170 +R=6370000", (55.0, -175.0),
                        320, 220, 12000.0)
    assert lon.max() > 170 and lon.min() < -170
    render("wrf_lambert_across_180.png",
           {"product_key": "t2m", "field_units": "C", "scale": temperature, "projection": dateline,
            "title": "Bering Sea, Lambert domain across 180 degrees", "basemap_style": "filled",
            "contour": heights},
           lat, lon, t2c(lat, lon), contour_field=z500_dam(lat, lon))

    # 5. Mercator over the Caribbean and the Gulf of Mexico.
    mercator = {"map_proj": 3, "truelat1": 20.0, "cen_lon": -75.0, "stand_lon": -75.0, "cen_lat": 20.0}
    lat, lon = wrf_grid("+proj=merc +lat_ts=20 +lon_0=-75 +R=6370000", (20.0, -75.0), 360, 220, 12000.0)
    render("wrf_mercator.png",
           {"product_key": "cape", "field_units": "J/kg", "projection": mercator, "basemap_style": "filled",
            "scale": {"kind": "palette", "palette": "cape", "levels": list(range(0, 4250, 250)), "extend": "Max"},
            "title": "Caribbean, Mercator (true at 20 N)"},
           lat, lon, cape_at(lat, lon))

    # 6. A latitude-longitude grid over Europe.
    lat, lon = np.meshgrid(np.linspace(72.0, 34.0, 153), np.linspace(-12.0, 42.0, 217), indexing="ij")
    lat, lon = np.ascontiguousarray(lat), np.ascontiguousarray(lon)
    render("wrf_latitude_longitude.png",
           {"product_key": "t2m", "field_units": "C", "scale": temperature, "projection": {"map_proj": 6},
            "title": "Europe, latitude-longitude grid", "basemap_style": "white", "contour": heights},
           lat, lon, t2c(lat, lon), contour_field=z500_dam(lat, lon))

    # 7. A latitude-longitude grid across 180°, its longitudes written from
    # −180 to 180 as WRF writes XLONG: one piece, with the basemap on both
    # sides of the seam.
    lat, lon = np.meshgrid(np.linspace(66.0, 40.0, 105), np.linspace(150.0, 220.0, 281), indexing="ij")
    lat, lon = np.ascontiguousarray(lat), np.ascontiguousarray(np.where(lon > 180.0, lon - 360.0, lon))
    render("wrf_latitude_longitude_across_180.png",
           {"product_key": "t2m", "field_units": "C", "scale": temperature, "projection": {"map_proj": 6},
            "title": "Bering Sea, latitude-longitude grid across 180 degrees", "basemap_style": "filled",
            "contour": heights},
           lat, lon, t2c(lat, lon), contour_field=z500_dam(lat, lon))


if __name__ == "__main__":
    main()
