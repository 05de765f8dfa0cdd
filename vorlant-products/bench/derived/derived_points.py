"""The light column fields of the GFS example at the places of the
below-the-ground and downdraft checks, from two builds side by side.

    /usr/bin/python3 vorlant-products/bench/derived/derived_points.py BEFORE_TOOL AFTER_TOOL

Each TOOL is a build's vorlant_products_derived_points executable (the same
source built on two commits); the table is markdown, for a commit message.
"""

import json
import subprocess
import sys

GFS = "/usr/share/doc/python-grib-doc/examples/gfs.t12z.pgrbf120.2p5deg.grib2"
PLACES = [("42.5N 107.5W", "42.5,-107.5"), ("47.5N 112.5W", "47.5,-112.5"), ("72.5N 40W", "72.5,-40"),
          ("0N 20E", "0,20"), ("30S 145E", "-30,145")]
FIELDS = [("sbcape", "J/kg"), ("srh_0_1km", "m²/s²"), ("dcape", "J/kg"), ("bulk_shear_0_6km", "kt"),
          ("stp_fixed", "")]


def run(tool):
    out = subprocess.run([tool, GFS] + [p for _, p in PLACES], capture_output=True, text=True, check=True).stdout
    return [json.loads(line) for line in out.splitlines()]


def show(v):
    return "NaN" if v is None else f"{v:g}"


def main():
    before, after = run(sys.argv[1]), run(sys.argv[2])
    print("| point | surface hPa | " + " | ".join(f"{f} {u}".strip() for f, u in FIELDS) + " |")
    print("|---|---|" + "---|" * len(FIELDS))
    for (name, _), b, a in zip(PLACES, before, after):
        cells = [f"{show(b[f])} → {show(a[f])}" for f, _ in FIELDS]
        print(f"| {name} | {a['psfc_hpa']:.0f} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
