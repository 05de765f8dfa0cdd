"""A parcel of its own for a sounding column, in numpy and scipy, to hold the
sounding page and the grid lanes against.

Column: the dict of the sounding requests (pressure_hpa, height_m_msl,
temperature_c, dewpoint_c, u_ms, v_ms), its first level the ground. Between
its levels the column is linear in ln p (temperature, dewpoint, height and
wind); the numbers below are taken on a fine grid of that column (the levels
and steps of 0.004 in ln p), so that they do not depend on where the levels
fall.

- Air: Bolton's (1980) vapour pressure, mixing ratio eps e / (p - e),
  virtual temperature T (1 + w/eps) / (1 + w).
- Parcels: surface (the first level); mixed layer (the pressure-weighted mean
  potential temperature and mixing ratio of the lowest 100 hPa, trapezoids,
  at the ground); most unstable (the level of highest Bolton equivalent
  potential temperature within 300 hPa of the ground).
- Lift: the dry adiabat with the parcel's mixing ratio up to Bolton's LCL,
  then the pseudo-adiabat of liquid water, dT/dp = (Rd T + Lv rs) / p /
  (cp + Lv^2 rs eps / (Rd T^2)), by classical Runge-Kutta on the fine grid.
- Energies: Rd (Tv_parcel - Tv_air) d ln p, trapezoids split where the
  buoyancy crosses zero. CAPE is the buoyant area above the LCL; the EL the
  top of the highest buoyant part; the LFC the base of the lowest buoyant
  part above the LCL from which the energy gathered never falls below zero
  up to the EL; CIN the negative area from the parcel's start to the LFC.
- Winds: Bunkers et al. (2000), 7.5 m/s right of the 0-6 km mean wind across
  the shear from the 0-0.5 km to the 5.5-6 km mean; helicity by the
  hodograph, the sum over the fine grid of (u1 - cu)(v0 - cv) - (u0 - cu)(v1 - cv).
- Effective inflow layer (Thompson et al. 2007): the first run of levels whose
  own parcels have CAPE >= 100 J/kg and CIN > -250 J/kg, wherever it ends. The effective bulk
  wind difference is the wind difference from the inflow base to half the
  most-unstable EL height above it.
- STP (effective, with CIN), SCP and STP (fixed layers) by their published
  terms.
- NCAPE (Peters et al. 2023): minus g/(cp T) times the excess of the running
  mean moist static energy from the ground over the saturated one,
  integrated between the LFC and the EL themselves (the integrand linear in
  height between levels), never below 0.
- Downdraft (Gilmore and Wicker 1998): a saturated parcel from the middle of
  the 100 hPa layer of lowest mean Bolton equivalent potential temperature
  whose base is a level within 400 hPa of the ground, at its wet-bulb
  temperature there (Normand: up the dry adiabat to Bolton's LCL, back down
  the pseudo-adiabat), brought down the pseudo-adiabat to the ground.
"""

import numpy as np

from ecape_reference import CP, EPS, KAPPA, LV, RD  # noqa: F401 (the same air)
from ecape_reference import equivalent_potential_temperature as theta_e  # noqa: F401
from ecape_reference import mixing_ratio, vapour_pressure_hpa as vapour_pressure, virtual  # noqa: F401
from ecape_reference import pseudo_adiabat

G = 9.80665


def dewpoint_of(w, p):
    e = w * p / (EPS + w)
    x = np.log(e / 6.112)
    return 243.5 * x / (17.67 - x)


