"""The committed glyph sheet (a PNG for reviewers) is what the text code draws
today: decoded with Pillow, every pixel equals the tool's fresh output."""

import os
import pathlib
import subprocess

import numpy as np
import pytest
from PIL import Image

TOOL = os.environ.get("VORLANT_RENDER_GLYPH_SHEET")


@pytest.mark.skipif(not TOOL, reason="VORLANT_RENDER_GLYPH_SHEET is set by CTest")
def test_committed_sheet_matches_the_drawing(tmp_path):
    fresh_path = tmp_path / "sheet.png"
    subprocess.run([TOOL, str(fresh_path)], check=True)
    fresh = np.asarray(Image.open(fresh_path))
    stored = np.asarray(Image.open(pathlib.Path(__file__).parent / "fixtures" / "glyph_sheet.png"))
    assert fresh.shape == stored.shape == (580, 900, 4)
    diff = np.argwhere(np.any(fresh != stored, axis=2))
    assert diff.size == 0, f"{len(diff)} pixels differ, first at row/column {diff[0].tolist()}"
    # Text blends end opaque on the opaque page.
    assert np.all(fresh[:, :, 3] == 255)
    # Ink in both faces and the bitmap rows.
    assert (fresh[:, :, :3] < 128).all(axis=2).sum() > 10000
