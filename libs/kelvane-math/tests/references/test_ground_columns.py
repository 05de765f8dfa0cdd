"""Helicity, shear and downdraft CAPE of real ground columns against numpy and scipy.

The GFS example of Debian's python-grib-doc (2011-01-10 12z, 120 h) is read
with ecCodes at a few grid points, three of them over high ground (the
Rockies, the Greenland ice sheet at 662 hPa) where the lowest isobaric levels
lie below the surface, extrapolated. The probe's grid kernels get every
stored level, the heights above ground clamped to 0, 1, 2 ... m under the
terrain as the derived maps store them; the references here read only the
ground column, built on their own: the surface with its 10 m wind, then the
levels whose pressure is below the surface pressure.

- Shear: the wind difference between the ground and 1 or 6 km, linear in
  height (numpy.interp).
- Helicity: the Bunkers motion (7.5 m/s to the right of the height-weighted
  0-6 km mean wind, across the shear from the ground to 6 km; south of the
  equator the negated helicity of the left mover), then -2 times the signed
  area the storm-relative hodograph sweeps up to the depth.
- Downdraft CAPE: the parcel from the middle of the 100 hPa layer of lowest
  mean equivalent potential temperature (Bolton's, of 1 hPa samples) among
  the layers whose base lies within 400 hPa of the ground, brought to its
  wet-bulb temperature by Normand's rule (dry to Bolton's LCL, back down the
  pseudo-adiabat), then down the pseudo-adiabat (scipy's DOP853) to the
  ground; the virtual temperature deficit integrated in ln p by trapezoids.

Run by CTest with KELVANE_MATH_PROBE naming the probe executable.
"""

import os
import pathlib
import subprocess

import numpy as np
import pytest

RD, RV, CP, LV0, G = 287.04749097718457, 461.52311572606084, 1004.6662184201462, 2500840.0, 9.80665
EPS = RD / RV
KAPPA = 2.0 / 7.0
GFS_FILE = pathlib.Path("/usr/share/doc/python-grib-doc/examples/gfs.t12z.pgrbf120.2p5deg.grib2")
# (latitude, longitude east) of the points; the first three stand on high ground.
POINTS = [(42.5, 252.5), (47.5, 247.5), (72.5, 320.0), (0.0, 20.0), (-30.0, 145.0)]


def probe(columns):
    exe = os.environ.get("KELVANE_MATH_PROBE")
    if not exe:
        pytest.fail("KELVANE_MATH_PROBE is not set")
    levels = len(columns[0]["p"])
    lines = [f"{len(columns)} {levels}"]
    lines += [f"{c['psfc']!r} {c['t2']!r} {c['q2']!r} {c['u10']!r} {c['v10']!r} {c['lat']!r}" for c in columns]
    for k in range(levels):
        lines += [f"{c['p'][k]!r} {c['t'][k]!r} {c['q'][k]!r} {c['h'][k]!r} {c['u'][k]!r} {c['v'][k]!r}"
                  for c in columns]
    out = subprocess.run([exe, "ground_grid"], input="\n".join(lines) + "\n", capture_output=True, text=True,
                         check=True).stdout
    return [dict(zip(("srh1", "srh3", "shear1", "shear6", "dcape", "levels"), map(float, line.split())))
            for line in out.splitlines()]


