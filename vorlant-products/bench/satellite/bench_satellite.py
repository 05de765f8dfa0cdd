"""Full-disk band 13 (5424 x 5424, deflate + shuffle) read, navigated and
drawn as a band map at 1100 x 850 on one thread by vorlant, beside two
netCDF4 + pyproj + numpy + Pillow scripts: the forward one (navigate every
scan pixel with the geos inverse, project it to the same Lambert conformal
frame and put it in its pixel) and the inverse one (take every output
pixel back through the Lambert inverse and the geos forward projection to
its scan angles and read the nearest scan pixel), each colouring by the
band's scale and saving a PNG. With a second render tool (the build before
a change), both tools draw the band map and AirMass composites of a CONUS
scene at 2 km and of the full disk (render_tool product), and their images
are compared on all four channels.

usage: bench_satellite.py RENDER_TOOL WORK_DIR [ROUNDS [BEFORE_TOOL[:BEFORE_TOOL...]]]
Prints each side's phases (best of ROUNDS, ms), processor time (best of
ROUNDS, user + system, ms), the load average before and after, and the
ratios of totals.
"""
import datetime
import json
import os
import resource
import subprocess
import sys
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import goes_synth  # noqa: E402
import netCDF4  # noqa: E402
import numpy as np  # noqa: E402
import pyproj  # noqa: E402
from PIL import Image  # noqa: E402

tool, work = sys.argv[1], sys.argv[2]
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
# One or more earlier tools, separated by ':' (the first is "before", the
# next "before 2" and so on).
before_tools = [t for t in sys.argv[4].split(":") if t] if len(sys.argv) > 4 else []
before_names = ["vorlant before" + ("" if k == 0 else " %d" % (k + 1)) for k in range(len(before_tools))]
print("load average at start: %.2f %.2f %.2f" % os.getloadavg())
print("CPUs this process may run on: %s" % sorted(os.sched_getaffinity(0)))
os.makedirs(work, exist_ok=True)
when = datetime.datetime(2024, 5, 2, 18, 0, 20, 600000)
path = os.path.join(work, goes_synth.cmip_name(13, "G16", "F", when))
if not os.path.exists(path):
    t = time.time()
    goes_synth.write_scene(work, "F", goes_synth.FULL_DISK, [13], when)
    print("wrote %s in %.1f s (%.0f MB)" % (os.path.basename(path), time.time() - t, os.path.getsize(path) / 1e6))

W, H = 1100, 850
BOUNDS = (-140.0, -10.0, -50.0, 60.0)
lon0 = ((BOUNDS[0] + BOUNDS[1]) / 2.0)
lat0 = (BOUNDS[2] + BOUNDS[3]) / 2.0


def band13_scale():
    stops = [(188, (255, 255, 255)), (202, (218, 239, 254)), (216, (143, 204, 235)), (230, (83, 146, 202)),
             (244, (67, 91, 154)), (258, (87, 76, 122)), (272, (99, 95, 102)), (288, (72, 72, 72)),
             (306, (36, 36, 36)), (328, (4, 4, 4))]
    levels, v = [], 188.0
    while True:
        levels.append(round(v * 1000) / 1000)
        v += 1.5
        if not v < 328:
            break
    levels.append(328.0)
    sv = np.array([s[0] for s in stops], dtype=float)
    sc = np.array([s[1] for s in stops], dtype=float)
    mids = (np.array(levels[:-1]) + np.array(levels[1:])) / 2
    colors = np.stack([np.interp(mids, sv, sc[:, c]) for c in range(3)], axis=1)
    return np.array(levels), np.round(colors).astype(np.uint8)


def read_scene():
    """The band (masked and scaled), its scan angles and the projection's constants."""
    ds = netCDF4.Dataset(path)
    cmi = np.ma.filled(ds["CMI"][:].astype(np.float32), np.nan)
    x = ds["x"][:].astype(np.float64)
    y = ds["y"][:].astype(np.float64)
    proj = ds["goes_imager_projection"]
    constants = (proj.perspective_point_height, proj.semi_major_axis, proj.semi_minor_axis,
                 proj.longitude_of_projection_origin)
    ds.close()
    return (cmi, x, y) + constants


