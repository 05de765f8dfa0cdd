"""CAPE, CIN and the LFC of the grid kernel against a parcel integrated here in numpy.

The reference lifts the surface parcel on its own: the dry adiabat with the
parcel's mixing ratio up to the LCL, above it the pseudo-adiabat integrated by
fourth-order Runge-Kutta in fine steps, virtual temperatures throughout; the
buoyancy is then interpolated linearly in height onto a 1 m grid, and

- the EL is the highest point at or above the LCL where the parcel is
  warmer than its environment;
- CAPE is the buoyant area from the lowest such point to the EL, every
  buoyant layer counted however many stable layers lie between;
- the LFC is where the parcel rises freely: the base of the lowest buoyant
  layer (at or above the LCL) from which the running buoyant energy never
  falls below zero before the EL; a cap the parcel cannot cross moves it to
  the base of the buoyant layer above the cap;
- CIN is the negative area below the LFC.

Constructed columns (a table) show the layer rules; the GFS example of
Debian's python-grib-doc (2011-01-10 12z, 120 h) shows real columns at every
grid point, its levels below the ground left out.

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


def probe_grid(psfc_pa, t2_k, q2, p_pa, t_c, q, h, kind="sb"):
    """The kernel's (cape, cin, lcl, lfc) of columns given level-major (levels x points)."""
    exe = os.environ.get("KELVANE_MATH_PROBE")
    if not exe:
        pytest.fail("KELVANE_MATH_PROBE is not set")
    levels, points = p_pa.shape
    lines = [f"{points} {levels}"]
    lines += [f"{a!r} {b!r} {c!r}" for a, b, c in zip(psfc_pa, t2_k, q2)]
    for k in range(levels):
        lines += [f"{a!r} {b!r} {c!r} {d!r}" for a, b, c, d in zip(p_pa[k], t_c[k], q[k], h[k])]
    out = subprocess.run([exe, "cape_grid", kind], input="\n".join(lines) + "\n", capture_output=True, text=True,
                         check=True).stdout
    return np.array([[float(x) for x in line.split()] for line in out.splitlines()])


# ---- The reference parcel (arrays: one row per column, levels ground up, NaN past the top) ----

def es_hpa(t_k):
    """Saturation vapour pressure over water (hPa) of the pseudo-adiabat's equation."""
    return 611.2 * (273.16 / t_k) ** 5.112034278982349 * np.exp(
        (9155.220383657928 - (2500840 - (t_k - 273.16) * 2359.3219881343607) / t_k) / RV) / 100


def dtdp(p, t_k):
    e = es_hpa(t_k)
    rs = EPS * e / (p - e)
    return (RD * t_k + LV0 * rs) / p / (CP + LV0 ** 2 * rs * EPS / (RD * t_k ** 2))


def moist_step(p0, p1, t_k, steps=40):
    h = (p1 - p0) / steps
    p = p0.copy()
    for _ in range(steps):
        k1 = dtdp(p, t_k)
        k2 = dtdp(p + h / 2, t_k + h / 2 * k1)
        k3 = dtdp(p + h / 2, t_k + h / 2 * k2)
        k4 = dtdp(p + h, t_k + h * k3)
        t_k = t_k + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
        p = p + h
    return t_k


def dewpoint_c(p_hpa, w):
    e = np.maximum(w, 1e-10) * p_hpa / (w + EPS)
    ln = np.log(e / 6.112)
    return 243.5 * ln / (17.67 - ln)


def parcel_tv(p, t_sfc_c, w_sfc):
    """Virtual temperature (K) of the surface parcel at the pressures p (hPa), p[:, 0] the surface."""
    td = dewpoint_c(p[:, 0], w_sfc)
    s = t_sfc_c - td
    t_lcl = t_sfc_c - s * (1.2185 + 0.001278 * t_sfc_c + s * (-0.00219 + 1.173e-5 * s - 5.2e-6 * t_sfc_c))
    theta = (t_sfc_c + 273.15) * (1000.0 / p[:, 0]) ** KAPPA
    p_lcl = 1000.0 * ((t_lcl + 273.15) / theta) ** 3.5
    tv = theta[:, None] * (p / 1000.0) ** KAPPA * ((1 + w_sfc / EPS) / (1 + w_sfc))[:, None]
    t_prev, p_prev = t_lcl + 273.15, p_lcl.copy()
    for k in range(p.shape[1]):
        moist = p[:, k] < p_lcl
        if not moist.any():
            continue
        t = moist_step(p_prev, np.where(moist, p[:, k], p_prev), t_prev)
        e = es_hpa(t)
        tv[:, k] = np.where(moist, t * (1 + 0.61 * EPS * e / (p[:, k] - e)), tv[:, k])
        t_prev = np.where(moist, t, t_prev)
        p_prev = np.where(moist, p[:, k], p_prev)
    return tv, p_lcl


