"""Text widths of the built-in faces laid out with fontTools.

The sounding canvas and the map renderer place glyphs at unrounded pen
positions (advance × k, k = pixel size / (ascender - descender)) without
kerning; a text's width is the right edge, rounded up, of the last glyph that
has an outline (the glyf table's xMax), else the pen position after the last
glyph, rounded up.
"""

import math
import pathlib

from fontTools.ttLib import TTFont

FONTS = pathlib.Path(__file__).resolve().parents[2] / "assets" / "fonts"
_cache = {}


def face(bold=False):
    name = "SourceSans3-Semibold.ttf" if bold else "SourceSans3-Regular.ttf"
    if name not in _cache:
        _cache[name] = TTFont(str(FONTS / name))
    return _cache[name]


def width(text, pixel_size, bold=False):
    f = face(bold)
    k = pixel_size / (f["hhea"].ascent - f["hhea"].descent)
    cmap = f.getBestCmap()
    glyf, hmtx = f["glyf"], f["hmtx"]
    pen, right, last_end = 0.0, None, 0.0
    for ch in text:
        g = cmap.get(ord(ch), ".notdef")
        advance = hmtx[g][0]
        glyph = glyf[g]
        if glyph.numberOfContours != 0 and hasattr(glyph, "xMax"):
            right = math.ceil(pen + glyph.xMax * k)
        last_end = pen + advance * k
        pen = last_end
    if text == "":
        return 0
    return max(right, 0) if right is not None else math.ceil(max(last_end, 0.0))
