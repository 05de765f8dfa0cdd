"""ABI CMIP and GLM LCFA files whose values come from the GFS example fields
of python-grib-doc, sampled on the GOES fixed grid, so that the gallery and
the benchmark show weather rather than noise.

The channels are simple stand-ins built from the model: the infrared
window (C13) is the 2 m temperature pulled towards the 300 hPa temperature by
the total cloud cover; the water-vapour channels follow the mid and upper
temperatures and humidities; the visible channels are cloud and land albedo
lit by the sun of the scan time. Files are written with netCDF4 the way the
archive's are: CMI as int16 with _Unsigned, fill -1 (65535), valid range
0..4095, scale and offset, deflate + shuffle in 226 x 226 chunks, packed
int16 scan angles and the goes_imager_projection variable.
"""
import calendar
import datetime
import os

import eccodes
import sys

import netCDF4
import numpy as np
import pyproj

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "satellite",
                                "fixtures"))
import glm_lcfa  # noqa: E402  (the LCFA writer of the test fixtures)

GFS = "/usr/share/doc/python-grib-doc/examples/gfs.grb"
GRS80 = dict(a=6378137.0, b=6356752.31414, h=35786023.0)
STEP = 56e-6  # 2 km scan-angle step

# (first, last) scan angles of the real sectors at 2 km.
CONUS = dict(x=(-0.101332, 0.038612), y=(0.128212, 0.044268), lon0=-75.0)
FULL_DISK = dict(x=(-0.151844, 0.151844), y=(0.151844, -0.151844), lon0=-75.0)


def gfs_fields():
    """The model fields used, each 73 x 144 (90 N first, 0 E first)."""
    want = {("2t", "heightAboveGround", 2): "t2", ("tcc", "atmosphere", 0): "tcc",
            ("t", "isobaricInhPa", 300): "t300", ("t", "isobaricInhPa", 400): "t400",
            ("t", "isobaricInhPa", 500): "t500", ("t", "isobaricInhPa", 200): "t200",
            ("r", "isobaricInhPa", 400): "r400", ("r", "isobaricInhPa", 600): "r600",
            ("cape", "surface", 0): "cape", ("prate", "surface", 0): "prate", ("lsm", "surface", 0): "lsm"}
    out = {}
    with open(GFS, "rb") as f:
        while True:
            g = eccodes.codes_grib_new_from_file(f)
            if g is None:
                break
            key = (eccodes.codes_get(g, "shortName"), eccodes.codes_get(g, "typeOfLevel"),
                   eccodes.codes_get(g, "level"))
            name = want.get(key)
            if name is None and key[0] == "tcc":
                name = "tcc"
            if name and name not in out:
                out[name] = eccodes.codes_get_values(g).reshape(73, 144).astype(np.float64)
            eccodes.codes_release(g)
    if "tcc" not in out:
        out["tcc"] = np.clip((out["r400"] - 40.0) * 1.6, 0, 100)
    return out


def sample(field, lat, lon):
    """Bilinear on the 2.5 degree global grid; NaN where lat is NaN."""
    ok = np.isfinite(lat)
    la = np.where(ok, lat, 0.0)
    lo = np.mod(np.where(ok, lon, 0.0), 360.0)
    fi = (90.0 - la) / 2.5
    fj = lo / 2.5
    i0 = np.clip(np.floor(fi).astype(int), 0, 71)
    j0 = np.floor(fj).astype(int) % 144
    j1 = (j0 + 1) % 144
    ti = fi - i0
    tj = fj - np.floor(fj)
    v = ((1 - ti) * ((1 - tj) * field[i0, j0] + tj * field[i0, j1]) +
         ti * ((1 - tj) * field[i0 + 1, j0] + tj * field[i0 + 1, j1]))
    return np.where(ok, v, np.nan)


def axis(first, last, step):
    n = int(round(abs(last - first) / step)) + 1
    return np.linspace(first, last, n)


def navigate(xs, ys, lon0, rows=None):
    """Latitudes and longitudes of the grid (NaN off the earth), row block by
    row block to bound memory."""
    p = pyproj.Proj(proj="geos", h=GRS80["h"], a=GRS80["a"], b=GRS80["b"], lon_0=lon0, sweep="x")
    lat = np.empty((len(ys), len(xs)), dtype=np.float32)
    lon = np.empty_like(lat)
    block = 256
    for r0 in range(0, len(ys), block):
        yy, xx = np.meshgrid(ys[r0:r0 + block] * GRS80["h"], xs * GRS80["h"], indexing="ij")
        lo, la = p(xx, yy, inverse=True, errcheck=False)
        bad = ~np.isfinite(lo) | ~np.isfinite(la) | (np.abs(lo) > 1e29)
        lat[r0:r0 + block] = np.where(bad, np.nan, la)
        lon[r0:r0 + block] = np.where(bad, np.nan, lo)
    return lat, lon


def sun_cos_zenith(lat, lon, when):
    doy = when.timetuple().tm_yday
    decl = np.radians(23.44) * np.sin(2 * np.pi * (284 + doy) / 365.0)
    hours = when.hour + when.minute / 60.0
    hour_angle = np.radians((hours - 12.0) * 15.0 + lon)
    la = np.radians(lat)
    return np.sin(la) * np.sin(decl) + np.cos(la) * np.cos(decl) * np.cos(hour_angle)


