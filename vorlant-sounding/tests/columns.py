"""Sounding columns for the tests and the review images.

supercell_column(): the Weisman-Klemp (1982) thermodynamic sounding of
kelvane-math's comparisons (loaded from its file, not copied) with a
clockwise quarter-circle hodograph of radius 15 m/s over 0-3 km and
westerly shear above, at 35 N 97 W; supercell_column(wind=jet_wind) with a
200 kt jet at 11 km instead.

gfs_dry_column(): the GFS column of Debian's python-grib-doc example at
25 N 10 E (the Sahara in the 120 h forecast), read with ecCodes: isobaric
temperature, relative humidity, winds and geopotential height, the levels
below the surface pressure left out, the dewpoint from the relative humidity
by Bolton's vapour pressure.

gfs_ground_column(lat, lon): a grid point of the same file as a sounding
from the ground up: surface pressure, orography, 2 m temperature and
specific humidity and 10 m wind first, then the isobaric levels above the
ground.

warmed(), raised() and dried() give variants of a column: a layer above the
ground warmed (a cap), the levels from a pressure up set higher (a column
over high ground), the dewpoints lowered.
"""

import importlib.util
import json
import math
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]
GFS_FILE = pathlib.Path("/usr/share/doc/python-grib-doc/examples/gfs.t12z.pgrbf120.2p5deg.grib2")


