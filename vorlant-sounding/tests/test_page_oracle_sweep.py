"""The sounding page and the grid lanes against a numpy parcel of their own
(parcel_oracle), over families of soundings on three level sets, and a
continuity table: nudges that do not change the physics move no number by
more than its tolerance.

The columns are made here: a family is temperature and dewpoint as
functions of height above the ground, with the pressure integrated
hydrostatically from the ground up in 10 m steps (virtual temperature), then
sampled at the heights of a level set: coarse (18 levels to 20 km), stretched
(60 levels, 20 m at the ground growing to 10 hPa) and radiosonde-like
(400 levels every 50 m).
"""

import json
import math
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import columns  # noqa: E402
import ecape_reference  # noqa: E402
import parcel_oracle  # noqa: E402

PROBE = os.environ.get("VORLANT_SOUNDING_PROBE")
needs_probe = pytest.mark.skipif(not PROBE, reason="VORLANT_SOUNDING_PROBE not set")

# ---- Families ----


def theta_profile(theta0, theta_tr, z_tr, t_tr):
    """Weisman and Klemp (1982): potential temperature rising as z^1.25 to the
    tropopause, isothermal above (returned as a function of z giving T for a
    pressure, so it takes p)."""
    def temperature(z, p):
        if z <= z_tr:
            th = theta0 + (theta_tr - theta0) * (z / z_tr) ** 1.25
            return th * (p / 1000.0) ** parcel_oracle.KAPPA - 273.15
        return t_tr - 273.15
    return temperature


def lapse(t0, layers):
    """T(z) from a surface temperature and (top m, K/km) layers; a negative
    rate warms upward; past the last layer isothermal."""
    def temperature(z, p):
        t, bottom = t0, 0.0
        for top, rate in layers:
            if z <= top:
                return t - rate * (z - bottom) / 1000.0
            t -= rate * (top - bottom) / 1000.0
            bottom = top
        return t
    return temperature


def depression(layers, minimum=0.1):
    """Dewpoint depression (K) from (top m, depression at the ground of the
    layer, K/km growth) layers."""
    def dep(z):
        bottom = 0.0
        for top, d0, rate in layers:
            if z <= top:
                return max(d0 + rate * (z - bottom) / 1000.0, minimum)
            bottom = top
        return max(layers[-1][1] + layers[-1][2] * (z - bottom) / 1000.0, minimum)
    return dep


def supercell_wind(z, r=15.0, top_shear=20.0):
    if z <= 3000.0:
        a = (1.0 - z / 3000.0) * math.pi / 2.0
        return r * math.cos(a) - 5.0, r * math.sin(a)
    return r - 5.0 + top_shear * min(z - 3000.0, 9000.0) / 9000.0, 0.0


