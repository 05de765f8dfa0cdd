"""The most-unstable level search against numpy.

The oracle takes Bolton's (1980, Mon. Wea. Rev. 108, 1046-1053) equivalent
potential temperature, eq. 43 with the LCL temperature of eq. 15 and the
vapour pressure of eq. 10, and picks the first level of highest value among
those within the search depth of the first level's pressure. The library's
closed formula departs from eq. 43 by up to 0.83 K in the warmest, moistest
air of the sweep (23 of its 3000 columns change their winner by it), so a
column whose two best levels lie closer than MARGIN_K is left out of the
sweep (a near tie there is the formulas' business, not the search's).

Every column is checked twice: the index the search names against numpy's,
and the most-unstable parcel's state against that level's own values, so
that a level which shares its pressure with another can never lend its air
to the other one.
"""

import os
import subprocess

import numpy as np
import pytest

MARGIN_K = 1.0
DEPTH_HPA = 300.0


def bolton_theta_e_k(p, t, td):
    """Bolton (1980) eq. 43; p hPa, t and td degC."""
    t_k, td_k = t + 273.15, td + 273.15
    e = 6.112 * np.exp(17.67 * td / (td + 243.5))  # eq. 10
    r = 622.0 * e / (p - e)  # g/kg
    t_l = 1.0 / (1.0 / (td_k - 56.0) + np.log(t_k / td_k) / 800.0) + 56.0  # eq. 15
    theta = t_k * (1000.0 / p) ** (0.2854 * (1.0 - 0.28e-3 * r))
    return theta * np.exp((3.376 / t_l - 0.00254) * r * (1.0 + 0.81e-3 * r))


def oracle(p, t, td, depth):
    """(index, clear): numpy's most unstable level and whether it wins by MARGIN_K."""
    if not np.isfinite(p[0]):
        return 0, True
    inside = 0
    while inside < len(p) and p[inside] >= p[0] - depth:
        inside += 1
    with np.errstate(invalid="ignore"):
        te = bolton_theta_e_k(p[:inside], t[:inside], td[:inside])
    if not np.isfinite(te).any():
        return 0, True
    te = np.where(np.isfinite(te), te, -np.inf)
    best = int(np.argmax(te))  # the first of equal values
    others = np.delete(te, best)
    return best, others.size == 0 or te[best] - others.max() > MARGIN_K


def probe_mu_levels(columns, depth):
    exe = os.environ.get("KELVANE_MATH_PROBE")
    if not exe:
        pytest.fail("KELVANE_MATH_PROBE is not set")
    text = "".join(
        "%d %s\n" % (len(p), " ".join("%r %r %r" % (a, b, c) for a, b, c in zip(p, t, td)))
        for p, t, td in columns)
    out = subprocess.run([exe, "mu_levels", repr(depth)], input=text, capture_output=True, text=True,
                         check=True).stdout.split("\n")
    rows = [line.split() for line in out if line]
    assert len(rows) == len(columns)
    return [(int(r[0]), float(r[1]), float(r[2]), float(r[3])) for r in rows]


def same(a, b):
    return a == b or (np.isnan(a) and np.isnan(b))


# Columns by hand: (what, p hPa, t degC, td degC). The moist levels' Bolton
# values are 338 to 342 K against at most 314 K elsewhere.
TABLE = [
    ("a moist level above a ground of its pressure",
     [1000, 1000, 950, 900, 850], [20, 22, 19, 16, 13], [5, 20, 4, 0, -3]),
    ("a moist ground under a level of its pressure",
     [1000, 1000, 950, 900, 850], [22, 20, 19, 16, 13], [20, 5, 4, 0, -3]),
    ("two levels at 900 hPa, the second moist",
     [1000, 950, 900, 900, 850], [20, 19, 16, 18, 13], [5, 4, 0, 16, -3]),
    ("three levels at 1000 hPa, the third moist",
     [1000, 1000, 1000, 950, 900], [20, 21, 23, 19, 16], [5, 8, 21, 4, 0]),
    ("a moist level 310 hPa up, beyond the search",
     [1010, 1000, 950, 900, 850, 800, 750, 700], [25, 24, 20, 16, 12, 9, 8, 6], [0, -1, -4, -7, -10, -13, -15, 5.5]),
    ("a moist level exactly 300 hPa up, inside it",
     [1000, 950, 900, 850, 800, 750, 700, 650], [24, 20, 16, 12, 9, 8, 6, 2], [-1, -4, -7, -10, -13, -15, 5.5, -30]),
    ("a missing dewpoint at the moist level's twin",
     [1000, 950, 950, 900], [20, 19, 21, 16], [5, float("nan"), 19, 0]),
    ("a missing ground pressure", [float("nan"), 950, 900, 850], [20, 19, 16, 13], [5, 4, 0, -3]),
    ("one level", [1000], [20], [5]),
]


@pytest.mark.parametrize("what,p,t,td", TABLE, ids=[row[0] for row in TABLE])
def test_table_of_columns(what, p, t, td):
    p, t, td = (np.array(x, dtype=float) for x in (p, t, td))
    want, clear = oracle(p, t, td, DEPTH_HPA)
    assert clear, what
    (got, mu_p, mu_t, mu_td), = probe_mu_levels([(p, t, td)], DEPTH_HPA)
    assert got == want, what
    assert same(mu_p, p[got]) and same(mu_t, t[got]) and same(mu_td, td[got]), what


def sweep_columns(count, seed=20240611):
    """Columns of 4 to 14 levels from 950 to 1050 hPa upward, some levels
    repeated at the pressure of the level beneath with other air, a few
    values missing."""
    rng = np.random.default_rng(seed)
    columns = []
    for _ in range(count):
        n = int(rng.integers(4, 15))
        p = [float(rng.uniform(950, 1050))]
        for _ in range(n - 1):
            # A third of the levels repeat the last pressure.
            p.append(p[-1] if rng.random() < 0.33 else round(p[-1] - float(rng.uniform(10, 80)), 1))
        p = np.array(p)
        t = 30.0 - 0.1 * (p[0] - p) + rng.normal(0.0, 3.0, n)
        td = t - rng.uniform(0.0, 25.0, n)
        for x in (t, td):
            if rng.random() < 0.1:
                x[int(rng.integers(0, n))] = np.nan
        columns.append((p, t, td))
    return columns


def test_sweep_of_columns_with_repeated_pressures():
    columns = sweep_columns(3000)
    results = probe_mu_levels(columns, DEPTH_HPA)
    checked = repeated = wrong = 0
    for (p, t, td), (got, mu_p, mu_t, mu_td) in zip(columns, results):
        # Whatever numpy says, the parcel is the named level's air.
        assert same(mu_p, p[got]) and same(mu_t, t[got]) and same(mu_td, td[got])
        want, clear = oracle(p, t, td, DEPTH_HPA)
        if not clear:
            continue
        checked += 1
        repeated += int(np.count_nonzero(p == p[want]) > 1)
        wrong += int(got != want)
    assert wrong == 0
    # The sweep means something: most columns are decided, and many of their
    # winners share a pressure with another level.
    assert checked > 2000 and repeated > 500, (checked, repeated)


if __name__ == "__main__":
    for p, t, td in sweep_columns(5):
        print(p, oracle(p, t, td, DEPTH_HPA))
