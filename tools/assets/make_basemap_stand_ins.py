#!/usr/bin/python3
"""Builds the basemap shapefiles under assets/basemap from openly licensed
TopoJSON packages, under the file names the renderer reads.

The Natural Earth and US Census originals cannot be downloaded on the build
machines, so these stand-ins are made from the npm packages `world-atlas`
(Natural Earth land and countries at 1:10m and 1:110m) and `us-atlas` (US
Census cartographic boundaries: states and counties), which carry the same
geometry in TopoJSON form:

  coastline                  arcs of the land outline (not the cuts along the
                             antimeridian or the south pole)
  land                       the land polygons
  ocean                      the world box minus the land
  admin_0_boundary_lines_land  arcs shared by two countries
  admin_1_states_provinces_lines  arcs shared by two US states
  admin_0_countries (1:110m) one record per country (all its polygons as
                             the parts of one shape) under the package's
                             names, with ISO codes and the formal name from
                             Debian's iso-codes, joined on the numeric code
  cb_2023_us_county_5m       the county polygons

Lakes and the state and province lines outside the United States come from
GSHHG (Debian's gmt-gshhg packages, read through GMT, see gshhg.py):

  lakes                      the lake shores (GSHHG level 2, lakes proper,
                             not the wide rivers) with their islands (level
                             3) as holes; lakes the land layer does not
                             cover (the Caspian Sea is ocean there) are left
                             out. One polygon file serves the fills and
                             the shore lines.
  admin_1_states_provinces_lines (1:10m)  the US lines above, and the WDBII
                             state and province lines (Canada, Mexico,
                             Central and South America, Australia) on the
                             land of the other countries; both are cut
                             where they cross a lake. The 1:110m file keeps
                             the US lines only, as Natural Earth's does.

Usage: make_basemap_stand_ins.py [OUTPUT_DIR]   (default: assets/basemap)
Needs: npm (to fetch the two packages), python3-gdal, iso-codes, gmt and
gmt-gshhg-low: `scripts/bootstrap basemap-assets`.
Replace the output with the real Natural Earth and Census files (same names)
for full detail.
"""

import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

from osgeo import ogr, osr

import gshhg

WORLD_ATLAS = "world-atlas@2.0.2"
US_ATLAS = "us-atlas@3.0.1"
ISO_3166 = "/usr/share/iso-codes/json/iso_3166-1.json"
GSHHG_COPYRIGHT = "/usr/share/doc/gmt-gshhg-low/copyright"
GSHHG_LICENSE_HEAD = """\
The lake layers (natural_earth_10m/ne_10m_lakes.*, natural_earth_110m/ne_110m_lakes.*)
and the state and province lines outside the United States in
natural_earth_10m/ne_10m_admin_1_states_provinces_lines.* are converted from
GSHHG 2.3.7 (Global Self-consistent Hierarchical High-resolution Geography,
P. Wessel and W. H. F. Smith; lakes from WDBII, CIA World Data Bank II) as
Debian's gmt-gshhg packages hold it, by tools/assets/make_basemap_stand_ins.py.
GSHHG is distributed under the GNU Lesser General Public License, version 3
or later, and so are these converted files. Debian's copyright file and the
two licence texts follow.
"""

# Douglas-Peucker tolerance in degrees applied to every arc of the 1:10m data.
# A CONUS map is about 0.05 degrees per pixel, so 0.01 degrees is invisible
# (a fifth of a pixel) while it keeps the committed files a fraction of the size.
SIMPLIFY_10M = 0.01

# The GSHHG lakes of each scale: GMT's resolution letter (i: about 1 km
# between points, l: about 5 km), the smallest lake or island kept (km2)
# and the Douglas-Peucker tolerance (degrees). At 1:10m a lake of 50 km2 is
# a pixel or two across on a CONUS map and ten on a metro map; 1:110m
# keeps the few dozen largest, as Natural Earth's small-scale layer does.
LAKES = {"10m": ("i", 50, SIMPLIFY_10M), "110m": ("l", 5000, 0.05)}
# WDBII state and province lines at GMT's intermediate resolution.
STATE_LINES_RESOLUTION = "i"
# GMT writes some state lines twice, up to about a kilometre apart: a piece
# within this distance (degrees) of another all along is the same line.
REPEATED_LINE_DISTANCE = 0.01
# A piece of a state line on a neighbour's land that is shorter than this
# (degrees) and touches the United States is the end of a US state line
# (the two data sets draw the border a little apart).
BORDER_STUB = 0.1
# The world-atlas id of the United States (ISO 3166 numeric).
UNITED_STATES = "840"


