#!/usr/bin/python3
"""Reads a lightning map's outputs with Python's json and Pillow.

usage: check_glm_map.py JSON PNG WIDTH HEIGHT EXPECTED_FLASHES
Exits non-zero with a message on the first difference.
"""
import json
import sys

from PIL import Image

path, png, width, height, flashes = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
text = open(path, encoding="utf-8").read()
assert not text.endswith("\n"), "trailing newline"
assert text.startswith('{\n  "domain"'), "not two-space pretty JSON"
doc = json.loads(text, object_pairs_hook=lambda pairs: pairs)
keys = [k for k, _ in doc]
assert keys == ["domain", "domain_label", "bounds", "time_window", "flash_count_total", "flash_count_in_domain",
                "flashes"], keys
d = dict(doc)
assert [k for k, _ in d["time_window"]] == ["first", "last"]
assert len(d["flashes"]) == flashes == d["flash_count_in_domain"], (len(d["flashes"]), flashes)
for f in d["flashes"]:
    assert [k for k, _ in f] == ["lat", "lon", "energy_j", "area_m2", "time_utc", "source_file"], f
    f = dict(f)
    assert f["time_utc"].endswith("Z")
nulls = sum(1 for f in d["flashes"] if dict(f)["energy_j"] is None)
print(f"energy nulls {nulls}")
with Image.open(png) as im:
    assert im.size == (width, height), im.size
    im.load()
print("ok")