class Column:
    def __init__(self, column):
        self.p = np.array(column["pressure_hpa"], float)
        self.z = np.array(column["height_m_msl"], float) - column["height_m_msl"][0]
        self.t = np.array(column["temperature_c"], float)
        self.td = np.array(column["dewpoint_c"], float)
        self.u = np.array(column["u_ms"], float)
        self.v = np.array(column["v_ms"], float)
        lnp = np.log(self.p)
        fine = np.arange(lnp[0], lnp[-1], -0.004)
        self.lnp_f = np.unique(np.concatenate([fine, lnp]))[::-1]
        self.p_f = np.exp(self.lnp_f)
        self.z_f = self.at(self.z, self.lnp_f)
        self.tv_f = virtual(self.at(self.t, self.lnp_f) + 273.15,
                            mixing_ratio(self.p_f, self.at(self.td, self.lnp_f)))

    def at(self, x, lnp):
        return np.interp(-np.asarray(lnp), -np.log(self.p), x)

    def height_at_pressure(self, p):
        return float(np.interp(-np.log(p), -self.lnp_f, self.z_f))

    def at_height(self, x, z):
        return np.interp(z, self.z, x)

    # ---- Parcels ----

    def parcels(self):
        p, t, td = self.p, self.t, self.td
        out = {"sb": (p[0], t[0], mixing_ratio(p[0], td[0]))}
        top = p[0] - 100.0
        inside = p > top
        ps = np.concatenate([p[inside], [top]])
        ts = np.concatenate([t[inside], [self.at(t, np.log(top))]])
        tds = np.concatenate([td[inside], [self.at(td, np.log(top))]])
        theta = (ts + 273.15) * (1000 / ps) ** KAPPA
        w = mixing_ratio(ps, tds)
        dp = -np.diff(ps)
        mean = lambda x: np.sum((x[1:] + x[:-1]) / 2 * dp) / np.sum(dp)  # noqa: E731
        out["ml"] = (p[0], mean(theta) * (p[0] / 1000) ** KAPPA - 273.15, mean(w))
        near = np.flatnonzero(p >= p[0] - 300.0)
        k = near[np.argmax(theta_e(p[near], t[near], td[near]))]
        out["mu"] = (p[k], t[k], mixing_ratio(p[k], td[k]))
        return out

    def lift(self, p0, t0, w0):
        """Parcel virtual temperatures (K) on the fine grid of many parcels
        at once (NaN below each start), and their LCL pressures."""
        p0, t0, w0 = (np.atleast_1d(np.asarray(x, float)) for x in (p0, t0, w0))
        theta = (t0 + 273.15) * (1000 / p0) ** KAPPA
        td0 = dewpoint_of(w0, p0) + 273.15
        tk0 = t0 + 273.15
        t_lcl = 1 / (1 / (td0 - 56) + np.log(tk0 / td0) / 800) + 56
        p_lcl = np.minimum(1000 * (t_lcl / theta) ** (1 / KAPPA), p0)
        t_lcl = theta * (p_lcl / 1000) ** KAPPA

        def dtdp(p, t):
            rs = mixing_ratio(p, t - 273.15)
            return (RD * t + LV * rs) / p / (CP + LV ** 2 * rs * EPS / (RD * t ** 2))

        n = len(self.p_f)
        tv = np.full((len(p0), n), np.nan)
        tm, pm = t_lcl.copy(), p_lcl.copy()
        for j in range(n):
            pj = self.p_f[j]
            dry = pj >= p_lcl
            step = ~dry & (pj < pm)
            if step.any():
                h = pj - pm[step]
                y = tm[step]
                x = pm[step]
                k1 = dtdp(x, y)
                k2 = dtdp(x + h / 2, y + h / 2 * k1)
                k3 = dtdp(x + h / 2, y + h / 2 * k2)
                k4 = dtdp(x + h, y + h * k3)
                tm[step] = y + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
                pm[step] = pj
            moist_tv = virtual(tm, mixing_ratio(pj, tm - 273.15))
            dry_tv = virtual(theta * (pj / 1000) ** KAPPA, w0)
            tv[:, j] = np.where(dry, dry_tv, moist_tv)
            tv[:, j] = np.where(pj > p0 * (1 + 1e-12), np.nan, tv[:, j])
        return tv, p_lcl

    def summary(self, tv, p_lcl, slopes=None):
        """(CAPE, CIN, LCL, LFC, EL) of one lifted parcel, heights above the
        ground; slopes, a dict, gets the buoyancy's slope (K/m) where it
        crosses zero at the LFC and the EL (NaN where it does not cross)."""
        b = tv - self.tv_f
        ok = ~np.isnan(b)
        lnp, z = self.lnp_f[ok], self.z_f[ok]
        b = b[ok]
        lcl = self.height_at_pressure(p_lcl)
        if len(b) < 2:
            return 0.0, 0.0, lcl, np.nan, np.nan
        d = lnp[:-1] - lnp[1:]  # > 0 upward
        b0, b1 = b[:-1], b[1:]
        cross = (b0 * b1) < 0
        share = np.where(cross, np.abs(b0) / np.where(cross, np.abs(b0) + np.abs(b1), 1.0), 0.0)
        # Positive and negative parts of each segment.
        pos = np.where(cross, np.where(b0 > 0, 0.5 * b0 * share, 0.5 * b1 * (1 - share)),
                       0.5 * (np.maximum(b0, 0) + np.maximum(b1, 0))) * RD * d
        neg = np.where(cross, np.where(b0 < 0, 0.5 * b0 * share, 0.5 * b1 * (1 - share)),
                       0.5 * (np.minimum(b0, 0) + np.minimum(b1, 0))) * RD * d
        # Where each segment's buoyant part starts and ends (heights).
        zc = np.where(cross, z[:-1] + share * (z[1:] - z[:-1]), np.nan)
        moist = np.exp(lnp[1:]) <= p_lcl  # the segment's top above the LCL
        buoyant = moist & (pos > 0)
        if not buoyant.any():
            return 0.0, 0.0, lcl, np.nan, np.nan
        cape = float(pos[moist].sum())
        last = np.flatnonzero(buoyant)[-1]
        el = float(zc[last]) if cross[last] and b0[last] > 0 else float(z[last + 1])
        slope = (b1 - b0) / np.maximum(z[1:] - z[:-1], 1e-9)
        # Bases of buoyant parts: a segment whose buoyant part starts inside
        # it (a crossing upward) or at its bottom after a non-buoyant one.
        energy = np.concatenate([[0.0], np.cumsum(pos + neg)])  # at each point
        bases = []
        for i in np.flatnonzero(buoyant[:last + 1]):
            if cross[i] and b0[i] < 0:
                e_base = energy[i] + neg[i]
                bases.append((i, float(zc[i]), e_base))
            elif i == 0 or not buoyant[i - 1]:
                bases.append((i, float(z[i]), energy[i]))
        lfc_i, lfc, e_lfc = bases[-1]
        for i, zb, eb in bases:
            after = energy[i + 1:last + 2]
            if (after - eb).min() >= -1e-9:
                lfc_i, lfc, e_lfc = i, zb, eb
                break
        cin = float(neg[:lfc_i].sum() + (neg[lfc_i] if cross[lfc_i] and b0[lfc_i] < 0 else 0.0))
        if slopes is not None:
            slopes["lfc"] = float(slope[lfc_i]) if cross[lfc_i] and b0[lfc_i] < 0 else np.nan
            slopes["el"] = float(slope[last]) if cross[last] and b0[last] > 0 else np.nan
        return cape, cin, lcl, lfc, el

    # ---- Winds ----

    def wind_at(self, z):
        return self.at_height(self.u, z), self.at_height(self.v, z)

    def bunkers_right(self):
        def mean(x, bottom, top):
            s = np.linspace(bottom, top, int(top - bottom) + 1)
            return self.at_height(x, s).mean()

        mu, mv = mean(self.u, 0, 6000), mean(self.v, 0, 6000)
        su, sv = mean(self.u, 5500, 6000) - mean(self.u, 0, 500), mean(self.v, 5500, 6000) - mean(self.v, 0, 500)
        s = np.hypot(su, sv)
        if s < 1e-9:
            return mu, mv
        return mu + 7.5 * sv / s, mv - 7.5 * su / s

    def helicity(self, bottom, top, storm):
        zs = np.concatenate([[bottom], self.z_f[(self.z_f > bottom) & (self.z_f < top)], [top]])
        lnp = np.interp(zs, self.z_f, self.lnp_f[::1])
        u, v = self.at(self.u, lnp) - storm[0], self.at(self.v, lnp) - storm[1]
        return float(np.sum(u[1:] * v[:-1] - u[:-1] * v[1:]))

    def wind_by_height(self, z):
        lnp = np.interp(z, self.z_f, self.lnp_f)
        return self.at(self.u, lnp), self.at(self.v, lnp)

    def shear(self, bottom, top):
        u0, v0 = self.wind_by_height(bottom)
        u1, v1 = self.wind_by_height(top)
        return float(np.hypot(u1 - u0, v1 - v0))

    # ---- Downdraft ----

    def downdraft(self):
        """(start pressure hPa, wet-bulb temperature there, temperature at
        the ground), °C, of the downdraft parcel; None without a source layer."""
        best = None
        for base in self.p[self.p >= self.p[0] - 400.0]:
            q = base - np.arange(0.0, 100.5, 1.0)
            q = q[q >= self.p[-1]]
            lnq = np.log(q)
            mean = float(theta_e(q, self.at(self.t, lnq), self.at(self.td, lnq)).mean())
            if best is None or mean < best[0]:
                best = (mean, base - 50.0)
        if best is None:
            return None
        ps = best[1]
        tk = float(self.at(self.t, np.log(ps))) + 273.15
        tdk = float(self.at(self.td, np.log(ps))) + 273.15
        t_lcl = 1 / (1 / (tdk - 56) + np.log(tk / tdk) / 800) + 56
        p_lcl = min(1000 * (t_lcl / (tk * (1000 / ps) ** KAPPA)) ** (1 / KAPPA), ps)
        wet = t_lcl if ps - p_lcl < 1e-6 else float(pseudo_adiabat(p_lcl, t_lcl, [ps])[-1])
        ground = wet if self.p[0] - ps < 1e-6 else float(pseudo_adiabat(ps, wet, [self.p[0]])[-1])
        return ps, wet - 273.15, ground - 273.15

    # ---- NCAPE ----

    def ncape(self, lfc, el):
        if not (np.isfinite(lfc) and np.isfinite(el) and el > lfc):
            return 0.0
        p, z, t = self.p, self.z, self.t + 273.15
        q = lambda tk: 0.622 * vapour_pressure(tk - 273.15) / (p - 0.378 * vapour_pressure(tk - 273.15))  # noqa
        mse = G * z + 1005.7 * t + 2501000 * q(self.td + 273.15)
        mse_sat = G * z + 1005.7 * t + 2501000 * q(t)
        running = np.concatenate([[0.0], np.cumsum(0.5 * (mse[1:] + mse[:-1]) * np.diff(z))])
        mean = np.where(z > 0, running / np.maximum(z, 1e-9), mse)
        integrand = -G / (1005.7 * t) * (mean - mse_sat)
        zs = np.concatenate([[lfc], z[(z > lfc) & (z < el)], [el]])
        return max(float(np.trapz(np.interp(zs, z, integrand), zs)), 0.0)


