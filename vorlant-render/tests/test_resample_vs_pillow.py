"""The supersampled canvas is scaled down with a separable Lanczos-3 filter,
vertical pass first into a floating-point intermediate.

Pillow's LANCZOS uses the same filter and windows but runs the horizontal
pass first and rounds and clips its intermediate to 8 bits. Where a pass
overshoots past 0 or 255 (the ringing of a full-contrast edge) that clip
changes Pillow's result by up to about a dozen levels, so the comparison
with Pillow is made on opaque canvases whose values keep the ringing inside
0..255: edges, one-pixel lines, bins and noise between 64 and 191. There the
two agree within 2. Full-contrast canvases are compared with the unclipped
separable filter computed here in double precision, within 1."""

import os
import subprocess

import numpy as np
import pytest
from PIL import Image

TOOL = os.environ.get("VORLANT_RENDER_RESAMPLE_TOOL")
pytestmark = pytest.mark.skipif(not TOOL, reason="VORLANT_RENDER_RESAMPLE_TOOL is set by CTest")

SIZES = [
    ((440, 340), (220, 170)),  # supersample 2
    ((330, 255), (110, 85)),   # supersample 3
    ((301, 207), (100, 69)),   # a ratio that is not whole
    ((120, 90), (250, 180)),   # enlarging: a three-pixel window
    ((200, 1), (100, 1)),      # one row
]


def map_like(h, w, seed, lo=0, hi=255):
    """Smooth fields, hard bin edges, thin lines and noise, opaque, with
    every colour value between lo and hi."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    img = np.zeros((h, w, 4), float)
    img[..., 0] = 0.5 + 0.5 * np.sin(x / 37.0) * np.cos(y / 23.0)
    img[..., 1] = (x * 7 + y * 3) // 40 % 6 / 5.0  # bins with sharp edges
    img[..., 2] = rng.random((h, w))  # the worst case: noise
    img[::17, :, :3] = 0.0  # one-pixel lines
    img[:, ::29, :3] = 1.0
    img[..., :3] = lo + (hi - lo) * img[..., :3]
    img[..., 3] = 255
    return np.round(img).astype(np.uint8)


def resize_with_tool(pixels, out_w, out_h, tmp_path):
    h, w, _ = pixels.shape
    src, dst = tmp_path / "in.raw", tmp_path / "out.raw"
    src.write_bytes(pixels.tobytes())
    subprocess.run([TOOL, str(w), str(h), str(src), str(out_w), str(out_h), str(dst)], check=True)
    return np.frombuffer(dst.read_bytes(), np.uint8).reshape(out_h, out_w, 4)


def weights(in_size, out_size):
    """Rows of normalised Lanczos-3 weights: window centred on (i + 0.5)·scale,
    three filter widths to each side, the filter stretched when shrinking."""
    scale = in_size / out_size
    stretch = max(scale, 1.0)
    support = 3.0 * stretch
    m = np.zeros((out_size, in_size))
    for i in range(out_size):
        centre = (i + 0.5) * scale
        lo = max(int(np.floor(centre - support + 0.5)), 0)
        hi = min(int(np.floor(centre + support + 0.5)), in_size)
        x = (np.arange(lo, hi) - centre + 0.5) / stretch
        w = np.where(np.abs(x) < 3, np.sinc(x) * np.sinc(x / 3), 0.0)
        m[i, lo:hi] = w / w.sum()
    return m


@pytest.mark.parametrize("in_size,out_size", SIZES)
def test_lanczos3_matches_pillow_on_opaque_canvases(in_size, out_size, tmp_path):
    (w, h), (ow, oh) = in_size, out_size
    pixels = map_like(h, w, seed=w * 31 + h, lo=64, hi=191)
    ours = resize_with_tool(pixels, ow, oh, tmp_path).astype(int)
    pillow = np.asarray(Image.fromarray(pixels, "RGBA").resize((ow, oh), Image.LANCZOS)).astype(int)
    diff = np.abs(ours - pillow)
    assert diff.max() <= 2, f"largest difference {diff.max()} at {np.unravel_index(diff.argmax(), diff.shape)}"
    assert (ours[..., 3] == 255).all()


@pytest.mark.parametrize("in_size,out_size", SIZES)
def test_full_contrast_canvases_get_the_unclipped_filter(in_size, out_size, tmp_path):
    (w, h), (ow, oh) = in_size, out_size
    pixels = map_like(h, w, seed=w * 17 + h)
    pixels[..., 3] = np.arange(w, dtype=np.uint8)[None, :]  # alpha is filtered like any channel
    ours = resize_with_tool(pixels, ow, oh, tmp_path).astype(int)
    exact = np.einsum("oy,yxc->oxc", weights(h, oh), pixels.astype(float))
    exact = np.einsum("ox,yxc->yoc", weights(w, ow), exact)
    exact = np.clip(np.round(exact), 0, 255).astype(int)
    assert np.abs(ours - exact).max() <= 1


def test_same_size_is_a_copy(tmp_path):
    pixels = map_like(31, 47, seed=3)
    pixels[..., 3] = np.arange(47, dtype=np.uint8)[None, :]
    assert (resize_with_tool(pixels, 47, 31, tmp_path) == pixels).all()