def _load(name, path):
    spec = importlib.util.spec_from_file_location(name, ROOT / path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The dewpoints of the sounding analysis's own ground columns.
_ground_columns = _load("pellorin_ground_columns", "libs/pellorin/tests/references/ground_columns.py")
dewpoint_from_q = _ground_columns.dewpoint_of
dewpoint_from_rh = _ground_columns.dewpoint_from_rh


def _kelvane_soundings():
    return _load("kelvane_soundings", "libs/kelvane-math/tests/references/soundings.py")


def supercell_wind(z):
    """(u, v) m/s: a clockwise quarter circle to 3 km, then westerly shear."""
    r = 15.0
    if z <= 3000.0:
        a = (1.0 - z / 3000.0) * math.pi / 2.0
        return r * math.cos(a) - 5.0, r * math.sin(a)
    return r - 5.0 + 20.0 * min(z - 3000.0, 9000.0) / 9000.0, 0.0


def jet_wind(z):
    """(u, v) m/s: a 200 kt (103 m/s) westerly jet at 11 km over winds that
    back from the south-west near the ground."""
    u = 5.0 + 98.0 * math.exp(-((z - 11000.0) / 3000.0) ** 2)
    return u, 8.0 * max(1.0 - z / 3000.0, 0.0)


def supercell_column(step=2, wind=supercell_wind):
    s = _kelvane_soundings()
    zs, ps, ts, qs = s.weisman_klemp()
    col = {k: [] for k in ("pressure_hpa", "height_m_msl", "temperature_c", "dewpoint_c", "u_ms", "v_ms")}
    for i in range(0, len(zs), step):
        p = ps[i] / 100.0
        u, v = wind(zs[i])
        col["pressure_hpa"].append(p)
        col["height_m_msl"].append(zs[i])
        col["temperature_c"].append(ts[i] - 273.15)
        col["dewpoint_c"].append(min(dewpoint_from_q(p, qs[i]), ts[i] - 273.15))
        col["u_ms"].append(u)
        col["v_ms"].append(v)
    col["metadata"] = {"station_id": "WK82", "valid_time": "2026-05-20T00:00Z",
                       "latitude_deg": 35.0, "longitude_deg": -97.0, "elevation_m": 0.0,
                       "sample_method": "point"}
    return col


def _gfs_point(lat, lon):
    """The surface values (sp, orog, 2t, 2sh, 10u, 10v) and the isobaric
    t, r, u, v, gh of the grid point nearest (lat, lon)."""
    import eccodes

    surface, fields = {}, {}
    # u and v share messages in this file.
    eccodes.codes_grib_multi_support_on()
    with open(GFS_FILE, "rb") as f:
        while True:
            h = eccodes.codes_grib_new_from_file(f)
            if h is None:
                break
            try:
                name = eccodes.codes_get(h, "shortName")
                level_type = eccodes.codes_get(h, "typeOfLevel")
                if level_type == "surface" and name in ("sp", "orog") or \
                        level_type == "heightAboveGround" and name in ("2t", "2sh", "10u", "10v"):
                    surface[name] = eccodes.codes_grib_find_nearest(h, lat, lon)[0]["value"]
                elif level_type == "isobaricInhPa" and name in ("t", "r", "u", "v", "gh"):
                    level = eccodes.codes_get(h, "level")
                    fields.setdefault(level, {})[name] = eccodes.codes_grib_find_nearest(h, lat, lon)[0]["value"]
            finally:
                eccodes.codes_release(h)
    return surface, fields


def gfs_dry_column(lat=25.0, lon=10.0):
    surface, fields = _gfs_point(lat, lon)
    surface_pressure = surface["sp"] / 100.0
    levels = sorted((p for p, v in fields.items() if len(v) == 5 and p <= surface_pressure), reverse=True)
    col = {k: [] for k in ("pressure_hpa", "height_m_msl", "temperature_c", "dewpoint_c", "u_ms", "v_ms")}
    for p in levels:
        f = fields[p]
        t = f["t"] - 273.15
        col["pressure_hpa"].append(float(p))
        col["height_m_msl"].append(f["gh"])
        col["temperature_c"].append(t)
        col["dewpoint_c"].append(dewpoint_from_rh(t, f["r"]))
        col["u_ms"].append(f["u"])
        col["v_ms"].append(f["v"])
    col["metadata"] = {"station_id": "GFS 25N 10E", "valid_time": "f120",
                       "latitude_deg": lat, "longitude_deg": lon, "sample_method": "point"}
    return col


def gfs_ground_column(lat, lon):
    surface, fields = _gfs_point(lat, lon)
    ps = surface["sp"] / 100.0
    t2 = surface["2t"] - 273.15
    col = {k: [] for k in ("pressure_hpa", "height_m_msl", "temperature_c", "dewpoint_c", "u_ms", "v_ms")}
    w = surface["2sh"] / (1.0 - surface["2sh"])
    levels = [(ps, surface["orog"], t2, min(dewpoint_from_q(ps, w), t2), surface["10u"], surface["10v"])]
    for p in sorted((p for p, v in fields.items() if len(v) == 5), reverse=True):
        f = fields[p]
        if p < ps - 1.0 and f["gh"] > surface["orog"] + 1.0:
            t = f["t"] - 273.15
            levels.append((float(p), f["gh"], t, dewpoint_from_rh(t, f["r"]), f["u"], f["v"]))
    for level in levels:
        for key, x in zip(("pressure_hpa", "height_m_msl", "temperature_c", "dewpoint_c", "u_ms", "v_ms"), level):
            col[key].append(float(x))
    col["metadata"] = {"station_id": f"GFS {lat:g} {lon:g}", "valid_time": "f120",
                       "latitude_deg": lat, "longitude_deg": lon, "sample_method": "point"}
    return col


def warmed(column, warm_k, bottom_m, top_m):
    """The column with the layer from bottom_m to top_m above its ground warm_k warmer."""
    c = json.loads(json.dumps(column))
    ground = c["height_m_msl"][0]
    c["temperature_c"] = [t + (warm_k if bottom_m <= z - ground <= top_m else 0.0)
                          for t, z in zip(c["temperature_c"], c["height_m_msl"])]
    return c


def raised(column, top_hpa, raise_m):
    """The levels at or above top_hpa, set raise_m higher."""
    keep = [p <= top_hpa for p in column["pressure_hpa"]]
    c = {k: [x for x, kept in zip(v, keep) if kept] if isinstance(v, list) else v for k, v in column.items()}
    c["height_m_msl"] = [z + raise_m for z in c["height_m_msl"]]
    return c


def dried(column, depression_k):
    """Dewpoints depression_k below the temperatures, and 2 K more every km."""
    c = json.loads(json.dumps(column))
    c["dewpoint_c"] = [t - depression_k - 0.002 * z for t, z in zip(c["temperature_c"], c["height_m_msl"])]
    return c
