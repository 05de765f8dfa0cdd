"""Every encoder setting round-trips through independent decoders: Pillow for
the pixels, Python's zlib for the row filter bytes, pngcheck for the chunk
layout and CRCs."""

import os
import pathlib
import shutil
import struct
import subprocess
import zlib

import numpy as np
import pytest
from PIL import Image

TOOL = os.environ.get("VORLANT_RENDER_PNG_TOOL")
pytestmark = pytest.mark.skipif(not TOOL, reason="VORLANT_RENDER_PNG_TOOL is set by CTest")

FILTER = {"default": 2, "fast": 2, "fastest": 0}


def chunks(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, out = 8, []
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        out.append((kind, data[pos + 8:pos + 8 + n]))
        pos += 12 + n
    return out


def images():
    rng = np.random.default_rng(7)
    flat = np.zeros((40, 61, 4), np.uint8)
    flat[...] = (250, 250, 248, 255)
    flat[10:30, 5:50] = (31, 120, 180, 255)
    flat[15, :] = (0, 0, 0, 128)
    gradient = np.zeros((33, 47, 4), np.uint8)
    gradient[..., 0] = np.arange(47)[None, :] * 5
    gradient[..., 1] = np.arange(33)[:, None] * 7
    gradient[..., 2] = 200
    gradient[..., 3] = 255 - np.arange(47)[None, :]
    noise = rng.integers(0, 256, (64, 64, 4), dtype=np.uint8)  # incompressible: stored blocks
    long_runs = np.full((3, 2000, 4), 255, np.uint8)           # runs far beyond 258 bytes
    long_runs[1, 1000:] = (0, 0, 0, 0)
    # Larger than the run-length coder's 64 KiB view of the rows: runs and
    # lone bytes straddle where it moves on, and the stored blocks of the
    # noise start mid-row.
    wide_map = np.full((120, 700, 4), (250, 250, 248, 255), np.uint8)
    wide_map[::7, :] = (0, 0, 0, 255)
    wide_map[:, 3::11] = (31, 120, 180, 200)
    wide_map[40:90, 100:600] = rng.integers(0, 4, (50, 500, 4), dtype=np.uint8) + 100
    # Runs of 1 to 600 bytes of random values: whatever the coder held
    # before differs from what it reads next.
    lengths = rng.integers(1, 600, 2000)
    runs = np.repeat(rng.integers(0, 256, lengths.size, dtype=np.uint8), lengths)
    wide_runs = np.resize(runs, (100, 900, 4))
    return {
        "flat": flat,
        "gradient": gradient,
        "noise": noise,
        "long_runs": long_runs,
        "wide_map": wide_map,
        "wide_runs": wide_runs,
        "wide_noise": rng.integers(0, 256, (150, 150, 4), dtype=np.uint8),
        "one_pixel": np.array([[[1, 2, 3, 4]]], np.uint8),
        "one_column": rng.integers(0, 3, (9, 1, 4), dtype=np.uint8),
    }


@pytest.mark.parametrize("name", list(images()))
def test_round_trip_filters_and_chunks(name, tmp_path):
    pixels = images()[name]
    h, w, _ = pixels.shape
    raw = tmp_path / "in.raw"
    raw.write_bytes(pixels.tobytes())
    subprocess.run([TOOL, str(w), str(h), str(raw), str(tmp_path / name)], check=True)
    for setting, filter_type in FILTER.items():
        path = tmp_path / f"{name}.{setting}.png"
        data = path.read_bytes()
        kinds = [k for k, _ in chunks(data)]
        assert kinds[0] == b"IHDR" and kinds[-1] == b"IEND", kinds
        assert set(kinds[1:-1]) == {b"IDAT"}, kinds
        ihdr = chunks(data)[0][1]
        assert struct.unpack(">IIBBBBB", ihdr) == (w, h, 8, 6, 0, 0, 0)
        raw_rows = zlib.decompress(b"".join(body for k, body in chunks(data) if k == b"IDAT"))
        stride = 1 + 4 * w
        assert len(raw_rows) == stride * h
        assert {raw_rows[r * stride] for r in range(h)} == {filter_type}, setting
        with Image.open(path) as im:
            assert im.mode == "RGBA" and im.size == (w, h)
            assert np.array_equal(np.asarray(im), pixels), setting
        if shutil.which("pngcheck"):
            out = subprocess.run(["pngcheck", "-v", str(path)], capture_output=True, text=True)
            assert out.returncode == 0, out.stdout + out.stderr
            assert "No errors detected" in out.stdout


def test_fast_settings_fall_back_to_stored_blocks_on_noise(tmp_path):
    pixels = images()["noise"]
    raw = tmp_path / "in.raw"
    raw.write_bytes(pixels.tobytes())
    subprocess.run([TOOL, "64", "64", str(raw), str(tmp_path / "noise")], check=True)
    for setting in ("fast", "fastest"):
        data = (tmp_path / f"noise.{setting}.png").read_bytes()
        stream = b"".join(body for k, body in chunks(data) if k == b"IDAT")
        # zlib header, then one stored block (BFINAL set, type 00) holding
        # the 64 filtered rows of 1 + 256 bytes.
        assert stream[2] == 1 and struct.unpack("<HH", stream[3:7]) == (16448, 0xFFFF ^ 16448)
        assert len(stream) == 2 + 5 + 16448 + 4
