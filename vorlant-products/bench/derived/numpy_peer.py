#!/usr/bin/python3
"""The numpy peer of the derived benchmark: the height above ground and the
log-pressure slice at 712.5 hPa (between two levels) of the same HRRR-size atmosphere that
derived_bench.cpp builds (hrrr_atmosphere.py; 40 levels of 1799 x 1059 points), written the way
numpy code would write them (whole-array operations, one level loop for the
height's 1 m rise), best of REPETITIONS. numpy runs on one thread.

Usage: numpy_peer.py REPETITIONS [NX NY NZ]
"""
import json
import sys
import time

import numpy as np

import hrrr_atmosphere as atmosphere

reps = int(sys.argv[1]) if len(sys.argv) > 1 else 3
nx, ny, nz = (int(a) for a in sys.argv[2:5]) if len(sys.argv) > 4 else (1799, 1059, 40)
n = nx * ny
sfc = atmosphere.surface(nx, ny)
terrain = sfc["terrain_m"]
levels = atmosphere.levels(nz)
gh = np.empty((nz, n))
temperature = np.empty((nz, n))
for k, (_, t, z, *_) in enumerate(atmosphere.isobaric(sfc, nz)):
    temperature[k] = t
    gh[k] = z
pressure = levels[:, None] * 100.0 * (1.0 + 0.002 * np.sin(np.arange(n) / 977.0))[None, :]


def height_agl():
    d = gh - terrain[None, :]
    h = np.where(d > 0, d, 0.0)  # a NaN difference is 0
    for k in range(1, nz):
        np.maximum(h[k], h[k - 1] + 1.0, out=h[k])
    return h


def logp_slice(field, target):
    p = pressure / 100.0
    pa, pb = p[:-1], p[1:]
    valid = np.isfinite(pa) & np.isfinite(pb) & (pa > 0) & (pb > 0)
    bracket = valid & (((pa >= target) & (target >= pb)) | ((pa <= target) & (target <= pb)))
    k = bracket.argmax(axis=0)
    cols = np.arange(n)
    lpa, lpb = np.log(pa[k, cols]), np.log(pb[k, cols])
    va, vb = field[k, cols], field[k + 1, cols]
    with np.errstate(invalid="ignore", divide="ignore"):
        out = np.where(np.abs(lpb - lpa) < 1e-12, (va + vb) / 2.0,
                       va + (vb - va) * (np.log(target) - lpa) / (lpb - lpa))
    out[~bracket.any(axis=0)] = np.nan
    return out


def best(f):
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        result = f()
        times.append((time.perf_counter() - start) * 1000.0)
        del result
    return min(times)


print(json.dumps({"height_agl_ms": round(best(height_agl), 1),
                  "logp_slice_ms": round(best(lambda: logp_slice(temperature, 712.5)), 1)}))
