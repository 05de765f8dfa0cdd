"""The colour sweep: for every scale a map lane draws with, stripes of known
values drawn through the lane's own request builder and read back through
the map's own colour bar (colour_bar.py, numpy over the PNG). Every stripe's
colour is the bar's colour at its value, in the plot style the products
use by default and in the default style of the renderer (a horizontal bar,
fills not smoothed).

Lanes (colour_sweep_tool): direct (every recipe of the catalogue, raster and
filled contour bands), derived (every light recipe in each contour mode,
scale densified or not), weather (every weather product's panel as the heavy
lane draws it); the satellite bands (render_tool band, on ABI files of one
value written here with netCDF4)."""

import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import colour_bar as cb  # noqa: E402
import abi_files  # noqa: E402

TOOL = os.environ.get("VORLANT_COLOUR_SWEEP_TOOL")
SATELLITE_TOOL = os.environ.get("VORLANT_SATELLITE_RENDER_TOOL")
STYLES = {"operational_fast": None, "default": "default"}


def run_tool(lane, style, out):
    env = dict(os.environ)
    env.pop("VORLANT_PLOT_STYLE", None)
    if STYLES[style] is not None:
        env["VORLANT_PLOT_STYLE"] = STYLES[style]
    subprocess.run([TOOL, lane, str(out)], check=True, env=env, timeout=1200)
    return json.loads((out / "manifest.json").read_text())


def check_map(entry):
    image = np.asarray(Image.open(entry["png"]).convert("RGBA"))
    bar = cb.Bar(image, entry["outline"], entry["vertical"], entry["levels"], entry["continuous"])
    return cb.read_back(image, bar, entry["stripes"])


@pytest.mark.parametrize("style", STYLES)
@pytest.mark.parametrize("lane", ["direct", "derived", "weather"])
def test_every_stripe_reads_back_through_its_bar(lane, style, tmp_path):
    manifest = run_tool(lane, style, tmp_path)
    assert manifest["maps"], "no map drawn"
    wrong, read, skipped = [], 0, 0
    for entry in manifest["maps"]:
        for text in check_map(entry):
            if text is None:
                read += 1
            elif text == "skipped":
                skipped += 1
            else:
                wrong.append(f"{entry['case']} ({entry['units']}): {text}")
    print(f"{lane} {style}: {len(manifest['maps'])} maps, {read} stripes read, {skipped} the bar cannot show")
    assert not wrong, f"{len(wrong)} stripes disagree with their bar:\n" + "\n".join(wrong)
    # Most stripes are read, not passed over.
    assert read >= 4 * skipped
    # No lane refuses a map of its own scale (a scale in other units than
    # the lane's field is refused by the renderer).
    assert not manifest["refused"], manifest["refused"]


# Brightness temperatures (K) of the emissive bands and reflectance factors
# of the reflective ones, at five places along each band's bar.
@pytest.mark.parametrize("style", STYLES)
@pytest.mark.parametrize("band", range(1, 17))
def test_satellite_band_reads_back_through_its_bar(band, style, tmp_path):
    env = dict(os.environ)
    env.pop("VORLANT_PLOT_STYLE", None)
    if STYLES[style] is not None:
        env["VORLANT_PLOT_STYLE"] = STYLES[style]
    vertical = style == "operational_fast"
    outline = (0, 0, 0, 255) if vertical else (92, 100, 112, 255)

    def draw(code, first_last=None):
        path = tmp_path / str(code) / abi_files.file_name(band)
        path.parent.mkdir()
        value = abi_files.write_constant(path, band, code)
        png = tmp_path / f"{code}.png"
        done = subprocess.run([SATELLITE_TOOL, "band", str(path), str(band), "900", "700", "-100", "-80", "30", "42",
                               str(png)], check=True, env=env, capture_output=True, text=True, timeout=300)
        return value, png, json.loads(done.stdout)["scale"]

    _, _, (first, last) = draw(2000)
    wrong = []
    for code in abi_files.band_values(band, first, last):
        value, png, _ = draw(code)
        image = np.asarray(Image.open(png).convert("RGBA"))
        bar = cb.Bar(image, outline, vertical, [first, last], True)
        # The middle of the map frame, which the scene covers whole.
        h, w = image.shape[:2]
        x, y = (bar.x0 // 2, h // 2) if vertical else (w // 2, bar.y0 // 2)
        # One value everywhere: a wide patch, whatever lines cross it.
        for text in cb.read_back(image, bar, [{"value": value, "x": x, "y": y}], 80, 80):
            if text is not None:
                wrong.append(f"band {band}: {text}")
    assert not wrong, "\n".join(wrong)