def gfs_points():
    eccodes = pytest.importorskip("eccodes")
    if not GFS_FILE.exists():
        pytest.skip(f"{GFS_FILE} is not installed (python-grib-doc)")
    surface, levels = {}, {}
    eccodes.codes_grib_multi_support_on()  # u and v share messages in this file
    with open(GFS_FILE, "rb") as f:
        while (h := eccodes.codes_grib_new_from_file(f)) is not None:
            try:
                name, kind = eccodes.codes_get(h, "shortName"), eccodes.codes_get(h, "typeOfLevel")
                nearest = lambda: [eccodes.codes_grib_find_nearest(h, la, lo)[0]["value"] for la, lo in POINTS]
                if (kind, name) in (("surface", "sp"), ("surface", "orog"), ("heightAboveGround", "2t"),
                                    ("heightAboveGround", "2sh"), ("heightAboveGround", "10u"),
                                    ("heightAboveGround", "10v")):
                    surface[name] = np.array(nearest())
                elif kind == "isobaricInhPa" and name in ("t", "r", "gh", "u", "v"):
                    levels.setdefault(eccodes.codes_get(h, "level"), {})[name] = np.array(nearest())
            finally:
                eccodes.codes_release(h)
    plist = sorted((p for p, f in levels.items() if len(f) == 5), reverse=True)
    columns = []
    for i, (lat, _) in enumerate(POINTS):
        p = np.array(plist, dtype=float)
        t = np.array([levels[x]["t"][i] for x in plist]) - 273.15
        rh = np.clip([levels[x]["r"][i] for x in plist], 1.0, 100.0)
        e = rh / 100 * 6.112 * np.exp(17.67 * t / (t + 243.5))
        q = EPS * e / (p - e)
        # Heights above ground as the derived maps store them: at least 0, and
        # at least 1 m above the level below.
        h = np.maximum(np.array([levels[x]["gh"][i] for x in plist]) - surface["orog"][i], 0.0)
        for k in range(1, len(h)):
            h[k] = max(h[k], h[k - 1] + 1.0)
        columns.append(dict(psfc=surface["sp"][i], t2=surface["2t"][i], q2=surface["2sh"][i] / (1 - surface["2sh"][i]),
                            u10=surface["10u"][i], v10=surface["10v"][i], lat=lat, p=p * 100, t=t, q=q, h=h,
                            u=np.array([levels[x]["u"][i] for x in plist]),
                            v=np.array([levels[x]["v"][i] for x in plist])))
    return columns


def ground(c):
    """The ground column (hPa, m, degC, kg/kg, m/s): the surface, then the levels above it."""
    above = c["p"] < c["psfc"]
    col = {"p": np.concatenate([[c["psfc"] / 100], c["p"][above] / 100]),
           "h": np.concatenate([[0.0], c["h"][above]]),
           "t": np.concatenate([[c["t2"] - 273.15], c["t"][above]]),
           "q": np.concatenate([[c["q2"]], c["q"][above]]),
           "u": np.concatenate([[c["u10"]], c["u"][above]]),
           "v": np.concatenate([[c["v10"]], c["v"][above]])}
    assert np.all(np.diff(col["h"]) > 0) and np.all(np.diff(col["p"]) < 0)
    return col


def shear(col, top):
    return np.hypot(np.interp(top, col["h"], col["u"]) - col["u"][0], np.interp(top, col["h"], col["v"]) - col["v"][0])


def helicity(col, depth, southern):
    h, u, v = col["h"], col["u"], col["v"]
    # Height-weighted mean wind of 0-6 km (trapezoids on a 1 m grid).
    z = np.linspace(h[0], 6000.0, 6001)
    mean_u = np.trapz(np.interp(z, h, u), z) / (z[-1] - z[0])
    mean_v = np.trapz(np.interp(z, h, v), z) / (z[-1] - z[0])
    su, sv = np.interp(6000.0, h, u) - u[0], np.interp(6000.0, h, v) - v[0]
    s = np.hypot(su, sv)
    side = -1.0 if southern else 1.0
    cu, cv = mean_u + side * 7.5 * sv / s, mean_v - side * 7.5 * su / s
    zs = np.concatenate([h[h < depth], [depth]])
    ur, vr = np.interp(zs, h, u) - cu, np.interp(zs, h, v) - cv
    # The storm-relative winds sweep an area; helicity is -2 times its signed value.
    srh = np.sum(ur[1:] * vr[:-1] - ur[:-1] * vr[1:])
    return -srh if southern else srh


# ---- Downdraft CAPE ----

def es_hpa(t_k):
    return 611.2 * (273.16 / t_k) ** 5.112034278982349 * np.exp(
        (9155.220383657928 - (2500840 - (t_k - 273.16) * 2359.3219881343607) / t_k) / RV) / 100


def pseudo_adiabat(p_from, t_from_k, p_to):
    from scipy.integrate import solve_ivp

    def dtdp(p, t):
        e = es_hpa(t)
        rs = EPS * e / (p - e)
        return (RD * t + LV0 * rs) / p / (CP + LV0 ** 2 * rs * EPS / (RD * t ** 2))

    p_to = np.atleast_1d(p_to)
    sol = solve_ivp(dtdp, (p_from, p_to[-1]), [t_from_k], method="DOP853", t_eval=p_to, rtol=1e-10, atol=1e-8)
    return sol.y[0]


def mixing_ratio(p, td_c):
    e = 6.1078 * np.exp(17.27 * td_c / (td_c + 237.3))
    return EPS * e / (p - e)


