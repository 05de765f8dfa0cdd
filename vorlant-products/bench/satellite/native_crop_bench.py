#!/usr/bin/python3
"""Native GeoColor crop: the review image and the fill benchmark.

usage: native_crop_bench.py BUILD_DIR [REPEATS] [--gallery]

Writes CONUS channels 1, 2 and 3 at 1 km made of the GFS example fields
(goes_synth.py), then fills a crop of about 2000 x 1500 pixels with
render_workers 1, 2, 4 and 8 through vorlant's native_crop_tool, beside a
numpy script that does the same sampling and colouring (window reads with
netCDF4, the box located with pyproj's geos and the output axes are prepared
first and not timed, as the tool's are not). Times are the fill alone, the
median of REPEATS. With --gallery the frame, halved, is written to
docs/gallery/goes_native_geocolor_crop.png.
"""
import datetime
import os
import shutil
import subprocess
import sys
import tempfile
import time

import netCDF4
import numpy as np
import pyproj
from PIL import Image

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import goes_synth  # noqa: E402

build = sys.argv[1]
repeats = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2].isdigit() else 3
tool = os.path.join(build, "vorlant-products", "vorlant_products_native_crop_tool")
work = tempfile.mkdtemp(prefix="native-crop-")
when = datetime.datetime(2024, 5, 2, 18, 1, 17, 100000)
paths = dict(zip([1, 2, 3], goes_synth.write_scene(work, "C", goes_synth.CONUS, [1, 2, 3], when,
                                                   fields=goes_synth.gfs_fields(), step=goes_synth.STEP / 2)))
box = (-110.0, -84.0, 24.0, 49.0)
max_w, max_h = 2000, 1500


