#!/usr/bin/python3
"""Writes the files of the point-series benchmark: 48 hourly GFS-like files of
20200601 12z (hours 1-48) on the 0.25-degree global grid (1440 x 721), each
holding the twelve fields of the default meteogram variables, packed by
ecCodes as template 5.3, with their .idx inventories.

The fields are those of Debian's python-grib-doc GFS file (2.5 degrees)
interpolated bilinearly with scipy (2 m temperature and humidity, 10 m wind,
surface and sea-level pressure, gust, precipitation, the low, middle and high
cloud layers; the 2 m dew point from temperature and humidity), changed a
little from hour to hour.

make_point_bench_files.py OUTPUT_DIR
"""
import math
import os
import sys

import eccodes as ec
import numpy as np
from scipy.interpolate import RegularGridInterpolator

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "series", "fixtures"))
OUT = sys.argv[1]
SOURCE = "/usr/share/doc/python-grib-doc/examples/gfs.t12z.pgrbf120.2p5deg.grib2"
WANTED = {("2t", "heightAboveGround", 2): ((0, 0, 0), 103, 2), ("2r", "heightAboveGround", 2): ((0, 1, 1), 103, 2),
          ("10u", "heightAboveGround", 10): ((0, 2, 2), 103, 10), ("10v", "heightAboveGround", 10): ((0, 2, 3), 103, 10),
          ("sp", "surface", 0): ((0, 3, 0), 1, 0), ("prmsl", "meanSea", 0): ((0, 3, 1), 101, 0),
          ("gust", "surface", 0): ((0, 2, 22), 1, 0), ("tp", "surface", 0): ((0, 1, 8), 1, 0),
          ("tcc", "lowCloudLayer", 0): ((0, 6, 3), 214, 0), ("tcc", "middleCloudLayer", 0): ((0, 6, 4), 224, 0),
          ("tcc", "highCloudLayer", 0): ((0, 6, 5), 234, 0)}


def source_fields():
    ec.codes_grib_multi_support_on()  # 10 m u and v share one message
    out = {}
    with open(SOURCE, "rb") as f:
        while (h := ec.codes_grib_new_from_file(f)) is not None:
            key = tuple(ec.codes_get(h, k) for k in ("shortName", "typeOfLevel", "level"))
            if key in WANTED and key not in out:
                out[key] = ec.codes_get_values(h).reshape(73, 144)
            ec.codes_release(h)
    return out


def to_quarter_degree(field):
    lats = np.linspace(90, -90, 73)[::-1]
    lons = np.arange(145) * 2.5  # the first column again at 360
    grid = np.concatenate([field, field[:, :1]], axis=1)[::-1]
    f = RegularGridInterpolator((lats, lons), grid)
    la, lo = np.meshgrid(np.linspace(90, -90, 721), np.arange(1440) * 0.25, indexing="ij")
    return f(np.stack([la, lo], axis=-1))


def main():
    os.makedirs(OUT, exist_ok=True)
    stamp = os.path.join(OUT, "complete")
    if os.path.exists(stamp):
        return
    from make_point_fixtures import idx_text  # the inventories as the fixtures write them
    fine = {WANTED[k]: to_quarter_degree(v) for k, v in source_fields().items()}
    t2, rh = fine[((0, 0, 0), 103, 2)], np.clip(fine[((0, 1, 1), 103, 2)], 1.0, 100.0)
    tc = t2 - 273.15
    l = np.log(rh / 100.0) + 17.67 * tc / (tc + 243.5)
    fine[((0, 0, 6), 103, 2)] = 243.5 * l / (17.67 - l) + 273.15
    rate = np.maximum(fine.pop(((0, 1, 8), 1, 0)), 0.0) / 6.0  # the 6-hour bucket as an hourly rate

    template = ec.codes_grib_new_from_samples("GRIB2")
    for key, value in dict(centre=7, Ni=1440, Nj=721, latitudeOfFirstGridPointInDegrees=90.0,
                           longitudeOfFirstGridPointInDegrees=0.0, latitudeOfLastGridPointInDegrees=-90.0,
                           longitudeOfLastGridPointInDegrees=359.75, iDirectionIncrementInDegrees=0.25,
                           jDirectionIncrementInDegrees=0.25, dataDate=20200601, dataTime=1200).items():
        ec.codes_set(template, key, value)
    lon = np.arange(1440) * 0.25
    for hour in range(1, 49):
        diurnal = np.sin(np.radians(lon) + 2 * math.pi * hour / 24)[None, :]
        messages = []
        for (key, surface, level), values in list(fine.items()) + [(((0, 1, 8), 1, 0), rate * hour)]:
            h = ec.codes_clone(template)
            ec.codes_set(h, "discipline", key[0])
            if key == (0, 1, 8):
                ec.codes_set(h, "productDefinitionTemplateNumber", 8)
                ec.codes_set(h, "typeOfStatisticalProcessing", 1)
            ec.codes_set(h, "parameterCategory", key[1])
            ec.codes_set(h, "parameterNumber", key[2])
            ec.codes_set(h, "typeOfFirstFixedSurface", surface)
            ec.codes_set(h, "scaleFactorOfFirstFixedSurface", 0)
            ec.codes_set(h, "scaledValueOfFirstFixedSurface", level)
            ec.codes_set(h, "stepUnits", 1)
            if key == (0, 1, 8):
                ec.codes_set(h, "stepRange", f"0-{hour}")
            else:
                ec.codes_set(h, "forecastTime", hour)
            if key in ((0, 0, 0), (0, 0, 6)):
                values = values + 2.0 * diurnal
            ec.codes_set(h, "bitsPerValue", 16)
            ec.codes_set_values(h, values.ravel())
            ec.codes_set(h, "packingType", "grid_complex_spatial_differencing")
            messages.append(ec.codes_get_message(h))
            ec.codes_release(h)
        path = os.path.join(OUT, f"gfs.t12z.pgrb2.0p25.f{hour:03d}")
        with open(path, "wb") as f:
            for m in messages:
                f.write(m)
        with open(path + ".idx", "w") as f:
            f.write(idx_text(path))
        print(f"hour {hour}", flush=True)
    open(stamp, "w").close()


main()