def dewpoint_c(p, q):
    e = np.maximum(q, 0.0) * p / (q + 0.622)
    ln = np.log(np.maximum(e, 1e-10) / 6.112)
    return 243.5 * ln / (17.67 - ln)


def theta_e(p, t_c, td_c):
    t, td = t_c + 273.15, td_c + 273.15
    t_l = 1 / (1 / (td - 56) + np.log(t / td) / 800) + 56
    w = mixing_ratio(p, td_c)
    return t * (1000 / p) ** (0.2854 * (1 - 0.28 * w)) * np.exp((3.376 / t_l - 0.00254) * 1000 * w * (1 + 0.81 * w))


def downdraft_cape(col):
    p, t = col["p"], col["t"]
    td = dewpoint_c(p, col["q"])
    lnp = -np.log(p)  # increasing, for numpy.interp

    def at(x, values):
        return np.interp(-np.log(x), lnp, values)

    # The 100 hPa layer of lowest mean theta-e (1 hPa samples) among those
    # whose base is a level within 400 hPa of the ground; its middle.
    best, start = np.inf, None
    for c in np.flatnonzero(p >= p[0] - 400.0):
        q = np.arange(p[c], p[c] - 100.0 - 1e-9, -1.0)
        q = q[q >= p[-1]]
        mean = theta_e(q, at(q, t), at(q, td)).mean()
        if mean < best:
            best, start = mean, p[c] - 50.0
    ts, tds = at(start, t), at(start, td)
    # Normand: dry to the LCL, back down the pseudo-adiabat.
    tk, tdk = ts + 273.15, tds + 273.15
    t_l = 1 / (1 / (tdk - 56) + np.log(tk / tdk) / 800) + 56
    p_l = start * (t_l / tk) ** (1 / KAPPA)
    t_wet = pseudo_adiabat(p_l, t_l, [start])[-1]
    below = p > start
    pp = np.concatenate([[start], p[below][::-1]])
    te = np.concatenate([[ts], t[below][::-1]])
    tde = np.concatenate([[tds], td[below][::-1]])
    path = pseudo_adiabat(start, t_wet, pp)
    e = es_hpa(path)
    tv_parcel = path * (1 + 0.61 * EPS * e / (pp - e))
    tv_env = (te + 273.15) * (1 + 0.61 * mixing_ratio(pp, tde))
    deficit = np.maximum(tv_env - tv_parcel, 0.0)
    return float(RD * np.sum((deficit[1:] + deficit[:-1]) / 2 * np.diff(np.log(pp))))


def test_winds_and_downdraft_of_the_ground_columns_of_real_points():
    columns = gfs_points()
    ours = probe(columns)
    for (lat, lon), c, o in zip(POINTS, columns, ours):
        where = f"{lat}N {lon}E"
        col = ground(c)
        southern = lat < 0
        # Over high ground the kernels were handed levels below the ground;
        # they read the ground column alone.
        assert o["levels"] == len(col["p"]), where
        assert o["shear1"] == pytest.approx(shear(col, 1000.0), rel=1e-9, abs=1e-9), where
        assert o["shear6"] == pytest.approx(shear(col, 6000.0), rel=1e-9, abs=1e-9), where
        # The kernel weights the layer across 6 km by its part below 6 km but
        # takes its whole mean wind; the mean here is that of the winds up to
        # 6 km: 1 %.
        assert o["srh1"] == pytest.approx(helicity(col, 1000.0, southern), rel=0.01, abs=1.0), where
        assert o["srh3"] == pytest.approx(helicity(col, 3000.0, southern), rel=0.01, abs=1.0), where
        # The kernel's layer means from the levels' theta-e by lifting, its
        # Wobus wet-bulb start and fourth-order descent against Bolton's
        # theta-e of 1 hPa samples and scipy's pseudo-adiabat: 4 %.
        assert o["dcape"] == pytest.approx(downdraft_cape(col), rel=0.04, abs=15.0), where

    assert all(len(c["p"]) - o["levels"] >= 3 for c, o in zip(columns[:3], ours[:3]))
    # The Greenland ice sheet in January (ground at 662 hPa): the downdraft
    # starts just above the ground and finds no warmer air beneath (the
    # maps once drew 500-900 J/kg there, from air below the ice).
    assert columns[2]["psfc"] < 67000.0
    assert ours[2]["dcape"] < 20.0
    # The tropics: a dry layer aloft gives a deep downdraft.
    assert ours[3]["dcape"] > 500.0 and ours[4]["dcape"] > 300.0
