#!/usr/bin/python3
"""Writes HRRR-size messages (1799 x 1059 Lambert conformal, 16 bits) of one
smooth field with small-scale noise, packed as templates 5.0, 5.3 (spatial
differencing of order 2, as NCEP writes it), 5.40 and 5.42, for the decoding
benchmark. ecCodes writes 5.0, 5.40 and 5.42; GDAL writes 5.3, which ecCodes
writes only without differencing.

Usage: make_bench_messages.py OUTPUT_DIR
"""
import os
import subprocess
import sys

import eccodes as ec
import numpy as np

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)
NX, NY = 1799, 1059

rng = np.random.default_rng(1799)
y, x = np.mgrid[0:NY, 0:NX].astype(float)
noise = rng.normal(0, 1.0, (NY, NX))
# Terrain-like noise: a few passes of a box smoother keep it correlated.
for _ in range(3):
    noise = (noise + np.roll(noise, 1, 0) + np.roll(noise, 1, 1) + np.roll(noise, -1, 0) + np.roll(noise, -1, 1)) / 5
values = 285 + 12 * np.sin(x / 260) * np.cos(y / 170) - 0.006 * y + 3 * noise

h = ec.codes_grib_new_from_samples("GRIB2")
for key, value in dict(gridType="lambert", Nx=NX, Ny=NY, latitudeOfFirstGridPointInDegrees=21.138,
                       longitudeOfFirstGridPointInDegrees=237.28, LaDInDegrees=38.5, LoVInDegrees=262.5,
                       Latin1InDegrees=38.5, Latin2InDegrees=38.5, DxInMetres=3000, DyInMetres=3000,
                       scanningMode=0x40, bitsPerValue=16).items():
    ec.codes_set(h, key, value)
ec.codes_set_values(h, values.ravel())
simple = os.path.join(OUT, "hrrr_5.0.grib2")
with open(simple, "wb") as f:
    f.write(ec.codes_get_message(h))
for packing, name in (("grid_jpeg", "hrrr_5.40.grib2"), ("grid_ccsds", "hrrr_5.42.grib2")):
    ec.codes_set(h, "packingType", packing)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(ec.codes_get_message(h))
    ec.codes_set(h, "packingType", "grid_simple")
ec.codes_release(h)
subprocess.run(["gdal_translate", "-q", "-of", "GRIB", "-co", "DATA_ENCODING=COMPLEX_PACKING",
                "-co", "SPATIAL_DIFFERENCING_ORDER=2", "-co", "NBITS=16", simple,
                os.path.join(OUT, "hrrr_5.3.grib2")], check=True)
for leftover in os.listdir(OUT):
    if leftover.endswith(".aux.xml"):
        os.remove(os.path.join(OUT, leftover))