def fetch_package(spec, workdir):
    out = subprocess.run(["npm", "pack", spec, "--silent"], cwd=workdir, check=True,
                         capture_output=True, text=True).stdout.strip().splitlines()[-1]
    target = os.path.join(workdir, spec.split("@")[0])
    with tarfile.open(os.path.join(workdir, out)) as tar:
        tar.extractall(target)
    return os.path.join(target, "package")


class Topology:
    """A decoded TopoJSON topology: absolute arcs and the objects that use them."""

    def __init__(self, path, tolerance=0.0):
        with open(path) as f:
            topo = json.load(f)
        sx, sy = topo["transform"]["scale"]
        tx, ty = topo["transform"]["translate"]
        self.arcs = []
        for arc in topo["arcs"]:
            x = y = 0
            points = []
            for dx, dy in arc:
                x += dx
                y += dy
                points.append((x * sx + tx, y * sy + ty))
            if tolerance > 0:
                points = simplify(points, tolerance)
            self.arcs.append(points)
        self.objects = topo["objects"]

    def arc(self, index):
        return self.arcs[index] if index >= 0 else self.arcs[~index][::-1]

    def ring(self, indices):
        points = []
        for i in indices:
            pts = self.arc(i)
            points.extend(pts if not points else pts[1:])
        return points

    def polygons(self, geometry):
        """The polygons (lists of rings) of one Polygon or MultiPolygon geometry;
        rings that simplification left without an area are dropped, and so is
        a polygon whose outer ring went."""
        if geometry["type"] == "Polygon":
            parts = [geometry["arcs"]]
        elif geometry["type"] == "MultiPolygon":
            parts = geometry["arcs"]
        else:
            return []
        out = []
        for poly in parts:
            rings = [self.ring(r) for r in poly]
            if len(set(rings[0])) < 3:
                continue
            out.extend(world_polygons([rings[0]] + [r for r in rings[1:] if len(set(r)) >= 3]))
        return out

    def arc_uses(self, object_name):
        """For each arc index, the ids of the geometries whose rings use it."""
        uses = {}
        for n, geometry in enumerate(self.objects[object_name]["geometries"]):
            parts = ([geometry["arcs"]] if geometry["type"] == "Polygon"
                     else geometry.get("arcs", []) if geometry["type"] == "MultiPolygon" else [])
            for poly in parts:
                for ring in poly:
                    for i in ring:
                        uses.setdefault(i if i >= 0 else ~i, set()).add(n)
        return uses


def simplify(points, tolerance):
    """Douglas-Peucker, keeping both end points (so shared arcs stay shared).
    A closed arc (an island drawn as one arc) is split at its farthest point
    first, so that it keeps an area."""
    if len(points) < 3:
        return points
    if points[0] == points[-1] and len(points) > 3:
        x0, y0 = points[0]
        far = max(range(len(points)), key=lambda i: (points[i][0] - x0) ** 2 + (points[i][1] - y0) ** 2)
        if 0 < far < len(points) - 1:
            return simplify(points[:far + 1], tolerance) + simplify(points[far:], tolerance)[1:]
    keep = [False] * len(points)
    keep[0] = keep[-1] = True
    stack = [(0, len(points) - 1)]
    while stack:
        a, b = stack.pop()
        (ax, ay), (bx, by) = points[a], points[b]
        dx, dy = bx - ax, by - ay
        norm = (dx * dx + dy * dy) ** 0.5
        best, best_d = -1, tolerance
        for i in range(a + 1, b):
            px, py = points[i]
            if norm == 0:
                d = ((px - ax) ** 2 + (py - ay) ** 2) ** 0.5
            else:
                d = abs(dy * (px - ax) - dx * (py - ay)) / norm
            if d > best_d:
                best, best_d = i, d
        if best >= 0:
            keep[best] = True
            stack.append((a, best))
            stack.append((best, b))
    return [p for p, k in zip(points, keep) if k]


