"""The places code against independent references.

- Great-circle distances equal pyproj's Geod on a sphere of 6371 km.
- The CONUS label selections keep their spacing measured by Geod; their
  footprint overlaps are recomputed here from the footprints the tool prints
  (a transliteration of the overlap rule, not an independent oracle).
- Geographic points projected for a grid of each native projection equal
  PROJ's forward projection (sphere of 6 370 000 m, the grid's latitude
  midpoint as the Lambert origin), to 1e-6 of each coordinate (floor 1 m).
- The countries loaded from the stand-in admin-0 file are exactly the records
  with a code and a name that shapelib's dbfdump lists, the first record of
  each code, and each box holds every vertex shpdump lists for that record.
"""

import math
import os
import pathlib
import re
import subprocess

import numpy as np
import pyproj
import pytest

TOOL = os.environ.get("VORLANT_PLACES_TOOL")
ROOT = pathlib.Path(__file__).resolve().parents[3]
STAND_IN = ROOT / "assets" / "basemap" / "natural_earth_110m" / "ne_110m_admin_0_countries.shp"

pytestmark = pytest.mark.skipif(not TOOL, reason="VORLANT_PLACES_TOOL is set by CTest")


def run(*args, stdin=""):
    return subprocess.run([TOOL, *map(str, args)], input=stdin, capture_output=True, text=True,
                          check=True).stdout


def test_great_circle_distances_match_geod():
    rng = np.random.default_rng(17)
    n = 2000
    lat1, lat2 = rng.uniform(-89, 89, n), rng.uniform(-89, 89, n)
    lon1, lon2 = rng.uniform(-180, 180, n), rng.uniform(-180, 180, n)
    # Short distances too: places a few kilometres apart.
    lat2[:500] = lat1[:500] + rng.uniform(-0.3, 0.3, 500)
    lon2[:500] = lon1[:500] + rng.uniform(-0.3, 0.3, 500)
    text = "".join(f"{a!r} {b!r} {c!r} {d!r}\n" for a, b, c, d in zip(lat1, lon1, lat2, lon2))
    ours = np.array([float(v) for v in run("distance", stdin=text).split()])
    _, _, metres = pyproj.Geod(a=6371000, b=6371000).inv(lon1, lat1, lon2, lat2)
    # Antipodal pairs are ill-conditioned for the haversine; there are none
    # this close to antipodal in the sample.
    assert np.all(np.abs(ours - metres / 1000) <= 1e-9 * np.maximum(metres / 1000, 1) + 1e-9)


def overlap_fraction(a, b):
    def area(w, e, s, n):
        return (n - s) * 111.32 * (e - w) * max(abs(math.cos(math.radians((s + n) / 2))), 0.25) * 111.32

    w, e, s, n = max(a[0], b[0]), min(a[1], b[1]), max(a[2], b[2]), min(a[3], b[3])
    if not (e - w > 0 and n - s > 0):
        return 0.0
    return min(area(w, e, s, n) / max(min(area(*a), area(*b)), 1), 1)


@pytest.mark.parametrize("density,most,spacing_km,overlap", [
    ("major", 16, 360.0, 0.2),
    ("major-and-aux", 32, 252.0, 0.38),
    ("dense", 64, 162.0, 0.6),
])
def test_conus_selection_spacing_and_overlap(density, most, spacing_km, overlap):
    rows = [line.split() for line in run("select", "conus", -127, -66, 23, 51.5, density).splitlines()]
    assert 0 < len(rows) <= most
    slugs = [r[0] for r in rows]
    assert len(set(slugs)) == len(slugs)
    lat = np.array([float(r[1]) for r in rows])
    lon = np.array([float(r[2]) for r in rows])
    boxes = [tuple(map(float, r[3:7])) for r in rows]
    geod = pyproj.Geod(a=6371000, b=6371000)
    i, j = np.triu_indices(len(rows), 1)
    _, _, metres = geod.inv(lon[i], lat[i], lon[j], lat[j])
    assert metres.min() / 1000 >= spacing_km, f"closest pair {metres.min() / 1000:.1f} km"
    worst = max(overlap_fraction(boxes[a], boxes[b]) for a, b in zip(i, j))
    assert worst <= overlap + 1e-12


R = 6370000.0


