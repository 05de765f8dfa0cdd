"""Reading a map back through its own colour bar, with numpy over the PNG:
the bar found by its outline, the value each of its pixels stands for (the
bar is linear in value from its first level to its last), and whether the
colour drawn at a place is the colour the bar shows at that place's value.

A value is read on the two pixels of the bar whose middles bracket it (one
when it falls on a middle); the lines the bar draws across itself at its
levels are not read (the next pixel beyond such a line is), nor its outline
(a value under it is not read at all). The colour must equal one of them within
3 in each of the four channels, or, where the bar's colour changes between
them by more than that, lie between theirs."""

import numpy as np

TOLERANCE = 3


def outline_boxes(image, outline, tolerance=0):
    """Every rectangle whose four edges are drawn in the outline colour, as
    (x0, y0, x1, y1) inclusive: from each run of it down a column (a left
    edge, which tick marks may lengthen), its first and last rows that run
    on to the right (the top and bottom edges), and the last column both
    reach that is drawn all the way between them (the right edge)."""
    hit = np.abs(image.astype(int) - np.asarray(outline, dtype=int)).max(axis=2) <= tolerance
    height, width = hit.shape
    boxes = []
    for x0 in np.nonzero(hit.any(axis=0))[0]:
        x0 = int(x0)
        if x0 + 5 >= width:
            continue
        edges = np.diff(np.concatenate(([0], hit[:, x0].astype(np.int8), [0])))
        for ya, yb in zip(np.nonzero(edges == 1)[0], np.nonzero(edges == -1)[0] - 1):
            rows = [r for r in range(ya, yb + 1) if hit[r, x0:x0 + 5].all()]
            if len(rows) < 2 or rows[-1] - rows[0] < 4:
                continue
            top, bottom = rows[0], rows[-1]
            end = x0
            while end + 1 < width and hit[top, end + 1] and hit[bottom, end + 1]:
                end += 1
            right = [x for x in range(x0 + 4, end + 1) if hit[top:bottom + 1, x].all()]
            if right:
                boxes.append((x0, int(top), right[-1], int(bottom)))
    return boxes


def find_bar(image, outline, vertical):
    """The colour bar's box: the largest rectangle outlined in the outline
    colour at least five times as long as it is thick, along the bar's
    direction; on a map drawn larger and scaled down, whose scaling softened
    the outline, the bar as the band of the canvas it fills (bar_by_extent)."""
    box = largest_bar(outline_boxes(image, outline), vertical)
    return box if box is not None else bar_by_extent(image, vertical)


def bar_by_extent(image, vertical):
    """The bar of a vertical bar as the last run of columns, counted from the
    canvas's right edge, that hold something other than the background over
    at least 40 % of the canvas's height (its labels to its right hold far
    less; the map frame lies beyond a gap of background); of a horizontal
    bar, the last such run of rows from the bottom. Across it, the rows
    (columns) both of its outer columns (rows) drawn nearly all along are
    drawn on."""
    border = np.concatenate([image[0], image[-1], image[:, 0], image[:, -1]])
    colours, counts = np.unique(border, axis=0, return_counts=True)
    background = colours[np.argmax(counts)].astype(int)
    drawn = np.abs(image.astype(int) - background).max(axis=2) > 8
    if not vertical:
        drawn = drawn.T
    counts = drawn.sum(axis=0)
    tall = counts >= 0.4 * drawn.shape[0]
    last = int(np.nonzero(tall)[0][-1])
    first = last
    while first > 0 and tall[first - 1]:
        first -= 1
    # The outer columns of the run may be the scaling's fringe, drawn along
    # part of the bar only (a bright halo beside a dark bin reads as the
    # background): the bar's outer columns are those drawn nearly all along.
    full = np.nonzero(counts[first:last + 1] >= 0.9 * counts[first:last + 1].max())[0]
    first, last = first + int(full[0]), first + int(full[-1])
    both = np.nonzero(drawn[:, first] & drawn[:, last])[0]
    a, b = int(both[0]), int(both[-1])
    return (first, a, last, b) if vertical else (a, first, b, last)


def largest_bar(boxes, vertical):
    best = None
    for x0, y0, x1, y1 in boxes:
        w, h = x1 - x0 + 1, y1 - y0 + 1
        long_side, thick = (h, w) if vertical else (w, h)
        if thick >= 6 and long_side >= 5 * thick and (best is None or w * h > best[0]):
            best = (w * h, (x0, y0, x1, y1))
    return None if best is None else best[1]


