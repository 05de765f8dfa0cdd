"""The colour sweep end to end, through the doors a user opens: fields of
known values drawn, and read back through each map's own colour bar
(colour_bar.py beside the products' colour sweep: numpy over the PNG, the
bar found by its outline, all four channels within 3).

QPF: the GFS example as hour 6 of several runs (its 114-120 h
accumulation becomes the run's 0-6 h total), its precipitation replaced
(ecCodes), served on loopback, each run one amount everywhere, drawn by the
direct `total_qpf` and the windowed `qpf_total`: the frame's colour is the
bar's colour at the amount in both, and the two maps of one message are
pixel-equal inside the frame. A further run holds plateaus of amounts
exactly on the scale's levels, where two conversions of one message that
round apart put a pixel in different bins: both lanes draw it pixel for
pixel alike."""

import datetime
import json
import pathlib
import subprocess
import sys

import eccodes as ec
import numpy as np
import pytest
from PIL import Image

from conftest import FIXTURES, REPO, Archive, example_as_hour, frame_pixels, run_python

sys.path.insert(0, str(REPO / "vorlant-products/tests/colours"))
import colour_bar as cb  # noqa: E402

RENDER = "import sys, vorlant; print(vorlant.render_maps_json(sys.argv[1]))"
# Inches of precipitation, one per run: 4.5 and 12 in among them.
AMOUNTS = [0.08, 0.15, 0.45, 0.75, 1.1, 1.7, 2.2, 3.2, 4.5, 5.5, 7.0, 12.0]
HOUR = 6
FIRST_RUN = datetime.datetime(2011, 1, 10, 12)
# The QPF scale's levels (inches).
QPF_LEVELS = [0.01, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.2, 1.4, 1.6, 1.8, 2.0, 2.5, 3.0, 3.5,
              4.0, 5.0, 6.0, 8.0, 10.0, 15.0]
STYLES = {"operational_fast": None, "default": "default"}


def run_of(k):
    """Run k: 2011-01-10 12z and every sixth hour after it; the last holds
    the amounts on the levels."""
    t = FIRST_RUN + datetime.timedelta(hours=6 * k)
    return t.strftime("%Y%m%d"), t.hour


EDGES_RUN = len(AMOUNTS)


def file_path(root, k):
    date, cycle = run_of(k)
    return pathlib.Path(root) / "archive" / f"gfs.{date}/{cycle:02d}/atmos/gfs.t{cycle:02d}z.pgrb2.0p25.f{HOUR:03d}"


def write_run(root, k, precipitation):
    """The example as hour 6 of run k, its precipitation (kg m-2)
    precipitation(latitudes, longitudes), with its inventory."""
    data = example_as_hour(HOUR, precipitation, run_later=6 * k)
    target = file_path(root, k)
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(data)
    idx = subprocess.run([sys.executable, str(FIXTURES / "make_idx.py"), str(target)], check=True,
                         capture_output=True, text=True).stdout
    target.with_name(target.name + ".idx").write_text(idx)


def edges_field(lat, lon):
    """Blocks of 3 x 3 grid points, each an amount exactly on one of the
    scale's levels (in tenths of a millimetre, as the file packs them)."""
    k = (np.floor(lon / 7.5) + 3 * np.floor(lat / 7.5)).astype(int) % len(QPF_LEVELS)
    return np.round(np.asarray(QPF_LEVELS)[k] * 254.0) / 10.0


@pytest.fixture(scope="module")
def qpf_archive(tmp_path_factory):
    root = tmp_path_factory.mktemp("colours")
    write_run(root, EDGES_RUN, edges_field)
    for k, inches in enumerate(AMOUNTS):
        mm = round(inches * 254.0) / 10.0
        write_run(root, k, lambda lat, lon, mm=mm: np.full(lat.shape, mm))
    server = Archive(root / "archive", root, lifetime=7200)
    yield server, root
    server.close()


def tp_values(root, k):
    """The precipitation of run k's file as ecCodes reads it (kg m-2)."""
    with open(file_path(root, k), "rb") as f:
        while (h := ec.codes_grib_new_from_file(f)) is not None:
            try:
                if ec.codes_get(h, "shortName") == "tp":
                    return ec.codes_get_values(h)
            finally:
                ec.codes_release(h)
    raise AssertionError("no tp")