FAMILIES = {
    # name: (ground pressure hPa, T(z, p), dewpoint depression(z), wind(z))
    "Weisman-Klemp": (1000.0, theta_profile(300.0, 343.0, 12000.0, 213.0),
                      depression([(1200.0, 3.0, 1.0), (20000.0, 4.2, 2.2)]), supercell_wind),
    # The loaded gun: a moist boundary layer under a weak cap and a steep
    # elevated mixed layer, strong deep shear.
    "elevated mixed layer": (1000.0, lapse(30.0, [(1000.0, 8.0), (1300.0, -3.0), (5000.0, 9.0), (12500.0, 7.0)]),
                             depression([(1000.0, 7.0, 0.0), (1300.0, 7.0, 20.0), (20000.0, 25.0, 0.5)]),
                             lambda z: supercell_wind(z, 20.0, 30.0)),
    "capped": (1005.0, lapse(27.0, [(1500.0, 9.0), (2000.0, -8.0), (12000.0, 6.8)]),
               depression([(1500.0, 5.0, 0.0), (20000.0, 12.0, 1.0)]), supercell_wind),
    "saturated": (1000.0, lapse(22.0, [(12000.0, 6.0)]), depression([(20000.0, 0.3, 0.0)]), supercell_wind),
    "tropical": (1010.0, lapse(30.0, [(1000.0, 8.0), (16500.0, 6.1)]),
                 depression([(1000.0, 5.0, 0.0), (20000.0, 5.0, 1.2)]), lambda z: supercell_wind(z, 8.0, 10.0)),
    "polar": (1000.0, lapse(-8.0, [(500.0, -4.0), (9000.0, 7.5)]), depression([(20000.0, 2.0, 0.8)]),
              supercell_wind),
    "hot Gulf 36/30": (1000.0, lapse(36.0, [(800.0, 9.0), (17500.0, 6.3)]),
                       depression([(800.0, 6.0, 0.0), (20000.0, 10.0, 1.0)]), supercell_wind),
    "very cold": (1040.0, lapse(-40.0, [(800.0, -8.0), (9000.0, 6.0)]), depression([(20000.0, 3.0, 0.5)]),
                  supercell_wind),
    # Two buoyant layers: a shallow one from the LCL up to a strong
    # inversion at 2-2.5 km that the surface parcel cannot cross with what
    # it gained beneath, free convection again above 4.4 km.
    "buoyant twice": (1000.0, lapse(26.0, [(500.0, 9.5), (2000.0, 4.6), (2500.0, -12.0), (12000.0, 8.0)]),
                      depression([(500.0, 3.0, 0.0), (20000.0, 0.5, 0.2)]), supercell_wind),
    # A cool moist ground under a warm nose: the inflow layer starts above
    # the ground.
    "elevated inflow": (1000.0, lapse(15.0, [(400.0, -15.0), (1500.0, 6.0), (11000.0, 7.3)]),
                        depression([(400.0, 1.0, -2.5), (1500.0, 2.0, 4.0), (20000.0, 6.0, 1.5)]), supercell_wind),
    "high ground 570 hPa": (570.0, lapse(18.0, [(1500.0, 9.0), (12000.0, 7.2)]),
                            depression([(1500.0, 9.0, 0.0), (20000.0, 10.0, 1.0)]), supercell_wind),
}


# Families only the page sweep draws: extremes of its scales.
EXTREMES = {
    "200 kt jet": (1000.0, theta_profile(300.0, 343.0, 12000.0, 213.0),
                   depression([(1200.0, 3.0, 1.0), (20000.0, 4.2, 2.2)]), columns.jet_wind),
    # A -42 degC winter ground under an inversion 20 K strong.
    "Arctic inversion": (1035.0, lapse(-42.0, [(1200.0, -16.7), (9000.0, 6.5)]),
                         depression([(1200.0, 3.0, 0.0), (20000.0, 3.0, 0.5)]),
                         lambda z: (2.0 + 2.0 * min(z, 6000.0) / 1000.0, 3.0 * max(1.0 - z / 2000.0, 0.0))),
}


def family_of(name):
    return FAMILIES[name] if name in FAMILIES else EXTREMES[name]


def integrate(family, ground_hpa=None, top_m=30000.0):
    """Heights every 10 m, their pressures, temperatures and dewpoints."""
    p0, temperature, dep, _ = family_of(family)
    p = p0 if ground_hpa is None else ground_hpa
    zs = np.arange(0.0, top_m + 10.0, 10.0)
    ps, ts, tds = [], [], []
    for z in zs:
        t = temperature(z, p)
        td = t - dep(z)
        ps.append(p)
        ts.append(t)
        tds.append(td)
        tv = parcel_oracle.virtual(t + 273.15, parcel_oracle.mixing_ratio(p, td))
        p = p * math.exp(-parcel_oracle.G * 10.0 / (parcel_oracle.RD * tv))
    return zs, np.array(ps), np.array(ts), np.array(tds)


COARSE = [0, 500, 1000, 1500, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 11500, 13000, 14500,
          16000, 17500, 19500]
# Columns that end early, as a radiosonde that bursts does: at 9 km the
# parcel still rises at the top; 13.3 km ends the Weisman-Klemp column just
# above its EL (13.2 km), the crossing in the top layer with its energy
# still positive.
TRUNCATED = {"coarse to 9 km": [z for z in COARSE if z <= 9000],
             "coarse to 13.3 km": [z for z in COARSE if z <= 11500] + [12200, 13300]}


