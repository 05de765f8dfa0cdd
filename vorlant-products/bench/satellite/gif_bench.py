#!/usr/bin/python3
"""The sequence GIF beside Pillow on the same frames.

gif_bench.py GIF_TOOL [--frames 24] [--size 1400x1100] [--runs 3]
    times write_sequence_gif (through GIF_TOOL: PNG read, quantise, encode,
    write) and Pillow (open, quantize(256), save_all with the same delay,
    loop and disposal), best of the runs, and the mean colour error of each
    GIF (Euclidean RGB distance per pixel, frames read back by Pillow).
gif_bench.py GIF_TOOL --gallery OUT.gif
    writes a small three-scan review GIF with GIF_TOOL.

Frames are satellite-like: a drifting infrared-style cloud field (grey for
warm scenes, a colour ramp for cold tops), coast-like lines and a title bar.
"""
import argparse, json, os, subprocess, tempfile, time

import numpy as np
from PIL import Image, ImageDraw, ImageFilter
from scipy.ndimage import gaussian_filter


def ir_colour(t):
    """Brightness temperature-like values in [0, 1] to RGB: grey below 0.6,
    a blue-green-yellow-red ramp above (cold tops)."""
    grey = (t * 255).clip(0, 255)
    rgb = np.stack([grey, grey, grey], axis=-1)
    cold = t > 0.6
    u = ((t - 0.6) / 0.4).clip(0, 1)
    ramp = np.stack([255 * u ** 0.7, 255 * np.sin(np.pi * u), 255 * (1 - u) ** 1.5], axis=-1)
    rgb[cold] = ramp[cold]
    return rgb.astype(np.uint8)


def make_frames(directory, count, w, h, seed=7):
    rng = np.random.default_rng(seed)
    scale = w / 1400
    big = gaussian_filter(rng.standard_normal((h + 64, w + 8 * count)), 40 * scale)
    fine = gaussian_filter(rng.standard_normal(big.shape), 6 * scale)
    big = big / big.std() + 0.3 * fine / fine.std()
    big = (big - big.min()) / (big.max() - big.min())
    # Coast-like random walks.
    coast = []
    for _ in range(6):
        x, y, heading, line = rng.uniform(0, w), rng.uniform(0, h), rng.uniform(0, 2 * np.pi), []
        for _ in range(120):
            heading += rng.normal(0, 0.35)
            x, y = x + 6 * scale * np.cos(heading), y + 6 * scale * np.sin(heading)
            line.append((x, y))
        coast.append(line)
    paths = []
    for i in range(count):
        field = big[32:32 + h, 8 * i:8 * i + w]
        img = Image.fromarray(ir_colour(field), "RGB")
        d = ImageDraw.Draw(img)
        for line in coast:
            d.line(line, fill=(230, 200, 40), width=2)
        d.rectangle([0, 0, w, 28], fill=(20, 24, 32))
        d.text((8, 8), f"GOES-19 Band 13  2025-02-01 07:{i:02d}Z", fill=(240, 240, 240))
        # Resampled imagery: blended neighbours give tens of thousands of colours.
        img = img.filter(ImageFilter.GaussianBlur(1.2))
        p = os.path.join(directory, f"frame_{i:02d}.png")
        img.save(p)
        paths.append(p)
    return paths


def mean_error(gif, pngs):
    im = Image.open(gif)
    errs = []
    for i, p in enumerate(pngs):
        im.seek(i)
        got = np.asarray(im.convert("RGB"), dtype=float)
        src = np.asarray(Image.open(p).convert("RGB"), dtype=float)
        errs.append(np.sqrt(((got - src) ** 2).sum(axis=-1)).mean())
    return float(np.mean(errs))


def pillow_gif(pngs, out, delay):
    frames = [Image.open(p).convert("RGB").quantize(256) for p in pngs]
    frames[0].save(out, save_all=True, append_images=frames[1:], duration=delay, loop=0, disposal=2)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("--frames", type=int, default=24)
    ap.add_argument("--size", default="1400x1100")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--gallery")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        if a.gallery:
            pngs = make_frames(d, 3, 480, 360)
            subprocess.run([a.tool, a.gallery, "400", *pngs], check=True, stdout=subprocess.DEVNULL)
            return
        w, h = map(int, a.size.split("x"))
        pngs = make_frames(d, a.frames, w, h)
        ours, theirs = [], []
        for _ in range(a.runs):
            r = subprocess.run([a.tool, os.path.join(d, "ours.gif"), "180", *pngs], check=True, capture_output=True,
                               text=True)
            ours.append(json.loads(r.stdout)["ms"])
            t0 = time.perf_counter()
            pillow_gif(pngs, os.path.join(d, "pillow.gif"), 180)
            theirs.append((time.perf_counter() - t0) * 1000)
        n = a.frames
        result = {
            "frames": n, "size": a.size,
            "vorlant_ms_per_frame": round(min(ours) / n, 2), "pillow_ms_per_frame": round(min(theirs) / n, 2),
            "time_ratio": round(min(ours) / min(theirs), 3),
            "vorlant_mean_error": round(mean_error(os.path.join(d, "ours.gif"), pngs), 3),
            "pillow_mean_error": round(mean_error(os.path.join(d, "pillow.gif"), pngs), 3),
            "vorlant_bytes": os.path.getsize(os.path.join(d, "ours.gif")),
            "pillow_bytes": os.path.getsize(os.path.join(d, "pillow.gif")),
        }
        print(json.dumps(result, indent=2))


if __name__ == "__main__":
    main()
