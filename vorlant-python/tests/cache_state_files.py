"""Files of the cache-state sweep (test_cache_state_sweep.py), written by
ecCodes and netCDF4 as the archives write them:

- winds along the grid's axes: a model_sweep_files file on a projected grid
  (HRRR, NAM, SREF, HRRR-Alaska, RRFS-A) with each u/v pair turned from
  east/north to the grid's x and y axes, which PROJ gives (the axes' bearings
  at each point, by a step of a metre along each axis), and bit 5 of flag
  table 3.3 set in the winds' messages, or in every message as NCEP's
  encoder shares one grid section (the flag says nothing of a scalar, so a
  file may set it either way);
- runs of hourly files whose precipitation comes in the windows one family
  writes (NBM 1, 6 and 12 h; GEFS 3-hourly buckets restarting every 6 h, then
  6-hourly; NAM 3-h buckets), every window the sum of one hourly rain field,
  with the 6-h probability of more than 0.254 mm beside them in NBM's files;
- an AIFS ensemble archive lead (netCDF4, [member, lat, lon]) and the same
  values of member 0 as ECMWF's open data writes them (GRIB2, IEEE packing so
  that both hold the same float32 numbers).

ecCodes' and netCDF4's reading of what was written is the oracle."""

import eccodes as ec
import numpy as np
import pyproj

import encoded_files as ef
import model_sweep_files as mf

# The sweep's grids on their spheres (the default of ecCodes' sample,
# shape 0, radius 6367470 m): the projections of model_sweep_files.GRIDS
# and AWIPS grid 212 (SREF: 185 x 129 at 40.635 km, tangent at 25 N, 95 W).
SPHERE = "+R=6367470 +no_defs"
GRID_212 = dict(gridType="lambert", Nx=185, Ny=129, DxInMetres=40635.0, DyInMetres=40635.0,
                latitudeOfFirstGridPointInDegrees=12.19, longitudeOfFirstGridPointInDegrees=226.514,
                LaDInDegrees=25.0, LoVInDegrees=265.0, Latin1InDegrees=25.0, Latin2InDegrees=25.0)
# The NDFD's CONUS grid (NBM) at 40 km: its extent and first point, every
# 16th point of the 2.54 km grid.
NDFD_40 = dict(gridType="lambert", Nx=149, Ny=101, DxInMetres=40635.0, DyInMetres=40635.0,
               latitudeOfFirstGridPointInDegrees=19.229, longitudeOfFirstGridPointInDegrees=233.7234,
               LaDInDegrees=25.0, LoVInDegrees=265.0, Latin1InDegrees=25.0, Latin2InDegrees=25.0)
# HRRR's CONUS Lambert, HRRR-Alaska's polar stereographic and RRFS-A's
# rotated grid at 15 km (0.5 degrees rotated), fine enough for a regional
# domain to be cut out of them.
LCC_HRRR_15 = dict(mf.GRIDS["lcc_hrrr"], Nx=360, Ny=212, DxInMetres=15000.0, DyInMetres=15000.0)
POLAR_AK_15 = dict(mf.GRIDS["polar_ak"], Nx=260, Ny=184, DxInMetres=15000.0, DyInMetres=15000.0)
ROTATED_NA_05 = dict(mf.GRIDS["rotated_na"], Ni=181, Nj=121, iDirectionIncrementInDegrees=0.5,
                     jDirectionIncrementInDegrees=0.5)
# RRFS-A's rotated grid turned about a pole 30 degrees further west: the
# same number of points, elsewhere.
ROTATED_NA_WEST = dict(mf.GRIDS["rotated_na"], longitudeOfSouthernPoleInDegrees=217.0)
for _name, _grid in (("awips212", GRID_212), ("ndfd40", NDFD_40), ("lcc_hrrr15", LCC_HRRR_15),
                     ("polar_ak15", POLAR_AK_15), ("rotated_na05", ROTATED_NA_05),
                     ("rotated_na_west", ROTATED_NA_WEST)):
    mf.GRIDS.setdefault(_name, _grid)
