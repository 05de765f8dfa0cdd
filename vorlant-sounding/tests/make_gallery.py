"""Writes the sounding review images into docs/gallery:

    PYTHONPATH=BUILD/python /usr/bin/python3 vorlant-sounding/tests/make_gallery.py BUILD

sounding_supercell.png: the Weisman-Klemp sounding with a clockwise
quarter-circle hodograph at 35 N 97 W; sounding_dry.png: the GFS column of
python-grib-doc at 25 N 10 E; sounding_southern.png: the GFS column at 20 S
22.5 E from the ground up (the README's point), its storm the left mover;
sounding_hodograph.png: the supercell's 720 × 600 hodograph with its
Bunkers motions; sounding_jet_hodograph.png: the same sounding under a
200 kt jet, its rings 50 kt apart; sounding_glyph_sheet.png: the canvas's
text at scales 1-3 and its bitmap font.
"""

import json
import pathlib
import subprocess
import sys
import tempfile

import vorlant

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import columns  # noqa: E402

build = pathlib.Path(sys.argv[1])
gallery = pathlib.Path(__file__).resolve().parents[2] / "docs" / "gallery"
probe = build / "vorlant-sounding" / "vorlant_sounding_probe"
supercell = columns.supercell_column()
with tempfile.TemporaryDirectory() as tmp:
    # Pages as the request writes them, then the same pixels at zlib's level 6.
    for name, column in (("sounding_supercell.png", supercell), ("sounding_dry.png", columns.gfs_dry_column()),
                         ("sounding_southern.png", columns.gfs_ground_column(-20.0, 22.5))):
        page = pathlib.Path(tmp) / name
        vorlant.render_sounding_column(column, str(page))
        subprocess.run([str(probe), "recompress", str(page), str(gallery / name)], check=True)
    for name, column in (("sounding_hodograph.png", supercell),
                         ("sounding_jet_hodograph.png", columns.supercell_column(wind=columns.jet_wind))):
        path = pathlib.Path(tmp) / "column.json"
        path.write_text(json.dumps(column))
        subprocess.run([str(probe), "hodograph", str(path), str(gallery / name)], check=True)
subprocess.run([str(probe), "glyph-sheet", str(gallery / "sounding_glyph_sheet.png")], check=True)