@pytest.mark.parametrize("native,definition", [
    (["lambert", 38.5, 38.5, -97.5], "+proj=lcc +lat_1=38.5 +lat_2=38.5 +lon_0=-97.5"),
    (["lambert", 30, 60, -96], "+proj=lcc +lat_1=30 +lat_2=60 +lon_0=-96"),
    (["polar", "north", 60, -150], "+proj=stere +lat_0=90 +lat_ts=60 +lon_0=-150"),
    (["mercator", 20, -100], "+proj=merc +lat_ts=20 +lon_0=-100"),
    # Plate carrée in degrees: PROJ's equidistant cylindrical on a sphere of
    # radius 180/pi, centred as the grid's map is, on the grid's circular mean
    # longitude (the tool's grid spans -130 .. -70).
    (["geographic"], "+proj=eqc"),
])
def test_geographic_points_match_proj(native, definition):
    grid_lat_min, grid_lat_max = 21.0, 53.0
    rng = np.random.default_rng(5)
    n = 500
    lat = rng.uniform(22, 52, n)
    lon = rng.uniform(-130, -70, n)
    lat32, lon32 = lat.astype(np.float32), lon.astype(np.float32)
    text = "".join(f"{a!r} {b!r}\n" for a, b in zip(lat.tolist(), lon.tolist()))
    out = run("project", *native, grid_lat_min, grid_lat_max, stdin=text)
    xy = np.array([[float(v) for v in line.split()] for line in out.splitlines()])
    assert xy.shape == (n, 2)
    if native[0] == "geographic":
        # The centre is the circular mean of the grid's longitudes.
        grid_lon = np.radians([-130.0, -70.0])
        lon0 = math.degrees(math.atan2(np.sin(grid_lon).sum(), np.cos(grid_lon).sum()))
        radius = 180 / math.pi
        crs = f"+proj=eqc +lon_0={lon0!r} +R={radius!r}"
    else:
        radius = R
        crs = f"{definition} +lat_0={(grid_lat_min + grid_lat_max) / 2!r} +R={R:g}"
        if "stere" in definition or "merc" in definition:
            crs = f"{definition} +R={R:g}"
    t = pyproj.Transformer.from_crs(f"+proj=longlat +R={radius!r}", crs, always_xy=True)
    px, py = t.transform(lon32.astype(np.float64), lat32.astype(np.float64))
    for got, want, axis in ((xy[:, 0], px, "x"), (xy[:, 1], py, "y")):
        bound = 1e-6 * np.maximum(np.abs(want), 1.0)
        err = np.abs(got - want)
        assert np.all(err <= bound), f"{native[0]} {axis}: off by {err.max()}"


def dbfdump_records(dbf):
    """Record attributes as dbfdump -m lists them (None for (NULL))."""
    text = subprocess.run(["dbfdump", "-m", str(dbf)], capture_output=True, check=True).stdout.decode("latin-1")
    records, current = [], None
    for line in text.splitlines():
        if line.startswith("Record: "):
            current = {}
            records.append(current)
        elif current is not None and ": " in line:
            name, value = line.split(": ", 1)
            value = value.strip()
            current[name.strip()] = None if value == "(NULL)" else value
    return records


def shpdump_vertices(shp):
    """The vertices of each shape as shpdump lists them."""
    text = subprocess.run(["shpdump", str(shp)], capture_output=True, text=True, check=True).stdout
    shapes = []
    for line in text.splitlines():
        if line.startswith("Shape:"):
            shapes.append([])
        elif shapes and re.match(r"\s+\+?\s*\(", line):
            x, y = re.search(r"\(([^,]+),([^,]+),", line).groups()
            shapes[-1].append((float(x), float(y)))
    return shapes


def norm(lon):
    r = math.fmod(lon, 360.0)
    return r - 360 if r > 180 else r + 360 if r <= -180 else r


def first_value(record, names):
    for name in names:
        value = record.get(name)
        if value is not None and value.strip() and value.strip() != "-99":
            return value.strip()
    return None


def test_stand_in_countries_match_dbfdump_and_shpdump():
    records = dbfdump_records(STAND_IN.with_suffix(".dbf"))
    shapes = shpdump_vertices(STAND_IN)
    assert len(records) == len(shapes) > 150
    expected = {}
    for record, vertices in zip(records, shapes):
        code = first_value(record, ["ISO_A3", "ADM0_A3", "SOV_A3"])
        name = first_value(record, ["NAME_LONG", "ADMIN", "NAME"])
        finite = [(x, y) for x, y in vertices if math.isfinite(x) and math.isfinite(y)]
        if code and name and finite and code.lower() not in expected:
            expected[code.lower()] = (name, finite)

    got = {}
    for line in run("countries", STAND_IN).splitlines():
        slug, label, tags, box = line.split("\t")
        got[slug] = (label, tags.split(","), [float(v) for v in box.split()])
    assert list(got) == sorted(got), "sorted by slug"
    assert {s: v[0] for s, v in got.items()} == {s: v[0] for s, v in expected.items()}
    labels = {v[0] for v in got.values()}
    for left_out in ("N. Cyprus", "Somaliland", "Kosovo"):
        assert left_out not in labels

    for slug, (label, tags, (west, east, south, north, clat, clon)) in got.items():
        assert tags[:4] == ["country", "global", "admin0", f"iso_a3:{slug}"]
        for x, y in expected[slug][1]:
            lon = norm(x)
            inside_lon = west <= lon <= east if west <= east else (lon >= west or lon <= east)
            # Boxes stop at 89.5 degrees: Antarctica, closed along the pole,
            # has vertices at -90.
            lat = min(max(y, -89.5), 89.5)
            assert south <= lat <= north and inside_lon, f"{slug}: vertex {x}, {y} outside {west} {east} {south} {north}"
        assert south <= clat <= north
