"""Model files written by ecCodes from the GFS example of python-grib-doc
(2011-01-10 12z f120, 2.5 degrees), as each family of archives writes them,
with their inventories:

- NCEP: the messages as they are, or variants of them (a message inserted,
  replaced or added), with a wgrib2-style `.idx` (make_idx.py);
- HRRR-like: the example's fields on a Lambert grid with HRRR's projection,
  winds as grid-relative components (flag table 3.3 bit 5), as HRRR writes
  them, in the files of HRRR's surface and pressure products;
- ECMWF open data: the example's fields as ecCodes encodes ECMWF's parameters
  (centre ecmf, total precipitation in metres under the centre's local code
  0/1/193, total column water vapour 0/1/64 from the ground to the top of the
  atmosphere, CCSDS packing), on a grid from 180 W, rows north to south, with
  a JSON-lines `.index` of each message's offset and length.

Values always come from ecCodes' own reading of what it wrote, which is the
oracle the tests compare with."""

import json
import pathlib
import struct
import subprocess
import sys

import eccodes as ec
import numpy as np
import pyproj

from conftest import FIXTURES, GFS_FILE

L = ec.codes_get_long


# --- Messages ------------------------------------------------------------------------

def split_messages(data):
    """The GRIB messages of a buffer (whole messages, several fields kept
    together), by the lengths of their section 0."""
    out, pos = [], 0
    while (pos := data.find(b"GRIB", pos)) >= 0:
        length = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
        out.append(data[pos:pos + length])
        pos += length
    return out


def gfs_messages():
    return split_messages(GFS_FILE.read_bytes())


def key_of(message):
    """(shortName, typeOfFirstFixedSurface, level) of a message's first field."""
    h = ec.codes_new_from_message(message)
    try:
        return ec.codes_get(h, "shortName"), L(h, "typeOfFirstFixedSurface"), L(h, "level")
    finally:
        ec.codes_release(h)


def find(messages, short_name, surface, level):
    for i, m in enumerate(messages):
        if key_of(m) == (short_name, surface, level):
            return i
    raise AssertionError(f"no {short_name} at {surface}/{level}")


def edited(message, keys=None, values=None):
    """A copy of a single-field message with keys set (in order) and its
    values replaced by values(old values)."""
    h = ec.codes_new_from_message(message)
    try:
        old = ec.codes_get_values(h)
        for k, v in (keys or {}).items():
            ec.codes_set(h, k, v)
        if values is not None:
            ec.codes_set_values(h, np.asarray(values(old), dtype=float))
        return ec.codes_get_message(h)
    finally:
        ec.codes_release(h)


def window_of(message):
    """(startStep, endStep) of a message's first field, in hours."""
    h = ec.codes_new_from_message(message)
    try:
        ec.codes_set(h, "stepUnits", 1)
        return L(h, "startStep"), L(h, "endStep")
    finally:
        ec.codes_release(h)


def values_of(message):
    h = ec.codes_new_from_message(message)
    try:
        return ec.codes_get_values(h)
    finally:
        ec.codes_release(h)


def wgrib2_idx(path):
    return subprocess.run([sys.executable, str(FIXTURES / "make_idx.py"), str(path)], check=True,
                          capture_output=True, text=True).stdout


def other_shape(message, ni=10, nj=6):
    """The message on a 10 x 6 grid over (50..25 N, 230..275 E): another
    shape than the example's 144 x 73."""
    return edited(message, {"Ni": ni, "Nj": nj, "latitudeOfFirstGridPointInDegrees": 50.0,
                            "latitudeOfLastGridPointInDegrees": 25.0, "longitudeOfFirstGridPointInDegrees": 230.0,
                            "longitudeOfLastGridPointInDegrees": 275.0, "iDirectionIncrementInDegrees": 5.0,
                            "jDirectionIncrementInDegrees": 5.0},
                  lambda old: np.linspace(250.0, 300.0, ni * nj))


