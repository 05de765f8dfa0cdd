"""The analytic ECAPE of a sounding column, computed here in numpy and scipy
from a parcel of its own, to compare with the page's and the grid's.

Column: the dict of the sounding requests (pressure_hpa, height_m_msl,
temperature_c, dewpoint_c, u_ms, v_ms), its first level the ground.

- Parcel start. Surface-based: the first level. Most unstable: the level of
  highest equivalent potential temperature (Bolton 1980, eq. 43) within
  300 hPa of the ground. Mixed layer: the mean potential temperature and
  mixing ratio of the lowest 100 hPa, weighted by pressure (trapezoids on
  the levels and the layer's top, interpolated in ln p), at the ground.
- Lift: the dry adiabat with the parcel's mixing ratio up to Bolton's LCL
  (eq. 15), then the pseudo-adiabat of liquid water (Bolton's vapour
  pressure, eq. 10) integrated by scipy's DOP853; virtual temperatures of
  parcel and air.
- The buoyancy interpolated linearly in height onto a 1 m grid: the EL is
  the highest buoyant point at or above the LCL, CAPE the buoyant area
  from the lowest one to the EL, the LFC the base of the lowest buoyant
  layer from which the energy gathered never falls below zero up to the EL.
- NCAPE (Peters et al. 2023): minus g/(cp T) times the excess of the running
  mean moist static energy from the ground over the saturation moist static
  energy, integrated between the LFC and the EL themselves (the integrand
  linear in height between levels), and never below 0.
- Storm motion: Bunkers et al. (2000), 7.5 m/s to the right of the
  height-weighted 0-6 km mean wind, across the shear from the 0-0.5 km to
  the 5.5-6 km mean (to its left for a column south of the equator, by its
  metadata's latitude, where supercells turn the other way); V the height
  mean of the storm-relative speed over 0-1 km.
- ECAPE: the analytic form of Peters et al. (2023) with their constants
  (k² = 0.18, α = 0.8, L = 120 m, Pr = 1/3, σ = 1.1), H the EL's height
  above the ground, and without the inflow's kinetic energy V²/2, which is
  no buoyancy (the system adds none).
"""

import numpy as np
from scipy.integrate import solve_ivp

RD, RV, CP, LV, G = 287.04, 461.5, 1005.7, 2.501e6, 9.81
EPS = RD / RV
KAPPA = RD / CP


def vapour_pressure_hpa(t_c):
    return 6.112 * np.exp(17.67 * t_c / (t_c + 243.5))


def mixing_ratio(p_hpa, td_c):
    e = vapour_pressure_hpa(td_c)
    return EPS * e / (p_hpa - e)


def virtual(t_k, w):
    return t_k * (1 + w / EPS) / (1 + w)


def equivalent_potential_temperature(p, t_c, td_c):
    t, td = t_c + 273.15, td_c + 273.15
    t_l = 1 / (1 / (td - 56) + np.log(t / td) / 800) + 56
    w = mixing_ratio(p, td_c)
    return t * (1000 / p) ** (0.2854 * (1 - 0.28 * w)) * np.exp((3.376 / t_l - 0.00254) * 1000 * w * (1 + 0.81 * w))


def pseudo_adiabat(p_from, t_from_k, p_to):
    def dtdp(p, t):
        rs = mixing_ratio(p, t - 273.15)
        return (RD * t + LV * rs) / p / (CP + LV ** 2 * rs * EPS / (RD * t ** 2))

    sol = solve_ivp(dtdp, (p_from, p_to[-1]), [t_from_k], method="DOP853", t_eval=p_to, rtol=1e-9, atol=1e-8)
    return sol.y[0]


def arrays(column):
    p = np.array(column["pressure_hpa"], float)
    z = np.array(column["height_m_msl"], float) - column["height_m_msl"][0]
    t = np.array(column["temperature_c"], float)
    td = np.array(column["dewpoint_c"], float)
    return p, z, t, td, np.array(column["u_ms"], float), np.array(column["v_ms"], float)


def parcel_start(column, kind):
    """(index of the first lifted level, pressure hPa, temperature degC, mixing ratio kg/kg)."""
    p, z, t, td, _, _ = arrays(column)
    if kind == "sb":
        return 0, p[0], t[0], mixing_ratio(p[0], td[0])
    if kind == "mu":
        near = np.flatnonzero(p >= p[0] - 300.0)
        k = near[np.argmax(equivalent_potential_temperature(p[near], t[near], td[near]))]
        return k, p[k], t[k], mixing_ratio(p[k], td[k])
    top = p[0] - 100.0
    inside = p > top
    lnp = -np.log(p)
    ps = np.concatenate([p[inside], [top]])
    theta = (np.concatenate([t[inside], [np.interp(-np.log(top), lnp, t)]]) + 273.15) * (1000 / ps) ** KAPPA
    w = mixing_ratio(ps, np.concatenate([td[inside], [np.interp(-np.log(top), lnp, td)]]))
    dp = -np.diff(ps)
    mean = lambda x: np.sum((x[1:] + x[:-1]) / 2 * dp) / np.sum(dp)  # noqa: E731
    return 0, p[0], mean(theta) * (p[0] / 1000) ** KAPPA - 273.15, mean(w)


