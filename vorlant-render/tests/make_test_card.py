#!/usr/bin/python3
"""Writes tests/fixtures/test_card.png from the test-card tool's RGBA output,
with Pillow: make_test_card.py PATH_TO_vorlant_render_test_card"""

import pathlib
import subprocess
import sys

from PIL import Image


def draw(tool):
    out = subprocess.run([tool], capture_output=True, check=True).stdout
    header, _, pixels = out.partition(b"\n")
    width, height = map(int, header.split())
    return Image.frombytes("RGBA", (width, height), pixels)


if __name__ == "__main__":
    target = pathlib.Path(__file__).parent / "fixtures" / "test_card.png"
    target.parent.mkdir(exist_ok=True)
    draw(sys.argv[1]).save(target, optimize=True)
    print(target)