def shear_term_stp(x):
    return 0.0 if x < 12.5 else (x / 20.0 if x <= 30.0 else 1.5)


def lcl_term(x):
    return 1.0 if x < 1000 else ((2000 - x) / 1000 if x <= 2000 else 0.0)


def cin_term(x):
    return 1.0 if x > -50 else ((x + 200) / 150 if x >= -200 else 0.0)


def analyse(column):
    """The oracle's numbers of a column: per parcel (CAPE, CIN, LCL, LFC, EL,
    NCAPE) and the kinematics and composites."""
    c = Column(column)
    out = {}
    for kind, (p0, t0, w0) in c.parcels().items():
        tv, p_lcl = c.lift(p0, t0, w0)
        slopes = {}
        cape, cin, lcl, lfc, el = c.summary(tv[0], p_lcl[0], slopes)
        out[kind] = [cape, cin, lcl, lfc, el, c.ncape(lfc, el) if cape > 0 else 0.0]
        out[kind + " slopes"] = slopes
    storm = c.bunkers_right()
    out["srh1"] = c.helicity(0.0, 1000.0, storm)
    out["srh3"] = c.helicity(0.0, 3000.0, storm)
    out["shear6"] = c.shear(0.0, 6000.0)
    sb, ml, mu = out["sb"], out["ml"], out["mu"]
    out["stp_fixed"] = out["srh1"] / 150 * sb[0] / 1500 * lcl_term(sb[2]) * shear_term_stp(out["shear6"])
    # The effective inflow layer: every level within 300 hPa lifted at once.
    eff = [np.nan, np.nan]
    if mu[0] >= 100 and mu[1] > -250:
        # Every level: the layer ends where a level's parcel fails, however
        # far above the ground (only the most unstable parcel is sought in
        # the lowest 300 hPa).
        levels = np.arange(len(c.p))
        tv, p_lcl = c.lift(c.p[levels], c.t[levels], mixing_ratio(c.p[levels], c.td[levels]))
        passing = []
        for row, k in enumerate(levels):
            cape, cin = c.summary(tv[row], p_lcl[row])[:2]
            passing.append(cape >= 100 and cin > -250)
        passing = np.array(passing)
        if passing.any():
            first = int(np.argmax(passing))
            last = first
            while last + 1 < len(passing) and passing[last + 1]:
                last += 1
            eff = [c.z[levels[first]], c.z[levels[last]]]
    out["eff_bottom"], out["eff_top"] = eff
    if np.isfinite(eff[0]) and np.isfinite(mu[4]):
        top = eff[0] + 0.5 * (mu[4] - eff[0])
        out["eff_shear"] = c.shear(eff[0], top)
        out["eff_srh"] = c.helicity(eff[0], eff[1], storm) if eff[1] > eff[0] else 0.0
        out["stp_cin"] = max(0.0, out["eff_srh"] / 150 * ml[0] / 1500 * shear_term_stp(out["eff_shear"]) *
                             lcl_term(ml[2]) * cin_term(ml[1]))
        es = out["eff_shear"]
        out["scp"] = out["eff_srh"] / 50 * mu[0] / 1000 * (0.0 if es < 10 else (es / 20 if es <= 20 else 1.0))
    else:
        out["eff_shear"] = out["eff_srh"] = out["stp_cin"] = out["scp"] = np.nan
    return out