def ours(workers):
    args = [tool, work, "geocolor", *map(str, box), str(max_w), str(max_h), str(workers), str(repeats)]
    args += [f"{c}={p}" for c, p in paths.items()]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout.split("\n")
    png = out[0].split()[1]
    ms = sorted(float(line.split()[1]) for line in out if line.startswith("ms "))
    return png, out[0].split()[2:], ms[len(ms) // 2]


def numpy_prepare():
    f32, f64 = np.float32, np.float64
    ref = netCDF4.Dataset(paths[2])

    def angles(v):
        v.set_auto_maskandscale(False)
        return (v[:].astype(f64) * f64(v.scale_factor) + f64(v.add_offset)).astype(f32).astype(f64)

    xs, ys = angles(ref["x"]), angles(ref["y"])
    p = ref["goes_imager_projection"]
    geos = pyproj.Proj(proj="geos", h=p.perspective_point_height, a=p.semi_major_axis, b=p.semi_minor_axis,
                       lon_0=p.longitude_of_projection_origin, sweep=p.sweep_angle_axis)
    h = p.perspective_point_height
    ref.close()
    w, e, s, n = box
    t = np.arange(49) / 48.0
    lon = w + (e - w) * t
    lat = s + (n - s) * t
    px, py = geos(np.concatenate([lon, lon, np.full(49, w), np.full(49, e)]),
                  np.concatenate([np.full(49, s), np.full(49, n), lat, lat]))
    px, py = px / h, py / h

    def window(axis, lo, hi):
        i = np.nonzero((axis >= lo) & (axis <= hi))[0]
        return max(i[0] - 2, 0), min(len(axis) - 1, i[-1] + 2)

    x0, x1 = window(xs, px.min(), px.max())
    y0, y1 = window(ys, py.min(), py.max())
    wd, ht = x1 - x0 + 1, y1 - y0 + 1
    f = max(wd / max_w, ht / max_h, 1.0)
    ow, oh = max(int(np.floor(wd / f + 0.5)), 1), max(int(np.floor(ht / f + 0.5)), 1)

    def out_axis(axis, i0, i1, count):
        k = np.arange(count, dtype=f64)
        pp = np.clip((k + 0.5) * (i1 - i0 + 1) / count - 0.5, 0, i1 - i0) + i0
        lo = np.floor(pp).astype(int)
        hi = np.minimum(np.ceil(pp).astype(int), len(axis) - 1)
        return (1 - (pp - lo)) * axis[lo] + (pp - lo) * axis[hi]

    ox, oy = out_axis(xs, x0, x1, ow), out_axis(ys, y0, y1, oh)
    planes = {}
    for c, path in paths.items():
        ds = netCDF4.Dataset(path)
        cx, cy = angles(ds["x"]), angles(ds["y"])
        a0, a1 = window(cx, ox.min(), ox.max())
        b0, b1 = window(cy, oy.min(), oy.max())
        v = np.ma.filled(ds["CMI"][b0:b1 + 1, a0:a1 + 1].astype(f32), np.nan)
        ds.close()

        def br(axis, values):
            asc = axis[-1] >= axis[0]
            a = axis if asc else axis[::-1]
            i = np.clip(np.searchsorted(a, values, side="right") - 1, 0, len(a) - 2)
            wgt = np.clip((values - a[i]) / (a[i + 1] - a[i]), 0, 1).astype(f32)
            if not asc:
                i = len(a) - 2 - i
                wgt = (1 - wgt).astype(f32)
            return i, wgt

        ix, wx = br(cx[a0:a1 + 1], ox)
        iy, wy = br(cy[b0:b1 + 1], oy)
        planes[c] = (v, ix, wx, iy, wy)
    return planes, ow, oh


def numpy_fill(planes, ow, oh):
    f64 = np.float64
    sampled = {}
    for c, (v, ix, wx, iy, wy) in planes.items():
        A, B = v[iy][:, ix], v[iy][:, ix + 1]
        C, D = v[iy + 1][:, ix], v[iy + 1][:, ix + 1]
        wxx, wyy = wx[None, :], wy[:, None]
        sampled[c] = (1 - wyy) * ((1 - wxx) * A + wxx * B) + wyy * ((1 - wxx) * C + wxx * D)
    g = 1.0 / 2.2
    p1, p2, p3 = (sampled[c].astype(f64) * 100.0 for c in (1, 2, 3))
    gn = 0.45 * p1 + 0.45 * p2 + 0.1 * p3

    def byte(x):
        return np.clip(np.floor(np.nan_to_num(x) * 255.0 + 0.5), 0, 255).astype(np.uint8)

    img = np.zeros((oh, ow, 4), dtype=np.uint8)
    img[..., 0] = byte(np.clip(p2 / 100, 0, 1) ** g)
    img[..., 1] = byte(np.clip(gn / 100, 0, 1) ** g)
    img[..., 2] = byte(np.clip(p1 / 100, 0, 1) ** g)
    img[..., 3] = 255
    img[~(np.isfinite(p1) & np.isfinite(p2) & np.isfinite(p3))] = 0
    return img


def peer():
    planes, ow, oh = numpy_prepare()
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        numpy_fill(planes, ow, oh)
        times.append((time.perf_counter() - t0) * 1000)
    times.sort()
    return (ow, oh), times[len(times) // 2]


size, peer_ms = peer()
print(f"numpy fill (one thread): {peer_ms:.0f} ms for {size[0]} x {size[1]}; load {os.getloadavg()[0]:.1f}")
base = None
for workers in (1, 2, 4, 8):
    png, dims, ms = ours(workers)
    base = base or ms
    print(f"vorlant render_workers {workers}: {ms:.0f} ms ({'x'.join(dims)}), vs numpy {ms / peer_ms:.2f}, "
          f"speed-up {base / ms:.2f} (efficiency {base / ms / workers:.2f})")
if "--gallery" in sys.argv:
    dest = os.path.join(here, "..", "..", "..", "docs", "gallery", "goes_native_geocolor_crop.png")
    # Halved and palette-reduced to keep the repository small.
    with Image.open(png) as im:
        im.resize((im.width // 2, im.height // 2), Image.LANCZOS).quantize(256).save(dest, optimize=True)
    print(os.path.abspath(dest))
shutil.rmtree(work)