def level_heights(level_set, zs, ps):
    if level_set == "coarse":
        return np.array(COARSE, float)
    if level_set in TRUNCATED:
        return np.array(TRUNCATED[level_set], float)
    if level_set == "radiosonde":
        return np.arange(0.0, 20000.0, 50.0)
    # Stretched: 60 levels, 20 m apart at the ground, to 10 hPa.
    top = float(np.interp(-math.log(10.0), -np.log(ps), zs))
    x = np.linspace(0.0, 1.0, 60)
    a = math.log(top / 20.0 / 59.0) * 1.15
    h = (np.exp(a * x) - 1.0) / (math.exp(a) - 1.0) * top
    return np.round(h / 10.0) * 10.0


def make_column(family, level_set, ground_hpa=None, ground_dt=0.0):
    zs, ps, ts, tds = integrate(family, ground_hpa)
    wind = family_of(family)[3]
    col = {k: [] for k in ("pressure_hpa", "height_m_msl", "temperature_c", "dewpoint_c", "u_ms", "v_ms")}
    for z in level_heights(level_set, zs, ps):
        k = int(round(z / 10.0))
        u, v = wind(z)
        col["pressure_hpa"].append(float(ps[k]))
        col["height_m_msl"].append(float(z))
        col["temperature_c"].append(float(ts[k]))
        col["dewpoint_c"].append(float(min(tds[k], ts[k])))
        col["u_ms"].append(u)
        col["v_ms"].append(v)
    col["temperature_c"][0] += ground_dt
    col["dewpoint_c"][0] = min(col["dewpoint_c"][0], col["temperature_c"][0])
    col["metadata"] = {"station_id": family[:12], "valid_time": "sweep", "latitude_deg": 35.0,
                       "longitude_deg": -97.0}
    return col


def with_level_near(column, index, offset_hpa=0.1):
    """The column with one more level offset_hpa above level index, its values
    those of the column there (linear in ln p): the profile is unchanged."""
    c = json.loads(json.dumps(column))
    p = np.array(c["pressure_hpa"])
    new_p = p[index] - offset_hpa
    x = -math.log(new_p)
    for key in ("height_m_msl", "temperature_c", "dewpoint_c", "u_ms", "v_ms"):
        c[key].insert(index + 1, float(np.interp(x, -np.log(p), c[key])))
    c["pressure_hpa"].insert(index + 1, new_p)
    return c


# ---- Running the page, the lanes and the oracle ----


def probe_many(tmp_path, cols):
    path = tmp_path / "columns.jsonl"
    path.write_text("".join(json.dumps(c) + "\n" for c in cols))
    out = subprocess.run([PROBE, "sweep-values", str(path)], capture_output=True, text=True, check=True).stdout
    rows = [json.loads(line) for line in out.splitlines()]
    assert len(rows) == len(cols)
    return rows


def nan(x):
    return math.nan if x is None else x


def oracle_values(column):
    o = parcel_oracle.analyse(column)
    v_sr = ecape_reference.inflow(column)
    for kind in ("sb", "ml", "mu"):
        cape, _, _, _, el, ncape = o[kind]
        o[kind].append(ecape_reference.analytic_ecape(cape, ncape, el, v_sr) if cape > 0 else 0.0)
    return o


