"""Maps of small and high-latitude domains from the 2.5-degree GFS example
fill their frames in every lane. On such a grid a cell can be wider than the
frame: the cells across the frame's edges, and at a polar map's corners the
points far outside the domain's box, are what the field is drawn from there.
Each map is measured on all four channels inside the frame its report places
in the image."""

import json

import numpy as np
import pytest
from PIL import Image

from conftest import example_as_hour, frame_pixels, run_python, serve_gfs_hour

RENDER = "import sys, vorlant; print(vorlant.render_maps_json(sys.argv[1]))"
# The example as hour 6 of its run: its 114-120 h accumulations become the
# 0-6 h ones the total QPF of hour 6 reads.
HOUR = 6
# One map of each lane; none of them masks a value of this file.
LANES = {"direct": "2m_temperature", "derived": "apparent_temperature_2m", "windowed": "qpf_total"}


@pytest.fixture(scope="module")
def coarse_archive(tmp_path_factory):
    # 5 kg m-2 of precipitation everywhere: a white pixel in a frame is then
    # one the field does not reach, not a dry cell left transparent.
    server = serve_gfs_hour(tmp_path_factory.mktemp("coarse"), HOUR,
                            example_as_hour(HOUR, lambda lat, lon: np.full(lat.shape, 5.0)))
    yield server
    server.close()


def white_share(path, timing):
    """The share of pixels inside the map's frame that are white on all four
    channels."""
    inside = frame_pixels(np.asarray(Image.open(path).convert("RGBA")), timing)
    return float(np.all(inside == 255, axis=2).mean())


@pytest.mark.parametrize("where", [
    {"domains": ["isl", "est", "lva", "nor"]},
    {"bounds": [-180, 180, 60, 90]},  # north of 60 N: a polar map round the pole
    {"bounds": [5, 30, 58, 72]},
])
def test_every_lane_fills_its_frame_on_a_coarse_grid(coarse_archive, tmp_path, where):
    # Before: Iceland was 98 % white, Estonia and Latvia a small quadrilateral
    # mid-frame, Norway and this box notched along staircase edges and bare
    # at the frame's corners, the polar map split by a blank seam along 180
    # degrees; the derived lane failed on a one-row cut.
    request = {"model": "gfs", "date": "20110110", "cycle": 12, "forecast_hour": HOUR, "source": "aws",
               "products": list(LANES.values()), "out_dir": str(tmp_path / "out"),
               "cache_dir": str(tmp_path / "cache"), "width": 640, "height": 480, **where}
    r = run_python(RENDER, env=coarse_archive.env(), args=[json.dumps(request)], timeout=300)
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert len(doc["domains"]) == len(where.get("domains", [None]))
    for domain in doc["domains"]:
        slug = domain["domain"]["slug"]
        for lane, product in LANES.items():
            report = domain[lane]
            assert report.get("blockers", []) == [], (slug, lane, report["blockers"])
            (drawn,) = report.get("recipes", report.get("products", []))
            share = white_share(drawn["output_path"], drawn["timing"]["image_timing"])
            assert share < 0.02, f"{slug} {product}: {share:.1%} of the frame is white"
