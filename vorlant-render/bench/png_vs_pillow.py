#!/usr/bin/python3
"""Encodes one 1100 × 850 map as PNG with this system's encoder (the Google
Benchmark binary vorlant_render_png_bench, all three settings), with Pillow
at compress_level 6 and 1 (optimize off), and with the strongest plain
peer of the default setting: numpy applying the same Up filter to every
row and zlib compressing at level 6 (the chunks written with zlib's CRC-32),
in one run on the same pixels, and prints times, file sizes and ratios.

    png_vs_pillow.py BUILD_DIR [--repeat N] [--rounds R] [--save MAP.png]

The map is drawn by the benchmark binary, which also writes its raw RGBA
bytes for the peers. Each peer's time is the best of N encodings into
memory; ours is the best of 5 Google Benchmark repetitions. Both run on one
thread, on the same CPUs (BENCH_CPUS, a taskset list, default 0-3: this
process and the benchmark it starts are pinned there). The figures are wall
time and processor time (user + system: Google Benchmark's CPU time for
ours, the process's resource use around each encoding for the peers); the
ratios are of processor time, wall beside it. On a shared machine the load
changes from second to second, so the sides alternate for --rounds rounds
(default 3) and each keeps its best; the load average is printed before and
after.
"""

import io
import json
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import numpy as np
from PIL import Image

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "scripts/lib"))
import bench_common  # noqa: E402

W, H = 1100, 850


def best_of(encode, repeat):
    """(wall ms, processor ms, bytes): the best of `repeat` calls of encode(),
    which returns the encoded bytes."""
    wall = cpu = float("inf")
    size = 0
    for _ in range(repeat):
        t, c = time.perf_counter(), time.process_time()
        size = len(encode())
        cpu = min(cpu, time.process_time() - c)
        wall = min(wall, time.perf_counter() - t)
    return wall * 1000, cpu * 1000, size


def pillow(image, level):
    buf = io.BytesIO()
    image.save(buf, format="PNG", optimize=False, compress_level=level)
    return buf.getvalue()


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def numpy_zlib(rgba):
    """The default setting's PNG the plain way: every row Up-filtered (its
    bytes minus the row above's, the first row as it is) by numpy, the rows
    deflated by zlib at level 6."""
    rows = rgba.reshape(H, W * 4)
    filtered = np.empty((H, W * 4 + 1), dtype=np.uint8)
    filtered[:, 0] = 2
    filtered[0, 1:] = rows[0]
    np.subtract(rows[1:], rows[:-1], out=filtered[1:, 1:])  # wraps modulo 256
    ihdr = struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(filtered.tobytes(), 6)) +
            chunk(b"IEND", b""))


def main():
    build = pathlib.Path(sys.argv[1])
    # Benchmarks are outside the default build: build what this runs.
    subprocess.run([str(REPO / "scripts/build-targets"), str(build), "vorlant_render_png_bench"], check=True)
    repeat = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 20
    rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 3
    bench_common.pin_self()
    print(f"map {W} x {H} RGBA, one thread each, pinned to CPUs {bench_common.CPUS}; "
          f"load average at the start: {bench_common.load_average()}")
    inf = (float("inf"), float("inf"), 0)
    ours, peers = {}, {"Pillow compress_level=6": inf, "Pillow compress_level=1": inf, "numpy Up + zlib 6": inf}
    for _ in range(rounds):
        with tempfile.TemporaryDirectory() as tmp:
            raw = pathlib.Path(tmp) / "map.rgba"
            env = dict(os.environ, VORLANT_BENCH_MAP_RAW=str(raw))
            out = subprocess.run(
                [str(build / "vorlant-render" / "vorlant_render_png_bench"), "--benchmark_format=json",
                 "--benchmark_repetitions=5", "--benchmark_min_time=0.5"],
                env=env, capture_output=True, text=True, check=True).stdout
            pixels = raw.read_bytes()
        image = Image.frombytes("RGBA", (W, H), pixels)
        rgba = np.frombuffer(pixels, dtype=np.uint8)
        for b in json.loads(out)["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            name = b["name"].split("/")[1]
            assert b["time_unit"] == "ms"
            wall, cpu, _ = ours.get(name, inf)
            ours[name] = (min(wall, b["real_time"]), min(cpu, b["cpu_time"]), int(b["png_bytes"]))
        for label, encode in (("Pillow compress_level=6", lambda: pillow(image, 6)),
                              ("Pillow compress_level=1", lambda: pillow(image, 1)),
                              ("numpy Up + zlib 6", lambda: numpy_zlib(rgba))):
            got = best_of(encode, repeat)
            peers[label] = tuple(min(a, b) for a, b in zip(peers[label][:2], got[:2])) + (got[2],)
    # The plain peer's file is a PNG of the same pixels.
    decoded = np.asarray(Image.open(io.BytesIO(numpy_zlib(rgba))).convert("RGBA"))
    assert decoded.tobytes() == pixels, "the numpy + zlib PNG does not decode to the map"
    if "--save" in sys.argv:
        image.save(sys.argv[sys.argv.index("--save") + 1])
    print(f"{'encoder':36} {'wall ms':>8} {'proc. ms':>9} {'bytes':>9}")
    rows = [("vorlant default (zlib 6, Up)", ours["default"]), ("vorlant fast (run-length, Up)", ours["fast"]),
            ("vorlant fastest (run-length, None)", ours["fastest"])] + list(peers.items())
    for label, (wall, cpu, size) in rows:
        print(f"{label:36} {wall:8.2f} {cpu:9.2f} {size:9d}")

    def ratio(peer, mine):
        return (f"processor {peer[1] / mine[1]:.2f} (wall {peer[0] / mine[0]:.2f}), "
                f"size {mine[2] / peer[2]:.3f}")

    print(f"numpy Up + zlib 6 / vorlant default: {ratio(peers['numpy Up + zlib 6'], ours['default'])}")
    print(f"Pillow 6 / vorlant default: {ratio(peers['Pillow compress_level=6'], ours['default'])}")
    print(f"Pillow 1 / vorlant fast: {ratio(peers['Pillow compress_level=1'], ours['fast'])}")
    print(f"vorlant default / fast: processor {ours['default'][1] / ours['fast'][1]:.2f}, "
          f"default / fastest: {ours['default'][1] / ours['fastest'][1]:.2f}")
    print(f"load average at the end: {bench_common.load_average()}")


if __name__ == "__main__":
    main()
