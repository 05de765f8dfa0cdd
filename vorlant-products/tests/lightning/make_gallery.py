#!/usr/bin/python3
"""Review lightning map: make_gallery.py BUILD_DIR writes docs/gallery/glm_lightning_map.png.

Three storm clusters over the southern Plains, written as GLM LCFA files with
netCDF4 over the 30 minutes before 12:30Z, so every colour of the age ramp
and every dot size shows.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "satellite", "fixtures"))
from glm_lcfa import write_lcfa  # noqa: E402

build = sys.argv[1]
repo = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
rng = np.random.default_rng(7)
work = tempfile.mkdtemp(prefix="vorlant-glm-gallery-")
glm = os.path.join(work, "glm")
os.makedirs(glm)
storms = [(35.2, -97.5, 0.35), (32.8, -96.8, 0.25), (30.3, -100.2, 0.5)]
for minute in range(0, 31, 2):
    lats, lons = [], []
    for lat0, lon0, spread in storms:
        n = 12 + minute
        drift = minute / 30.0  # the storms move north-east
        lats.extend(rng.normal(lat0 + 0.4 * drift, spread, n))
        lons.extend(rng.normal(lon0 + 0.6 * drift, spread, n))
    n = len(lats)
    name = f"OR_GLM-L2-LCFA_G16_s2024123{12 * 100 + minute:04d}000_e2024123{12 * 100 + minute:04d}200_c2024123{12 * 100 + minute:04d}210.nc"
    write_lcfa(os.path.join(glm, name), lats, lons, rng.uniform(0.0, 19.9, n),
               areas=10 ** rng.uniform(6.0, 9.6, n).clip(6.0, 9.99))
out = os.path.join(work, "out")
png = subprocess.run([os.path.join(build, "vorlant-products", "vorlant_products_lightning_gallery"), glm, out],
                     check=True, capture_output=True, text=True).stdout.strip()
dest = os.path.join(repo, "docs", "gallery", "glm_lightning_map.png")
shutil.copyfile(png, dest)
shutil.rmtree(work)
print(dest)