def restored(message, scan):
    """The field of a message of the example's grid (north to south, west
    to east from 0 E) stored in scanning order `scan` (0x40: rows south to
    north; 0x80: rows east to west), the first and last points swapped to
    match: the same points and values (packed again, as scanning order 0
    packs them) in another order, as ecCodes reads them back."""
    ni, nj = 144, 73
    lat1, lat2, lon1, lon2 = 90.0, -90.0, 0.0, 357.5
    keys = {"scanningMode": scan,
            "latitudeOfFirstGridPointInDegrees": lat2 if scan & 0x40 else lat1,
            "latitudeOfLastGridPointInDegrees": lat1 if scan & 0x40 else lat2,
            "longitudeOfFirstGridPointInDegrees": lon2 if scan & 0x80 else lon1,
            "longitudeOfLastGridPointInDegrees": lon1 if scan & 0x80 else lon2}

    def stored(values):
        grid = np.asarray(values).reshape(nj, ni)
        grid = grid[::-1] if scan & 0x40 else grid
        return (grid[:, ::-1] if scan & 0x80 else grid).ravel()

    out = edited(message, keys, stored)
    plain, new = field_grid(edited(message, {}, lambda values: values)), field_grid(out)
    order = np.lexsort((new[2], -new[1]))  # back to rows north to south, west to east
    for a, b in zip(plain[:3], new[:3]):
        assert np.array_equal(a, b[order]), "ecCodes reads other points or values"
    return out


def accumulation(message, start, end, values):
    """The precipitation message with its window start-end (hours)."""
    return edited(message, {"stepUnits": 1, "stepRange": f"{start}-{end}"}, lambda old: values)


# --- Rows as the system orders them ------------------------------------------------------

def field_grid(message):
    """Values, latitudes, longitudes of a message's first field, in ecCodes'
    order, with Ni, Nj and whether rows run south to north."""
    h = ec.codes_new_from_message(message)
    try:
        return (ec.codes_get_values(h), ec.codes_get_array(h, "latitudes"), ec.codes_get_array(h, "longitudes"),
                L(h, "Ni") if ec.codes_is_defined(h, "Ni") else L(h, "Nx"),
                L(h, "Nj") if ec.codes_is_defined(h, "Nj") else L(h, "Ny"), bool(L(h, "jScansPositively")))
    finally:
        ec.codes_release(h)


def value_at(message, lat, lon):
    """ecCodes' value at the grid point nearest (lat, lon) by great-circle
    distance (the test points lie on grid points)."""
    values, lats, lons, *_ = field_grid(message)
    dlon = np.radians(((lons - lon) + 180.0) % 360.0 - 180.0)
    la, la0 = np.radians(lats), np.radians(lat)
    cos_d = np.sin(la) * np.sin(la0) + np.cos(la) * np.cos(la0) * np.cos(dlon)
    return float(values[int(np.argmax(cos_d))])


# --- ECMWF open data -----------------------------------------------------------------------

# (ECMWF short name, its typeOfLevel and level, the example's short name,
# typeOfLevel and level it is written from, a conversion of the values).
ECMWF_SURFACE = [
    ("2t", "heightAboveGround", 2, "2t", "heightAboveGround", 2, None),
    ("2d", "heightAboveGround", 2, None, None, None, None),  # from 2t and 2r below
    ("10u", "heightAboveGround", 10, "10u", "heightAboveGround", 10, None),
    ("10v", "heightAboveGround", 10, "10v", "heightAboveGround", 10, None),
    ("msl", "meanSea", 0, "prmsl", "meanSea", 0, None),
    ("sp", "surface", 0, "sp", "surface", 0, None),
    ("tcwv", "entireAtmosphere", 0, "pwat", "atmosphereSingleLayer", 0, None),
    ("tp", "surface", 0, "tp", "surface", 0, lambda v: v / 1000.0),  # kg m-2 to m of water
    ("lsm", "surface", 0, "lsm", "surface", 0, None),
]
ECMWF_LEVELS = [1000, 925, 850, 700, 500, 300, 250, 200]
ECMWF_PRESSURE = [("gh", "gh"), ("t", "t"), ("u", "u"), ("v", "v"), ("r", "r")]


def example_fields():
    """{(shortName, typeOfLevel, level): (values on the example's grid, north
    to south from 0 E)} of the fields the ECMWF file is written from."""
    out = {}
    ec.codes_grib_multi_support_on()
    try:
        with open(GFS_FILE, "rb") as f:
            while (h := ec.codes_grib_new_from_file(f)) is not None:
                key = (ec.codes_get(h, "shortName"), ec.codes_get(h, "typeOfLevel"), ec.codes_get(h, "level"))
                out.setdefault(key, ec.codes_get_values(h))
                ec.codes_release(h)
    finally:
        ec.codes_grib_multi_support_off()
    return out