# Tolerance of each page number against the oracle: (absolute, relative), and
# why. Page rows are [CAPE, CIN, LCL, LFC, EL, NCAPE, ECAPE].
PARCEL_TOLERANCE = {
    # Wobus's saturated adiabat against the integrated pseudo-adiabat (up to
    # about 0.5 K warmer aloft: some 130 J/kg on a weak CAPE spread over a
    # deep layer, the capped column's mixed-layer parcel), the page's
    # constants against Bolton's.
    "cape": (150.0, 0.06),
    # The page counts the same negative area, its levels linear in between.
    "cin": (15.0, 0.15),
    # One LCL fit; its height interpolated.
    "lcl": (25.0, 0.02),
    # Where buoyancy crosses zero: the crossing's own tolerance (crossing()
    # below), these where the level is no crossing (a layer's edge).
    "lfc": (200.0, 0.05),
    "el": (250.0, 0.02),
    # The integral between the page's own LFC and EL (those are held above):
    # the two moisture formulas.
    "ncape": (60.0, 0.10),
    "ecape": (80.0, 0.10),
}
KIN_TOLERANCE = {
    # Bunkers: the page's mean winds against the oracle's height means.
    "srh1": (15.0, 0.10),
    "srh3": (20.0, 0.10),
    "shear6": (0.3, 0.02),
    "eff_srh": (20.0, 0.12),
    # The top of the layer: half the MU EL height (the EL's tolerance over
    # two, times the shear).
    "eff_shear": (1.5, 0.06),
    "stp_fixed": (0.15, 0.15),
    "stp_cin": (0.2, 0.2),
    "scp": (0.6, 0.2),
}
# The heavy grid lifts in 20 m steps with ice above the freezing level (a
# CAPE some 5 to 20 % larger where much of it lies above), its own
# constants: (absolute, relative) against the page.
HEAVY_TOLERANCE = {"cape": (400.0, 0.3), "cin": (25.0, 0.3), "lfc": (250.0, 0.1), "el": (600.0, 0.06),
                   "ncape": (60.0, 0.10)}
# The parcels' temperatures differ by up to this much where their buoyancy
# crosses zero (K): the page's Wobus adiabat and the light grid's integrated
# one against the oracle's pseudo-adiabat within about 0.6 K; the heavy
# grid's ice above the freezing level warms its parcel by up to 2.5 K aloft.
ADIABAT_SPREAD_K = 0.6
HEAVY_SPREAD_K = 2.5


def crossing(tol, slope_k_per_m, spread_k):
    """The tolerance of an LFC or EL: a buoyancy off by spread_k moves the
    crossing by spread_k over the buoyancy's slope there (K/m), plus the
    interpolation of the levels (the absolute part of tol); tol itself where
    the level is no crossing."""
    if not np.isfinite(slope_k_per_m) or slope_k_per_m == 0.0:
        return tol
    return (tol[0] + min(spread_k / abs(slope_k_per_m), 2000.0), 0.0)
LIGHT_TOLERANCE = {"cape": (150.0, 0.06), "cin": (15.0, 0.2), "lcl": (25.0, 0.02), "lfc": (200.0, 0.05)}
PARCEL_KEYS = ["cape", "cin", "lcl", "lfc", "el", "ncape", "ecape"]


def close(a, b, tol):
    a, b = nan(a), nan(b)
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return abs(a - b) <= tol[0] + tol[1] * max(abs(a), abs(b))


SETS = ["coarse", "stretched", "radiosonde"]


