"""Ground columns of the GFS example of Debian's python-grib-doc (2011-01-10
12z, 120 h, 2.5 degrees), read with ecCodes, as the probe's "column" mode
reads them: one line "p_hpa height_m t_c td_c 0 0" per level, the surface
first (surface pressure, orography, 2 m temperature, the dewpoint of the 2 m
specific humidity), then the isobaric levels above the ground (lower pressure
and greater height; the dewpoint from the relative humidity by Bolton's
vapour pressure, at most the temperature).

Used by the reference tests and by scripts/bench-pellorin.
"""

import math
import pathlib

GFS_FILE = pathlib.Path("/usr/share/doc/python-grib-doc/examples/gfs.t12z.pgrbf120.2p5deg.grib2")


def dewpoint_of(p_hpa, q):
    """Dewpoint (degC) of the mixing ratio q (kg/kg) at p_hpa, by Bolton's vapour pressure."""
    e = q * p_hpa / (q + 0.622)
    lg = math.log(e / 6.112)
    return 243.5 * lg / (17.67 - lg)


def dewpoint_from_rh(t_c, rh_pct):
    e = max(rh_pct, 1.0) / 100.0 * 6.112 * math.exp(17.67 * t_c / (t_c + 243.5))
    lg = math.log(e / 6.112)
    return min(243.5 * lg / (17.67 - lg), t_c)


def gfs_ground_columns(step=1):
    """The probe texts of every step-th grid point of the file."""
    import eccodes

    surface, fields = {}, {}
    with open(GFS_FILE, "rb") as f:
        while (h := eccodes.codes_grib_new_from_file(f)) is not None:
            try:
                name, kind = eccodes.codes_get(h, "shortName"), eccodes.codes_get(h, "typeOfLevel")
                if (kind, name) in (("surface", "sp"), ("surface", "orog"), ("heightAboveGround", "2t"),
                                    ("heightAboveGround", "2sh")):
                    surface[name] = eccodes.codes_get_values(h)
                elif kind == "isobaricInhPa" and name in ("t", "r", "gh"):
                    fields.setdefault(eccodes.codes_get(h, "level"), {})[name] = eccodes.codes_get_values(h)
            finally:
                eccodes.codes_release(h)
    levels = sorted((p for p, v in fields.items() if len(v) == 3), reverse=True)
    texts = []
    for j in range(0, len(surface["sp"]), step):
        ps, orog = surface["sp"][j] / 100.0, surface["orog"][j]
        t2, w = surface["2t"][j] - 273.15, surface["2sh"][j] / (1 - surface["2sh"][j])
        rows = [(ps, orog, t2, min(dewpoint_of(ps, w), t2))]
        for p in levels:
            f = fields[p]
            if p < ps - 1.0 and f["gh"][j] > orog + 1.0:
                t = f["t"][j] - 273.15
                rows.append((float(p), float(f["gh"][j]), float(t), dewpoint_from_rh(t, f["r"][j])))
        texts.append("".join("%r %r %r %r 0 0\n" % tuple(map(float, r)) for r in rows))
    return texts