def unwrap(points):
    """Longitudes made continuous along the line: a step of more than 180
    degrees is taken as a crossing of the antimeridian, not a jump across
    the map."""
    out = [points[0]]
    for x, y in points[1:]:
        px = out[-1][0]
        while x - px > 180:
            x -= 360
        while x - px < -180:
            x += 360
        out.append((x, y))
    return out


def split_line_at_antimeridian(points):
    """Splits a line where it crosses the antimeridian, ending each piece on
    the meridian at the interpolated latitude."""
    pieces, piece = [], [points[0]]
    for (x0, y0), (x1, y1) in zip(points, points[1:]):
        if abs(x1 - x0) > 180:
            edge = 180.0 if x0 > 0 else -180.0
            x1u = x1 + 360 if x0 > 0 else x1 - 360
            t = (edge - x0) / (x1u - x0) if x1u != x0 else 0.0
            y = y0 + t * (y1 - y0)
            piece.append((edge, y))
            pieces.append(piece)
            piece = [(-edge, y)]
        piece.append((x1, y1))
    pieces.append(piece)
    return [p for p in pieces if len(p) >= 2]


def world_polygons(rings):
    """One polygon of spherical data as planar polygons within -180..180: the
    rings are unwrapped, a ring that circles a pole is closed along that pole,
    and the result is cut into the copies that fall in each 360-degree window."""
    outer = unwrap(rings[0])
    if abs(outer[-1][0] - outer[0][0]) > 180:
        pole = -90.0 if sum(y for _, y in outer) < 0 else 90.0
        outer = outer + [(outer[-1][0], pole), (outer[0][0], pole), outer[0]]
    xs = [x for x, _ in outer]
    centre = (min(xs) + max(xs)) / 2
    fixed = [outer]
    for hole in rings[1:]:
        hole = unwrap(hole)
        shift = round((centre - hole[0][0]) / 360) * 360
        fixed.append([(x + shift, y) for x, y in hole])
    geometry = polygon_geometry(fixed)
    if not geometry.IsValid():
        geometry = geometry.Buffer(0)
    if min(xs) >= -180 and max(xs) <= 180:
        return polygons_of(geometry)
    out = []
    for k in (-1, 0, 1):
        window = polygon_geometry([[(-180 + 360 * k, -90), (180 + 360 * k, -90), (180 + 360 * k, 90),
                                    (-180 + 360 * k, 90), (-180 + 360 * k, -90)]])
        piece = geometry.Intersection(window)
        if piece is None or piece.IsEmpty():
            continue
        for rings_k in polygons_of(piece):
            out.append([[(x - 360 * k, y) for x, y in ring] for ring in rings_k])
    return out


def on_frame(p, q):
    """A segment along the antimeridian cut or the south pole edge of the data."""
    if abs(p[0]) >= 179.9999 and abs(q[0]) >= 179.9999 and p[0] == q[0]:
        return True
    return p[1] <= -89.9999 and q[1] <= -89.9999


def split_frame_segments(points):
    """Splits a line where it runs along the data frame or crosses the
    antimeridian; keeps runs of 2+ points."""
    runs, run = [], [points[0]] if points else []
    for p, q in zip(points, points[1:]):
        if on_frame(p, q):
            if len(run) >= 2:
                runs.append(run)
            run = [q]
        else:
            run.append(q)
    if len(run) >= 2:
        runs.append(run)
    return [piece for r in runs for piece in split_line_at_antimeridian(r)]


def wgs84():
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    srs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    return srs


def create_layer(path, geom_type, fields):
    driver = ogr.GetDriverByName("ESRI Shapefile")
    if os.path.exists(path):
        driver.DeleteDataSource(path)
    ds = driver.CreateDataSource(path)
    layer = ds.CreateLayer(os.path.splitext(os.path.basename(path))[0], wgs84(), geom_type)
    for name, width in fields:
        field = ogr.FieldDefn(name, ogr.OFTString if width else ogr.OFTInteger)
        if width:
            field.SetWidth(width)
        layer.CreateField(field)
    return ds, layer


def add_feature(layer, geometry, values):
    feature = ogr.Feature(layer.GetLayerDefn())
    for k, v in values.items():
        if v is not None:
            feature.SetField(k, v)
    feature.SetGeometry(geometry)
    layer.CreateFeature(feature)


