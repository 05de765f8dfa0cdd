#!/usr/bin/python3
"""Writes the direct lane's review maps into docs/gallery under the names the
batch gives them, from the HRRR-size grid of the render pipeline's peer
script and from Debian's GFS example.

    vorlant-products/bench/direct/make_gallery.py BUILD_DIR
"""

import pathlib
import shutil
import subprocess
import sys
import tempfile

from direct_vs_matplotlib import load_peer

HERE = pathlib.Path(__file__).resolve().parent
GALLERY = HERE.parents[2] / "docs" / "gallery"


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build")
    tool = build / "vorlant-products" / "vorlant_products_direct_gallery"
    with tempfile.TemporaryDirectory() as tmp:
        d = pathlib.Path(tmp)
        load_peer().write_data(d)
        run = subprocess.run([str(tool), str(d), str(d / "maps")], check=True, capture_output=True, text=True)
        sys.stderr.write(run.stderr)
        for line in run.stdout.split():
            src = pathlib.Path(line)
            shutil.copyfile(src, GALLERY / src.name)
            print(GALLERY / src.name)


if __name__ == "__main__":
    main()