def frame(lcc):
    """The projected box of the bounds' outline."""
    ol = np.linspace(BOUNDS[0], BOUNDS[1], 200)
    oa = np.linspace(BOUNDS[2], BOUNDS[3], 200)
    ring_lon = np.concatenate([ol, np.full(200, BOUNDS[1]), ol[::-1], np.full(200, BOUNDS[0])])
    ring_lat = np.concatenate([np.full(200, BOUNDS[2]), oa, np.full(200, BOUNDS[3]), oa[::-1]])
    rx, ry = lcc(ring_lon, ring_lat)
    return rx.min(), rx.max(), ry.min(), ry.max()


def peer(out_png):
    ph = {}
    cpu = time.process_time()
    t = time.perf_counter()
    cmi, x, y, h, a, b, l0 = read_scene()
    ph["read_ms"] = (time.perf_counter() - t) * 1e3
    t = time.perf_counter()
    geos = pyproj.Proj(proj="geos", h=h, a=a, b=b, lon_0=l0, sweep="x")
    xx, yy = np.meshgrid(x * h, y * h)
    lon, lat = geos(xx, yy, inverse=True, errcheck=False)
    bad = ~np.isfinite(lon) | (np.abs(lon) > 1e29)
    lon[bad] = np.nan
    lat[bad] = np.nan
    ph["navigate_ms"] = (time.perf_counter() - t) * 1e3
    t = time.perf_counter()
    lcc = pyproj.Proj(proj="lcc", lat_1=30, lat_2=60, lon_0=lon0, lat_0=lat0, R=6370000)
    px, py = lcc(lon, lat)
    x0, x1, y0, y1 = frame(lcc)
    ph["project_ms"] = (time.perf_counter() - t) * 1e3
    t = time.perf_counter()
    levels, colors = band13_scale()
    img = np.full((H, W, 3), 255, dtype=np.uint8)
    ok = np.isfinite(px) & np.isfinite(cmi)
    col = ((px[ok] - x0) / (x1 - x0) * (W - 1)).astype(np.int64)
    row = ((y1 - py[ok]) / (y1 - y0) * (H - 1)).astype(np.int64)
    inside = (col >= 0) & (col < W) & (row >= 0) & (row < H)
    idx = np.clip(np.searchsorted(levels, cmi[ok][inside], side="right") - 1, 0, len(colors) - 1)
    img[row[inside], col[inside]] = colors[idx]
    ph["colour_ms"] = (time.perf_counter() - t) * 1e3
    t = time.perf_counter()
    Image.fromarray(img).save(out_png)
    ph["save_ms"] = (time.perf_counter() - t) * 1e3
    ph["total_ms"] = sum(ph.values())
    ph["cpu_ms"] = (time.process_time() - cpu) * 1e3
    return ph


