"""Every named domain and a set of free boxes (across 180, round each pole,
long and thin, smaller than a grid cell) through every lane of a render-maps
hour on the 2.5-degree GFS example: each map fills its frame (or is blocked,
naming why), draws no full-width striped block of rows that the field does
not have, and is framed as the direct map of its domain is.

Every map is measured on all four channels inside the frame its report
places in the image. One loopback archive and one request for the named
domains (one hour preparation); the free boxes take one request each, from
the same disk cache."""

import json

import numpy as np
import pytest
from PIL import Image

from conftest import example_as_hour, frame_pixels, run_python, serve_gfs_hour

RENDER = "import sys, vorlant; print(vorlant.render_maps_json(sys.argv[1]))"
HOUR = 6
# A small canvas keeps the sweep quick; the frame rules do not depend on it.
# Place labels are left off: their white halos would count as white the field
# does not reach (2-4 % of a small US map), and where they go is not a frame rule.
SIZE = {"width": 320, "height": 256, "place_label_density": "none"}

DIRECT = "2m_temperature"
# Light derived maps: one drawn as a raster, two as filled contour bands
# (whose cells across the map's seam drew the bands of foreign values).
LIGHT = ["apparent_temperature_2m", "sbcape", "dcape"]
HEAVY = "sbecin"
WINDOWED = "qpf_total"
WINDOWED_NAME = "QpfTotal"  # as the windowed report names it
# Fields drawn wherever the model has a value, in colours none of which is
# white: a white pixel inside their frame is one the map does not reach. The
# CAPE maps leave weak CAPE white, and the scale of the heavy maps starts
# white: a row or column of their frame all white is one the map does not
# reach.
FILLED = {DIRECT, "apparent_temperature_2m", WINDOWED_NAME}
PRODUCTS = {DIRECT, *LIGHT, HEAVY, WINDOWED_NAME}

BOXES = {
    "across_180": [170, -170, -30, 0],
    "bering": [160, -150, 40, 65],
    "west_of_180": [176, 179.9, -20, -16],
    "north_pole": [-180, 180, 60, 90],
    "south_pole": [-180, 180, -90, -65],
    "long_west_east": [-100, 80, 30, 33],
    "long_south_north": [0, 3, -70, 70],
    "inside_one_cell": [7.1, 7.9, 47.2, 47.8],
    "africa": [-30, 10, -40, 40],
    # A band round the globe, drawn on a plate carree frame grown to the
    # whole globe: a near-global frame in every lane.
    "band_round_the_globe": [-180, 180, 20, 50],
}


@pytest.fixture(scope="module")
def sweep_archive(tmp_path_factory):
    # The example as hour 6 of its run (whose total QPF reads its 0-6 h
    # accumulation), its precipitation 1 to 9 kg m-2 varying with longitude
    # and latitude: every cell is drawn and every row of the field varies.
    # The archive serves every request of the module: on a loaded machine
    # they take longer than the server's usual lifetime.
    root = tmp_path_factory.mktemp("sweep")
    server = serve_gfs_hour(root, HOUR, example_as_hour(
        HOUR, lambda lat, lon: 5.0 + 4.0 * np.sin(3.0 * np.radians(lon)) * np.cos(np.radians(lat))), lifetime=7200)
    yield server, root
    server.close()


def render(archive, root, where, out):
    request = {"model": "gfs", "date": "20110110", "cycle": 12, "forecast_hour": HOUR, "source": "aws",
               "direct_recipes": [DIRECT], "derived_recipes": LIGHT + [HEAVY], "windowed_products": [WINDOWED],
               "out_dir": str(root / out), "cache_dir": str(root / "cache"), **SIZE, **where}
    r = run_python(RENDER, env=archive.env(), args=[json.dumps(request)], timeout=1800)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def domain_maps(doc):
    """slug -> {product: (pixels of its frame, the report's image timing)} and
    slug -> {product: blocker reason}, over every lane."""
    maps, blocked = {}, {}
    heavy = {d["domain"]["slug"]: d for d in (doc.get("heavy_derived") or {}).get("domains", [])}
    for domain in doc["domains"]:
        slug = domain["domain"]["slug"]
        reports = [domain[lane] or {} for lane in ("direct", "derived", "windowed")]
        if slug in heavy:
            reports.append(heavy[slug])
        for report in reports:
            for drawn in report.get("recipes", report.get("products", [])):
                name = drawn.get("recipe_slug", drawn.get("product"))
                timing = drawn["timing"]["image_timing"]
                with Image.open(drawn["output_path"]) as image:
                    maps.setdefault(slug, {})[name] = (frame_pixels(np.asarray(image.convert("RGBA")), timing), timing)
            for b in report.get("blockers", []):
                blocked.setdefault(slug, {})[b.get("recipe_slug", b.get("product"))] = b["reason"]
    return maps, blocked


