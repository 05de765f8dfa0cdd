#!/usr/bin/python3
"""Writes an HRRR-size surface and isobaric pair of one model hour into an
archive tree laid out as HRRR's object store (the catalogue's paths), each
file beside its inventory (.idx) written from ecCodes' offsets:

  ROOT/hrrr.DATE/conus/hrrr.tCCz.wrfsfcfFF.grib2[.idx]
      surface pressure, terrain height, 2 m temperature and specific
      humidity, 10 m wind
  ROOT/hrrr.DATE/conus/hrrr.tCCz.wrfprsfFF.grib2[.idx]
      height, temperature, specific humidity and wind on NZ isobaric levels

The grid is HRRR's (1799 x 1059 Lambert conformal, 3 km) unless NX NY say
otherwise; the atmosphere is hrrr_atmosphere.py's. Packed as HRRR packs
(complex packing with spatial differencing). Files already written are kept.

Usage: make_hrrr_pair.py ROOT DATE CYCLE FORECAST_HOUR [NX NY NZ]
"""
import os
import pathlib
import subprocess
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parents[2]
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "plans"))
import hrrr_atmosphere as atmosphere  # noqa: E402
import make_bench_files as grib  # noqa: E402

root, date, cycle, fh = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
nx, ny, nz = (int(a) for a in sys.argv[5:8]) if len(sys.argv) > 7 else (grib.NX, grib.NY, 40)
folder = pathlib.Path(root) / f"hrrr.{date}" / "conus"
folder.mkdir(parents=True, exist_ok=True)
packing = grib.PACKINGS["5.3"]
h0 = grib.hrrr_header(Nx=nx, Ny=ny, dataDate=int(date), dataTime=cycle * 100, forecastTime=fh)
sfc = atmosphere.surface(nx, ny)


def write(word, messages):
    """The file of `word` from the messages of the iterable (made only when the file is not there yet), then its
    inventory."""
    path = folder / f"hrrr.t{cycle:02d}z.{word}f{fh:02d}.grib2"
    if not path.exists():
        part = path.with_suffix(".part")
        with open(part, "wb") as f:
            for m in messages():
                f.write(m)
        os.rename(part, path)
    idx = path.with_name(path.name + ".idx")
    if not idx.exists():
        text = subprocess.run([sys.executable, str(REPO / "libs/kelvane-core/tests/fixtures/make_idx.py"), str(path)],
                              check=True, capture_output=True, text=True).stdout
        idx.write_text(text)


def message(category, number, surface, value, values, bits=None):
    # ecCodes cannot pack a constant field with spatial differencing; simple packing stores it in no bits.
    constant = np.ptp(values) == 0
    return grib.encode(h0, 0, category, number, surface, value, values, "grid_simple" if constant else packing, bits)


def surface_messages():
    for category, number, surface, value, key, bits in ((3, 0, 1, 0, "psfc_pa", None), (3, 5, 1, 0, "terrain_m", None),
                                                         (0, 0, 103, 2, "t2_k", None), (1, 0, 103, 2, "q2_kgkg", 24),
                                                         (2, 2, 103, 10, "u10_ms", None),
                                                         (2, 3, 103, 10, "v10_ms", None)):
        yield message(category, number, surface, value, sfc[key], bits)


def isobaric_messages():
    # Level by level, so that only one level of the volume is held at a time.
    for p, t, z, q, u, v in atmosphere.isobaric(sfc, nz):
        pa = round(p * 100.0)
        for category, number, values, bits in ((3, 5, z, None), (0, 0, t + 273.15, None), (1, 0, q, 24),
                                                (2, 2, u, None), (2, 3, v, None)):
            yield message(category, number, 100, pa, values, bits)


write("wrfsfc", surface_messages)
write("wrfprs", isobaric_messages)