def line_geometry(points):
    g = ogr.Geometry(ogr.wkbLineString)
    for x, y in points:
        g.AddPoint_2D(x, y)
    return g


def polygon_geometry(rings):
    g = ogr.Geometry(ogr.wkbPolygon)
    for ring in rings:
        r = ogr.Geometry(ogr.wkbLinearRing)
        for x, y in ring:
            r.AddPoint_2D(x, y)
        r.CloseRings()
        g.AddGeometry(r)
    return g


def write_lines(path, lines, kind):
    ds, layer = create_layer(path, ogr.wkbLineString, [("featurecla", 32), ("scalerank", 0)])
    for line in lines:
        add_feature(layer, line_geometry(line), {"featurecla": kind, "scalerank": 0})
    ds = None


def write_polygons(path, polygons, kind):
    ds, layer = create_layer(path, ogr.wkbPolygon, [("featurecla", 32), ("scalerank", 0)])
    for rings in polygons:
        add_feature(layer, polygon_geometry(rings), {"featurecla": kind, "scalerank": 0})
    ds = None


def shared_arc_lines(topo, object_name, arc_filter=None):
    """Lines of the arcs that separate two different geometries of an object."""
    lines = []
    for index, owners in sorted(topo.arc_uses(object_name).items()):
        if len(owners) >= 2 and (arc_filter is None or arc_filter(index)):
            lines.extend(split_frame_segments(topo.arcs[index]))
    return lines


def outline_lines(topo, object_name):
    """Lines of the arcs used once: the outline of the object's union."""
    lines = []
    for index, owners in sorted(topo.arc_uses(object_name).items()):
        if len(owners) == 1:
            lines.extend(split_frame_segments(topo.arcs[index]))
    return lines


def land_polygons(topo):
    polygons = []
    for geometry in topo.objects["land"]["geometries"]:
        polygons.extend(topo.polygons(geometry))
    return polygons


def polygons_of(geometry):
    """The polygons (lists of rings) inside any geometry, collections included."""
    kind = ogr.GT_Flatten(geometry.GetGeometryType())
    if kind == ogr.wkbPolygon:
        rings = []
        for r in range(geometry.GetGeometryCount()):
            ring = geometry.GetGeometryRef(r)
            rings.append([(ring.GetX(k), ring.GetY(k)) for k in range(ring.GetPointCount())])
        return [rings]
    out = []
    if kind in (ogr.wkbMultiPolygon, ogr.wkbGeometryCollection):
        for i in range(geometry.GetGeometryCount()):
            out.extend(polygons_of(geometry.GetGeometryRef(i)))
    return out


def ocean_polygons(land):
    """The world box minus the land. Simplified arcs can make rings touch or
    cross, so the land is repaired first."""
    world = polygon_geometry([[(-180, -90), (180, -90), (180, 90), (-180, 90), (-180, -90)]])
    union = ogr.Geometry(ogr.wkbMultiPolygon)
    for rings in land:
        union.AddGeometry(polygon_geometry(rings))
    if not union.IsValid():
        union = union.Buffer(0)
    return polygons_of(world.Difference(union))


def lines_of(geometry):
    """The lines (lists of points) inside any geometry, collections included."""
    kind = ogr.GT_Flatten(geometry.GetGeometryType())
    if kind == ogr.wkbLineString:
        return [[(geometry.GetX(k), geometry.GetY(k)) for k in range(geometry.GetPointCount())]]
    out = []
    if kind in (ogr.wkbMultiLineString, ogr.wkbGeometryCollection):
        for i in range(geometry.GetGeometryCount()):
            out.extend(lines_of(geometry.GetGeometryRef(i)))
    return out


class Near:
    """Geometries with their envelopes, to find those near another one."""

    def __init__(self, geometries):
        self.items = [(g, g.GetEnvelope()) for g in geometries]

    def __call__(self, geometry, margin=0.0):
        x0, x1, y0, y1 = geometry.GetEnvelope()
        return [g for g, (a0, a1, b0, b1) in self.items
                if a0 <= x1 + margin and a1 >= x0 - margin and b0 <= y1 + margin and b1 >= y0 - margin]


def valid(geometry):
    """The geometry, repaired when simplification made a ring touch or cross
    itself."""
    return geometry if geometry.IsValid() else geometry.MakeValid()