@needs_probe
def test_page_and_lanes_agree_with_the_numpy_parcel(tmp_path):
    cases = [(f, s) for f in FAMILIES for s in SETS] + [("Weisman-Klemp", s) for s in TRUNCATED]
    cols = [make_column(f, s) for f, s in cases]
    rows = probe_many(tmp_path, cols)
    bad = []
    for (family, level_set), col, got in zip(cases, cols, rows):
        where = f"{family}, {level_set}"
        assert "error" not in got, (where, got)
        o = oracle_values(col)
        page = got["page"]
        top = col["height_m_msl"][-1] - col["height_m_msl"][0]
        for kind in ("sb", "ml", "mu"):
            buoyant = o[kind][0] >= 100.0
            for i, key in enumerate(PARCEL_KEYS):
                # Below 100 J/kg a sliver of buoyancy one finds and the other
                # does not moves the LFC and EL across the column.
                if key in ("lfc", "el", "cin", "ncape", "ecape") and not buoyant:
                    continue
                # The most unstable level each lane finds by its own theta-e:
                # near a tie between two levels (a column without CAPE whose
                # theta-e hardly changes) another level.
                if key == "lcl" and kind == "mu" and not buoyant:
                    continue
                tol = PARCEL_TOLERANCE[key]
                want = o[kind][i]
                # A parcel still rising at the top of the column has no EL
                # inside it on the page (the oracle's is the top); its NCAPE
                # runs to the top.
                rising_at_top = o[kind][4] == top
                if key == "el" and rising_at_top:
                    want = math.nan
                if key in ("lfc", "el"):
                    tol = crossing(tol, o[kind + " slopes"][key], ADIABAT_SPREAD_K)
                if key == "ncape":
                    el = nan(page[kind][4])
                    want = parcel_oracle.Column(col).ncape(nan(page[kind][3]), top if math.isnan(el) else el)
                if not close(page[kind][i], want, tol):
                    bad.append(f"{where}: page {kind} {key} {nan(page[kind][i]):.1f}, oracle {want:.1f}")
            light = got["light"][kind]
            for i, key in enumerate(["cape", "cin", "lcl", "lfc"]):
                if key in ("lfc", "cin") and not buoyant or key == "lcl" and kind == "mu" and not buoyant:
                    continue
                tol = LIGHT_TOLERANCE[key]
                if key == "lfc":
                    tol = crossing(tol, o[kind + " slopes"][key], 2 * ADIABAT_SPREAD_K)
                if not close(light[i], page[kind][i], tol):
                    bad.append(f"{where}: light {kind} {key} {nan(light[i]):.1f}, page {nan(page[kind][i]):.1f}")
            heavy = got["heavy"][kind]  # cape, cin, lfc, el (m above ground), ncape, ecape
            if buoyant and heavy[0] >= 100.0:
                page_el = nan(page[kind][4])
                for key, h, pg in (("cape", heavy[0], page[kind][0]), ("lfc", heavy[2], page[kind][3]),
                                   ("el", heavy[3], top if math.isnan(page_el) else page_el)):
                    tol = HEAVY_TOLERANCE[key]
                    if key in ("lfc", "el"):
                        tol = crossing(tol, o[kind + " slopes"][key], HEAVY_SPREAD_K)
                    if not close(h, pg, tol):
                        bad.append(f"{where}: heavy {kind} {key} {nan(h):.1f}, page {nan(pg):.1f}")
                # The heavy NCAPE is the same integral between its own LFC
                # and EL: against the oracle's between those.
                want = parcel_oracle.Column(col).ncape(heavy[2], heavy[3])
                if not close(heavy[4], want, HEAVY_TOLERANCE["ncape"]):
                    bad.append(f"{where}: heavy {kind} ncape {heavy[4]:.1f}, oracle at its LFC/EL {want:.1f}")
        for key, tol in KIN_TOLERANCE.items():
            want = o[key]
            if key in ("stp_cin", "scp", "eff_srh", "eff_shear") and math.isnan(want):
                continue
            if not close(page[key], want, tol):
                bad.append(f"{where}: page {key} {nan(page[key]):.3f}, oracle {want:.3f}")
        for key in ("srh1", "srh3", "shear6"):
            if not close(got["light"][key], page[key], KIN_TOLERANCE[key]):
                bad.append(f"{where}: light {key} {nan(got['light'][key]):.2f}, page {nan(page[key]):.2f}")
    assert not bad, "\n".join(bad)


# Continuity: the largest move of each page number from one nudge to the
# next (absolute, relative to the value) that does not change the physics.
# A 0.01 K warmer ground moves a surface parcel's CAPE by ~1 J/kg, 0.25 hPa
# of ground pressure by less; an inserted level moves nothing.
STEP_TOLERANCE = {"cape": (8.0, 0.004), "cin": (3.0, 0.02), "lcl": (4.0, 0.0), "lfc": (30.0, 0.0),
                  "el": (30.0, 0.0), "ncape": (15.0, 0.01), "ecape": (10.0, 0.01)}
KIN_STEP_TOLERANCE = {"srh1": (1.0, 0.0), "srh3": (1.0, 0.0), "eff_srh": (3.0, 0.03), "eff_shear": (0.3, 0.0),
                      "stp_cin": (0.05, 0.02), "scp": (0.15, 0.02)}


