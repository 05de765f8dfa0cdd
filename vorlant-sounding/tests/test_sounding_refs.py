"""The sounding page against independent tools: text widths against
fontTools, buoyancy areas against numpy, the review images against Pillow
and pngcheck."""

import json
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
import pytest
from PIL import Image

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import columns  # noqa: E402
import fonttools_layout  # noqa: E402

PROBE = os.environ.get("VORLANT_SOUNDING_PROBE")
GALLERY = pathlib.Path(__file__).resolve().parents[2] / "docs" / "gallery"
needs_probe = pytest.mark.skipif(not PROBE, reason="VORLANT_SOUNDING_PROBE not set")

TEXTS = ["Hodograph (kts)", "Storm Slinky", "vorlant Sounding Analysis - WK82 2026-05-20T00:00Z",
         "045/32 RM", "SB CAPE", "-30C", "A  ", " ", "Temp Adv: WAA (WARM)", "1000", "12KM", "EFF",
         "Critical Angle = 80 deg", "MW=235/19", "0-3KM", "HEIGHTS"]


@needs_probe
def test_canvas_text_widths_equal_fonttools_layout():
    lines = [f"{scale}\t{t}" for scale in (1, 2, 3) for t in TEXTS]
    out = subprocess.run([PROBE, "text-widths"], input="\n".join(lines) + "\n", capture_output=True, text=True,
                         check=True).stdout.split()
    assert len(out) == len(lines)
    worst = 0
    for line, got in zip(lines, out):
        scale, text = line.split("\t", 1)
        want = fonttools_layout.width(text, 22 + 20 * (int(scale) - 1))
        worst = max(worst, abs(int(got) - want))
        assert abs(int(got) - want) <= 1, (scale, text, got, want)
    print("largest width difference from fontTools:", worst, "px")


def positive_area_numpy(z, b, depth):
    """The positive buoyancy area to z[0] + depth, by splitting the piecewise
    linear trace at its zero crossings and at the top, then trapezoids of
    max(b, 0)."""
    z = np.asarray(z, float)
    b = np.asarray(b, float)
    top = z[0] + depth
    zs, bs = [z[0]], [b[0]]
    for k in range(1, len(z)):
        z0, z1, b0, b1 = z[k - 1], z[k], b[k - 1], b[k]
        if z0 >= top:
            break
        cuts = []
        if b0 * b1 < 0:
            cuts.append(z0 + (z1 - z0) * b0 / (b0 - b1))
        if z1 > top:
            cuts.append(top)
        for zc in sorted(cuts):
            zs.append(zc)
            bs.append(np.interp(zc, [z0, z1], [b0, b1]))
        if z1 > top:
            break
        zs.append(z1)
        bs.append(b1)
    return float(np.trapz(np.maximum(bs, 0.0), zs))


@needs_probe
@pytest.mark.parametrize("parcel_type", [0, 1, 2])
def test_positive_buoyancy_to_depth_equals_numpy(tmp_path, parcel_type):
    path = tmp_path / "column.json"
    path.write_text(json.dumps(columns.supercell_column()))
    out = json.loads(subprocess.run([PROBE, "ecape-trace", str(path), str(parcel_type)], capture_output=True,
                                    text=True, check=True).stdout)
    assert len(out["z"]) == len(out["b"]) > 100
    for key, depth in (("cape_3km", 3000.0), ("cape_6km", 6000.0)):
        want = positive_area_numpy(out["z"], out["b"], depth)
        assert out[key] == pytest.approx(want, rel=1e-9, abs=1e-9), key
    assert out["cape_6km"] > out["cape_3km"] > 0


def chunk_types(path):
    out = subprocess.run(["pngcheck", "-v", str(path)], capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
    return [line.split()[1] for line in out.stdout.splitlines() if line.strip().startswith("chunk ")]


def ink_columns(image, rows, background):
    a = np.asarray(image.convert("RGBA"))[rows[0]:rows[1], :, :3].astype(int)
    cols = np.nonzero(np.any(np.abs(a - np.array(background)).sum(axis=2) > 0, axis=0))[0]
    return int(cols[0]), int(cols[-1])


@pytest.mark.parametrize("name,size", [("sounding_supercell.png", (2400, 1800)), ("sounding_dry.png", (2400, 1800)),
                                       ("sounding_hodograph.png", (720, 600))])
def test_review_images(name, size):
    path = GALLERY / name
    image = Image.open(path)
    assert image.size == size
    assert image.mode == "RGBA"
    types = chunk_types(path)
    assert set(types) == {"IHDR", "IDAT", "IEND"} and types[0] == "IHDR" and types[-1] == "IEND"


@pytest.mark.parametrize("name,title", [
    ("sounding_supercell.png", "vorlant Sounding Analysis - WK82 - 2026-05-20T00:00Z"),
    ("sounding_dry.png", "vorlant Sounding Analysis - GFS 25N 10E - f120"),
])
def test_page_title_width_equals_fonttools(name, title):
    # The overlay's title: Source Sans 3 Semibold at 1.42 × 23 = 32.66 px, centred.
    w = fonttools_layout.width(title, 1.42 * 23, bold=True)
    x0 = (2400 - w) // 2
    left, right = ink_columns(Image.open(GALLERY / name), (3, 42), (18, 22, 31))
    assert abs(right + 1 - (x0 + w)) <= 1, (right, x0, w)
    assert x0 <= left <= x0 + 4


def test_hodograph_title_width_equals_fonttools():
    title = "Hodograph (kts)"
    w = fonttools_layout.width(title, 42)  # scale 2
    x0 = (720 - w) // 2
    image = Image.open(GALLERY / "sounding_hodograph.png").crop((2, 0, 718, 600))  # inside the frame
    left, right = ink_columns(image, (3, 40), (18, 18, 32))
    left, right = left + 2, right + 2
    assert abs(right + 1 - (x0 + w)) <= 1, (right, x0, w)
