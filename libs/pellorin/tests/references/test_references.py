"""The sounding analysis against independent tools.

- The profile's derived arrays against NCL (ncl-ncarg): pressure at a
  height on the ICAO standard atmosphere (stdatmus_z2tdp), relative humidity
  (relhum_ttd), equivalent potential temperature (pot_temp_equiv_tlcl with
  tlcl_td_bolton and mixhum_ptd) and wet-bulb temperature (wetbulb).
- The parcel kernels: the Wobus saturated adiabat against scipy's DOP853
  pseudo-adiabat of kelvane-math's reference equation, the LCL temperature
  against NCL's Bolton eq. 15.
- The Weisman-Klemp (1982) sounding of kelvane-math's comparisons (its
  generator and NCL script): surface-parcel CAPE beside kelvane-math, NCL's
  wrf_cape_3d and Metview 5.17, with the gap accounted for by numpy
  trapezoids; the effective inflow layer against NCL's per-level CAPE and
  CIN; downdraft CAPE beside kelvane-math's, with reasons; precipitable
  water against NCL's prcwater_dp.
- Every level's CAPE and CIN with the parcels lifted side by side, on the
  GFS example's ground columns (ecCodes): what each level's parcel gets
  alone.

Run by CTest with PELLORIN_PROBE and KELVANE_MATH_PROBE naming the probes;
run as a script (same variables) it prints the Weisman-Klemp table.
"""

import concurrent.futures
import importlib.util
import math
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
KELVANE_REFS = os.path.join(HERE, "..", "..", "..", "kelvane-math", "tests", "references")
sys.path.insert(0, KELVANE_REFS)
import soundings  # noqa: E402

sys.path.insert(0, HERE)
import ground_columns  # noqa: E402

RD, RV = 287.04749097718457, 461.52311572606084
EPS = RD / RV
G = 9.80665

# Metview 5.17's thermo_parcel_path on the same sounding (surface parcel), as
# measured for the test-data notes; Metview is not installed here.
METVIEW = {"cape": 1885.5, "cin": 47.4, "lcl": 891.97, "lfc": 831.4, "el": 219.2}


# ---- tools -----------------------------------------------------------------

def run_probe(env_name, *args, stdin=""):
    exe = os.environ.get(env_name)
    if not exe:
        pytest.fail(env_name + " is not set")
    return subprocess.run([exe, *args], input=stdin, capture_output=True, text=True, check=True).stdout


def probe_table(*args, stdin=""):
    """The probe's "key values..." lines as a dict of float arrays."""
    out = {}
    for line in run_probe("PELLORIN_PROBE", *args, stdin=stdin).splitlines():
        words = line.split()
        out.setdefault(words[0], []).append(np.array([float(x) for x in words[1:]]))
    return out


def kernels(lines):
    """One probe result row per "name args" line."""
    table = probe_table("kernels", stdin="".join(l + "\n" for l in lines))
    return [row for rows in table.values() for row in rows] if len(table) == 1 else table


def ncl(script, **variables):
    exe = shutil.which("ncl")
    if exe is None:
        pytest.fail("ncl (ncl-ncarg) is not installed")
    args = [exe, "-n", "-Q"]
    for key, value in variables.items():
        args.append('%s="%s"' % (key, value) if isinstance(value, str) else "%s=%d" % (key, value))
    args.append(script)
    out = subprocess.run(args, capture_output=True, text=True, env=dict(os.environ, NCARG_ROOT="/usr"),
                         timeout=300).stdout
    return [line.split() for line in out.splitlines() if line.strip()]


def ncl_rows(mode, rows):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "rows.txt")
        with open(path, "w") as f:
            f.write("".join(" ".join(repr(float(x)) for x in row) + "\n" for row in rows))
        out = ncl(os.path.join(HERE, "profile_refs.ncl"), mode=mode, rows=path, nrow=len(rows))
    return np.array([[float(x) for x in words[1:]] for words in out if words[0] == mode])


def bolton_es(t_c):
    return 6.112 * np.exp(17.67 * t_c / (t_c + 243.5))


# kelvane-math's reference equation of the pseudo-adiabat and its scipy
# solution (its comparison module, loaded under another name).
_spec = importlib.util.spec_from_file_location("kelvane_math_references",
                                               os.path.join(KELVANE_REFS, "test_references.py"))