def draw(server, root, k, style, out):
    date, cycle = run_of(k)
    request = {"model": "gfs", "date": date, "cycle": cycle, "forecast_hour": HOUR, "source": "aws",
               "direct_recipes": ["total_qpf"], "windowed_products": ["qpf_total"], "domains": ["conus"],
               "out_dir": str(root / out), "cache_dir": str(root / "cache"), "width": 640, "height": 520}
    env = server.env()
    env.pop("VORLANT_PLOT_STYLE", None)
    if STYLES[style] is not None:
        env["VORLANT_PLOT_STYLE"] = STYLES[style]
    r = run_python(RENDER, env=env, args=[json.dumps(request)], timeout=600)
    assert r.returncode == 0, r.stderr
    domain = json.loads(r.stdout)["domains"][0]
    maps = {}
    for lane in ("direct", "windowed"):
        drawn = (domain[lane] or {}).get("recipes", (domain[lane] or {}).get("products", []))
        assert len(drawn) == 1, (lane, domain[lane])
        with Image.open(drawn[0]["output_path"]) as image:
            maps[lane] = (np.asarray(image.convert("RGBA")), drawn[0]["timing"]["image_timing"])
    return maps


def bar_of(image, style):
    vertical = style == "operational_fast"
    outline = (0, 0, 0, 255) if vertical else (92, 100, 112, 255)
    return cb.Bar(image, outline, vertical, QPF_LEVELS, True)


@pytest.mark.parametrize("style", STYLES)
def test_every_amount_reads_back_through_the_bar_in_both_lanes(qpf_archive, style):
    # Before: 4.5 in was painted (237, 227, 153), a colour the bar does not
    # hold (the bar at 4.5 in: (223, 184, 146)); 12 in was drawn 17 levels
    # from the bar's colour at 12 in.
    server, root = qpf_archive
    wrong, figures = [], {}
    for k, inches in enumerate(AMOUNTS):
        value = float(np.float32(tp_values(root, k)[0]) / 25.4)
        maps = draw(server, root, k, style, f"{style}-{k}")
        for lane, (image, timing) in maps.items():
            bar = bar_of(image, style)
            inside = frame_pixels(image, timing)
            colours, counts = np.unique(inside.reshape(-1, 4), axis=0, return_counts=True)
            drawn = colours[np.argmax(counts)]
            shown = bar.colours_at(value)
            figures[(lane, inches)] = (tuple(int(c) for c in drawn), [tuple(int(c) for c in s) for s in shown])
            if not shown or not cb.matches(drawn, shown):
                wrong.append(f"{lane} {inches} in: drawn {tuple(int(c) for c in drawn)}, "
                             f"bar {[tuple(int(c) for c in s) for s in shown]}")
        frames = [frame_pixels(image, timing) for image, timing in maps.values()]
        assert frames[0].shape == frames[1].shape
        differ = int(np.count_nonzero(np.any(frames[0] != frames[1], axis=-1)))
        assert differ == 0, f"{inches} in: {differ} pixels differ between the lanes"
    print(json.dumps({f"{lane} {inches}": v for (lane, inches), v in figures.items()}))
    assert not wrong, "\n".join(wrong)


@pytest.mark.parametrize("style", STYLES)
def test_both_lanes_draw_amounts_on_the_levels_alike(qpf_archive, style):
    # Before: the direct and windowed maps of one message differed by one to
    # three colour levels in a few pixels at the bins' edges: each lane
    # converted millimetres to inches on its own.
    server, root = qpf_archive
    maps = draw(server, root, EDGES_RUN, style, f"{style}-edges")
    (a, ta), (b, tb) = maps["direct"], maps["windowed"]
    fa, fb = frame_pixels(a, ta), frame_pixels(b, tb)
    assert fa.shape == fb.shape
    differ = np.any(fa != fb, axis=-1)
    assert not differ.any(), f"{int(differ.sum())} pixels differ, e.g. at {np.argwhere(differ)[:5].tolist()}"
