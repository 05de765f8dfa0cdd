#!/usr/bin/python3
"""Writes the review images of projected maps, place labels and points of
interest into docs/gallery/ with the gallery tool built from the places code:
whole maps drawn by the renderer, with the counties shown on the CONUS and
metro maps and the graticule on the world map, and the basemap's lakes on the
great_lakes and il_chicago domains.

    make_gallery.py BUILD_DIR

Inputs: the HRRR-size Lambert field of the renderer's tests
(vorlant-render/tests/make_hrrr_field.py: 1799 x 1059, 3 km, the GFS
sea-level pressure interpolated onto it) and an HRRR-Alaska-like
polar-stereographic GRIB2 message (1299 x 919, 3 km, first point 41.61 N
185.12 E, LoV 225, LaD 60, a made-up 2 m temperature, colder to the north), both written by
ecCodes; the GFS 2.5 degree file of Debian's python-grib-doc.
"""

import os
import pathlib
import subprocess
import sys
import tempfile

import eccodes as ec
import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[3]
GFS = "/usr/share/doc/python-grib-doc/examples/gfs.t12z.pgrbf120.2p5deg.grib2"


def message(grid_type, keys, scanning):
    h = ec.codes_grib_new_from_samples("GRIB2")
    ec.codes_set(h, "gridType", grid_type)
    for key, value in keys.items():
        ec.codes_set(h, key, value)
    ec.codes_set(h, "scanningMode", scanning)
    return h


def alaska_grib(path):
    nx, ny = 1299, 919
    h = message("polar_stereographic", dict(Nx=nx, Ny=ny, latitudeOfFirstGridPointInDegrees=41.61,
                                            longitudeOfFirstGridPointInDegrees=185.12,
                                            orientationOfTheGridInDegrees=225, LaDInDegrees=60, DxInMetres=3000,
                                            DyInMetres=3000), 0x40)
    for key, value in dict(discipline=0, parameterCategory=0, parameterNumber=0, typeOfFirstFixedSurface=103,
                           scaleFactorOfFirstFixedSurface=0, scaledValueOfFirstFixedSurface=2).items():
        ec.codes_set(h, key, value)
    # Colder to the north (rows run south to north), with slow waves.
    j, i = np.mgrid[0:ny, 0:nx]
    ec.codes_set_values(h, (274 - 22 * j / ny + 3 * np.sin(i / 140.0) * np.cos(j / 95.0)).ravel())
    with open(path, "wb") as f:
        f.write(ec.codes_get_message(h))
    ec.codes_release(h)


def main():
    build = pathlib.Path(sys.argv[1])
    tool = build / "vorlant-products" / "vorlant_products_places_gallery"
    out = ROOT / "docs" / "gallery"
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        hrrr = pathlib.Path(tmp) / "hrrr_mslp.grib2"
        alaska = pathlib.Path(tmp) / "hrrr_ak_t2m.grib2"
        subprocess.run([sys.executable, str(ROOT / "vorlant-render" / "tests" / "make_hrrr_field.py"), str(hrrr)],
                       check=True)
        alaska_grib(alaska)
        counties = {"VORLANT_SHOW_COUNTIES": "1"}
        graticule = {"VORLANT_BASEMAP_GRATICULE": "1"}
        for name, source, png, settings in (("conus", hrrr, "places_conus_major_dense.png", counties),
                                            ("metro", hrrr, "places_metro_chicago_poi.png", counties),
                                            ("alaska", alaska, "projected_alaska_polar.png", {}),
                                            ("robinson", GFS, "projected_gfs_robinson.png", graticule),
                                            ("great_lakes", hrrr, "lakes_great_lakes.png", {}),
                                            ("il_chicago", hrrr, "lakes_il_chicago.png", {})):
            env = dict(os.environ, **settings)
            subprocess.run([str(tool), name, str(source), str(out / png)], check=True, env=env)


if __name__ == "__main__":
    main()