kelvane_refs = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(kelvane_refs)
es_hpa = kelvane_refs.es_hpa
pseudo_adiabat = kelvane_refs.scipy_adiabat  # (levels hPa, start °C) -> °C at each level


# ---- the Weisman-Klemp column ----------------------------------------------

def dewpoint_of(p_hpa, q):
    e = q * p_hpa / (q + 0.622)
    l = math.log(e / 6.112)
    return 243.5 * l / (17.67 - l)


class Column:
    def __init__(self):
        z, p, t, q = soundings.weisman_klemp()
        self.z, self.p_pa, self.t_k, self.q = map(np.array, (z, p, t, q))
        self.p = self.p_pa / 100.0
        self.t = self.t_k - 273.15
        self.td = np.array([dewpoint_of(pk, qk) for pk, qk in zip(self.p, self.q)])
        self.tv_k = self.t_k * (1 + self.q / EPS) / (1 + self.q)
        self.text = "".join("%r %r %r %r 0 0\n" % row for row in zip(self.p, self.z, self.t, self.td))

    def at(self, x, p_hpa):
        """x at pressures p, linear in ln p."""
        return np.interp(-np.log(p_hpa), -np.log(self.p), x)


def load_weisman_klemp():
    col = Column()
    col.ours = {k: v[0] for k, v in probe_table("column", stdin=col.text).items()}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "column.txt")
        with open(path, "w") as f:
            f.write("".join("%r %r %r %r\n" % row for row in zip(col.p_pa, col.t_k, col.q, col.z)))
        out = ncl(os.path.join(KELVANE_REFS, "wrf_cape.ncl"), col=path, nz=len(col.z))
    levels = {int(w[1]): (float(w[2]), float(w[3])) for w in out if w[0] == "level"}
    assert len(levels) == len(col.z)
    col.ncl_cape = np.array([levels[k][0] for k in range(len(col.z))])
    col.ncl_cin = np.array([levels[k][1] for k in range(len(col.z))])
    # kelvane-math's probe: the surface at level 0, the levels above it.
    lines = ["%r %r %r" % (col.p_pa[0], col.t_k[0], col.q[0])]
    lines += ["%r %r %r %r" % (col.p_pa[k], col.t[k], col.q[k], col.z[k]) for k in range(1, len(col.z))]
    kel = run_probe("KELVANE_MATH_PROBE", "cape", "sb", stdin="\n".join(lines) + "\n").split()
    col.kelvane = dict(zip(("cape", "cin", "lcl_m", "lfc_m"), map(float, kel)))
    return col


@pytest.fixture(scope="module")
def wk():
    return load_weisman_klemp()


# ---- the profile -------------------------------------------------------------

def test_pressure_at_height_on_the_icao_column():
    levels = np.arange(0.0, 15001.0, 250.0)
    heights = np.arange(13.0, 15000.0, 37.0)
    std = ncl_rows("stdatm", [[z] for z in levels])
    ref = ncl_rows("stdatm", [[z] for z in heights])
    text = "".join("%r %r %r nan\n" % (p, z, t) for z, (t, p) in zip(levels, std))
    ours = probe_table("pres_at_height", *map(repr, heights), stdin=text)["p"]
    err = np.abs(np.array([x[0] for x in ours]) - ref[:, 1])
    assert err.max() < 0.1, err.max()


def thermo_rows():
    rows = []
    for p in (1050.0, 1000.0, 925.0, 850.0, 700.0, 500.0, 300.0):
        for t in range(-40, 41, 5):
            for dep in (0.0, 1.0, 3.0, 5.0, 10.0, 20.0, 30.0):
                td = t - dep
                e = bolton_es(td)
                w = 621.97 * e / (p - e)
                if w <= 25.0:
                    rows.append((p, float(t), td, w))
    return rows