def lake_polygons(res, land):
    """The GSHHG lakes of one scale with their islands as holes, simplified;
    a lake whose inside is not land here (the Caspian Sea, which the land
    layer leaves to the ocean) is left out."""
    letter, min_area, tolerance = LAKES[res]
    rings = gshhg.shore_rings(letter, min_area, (2, 3))
    shores = [polygon_geometry([ring]) for ring in rings[2]]
    near_shore = Near(shores)
    islands = {id(g): [] for g in shores}
    for island in rings[3]:
        point = ogr.Geometry(ogr.wkbPoint)
        point.AddPoint_2D(*island[0])
        for shore in near_shore(point):
            if shore.Contains(point):
                islands[id(shore)].append(island)
                break
    near_land = Near([valid(polygon_geometry(rings)) for rings in land])
    lakes = []
    for ring, shore in zip(rings[2], shores):
        outer = simplify(ring, tolerance)
        if len(set(outer)) < 3:
            continue
        holes = [h for h in (simplify(h, tolerance) for h in islands[id(shore)]) if len(set(h)) >= 3]
        lake = valid(polygon_geometry([outer] + holes))
        inside = lake.PointOnSurface()
        if inside is None or not any(g.Contains(inside) for g in near_land(inside)):
            continue
        lakes.extend(polygons_of(lake))
    return lakes


def cut_by(lines, polygons):
    """The parts of the lines outside the polygons."""
    near = Near([polygon_geometry(rings) for rings in polygons])
    out = []
    for line in lines:
        geometry = line_geometry(line)
        for polygon in near(geometry):
            geometry = geometry.Difference(polygon)
        out.extend(piece for piece in lines_of(geometry) if len(piece) >= 2)
    return out


def foreign_state_lines(countries, tolerance):
    """The WDBII state and province lines on the land of the countries other
    than the United States: the US lines come from us-atlas, and WDBII's own
    would double them (over bays and rivers too, where no country is)."""
    us, others = [], []
    for geometry in countries.objects["countries"]["geometries"]:
        into = us if str(geometry.get("id", "")) == UNITED_STATES else others
        into.extend(valid(polygon_geometry(rings)) for rings in countries.polygons(geometry))
    near_us, near_other = Near(us), Near(others)
    lines = [simplify(line, tolerance)
             for line in gshhg.state_lines(STATE_LINES_RESOLUTION, REPEATED_LINE_DISTANCE)]
    out = []
    for line in lines:
        geometry = line_geometry(line)
        for country in near_other(geometry):
            for piece in lines_of(geometry.Intersection(country)):
                if len(piece) < 2:
                    continue
                g = line_geometry(piece)
                if g.Length() < BORDER_STUB and any(g.Distance(u) < 1e-9 for u in near_us(g, BORDER_STUB)):
                    continue
                out.append(piece)
    return out


def write_natural_earth(out_dir, res, world_dir, us_states, tolerance):
    folder = os.path.join(out_dir, f"natural_earth_{res}")
    os.makedirs(folder, exist_ok=True)
    countries = Topology(os.path.join(world_dir, f"countries-{res}.json"), tolerance)
    land_topo = Topology(os.path.join(world_dir, f"land-{res}.json"), tolerance)

    land = land_polygons(land_topo)
    write_polygons(os.path.join(folder, f"ne_{res}_land.shp"), land, "Land")
    write_polygons(os.path.join(folder, f"ne_{res}_ocean.shp"), ocean_polygons(land), "Ocean")
    write_lines(os.path.join(folder, f"ne_{res}_coastline.shp"), outline_lines(land_topo, "land"), "Coastline")
    write_lines(os.path.join(folder, f"ne_{res}_admin_0_boundary_lines_land.shp"),
                shared_arc_lines(countries, "countries"), "International boundary (verify)")
    lakes = lake_polygons(res, land)
    write_polygons(os.path.join(folder, f"ne_{res}_lakes.shp"), lakes, "Lake")
    state_lines = shared_arc_lines(us_states, "states")
    if res == "110m":
        state_lines = [s for s in (simplify(line, 0.05) for line in state_lines) if len(s) >= 2]
    else:
        state_lines += foreign_state_lines(countries, tolerance)
    state_lines = cut_by(state_lines, lakes)
    write_lines(os.path.join(folder, f"ne_{res}_admin_1_states_provinces_lines.shp"), state_lines,
                "Adm-1 boundary")
    return countries