PROJ = {
    "lcc_hrrr": "+proj=lcc +lat_1=38.5 +lat_2=38.5 +lat_0=38.5 +lon_0=262.5 +units=m",
    "lcc_ncep": "+proj=lcc +lat_1=25 +lat_2=25 +lat_0=25 +lon_0=265 +units=m",
    "awips212": "+proj=lcc +lat_1=25 +lat_2=25 +lat_0=25 +lon_0=265 +units=m",
    "ndfd40": "+proj=lcc +lat_1=25 +lat_2=25 +lat_0=25 +lon_0=265 +units=m",
    "lcc_hrrr15": "+proj=lcc +lat_1=38.5 +lat_2=38.5 +lat_0=38.5 +lon_0=262.5 +units=m",
    "polar_ak15": "+proj=stere +lat_0=90 +lat_ts=60 +lon_0=225 +units=m",
    "rotated_na05": "+proj=ob_tran +o_proj=longlat +o_lat_p=35 +o_lon_p=0 +lon_0=247",
    "polar_ak": "+proj=stere +lat_0=90 +lat_ts=60 +lon_0=225 +units=m",
    # South pole of the rotation at 35 S, 247 E: GDAL's reading of template 3.1.
    "rotated_na": "+proj=ob_tran +o_proj=longlat +o_lat_p=35 +o_lon_p=0 +lon_0=247",
}


def axis_bearings(grid, lat, lon):
    """The bearings (degrees clockwise from north) of the grid's x and y axes
    at each point, by PROJ: the point moved a metre (a millionth of a degree
    on the rotated grid) along each axis, and the geodesic's azimuth to it."""
    geographic = pyproj.CRS.from_proj4("+proj=longlat " + SPHERE)
    to_grid = pyproj.Transformer.from_crs(geographic, pyproj.CRS.from_proj4(PROJ[grid] + " " + SPHERE),
                                          always_xy=True)
    step = 1e-6 if grid.startswith("rotated") else 1.0
    x, y = to_grid.transform(lon, lat)
    geod = pyproj.Geod(a=6367470.0, b=6367470.0)
    out = []
    for dx, dy in ((step, 0.0), (0.0, step)):
        lon2, lat2 = to_grid.transform(x + dx, y + dy, direction="INVERSE")
        azimuth, _, _ = geod.inv(lon, lat, lon2, lat2)
        out.append(np.radians(azimuth))
    return out


def earth_components(grid_u, grid_v, bearings):
    """East and north components of winds given along the grid's axes."""
    bx, by = bearings
    return grid_u * np.sin(bx) + grid_v * np.sin(by), grid_u * np.cos(bx) + grid_v * np.cos(by)


def grid_components(u, v, bearings):
    """The components along the grid's axes of east/north winds (the 2 x 2
    system of earth_components solved)."""
    bx, by = bearings
    det = np.sin(bx) * np.cos(by) - np.sin(by) * np.cos(bx)
    return (u * np.cos(by) - v * np.sin(by)) / det, (v * np.sin(bx) - u * np.cos(bx)) / det


def grid_points(grid):
    """Latitudes and longitudes of a sweep grid's points in ecCodes' order
    ("global": the example's 2.5-degree grid, north to south from 0 E)."""
    if mf.GRIDS.get(grid) is None:
        return np.repeat(np.linspace(90.0, -90.0, 73), 144), np.tile(np.arange(144) * 2.5, 73)
    return mf.grid_points(grid)


def _keys(h):
    return tuple(ec.codes_get_long(h, k) for k in ("discipline", "parameterCategory", "typeOfFirstFixedSurface",
                                                   "level", "productDefinitionTemplateNumber", "forecastTime"))