class Bar:
    def __init__(self, image, outline, vertical, levels, continuous):
        self.image = image
        self.vertical = vertical
        self.levels = np.asarray(levels, dtype=float)
        self.continuous = continuous
        self.first, self.last = float(levels[0]), float(levels[-1])
        self.x0, self.y0, self.x1, self.y1 = find_bar(image, outline, vertical)
        self.length = (self.y1 - self.y0 + 1) if vertical else (self.x1 - self.x0 + 1)
        # Pixels a bar of bins draws its level lines on (either side of
        # where rounding puts them).
        self.hidden = set()
        for level in ([] if continuous else levels[1:-1]):
            at = self.position(level) + 0.5
            self.hidden.update({int(np.floor(at)), int(np.ceil(at))})

    def bin_pixels(self, value):
        """How many pixels long the bar's bin holding the value is."""
        k = int(np.clip(np.searchsorted(self.levels, value, side="right") - 1, 0, len(self.levels) - 2))
        return abs(self.position(self.levels[k + 1]) - self.position(self.levels[k]))

    def position(self, value):
        """Where a value's pixel middle lies, in pixels along the bar (the
        index of a pixel whose middle it is)."""
        rel = (value - self.first) / (self.last - self.first)
        if self.vertical:
            return self.y0 + (1.0 - rel) * self.length - 0.5
        return self.x0 + rel * self.length - 0.5

    def pixel(self, along):
        if self.vertical:
            return self.image[along, (self.x0 + self.x1) // 2]
        return self.image[(self.y0 + self.y1) // 2, along]

    def inside(self, along):
        lo, hi = (self.y0, self.y1) if self.vertical else (self.x0, self.x1)
        return lo < along < hi

    def colours_at(self, value):
        """The bar's colours at a value: its two pixels whose middles bracket
        it (one where it falls on a middle), a pixel under a level line
        replaced by the next one beyond it; none when the value lies under
        the bar's outline (its first or last pixel), where nothing shows it."""
        at = self.position(value)
        shown = []
        for along, step in sorted({(int(np.floor(at)), -1), (int(np.ceil(at)), 1)}):
            if not self.inside(along):
                return []
            while along in self.hidden and self.inside(along + step):
                along += step
            if along not in self.hidden:
                shown.append(self.pixel(along))
        return shown


def stripe_colour(image, x, y, half_width=2, half_height=20):
    """The colour of most pixels of the column of pixels around (x, y), and
    the share of them within the tolerance of it: lines drawn over the fill
    (borders, counties, barbs) are outvoted, in the many shades of their
    antialiasing and of the scaling down of a map drawn larger."""
    patch = image[y - half_height:y + half_height + 1, x - half_width:x + half_width + 1].reshape(-1, 4)
    colours, counts = np.unique(patch, axis=0, return_counts=True)
    mode = colours[np.argmax(counts)]
    near = np.abs(patch.astype(int) - mode.astype(int)).max(axis=1) <= TOLERANCE
    return mode, float(near.mean())


def matches(colour, shown):
    """Within the tolerance of one of the bar's colours at the value; where
    the bar changes colour between the pixels that bracket the value (a ramp
    steeper than the tolerance per pixel), anywhere between their colours."""
    c = colour.astype(int)
    shown = np.array([s.astype(int) for s in shown])
    if (np.abs(shown - c).max(axis=1) <= TOLERANCE).any():
        return True
    return bool(((shown.min(axis=0) - TOLERANCE <= c) & (c <= shown.max(axis=0) + TOLERANCE)).all())


# A bin of a bar of bins shorter than this cannot be read off it, by eye or
# here.
MIN_BIN_PIXELS = 4


def read_back(image, bar, stripes, half_width=2, half_height=20):
    """For each stripe {value, x, y}: None when its colour is one the bar
    shows at its value, "skipped" when the bar cannot show the value (a bin
    too short on the bar to read, a value under its outline), else the text
    of the disagreement."""
    out = []
    for s in stripes:
        if not bar.continuous and bar.bin_pixels(s["value"]) < MIN_BIN_PIXELS:
            out.append("skipped")
            continue
        colour, share = stripe_colour(image, s["x"], s["y"], half_width, half_height)
        shown = bar.colours_at(s["value"])
        if share < 0.25:
            out.append(f"value {s['value']:.6g}: the stripe is not one colour at ({s['x']}, {s['y']})")
        elif not shown:
            # Under the outline: no pixel of the bar shows the value.
            out.append("skipped")
        elif not matches(colour, shown):
            out.append(f"value {s['value']:.6g}: drawn {tuple(int(c) for c in colour)}, "
                       f"bar {[tuple(int(c) for c in x) for x in shown]}")
        else:
            out.append(None)
    return out
