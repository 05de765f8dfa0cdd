"""The plausible warm-season atmosphere of the derived benchmarks, in numpy:
the same formulas as make_pair in derived_bench.cpp (HRRR's 40 levels, 1013.2
then 1000 down to 50 hPa by 25, a surface pressure falling over high ground
in the west half, a moist, conditionally unstable boundary layer drying to
the north, a veering and strengthening wind). Columns are numbered row by
row, x fastest; x = 0 is the west edge, y = 0 the first row.

surface(nx, ny)          the surface fields, one value per column
levels(nz)               the pressure levels, hPa
isobaric(surface, nz)    yields (level_hpa, temperature_c, gh_m, q_kgkg,
                         u_ms, v_ms) level by level, so that a caller need
                         not hold the whole volume
"""
import numpy as np

Rd, g = 287.04, 9.80665


def surface(nx, ny):
    x = np.tile(np.arange(nx), ny) / nx
    y = np.repeat(np.arange(ny), nx) / ny
    psfc = 101300.0 - 15000.0 * np.maximum(0.0, 0.5 - x) - 400.0 * np.sin(7.0 * y)
    terrain = (101325.0 - psfc) / 11.5
    return {
        "psfc_pa": psfc,
        "terrain_m": terrain,
        "t2_k": 303.0 - 0.0065 * terrain - 10.0 * y,
        "q2_kgkg": 0.017 - 0.008 * y - 0.004 * (1.0 - x),
        "u10_ms": 3.0 + 2.0 * np.sin(5.0 * x),
        "v10_ms": 7.0 - 5.0 * y,
    }


def levels(nz):
    return np.array([1013.2] + [1000.0 - 25.0 * k for k in range(nz - 1)])


def isobaric(sfc, nz):
    t_low = sfc["t2_k"] + 1.0
    z = sfc["terrain_m"] + Rd * t_low / g * np.log(sfc["psfc_pa"] / 100000.0)
    t_prev, p_prev = None, None
    for p in levels(nz):
        t = t_low * (max(p, 200.0) / 1000.0) ** 0.19
        if t_prev is not None:
            z = z + Rd * (t + t_prev) / 2.0 / g * np.log(p_prev / p)
        q = np.maximum(1e-6, sfc["q2_kgkg"] * (p / 1000.0) ** 3.2)
        n = t.size
        u = np.full(n, 4.0 + 30.0 * (1000.0 - p) / 800.0)
        v = np.full(n, 8.0 * np.cos((1000.0 - p) / 300.0))
        yield p, t - 273.15, z, q, u, v
        t_prev, p_prev = t, p