def inverse_peer(out_png):
    """Each output pixel taken back to its scan pixel (nearest)."""
    ph = {}
    cpu = time.process_time()
    t = time.perf_counter()
    cmi, x, y, h, a, b, l0 = read_scene()
    ph["read_ms"] = (time.perf_counter() - t) * 1e3
    t = time.perf_counter()
    lcc = pyproj.Proj(proj="lcc", lat_1=30, lat_2=60, lon_0=lon0, lat_0=lat0, R=6370000)
    x0, x1, y0, y1 = frame(lcc)
    px, py = np.meshgrid(x0 + (np.arange(W) + 0.5) / W * (x1 - x0), y1 - (np.arange(H) + 0.5) / H * (y1 - y0))
    lon, lat = lcc(px, py, inverse=True)
    geos = pyproj.Proj(proj="geos", h=h, a=a, b=b, lon_0=l0, sweep="x")
    sx, sy = geos(lon, lat, errcheck=False)
    ph["navigate_ms"] = (time.perf_counter() - t) * 1e3
    t = time.perf_counter()
    ok = np.isfinite(sx) & np.isfinite(sy) & (np.abs(sx) < 1e29)
    col = np.rint((sx[ok] / h - x[0]) / (x[1] - x[0])).astype(np.int64)
    row = np.rint((sy[ok] / h - y[0]) / (y[1] - y[0])).astype(np.int64)
    inside = (col >= 0) & (col < x.size) & (row >= 0) & (row < y.size)
    v = np.full(ok.sum(), np.nan, dtype=np.float32)
    v[inside] = cmi[row[inside], col[inside]]
    levels, colors = band13_scale()
    img = np.full((H, W, 3), 255, dtype=np.uint8)
    good = np.isfinite(v)
    sub = img[ok]
    sub[good] = colors[np.clip(np.searchsorted(levels, v[good], side="right") - 1, 0, len(colors) - 1)]
    img[ok] = sub
    ph["colour_ms"] = (time.perf_counter() - t) * 1e3
    t = time.perf_counter()
    Image.fromarray(img).save(out_png)
    ph["save_ms"] = (time.perf_counter() - t) * 1e3
    ph["total_ms"] = sum(ph.values())
    ph["cpu_ms"] = (time.process_time() - cpu) * 1e3
    return ph


def child_cpu_ms():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (r.ru_utime + r.ru_stime) * 1e3


def ours(render_tool, out_png):
    cpu = child_cpu_ms()
    r = subprocess.run([render_tool, "band", path, "13", str(W), str(H), *map(str, BOUNDS), out_png],
                       capture_output=True, text=True, check=True)
    out = json.loads(r.stdout)
    # The tool reads the field once on its own for its read_ms figure, and an
    # older one navigated the scene once more (navigate_ms): neither is part
    # of the map. The read runs on one thread, so where a tool does not give
    # its processor time its wall time stands in.
    read_cpu = out.pop("read_cpu_ms", out.get("read_ms", 0.0))
    out["cpu_ms"] = child_cpu_ms() - cpu - out.pop("navigate_ms", 0.0) - read_cpu
    return out


def product(render_tool, slug, files, out_dir, box):
    """One composite or band map by render_tool product: wall and processor ms."""
    os.makedirs(out_dir, exist_ok=True)
    cpu = child_cpu_ms()
    t = time.perf_counter()
    subprocess.run([render_tool, "product", slug, out_dir, str(W), str(H), *box, "0", "-", *files],
                   capture_output=True, text=True, check=True)
    return {"total_ms": (time.perf_counter() - t) * 1e3, "cpu_ms": child_cpu_ms() - cpu}


def best(runs):
    return {k: min(r[k] for r in runs) for k in runs[0]}


def compare(a_png, b_png, diff_png):
    """Pixels that differ on any of the four channels; a picture of where."""
    a = np.asarray(Image.open(a_png).convert("RGBA")).astype(np.int16)
    b = np.asarray(Image.open(b_png).convert("RGBA")).astype(np.int16)
    if a.shape != b.shape:
        return "sizes differ: %s against %s" % (a.shape, b.shape)
    d = np.any(a != b, axis=2)
    if d.any():
        grey = (a[..., :3].mean(axis=2) * 0.4 + 150).astype(np.uint8)
        pic = np.stack([grey, grey, grey], axis=2)
        pic[d] = (255, 0, 0)
        Image.fromarray(pic).save(diff_png)
        ys, xs = np.nonzero(d)
        return "%d pixels differ (max %d per channel), rows %d-%d, columns %d-%d: %s" % (
            d.sum(), np.abs(a - b).max(), ys.min(), ys.max(), xs.min(), xs.max(), diff_png)
    return "identical (all four channels)"