def multipolygon_geometry(polygons):
    g = ogr.Geometry(ogr.wkbMultiPolygon)
    for rings in polygons:
        g.AddGeometry(polygon_geometry(rings))
    return g


def write_countries(out_dir, countries):
    """One record per country, as in Natural Earth: all its polygons (those
    cut at the antimeridian included) are the parts of one shape. The names
    are the package's own (Natural Earth's: "France", "Germany"); the formal
    name from iso-codes ("French Republic") goes to FORMAL_EN, as Natural
    Earth keeps it there, so that it stays searchable without becoming the
    country's label."""
    with open(ISO_3166) as f:
        iso = {c["numeric"]: c for c in json.load(f)["3166-1"]}
    path = os.path.join(out_dir, "natural_earth_110m", "ne_110m_admin_0_countries.shp")
    ds, layer = create_layer(path, ogr.wkbMultiPolygon, [("ADMIN", 64), ("NAME", 64), ("NAME_LONG", 64),
                                                        ("FORMAL_EN", 64), ("ISO_A2", 4), ("ISO_A3", 4),
                                                        ("ADM0_A3", 4)])
    for geometry in countries.objects["countries"]["geometries"]:
        code = iso.get(str(geometry.get("id", "")).zfill(3))
        name = geometry.get("properties", {}).get("name")
        values = {
            "ADMIN": name,
            "NAME": name,
            "NAME_LONG": name,
            "FORMAL_EN": code.get("official_name", code["name"]) if code else None,
            "ISO_A2": code["alpha_2"] if code else "-99",
            "ISO_A3": code["alpha_3"] if code else "-99",
            "ADM0_A3": code["alpha_3"] if code else None,
        }
        polygons = countries.polygons(geometry)
        if polygons:
            add_feature(layer, multipolygon_geometry(polygons), values)
    ds = None


def write_counties(out_dir, us_dir):
    folder = os.path.join(out_dir, "us_counties_5m")
    os.makedirs(folder, exist_ok=True)
    counties = Topology(os.path.join(us_dir, "counties-10m.json"))
    ds, layer = create_layer(os.path.join(folder, "cb_2023_us_county_5m.shp"), ogr.wkbPolygon,
                             [("GEOID", 8), ("NAME", 64)])
    for geometry in counties.objects["counties"]["geometries"]:
        values = {"GEOID": str(geometry.get("id", "")), "NAME": geometry.get("properties", {}).get("name")}
        for rings in counties.polygons(geometry):
            add_feature(layer, polygon_geometry(rings), values)
    ds = None


def write_gshhg_license(out_dir):
    """GSHHG's terms as Debian ships them, with the texts they name."""
    parts = [GSHHG_LICENSE_HEAD]
    for path in (GSHHG_COPYRIGHT, "/usr/share/common-licenses/LGPL-3", "/usr/share/common-licenses/GPL-3"):
        with open(path) as f:
            parts.append(f"==> {os.path.basename(path)} <==\n\n{f.read()}")
    with open(os.path.join(out_dir, "LICENSE.gshhg"), "w") as f:
        f.write("\n".join(parts))


def main():
    out_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "assets/basemap")
    with tempfile.TemporaryDirectory() as work:
        world_dir = fetch_package(WORLD_ATLAS, work)
        us_dir = fetch_package(US_ATLAS, work)
        us_states = Topology(os.path.join(us_dir, "states-10m.json"))
        write_natural_earth(out_dir, "10m", world_dir, us_states, SIMPLIFY_10M)
        countries_110m = write_natural_earth(out_dir, "110m", world_dir, us_states, 0.0)
        write_countries(out_dir, countries_110m)
        write_counties(out_dir, us_dir)
        for name in ("world-atlas", "us-atlas"):
            shutil.copy(os.path.join(work, name, "package", "LICENSE"),
                        os.path.join(out_dir, f"LICENSE.{name}"))
    write_gshhg_license(out_dir)
    # Keep only the files the readers use.
    for root, _, files in os.walk(out_dir):
        for name in files:
            if name.endswith(".cpg"):
                os.remove(os.path.join(root, name))


if __name__ == "__main__":
    main()