def winds_along_axes(data, grid, every_message):
    """The messages of `data` (on `grid`) with each u/v pair (0/2/2 and
    0/2/3 of one level, hour and template) along the grid's axes and bit 5
    of the resolution and component flags set in their messages (in every
    message when `every_message`)."""
    lat, lon = grid_points(grid)
    bearings = axis_bearings(grid, lat, lon)
    messages = ef.split_messages(data)
    handles = [ec.codes_new_from_message(m) for m in messages]
    try:
        pairs = {}
        for i, h in enumerate(handles):
            number = ec.codes_get_long(h, "parameterNumber")
            if (ec.codes_get_long(h, "discipline"), ec.codes_get_long(h, "parameterCategory")) == (0, 2) and \
                    number in (2, 3):
                pairs.setdefault(_keys(h), {})[number] = i
        turned = {}
        for pair in pairs.values():
            if len(pair) != 2:
                continue
            u, v = (ec.codes_get_values(handles[pair[n]]) for n in (2, 3))
            gu, gv = grid_components(u, v, bearings)
            turned[pair[2]], turned[pair[3]] = gu, gv
        out = []
        for i, h in enumerate(handles):
            values = turned.get(i)
            if values is None and not every_message:
                out.append(messages[i])
                continue
            if values is None:
                values = ec.codes_get_values(h)
            ec.codes_set(h, "resolutionAndComponentFlags", 0x08)
            ec.codes_set_values(h, values)
            out.append(ec.codes_get_message(h))
        return b"".join(out)
    finally:
        for h in handles:
            ec.codes_release(h)


def turned_to_earth(messages, grid, short_u, short_v, level, lat, lon):
    """ecCodes' u and v of the level at the grid point (lat, lon), turned
    from the grid's axes to east and north (PROJ): the oracle of a lane that
    reports earth-relative winds."""
    def read(short):
        for m in messages:
            h = ec.codes_new_from_message(m)
            try:
                if ec.codes_get(h, "shortName") == short and ec.codes_get_long(h, "level") == level:
                    assert ec.codes_get_long(h, "resolutionAndComponentFlags") & 0x08, "winds along the earth"
                    return ec.codes_get_values(h), ec.codes_get_array(h, "latitudes"), \
                        ec.codes_get_array(h, "longitudes")
            finally:
                ec.codes_release(h)
        raise AssertionError(f"no {short} at {level}")
    (gu, la, lo), (gv, _, _) = read(short_u), read(short_v)
    i = int(np.argmin((la - lat) ** 2 + ((lo - lon + 180.0) % 360.0 - 180.0) ** 2))
    bearings = axis_bearings(grid, la[i:i + 1], lo[i:i + 1])
    u, v = earth_components(gu[i:i + 1], gv[i:i + 1], bearings)
    return float(u[0]), float(v[0])


# --- Runs of precipitation windows -------------------------------------------------------------

def other_grid_first(data, grid, hour, fields, cycle=12):
    """`data` with a 2 m temperature at `hour` on `grid` (the example's
    values there) listed before its messages: a message the file's own grid
    does not hold, which every lane sets aside."""
    keys, values = next((k, v) for k, v in fields if (k["discipline"], k["parameterCategory"], k["parameterNumber"],
                                                     k["typeOfFirstFixedSurface"], k["scaledValueOfFirstFixedSurface"])
                        == (0, 0, 0, 103, 2))
    if mf.GRIDS[grid]:
        values = ef.regridded(values, *mf.grid_points(grid))
    return mf.message(keys, grid, values, hour, None, "deterministic", cycle=cycle) + data