def nudges():
    """(name, list of columns, family); each list in nudge order."""
    out = []
    for family, level_set in (("Weisman-Klemp", "stretched"), ("hot Gulf 36/30", "stretched"),
                              ("elevated mixed layer", "coarse")):
        p0 = FAMILIES[family][0]
        out.append((f"{family}, {level_set}: ground pressure +0.25 hPa steps",
                    [make_column(family, level_set, ground_hpa=p0 + 0.25 * k) for k in range(6)]))
        out.append((f"{family}, {level_set}: ground temperature +0.01 K steps",
                    [make_column(family, level_set, ground_dt=0.01 * k) for k in range(25)]))
        base = make_column(family, level_set)
        z = np.array(base["height_m_msl"])
        upper = [i for i in range(len(z) - 1) if 9000.0 <= z[i] <= 17500.0]
        out.append((f"{family}, {level_set}: a level inserted 0.1 hPa above another (9-17.5 km)",
                    [base] + [with_level_near(base, i) for i in upper]))
    return out


@needs_probe
def test_no_page_number_jumps_for_a_nudge_that_changes_no_physics(tmp_path):
    bad = []
    physics = []  # the jumps the oracle makes too: a new buoyant layer
    for name, cols in nudges():
        rows = probe_many(tmp_path, cols)
        inserted = "inserted" in name
        oracle = {}

        def parcel(j, kind, i):
            if j not in oracle:
                oracle[j] = parcel_oracle.analyse(cols[j])
            return oracle[j][kind][i]
        for k in range(1, len(rows)):
            # An inserted level is compared with the column without it, a
            # nudge with the one before.
            ref = 0 if inserted else k - 1
            a, b = rows[ref]["page"], rows[k]["page"]
            for kind in ("sb", "ml", "mu"):
                for i, key in enumerate(PARCEL_KEYS):
                    x, y = nan(a[kind][i]), nan(b[kind][i])
                    # A new buoyant layer moves the LFC (and the CIN beneath
                    # it) in the oracle too: that is physics.
                    if math.isnan(x) != math.isnan(y) or not close(x, y, STEP_TOLERANCE[key]):
                        if key in ("lfc", "cin") and not close(parcel(ref, kind, i), parcel(k, kind, i),
                                                               STEP_TOLERANCE[key]):
                            physics.append(f"{name} #{k}: page {kind} {key} {x:.1f} -> {y:.1f}, oracle "
                                           f"{parcel(ref, kind, i):.1f} -> {parcel(k, kind, i):.1f}")
                            continue
                        bad.append(f"{name} #{k}: page {kind} {key} {x:.1f} -> {y:.1f}")
                for i, key in ((0, "cape"), (4, "ncape"), (5, "ecape")):
                    x, y = nan(rows[ref]["heavy"][kind][i]), nan(rows[k]["heavy"][kind][i])
                    if not close(x, y, STEP_TOLERANCE[key]):
                        bad.append(f"{name} #{k}: heavy {kind} {key} {x:.1f} -> {y:.1f}")
            for key, tol in KIN_STEP_TOLERANCE.items():
                x, y = nan(a[key]), nan(b[key])
                if math.isnan(x) != math.isnan(y) or not close(x, y, tol):
                    bad.append(f"{name} #{k}: page {key} {x:.3f} -> {y:.3f}")
    print("jumps that are physics (the oracle's LFC moves as far):", *physics, sep="\n  ")
    assert not bad, "\n".join(bad)


@needs_probe
def test_calm_and_uniform_winds_give_helicity_zero_not_missing(tmp_path):
    cols = []
    for u in (0.0, 12.0):
        c = make_column("Weisman-Klemp", "stretched")
        c["u_ms"] = [u] * len(c["u_ms"])
        c["v_ms"] = [0.0] * len(c["v_ms"])
        cols.append(c)
    for got in probe_many(tmp_path, cols):
        page = got["page"]
        for key in ("srh1", "srh3", "eff_srh"):
            assert page[key] == pytest.approx(0.0, abs=1e-6), (key, page)