def dewpoint_k(t_k, rh_pct):
    """The Magnus form solved for the dew point (Bolton 1980 eq. 10)."""
    tc = t_k - 273.15
    x = np.log(np.clip(rh_pct, 1.0, 100.0) / 100.0) + 17.67 * tc / (tc + 243.5)
    return 243.5 * x / (17.67 - x) + 273.15


def specific_humidity(t_k, rh_pct, p_pa):
    """q from the vapour pressure of Bolton (1980) eq. 10: HRRR's pressure
    files give SPFH, which the pressure decode reads first."""
    e = np.clip(rh_pct, 1.0, 100.0) / 100.0 * 611.2 * np.exp(17.67 * (t_k - 273.15) / (t_k - 29.65))
    return 0.622 * e / (p_pa - 0.378 * e)


def from_180w(values):
    """Values of the example's grid (0..357.5 E) on the grid from 180 W."""
    return np.roll(np.asarray(values).reshape(73, 144), -72, axis=1).ravel()


def ecmwf_message(short_name, type_of_level, level, values, step=120, packing="grid_ccsds"):
    """One message as ecCodes encodes ECMWF's parameter, on the 2.5-degree
    grid from 180 W, 90 N."""
    h = ec.codes_grib_new_from_samples("GRIB2")
    try:
        for k, v in dict(centre="ecmf", Ni=144, Nj=73, latitudeOfFirstGridPointInDegrees=90.0,
                         longitudeOfFirstGridPointInDegrees=-180.0, latitudeOfLastGridPointInDegrees=-90.0,
                         longitudeOfLastGridPointInDegrees=177.5, iDirectionIncrementInDegrees=2.5,
                         jDirectionIncrementInDegrees=2.5, dataDate=20110110, dataTime=1200).items():
            ec.codes_set(h, k, v)
        # The parameter's own definition sets its surfaces (2 m, mean sea
        # level, ground to top of atmosphere ...); isobaric levels are set.
        if short_name == "tp":
            ec.codes_set(h, "productDefinitionTemplateNumber", 8)
        ec.codes_set(h, "shortName", short_name)
        if type_of_level == "isobaricInhPa":
            ec.codes_set(h, "typeOfLevel", type_of_level)
            ec.codes_set(h, "level", level)
        if short_name == "tp":
            ec.codes_set(h, "stepRange", f"0-{step}")
        else:
            ec.codes_set(h, "step", step)
        ec.codes_set(h, "bitsPerValue", 16)
        ec.codes_set_values(h, np.asarray(values, dtype=float))
        ec.codes_set(h, "packingType", packing)
        return ec.codes_get_message(h)
    finally:
        ec.codes_release(h)


def ecmwf_messages():
    """[(param, levtype, levelist or None, message)] of the ECMWF file."""
    src = example_fields()
    out = []
    for short, tol, level, s_short, s_tol, s_level, convert in ECMWF_SURFACE:
        if short == "2d":
            values = dewpoint_k(src[("2t", "heightAboveGround", 2)], src[("2r", "heightAboveGround", 2)])
        else:
            values = src[(s_short, s_tol, s_level)]
        if convert:
            values = convert(values)
        out.append((short, "sfc", None, ecmwf_message(short, tol, level, from_180w(values))))
    for level in ECMWF_LEVELS:
        for short, s_short in ECMWF_PRESSURE:
            values = src[(s_short, "isobaricInhPa", level)]
            out.append((short, "pl", level, ecmwf_message(short, "isobaricInhPa", level, from_180w(values))))
    return out


def ecmwf_index(entries, date="20110110", time="1200", step=120):
    """The JSON-lines index ECMWF publishes beside an open-data file: one
    object per message with its MARS keys, offset and length."""
    lines, offset = [], 0
    for param, levtype, levelist, message in entries:
        line = {"domain": "g", "date": date, "time": time, "expver": "0001", "class": "od", "type": "fc",
                "stream": "oper", "step": str(step), "levtype": levtype, "param": param}
        if levelist is not None:
            line["levelist"] = str(levelist)
        line["_offset"] = offset
        line["_length"] = len(message)
        lines.append(json.dumps(line))
        offset += len(message)
    return "\n".join(lines) + "\n"


