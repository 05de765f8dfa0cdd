#!/usr/bin/python3
"""Finds the lightning dots of a map and checks that each can be seen.

usage: check_glm_dots.py WITH.png WITHOUT.png X0 Y0 X1 Y1 PROJ LAT,LON ...

WITH and WITHOUT are the same map with and without the flashes; X0..Y1 the
map frame (left, top inclusive, right, bottom exclusive); PROJ the map's
projection as a PROJ definition (on the sphere of 6,370,000 m). The flashes
are given oldest first. Every pixel that differs in any of the four channels
(numpy) belongs to a dot; the dots must sit where pyproj puts the flashes,
up to one scale (the same across and up, within 1 %) and an offset per axis
(east right and north up on the map), and every dot must show a dark rim where the map around it is white. Exits
non-zero with a message on the first failure.
"""
import itertools
import sys

import numpy as np
from PIL import Image
from pyproj import Proj
from scipy import ndimage

with_path, without_path = sys.argv[1], sys.argv[2]
x0, y0, x1, y1 = (int(v) for v in sys.argv[3:7])
definition = sys.argv[7]
flashes = [tuple(float(v) for v in arg.split(",")) for arg in sys.argv[8:]]

a = np.asarray(Image.open(with_path).convert("RGBA"), dtype=np.int32)
b = np.asarray(Image.open(without_path).convert("RGBA"), dtype=np.int32)
assert a.shape == b.shape, (a.shape, b.shape)
differs = np.zeros(a.shape[:2], dtype=bool)
differs[y0:y1, x0:x1] = np.any(a[y0:y1, x0:x1] != b[y0:y1, x0:x1], axis=2)
# A white dot differs from the white map only by its rim and by the lines it
# covers: one dot is the rim's inside with whatever lies within 2 pixels.
dots = ndimage.binary_fill_holes(ndimage.binary_closing(differs, structure=np.ones((3, 3)), iterations=2))
labels, count = ndimage.label(dots, structure=np.ones((3, 3)))
boxes = [(s[1].start, s[0].start, s[1].stop, s[0].stop) for s in ndimage.find_objects(labels)]
assert count == len(flashes), f"{count} visible dots for {len(flashes)} flashes: {boxes} (x0, y0, x1, y1)"

centres = np.array(ndimage.center_of_mass(dots, labels, range(1, count + 1)))  # (row, column)
proj = Proj(definition)
xy = np.array([proj(lon, lat) for lat, lon in flashes])


def fit(order):
    """Column = ax·x + bx and row = -ay·y + by through the assigned dots."""
    cols, rows = centres[list(order), 1], centres[list(order), 0]
    ax, bx = np.polyfit(xy[:, 0], cols, 1)
    ay, by = np.polyfit(xy[:, 1], rows, 1)
    worst = max(np.max(np.abs(ax * xy[:, 0] + bx - cols)), np.max(np.abs(ay * xy[:, 1] + by - rows)))
    return worst, ax, -ay, order


worst, ax, ay, order = min(fit(p) for p in itertools.permutations(range(count)))
assert worst < 1.5, f"dots {worst:.2f} px from the projected flashes"
assert ax > 0 and ay > 0, f"scales {ax} and {ay} per metre: the map is mirrored"
# One scale both ways: before, the frame's extent was sized for other
# margins than the map is drawn with, and the map stretched 3 % across.
assert abs(ax / ay - 1) < 0.01, f"pixels per metre {ax:.6g} across and {ay:.6g} up: the map is stretched"

white = np.all(b == 255, axis=2)
rows, cols = np.indices(white.shape)
for flash, k in zip(flashes, order):
    dot = labels == k + 1
    # The outer two pixels of the dot, where the map under it is white.
    edge = dot & ~ndimage.binary_erosion(dot, structure=np.ones((3, 3)), iterations=2) & white
    dark = edge & (a[:, :, :3].max(axis=2) <= 96)
    assert np.all(a[dot][:, 3] == 255), f"flash {flash}: translucent pixels"
    cy, cx = centres[k]
    for name, side in (("upper left", (rows < cy) & (cols < cx)), ("upper right", (rows < cy) & (cols > cx)),
                       ("lower left", (rows > cy) & (cols < cx)), ("lower right", (rows > cy) & (cols > cx))):
        assert (dark & side).any(), (f"flash {flash} at ({cx:.1f}, {cy:.1f}): no dark edge on its {name}; "
                                     f"its darkest edge pixel {a[edge & side][:, :3].max(axis=1).min(initial=255)}")
print("ok", count)