@needs_probe
def test_a_southern_column_mirrored_gives_the_northern_numbers(tmp_path):
    # The left mover of the southern hemisphere, helicity with its sign: a
    # column whose hodograph is the mirror image of a northern one at the
    # mirrored latitude is the same storm, on the page and the grid lanes.
    cols = []
    for family in ("Weisman-Klemp", "buoyant twice", "elevated inflow"):
        north = make_column(family, "stretched")
        south = json.loads(json.dumps(north))
        south["v_ms"] = [-v for v in south["v_ms"]]
        south["metadata"]["latitude_deg"] = -35.0
        cols += [north, south]
    rows = probe_many(tmp_path, cols)
    for north, south in zip(rows[::2], rows[1::2]):
        for key in ("srh1", "srh3", "eff_srh", "eff_shear", "stp_cin", "stp_fixed", "scp"):
            assert south["page"][key] == pytest.approx(north["page"][key], rel=1e-9, abs=1e-9), key
        for key in ("srh1", "srh3", "shear6"):
            assert south["light"][key] == pytest.approx(north["light"][key], rel=1e-9, abs=1e-9), key
        for kind in ("sb", "ml", "mu"):
            assert south["page"][kind] == pytest.approx(north["page"][kind], rel=1e-9, abs=1e-9), kind
            assert south["heavy"][kind] == pytest.approx(north["heavy"][kind], rel=1e-9, abs=1e-9), kind


# ---- The finished page: its extremes and its hemispheres ----

# Rows: (name, family, mirrored to the south). The southern mirror of a
# northern column (v negated, 35 S) is the same storm: the page's labels
# must read the same.
PAGE_ROWS = [(f"{family}{' mirrored' if south else ''}", family, south)
             for family in ("elevated mixed layer", "capped", "tropical") for south in (False, True)]
PAGE_ROWS += [("200 kt jet", "200 kt jet", False), ("Arctic inversion", "Arctic inversion", False)]
MAGENTA = (255, 0, 255)


def mirrored(column):
    c = json.loads(json.dumps(column))
    c["v_ms"] = [-v for v in c["v_ms"]]
    c["metadata"]["latitude_deg"] = -c["metadata"]["latitude_deg"]
    return c


def page_sweep(tmp_path, cols):
    path = tmp_path / "pages.jsonl"
    path.write_text("".join(json.dumps(c) + "\n" for c in cols))
    out = subprocess.run([PROBE, "page-sweep", str(path), str(tmp_path)], capture_output=True, text=True,
                         check=True).stdout
    rows = [json.loads(line) for line in out.splitlines()]
    assert len(rows) == len(cols)
    return rows


def trace_pixels_outside_the_diagram(page_png):
    """Pixels of the temperature (255, 50, 50) or dewpoint (50, 255, 50)
    trace's colour in the skew-T panel (x < 1176, rows 44-1163 of the page)
    outside its diagram (x 70 to 70 + 1051, y 28 to 28 + 1054 of the panel)."""
    from PIL import Image
    a = np.asarray(Image.open(page_png).convert("RGB")).astype(int)[44:1164, :1176]
    r, g, b = a[..., 0], a[..., 1], a[..., 2]
    coloured = ((r >= 180) & (g <= 110) & (b <= 110)) | ((g >= 180) & (r <= 110) & (b <= 110))
    coloured[28:28 + 1054 + 1, 70:70 + 1051 + 1] = False
    return int(coloured.sum())


def drawn_outside(panel_png, w, h):
    """Pixels not left magenta outside the panel drawn at (100, 100, w, h)."""
    from PIL import Image
    a = np.asarray(Image.open(panel_png).convert("RGB"))
    touched = np.any(a != np.array(MAGENTA), axis=2)
    touched[100:100 + h, 100:100 + w] = False
    return int(touched.sum())


def fahrenheit(t_c):
    return f"{t_c * 9 / 5 + 32:.0f}F"