def ncep_twin(message):
    """The same values on the same grid as NCEP encodes the parameter (centre
    kwbc with its local table): APCP 0/1/8 in kg m-2, PWAT 0/1/3 over the
    entire atmosphere as a single layer, PRMSL 0/3/1; everything else as it is."""
    h = ec.codes_new_from_message(message)
    try:
        short = ec.codes_get(h, "shortName")
        values = ec.codes_get_values(h)
        ec.codes_set(h, "centre", "kwbc")
        ec.codes_set(h, "localTablesVersion", 1)
        if short == "tp":
            for k, v in dict(discipline=0, parameterCategory=1, parameterNumber=8).items():
                ec.codes_set(h, k, v)
            # In 32-bit IEEE the kg m-2 are those ecCodes reads times 1000,
            # as a decoder that scales the metres writes them into a field.
            ec.codes_set(h, "packingType", "grid_ieee")
            ec.codes_set_values(h, values * 1000.0)
        elif short == "tcwv":
            for k, v in dict(parameterCategory=1, parameterNumber=3, typeOfFirstFixedSurface=200,
                             typeOfSecondFixedSurface=255).items():
                ec.codes_set(h, k, v)
            ec.codes_set_values(h, values)
        elif short == "msl":
            ec.codes_set(h, "parameterNumber", 1)
            ec.codes_set_values(h, values)
        return ec.codes_get_message(h)
    finally:
        ec.codes_release(h)


# --- HRRR-like Lambert ------------------------------------------------------------------------

HRRR_LAMBERT = dict(latitudeOfFirstGridPointInDegrees=21.138, longitudeOfFirstGridPointInDegrees=237.28,
                    LaDInDegrees=38.5, LoVInDegrees=262.5, Latin1InDegrees=38.5, Latin2InDegrees=38.5)
HRRR_NX, HRRR_NY, HRRR_DX = 100, 59, 54000.0  # HRRR's extent at 54 km


def hrrr_points():
    """Latitudes and longitudes of the HRRR-like grid in storage order (rows
    south to north), by pyproj: the oracle of where the points lie."""
    crs = pyproj.CRS.from_proj4("+proj=lcc +lat_1=38.5 +lat_2=38.5 +lat_0=38.5 +lon_0=262.5 +R=6371229 +units=m")
    to_xy = pyproj.Transformer.from_crs("EPSG:4326", crs, always_xy=True)
    x0, y0 = to_xy.transform(237.28 - 360.0, 21.138)
    j, i = np.mgrid[0:HRRR_NY, 0:HRRR_NX]
    lon, lat = to_xy.transform(x0 + i * HRRR_DX, y0 + j * HRRR_DX, direction="INVERSE")
    return lat.ravel(), lon.ravel(), crs


def grid_components(u, v, lat, lon, crs):
    """Earth-relative components (east, north) as components along the grid's
    x and y axes: the local east and north directions in the projected plane
    by pyproj, finite differences of 1e-4 degrees."""
    to_xy = pyproj.Transformer.from_crs("EPSG:4326", crs, always_xy=True)
    x, y = to_xy.transform(lon, lat)
    xe, ye = to_xy.transform(lon + 1e-4, lat)
    xn, yn = to_xy.transform(lon, lat + 1e-4)
    east = np.stack([xe - x, ye - y])
    north = np.stack([xn - x, yn - y])
    east /= np.hypot(*east)
    north /= np.hypot(*north)
    return u * east[0] + v * north[0], u * east[1] + v * north[1]


def regridded(values, lat, lon):
    """The example's values (0..357.5 E, 90..-90 N) at the points, bilinear."""
    from scipy.interpolate import RegularGridInterpolator

    grid = np.asarray(values).reshape(73, 144)
    wrapped = np.concatenate([grid, grid[:, :1]], axis=1)
    f = RegularGridInterpolator((np.linspace(90, -90, 73), np.arange(145) * 2.5), wrapped)
    return f(np.column_stack([lat, np.mod(lon, 360.0)]))


