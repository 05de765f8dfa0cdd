"""Full-disk band 13 (5424 x 5424, deflate + shuffle) read, navigated and
drawn as a band map at 1100 x 850 on one thread by vorlant, beside a
netCDF4 + pyproj + numpy + Pillow script doing the same work: read with
mask-and-scale, navigate every pixel (geos inverse), project to the same
Lambert conformal frame, colour by the band's scale and save a PNG.

usage: bench_satellite.py RENDER_TOOL WORK_DIR [ROUNDS]
Prints each side's phases (best of ROUNDS, ms) and the ratio of totals.
"""
import datetime
import json
import os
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


def peer(out_png):
    ph = {}
    t = time.perf_counter()
    ds = netCDF4.Dataset(path)
    cmi = np.ma.filled(ds["CMI"][:].astype(np.float32), np.nan)
    x = ds["x"][:].astype(np.float64)
    y = ds["y"][:].astype(np.float64)
    proj = ds["goes_imager_projection"]
    h, a, b, l0 = (proj.perspective_point_height, proj.semi_major_axis, proj.semi_minor_axis,
                   proj.longitude_of_projection_origin)
    ds.close()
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
    ol = np.linspace(BOUNDS[0], BOUNDS[1], 200)
    oa = np.linspace(BOUNDS[2], BOUNDS[3], 200)
    ring_lon = np.concatenate([ol, np.full(200, BOUNDS[1]), ol[::-1], np.full(200, BOUNDS[0])])
    ring_lat = np.concatenate([np.full(200, BOUNDS[2]), oa, np.full(200, BOUNDS[3]), oa[::-1]])
    rx, ry = lcc(ring_lon, ring_lat)
    x0, x1, y0, y1 = rx.min(), rx.max(), ry.min(), ry.max()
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
    return ph


def ours(out_png):
    r = subprocess.run([tool, "band", path, "13", str(W), str(H), *map(str, BOUNDS), out_png],
                       capture_output=True, text=True, check=True)
    return json.loads(r.stdout)


def best(runs):
    return {k: min(r[k] for r in runs) for k in runs[0]}


mine, theirs = [], []
for i in range(rounds):
    mine.append(ours(os.path.join(work, "vorlant_band13.png")))
    theirs.append(peer(os.path.join(work, "peer_band13.png")))
m, p = best(mine), best(theirs)
print("vorlant (one thread):", json.dumps({k: round(v, 1) for k, v in m.items()}))
print("netCDF4+pyproj+numpy+Pillow:", json.dumps({k: round(v, 1) for k, v in p.items()}))
print("ratio vorlant/peer total: %.2f  (read %.2f, navigate %.2f)" % (
    m["total_ms"] / p["total_ms"], m["read_ms"] / p["read_ms"], m["navigate_ms"] / p["navigate_ms"]))