def reference_cape(p, t_c, w, z, chunk=500):
    """(cape, cin, lfc m) of the surface parcel; level 0 is the surface, NaN pads the tops."""
    tv_env = (t_c + 273.15) * (1 + 0.61 * w)
    tv_p, p_lcl = parcel_tv(p, t_c[:, 0], w[:, 0])
    x = (tv_p - tv_env) / tv_env
    out = np.zeros((p.shape[0], 3))
    for c in range(p.shape[0]):
        ok = np.isfinite(p[c]) & np.isfinite(x[c])
        zc, xc, pc = z[c, ok], x[c, ok], p[c, ok]
        z_lcl = np.interp(-np.log(p_lcl[c]), -np.log(pc), zc)
        grid = np.arange(0.0, zc[-1], 1.0)
        xf = np.interp(grid, zc, xc)
        buoyant = np.flatnonzero((xf > 0) & (grid >= z_lcl))
        if buoyant.size == 0 or p_lcl[c] < pc[-1]:
            out[c] = 0.0, 0.0, np.nan
            continue
        lowest, el = buoyant[0], buoyant[-1]
        out[c, 0] = G * np.clip(xf[lowest:el + 1], 0, None).sum()
        # The bases of the buoyant layers, lowest first; from each, the
        # energy gathered upward (1 m cells) until the EL.
        bases = buoyant[np.concatenate([[True], np.diff(buoyant) > 1])]
        energy = np.cumsum(G * xf[:el + 1])
        lfc = bases[0]
        for base in bases:
            if base < lfc:
                continue
            lfc = base
            gathered = energy[base:] - (energy[base - 1] if base > 0 else 0.0)
            stopped = np.flatnonzero(gathered < 0)
            if stopped.size == 0:
                break
            lfc = base + stopped[0]  # the next base above where it stopped
        out[c, 1] = G * np.clip(xf[:lfc], None, 0).sum()
        out[c, 2] = grid[lfc]
    return out


# ---- Constructed columns ----

LEVELS = np.arange(1000.0, 99.0, -25.0)


def constructed(buoyancy):
    """Levels (p, t, w, z) whose environment is `buoyancy(p)` K of virtual temperature
    colder than the surface parcel (30 °C, mixing ratio 16 g/kg, LCL near 910 hPa)."""
    p = LEVELS[None, :]
    tv_p, _ = parcel_tv(p, np.array([30.0]), np.array([0.016]))
    tv_env = tv_p[0] - np.array([buoyancy(x) for x in LEVELS])
    tv_env[0] = tv_p[0, 0]  # the surface air is the parcel
    # Dry aloft: the mixing ratio of a dewpoint 15 K below the temperature,
    # solved with the virtual temperature fixed.
    t = tv_env.copy()
    for _ in range(20):
        e = 6.112 * np.exp(17.67 * (t - 288.15) / (t - 288.15 + 243.5))
        w = EPS * e / (LEVELS - e)
        w[0] = 0.016
        t = tv_env / (1 + 0.61 * w)
    z = np.concatenate([[0.0], np.cumsum(RD / G * (tv_env[1:] + tv_env[:-1]) / 2 * np.log(LEVELS[:-1] / LEVELS[1:]))])
    return LEVELS, t - 273.15, w, z


def layered(*layers, below_lcl=-1.0, above=-6.0):
    """Buoyancy by layers (bottom hPa, top hPa, K); below_lcl under 910 hPa, `above` elsewhere."""
    def b(p):
        if p > 910.0:
            return below_lcl
        for bottom, top, value in layers:
            if bottom >= p > top:
                return value
        return above
    return b


CASES = {
    # A deep buoyant layer with one near-neutral level high up: the LFC
    # search once kept the base of the layer above the dip and lost the rest.
    "near-neutral dip": layered((910, 425, 3.0), (425, 375, -0.3), (375, 250, 3.0)),
    # Likewise the lower of two buoyant layers was lost.
    "two buoyant layers": layered((910, 700, 2.0), (700, 575, -2.0), (575, 300, 3.0)),
    "never buoyant": layered((910, 100, -2.0)),
    # The LFC near 4 km, all the negative area beneath it CIN.
    "elevated layer": layered((910, 625, -3.0), (625, 300, 2.0)),
    # A shallow buoyant layer under a cap the parcel cannot cross: the LFC is
    # the base of the layer above the cap, and the cap is CIN. (The grid once
    # put the LFC under the cap with next to no CIN, where the sounding page
    # put it above.)
    "capped warm sector": layered((910, 850, 1.5), (850, 700, -3.0), (700, 250, 3.0)),
    "buoyant to the top": layered((910, 100, 2.0)),
}


def lift_constructed(name):
    p, t, w, z = constructed(CASES[name])
    ours = probe_grid(np.array([p[0] * 100]), np.array([t[0] + 273.15]), np.array([w[0]]), (p[1:] * 100)[:, None],
                      t[1:, None], w[1:, None], z[1:, None])[0]
    ref = reference_cape(p[None, :], t[None, :], w[None, :], z[None, :])[0]
    return ours, ref