def test_humidity_theta_e_and_wet_bulb_against_ncl():
    rows = thermo_rows()
    ref = ncl_rows("thermo", [r[:3] for r in rows])
    # The profile keeps rows of one pressure in input order.
    out = probe_table("profile", stdin="".join("%r 0 %r %r\n" % r[:3] for r in rows))["level"]
    ours = np.array(out)
    w = np.array([r[3] for r in rows])
    t = np.array([r[1] for r in rows])
    td = np.array([r[2] for r in rows])
    # Relative humidity: Bolton's vapour pressures against NCL's
    # Clausius-Clapeyron form, within 0.6 % (points of humidity).
    assert np.max(np.abs(ours[:, 1] - ref[:, 0])) < 0.6
    # θe: Bolton's eq. 43 with Bolton's vapour pressure here, his eq. 39
    # with mixhum_ptd's (0.5 % moister) in NCL. The equations part by up to
    # 0.2 K at 25 g/kg, the mixing ratios add the rest: within 0.15 K up to
    # 10 g/kg, 0.4 K up to 25 g/kg.
    dte = np.abs(ours[:, 2] - ref[:, 3])
    assert dte[w <= 10.0].max() < 0.15, dte[w <= 10.0].max()
    assert dte.max() < 0.4, dte.max()
    # Wet bulb: between the dewpoint and the temperature, and within 0.45 K
    # of NCL's. NCL iterates to the saturated temperature of the same
    # Bolton θe; the page's (the grids' wet bulb) is Normand's construction
    # along the saturated adiabat of kelvane-math's lapse-rate equation,
    # which Bolton's θe does not hold constant: the two part by 0.42 K at
    # 700 hPa, 30 / 20 °C (0.33 K at 300 hPa, 5 / 0 °C). Normand's
    # construction itself is checked within 0.05 K by kelvane-math's
    # references.
    assert np.all(ours[:, 3] >= td) and np.all(ours[:, 3] <= t)
    assert np.max(np.abs(ours[:, 3] - ref[:, 4])) < 0.45


# ---- parcel kernels ----------------------------------------------------------

@pytest.mark.parametrize("theta_w", [10.0, 20.0, 25.0])
def test_wobus_adiabat_within_0_7_k_of_the_pseudo_adiabat(theta_w):
    # The adiabat of wet-bulb potential temperature θw passes through
    # (1000 hPa, θw); scipy follows it down to 1050 and up to 300 hPa.
    down = np.array([1000.0, 1013.0, 1025.0, 1050.0])
    up = np.array([1000.0] + [975.0 - 25.0 * k for k in range(28)])
    refs = dict(zip(down, pseudo_adiabat(down, theta_w)))
    refs.update(zip(up, pseudo_adiabat(up, theta_w)))
    ps = sorted(refs)
    ours = kernels(["sat_lift %r %r" % (p, theta_w) for p in ps])
    err = np.array([abs(o[0] - refs[p]) for o, p in zip(ours, ps)])
    assert err.max() < 0.7, list(zip(ps, err))


def test_lcl_temperature_against_bolton_eq_15():
    rows = [(1000.0, float(t), t - dep) for t in range(-30, 41, 2) for dep in np.arange(0.0, 30.1, 1.5)]
    ref = ncl_rows("thermo", rows)[:, 1] - 273.15
    ours = np.array([o[0] for o in kernels(["lcl_temp %r %r" % (t, td) for _, t, td in rows])])
    assert np.max(np.abs(ours - ref)) < 0.1


# ---- Weisman-Klemp: CAPE -------------------------------------------------------

def table(col):
    o = col.ours
    return [
        ("surface CAPE (J/kg)", o["sb.cape"][0], col.kelvane["cape"], col.ncl_cape[0], METVIEW["cape"]),
        ("surface CIN (J/kg)", -o["sb.cin"][0], -col.kelvane["cin"], col.ncl_cin[0], METVIEW["cin"]),
        ("LCL (hPa)", o["sb.lcl_pres"][0], float(np.interp(col.kelvane["lcl_m"], col.z, col.p)), float("nan"),
         METVIEW["lcl"]),
        ("LFC (hPa)", o["sb.lfc_pres"][0], float(np.interp(col.kelvane["lfc_m"], col.z, col.p)), float("nan"),
         METVIEW["lfc"]),
        ("EL (hPa)", o["sb.el_pres"][0], float("nan"), float("nan"), METVIEW["el"]),
    ]


def test_weisman_klemp_surface_parcel_beside_the_peers(wk):
    o = wk.ours
    # Same LCL as Metview's; the Wobus adiabat runs warm aloft, which
    # lifts the EL and adds about 10 % to the CAPE (accounted for below).
    assert abs(o["sb.lcl_pres"][0] - METVIEW["lcl"]) < 0.2
    assert abs(o["sb.cape"][0] - 2076.0) < 5.0
    assert abs(o["sb.el_pres"][0] - 205.0) < 3.0
    assert o["sb.lcl_pres"][0] >= o["sb.lfc_pres"][0] >= o["sb.el_pres"][0]
    for ref in (wk.kelvane["cape"], wk.ncl_cape[0], METVIEW["cape"]):
        assert 1.08 < o["sb.cape"][0] / ref < 1.14
    # CIN is integrated below the LCL the same way by all: within 10 %.
    assert abs(-o["sb.cin"][0] - wk.ncl_cin[0]) < 0.1 * wk.ncl_cin[0]
    assert abs(o["sb.cin"][0] - wk.kelvane["cin"]) < 0.1 * abs(wk.kelvane["cin"])


