#!/usr/bin/python3
"""GLM LCFA files for the lightning-map tests, written with netCDF4.

usage: make_glm_map.py OUT_DIR

OUT_DIR/glm/  two LCFA files both starting 2024-05-02 12:00:00 (from the file
              name) whose flash offsets run 0.5 to 19.5 s, so the collection
              spans 12:00:00.5 to 12:00:19.5; the second file has no energy
              variable.
OUT_DIR/empty/  a directory with a file that is not NetCDF.
OUT_DIR/ages/  four files starting 12:00, 12:14, 12:24 and 12:29 with one
              flash each (offset 0.5 s) inside the box -104..-94, 28..36:
              ages 29, 15, 5 and 0 minutes at the newest flash.
OUT_DIR/ages_none/  one file starting 12:29 whose flash lies outside that box.
OUT_DIR/arctic/, OUT_DIR/antarctic/  one file starting 12:00 with four flashes
              north of 60 N (south of 60 S), on both sides of the antimeridian
              and of the prime meridian; OUT_DIR/polar_none/ one flash at the
              equator, in neither box.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "satellite", "fixtures"))
from glm_lcfa import write_lcfa  # noqa: E402

out = sys.argv[1]
glm = os.path.join(out, "glm")
os.makedirs(glm, exist_ok=True)


def write_glm(name, lats, lons, offsets, energy, areas):
    write_lcfa(os.path.join(glm, name), lats, lons, offsets, energy, areas)



# Texas and its neighbours; one flash far away over the Pacific (200 E).
write_glm("OR_GLM-L2-LCFA_G16_s20241231200000_e20241231200200_c20241231200210.nc",
          [32.5, 33.0, 31.0, 20.0], [-97.0, -96.5, -100.0, 200.0], [0.5, 4.0, 10.0, 12.0],
          [1e-13, 2e-13, 3e-13, 4e-13], [2e6, 5e7, 9e8, 3e6])
write_glm("OR_GLM-L2-LCFA_G16_s20241231200000_e20241231200200_c20241231200211.nc",
          [34.0, 29.5], [-98.0, -95.0], [15.0, 19.5], None, [1e7, 4e9])

os.makedirs(os.path.join(out, "empty"), exist_ok=True)
with open(os.path.join(out, "empty", "notes.txt"), "w") as f:
    f.write("no flashes here\n")

# One flash per file: the files' start times (names) make the ages.
AGES = [("1200", 34.5, -96.0), ("1214", 30.5, -97.0), ("1224", 33.5, -101.0), ("1229", 32.0, -99.0)]
for folder, flashes in (("ages", AGES), ("ages_none", [("1229", 20.0, -150.0)])):
    os.makedirs(os.path.join(out, folder), exist_ok=True)
    for hhmm, lat, lon in flashes:
        name = f"OR_GLM-L2-LCFA_G16_s2024123{hhmm}000_e2024123{hhmm}200_c2024123{hhmm}210.nc"
        write_lcfa(os.path.join(out, folder, name), [lat], [lon], [0.5], [1e-13], [1e8])

# Round the poles: the flashes of the polar boxes, as LAT, LON pairs.
# Clear of the basemap's lines, whose pixels would hide a dot's rim.
POLAR = {"arctic": [(78.0, -150.0), (73.0, 35.0), (85.0, 179.0), (70.0, -40.0)],
         "antarctic": [(-62.0, -150.0), (-75.0, 20.0), (-80.0, 120.0), (-62.0, -40.0)],
         "polar_none": [(0.0, 0.0)]}
for folder, flashes in POLAR.items():
    os.makedirs(os.path.join(out, folder), exist_ok=True)
    write_lcfa(os.path.join(out, folder, "OR_GLM-L2-LCFA_G16_s20241231200000_e20241231200200_c20241231200210.nc"),
               [lat for lat, _ in flashes], [lon for _, lon in flashes], [0.5 + k for k in range(len(flashes))],
               [1e-13] * len(flashes), [1e8] * len(flashes))