@pytest.mark.parametrize("name", sorted(CASES))
def test_constructed_columns_match_the_reference_parcel(name):
    (cape, cin, _, lfc), (ref_cape, ref_cin, ref_lfc) = lift_constructed(name)
    # The two parcels differ by their humidity formulas (about 1.5 %).
    assert cape == pytest.approx(ref_cape, rel=0.03, abs=1.0)
    assert cin == pytest.approx(ref_cin, rel=0.03, abs=1.0)
    if np.isnan(ref_lfc):
        assert np.isnan(lfc)
    else:
        assert lfc == pytest.approx(ref_lfc, abs=60.0)


# ---- The GFS example ----

def gfs_columns():
    eccodes = pytest.importorskip("eccodes")
    if not GFS_FILE.exists():
        pytest.skip(f"{GFS_FILE} is not installed (python-grib-doc)")
    surface, levels = {}, {}
    with open(GFS_FILE, "rb") as f:
        while (h := eccodes.codes_grib_new_from_file(f)) is not None:
            try:
                name, kind = eccodes.codes_get(h, "shortName"), eccodes.codes_get(h, "typeOfLevel")
                if kind == "surface" and name in ("sp", "orog") or kind == "heightAboveGround" and name in ("2t", "2sh"):
                    surface[name] = eccodes.codes_get_values(h)
                    lats, lons = eccodes.codes_get_array(h, "latitudes"), eccodes.codes_get_array(h, "longitudes")
                elif kind == "isobaricInhPa" and name in ("t", "r", "gh"):
                    levels.setdefault(eccodes.codes_get(h, "level"), {})[name] = eccodes.codes_get_values(h)
            finally:
                eccodes.codes_release(h)
    # The levels with temperature, humidity and height, ground up.
    plist = sorted((p for p, f in levels.items() if len(f) == 3), reverse=True)
    p = np.array(plist, dtype=float)[:, None] * np.ones((1, lats.size))
    t = np.array([levels[x]["t"] for x in plist]) - 273.15
    rh = np.clip(np.array([levels[x]["r"] for x in plist]), 0.0, 150.0)
    e = rh / 100 * 6.112 * np.exp(17.67 * t / (t + 243.5))
    w = EPS * e / (p - e)
    h = np.array([levels[x]["gh"] for x in plist]) - surface["orog"]
    q2 = surface["2sh"] / (1 - surface["2sh"])
    return lats, lons, surface["sp"], surface["2t"], q2, p, t, w, h


def test_gfs_example_cape_at_every_grid_point():
    lats, lons, sp, t2, q2, p, t, w, h = gfs_columns()
    ours = probe_grid(sp, t2, q2, p * 100, t, w, h)
    # The reference columns: the surface, then the levels above the ground
    # (NaN past the top).
    n, k = p.shape[1], p.shape[0]
    P, T, W, Z = (np.full((n, k + 1), np.nan) for _ in range(4))
    for c in range(n):
        above = p[:, c] < sp[c] / 100
        m = above.sum()
        P[c, 0], T[c, 0], W[c, 0], Z[c, 0] = sp[c] / 100, t2[c] - 273.15, q2[c], 0.0
        P[c, 1:m + 1], T[c, 1:m + 1], W[c, 1:m + 1], Z[c, 1:m + 1] = p[above, c], t[above, c], w[above, c], h[above, c]
    ref = reference_cape(P, T, W, Z)
    strong = ref[:, 0] > 300.0
    ratio = ours[strong, 0] / ref[strong, 0]
    worst = np.argsort(ratio)[:5]
    detail = ", ".join(f"{lats[strong][i]:.1f}N {lons[strong][i]:.1f}E {ours[strong, 0][i]:.0f} vs "
                       f"{ref[strong, 0][i]:.0f}" for i in worst)
    assert strong.sum() > 1000
    # Once 24 of about 2000 such points came out below 30 % of the reference.
    assert ratio.min() >= 0.7, detail
    assert np.median(np.abs(ratio - 1.0)) < 0.03, detail
    # The LFC where the parcel rises freely and the CIN beneath it. Once 85
    # of the 2609 points of more than 100 J/kg put the LFC under a cap the
    # parcel cannot cross, with next to no CIN (15N 130W: 516 m and 0 J/kg
    # where the reference has 3.4 km and -92). A point whose parcel only just
    # crosses, or only just fails to cross, a stable layer may fall either way
    # between two parcels that differ by their humidity formulas: a handful.
    buoyant = ref[:, 0] > 100.0
    agree = (np.abs(ours[buoyant, 3] - ref[buoyant, 2]) <= 150.0) & (
        np.abs(ours[buoyant, 1] - ref[buoyant, 1]) <= np.maximum(5.0, 0.1 * np.abs(ref[buoyant, 1])))
    apart = ", ".join(f"{lats[buoyant][i]:.1f}N {lons[buoyant][i]:.1f}E LFC {ours[buoyant, 3][i]:.0f} vs "
                      f"{ref[buoyant, 2][i]:.0f}, CIN {ours[buoyant, 1][i]:.0f} vs {ref[buoyant, 1][i]:.0f}"
                      for i in np.flatnonzero(~agree)[:8])
    assert buoyant.sum() > 2000
    assert (~agree).sum() <= 5, apart
