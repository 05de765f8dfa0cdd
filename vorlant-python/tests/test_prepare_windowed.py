"""Prepare-data then render-maps of HRRR's windowed maps on the loopback
archive of the point fixtures (HRRR-like surface files of 20240501 12z,
hours 0-12, with run-total and hourly APCP windows): every map the live
archive gives is drawn again, the same pixels, from what prepare-data
cached, with the archive out of reach."""

import json
import os

import numpy as np
import pytest
from PIL import Image

import point_archives as pa
from conftest import run_python

RENDER = "import sys, vorlant; print(vorlant.render_maps_json(sys.argv[1]))"
PREPARE = "import sys, vorlant; print(vorlant.prepare_model_data_json(sys.argv[1]))"
RUN = {"model": "hrrr", "date": pa.HRRR_DATE, "cycle": 12, "source": "aws"}
# Nothing listens there: the archive as if stopped.
UNREACHABLE = {name: "http://127.0.0.1:9" for name in pa.SETTINGS}


def render(tmp_path, name, products, hour, env):
    request = dict(RUN, forecast_hour=hour, products=products, domains=["conus"], width=640, height=480,
                   out_dir=str(tmp_path / name / "out"), cache_dir=str(tmp_path / "cache" / name))
    r = run_python(RENDER, env=env, args=[json.dumps(request)], timeout=600)
    assert r.returncode == 0, r.stderr
    (domain,) = json.loads(r.stdout)["domains"]
    maps = {}
    for p in (domain["windowed"] or {}).get("products", []):
        with Image.open(p["output_path"]) as image:
            maps[p["product"]] = np.asarray(image.convert("RGBA"))
    blocked = sorted((b["product"], b["reason"][:300]) for b in (domain["windowed"] or {}).get("blockers", []))
    return maps, blocked


@pytest.mark.parametrize("hour,products", [
    (12, ["qpf_1h", "qpf_6h", "qpf_total"]),  # the 6 h window comes from hours 7-12
    (6, ["qpf_total", "2m_temperature"]),
])
def test_windowed_maps_from_what_prepare_data_cached(tmp_path, hour, products):
    # Found while trying the warm-up on HRRR's windowed maps: the 6 h window
    # that hour 12's file lacks is summed from hours 7-12, and a surface file
    # without the surface record's fields gives the maps their grid by a
    # fetch of its own; render-maps fetches both only when the answer calls
    # for them, and before they were not warmed (every windowed map blocked
    # with the archive out of reach).
    live_env = dict(os.environ)
    maps, blocked = render(tmp_path, "live", products, hour, live_env)
    assert maps, blocked
    prepared = run_python(PREPARE, env=live_env, args=[json.dumps(dict(
        RUN, forecast_hours=[hour], products=products, cache_dir=str(tmp_path / "cache" / "warm")))], timeout=600)
    assert prepared.returncode == 0, prepared.stderr
    warm_maps, warm_blocked = render(tmp_path, "warm", products, hour, dict(live_env, **UNREACHABLE))
    assert sorted(warm_maps) == sorted(maps), (sorted(maps), sorted(warm_maps), warm_blocked)
    for product, image in maps.items():
        assert np.array_equal(warm_maps[product], image), product
    assert warm_blocked == blocked
