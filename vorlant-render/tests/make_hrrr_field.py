#!/usr/bin/python3
"""Writes an HRRR-size GRIB2 field (1799 x 1059 points, Lambert conformal
38.5/38.5, LoV 262.5, first point 21.138 N 237.28 E, 3 km, rows south to
north) holding the sea-level pressure of Debian's python-grib-doc GFS
example interpolated with scipy onto the HRRR points. The grid points are
placed by pyproj on the sphere the message declares (shape 6, 6 371 229 m).

    make_hrrr_field.py OUT.grib2

Nothing is written when OUT exists already (the file is made once per build).
"""

import os
import sys

import eccodes as ec
import numpy as np
import pyproj
from scipy.interpolate import RegularGridInterpolator

GFS = "/usr/share/doc/python-grib-doc/examples/gfs.t12z.pgrbf120.2p5deg.grib2"
NX, NY = 1799, 1059
R = 6371229.0


def gfs_mslp():
    with open(GFS, "rb") as f:
        while True:
            h = ec.codes_grib_new_from_file(f)
            if h is None:
                raise SystemExit("no prmsl in " + GFS)
            try:
                if ec.codes_get(h, "shortName") == "prmsl":
                    ni, nj = ec.codes_get(h, "Ni"), ec.codes_get(h, "Nj")
                    vals = ec.codes_get_values(h).reshape(nj, ni)
                    lat = ec.codes_get_array(h, "distinctLatitudes")
                    lon = ec.codes_get_array(h, "distinctLongitudes")
                    return lat, lon, vals
            finally:
                ec.codes_release(h)


def hrrr_latlon():
    lcc = pyproj.Proj(proj="lcc", lat_1=38.5, lat_2=38.5, lat_0=38.5, lon_0=262.5, R=R)
    x0, y0 = lcc(237.28, 21.138)
    x = x0 + 3000.0 * np.arange(NX)
    y = y0 + 3000.0 * np.arange(NY)
    xx, yy = np.meshgrid(x, y)
    lon, lat = lcc(xx, yy, inverse=True)
    return lat, lon


def main(out):
    if os.path.exists(out):
        return
    glat, glon, gvals = gfs_mslp()
    order = np.argsort(glat)
    glat, gvals = glat[order], gvals[order]
    # Close the circle so that every longitude lies between two columns.
    glon = np.append(glon, 360.0)
    gvals = np.concatenate([gvals, gvals[:, :1]], axis=1)
    lat, lon = hrrr_latlon()
    f = RegularGridInterpolator((glat, glon), gvals)
    values = f(np.stack([lat.ravel(), np.mod(lon.ravel(), 360.0)], axis=1))

    h = ec.codes_grib_new_from_samples("GRIB2")
    for k, v in dict(gridType="lambert", shapeOfTheEarth=6, Nx=NX, Ny=NY,
                     latitudeOfFirstGridPointInDegrees=21.138, longitudeOfFirstGridPointInDegrees=237.28,
                     LaDInDegrees=38.5, LoVInDegrees=262.5, Latin1InDegrees=38.5, Latin2InDegrees=38.5,
                     DxInMetres=3000, DyInMetres=3000, iScansNegatively=0, jScansPositively=1,
                     discipline=0, parameterCategory=3, parameterNumber=1,
                     typeOfFirstFixedSurface=101, scaleFactorOfFirstFixedSurface=0,
                     scaledValueOfFirstFixedSurface=0).items():
        ec.codes_set(h, k, v)
    ec.codes_set(h, "bitsPerValue", 24)
    ec.codes_set_values(h, values)
    tmp = out + ".part"
    with open(tmp, "wb") as fo:
        fo.write(ec.codes_get_message(h))
    ec.codes_release(h)
    os.replace(tmp, out)


if __name__ == "__main__":
    main(sys.argv[1])
