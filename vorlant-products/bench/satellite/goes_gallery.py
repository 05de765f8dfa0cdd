"""Draws the GOES gallery images (docs/gallery/goes_*.png) from ABI and GLM
files made of GFS example fields (goes_synth.py) through the satellite
renderers (render_tool product ...).

usage: goes_gallery.py RENDER_TOOL OUT_DIR [WORK_DIR]
"""
import datetime
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import goes_synth  # noqa: E402

tool, out = sys.argv[1], sys.argv[2]
work = sys.argv[3] if len(sys.argv) > 3 else tempfile.mkdtemp(prefix="goes-gallery-")
os.makedirs(out, exist_ok=True)
when = datetime.datetime(2024, 5, 2, 18, 1, 17, 100000)
fields = goes_synth.gfs_fields()
conus = os.path.join(work, "conus")
os.makedirs(conus, exist_ok=True)
# CONUS at 4 km keeps the files small; the renderer draws what it is given.
paths = dict(zip([1, 2, 3, 8, 10, 12, 13],
                 goes_synth.write_scene(conus, "C", goes_synth.CONUS, [1, 2, 3, 8, 10, 12, 13], when, fields=fields,
                                        step=2 * goes_synth.STEP)))
glm = goes_synth.write_glm(os.path.join(work, "glm"), fields, when, (-125, -66, 24, 50))
full = os.path.join(work, "full")
os.makedirs(full, exist_ok=True)
full_c13 = goes_synth.write_scene(full, "F", goes_synth.FULL_DISK, [13], when, fields=fields,
                                  step=4 * goes_synth.STEP)[0]

bounds = ["-125", "-66", "23", "51"]
jobs = [
    ("goes_geocolor", "goes_geocolor_conus.png", [1, 2, 3], "-", "0"),
    ("goes_airmass_rgb", "goes_airmass_rgb_conus.png", [8, 10, 12, 13], "-", "0"),
    ("goes_abi_band_13", "goes_abi_band_13_conus.png", [13], "-", "0"),
    ("goes_glm_fed_geocolor", "goes_glm_fed_geocolor_conus.png", [1, 2, 3], glm, "0"),
]
for slug, name, chans, glm_dir, auto in jobs:
    d = tempfile.mkdtemp(dir=work)
    files = [paths[c] for c in chans]
    r = subprocess.run([tool, "product", slug, d, "1100", "850", *bounds, auto, glm_dir, *files],
                       capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("%s: %s" % (slug, r.stderr))
    shutil.copy(os.path.join(d, slug + ".png"), os.path.join(out, name))
    print(name, r.stdout.strip())
d = tempfile.mkdtemp(dir=work)
r = subprocess.run([tool, "product", "goes_abi_band_13", d, "900", "900", "-180", "180", "-90", "90", "1", "-",
                    full_c13], capture_output=True, text=True)
if r.returncode != 0:
    sys.exit("native: %s" % r.stderr)
shutil.copy(os.path.join(d, "goes_abi_band_13.png"), os.path.join(out, "goes_abi_band_13_native_full_disk.png"))
print("goes_abi_band_13_native_full_disk.png", r.stdout.strip())
