"""Analytic soundings shared by the reference comparisons.

weisman_klemp() is the sounding of Weisman and Klemp (1982, Mon. Wea. Rev.
110, 504-520): potential temperature rising as z^1.25 from 300 K to 343 K at
the 12 km tropopause and isothermal at 213 K above, relative humidity falling
from 100 % to 25 % at the tropopause, mixing ratio capped at 14 g/kg. The
pressure follows hydrostatically from 1000 hPa in 100 m steps up to 16 km.
"""

import math

G = 9.80665
RD = 287.04749097718457
CP = 1004.6662184201462
EPS = 0.6219569100577033
KAPPA = RD / CP


def bolton_es_hpa(t_c):
    """Saturation vapour pressure over water, Bolton (1980) eq. 10."""
    return 6.112 * math.exp(17.67 * t_c / (t_c + 243.5))


def weisman_klemp(top_m=16000.0, dz=100.0, theta0=300.0, theta_tr=343.0, z_tr=12000.0, t_tr=213.0,
                  q_max=0.014):
    """Levels from the ground up: lists of z (m), p (Pa), T (K) and q (kg/kg)."""

    def theta_rh(z):
        if z <= z_tr:
            f = (z / z_tr) ** 1.25
            return theta0 + (theta_tr - theta0) * f, 1.0 - 0.75 * f
        return theta_tr * math.exp(G * (z - z_tr) / (CP * t_tr)), 0.25

    def state(z, p_pa):
        theta, rh = theta_rh(z)
        t = theta * (p_pa / 100000.0) ** KAPPA
        es = bolton_es_hpa(t - 273.15)
        qs = EPS * es / (p_pa / 100.0 - es)
        return t, min(rh * qs, q_max)

    zs, ps, ts, qs = [], [], [], []
    z, p = 0.0, 100000.0
    n = int(round(top_m / dz))
    for k in range(n + 1):
        t, q = state(z, p)
        zs.append(z)
        ps.append(p)
        ts.append(t)
        qs.append(q)
        if k == n:
            break
        # Hydrostatic step in ln p with the virtual temperature, one
        # predictor-corrector pass.
        tv0 = t * (1 + 0.61 * q)
        p1 = p * math.exp(-G * dz / (RD * tv0))
        t1, q1 = state(z + dz, p1)
        tv1 = t1 * (1 + 0.61 * q1)
        p = p * math.exp(-G * dz / (RD * 0.5 * (tv0 + tv1)))
        z += dz
    return zs, ps, ts, qs
