"""Helpers shared by the projected-map tests."""

import json
import re

import numpy as np


def grid(lat_range, lon_range, ny, nx):
    """A latitude-longitude mesh as two C-ordered arrays; row 0 holds the
    first latitude given."""
    lat, lon = np.meshgrid(np.linspace(*lat_range, ny), np.linspace(*lon_range, nx), indexing="ij")
    return np.ascontiguousarray(lat), np.ascontiguousarray(lon)


LAMBERT = {"map_proj": 1, "truelat1": 30.0, "truelat2": 60.0, "stand_lon": -98.0, "cen_lat": 38.5}


def python_layout(text):
    return json.dumps(json.loads(text), indent=2, ensure_ascii=False)


TOKEN = re.compile(r'"(?:[^"\\]|\\.)*"|-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?')


def with_python_numbers(text):
    """The text with every float written the way Python writes it. The
    system writes the shortest round-trip digits as a JSON writer lays them
    out ("0.000024", "1.5e-7", "1e20"), Python as repr does ("2.4e-05",
    "1.5e-07", "1e+20"); the value is the same, and nothing else changes."""

    def fix(m):
        token = m.group(0)
        if token.startswith('"') or not any(c in token for c in ".eE"):
            return token
        return repr(float(token))

    return TOKEN.sub(fix, text)


def assert_python_layout(text):
    """The document is laid out as json.dumps(json.loads(text), indent=2)
    lays it out, byte for byte apart from the decimal text of floats."""
    assert with_python_numbers(text) == python_layout(text)


def lambert_grid():
    """A small grid over the CONUS Lambert domain."""
    return grid((25.0, 50.0), (-120.0, -75.0), 12, 16)