def hrrr_message(key, surface, level, values, hour, grid_relative, window=None):
    """One HRRR-like message (centre kwbc, local table 1, IEEE packing so that
    the components keep their bits), forecast hour `hour` of 2011-01-10 12z."""
    h = ec.codes_grib_new_from_samples("GRIB2")
    try:
        for k, v in dict(centre=7, localTablesVersion=1, gridType="lambert", Nx=HRRR_NX, Ny=HRRR_NY,
                         DxInMetres=HRRR_DX, DyInMetres=HRRR_DX, scanningMode=0x40, dataDate=20110110,
                         dataTime=1200, **HRRR_LAMBERT).items():
            ec.codes_set(h, k, v)
        discipline, category, number = key
        # A window is an accumulation (template 4.8), set before the
        # parameter that the template carries.
        keys = dict(productDefinitionTemplateNumber=8, typeOfStatisticalProcessing=1) if window else {}
        keys.update(resolutionAndComponentFlags=0x08 if grid_relative else 0x00, discipline=discipline,
                    parameterCategory=category, parameterNumber=number, typeOfFirstFixedSurface=surface,
                    scaleFactorOfFirstFixedSurface=0, scaledValueOfFirstFixedSurface=level, stepUnits=1)
        keys.update({"stepRange": f"{window[0]}-{window[1]}"} if window else {"forecastTime": hour})
        for k, v in keys.items():
            ec.codes_set(h, k, v)
        # IEEE first, so that no simple packing rounds the values on the way.
        ec.codes_set(h, "packingType", "grid_ieee")
        ec.codes_set_values(h, np.asarray(values, dtype=float))
        return ec.codes_get_message(h)
    finally:
        ec.codes_release(h)


HRRR_HOUR = 6


def hrrr_files(grid_relative):
    """{product: bytes} of the HRRR-like run 2011-01-10 12z hour 6: `sfc`
    (surface file) and `prs` (pressure levels), winds as grid-relative
    components when `grid_relative`, else earth-relative (the twin)."""
    src = example_fields()
    lat, lon, crs = hrrr_points()

    def winds(u, v):
        return grid_components(u, v, lat, lon, crs) if grid_relative else (u, v)

    def at(short, tol, level):
        return regridded(src[(short, tol, level)], lat, lon)

    hour = HRRR_HOUR
    sfc = []
    t2, rh2 = at("2t", "heightAboveGround", 2), at("2r", "heightAboveGround", 2)
    u10, v10 = winds(at("10u", "heightAboveGround", 10), at("10v", "heightAboveGround", 10))
    for key, surface, level, values in [((0, 3, 0), 1, 0, at("sp", "surface", 0)),
                                        ((0, 3, 5), 1, 0, at("orog", "surface", 0)),
                                        ((0, 0, 0), 103, 2, t2), ((0, 1, 1), 103, 2, rh2),
                                        ((0, 0, 6), 103, 2, dewpoint_k(t2, rh2)),
                                        ((0, 1, 0), 103, 2, at("2sh", "heightAboveGround", 2)),
                                        ((0, 2, 2), 103, 10, u10), ((0, 2, 3), 103, 10, v10),
                                        ((0, 3, 198), 101, 0, at("prmsl", "meanSea", 0)),
                                        ((0, 1, 3), 200, 0, at("pwat", "atmosphereSingleLayer", 0)),
                                        ((0, 7, 6), 1, 0, at("cape", "surface", 0)),
                                        ((0, 7, 7), 1, 0, at("cin", "surface", 0))]:
        sfc.append(hrrr_message(key, surface, level, values, hour, grid_relative))
    tp = at("tp", "surface", 0)
    sfc.append(hrrr_message((0, 1, 8), 1, 0, tp, hour, grid_relative, window=(0, hour)))
    sfc.append(hrrr_message((0, 1, 8), 1, 0, tp / 6.0, hour, grid_relative, window=(hour - 1, hour)))
    prs = []
    for level in (1000, 925, 850, 700, 500, 300, 250, 200):
        u, v = winds(at("u", "isobaricInhPa", level), at("v", "isobaricInhPa", level))
        t, rh = at("t", "isobaricInhPa", level), at("r", "isobaricInhPa", level)
        for key, values in [((0, 3, 5), at("gh", "isobaricInhPa", level)), ((0, 0, 0), t), ((0, 1, 1), rh),
                            ((0, 1, 0), specific_humidity(t, rh, level * 100.0)), ((0, 2, 2), u), ((0, 2, 3), v)]:
            prs.append(hrrr_message(key, 100, level * 100, values, hour, grid_relative))
    return {"sfc": b"".join(sfc), "prs": b"".join(prs)}


def write(root, path, data, index):
    """data at root/path with its inventory (".idx" text, or a JSON-lines
    ".index" when `index` names it)."""
    target = pathlib.Path(root) / path
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(data)
    if index is not None:
        name, text = index
        target.with_name(target.name[:-len(".grib2")] + ".index" if name == "index" else target.name + ".idx") \
            .write_text(text)
    return target
