"""The cut of a periodic 0.25 degree global grid across the antimeridian
against numpy: each cut row is the source row rolled by the window's start
(np.roll) and truncated to the window, and the longitudes run on
continuously round the domain's centre."""

import os
import pathlib
import subprocess
import tempfile

import numpy as np

TOOL = os.environ.get("VORLANT_DIRECT_TOOL")


def test_wrapping_cut_rows_equal_numpy_roll():
    assert TOOL, "VORLANT_DIRECT_TOOL is not set"
    nx, ny = 1440, 721
    lon1 = -180.0 + 0.25 * np.arange(nx)
    lat1 = -90.0 + 0.25 * np.arange(ny)
    lon, lat = np.meshgrid(lon1, lat1)
    values = np.random.default_rng(22).normal(size=(ny, nx)).astype(np.float32)
    with tempfile.TemporaryDirectory() as tmp:
        d = pathlib.Path(tmp)
        lat.astype(np.float32).tofile(d / "lat.f32")
        lon.astype(np.float32).tofile(d / "lon.f32")
        values.tofile(d / "values.f32")
        pad = 48
        subprocess.run([TOOL, "cut", str(nx), str(ny), "170", "-170", "-10", "10", str(pad), str(d), str(d / "out")],
                       check=True)
        cnx, cny = map(int, (d / "out" / "shape.txt").read_text().split())
        cut = np.fromfile(d / "out" / "values.f32", dtype=np.float32).reshape(cny, cnx)
        clon = np.fromfile(d / "out" / "lon.f32", dtype=np.float32).reshape(cny, cnx)

    # Inside columns: 170 .. 180 and -180 .. -170; the window starts `pad`
    # columns west of 170 and ends `pad` columns east of -170.
    inside = np.where((lon1 >= 170) | (lon1 <= -170))[0]
    start = (int(np.searchsorted(lon1, 170.0)) - pad) % nx
    end = (int(np.searchsorted(lon1, -170.0)) + pad) % nx
    width = nx - start + end + 1
    rows = np.where((lat1 >= -10) & (lat1 <= 10))[0]
    y0, y1 = rows[0] - pad, rows[-1] + pad + 1
    assert len(inside) == 81
    assert (cnx, cny) == (width, y1 - y0)
    np.testing.assert_array_equal(cut, np.roll(values[y0:y1], -start, axis=1)[:, :width])
    # 158 .. 202 instead of 158 .. 180, -180 .. -158.
    np.testing.assert_allclose(clon[0], 158.0 + 0.25 * np.arange(width))
    assert np.all(np.diff(clon[0]) > 0)
