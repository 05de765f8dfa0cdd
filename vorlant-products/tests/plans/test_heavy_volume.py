"""Heights above ground of the heavy volume against numpy, on a random
volume with all-NaN columns, scattered missing heights, levels below the
terrain and levels of equal height. The numpy side restates the rule
(terrain, difference clamped at 0, the 1 m rise per level) with array
operations, so it checks the loop and its indexing rather than the rule
itself."""

import os
import subprocess

import numpy as np
import pytest

TOOL = os.environ.get("VORLANT_PLANS_TOOL")
pytestmark = pytest.mark.skipif(not TOOL, reason="VORLANT_PLANS_TOOL is not set (run through ctest)")


def reference(gh, orography, missing):
    nz, ny, nx = gh.shape
    if missing:
        with np.errstate(all="ignore"):
            terrain = np.nanmin(np.where(np.isnan(gh), np.inf, gh), axis=0)
        terrain[~np.isfinite(terrain)] = 0.0
    else:
        terrain = orography.reshape(ny, nx)
    with np.errstate(invalid="ignore"):
        h = np.nan_to_num(gh - terrain, nan=0.0)
    h = np.maximum(h, 0.0)
    for k in range(1, nz):
        h[k] = np.maximum(h[k], h[k - 1] + 1.0)
    return h


# The larger grid is split into several blocks of columns on the pool.
@pytest.mark.parametrize("ny, nx", [(23, 31), (131, 97)])
@pytest.mark.parametrize("missing", [False, True])
def test_heights_above_ground_equal_numpy(tmp_path, missing, ny, nx):
    rng = np.random.default_rng(7 + missing)
    nz = 17
    base = np.linspace(50, 16000, nz)[:, None, None]
    gh = base + rng.normal(0, 40, (nz, ny, nx))
    gh[3] = gh[2]                              # two levels at one height
    gh[:, 5, 7] = np.nan                       # all-NaN columns
    gh[:, 0, 30] = np.nan
    gh[rng.random(gh.shape) < 0.02] = np.nan   # scattered missing heights
    orography = rng.uniform(-50, 1500, ny * nx)
    orography[::97] = np.nan                   # missing terrain points
    (tmp_path / "gh.bin").write_bytes(gh.astype("<f8").tobytes())
    (tmp_path / "oro.bin").write_bytes(orography.astype("<f8").tobytes())
    subprocess.run([TOOL, "height-agl", str(nx), str(ny), str(nz), str(int(missing)), str(tmp_path / "oro.bin"),
                    str(tmp_path / "gh.bin"), str(tmp_path / "out.bin")], check=True)
    got = np.frombuffer((tmp_path / "out.bin").read_bytes(), "<f8").reshape(nz, ny, nx)
    want = reference(gh, orography, missing)
    assert not np.isnan(got).any()
    np.testing.assert_array_equal(got, want)
    # The all-NaN column: terrain 0 (or its own orography's NaN) and heights 0, 1, 2, ...
    np.testing.assert_array_equal(got[:, 5, 7], np.arange(nz, dtype=float))


def test_inputs_shorter_than_the_grid_are_refused(tmp_path):
    (tmp_path / "gh.bin").write_bytes(np.zeros(5).astype("<f8").tobytes())
    (tmp_path / "oro.bin").write_bytes(np.zeros(6).astype("<f8").tobytes())
    r = subprocess.run([TOOL, "height-agl", "3", "2", "1", "0", str(tmp_path / "oro.bin"), str(tmp_path / "gh.bin"),
                        str(tmp_path / "out.bin")], capture_output=True, text=True)
    assert r.returncode == 1
    assert "length mismatch for gh_m_3d: expected 6, got 5" in r.stderr