def channel_values(fields, channel, lat, lon, when):
    s = lambda name: sample(fields[name], lat, lon)
    cloud = np.clip(s("tcc") / 100.0, 0, 1)
    if channel == 13:
        return s("t2") - cloud * (s("t2") - s("t300"))
    if channel == 8:
        return s("t400") + 12.0 * (1 - s("r400") / 100.0) - cloud * 8.0
    if channel == 10:
        return s("t500") + 14.0 * (1 - s("r600") / 100.0) - cloud * 10.0
    if channel == 12:
        return s("t200") + 30.0 - cloud * 6.0
    sun = np.clip(sun_cos_zenith(lat, lon, when), 0, 1)
    land = s("lsm")
    base = {1: 0.06 + 0.02 * land, 2: 0.04 + 0.10 * land, 3: 0.03 + 0.28 * land}[channel]
    return (base + (0.82 - base) * cloud ** 1.3) * sun ** 0.6


PACKING = {  # channel kind: scale, offset, units
    "refl": (0.00031746, 0.0, "1"),
    "bt": (0.04572892, 160.0, "K"),
}


def cmip_name(channel, satellite, sector, when, seconds=600):
    def stamp(t):
        return t.strftime("%Y%j%H%M%S") + str(t.microsecond // 100000)
    e = when + datetime.timedelta(seconds=seconds)
    return "OR_ABI-L2-CMIP%s-M6C%02d_%s_s%s_e%s_c%s.nc" % (sector, channel, satellite, stamp(when), stamp(e),
                                                          stamp(e + datetime.timedelta(seconds=20)))


def write_cmip(path, xs, ys, values, channel, lon0):
    kind = "refl" if channel <= 6 else "bt"
    scale, offset, units = PACKING[kind]
    ds = netCDF4.Dataset(path, "w", format="NETCDF4")
    ds.createDimension("x", len(xs))
    ds.createDimension("y", len(ys))
    for nm, vals in (("x", xs), ("y", ys)):
        # Packed from the first angle, as the files of the archive are: each
        # scan angle a whole number of steps from it. (Packed from the
        # middle, a grid of an even count sat half a step off the codes,
        # and every other pair of angles rounded to the same code.)
        off = float(vals[0])
        v = ds.createVariable(nm, "i2", (nm,))
        v.scale_factor = np.float32(STEP)
        v.add_offset = np.float32(off)
        v.units = "rad"
        v.set_auto_maskandscale(False)
        v[:] = np.round((vals - off) / STEP).astype(np.int16)
    chunk = (min(226, len(ys)), min(226, len(xs)))
    cmi = ds.createVariable("CMI", "i2", ("y", "x"), zlib=True, complevel=1, shuffle=True, chunksizes=chunk,
                            fill_value=np.int16(-1))
    cmi._Unsigned = "true"
    cmi.valid_range = np.array([0, 4095], dtype=np.int16)
    cmi.scale_factor = np.float32(scale)
    cmi.add_offset = np.float32(offset)
    cmi.units = units
    raw = np.clip(np.round((values - offset) / scale), 0, 4095)
    raw = np.where(np.isfinite(values), raw, 65535).astype(np.uint16)
    cmi.set_auto_maskandscale(False)
    cmi[:] = raw.view(np.int16)
    proj = ds.createVariable("goes_imager_projection", "i4")
    proj.perspective_point_height = GRS80["h"]
    proj.semi_major_axis = GRS80["a"]
    proj.semi_minor_axis = GRS80["b"]
    proj.longitude_of_projection_origin = float(lon0)
    proj.sweep_angle_axis = "x"
    ds.close()


def write_scene(out_dir, sector_name, sector, channels, when, satellite="G16", fields=None, step=STEP):
    """One file per channel on the sector's fixed grid; their paths."""
    fields = fields if fields is not None else gfs_fields()
    xs = axis(*sector["x"], step)
    ys = axis(*sector["y"], step)
    lat, lon = navigate(xs, ys, sector["lon0"])
    paths = []
    for ch in channels:
        values = channel_values(fields, ch, lat, lon, when)
        path = os.path.join(out_dir, cmip_name(ch, satellite, sector_name, when))
        write_cmip(path, xs, ys, values, ch, sector["lon0"])
        paths.append(path)
    return paths


def write_glm(out_dir, fields, when, box, count=600, seed=5):
    """Flashes where the model has convective energy and rain inside the box
    (west, east, south, north), in five one-minute files before `when`."""
    rng = np.random.default_rng(seed)
    lats = 90.0 - 2.5 * np.arange(73)
    lons = 2.5 * np.arange(144)
    la, lo = np.meshgrid(lats, lons, indexing="ij")
    lo = np.where(lo > 180, lo - 360, lo)
    weight = np.clip(fields["cape"] - 300.0, 0, None) * np.clip(fields["prate"] * 3600.0, 0, None)
    inside = (lo >= box[0]) & (lo <= box[1]) & (la >= box[2]) & (la <= box[3])
    weight = np.where(inside, weight, 0.0).ravel()
    if weight.sum() <= 0:
        weight = inside.ravel().astype(float)
    cells = rng.choice(weight.size, size=count, p=weight / weight.sum())
    flat = la.ravel()[cells] + rng.normal(0, 0.6, count)
    flon = lo.ravel()[cells] + rng.normal(0, 0.6, count)
    os.makedirs(out_dir, exist_ok=True)
    # Five one-minute files, so that the dots carry a spread of ages.
    for k in range(5):
        part = slice(k * count // 5, (k + 1) * count // 5)
        start = when - datetime.timedelta(minutes=5 - k)
        stop = start + datetime.timedelta(seconds=20)
        name = "OR_GLM-L2-LCFA_G16_s%s0_e%s0_c%s0.nc" % (start.strftime("%Y%j%H%M%S"), stop.strftime("%Y%j%H%M%S"),
                                                       stop.strftime("%Y%j%H%M%S"))
        n = part.stop - part.start
        glm_lcfa.write_lcfa(os.path.join(out_dir, name), flat[part], flon[part], np.sort(rng.uniform(0, 19.9, n)),
                            areas=rng.uniform(5e7, 9e8, n))
    return out_dir
