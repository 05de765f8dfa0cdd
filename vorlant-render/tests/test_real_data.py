"""Real model fields through the contour engine, the fills and the overlays,
compared with independent tools.

- Filled bands and isolines against contourpy (`serial`): band areas per bin
  with `quad_as_tri=True` (contourpy splits each quad into four triangles
  around its mean point, as the engine does) and isoline lengths per level
  with quads kept whole (marching squares with the saddle resolved by the
  middle value, as the engine does). Fields: a North American crop of the
  sea-level pressure of Debian's python-grib-doc GFS example, and the same
  field interpolated with scipy onto an HRRR-size Lambert grid written with
  ecCodes at test time (make_hrrr_field.py). Both go through the field
  extraction and the renderer's Lambert projection (real_data_tool); the
  projected points it writes are what contourpy gets, so both tools contour
  one grid. Levels are chosen off the stored values.
- The inverse raster's pixel-centre latitudes and longitudes against pyproj's
  inverse projections.
- The map's own contour lines of a cone whose rings pass through grid points
  against contourpy's lines: closed rings of the same length.
- High and low centres against scipy.ndimage maximum and minimum filters,
  and on a grid too small to smooth against scipy.ndimage's labelling of the
  parts of the field each level closes round.
- A rotated grid (python-grib-doc rotated_ll.grib1 converted to GRIB2 with
  grib_set) drawn where its projected cells lie, its corners placed as
  pyproj places ecCodes' corner coordinates.
"""

import os
import subprocess

import numpy as np
import pyproj
import pytest

TOOL = os.environ.get("VORLANT_RENDER_REAL_DATA_TOOL")
POINTS = os.environ.get("VORLANT_RENDER_PROJECT_POINTS")
FIXTURES = os.environ.get("VORLANT_RENDER_FIXTURE_DIR")
HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = "/usr/share/doc/python-grib-doc/examples"
GFS = f"{EXAMPLES}/gfs.t12z.pgrbf120.2p5deg.grib2"
R = 6370000.0

pytestmark = pytest.mark.skipif(not TOOL, reason="VORLANT_RENDER_REAL_DATA_TOOL is set by CTest")


def run(*args):
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, check=True).stdout


def read_grid(path):
    nx, ny = (int(v) for v in np.fromfile(path, dtype=np.uint64, count=2))
    a = np.fromfile(path, dtype=np.float64, offset=16).reshape(5, ny, nx)
    return nx, ny, a[0], a[1], a[2], a[3], a[4]


