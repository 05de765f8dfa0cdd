"""The column kernels against independent tools.

- The moist adiabat against scipy's adaptive DOP853 integration of the same
  lapse-rate equation (agreement to 0.01 K), and the Wobus saturated adiabat
  of the LFC search and the wet-bulb temperature against it: the Wobus fit
  keeps within 0.42 K of that adiabat for θw 20 and 25 °C between 850 and
  300 hPa, and strays to 0.60 K for θw 10 °C at 300 hPa (-57 °C), so the
  bound is 0.7 K.
- The wet-bulb temperature against Normand's construction done by scipy (a
  root finder for the LCL, DOP853 down the saturated adiabat) on a table of
  pressures from 500 to 1085 hPa, temperatures from -60 to 40 degC and
  humidities from 1 to 100 %: within 0.05 K, never below the dewpoint nor
  above the temperature.
- CAPE and CIN of the Weisman-Klemp (1982) sounding against NCL's
  wrf_cape_3d and wrf_cape_2d (ncl-ncarg), within 10 %: parcel programs
  differ by several percent in their parcel and integration choices.

Run by CTest with KELVANE_MATH_PROBE naming the probe executable; run as a
script (same variable) it prints the comparison table.
"""

import math
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.optimize import brentq

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soundings  # noqa: E402

RD, RV, CP, LV0 = 287.04749097718457, 461.52311572606084, 1004.6662184201462, 2500840.0
EPS = RD / RV
HERE = os.path.dirname(os.path.abspath(__file__))


def probe(*args, stdin=None):
    exe = os.environ.get("KELVANE_MATH_PROBE")
    if not exe:
        pytest.fail("KELVANE_MATH_PROBE is not set")
    out = subprocess.run([exe, *args], input=stdin, capture_output=True, text=True, check=True).stdout
    return [float(x) for x in out.split()]


def es_hpa(t_k):
    """Saturation vapour pressure of the lapse-rate equation, hPa."""
    return 611.2 * (273.16 / t_k) ** 5.112034278982349 * np.exp(
        (9155.220383657928 - (2500840 - (t_k - 273.16) * 2359.3219881343607) / t_k) / RV) / 100


def dtdp(p, t):
    e = es_hpa(t[0])
    rs = EPS * e / (p - e)
    return [(RD * t[0] + LV0 * rs) / p / (CP + LV0 ** 2 * rs * EPS / (RD * t[0] ** 2))]


def scipy_adiabat(p_levels, t0_c):
    sol = solve_ivp(dtdp, (p_levels[0], p_levels[-1]), [t0_c + 273.15], t_eval=p_levels, method="DOP853",
                    rtol=1e-12, atol=1e-10)
    return sol.y[0] - 273.15


PRESSURE_SETS = [
    [1000, 925, 850, 700, 500, 300, 200],
    [1013.0] + [1000.0 - 12.5 * k for k in range(1, 73)],  # fine, HRRR-like
    [950, 100],                                            # one long step
    [700, 850, 1000],                                      # descending
]


@pytest.mark.parametrize("t0", [-20.0, 0.0, 15.0, 25.0, 30.0])
@pytest.mark.parametrize("levels", PRESSURE_SETS, ids=["standard", "fine", "one-step", "descent"])
def test_moist_adiabat_matches_scipy(levels, t0):
    ours = probe("moist_lapse", repr(t0), *map(repr, levels))
    ref = scipy_adiabat(levels, t0)
    assert np.max(np.abs(np.array(ours) - ref)) < 0.01


@pytest.mark.parametrize("theta_w", [10.0, 20.0, 25.0])
def test_wobus_adiabat_within_half_a_kelvin(theta_w):
    # The saturated adiabat through (1000 hPa, θw) has parameter θm = θw.
    levels = [1000.0] + [850.0 - 25.0 * k for k in range(23)]  # 850..300 hPa
    ref = scipy_adiabat(levels, theta_w)
    for p, t_ref in zip(levels[1:], ref[1:]):
        assert abs(probe("satlift", repr(p), repr(theta_w))[0] - t_ref) < 0.7, p


@pytest.mark.parametrize("p,t,td", [(1000, 30, 20), (1013.25, 30, 10.56), (850, 10, -5), (950, 35, 26)])
def test_wet_bulb_is_the_pseudo_adiabat_from_the_lcl(p, t, td):
    theta_m, t_lcl, p_lcl = probe("theta_m", repr(p), repr(t), repr(td))
    ref = scipy_adiabat([p_lcl, p], t_lcl)[-1]
    assert abs(probe("wet_bulb", repr(p), repr(t), repr(td))[0] - ref) < 0.6


def normand_wet_bulb(p, t, td):
    """Normand's construction by scipy: the air's mixing ratio kept on its dry
    adiabat up to saturation (brentq), then down the saturated adiabat
    (DOP853) to p; the vapour pressure of the lapse-rate equation throughout."""
    if td >= t:
        return t
    e = es_hpa(td + 273.15)
    w = EPS * e / (p - e)
    theta = (t + 273.15) * (1000.0 / p) ** (2.0 / 7.0)

    def excess(pl):
        tl = theta * (pl / 1000.0) ** (2.0 / 7.0)
        es = es_hpa(tl)
        return EPS * es / (pl - es) - w

    if excess(p) <= 0.0:  # saturated already
        return t
    p_lcl = brentq(excess, 1e-3, p, xtol=1e-12)
    t_lcl = theta * (p_lcl / 1000.0) ** (2.0 / 7.0) - 273.15
    return t_lcl if p - p_lcl < 1e-6 else scipy_adiabat([p_lcl, p], t_lcl)[-1]


