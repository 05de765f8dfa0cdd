#!/usr/bin/python3
"""Writes the files of the loading benchmark (plans_bench.cpp), HRRR-shaped
(1799 x 1059 Lambert conformal, rows south to north, 16 bits):

  prs40_5.0.grib2, prs40_5.3.grib2  40 isobaric levels (1000 to 25 hPa) of
      temperature, u, v, height and specific humidity, packed simply (5.0)
      or with complex packing and spatial differencing (5.3)
  prs4_5.3.grib2, prs4_5.40.grib2  the same fields on 4 levels (a record
      under 512 MiB), packed with spatial differencing or as JPEG 2000 (5.40)
  sfc_5.3.grib2    the surface fields of the surface decode

Usage: make_bench_files.py OUTPUT_DIR
"""
import os
import sys

import eccodes as ec
import numpy as np

NX, NY = 1799, 1059
# HRRR's CONUS grid: Lambert conformal, 3 km, rows south to north.
HRRR_GRID = dict(gridType="lambert", Nx=NX, Ny=NY, latitudeOfFirstGridPointInDegrees=21.138,
                 longitudeOfFirstGridPointInDegrees=237.28, LaDInDegrees=38.5, LoVInDegrees=262.5,
                 Latin1InDegrees=38.5, Latin2InDegrees=38.5, DxInMetres=3000, DyInMetres=3000,
                 scanningMode=0x40, bitsPerValue=16, shapeOfTheEarth=6)


def hrrr_header(**extra):
    """A GRIB2 handle on HRRR's grid; `extra` keys (date, step, ...) set after the grid's."""
    h = ec.codes_grib_new_from_samples("GRIB2")
    for key, value in {**HRRR_GRID, **extra}.items():
        ec.codes_set(h, key, value)
    return h


def encode(h0, discipline, category, number, surface, value, values, packing, bits=None):
    """One message of the handle's grid: the field's values (storage order) on the fixed surface of type `surface`
    at `value` (unscaled), packed as `packing` ("grid_simple" keeps the sample's simple packing)."""
    h = ec.codes_clone(h0)
    for k, v in dict(discipline=discipline, parameterCategory=category, parameterNumber=number,
                     typeOfFirstFixedSurface=surface, scaleFactorOfFirstFixedSurface=0,
                     scaledValueOfFirstFixedSurface=value).items():
        ec.codes_set(h, k, v)
    if bits:
        ec.codes_set(h, "bitsPerValue", bits)
    ec.codes_set_values(h, values)
    if packing != "grid_simple":
        ec.codes_set(h, "packingType", packing)
    out = ec.codes_get_message(h)
    ec.codes_release(h)
    return out


PACKINGS = {"5.0": "grid_simple", "5.3": "grid_complex_spatial_differencing"}


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(40)
    y, x = np.mgrid[0:NY, 0:NX].astype(float)
    noise = rng.normal(0, 1.0, (NY, NX))
    for _ in range(3):
        noise = (noise + np.roll(noise, 1, 0) + np.roll(noise, 1, 1) + np.roll(noise, -1, 0) + np.roll(noise, -1, 1)) / 5
    shape = (np.sin(x / 260) * np.cos(y / 170) - 0.0006 * y + 0.3 * noise).ravel()
    # Of the run and hour the loading benchmark's plan asks for (HRRR
    # 2024-06-15 12z f006): the fetch takes no other run's or hour's file.
    h0 = hrrr_header(dataDate=20240615, dataTime=1200, forecastTime=6)

    def message(discipline, category, number, surface, value, mean, spread, packing):
        return encode(h0, discipline, category, number, surface, value, mean + spread * shape, packing)

    levels = [100000 - 2500 * i for i in range(40)]
    fields = [(0, 0, 290.0, -1.7e-3, 10.0), (2, 2, 5.0, 3e-4, 15.0), (2, 3, -2.0, 1e-4, 15.0),
              (3, 5, 100.0, 0.0, 60.0), (1, 0, 0.012, -1.2e-7, 0.004)]

    def pressure_file(name, levels, packing):
        path = os.path.join(out_dir, name)
        if os.path.exists(path):
            return
        with open(path + ".part", "wb") as f:
            for level in levels:
                for category, number, base, slope, spread in fields:
                    height = (100000 - level) * 0.15 if (category, number) == (3, 5) else 0.0
                    f.write(message(0, category, number, 100, level, base + slope * (100000 - level) + height,
                                    spread, packing))
        os.rename(path + ".part", path)

    for tag, packing in PACKINGS.items():
        pressure_file(f"prs40_{tag}.grib2", levels, packing)
    pressure_file("prs4_5.3.grib2", levels[:4], PACKINGS["5.3"])
    pressure_file("prs4_5.40.grib2", levels[:4], "grid_jpeg")

    surface = [(0, 3, 0, 1, 0, 95000.0, 3000.0), (0, 3, 5, 1, 0, 800.0, 500.0), (0, 0, 0, 103, 2, 285.0, 12.0),
               (0, 1, 0, 103, 2, 0.008, 0.004), (0, 2, 2, 103, 10, 2.0, 6.0), (0, 2, 3, 103, 10, -1.0, 6.0),
               (0, 7, 6, 1, 0, 1500.0, 1000.0), (0, 7, 6, 108, 9000, 1000.0, 800.0),
               (0, 7, 6, 108, 25500, 2000.0, 1500.0), (0, 3, 196, 1, 0, 1200.0, 800.0)]
    path = os.path.join(out_dir, "sfc_5.3.grib2")
    if not os.path.exists(path):
        with open(path + ".part", "wb") as f:
            for d, c, n, s, v, mean, spread in surface:
                f.write(message(d, c, n, s, v, mean, spread, PACKINGS["5.3"]))
        os.rename(path + ".part", path)


if __name__ == "__main__":
    main()