def show(name, r):
    print("%-34s %s" % (name + ":", json.dumps({k: round(v, 1) for k, v in r.items()})))


tools = [("vorlant", tool)] + list(zip(before_names, before_tools))
mine = {name: [] for name, _ in tools}
forward, inverse = [], []
for i in range(rounds):
    for name, t in tools:
        mine[name].append(ours(t, os.path.join(work, name.replace(" ", "_") + "_band13.png")))
    forward.append(peer(os.path.join(work, "peer_band13.png")))
    inverse.append(inverse_peer(os.path.join(work, "inverse_peer_band13.png")))
m = best(mine["vorlant"])
f, v = best(forward), best(inverse)
print("full-disk band 13 at %d x %d, best of %d (ms):" % (W, H, rounds))
for name, _ in tools:
    show(name + " (one thread)", best(mine[name]))
show("forward numpy+pyproj peer", f)
show("inverse numpy+pyproj peer", v)
print("ratio vorlant/inverse peer: processor %.2f, wall %.2f; vorlant/forward peer: processor %.2f, wall %.2f" % (
    m["cpu_ms"] / v["cpu_ms"], m["total_ms"] / v["total_ms"], m["cpu_ms"] / f["cpu_ms"], m["total_ms"] / f["total_ms"]))
for before in before_names:
    b = best(mine[before])
    print("after/%s: processor %.2f, wall %.2f" % (before, m["cpu_ms"] / b["cpu_ms"], m["total_ms"] / b["total_ms"]))
    print("band 13 after against %s:" % before, compare(os.path.join(work, "vorlant_band13.png"),
                                                       os.path.join(work, before.replace(" ", "_") + "_band13.png"),
                                                       os.path.join(work, "diff_band13_%s.png" % before.replace(" ", "_"))))
if before_tools:
    # The AirMass composite of the CONUS scene at 2 km (2500 x 1500 scan
    # pixels) and of the full disk (its band 13 and three more channels).
    conus = os.path.join(work, "conus")
    os.makedirs(conus, exist_ok=True)
    channels = [8, 10, 12, 13]
    files = [os.path.join(conus, goes_synth.cmip_name(c, "G16", "C", when)) for c in channels]
    if not all(os.path.exists(p) for p in files):
        files = goes_synth.write_scene(conus, "C", goes_synth.CONUS, channels, when)
    disk = [os.path.join(work, goes_synth.cmip_name(c, "G16", "F", when)) for c in channels]
    if not all(os.path.exists(p) for p in disk):
        goes_synth.write_scene(work, "F", goes_synth.FULL_DISK, channels[:-1], when)
    cases = (("CONUS", "goes_airmass_rgb", files, ["-125", "-66", "23", "51"]),
             ("full-disk", "goes_airmass_rgb", disk, [str(v) for v in BOUNDS]))
    for scene, slug, chans, box in cases:
        runs = {name: [] for name, _ in tools}
        for i in range(rounds):
            for name, t in tools:
                out_dir = os.path.join(work, "product", scene, name.replace(" ", "_"))
                runs[name].append(product(t, slug, chans, out_dir, box))
        print("%s %s (render_tool product), best of %d (ms):" % (scene, slug, rounds))
        for name, _ in tools:
            show(name, best(runs[name]))
        a = best(runs["vorlant"])
        for before in before_names:
            b = best(runs[before])
            print("after/%s: processor %.2f, wall %.2f" % (before, a["cpu_ms"] / b["cpu_ms"], a["total_ms"] / b["total_ms"]))
            print("%s %s after against %s:" % (scene, slug, before),
                  compare(os.path.join(work, "product", scene, "vorlant", slug + ".png"),
                          os.path.join(work, "product", scene, before.replace(" ", "_"), slug + ".png"),
                          os.path.join(work, "diff_%s_%s_%s.png" % (scene, slug, before.replace(" ", "_")))))
print("load average at end: %.2f %.2f %.2f" % os.getloadavg())