def inside_frame(pixels, timing, reference):
    """The pixels inside the frame: all of them, but on a near-global map (no
    domain frame: the globe's outline inside a rectangle) those inside the
    outline, each row from the first to the last pixel the direct map of the
    domain draws there."""
    if "domain_clip_rect" in timing:
        return np.ones(pixels.shape[:2], dtype=bool)
    drawn = ~np.all((reference if reference is not None else pixels) == 255, axis=2)
    columns = np.arange(drawn.shape[1])
    first = np.where(drawn.any(axis=1), drawn.argmax(axis=1), drawn.shape[1])
    last = np.where(drawn.any(axis=1), drawn.shape[1] - 1 - drawn[:, ::-1].argmax(axis=1), -1)
    return (columns >= first[:, None]) & (columns <= last[:, None])


def white_share(pixels, inside):
    white = np.all(pixels == 255, axis=2)
    return float(white[inside].mean()) if inside.any() else 1.0


def white_line(pixels, inside):
    """Whether a row or a column of the frame is white from end to end."""
    white = np.all(pixels == 255, axis=2) | ~inside
    return bool((white.all(axis=0) & inside.any(axis=0)).any() or (white.all(axis=1) & inside.any(axis=1)).any())


def row_modes(pixels):
    """Per row: a colour that covers half the row or more (none otherwise:
    -1), and the share of the row it covers."""
    packed = packed_colours(pixels)
    middle = np.sort(packed, axis=1)[:, packed.shape[1] // 2]
    share = (packed == middle[:, None]).mean(axis=1)
    return np.where(share >= 0.5, middle.astype(np.int64), -1), share


def packed_colours(pixels):
    p = pixels.astype(np.uint32)
    return p[..., 0] | p[..., 1] << 8 | p[..., 2] << 16 | p[..., 3] << 24


WHITE = 0xFFFFFFFF


def striped_blocks(pixels, varies):
    """Runs of at least three rows that hold one colour (not white) from the
    frame's left edge to its right edge over at least 30 % of the row, the
    colour changing from row to row, among the rows where `varies` (those
    of the direct map of the domain, framed alike, that are not of one
    colour): a field that varies along them would not draw them so, and a
    polygon drawn across the whole frame does (its colour shows wherever
    nothing is drawn over it)."""
    packed = packed_colours(pixels)
    left = packed[:, 0]
    edge = max(2, packed.shape[1] // 50)
    share = (packed == left[:, None]).mean(axis=1)
    across = (packed[:, -edge:] == left[:, None]).any(axis=1)
    flat = (left != WHITE) & across & (share >= 0.3) & varies
    runs, start = [], None
    for r, f in enumerate(list(flat) + [False]):
        if f and start is None:
            start = r
        elif not f and start is not None:
            if r - start >= 3 and len(set(left[start:r])) >= 2:
                runs.append((start, r - start))
            start = None
    return runs


def line_pixels(pixels):
    """The pixels of thin dark lines (the basemap's): darker by a quarter
    than both neighbours across them, whatever the fill below."""
    lum = pixels[..., :3].astype(int).sum(axis=2)
    pad = np.pad(lum, 1, mode="edge")
    across_rows = 4 * lum <= 3 * np.minimum(pad[1:-1, :-2], pad[1:-1, 2:]) - 30
    across_columns = 4 * lum <= 3 * np.minimum(pad[:-2, 1:-1], pad[2:, 1:-1]) - 30
    return across_rows | across_columns


def misplaced_lines(lines, reference):
    """Whether the lines of a map lie where the reference's lie: in each
    quarter of the frame holding enough of the reference's lines, those of
    the map shifted by up to two pixels either way meet them best unshifted
    (within a tenth). Lines drawn over one map only (labels, contours,
    counties) add to every shift alike; a frame scaled or moved shifts some
    quarter's best match."""
    h, w = reference.shape
    for qy in range(2):
        for qx in range(2):
            part = (slice(qy * h // 2 + 2, (qy + 1) * h // 2 - 2), slice(qx * w // 2 + 2, (qx + 1) * w // 2 - 2))
            ref = reference[part]
            if ref.sum() < 30:
                continue
            scores = {(dx, dy): int((ref & np.roll(np.roll(lines, dy, 0), dx, 1)[part]).sum())
                      for dy in range(-2, 3) for dx in range(-2, 3)}
            if scores[(0, 0)] < 0.9 * max(scores.values()):
                return True
    return False


def faults(maps, blocked):
    """What is wrong with each domain's maps: a list of texts, empty when
    all is well."""
    out = []
    for slug in sorted(set(maps) | set(blocked)):
        drawn, refused = maps.get(slug, {}), blocked.get(slug, {})
        for product in sorted(PRODUCTS - set(drawn) - set(refused)):
            out.append(f"{slug} {product}: neither drawn nor blocked")
        for product, reason in sorted(refused.items()):
            if not reason.startswith("the field covers"):
                out.append(f"{slug} {product}: blocked: {reason}")
        reference = drawn.get(DIRECT)
        ref_pixels = reference[0] if reference else None
        ref_varies = row_modes(ref_pixels)[1] < 0.9 if reference else None
        ref_lines = line_pixels(ref_pixels) if reference else None
        for product, (pixels, timing) in sorted(drawn.items()):
            where = f"{slug} {product}"
            inside = inside_frame(pixels, timing, ref_pixels)
            if product in FILLED and (share := white_share(pixels, inside)) >= 0.02:
                out.append(f"{where}: {share:.1%} of the frame is white")
            if product == HEAVY and white_line(pixels, inside):
                out.append(f"{where}: a row or column of the frame is white")
            if product == DIRECT or not reference:
                continue
            if any(timing.get(k) != reference[1].get(k) for k in ("map_w", "map_h", "domain_clip_rect")):
                out.append(f"{where}: framed unlike {DIRECT}")
                continue
            if bands := striped_blocks(pixels, ref_varies):
                out.append(f"{where}: full-width striped rows {bands[:3]}")
            if misplaced_lines(line_pixels(pixels), ref_lines):
                out.append(f"{where}: basemap lines off those of {DIRECT}")
    return out


def named_domains():
    r = run_python("import vorlant; print(vorlant.list_domains_json(None, None))")
    assert r.returncode == 0, r.stderr
    return [d["slug"] for d in json.loads(r.stdout)["domains"]]


def test_every_named_domain_through_every_lane(sweep_archive):
    # Before, 1241 faults: the basemap of 1213 derived, heavy and windowed
    # maps off the direct map's (another frame shape), 16 CAPE and raster maps
    # striped by cells drawn across the whole frame, 10 maps white outside the
    # domain's box or east of the grid's last column, the global heavy and
    # native-route maps in a regional frame.
    archive, root = sweep_archive
    slugs = named_domains()
    doc = render(archive, root, {"domains": slugs}, "named")
    assert len(doc["domains"]) == len(slugs)
    maps, blocked = domain_maps(doc)
    assert set(maps) | set(blocked) == set(slugs)
    found = faults(maps, blocked)
    assert not found, f"{len(found)} faults: " + "\n".join(found[:40])


@pytest.mark.parametrize("name", sorted(BOXES))
def test_free_boxes_through_every_lane(sweep_archive, name):
    # Before, 5 to 8 faults each (52 in all): every box framed otherwise than
    # its direct map, the long thin boxes 98 % white, the African box striped
    # by the Pacific's CAPE, the box west of 180 blank east of 179.
    archive, root = sweep_archive
    doc = render(archive, root, {"bounds": BOXES[name]}, f"box_{name}")
    maps, blocked = domain_maps(doc)
    found = faults(maps, blocked)
    assert not found, f"{len(found)} faults: " + "\n".join(found[:40])