@pytest.fixture(scope="module")
def hrrr_grib(tmp_path_factory):
    import importlib.util

    spec = importlib.util.spec_from_file_location("make_hrrr_field", os.path.join(HERE, "make_hrrr_field.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    out = os.path.join(FIXTURES or str(tmp_path_factory.mktemp("hrrr")), "hrrr_mslp.grib2")
    module.main(out)
    return out


@pytest.fixture(scope="module")
def grids(tmp_path_factory, hrrr_grib):
    d = tmp_path_factory.mktemp("grids")
    out = {}
    run("grid", GFS, "mslp", d / "na.bin", -140, -55, 15, 65)
    out["gfs-north-america"] = str(d / "na.bin")
    run("grid", hrrr_grib, "mslp", d / "hrrr.bin")
    out["hrrr-size"] = str(d / "hrrr.bin")
    return out


def levels_for(z, count):
    """Levels spread over the field, each nudged off every stored value."""
    lv = np.quantile(z, np.linspace(0.05, 0.95, count))
    lv = np.round(lv / 100.0) * 100.0 + 13.37
    lv = np.unique(lv)
    assert not np.isin(lv, z).any()
    return lv.tolist()


def ring_area(p):
    x, y = p[:, 0], p[:, 1]
    return 0.5 * np.sum(x * np.roll(y, -1) - np.roll(x, -1) * y)


def filled_area(gen, lo, hi):
    points, offsets = gen.filled(lo, hi)
    total = 0.0
    for p, o in zip(points, offsets):
        total += abs(sum(ring_area(p[a:b]) for a, b in zip(o[:-1], o[1:])))
    return total


@pytest.mark.parametrize("name", ["gfs-north-america", "hrrr-size"])
def test_bands_and_isolines_equal_contourpy(grids, name):
    import contourpy

    path = grids[name]
    nx, ny, x, y, z, _, _ = read_grid(path)
    if name == "hrrr-size":
        assert (nx, ny) == (1799, 1059)
    levels = levels_for(z, 9)

    out = run("bands", path, *map(repr, levels)).splitlines()
    cells, _, worst = out[0].split()[1:4]
    assert int(cells) == (nx - 1) * (ny - 1)
    # Extend Both: the polygons of every cell cover exactly that cell.
    assert float(worst) <= 1e-9
    ours = [float(line.split()[2]) for line in out[1:]]
    assert len(ours) == len(levels) + 1

    gen = contourpy.contour_generator(x, y, z, name="serial", quad_as_tri=True, fill_type="OuterOffset")
    bounds = [min(z.min(), levels[0]) - 1.0] + levels + [max(z.max(), levels[-1]) + 1.0]
    nonempty = 0
    for k, (lo, hi) in enumerate(zip(bounds[:-1], bounds[1:])):
        theirs = filled_area(gen, lo, hi)
        assert ours[k] == pytest.approx(theirs, rel=1e-6, abs=1e-3), f"bin {k} [{lo}, {hi})"
        nonempty += theirs > 0
    assert nonempty >= 6

    lines = contourpy.contour_generator(x, y, z, name="serial", quad_as_tri=False, line_type="Separate")
    out = run("lines", path, *map(repr, levels)).splitlines()
    for line, level in zip(out, levels):
        ours_len = float(line.split()[2])
        theirs_len = sum(np.sum(np.hypot(np.diff(p[:, 0]), np.diff(p[:, 1]))) for p in lines.lines(level))
        assert ours_len == pytest.approx(theirs_len, rel=1e-6, abs=1e-6), f"level {level}"
        assert theirs_len > 0


def write_grid(path, x, y, z):
    ny, nx = z.shape
    with open(path, "wb") as f:
        np.array([nx, ny], dtype=np.uint64).tofile(f)
        for a in (x, y, z, np.zeros_like(z), np.zeros_like(z)):
            np.asarray(a, dtype=np.float64).tofile(f)


def stroke_rings(strokes):
    """Total length and, when every end point joins exactly two strokes, the
    number of closed rings (None when a line is open or broken). Strokes of
    length 0 are dots on a line and are left out."""
    ends = {}
    edges = []
    for x0, y0, x1, y1 in strokes:
        if np.hypot(x1 - x0, y1 - y0) < 1e-9:
            continue
        a, b = (round(x0, 6), round(y0, 6)), (round(x1, 6), round(y1, 6))
        ends.setdefault(a, []).append(b)
        ends.setdefault(b, []).append(a)
        edges.append(np.hypot(x1 - x0, y1 - y0))
    if any(len(v) != 2 for v in ends.values()):
        return sum(edges), None
    rings, seen = 0, set()
    for start in ends:
        if start in seen:
            continue
        rings += 1
        stack = [start]
        while stack:
            p = stack.pop()
            if p not in seen:
                seen.add(p)
                stack.extend(ends[p])
    return sum(edges), rings


def test_map_contour_rings_through_grid_points_equal_contourpy(tmp_path):
    """The map's own cell-local contour lines of a cone whose rings pass
    exactly through grid points (levels 5, 10, 13: (3, 4), (6, 8), (5, 12) from
    the tip) are closed rings of contourpy's length; 7.5 touches no grid
    point. Both contour the same pixel positions of the grid points."""
    import contourpy

    n, c, fw, fh = 41, 20, 401, 401
    j, i = np.mgrid[0:n, 0:n].astype(np.float64)
    z = np.sqrt((i - c) ** 2 + (j - c) ** 2)
    px = i / (n - 1) * (fw - 1)
    py = (1.0 - j / (n - 1)) * (fh - 1)
    write_grid(tmp_path / "cone.bin", px, py, z)
    levels = [5.0, 10.0, 13.0, 7.5]
    assert all((z == lv).sum() >= 8 for lv in levels[:3])
    out = run("strokes", tmp_path / "cone.bin", fw, fh, *map(repr, levels)).splitlines()
    strokes = {}
    for line in out:
        f = line.split()
        if f[0] == "level":
            current = strokes.setdefault(float(f[1]), [])
        else:
            current.append(tuple(map(float, f)))
    gen = contourpy.contour_generator(px, py, z, name="serial", quad_as_tri=False, line_type="Separate")
    for level in levels:
        theirs = gen.lines(level)
        assert len(theirs) == 1 and np.allclose(theirs[0][0], theirs[0][-1]), level
        theirs_len = float(np.sum(np.hypot(np.diff(theirs[0][:, 0]), np.diff(theirs[0][:, 1]))))
        ours_len, rings = stroke_rings(strokes[level])
        assert rings == 1, f"level {level}: not one closed ring"
        assert ours_len == pytest.approx(theirs_len, rel=1e-9), f"level {level}"


def test_bucketed_and_full_contour_walks_draw_identical_canvases():
    # The global field in grid space and the North American crop projected.
    identical, labels = run("walks", GFS).split()[1::2]
    assert identical == "2"
    assert int(labels) > 0


def select_markers(cands, maxima, fw, fh):
    """The renderer's thinning, transliterated: strength order (by the
    second value of each candidate), 2 or 3 markers, minimum distance."""
    cands = sorted(cands, key=lambda c: -c[1] if maxima else c[1])
    limit = 3 if round(fw * fh / 450000) >= 3 else 2
    dmin = min(max(0.24 * min(fw, fh), 170), 280)
    kept = []
    for c in cands:
        if len(kept) < limit and all(np.hypot(c[2] - k[2], c[3] - k[3]) >= dmin for k in kept):
            kept.append(c)
    return kept


def scipy_markers(raw, fw, fh, wraps=False):
    """The markers scipy's filters find on `raw` (south first, hPa) drawn
    over an fw x fh frame at (18, 64): ("H" or "L", (printed value, smoothed
    value, x, y, raw value at the point)). With `wraps` the rows go round the
    globe: every filter wraps along them and no column is an edge."""
    from scipy import ndimage

    ny, nx = raw.shape
    mode = ("nearest", "wrap") if wraps else "nearest"
    s = raw.copy()
    for _ in range(3):
        m = ndimage.uniform_filter(s, size=11, mode=mode)
        if wraps:
            s[5:ny - 5] = m[5:ny - 5]
        else:
            s[5:ny - 5, 5:nx - 5] = m[5:ny - 5, 5:nx - 5]
    rw = min(max(ny // 10, 10), 30)
    mg = max(ny // 15, 8)
    hi_win = ndimage.maximum_filter(s, size=2 * rw + 1, mode=mode)
    lo_win = ndimage.minimum_filter(s, size=2 * rw + 1, mode=mode)
    hi_raw = ndimage.maximum_filter(raw, size=11, mode=mode)
    lo_raw = ndimage.minimum_filter(raw, size=11, mode=mode)
    srt = np.sort(raw.ravel())
    n = srt.size
    low, high = srt[n // 5], srt[90 * n // 100]
    columns = range(nx) if wraps else range(mg, nx - mg)

    def candidates(maxima):
        out = []
        for j in range(mg, ny - mg):
            for i in columns:
                ok = s[j, i] >= hi_win[j, i] and raw[j, i] > high if maxima else s[j, i] <= lo_win[j, i] and raw[j, i] < low
                if ok:
                    x = int(i / (nx - 1) * (fw - 1)) + 18
                    y = int((1.0 - j / (ny - 1)) * (fh - 1)) + 64
                    out.append((hi_raw[j, i] if maxima else lo_raw[j, i], s[j, i], x, y, raw[j, i]))
        return out

    return [("H", c) for c in select_markers(candidates(True), True, fw, fh)] + \
        [("L", c) for c in select_markers(candidates(False), False, fw, fh)]


def tool_markers(*args):
    got = []
    for line in run("extrema", GFS, *args).splitlines():
        f = line.split()
        if f[0] in "HL":
            got.append((f[0], (float(f[3]), float(f[4]), int(f[1]), int(f[2]))))
    return got


def assert_same_markers(got, want):
    assert [(k, c[2], c[3]) for k, c in got] == [(k, c[2], c[3]) for k, c in want]
    for (_, g), (_, w) in zip(got, want):
        assert g[0] == w[0]
        assert g[1] == pytest.approx(w[1], abs=1e-9)


def test_highs_and_lows_are_those_of_scipy_filters(tmp_path):
    """The detection (smoothing, window extremes, thresholds) is scipy's; the
    thinning (strength order, 2 or 3 markers, minimum distance) is the
    renderer's rule, transliterated. The value a marker prints is the raw
    field's extreme within 5 points of it (scipy's 11-point window): before,
    it was the raw value at the smoothed extreme, off the high's own rings
    where the field peaks sharply."""
    fw, fh = 1064, 750
    run("grid", GFS, "mslp", tmp_path / "g.bin")
    _, _, _, _, z, _, _ = read_grid(tmp_path / "g.bin")
    raw = z[::-1] / 100.0  # south first, hPa, as the tool draws it
    want = scipy_markers(raw, fw, fh)
    assert len(want) >= 2
    assert_same_markers(tool_markers(fw, fh), want)
    # This hour has markers whose raw value at the smoothed peak is not the
    # extreme they stand for.
    assert any(c[0] != c[4] for _, c in want)


def test_highs_and_lows_of_rows_round_the_globe_are_found_at_their_seam(tmp_path):
    """A grid whose rows go round the globe has no side edges: scipy's
    filters wrapping along the rows are the oracle, with the globe's columns
    turned so that the grid's seam falls on each high and low it finds
    (the seam at 180 degrees of the global map and of every map across the
    date line). Before, the search clipped its smoothing and windows at the
    first and last columns and left the 8 columns next to them unsearched: a
    35 hPa low at 45 S 170 E on a map centred there had no marker."""
    fw, fh = 1064, 750
    run("grid", GFS, "mslp", tmp_path / "g.bin")
    nx, _, _, _, z, _, _ = read_grid(tmp_path / "g.bin")
    raw = z[::-1] / 100.0
    found = scipy_markers(raw, fw, fh, wraps=True)
    # A marker's column on the unturned grid, from its pixel.
    columns = sorted({round((c[2] - 18) / (fw - 1) * (nx - 1)) for _, c in found})
    assert len(columns) >= 3
    seen_at_seam = 0
    for shift in [0] + columns + [(c - 3) % nx for c in columns]:
        turned = np.roll(raw, -shift, axis=1)  # column `shift` first
        want = scipy_markers(turned, fw, fh, wraps=True)
        got = tool_markers(fw, fh, "round", shift)
        assert_same_markers(got, want)
        seen_at_seam += sum(1 for _, c in want if c[2] - 18 < 8 / (nx - 1) * (fw - 1))
    # The table puts markers within the 8 columns the search once left out.
    assert seen_at_seam >= len(columns)


def test_small_grids_mark_the_highs_and_lows_their_lines_close_round():
    """A field of fewer than 20 rows is too small to smooth: its highs and
    lows are the points above (below) their eight neighbours around which a
    level closes a line. The oracle labels scipy's connected parts of the
    field at or above each level (below it, for lows) and keeps those that
    do not reach the grid's edge. Before, such a grid got no marker at all:
    the CONUS box of the 2.5-degree example (24 x 11 points) lost its closed
    1008.9 hPa low."""
    from scipy import ndimage

    fw, fh = 1064, 750
    box = (-125, -66, 24, 50)
    levels = [950 + 4 * k for k in range(30)]
    import eccodes as ec

    with open(GFS, "rb") as f:
        while (h := ec.codes_grib_new_from_file(f)) is not None:
            if ec.codes_get(h, "shortName") == "prmsl":
                shape = (ec.codes_get(h, "Nj"), ec.codes_get(h, "Ni"))
                lat = ec.codes_get_array(h, "latitudes").reshape(shape)
                lon = ec.codes_get_array(h, "longitudes").reshape(shape)
                z = ec.codes_get_values(h).reshape(shape)
            ec.codes_release(h)
    lon = np.where(lon > 180, lon - 360, lon)
    rows = [j for j in range(z.shape[0]) if box[2] <= lat[j, 0] <= box[3]]
    cols = [i for i in range(z.shape[1]) if box[0] <= lon[0, i] <= box[1]]
    order = np.argsort(lon[0, cols])
    raw = (z[np.ix_(rows, cols)][:, order] / 100.0)
    if lat[rows[0], 0] > lat[rows[-1], 0]:
        raw = raw[::-1]  # south first, as the tool draws it
    ny, nx = raw.shape
    assert ny < 20

    def closed(point, maxima):
        j, i = point
        for level in levels:
            part = raw >= level if maxima else raw < level
            if not part[j, i]:
                continue
            labels, _ = ndimage.label(part)  # four neighbours
            mine = labels == labels[j, i]
            if not (mine[0].any() or mine[-1].any() or mine[:, 0].any() or mine[:, -1].any()):
                return True
        return False

    def candidates(maxima):
        out = []
        for j in range(1, ny - 1):
            for i in range(1, nx - 1):
                v = raw[j, i]
                around = [(raw[b, a], b * nx + a) for b in (j - 1, j, j + 1) for a in (i - 1, i, i + 1) if (a, b) != (i, j)]
                k = j * nx + i
                if maxima:
                    top = all(w < v or (w == v and q > k) for w, q in around)
                else:
                    top = all(w > v or (w == v and q > k) for w, q in around)
                if top and closed((j, i), maxima):
                    out.append((v, v, int(i / (nx - 1) * (fw - 1)) + 18, int((1.0 - j / (ny - 1)) * (fh - 1)) + 64))
        return out

    want = [("H", c) for c in select_markers(candidates(True), True, fw, fh)] + \
        [("L", c) for c in select_markers(candidates(False), False, fw, fh)]
    got = []
    for line in run("extrema", GFS, fw, fh, *box).splitlines():
        f = line.split()
        if f[0] in "HL":
            got.append((f[0], (float(f[3]), float(f[4]), int(f[1]), int(f[2]))))
    assert any(k == "L" and round(c[0], 1) == 1008.9 for k, c in want)
    assert [(k, c[2], c[3]) for k, c in got] == [(k, c[2], c[3]) for k, c in want]
    for (_, g), (_, w) in zip(got, want):
        assert g[0] == pytest.approx(w[0], abs=1e-3)  # the map's fields are 32-bit floats


def test_rotated_grid_is_drawn_where_its_cells_lie(tmp_path):
    import eccodes as ec

    grib2 = tmp_path / "rotated.grib2"
    subprocess.run(["grib_set", "-s", "edition=2", f"{EXAMPLES}/rotated_ll.grib1", str(grib2)], check=True)
    out = run("rotated", grib2).splitlines()
    f = dict(zip(out[0].split()[::2], map(int, out[0].split()[1::2])))
    assert f["lattice"] == 0  # rows of one latitude? no: the grid is rotated
    assert f["identical"] == 1  # so the fill took the projected triangles
    assert f["painted"] > 50000
    # Read as a regular lattice the same field lands elsewhere: more than a
    # tenth of its pixels miss the grid's true footprint.
    assert f["overlap"] < 0.9 * f["painted"]

    with open(grib2, "rb") as fh:
        h = ec.codes_grib_new_from_file(fh)
        ni, nj = ec.codes_get(h, "Ni"), ec.codes_get(h, "Nj")
        lat = ec.codes_get_array(h, "latitudes").reshape(nj, ni)
        lon = ec.codes_get_array(h, "longitudes").reshape(nj, ni)
        ec.codes_release(h)
    corners = [[float(v) for v in line.split()[1:]] for line in out[1:5]]
    xmin, xmax, ymin, ymax = (float(v) for v in out[5].split()[1:])
    lcc = pyproj.Proj(f"+proj=lcc +lat_1=38.5 +lat_2=38.5 +lat_0=38.5 +lon_0=262.5 +R={R:g}")
    # The extraction puts the northernmost row first; ecCodes stores the
    # southern row first (scanning 0x40).
    for (clat, clon, px, py), (j, i) in zip(corners, [(nj - 1, 0), (nj - 1, ni - 1), (0, 0), (0, ni - 1)]):
        assert clat == pytest.approx(lat[j, i], abs=1e-4)
        assert clon == pytest.approx(lon[j, i] - 360 * (lon[j, i] > 180), abs=1e-4)
        x, y = lcc(lon[j, i], lat[j, i])
        assert px == pytest.approx((x - xmin) / (xmax - xmin) * 399, abs=0.05)
        assert py == pytest.approx((1 - (y - ymin) / (ymax - ymin)) * 299, abs=0.05)


def inverse(args, x, y):
    text = "".join(f"{a!r} {b!r}\n" for a, b in zip(x.tolist(), y.tolist()))
    out = subprocess.run([POINTS, "--inverse", *map(str, args)], input=text, capture_output=True, text=True,
                         check=True).stdout
    ll = np.array([[float(v) for v in line.split()] for line in out.splitlines()])
    return ll[:, 0], ll[:, 1]


def pixel_centres(definition, box, w=64, h=48):
    """Projected x and y of every pixel centre of a w × h frame over the
    projected rectangle of a latitude/longitude box, as the inverse raster
    steps them."""
    t = pyproj.Transformer.from_crs(f"+proj=longlat +R={R:g}", f"{definition} +R={R:g}", always_xy=True)
    west, east, south, north = box
    lons, lats = np.meshgrid(np.linspace(west, east, 9), np.linspace(south, north, 9))
    px, py = t.transform(lons.ravel(), lats.ravel())
    xmin, xmax, ymin, ymax = np.min(px), np.max(px), np.min(py), np.max(py)
    c, r = np.meshgrid(np.arange(w), np.arange(h))
    return (xmin + (xmax - xmin) * (c.ravel() + 0.5) / (w - 1), ymax - (ymax - ymin) * (r.ravel() + 0.5) / (h - 1))


CASES = [
    # name, tool arguments, PROJ definition, latitude/longitude box inside the projection's domain
    ("lambert", ["lambert", 38.5, 38.5, 262.5, 38.5], "+proj=lcc +lat_1=38.5 +lat_2=38.5 +lat_0=38.5 +lon_0=262.5",
     (-130, -60, 20, 55)),
    ("albers", ["albers", 29.5, 45.5, -96, 23], "+proj=aea +lat_1=29.5 +lat_2=45.5 +lat_0=23 +lon_0=-96",
     (-125, -65, 22, 52)),
    ("mercator", ["mercator", 20, -100], "+proj=merc +lat_ts=20 +lon_0=-100", (-170, -30, -60, 70)),
]


@pytest.mark.skipif(not POINTS, reason="VORLANT_RENDER_PROJECT_POINTS is set by CTest")
@pytest.mark.parametrize("name,args,definition,box", CASES, ids=[c[0] for c in CASES])
def test_inverse_raster_latlon_equals_pyproj(name, args, definition, box):
    x, y = pixel_centres(definition, box)
    lat, lon = inverse(args, x, y)
    t = pyproj.Transformer.from_crs(f"{definition} +R={R:g}", f"+proj=longlat +R={R:g}", always_xy=True)
    plon, plat = t.transform(x, y)
    assert np.all(np.isfinite(lat))
    assert np.max(np.abs(lat - plat)) <= 1e-7
    dlon = (lon - plon + 180.0) % 360.0 - 180.0
    assert np.max(np.abs(dlon)) <= 1e-7


@pytest.mark.skipif(not POINTS, reason="VORLANT_RENDER_PROJECT_POINTS is set by CTest")
def test_inverse_raster_robinson_as_in_the_projection_tests():
    """Robinson's table is read along the spline PROJ reads it along (see
    test_projection_vs_proj.py): the inverse's latitudes and longitudes are
    PROJ's within 2e-4 degrees (the table's 4-digit rows, which PROJ's
    coefficients round, leave a few metres); projected forward by this
    system they land on the pixel they came from."""
    definition = "+proj=robin +lon_0=10"
    x, y = pixel_centres(definition, (-170, 170, -80, 80))
    lat, lon = inverse(["robinson", 10], x, y)
    ok = np.isfinite(lat)
    assert ok.mean() > 0.7
    t = pyproj.Transformer.from_crs(f"{definition} +R={R:g}", f"+proj=longlat +R={R:g}", always_xy=True)
    plon, plat = t.transform(x[ok], y[ok])
    assert np.max(np.abs(lat[ok] - plat)) <= 2e-4
    assert np.max(np.abs((lon[ok] - plon + 180.0) % 360.0 - 180.0)) <= 2e-4
    text = "".join(f"{a!r} {b!r}\n" for a, b in zip(lat[ok].tolist(), lon[ok].tolist()))
    out = subprocess.run([POINTS, "robinson", "10"], input=text, capture_output=True, text=True, check=True).stdout
    back = np.array([[float(v) for v in line.split()] for line in out.splitlines()])
    assert np.max(np.abs(back[:, 0] - x[ok])) < 1e-3
    assert np.max(np.abs(back[:, 1] - y[ok])) < 1e-3
