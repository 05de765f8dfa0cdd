#!/usr/bin/python3
"""Encodes one 1100 × 850 map as PNG with this system's encoder (the Google
Benchmark binary vorlant_render_png_bench, all three settings) and with
Pillow at compress_level 6 and 1 (optimize off), in one run on the same
pixels, and prints times, file sizes and ratios.

    png_vs_pillow.py BUILD_DIR [--repeat N] [--rounds R] [--save MAP.png]

The map is drawn by the benchmark binary, which also writes its raw RGBA
bytes for Pillow. Pillow's time is the best of N saves into memory; ours is
the best of 5 Google Benchmark repetitions. Both run on one thread. On a
shared machine the load changes from second to second, so the two sides
alternate for --rounds rounds (default 3) and each keeps its best.
"""

import io
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

from PIL import Image

W, H = 1100, 850


def pillow(image, level, repeat):
    best, size = float("inf"), 0
    for _ in range(repeat):
        buf = io.BytesIO()
        t = time.perf_counter()
        image.save(buf, format="PNG", optimize=False, compress_level=level)
        best = min(best, time.perf_counter() - t)
        size = buf.tell()
    return best * 1000, size


def main():
    build = pathlib.Path(sys.argv[1])
    # Benchmarks are outside the default build: build what this runs.
    script = pathlib.Path(__file__).resolve().parents[2] / "scripts/build-targets"
    subprocess.run([str(script), str(build), "vorlant_render_png_bench"], check=True)
    repeat = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 20
    rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 3
    ours, p6, p1 = {}, (float("inf"), 0), (float("inf"), 0)
    for _ in range(rounds):
        with tempfile.TemporaryDirectory() as tmp:
            raw = pathlib.Path(tmp) / "map.rgba"
            env = dict(os.environ, VORLANT_BENCH_MAP_RAW=str(raw))
            out = subprocess.run(
                [str(build / "vorlant-render" / "vorlant_render_png_bench"), "--benchmark_format=json",
                 "--benchmark_repetitions=5", "--benchmark_min_time=0.5"],
                env=env, capture_output=True, text=True, check=True).stdout
            image = Image.frombytes("RGBA", (W, H), raw.read_bytes())
        for b in json.loads(out)["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            name = b["name"].split("/")[1]
            assert b["time_unit"] == "ms"
            best = ours.get(name, (float("inf"), 0))[0]
            ours[name] = (min(best, b["real_time"]), int(b["png_bytes"]))
        p6 = min(p6, pillow(image, 6, repeat))
        p1 = min(p1, pillow(image, 1, repeat))
    if "--save" in sys.argv:
        image.save(sys.argv[sys.argv.index("--save") + 1])
    print(f"map {W} x {H}, one thread each")
    print(f"{'encoder':32} {'ms':>8} {'bytes':>9}")
    for label, (ms, size) in [("vorlant default (zlib 6, Up)", ours["default"]),
                              ("vorlant fast (run-length, Up)", ours["fast"]),
                              ("vorlant fastest (run-length, None)", ours["fastest"]),
                              ("Pillow compress_level=6", p6), ("Pillow compress_level=1", p1)]:
        print(f"{label:32} {ms:8.2f} {size:9d}")
    print(f"time Pillow 6 / vorlant default: {p6[0] / ours['default'][0]:.2f}, "
          f"size vorlant default / Pillow 6: {ours['default'][1] / p6[1]:.3f}")
    print(f"time Pillow 1 / vorlant fast: {p1[0] / ours['fast'][0]:.2f}, "
          f"size vorlant fast / Pillow 1: {ours['fast'][1] / p1[1]:.3f}")
    print(f"time vorlant default / fast: {ours['default'][0] / ours['fast'][0]:.2f}, "
          f"default / fastest: {ours['default'][0] / ours['fastest'][0]:.2f}")


if __name__ == "__main__":
    main()
