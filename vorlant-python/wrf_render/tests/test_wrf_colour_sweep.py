"""The projected-map API's colours read back through its own colour bar:
stripes of known values drawn with every palette the API names (and with a
discrete scale of uneven levels), in the plot style the maps use by default
and in the renderer's default style; each stripe's colour is the bar's
colour at its value (colour_bar.py beside the products' colour sweep: numpy
over the PNG, the bar found by its outline, all four channels within 3).
The stripes are found in the image by pyproj's Lambert projection of their
middles, placed by the result's extent and pixel bounds."""

import pathlib
import sys

import numpy as np
import pyproj
import pytest
from PIL import Image

import vorlant
from wrf_support import LAMBERT, grid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "vorlant-products/tests/colours"))
import colour_bar as cb  # noqa: E402

LAT, LON = grid((30.0, 45.0), (-105.0, -85.0), 61, 81)
STRIPES = 10
COLUMN = np.minimum((np.arange(LON.shape[1]) * STRIPES) // LON.shape[1], STRIPES - 1)
PALETTES = ["cape", "three_cape", "ehi", "srh", "stp", "lapse_rate", "uh", "ml_metric", "reflectivity", "winds",
            "temperature", "dewpoint", "rh", "rel_vort", "sim_ir", "geopot_anomaly", "precip", "shaded_overlay"]
STYLES = {"operational_fast": None, "default": "default"}
# Where each stripe's value sits in its bin.
FRACTIONS = [0.5, 0.2, 0.8, 0.35, 0.65, 0.1, 0.9, 0.45, 0.55, 0.3]


def stripe_values(levels):
    bins = len(levels) - 1
    out = []
    for k in range(STRIPES):
        b = round(k * (bins - 1) / (STRIPES - 1))
        out.append(levels[b] + FRACTIONS[k] * (levels[b + 1] - levels[b]))
    return out


def draw(tmp_path, name, scale, field, style, monkeypatch):
    monkeypatch.delenv("VORLANT_PLOT_STYLE", raising=False)
    if STYLES[style] is not None:
        monkeypatch.setenv("VORLANT_PLOT_STYLE", STYLES[style])
    path = tmp_path / f"{name}.png"
    spec = {"output_path": str(path), "product_key": name, "field_units": "1", "scale": scale,
            "projection": LAMBERT}
    meta = vorlant.render_wrf_map(spec, LAT, LON, np.ascontiguousarray(field))
    with Image.open(path) as image:
        return np.asarray(image.convert("RGBA")), meta


def pixel_of(meta, lat, lon):
    b, (e0, e1, e2, e3) = meta["pixel_bounds"], meta["data_extent"]
    crs = pyproj.CRS.from_dict(meta["projection_info"])
    x, y = pyproj.Transformer.from_crs("+proj=longlat +R=6370000", crs, always_xy=True).transform(lon, lat)
    col = b["x_start"] + (x - e0) / (e1 - e0) * (b["x_end"] - b["x_start"] - 1)
    row = b["y_start"] + (1 - (y - e2) / (e3 - e2)) * (b["y_end"] - b["y_start"] - 1)
    return int(round(col)), int(round(row))


def bar_of(image, style, levels):
    vertical = style == "operational_fast"
    outline = (0, 0, 0, 255) if vertical else (92, 100, 112, 255)
    return cb.Bar(image, outline, vertical, levels, False)


def stripes_read_back(image, meta, style, levels, values):
    middle = LAT.shape[0] // 2
    stripes = []
    for k, v in enumerate(values):
        columns = np.nonzero(COLUMN == k)[0]
        j = columns[len(columns) // 2]
        x, y = pixel_of(meta, LAT[middle, j], LON[middle, j])
        stripes.append({"value": v, "x": x, "y": y})
    return [t for t in cb.read_back(image, bar_of(image, style, levels), stripes) if t not in (None, "skipped")]


SCALES = [(p, {"kind": "palette", "palette": p, "levels": list(np.linspace(0.0, 100.0, 21))}) for p in PALETTES]
SCALES.append(("discrete_uneven", {"kind": "discrete", "levels": [0, 1, 2, 5, 10, 20, 50, 100],
                                   "colors": [[255, 255, 204, 255], [161, 218, 180, 255], [65, 182, 196, 255],
                                              [44, 127, 184, 255], [37, 52, 148, 255]], "extend": "Both"}))


@pytest.mark.parametrize("style", STYLES)
@pytest.mark.parametrize("name,scale", SCALES, ids=[s[0] for s in SCALES])
def test_every_palette_reads_back_through_its_bar(tmp_path, monkeypatch, name, scale, style):
    levels = [float(v) for v in scale["levels"]]
    values = stripe_values(levels)
    field = np.asarray(values)[COLUMN][None, :].repeat(LAT.shape[0], axis=0)
    image, meta = draw(tmp_path, name, scale, field, style, monkeypatch)
    wrong = stripes_read_back(image, meta, style, levels, values)
    assert not wrong, "\n".join(wrong)


@pytest.mark.parametrize("style", STYLES)
def test_the_readme_example_reads_back_at_its_points(tmp_path, monkeypatch, style):
    # The README's map: 2 m temperature 30 - (lat - 30) degC on the
    # temperature palette over 10 to 30 in steps of 2. Before, 19.5 degC was
    # (81, 130, 161) on the map and (229, 234, 247) on the bar; 29.5 degC a
    # dark grey found nowhere on the bar.
    lat, lon = np.meshgrid(np.linspace(30, 45, 60), np.linspace(-105, -85, 80), indexing="ij")
    monkeypatch.delenv("VORLANT_PLOT_STYLE", raising=False)
    if STYLES[style] is not None:
        monkeypatch.setenv("VORLANT_PLOT_STYLE", STYLES[style])
    path = tmp_path / "wrf_t2m.png"
    levels = list(range(10, 32, 2))
    spec = {"output_path": str(path), "product_key": "t2m", "field_units": "C", "title": "2 m temperature",
            "scale": {"kind": "palette", "palette": "temperature", "levels": levels}, "projection": LAMBERT}
    meta = vorlant.render_wrf_map(spec, lat, lon, 30.0 - (lat - 30.0))
    with Image.open(path) as image:
        image = np.asarray(image.convert("RGBA"))
    stripes = []
    for t in (16.5, 19.5, 22.0, 24.25, 29.5):
        x, y = pixel_of(meta, 30.0 + (30.0 - t), -95.0)
        stripes.append({"value": t, "x": x, "y": y})
    bar = bar_of(image, style, levels)
    # The field changes along a column: the pixel itself, not a patch.
    figures, wrong = {}, []
    for s in stripes:
        drawn = image[s["y"], s["x"]]
        shown = bar.colours_at(s["value"])
        figures[s["value"]] = (tuple(int(c) for c in drawn), [tuple(int(c) for c in c2) for c2 in shown])
        if not cb.matches(drawn, shown):
            wrong.append(f"{s['value']} degC: drawn {figures[s['value']][0]}, bar {figures[s['value']][1]}")
    print(figures)
    assert not wrong, "\n".join(wrong)
