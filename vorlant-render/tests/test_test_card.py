"""The committed test card (a PNG for reviewers) is what the primitives draw
today: decoded with Pillow, every pixel equals the tool's fresh output."""

import os
import pathlib
import sys

import numpy as np
import pytest
from PIL import Image

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from make_test_card import draw  # noqa: E402

TOOL = os.environ.get("VORLANT_RENDER_TEST_CARD")


@pytest.mark.skipif(not TOOL, reason="VORLANT_RENDER_TEST_CARD is set by CTest")
def test_committed_card_matches_the_drawing():
    committed = Image.open(pathlib.Path(__file__).parent / "fixtures" / "test_card.png")
    assert committed.mode == "RGBA"
    fresh = np.asarray(draw(TOOL))
    stored = np.asarray(committed)
    assert fresh.shape == stored.shape
    diff = np.argwhere(np.any(fresh != stored, axis=2))
    assert diff.size == 0, f"{len(diff)} pixels differ, first at row/column {diff[0].tolist()}"
    # Every pixel is opaque: the canvas starts white and blends end opaque.
    assert np.all(fresh[:, :, 3] == 255)