def test_weisman_klemp_cape_gap_is_the_wobus_adiabat(wk):
    o = wk.ours
    # numpy trapezoids in height along the lift's own virtual-temperature
    # trace (from the LCL), against the column's own virtual temperature:
    # the same CAPE within 1 %.
    pt, tv = o["sb.pres_trace"][1:], o["sb.vtmp_trace"][1:] + 273.15
    te = wk.at(wk.tv_k, pt)
    b = (tv - te) / te
    e = G * np.diff(wk.at(wk.z, pt)) * (b[1:] + b[:-1]) / 2
    assert abs(e[e > 0].sum() - o["sb.cape"][0]) < 0.01 * o["sb.cape"][0]
    # The same trapezoids along scipy's pseudo-adiabat from the same LCL:
    # the CAPE of kelvane-math and NCL, within 2 %.
    p_lcl, t_lcl = kernels(["dry_lift %r %r %r" % (wk.p[0], wk.t[0], wk.td[0])])[0]
    lev = np.concatenate([[p_lcl], wk.p[wk.p < p_lcl]])
    tp = pseudo_adiabat(lev, t_lcl) + 273.15
    rs = EPS * es_hpa(tp) / (lev - es_hpa(tp))
    te = wk.at(wk.tv_k, lev)
    b = (tp * (1 + rs / EPS) / (1 + rs) - te) / te
    e = G * np.diff(wk.at(wk.z, lev)) * (b[1:] + b[:-1]) / 2
    scipy_cape = e[e > 0].sum()
    assert abs(scipy_cape - wk.kelvane["cape"]) < 0.02 * wk.kelvane["cape"]
    assert abs(scipy_cape - wk.ncl_cape[0]) < 0.02 * wk.ncl_cape[0]
    # And the Wobus adiabat is the warmer one, by up to about 1 K aloft.
    warm = o["sb.vtmp_trace"][2:] + 273.15 - np.interp(-np.log(pt[1:]), -np.log(lev),
                                                         tp * (1 + rs / EPS) / (1 + rs))
    assert 0.3 < warm[pt[1:] > 250].max() < 1.5


# ---- Weisman-Klemp: effective layer, DCAPE, PW -------------------------------------

def test_effective_inflow_layer_against_ncl_per_level_cape(wk):
    # NCL lifts the parcel of every level; its CIN is positive and 9.97e36
    # where there is none. The layer: from the first level with CAPE >= 100
    # and CIN < 250 to the level below the first one above it that fails.
    cin = np.where(wk.ncl_cin > 1e30, 0.0, wk.ncl_cin)
    ok = (wk.ncl_cape >= 100.0) & (cin < 250.0)
    bottom = int(np.argmax(ok))
    top = bottom + int(np.argmin(ok[bottom:])) - 1
    pbot, ptop = wk.ours["effective"]
    ours_bottom = int(np.argmin(np.abs(wk.p - pbot)))
    ours_top = int(np.argmin(np.abs(wk.p - ptop)))
    assert abs(ours_bottom - bottom) <= 1 and abs(ours_top - top) <= 1, (pbot, ptop, wk.p[bottom], wk.p[top])