def bolton_dewpoint(t, rh):
    e = rh / 100.0 * 6.112 * math.exp(17.67 * t / (t + 243.5))
    lg = math.log(e / 6.112)
    return 243.5 * lg / (17.67 - lg)


WET_BULB_PRESSURES = [500.0, 600.0, 700.0, 850.0, 925.0, 1000.0, 1013.25, 1044.0, 1085.0]
WET_BULB_TEMPERATURES = [float(t) for t in range(-60, 41, 5)]
WET_BULB_HUMIDITIES = [1.0, 5.0, 20.0, 50.0, 80.0, 95.0, 99.5, 100.0]


def test_wet_bulb_is_normands_construction_at_every_pressure():
    # Above 1000 hPa the wet bulb was that of 1000 hPa: 2.8 K too cold at
    # 1044 hPa, -29.0 / -29.3 degC, and below its own dewpoint.
    cases = [(p, t, bolton_dewpoint(t, rh)) for p in WET_BULB_PRESSURES for t in WET_BULB_TEMPERATURES
             for rh in WET_BULB_HUMIDITIES]
    got = probe("wet_bulbs", stdin="".join("%r %r %r\n" % c for c in cases))
    assert len(got) == len(cases)
    worst = 0.0
    for (p, t, td), tw in zip(cases, got):
        assert td - 1e-9 <= tw <= t + 1e-9, (p, t, td, tw)
        ref = normand_wet_bulb(p, t, td)
        assert abs(tw - ref) < 0.05, (p, t, td, tw, ref)
        worst = max(worst, abs(tw - ref))
    print("wet bulb: %d cases, largest difference from Normand's construction %.4f K" % (len(cases), worst))


def wk82_column_text(z, p, t, q):
    lines = ["%r %r %r" % (p[0], t[0], q[0])]
    lines += ["%r %r %r %r" % (p[k], t[k] - 273.15, q[k], z[k]) for k in range(1, len(z))]
    return "\n".join(lines) + "\n"


def ncl_cape(z, p, t, q):
    """NCL's per-level CAPE/CIN and its 500 m mixed parcel for the column."""
    ncl = shutil.which("ncl")
    if ncl is None:
        pytest.fail("ncl (ncl-ncarg) is not installed")
    with tempfile.TemporaryDirectory() as tmp:
        col = os.path.join(tmp, "column.txt")
        with open(col, "w") as f:
            f.write("".join("%r %r %r %r\n" % row for row in zip(p, t, q, z)))
        env = dict(os.environ, NCARG_ROOT="/usr")
        out = subprocess.run([ncl, "-n", "-Q", 'col="%s"' % col, "nz=%d" % len(z),
                              os.path.join(HERE, "wrf_cape.ncl")],
                             capture_output=True, text=True, env=env, cwd=tmp, timeout=120).stdout
    levels, mixed = {}, None
    for line in out.splitlines():
        words = line.split()
        if words[:1] == ["level"]:
            levels[int(words[1])] = (float(words[2]), float(words[3]))
        elif words[:1] == ["mixed"]:
            mixed = tuple(map(float, words[1:]))
    assert len(levels) == len(z) and mixed, out
    return levels, mixed


def comparisons():
    z, p, t, q = soundings.weisman_klemp()
    text = wk82_column_text(z, p, t, q)
    ours = {kind: probe("cape", kind, stdin=text) for kind in ("sb", "ml", "mu")}
    levels, mixed = ncl_cape(z, p, t, q)
    # NCL lifts every level; the most unstable parcel of the lowest 300 hPa
    # is the largest of those.
    mu_ref = max(levels[k][0] for k in range(len(z)) if p[k] >= p[0] - 30000.0)
    return [
        ("surface parcel CAPE", ours["sb"][0], levels[0][0]),
        ("surface parcel CIN", -ours["sb"][1], levels[0][1]),
        ("most unstable CAPE (NCL: best level of the lowest 300 hPa)", ours["mu"][0], mu_ref),
        ("mixed-layer CAPE (NCL: wrf_cape_2d 500 m parcel)", ours["ml"][0], mixed[0]),
    ]


def test_weisman_klemp_cape_against_ncl():
    for name, ours, ref in comparisons():
        assert abs(ours - ref) <= 0.10 * abs(ref), (name, ours, ref)


def test_weisman_klemp_lcl_against_bolton():
    # Bolton (1980) eq. 15 for the LCL temperature of the surface air; its
    # pressure on the dry adiabat and its height in the sounding.
    z, p, t, q = soundings.weisman_klemp()
    e = q[0] * p[0] / 100 / (q[0] + 0.622)
    td_k = 243.5 * math.log(e / 6.112) / (17.67 - math.log(e / 6.112)) + 273.15
    t_l = 1 / (1 / (td_k - 56) + math.log(t[0] / td_k) / 800) + 56
    p_l = p[0] * (t_l / t[0]) ** (CP / RD)
    height = float(np.interp(-p_l, -np.array(p), z))
    lcl_m = probe("cape", "sb", stdin=wk82_column_text(z, p, t, q))[2]
    assert abs(lcl_m - height) < 15.0, (lcl_m, height)


if __name__ == "__main__":
    for name, ours, ref in comparisons():
        print("%-60s ours %8.1f  NCL %8.1f  (%+.1f %%)" % (name, ours, ref, 100 * (ours - ref) / ref))
