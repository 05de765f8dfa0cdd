"""Every map PNG the renderer writes decodes with Pillow at the request's
size, whatever the style, encoder setting, supersampling or domain frame."""

import os
import subprocess

import numpy as np
import pytest
from PIL import Image

TOOL = os.environ.get("VORLANT_RENDER_MAP_TOOL")
pytestmark = pytest.mark.skipif(not TOOL, reason="VORLANT_RENDER_MAP_TOOL is set by CTest")


def test_every_png_decodes_at_the_request_size(tmp_path):
    env = dict(os.environ)
    env.pop("VORLANT_TRIM_VERTICAL_WHITESPACE", None)  # trimming would change the height
    run = subprocess.run([TOOL, str(tmp_path)], check=True, capture_output=True, text=True, env=env)
    rows = [line.split() for line in run.stdout.splitlines()]
    assert len(rows) == 7
    for name, width, height in rows:
        with Image.open(tmp_path / name) as im:
            im.load()
            assert im.format == "PNG"
            assert im.mode == "RGBA"
            assert im.size == (int(width), int(height)), name
            pixels = np.asarray(im)
        if name == "ready.png":
            assert (pixels == (1, 2, 3, 4)).all()
        elif name != "one_pixel.png":
            # A drawn map: more than a flat canvas, and opaque but for the
            # clean-atlas frame border, which is written with its own alpha
            # (118) and spreads a little when a supersampled canvas is scaled.
            assert len(np.unique(pixels.reshape(-1, 4), axis=0)) > 20, name
            assert (pixels[..., 3] == 255).mean() > 0.95, name
