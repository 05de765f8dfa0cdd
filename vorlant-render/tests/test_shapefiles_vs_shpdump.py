"""The basemap reader finds the records, parts and vertices that shapelib's
shpdump finds, in the committed stand-ins and the tiny fixtures, and keeps
the lines and polygons the degenerate-part rules leave."""

import os
import pathlib
import re
import shutil
import subprocess

import pytest

TOOL = os.environ.get("VORLANT_RENDER_SHAPE_COUNTS")
HERE = pathlib.Path(__file__).parent
ROOT = HERE.parent.parent
FILES = sorted((ROOT / "assets" / "basemap").glob("*/*.shp")) + sorted((HERE / "fixtures" / "shapefiles").glob("*.shp"))

pytestmark = [
    pytest.mark.skipif(not TOOL, reason="VORLANT_RENDER_SHAPE_COUNTS is set by CTest"),
    pytest.mark.skipif(not shutil.which("shpdump"), reason="shpdump (Debian shapelib) is not installed"),
]

TYPE_CODES = {"Point": 1, "Arc": 3, "Polygon": 5, "MultiPoint": 8, "PointZ": 11, "ArcZ": 13, "PolygonZ": 15,
              "MultiPointZ": 18, "PointM": 21, "ArcM": 23, "PolygonM": 25, "MultiPointM": 28, "MultiPatch": 31}


def shpdump_records(path):
    """(type code, [vertices per part]) per shape, from shpdump's listing."""
    out = subprocess.run(["shpdump", str(path)], capture_output=True, text=True, check=True).stdout
    records = []
    for line in out.splitlines():
        m = re.match(r"Shape:\d+ \((\w+)\)\s+nVertices=(\d+), nParts=(\d+)", line)
        if m:
            records.append([TYPE_CODES[m.group(1)], [], int(m.group(2)), int(m.group(3))])
        elif records and re.match(r"\s+\+?\s*\(", line):
            parts = records[-1][1]
            if line.lstrip().startswith("+") or not parts:
                parts.append(0)
            parts[-1] += 1
        elif line.startswith("Shape:") and "NULL" in line:
            records.append([0, [], 0, 0])
    for r in records:
        assert sum(r[1]) == r[2] and (len(r[1]) == r[3] or r[3] == 0), r
    return [(r[0], r[1]) for r in records]


@pytest.mark.parametrize("path", FILES, ids=lambda p: f"{p.parent.name}/{p.name}")
def test_records_parts_and_kept_geometry_match_shpdump(path):
    expected = shpdump_records(path)
    out = subprocess.run([TOOL, str(path)], capture_output=True, text=True, check=True).stdout.splitlines()
    assert not out[0].startswith("error"), out[0]
    ours = []
    for line in out[:-2]:
        fields = [int(v) for v in line.split()]
        ours.append((fields[0], fields[1:]))
    two_d = {3, 5}
    assert [(t, p if t in two_d else []) for t, p in expected] == ours
    lines = sum(1 for t, parts in expected if t in two_d for n in parts if n >= 2)
    polygons = sum(1 for t, parts in expected if t == 5 and any(n >= 3 for n in parts))
    assert out[-2:] == [f"lines {lines}", f"polygons {polygons}"]
    assert len(expected) > 0
