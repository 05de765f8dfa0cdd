"""Lake shores and state and province lines of GSHHG, read through GMT.

Debian's gmt-gshhg packages hold GSHHG (shorelines: level 1 land, 2 lake,
3 island in a lake, 4 pond on such an island) and the WDBII lines (level 2
of the borders: state and province lines of the Americas and Australia) in
GMT's binned netCDF form, which only GMT reads. `gmt coast -M` writes them
as text, every line cut at the edges of GMT's bins; this module runs it and
joins the pieces again, into closed rings for shores and into whole lines
for borders.
"""

import collections
import subprocess
import tempfile


def gmt_dump(args):
    """The segments `gmt coast -M ARGS` writes for the whole world: a list of
    (level, points), points as (lon, lat) floats, repeated points dropped."""
    # GMT leaves a gmt.history file in its working directory.
    with tempfile.TemporaryDirectory() as scratch:
        text = subprocess.run(["gmt", "coast", "-Rd", "-M", *args], check=True, capture_output=True, text=True,
                              cwd=scratch).stdout
    segments, points, level = [], None, None
    for line in text.splitlines():
        if line.startswith(">"):
            if points and len(points) >= 2:
                segments.append((level, points))
            words = line.replace(",", " ").split()
            level = int(words[words.index("Level") + 1]) if "Level" in words else None
            points = []
            continue
        fields = line.split()
        if len(fields) < 2:
            continue
        p = (float(fields[0]), float(fields[1]))
        if not points or points[-1] != p:
            points.append(p)
    if points and len(points) >= 2:
        segments.append((level, points))
    return segments


def near_line(point, line, tolerance):
    """Whether the point lies within `tolerance` degrees of the polyline."""
    px, py = point
    for (ax, ay), (bx, by) in zip(line, line[1:]):
        dx, dy = bx - ax, by - ay
        length2 = dx * dx + dy * dy
        t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / length2))
        if (ax + t * dx - px) ** 2 + (ay + t * dy - py) ** 2 <= tolerance * tolerance:
            return True
    return False


def close(p, q, tolerance):
    return abs(p[0] - q[0]) <= tolerance and abs(p[1] - q[1]) <= tolerance


def same_piece(a, b, tolerance):
    """Whether two pieces are one line written twice: GMT writes some lines
    twice, for the bins on both sides of an edge they run along or once each
    way, with points up to about a kilometre apart."""
    if not ((close(a[0], b[0], tolerance) and close(a[-1], b[-1], tolerance)) or
            (close(a[0], b[-1], tolerance) and close(a[-1], b[0], tolerance))):
        return False
    return all(near_line(p, a, tolerance) for p in b) and all(near_line(p, b, tolerance) for p in a)


def distinct_pieces(pieces, tolerance):
    """The pieces without the second copy of a line written twice."""
    cells = collections.defaultdict(list)
    out = []

    def cell(p):
        return (round(p[0] / tolerance / 4), round(p[1] / tolerance / 4))

    for piece in pieces:
        candidates = []
        cx, cy = cell(piece[0])
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                candidates.extend(cells[(cx + dx, cy + dy)])
        if any(same_piece(other, piece, tolerance) for other in candidates):
            continue
        cells[cell(piece[0])].append(piece)
        cells[cell(piece[-1])].append(piece)
        out.append(piece)
    return out


def join_pieces(pieces, repeats_within=None):
    """Joins lines that end where another begins (either way round), as long
    as exactly two pieces meet there: a point where three or more lines meet
    (a corner of three provinces) stays an end. Returns the joined lines;
    a closed one repeats its first point at the end. With `repeats_within`
    (degrees), a piece that repeats another within that distance is
    dropped first."""
    if repeats_within:
        pieces = distinct_pieces(pieces, repeats_within)
    ends = collections.defaultdict(list)
    for i, piece in enumerate(pieces):
        ends[piece[0]].append(i)
        ends[piece[-1]].append(i)
    used = [False] * len(pieces)

    def extend(line):
        while line[-1] != line[0] or len(line) < 3:
            at = ends.get(line[-1], [])
            if len(at) != 2:
                return line
            nxt = [j for j in at if not used[j]]
            if not nxt:
                return line
            j = nxt[0]
            used[j] = True
            piece = pieces[j] if pieces[j][0] == line[-1] else pieces[j][::-1]
            line = line + piece[1:]
        return line

    out = []
    for i, piece in enumerate(pieces):
        if used[i]:
            continue
        used[i] = True
        line = extend(list(piece))
        if line[-1] != line[0]:
            line = extend(line[::-1])
        out.append(line)
    return out


def shore_rings(resolution, min_area_km2, levels):
    """Closed shore rings of the given levels, {level: [ring, ...]}, at GMT's
    resolution letter (c, l, i, h, f), keeping features of at least
    `min_area_km2`. Only lakes proper are read, not the wide stretches of
    rivers GSHHG also keeps at level 2. A shore that crosses the
    antimeridian comes back as two pieces that end on it; each is closed
    along the meridian."""
    pens = [f"-W{level}/0.1p" for level in levels]
    area = f"-A{min_area_km2}/{min(levels)}/{max(levels)}+l"
    segments = gmt_dump([f"-D{resolution}", area, *pens])
    out = {}
    for level in levels:
        pieces = [points for lv, points in segments if lv == level]
        rings = []
        for line in join_pieces(pieces):
            if line[0] != line[-1]:
                if not (abs(line[0][0]) == 180 and line[0][0] == line[-1][0]):
                    raise ValueError(f"a level-{level} shore near {line[0]} does not close")
                line = line + [line[0]]
            if len(set(line)) >= 3:
                rings.append(line)
        out[level] = rings
    return out


def state_lines(resolution, repeats_within):
    """The WDBII state and province lines (border level 2), whole, each
    once: GMT writes some of them twice, up to about a kilometre apart, and
    a piece within `repeats_within` degrees of another is that line again."""
    return join_pieces([points for _, points in gmt_dump([f"-D{resolution}", "-N2/0.1p"])], repeats_within)