@needs_probe
def test_finished_page_extremes_hemispheres_and_downdraft(tmp_path):
    cols = []
    for _, family, south in PAGE_ROWS:
        c = make_column(family, "stretched")
        cols.append(mirrored(c) if south else c)
    rows = page_sweep(tmp_path, cols)
    bad = []
    labels = {}
    for n, ((name, family, south), col, got) in enumerate(zip(PAGE_ROWS, cols, rows)):
        assert "error" not in got, (name, got)
        texts = got["texts"]
        # The page's DownT is the temperature its downdraft reaches the
        # ground with (it printed the parcel's start: -11.2 degC on a 33 degC
        # afternoon whose downdraft arrives at about 16 degC).
        source = parcel_oracle.Column(col).downdraft()
        if source is None or not math.isfinite(nan(got["down_t"])) or abs(got["down_t"] - source[2]) > 1.0:
            bad.append(f"{name}: DownT {nan(got['down_t']):.1f}, oracle's descent ends at "
                       f"{source[2] if source else math.nan:.1f} (starts {source[1] if source else math.nan:.1f} "
                       f"at {source[0] if source else math.nan:.0f} hPa)")
        # Every text inside its panel; the ground's temperature and dewpoint
        # on the skew-T (a -45 degC dewpoint's label was left out).
        for t in texts:
            l, tp, r, b = t["ink"]
            pl, pt, pr, pb = t["panel_rect"]
            if not (l >= pl and tp >= pt and r <= pr and b <= pb):
                bad.append(f"{name}: \"{t['text']}\" leaves its panel {t['panel']}")
        skewt_texts = {t["text"] for t in texts if t["panel"] == "skew-T"}
        for value in (col["temperature_c"][0], col["dewpoint_c"][0]):
            if fahrenheit(value) not in skewt_texts:
                bad.append(f"{name}: the ground's {fahrenheit(value)} is not drawn")
        hodograph = [t["text"] for t in texts if t["panel"] == "hodograph"]
        labels[name] = ([x for x in hodograph if x.startswith("Critical Angle")],
                        [x for x in hodograph if x.startswith("Temp Adv")])
        if not all(labels[name]):
            bad.append(f"{name}: hodograph labels {labels[name]}")
        # Nothing drawn outside its panel: the curves of the skew-T, the
        # hodograph (a 200 kt jet's trace and motions ran off its fixed 80 kt
        # rings) and the storm-motion trace.
        if k := trace_pixels_outside_the_diagram(tmp_path / f"{n}_page.png"):
            bad.append(f"{name}: {k} trace pixels outside the skew-T diagram")
        if k := drawn_outside(tmp_path / f"{n}_hodograph.png", 720, 600):
            bad.append(f"{name}: {k} pixels drawn outside the hodograph")
        if k := drawn_outside(tmp_path / f"{n}_slinky.png", 720, 520):
            bad.append(f"{name}: {k} pixels drawn outside the storm-motion trace")
    # One hemisphere rule: the critical angle to the storm the page uses (the
    # left mover in the south) and warm advection turning the wind
    # counter-clockwise there (a mirror read 22 degrees for 62, and "CAA"
    # for "WAA").
    for name, _, south in PAGE_ROWS:
        if south:
            north = name.removesuffix(" mirrored")
            if labels[name] != labels[north]:
                bad.append(f"{name}: {labels[name]}, the northern column {labels[north]}")
    assert not bad, "\n".join(bad)


@needs_probe
def test_missing_value_dewpoint_is_refused_as_a_missing_value(tmp_path):
    # -99.9, the missing-value code of sounding texts, was drawn as a dewpoint.
    col = make_column("elevated mixed layer", "stretched")
    col["dewpoint_c"][40] = -99.9
    missing = make_column("elevated mixed layer", "stretched")
    missing["dewpoint_c"][40] = None
    refused, null = page_sweep(tmp_path, [col, missing])
    assert refused == {"error": "field `dewpoint_c` contains invalid data: index 40 holds -99.9, the missing-value "
                                "code of sounding data (leave the level out, as any missing value)"}, refused
    assert "dewpoint_c" in null["error"] and "40" in null["error"], null