def windows(shape, hour):
    """The precipitation windows (start, end) the file of `hour` holds, in
    file order, for each family: NBM's core files the 12- and 6-hour amounts
    ahead of the hour's; GEFS 3-hourly files whose buckets restart every 6
    hours, 6-hourly files (6-hour buckets) past f240; NAM's 3-hour buckets;
    "hourly" the hour's own amount alone."""
    if hour == 0:
        return []
    if shape == "hourly":
        return [(hour - 1, hour)]
    if shape == "nbm":
        return [(hour - w, hour) for w in (12, 6) if hour % w == 0] + [(hour - 1, hour)]
    if shape == "gefs":
        return [((hour - 1) // 6 * 6, hour)]
    if shape == "nam":
        return [((hour - 1) // 3 * 3, hour)]
    raise AssertionError(shape)


def file_hours(shape, last):
    """The hours of the family's files up to `last`."""
    if shape == "nbm":
        return list(range(1, last + 1))
    if shape == "gefs":
        return [h for h in range(0, last + 1) if (h % 3 == 0 if h <= 240 else h % 6 == 0)]
    return list(range(0, last + 1))


def hourly_rain(grid, hours):
    """{hour: the rain of that hour at each grid point} in mm: smooth,
    positive, different every hour, on float32 values."""
    lat, lon = grid_points(grid)
    out = {}
    for h in range(1, hours + 1):
        field = (np.sin(np.radians(lat) * 7.0 + h / 3.0) + np.cos(np.radians(lon) * 5.0 - h / 5.0) + 2.2) * 0.4
        out[h] = np.asarray(field, dtype=np.float32).astype(float)
    return out


def _field(fields, discipline, category, number, surface, level, pdt):
    for keys, values in fields:
        if (keys["discipline"], keys["parameterCategory"], keys["parameterNumber"], keys["typeOfFirstFixedSurface"],
                keys["scaledValueOfFirstFixedSurface"], keys["pdt"]) == (discipline, category, number, surface,
                                                                          level, pdt):
            return keys, values
    raise AssertionError((discipline, category, number, surface, level))


def window_file(shape, grid, hour, product, rain, fields, cycle=12, pop=False):
    """The file of `hour`: the example's 2 m temperature and surface
    pressure on `grid`, then the family's precipitation windows (each the
    sum of the hourly rain over it), and with `pop` NBM's 6-hour chance of
    more than 0.254 mm at hours that end a 6- but no 12-hour window."""
    lat = lon = None
    if mf.GRIDS.get(grid):
        lat, lon = grid_points(grid)
    out = []
    for key in ((0, 0, 0, 103, 2, 0), (0, 3, 0, 1, 0, 0)):
        keys, values = _field(fields, *key)
        here = values if lat is None else ef.regridded(values, lat, lon)
        out.append(mf.message(keys, grid, here, hour, None, product, cycle=cycle))
    apcp, _ = _field(fields, 0, 1, 8, 1, 0, 8)
    for start, end in windows(shape, hour):
        amount = sum(rain[h] for h in range(start + 1, end + 1))
        out.append(mf.message(apcp, grid, amount, hour, (start, end), product, cycle=cycle))
    if pop and hour % 6 == 0 and hour % 12 != 0:
        six = sum(rain[h] for h in range(hour - 5, hour + 1))
        keys = dict(apcp, pdt=9)
        extra = dict(typeOfStatisticalProcessing=1, totalNumberOfForecastProbabilities=100, probabilityType=1,
                     **mf.POP_LIMIT)
        out.append(mf.message(keys, grid, mf.blend_pop(six, 6), hour, (hour - 6, hour), product, extra, cycle))
    return b"".join(out)


def amount_from_start(rain, hour, at):
    """The oracle of an accumulation from the run's start: numpy's sum of
    the hourly rain at grid point `at`."""
    return float(sum(rain[h][at] for h in range(1, hour + 1)))


# --- The AIFS archive and its twin in GRIB ----------------------------------------------------

ARCHIVE_LEVELS = [1000, 925, 850, 700, 500, 300, 250, 200]
GRAVITY = 9.80665


def aifs_fields():
    """{archive variable: values on the example's 2.5-degree grid (north to
    south from 0 E)} from the GFS example: the 2 m dew point from its
    temperature and humidity, specific humidity aloft from temperature and
    relative humidity (Bolton's vapour pressure), geopotential from height."""
    src = ef.example_fields()
    t2, rh2 = src[("2t", "heightAboveGround", 2)], src[("2r", "heightAboveGround", 2)]
    out = {"t2m": t2, "d2m": ef.dewpoint_k(t2, rh2), "sp": src[("sp", "surface", 0)],
           "msl": src[("prmsl", "meanSea", 0)], "u10m": src[("10u", "heightAboveGround", 10)],
           "v10m": src[("10v", "heightAboveGround", 10)], "tcw": src[("pwat", "atmosphereSingleLayer", 0)]}
    for level in ARCHIVE_LEVELS:
        t, rh = src[("t", "isobaricInhPa", level)], src[("r", "isobaricInhPa", level)]
        out[f"t{level}"] = t
        out[f"q{level}"] = ef.specific_humidity(t, rh, level * 100.0)
        out[f"u{level}"] = src[("u", "isobaricInhPa", level)]
        out[f"v{level}"] = src[("v", "isobaricInhPa", level)]
        out[f"z{level}"] = src[("gh", "isobaricInhPa", level)] * GRAVITY
    return {k: np.asarray(v, dtype=np.float32) for k, v in out.items()}


def write_aifs_archive(path, fields, members=3):
    """An AIFS ensemble lead file: each variable [member, lat, lon] on the
    2.5-degree grid, member k the values plus k (member 0 the values)."""
    import netCDF4

    lat = np.linspace(90.0, -90.0, 73)
    lon = np.arange(144) * 2.5
    path.parent.mkdir(parents=True, exist_ok=True)
    with netCDF4.Dataset(path, "w", format="NETCDF4") as ds:
        ds.createDimension("member", members)
        ds.createDimension("lat", lat.size)
        ds.createDimension("lon", lon.size)
        ds.createVariable("member", "i4", ("member",))[:] = np.arange(members)
        ds.createVariable("lat", "f8", ("lat",))[:] = lat
        ds.createVariable("lon", "f8", ("lon",))[:] = lon
        for name, values in fields.items():
            plane = np.asarray(values, dtype=np.float32).reshape(73, 144)
            ds.createVariable(name, "f4", ("member", "lat", "lon"))[:] = np.stack(
                [plane + np.float32(k) for k in range(members)])


# The archive's variables as ECMWF's open data encodes them: (short name,
# typeOfLevel, level, archive variable, conversion).
AIFS_GRIB_SURFACE = [("2t", "heightAboveGround", 2, "t2m"), ("2d", "heightAboveGround", 2, "d2m"),
                     ("10u", "heightAboveGround", 10, "u10m"), ("10v", "heightAboveGround", 10, "v10m"),
                     ("msl", "meanSea", 0, "msl"), ("sp", "surface", 0, "sp"), ("tcw", "entireAtmosphere", 0, "tcw")]
AIFS_GRIB_PRESSURE = [("t", "t"), ("q", "q"), ("u", "u"), ("v", "v"), ("gh", "z")]


def aifs_grib(fields, step):
    """(bytes, JSON-lines index) of the AIFS open-data file holding member 0
    of the archive's values, IEEE-packed (geopotential height is the
    archive's geopotential over g)."""
    entries = []
    for short, tol, level, name in AIFS_GRIB_SURFACE:
        entries.append((short, "sfc", None, ef.ecmwf_message(short, tol, level, ef.from_180w(fields[name]), step=step,
                                                            packing="grid_ieee")))
    for level in ARCHIVE_LEVELS:
        for short, name in AIFS_GRIB_PRESSURE:
            values = fields[f"{name}{level}"].astype(float)
            if short == "gh":
                values = values / GRAVITY
            entries.append((short, "pl", level, ef.ecmwf_message(short, "isobaricInhPa", level, ef.from_180w(values),
                                                                step=step, packing="grid_ieee")))
    return b"".join(m for *_, m in entries), ef.ecmwf_index(entries, step=step)
