"""The sequence GIF read back by Pillow (an independent decoder): frame order,
delays, looping, disposal, one local colour table per frame, and pixels."""
import json, os, struct, subprocess

import numpy as np
import pytest
from PIL import Image

TOOL = os.environ["VORLANT_SATELLITE_GIF_TOOL"]


def frame(path, rgb):
    Image.fromarray(np.asarray(rgb, dtype=np.uint8), "RGB").save(path)
    return str(path)


def few_colours(seed, w=40, h=30):
    rng = np.random.default_rng(seed)
    pal = rng.integers(0, 256, size=(12, 3))
    return pal[rng.integers(0, 12, size=(h, w))]


def many_colours(w=64, h=48):
    y, x = np.mgrid[0:h, 0:w]
    return np.stack([x * 4, y * 5, (x * y) % 256], axis=-1)


def run(out, delay, *pngs):
    r = subprocess.run([TOOL, str(out), str(delay), *pngs], capture_output=True, text=True)
    return r.returncode, r.stdout.strip()


def blocks(path):
    """(delay, disposal, local table flag) of each frame, walking the GIF blocks."""
    b = open(path, "rb").read()
    assert b[:6] == b"GIF89a"
    pos, out, gce = 13 + (3 << ((b[10] & 7) + 1) if b[10] & 0x80 else 0), [], None
    while b[pos] != 0x3B:
        if b[pos] == 0x21:
            label = b[pos + 1]
            if label == 0xF9:
                gce = ((b[pos + 3] >> 2) & 7, struct.unpack("<H", b[pos + 4:pos + 6])[0])
            pos += 2
            while b[pos]:
                pos += b[pos] + 1
            pos += 1
        elif b[pos] == 0x2C:
            packed = b[pos + 9]
            out.append((gce[1], gce[0], bool(packed & 0x80)))
            pos += 10 + (3 << ((packed & 7) + 1) if packed & 0x80 else 0) + 1
            while b[pos]:
                pos += b[pos] + 1
            pos += 1
        else:
            raise AssertionError(f"unexpected block {b[pos]:#x}")
    return out


def test_frames_oldest_first_with_delay_loop_and_disposal(tmp_path):
    srcs = [few_colours(s) for s in (1, 2, 3)]
    pngs = [frame(tmp_path / f"f{i}.png", s) for i, s in enumerate(srcs)]
    code, out = run(tmp_path / "seq.gif", 180, *pngs)
    assert code == 0, out
    im = Image.open(tmp_path / "seq.gif")
    assert im.n_frames == 3
    assert im.info["loop"] == 0
    for i in range(3):
        im.seek(i)
        assert im.info["duration"] == 180
        assert im.disposal_method == 2
        # 12 colours: the frame must come back exactly.
        assert np.array_equal(np.asarray(im.convert("RGB")), np.asarray(srcs[i], dtype=np.uint8))
    assert blocks(tmp_path / "seq.gif") == [(18, 2, True)] * 3


@pytest.mark.parametrize("delay,duration", [(0, 20), (5, 20), (25, 20), (180, 180), (655360, 655350)])
def test_delays(tmp_path, delay, duration):
    pngs = [frame(tmp_path / f"f{i}.png", few_colours(i)) for i in range(2)]
    code, out = run(tmp_path / "d.gif", delay, *pngs)
    assert code == 0, out
    im = Image.open(tmp_path / "d.gif")
    im.seek(1)
    assert im.info["duration"] == duration


def test_many_colours_stay_close(tmp_path):
    src = many_colours()
    pngs = [frame(tmp_path / f"g{i}.png", src) for i in range(2)]
    code, out = run(tmp_path / "g.gif", 100, *pngs)
    assert code == 0, out
    im = Image.open(tmp_path / "g.gif")
    got = np.asarray(im.convert("RGB")).astype(float)
    err = np.sqrt(((got - src) ** 2).sum(axis=-1)).mean()
    # Pillow's own median cut on the same image, as the yardstick.
    ref = np.asarray(Image.fromarray(src.astype(np.uint8)).quantize(256).convert("RGB")).astype(float)
    ref_err = np.sqrt(((ref - src) ** 2).sum(axis=-1)).mean()
    assert err <= ref_err * 1.05, (err, ref_err)


def test_missing_frame_fails_with_the_reader_error(tmp_path):
    png = frame(tmp_path / "a.png", few_colours(1))
    code, out = run(tmp_path / "m.gif", 100, png, str(tmp_path / "missing.png"))
    assert code == 1
    assert out == f"failed to read {tmp_path / 'missing.png'}: No such file or directory"
    # Before: the animation was written in place and left partial.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.png"]


def test_a_link_at_the_gif_path_is_replaced_not_written_through(tmp_path):
    # Before: the animation was written through a link planted at its path,
    # over the file the link pointed to.
    outside = tmp_path / "outside.txt"
    outside.write_text("keep me")
    out = tmp_path / "out"
    out.mkdir()
    (out / "seq.gif").symlink_to(outside)
    pngs = [frame(tmp_path / f"f{i}.png", few_colours(i)) for i in range(2)]
    code, text = run(out / "seq.gif", 100, *pngs)
    assert code == 0, text
    assert outside.read_text() == "keep me"
    assert not (out / "seq.gif").is_symlink() and Image.open(out / "seq.gif").n_frames == 2
    assert [p.name for p in out.iterdir()] == ["seq.gif"]