def lift(column, kind):
    """(CAPE J/kg, LFC m, EL m above the ground) of the parcel; (0, nan, nan) without CAPE."""
    p, z, t, td, _, _ = arrays(column)
    k0, p0, t0, w0 = parcel_start(column, kind)
    p, z, t, td = p[k0:], z[k0:], t[k0:], td[k0:]
    theta = (t0 + 273.15) * (1000 / p0) ** KAPPA
    t_d0 = 243.5 * np.log(w0 * p0 / (w0 + EPS) / 6.112) / (17.67 - np.log(w0 * p0 / (w0 + EPS) / 6.112)) + 273.15
    t_lcl = 1 / (1 / (t_d0 - 56) + np.log((t0 + 273.15) / t_d0) / 800) + 56
    p_lcl = 1000 * (t_lcl / theta) ** (1 / KAPPA)
    tv = virtual(theta * (p / 1000) ** KAPPA, w0)
    moist = p < p_lcl
    if moist.any():
        tm = pseudo_adiabat(p_lcl, t_lcl, p[moist])
        tv[moist] = virtual(tm, mixing_ratio(p[moist], tm - 273.15))
    env = virtual(t + 273.15, mixing_ratio(p, td))
    x = (tv - env) / env
    if p_lcl <= p[-1]:
        return 0.0, np.nan, np.nan
    z_lcl = np.interp(-np.log(p_lcl), -np.log(p), z)
    grid = np.arange(z[0], z[-1], 1.0)
    xf = np.interp(grid, z, x)
    buoyant = np.flatnonzero((xf > 0) & (grid >= z_lcl))
    if buoyant.size == 0:
        return 0.0, np.nan, np.nan
    lowest, el = buoyant[0], buoyant[-1]
    cape = G * np.clip(xf[lowest:el + 1], 0, None).sum()
    # Energy gathered from the ground up; from a base b the parcel gathers
    # energy[i] - energy[b - 1] by level i. It is free from b when that never
    # falls below zero up to the EL: the lowest such base is the LFC.
    energy = np.cumsum(G * xf[:el + 1])
    least_above = np.minimum.accumulate(energy[::-1])[::-1]
    bases = buoyant[np.concatenate([[True], np.diff(buoyant) > 1])]
    before = np.where(bases > 0, energy[np.maximum(bases - 1, 0)], 0.0)
    free = bases[least_above[bases] - before >= 0]
    lfc = free[0] if free.size else bases[-1]
    return float(cape), float(grid[lfc]), float(grid[el])


def ncape(column, lfc, el):
    """NCAPE between the LFC and the EL (heights above the ground); never
    below 0."""
    return max(ncape_integral(column, lfc, el), 0.0)


def ncape_integral(column, lfc_agl, el_agl):
    """The NCAPE integral of Peters et al. (2023) between the LFC and the EL
    themselves, unclamped: -g/(cp T) (running mean of the moist static energy
    from the ground - saturated moist static energy), Bolton's vapour
    pressure, linear in height between levels."""
    p = np.array(column["pressure_hpa"])
    z = np.array(column["height_m_msl"])
    t = np.array(column["temperature_c"]) + 273.15
    td = np.array(column["dewpoint_c"]) + 273.15

    def q_of(tk):
        e = 6.112 * np.exp(17.67 * (tk - 273.15) / (tk - 29.65))
        return 0.622 * e / (p - 0.378 * e)

    mse = 9.81 * z + 1005 * t + 2501000 * q_of(td)
    mse_sat = 9.81 * z + 1005 * t + 2501000 * q_of(t)
    running = np.concatenate([[0.0], np.cumsum(0.5 * (mse[1:] + mse[:-1]) * np.diff(z))])
    mean = np.where(z > z[0], running / np.maximum(z - z[0], 1e-9), mse)
    integrand = -9.81 / (1005 * t) * (mean - mse_sat)
    agl = z - z[0]
    zs = np.concatenate([[lfc_agl], agl[(agl > lfc_agl) & (agl < el_agl)], [el_agl]])
    return float(np.trapz(np.interp(zs, agl, integrand), zs))


def inflow(column):
    """The Bunkers supercell mover of the column's hemisphere and the mean
    storm-relative speed of 0-1 km."""
    _, z, _, _, u, v = arrays(column)
    latitude = (column.get("metadata") or {}).get("latitude_deg")
    side = -1.0 if latitude is not None and latitude < 0.0 else 1.0

    def mean(x, bottom, top):
        s = np.linspace(bottom, top, int(top - bottom) + 1)
        return np.interp(s, z, x).mean()

    mu, mv = mean(u, 0, 6000), mean(v, 0, 6000)
    su, sv = mean(u, 5500, 6000) - mean(u, 0, 500), mean(v, 5500, 6000) - mean(v, 0, 500)
    s = np.hypot(su, sv)
    cu, cv = (mu + side * 7.5 * sv / s, mv - side * 7.5 * su / s) if s > 1e-9 else (mu, mv)
    layer = np.linspace(0, 1000, 1001)
    return float(np.hypot(np.interp(layer, z, u) - cu, np.interp(layer, z, v) - cv).mean())


def analytic_ecape(cape, ncape_jkg, el_agl, v_sr):
    """Peters et al. (2023): the buoyant energy an entraining updraft keeps."""
    if not cape > 0 or not v_sr > 0:
        return 0.0
    k2, alpha, l_mix, pr, sigma = 0.18, 0.8, 120.0, 1.0 / 3.0, 1.1
    psi = k2 * alpha ** 2 * np.pi ** 2 * l_mix / (4 * pr * sigma ** 2 * el_agl)
    a = 4 * psi / v_sr ** 2
    b = 1 + psi + 2 * psi / v_sr ** 2 * ncape_jkg
    return max((-b + np.sqrt(b * b + 8 * psi / v_sr ** 2 * (cape - psi * ncape_jkg))) / a, 0.0)


def ecape(column, kind):
    """(ECAPE, CAPE) of the parcel kind "sb", "ml" or "mu"."""
    cape, lfc, el = lift(column, kind)
    if cape <= 0:
        return 0.0, 0.0
    return analytic_ecape(cape, ncape(column, lfc, el), el, inflow(column)), cape