def test_downdraft_cape_along_its_trace_and_beside_kelvane(wk):
    o = wk.ours
    # numpy trapezoids in height along the descent's own temperature trace,
    # plain temperatures, every layer with its sign: within 1 %.
    p, tp = o["dcape.pres_trace"][::-1], o["dcape.tmpc_trace"][::-1] + 273.15
    te = wk.at(wk.t_k, p)
    b = (tp - te) / te
    ours = G * np.sum(np.diff(wk.at(wk.z, p)) * (b[1:] + b[:-1]) / 2)
    assert abs(ours - o["dcape"][0]) < 0.01 * o["dcape"][0]

    # kelvane-math's grid downdraft starts where the page's does (the middle
    # of the 100 hPa layer of lowest mean θe, at its wet-bulb temperature:
    # here the page's own start), but counts only the layers where the parcel
    # is colder, in virtual temperature (Rd ΔTv Δln p). Both reproduced along
    # scipy's pseudo-adiabat from that start. The Wobus adiabat runs up to
    # 0.25 K colder than scipy's on the way down, 3 % more energy: 5 %.
    def descent(p0, t0, plain_all_layers):
        lev = np.concatenate([[p0], wk.p[wk.p > p0][::-1]])
        t = pseudo_adiabat(lev, t0) + 273.15
        if plain_all_layers:
            te = wk.at(wk.t_k, lev)
            b = (t - te) / te
            return G * np.sum(np.diff(wk.at(wk.z, lev)) * (b[1:] + b[:-1]) / 2)
        rs = EPS * es_hpa(t) / (lev - es_hpa(t))
        deficit = np.maximum(wk.at(wk.tv_k, lev) - t * (1 + rs / EPS) / (1 + rs), 0.0)
        return RD * np.sum((deficit[1:] + deficit[:-1]) / 2 * np.diff(np.log(lev)))

    assert abs(descent(p[0], tp[0] - 273.15, False) - o["kelvane_dcape"][0]) < 0.05 * o["kelvane_dcape"][0]
    assert abs(descent(p[0], tp[0] - 273.15, True) - o["dcape"][0]) < 0.05 * o["dcape"][0]
    # The grid's and the page's values of one column: within their
    # integrands' difference (virtual against plain temperature), 5 %.
    assert abs(o["kelvane_dcape"][0] - o["dcape"][0]) < 0.05 * o["dcape"][0]


def test_precipitable_water_against_ncl(wk):
    # The default layer, the surface to 400 hPa: NCL sums q dp / g over the
    # column's levels (trapezoid weights, the top interpolated in ln p).
    inside = wk.p > 400.0
    p = np.concatenate([wk.p[inside], [400.0]])
    q = np.concatenate([wk.q[inside], [wk.at(wk.q, np.array([400.0]))[0]]])
    dp = np.zeros_like(p)
    dp[:-1] += np.diff(-p) / 2
    dp[1:] += np.diff(-p) / 2
    ref_mm = ncl_rows("pw", list(zip(q, dp * 100.0)))[0, 0]
    ours_mm = wk.ours["pw"][0] * 25.4
    assert abs(ours_mm - ref_mm) < 0.002 * ref_mm, (ours_mm, ref_mm)



# ---- every level's parcel ----------------------------------------------------

def test_every_level_side_by_side_is_each_level_alone_on_gfs_ground_columns():
    # Real columns (high ground, polar and tropical air, levels with no
    # CAPE): the probe's levels.lanes_* come from one cape_of_levels call,
    # levels.cape_* from one cape() call per level; bit for bit alike.
    pytest.importorskip("eccodes")
    if not ground_columns.GFS_FILE.exists():
        pytest.skip(f"{ground_columns.GFS_FILE} is not installed (python-grib-doc)")
    texts = ground_columns.gfs_ground_columns(step=7)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        tables = list(pool.map(lambda text: probe_table("column", stdin=text), texts))
    levels = with_cape = 0
    for index, t in enumerate(tables):
        for side, alone in (("lanes_cape", "cape_cape"), ("lanes_cin", "cape_cin")):
            a, b = t["levels." + side][0], t["levels." + alone][0]
            assert np.array_equal(a, b, equal_nan=True), (index * 7, side, np.flatnonzero(~((a == b) | np.isnan(a) & np.isnan(b))))
        levels += len(t["levels.cape_cape"][0])
        with_cape += int(np.sum(t["levels.cape_cape"][0] > 0))
    assert levels > 30000 and with_cape > 2000, (levels, with_cape)


if __name__ == "__main__":
    col = load_weisman_klemp()
    print("%-22s %10s %10s %10s %10s" % ("", "pellorin", "kelvane", "NCL", "Metview"))
    for name, *values in table(col):
        print("%-22s" % name + "".join("%11.1f" % v for v in values))
    print("effective inflow layer %.1f-%.1f hPa; DCAPE %.1f (kelvane %.1f); PW %.3f in" % (
        *col.ours["effective"], col.ours["dcape"][0], col.ours["kelvane_dcape"][0], col.ours["pw"][0]))
