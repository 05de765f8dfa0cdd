"""One message rule through every lane: variants of the GFS example (2011-01-10
12z f120) written by ecCodes, each served from a loopback archive of its own
with a wgrib2-style inventory, drawn and sampled through the direct, derived
and windowed maps, the point series, the point store and prepare-data, and
compared lane by lane with a file that holds only the message the rule must
take (maps pixel for pixel on all four channels, point values to the bit,
and with ecCodes' value at the point):

- a temperature and a relative humidity on hybrid height level 2 (code
  table 4.5 type 118, not height above ground) placed before their 2 m
  messages;
- total precipitation over 0-120 h beside the 114-120 h bucket, in both
  orders;
- a stray isobaric message on a grid of another shape, of a level the
  pressure decode reads and of one nothing reads;
- fields on the same points stored in another order (scanning 0x40, 0xC0)
  than the others.
"""

import json
import pathlib

import numpy as np
import pytest
from PIL import Image

import encoded_files as ef
from conftest import GFS_PATH, Archive, run_python

POINT = (40.0, -100.0)  # a point of the 2.5-degree grid
WIDTH, HEIGHT = 640, 480
SURFACE_PRODUCTS = ["2m_temperature", "2m_temperature_10m_winds", "500mb_temperature_height_winds", "wetbulb_2m",
                    "lapse_rate_700_500", "temperature_advection_700mb"]
SURFACE_VARIABLES = ["temperature_2m_c", "relative_humidity_2m_pct", "dewpoint_2m_c", "wind_u_10m_ms"]
PRECIPITATION_PRODUCTS = ["total_qpf", "qpf_total", "2m_temperature"]
PRECIPITATION_VARIABLES = ["precip_accum_mm", "temperature_2m_c"]


def hybrid_height_before_2m(messages):
    # Type 118, level 2, 20 K warmer and 30 % moister: a map or a point that
    # takes it differs from the plain file's.
    out = list(messages)
    for short, shift in (("2t", 20.0), ("2r", 30.0)):
        i = out.index(messages[ef.find(messages, short, 103, 2)])
        out.insert(i, ef.edited(messages[i], {"typeOfFirstFixedSurface": 118, "scaleFactorOfFirstFixedSurface": 0,
                                               "scaledValueOfFirstFixedSurface": 2}, lambda v, s=shift: v + s))
    return out


def stored(scans):
    # The 2 m temperature and humidity packed again in the scanning orders
    # `scans`: with 0x40 (rows south to north) and 0xC0 (also east to west)
    # the same points as the other fields, stored in another order.
    def make(messages):
        out = list(messages)
        for short, scan in zip(("2t", "2r"), scans):
            i = ef.find(messages, short, 103, 2)
            out[i] = ef.restored(messages[i], scan)
        return out
    return make


def total_only(messages):
    out = list(messages)
    i = ef.find(messages, "tp", 1, 0)
    out[i] = run_total(messages[i])
    return out


def run_total(bucket):
    # The 0-120 h total: three times the 114-120 h bucket, plus 1 mm.
    return ef.accumulation(bucket, 0, 120, ef.values_of(bucket) * 3.0 + 1.0)


def total_after_bucket(messages):
    out = list(messages)
    i = ef.find(messages, "tp", 1, 0)
    out.insert(i + 1, run_total(messages[i]))
    return out


def total_before_bucket(messages):
    out = list(messages)
    i = ef.find(messages, "tp", 1, 0)
    out.insert(i, run_total(messages[i]))
    return out


def stray_temperature(messages):
    # A 500 hPa temperature on a 10 x 6 grid, after everything else.
    return list(messages) + [ef.other_shape(messages[ef.find(messages, "t", 100, 500)])]


def stray_unread(messages):
    # A temperature at 123 hPa, a level no lane reads (the inventory's TMP
    # pattern fetches it), on a 10 x 6 grid.
    stray = ef.edited(messages[ef.find(messages, "t", 100, 500)], {"scaledValueOfFirstFixedSurface": 12300})
    return list(messages) + [ef.other_shape(stray)]


# variant: (how it is written, the variant it must read like, products, point variables, lanes)
SURFACE_LANES = ("direct", "derived", "series", "store", "prepare")
PRECIPITATION_LANES = ("direct", "windowed", "series", "store", "prepare")
VARIANTS = {
    "plain": (lambda m: m, None, SURFACE_PRODUCTS, SURFACE_VARIABLES, ()),
    "hybrid_height_118": (hybrid_height_before_2m, "plain", SURFACE_PRODUCTS, SURFACE_VARIABLES, SURFACE_LANES),
    "stray_temperature_other_shape": (stray_temperature, "plain", SURFACE_PRODUCTS, SURFACE_VARIABLES, SURFACE_LANES),
    "stray_unread_other_shape": (stray_unread, "plain", SURFACE_PRODUCTS, SURFACE_VARIABLES, SURFACE_LANES),
    "stored_plain": (stored((0x00, 0x00)), None, SURFACE_PRODUCTS, SURFACE_VARIABLES, ()),
    "stored_otherwise": (stored((0x40, 0xC0)), "stored_plain", SURFACE_PRODUCTS, SURFACE_VARIABLES, SURFACE_LANES),
    "total_only": (total_only, None, PRECIPITATION_PRODUCTS, PRECIPITATION_VARIABLES, ()),
    "total_after_bucket": (total_after_bucket, "total_only", PRECIPITATION_PRODUCTS, PRECIPITATION_VARIABLES,
                           PRECIPITATION_LANES),
    "total_before_bucket": (total_before_bucket, "total_only", PRECIPITATION_PRODUCTS, PRECIPITATION_VARIABLES,
                            PRECIPITATION_LANES),
}

# Every lane of one variant in one child process: the render, the series,
# a store warmed over a box around the point and sampled, and prepare-data.
RUN = r"""
import json, sys, vorlant
args = json.loads(sys.argv[1])
run = {"model": "gfs", "date": "20110110", "cycle": 12, "source": "aws", "cache_dir": args["cache"]}
out = {}
out["render"] = json.loads(vorlant.render_maps_json(json.dumps(dict(
    run, forecast_hour=120, products=args["products"], domains=["conus"], out_dir=args["out"],
    width=args["width"], height=args["height"]))))
lat, lon = args["point"]
out["series"] = json.loads(vorlant.sample_point_timeseries_json(json.dumps(dict(
    run, lat=lat, lon=lon, forecast_hours=[120], variables=args["variables"]))))
store = json.loads(vorlant.warm_point_timeseries_store_json(json.dumps(dict(
    run, bounds=[lon - 10.0, lon + 10.0, lat - 10.0, lat + 10.0], forecast_hours=[120],
    variables=args["variables"]))))
out["store"] = json.loads(vorlant.sample_point_timeseries_store_json(json.dumps(dict(
    store_id=store["store_id"], lat=lat, lon=lon, forecast_hours=[120]))))
out["store_blockers"] = store.get("blockers", [])
out["prepare"] = json.loads(vorlant.prepare_model_data_json(json.dumps(dict(
    run, forecast_hours=[120], products=args["products"]))))
print(json.dumps(out))
"""


class Runs:
    """The lanes' outputs of each variant, written and run once per module."""

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.messages = ef.gfs_messages()
        self.done = {}

    def file(self, name):
        return self.root / name / "archive" / GFS_PATH

    def __call__(self, name):
        if name in self.done:
            return self.done[name]
        make, _, products, variables, _ = VARIANTS[name]
        work = self.root / name
        target = ef.write(work / "archive", GFS_PATH, b"".join(make(self.messages)), None)
        target.with_name(target.name + ".idx").write_text(ef.wgrib2_idx(target))
        archive = Archive(work / "archive", work)
        try:
            args = {"cache": str(work / "cache"), "out": str(work / "out"), "products": products,
                    "variables": variables, "point": POINT, "width": WIDTH, "height": HEIGHT}
            r = run_python(RUN, env=archive.env(), args=[json.dumps(args)], timeout=600)
            assert r.returncode == 0, r.stderr
            self.done[name] = json.loads(r.stdout)
        finally:
            archive.close()
        return self.done[name]


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    return Runs(tmp_path_factory.mktemp("variants"))


def pixels(path):
    with Image.open(path) as image:
        return np.asarray(image.convert("RGBA"))


def lane_outcomes(render, lane):
    """product -> ("drawn", RGBA pixels) or ("blocked", reasons) in one lane."""
    (domain,) = render["domains"]
    report = domain[lane] or {}
    out = {}
    if lane == "windowed":
        for p in report.get("products", []):
            out[p["product"]] = ("drawn", pixels(p["output_path"]))
        for b in report.get("blockers", []):
            out[b["product"]] = ("blocked", b["reason"])
        return out
    for r in report.get("recipes", []):
        out[r["recipe_slug"]] = ("drawn", pixels(r["output_path"]))
    for b in report.get("blockers", []):
        out[b["recipe_slug"]] = ("blocked", b["reason"])
    return out


def assert_same_maps(got, want, variant):
    assert sorted(got) == sorted(want), (variant, sorted(got), sorted(want))
    for product in want:
        kind, value = got[product]
        assert kind == want[product][0], (variant, product, got[product] if kind == "blocked" else want[product])
        if kind == "drawn":
            differ = int(np.count_nonzero(np.any(value != want[product][1], axis=-1)))
            assert differ == 0, (variant, product, f"{differ} pixels differ")
        else:
            assert value == want[product][1], (variant, product)


def point_values(report):
    (hour,) = report["hours"]
    return hour["values"]


CASES = [(name, lane) for name, spec in VARIANTS.items() for lane in spec[4]]


@pytest.mark.parametrize("variant,lane", CASES)
def test_every_lane_reads_the_message_the_rule_takes(runs, variant, lane):
    _, reference, products, variables, _ = VARIANTS[variant]
    got, want = runs(variant), runs(reference)
    if lane in ("direct", "derived", "windowed"):
        ours, theirs = lane_outcomes(got["render"], lane), lane_outcomes(want["render"], lane)
        assert ours, (variant, lane, "no product of this lane")
        assert_same_maps(ours, theirs, variant)
        # The lane draws what the reference draws: a blocker of the variant
        # alone would have been caught above; the reference draws them all.
        assert all(kind == "drawn" for kind, _ in theirs.values()) or lane == "windowed", theirs
    elif lane in ("series", "store"):
        ours = point_values(got[lane])
        assert ours == point_values(want[lane]), (variant, lane)
        # The values are those ecCodes reads from the variant's messages the
        # rule takes: 2 m above ground, the 0-120 h total.
        messages = ef.split_messages(runs.file(variant).read_bytes())
        oracle = {"temperature_2m_c": ("2t", 103, 2, lambda v: v - 273.15),
                  "relative_humidity_2m_pct": ("2r", 103, 2, lambda v: v)}
        for slug, (short, surface, level, convert) in oracle.items():
            if slug in variables:
                value = convert(ef.value_at(messages[ef.find(messages, short, surface, level)], *POINT))
                assert ours[slug] == pytest.approx(value, abs=1e-4), (variant, slug)
        if "precip_accum_mm" in variables:
            total = [m for m in messages if ef.key_of(m) == ("tp", 1, 0)]
            windows = {ef.window_of(m): m for m in total}
            assert ours["precip_accum_mm"] == pytest.approx(ef.value_at(windows[(0, 120)], *POINT), abs=1e-4)
        if lane == "store":
            assert got["store_blockers"] == want["store_blockers"]
    else:
        prepared = got["prepare"]
        assert prepared["ok"] and prepared["fatal_error_count"] == 0, prepared["errors"]
        assert prepared["prepared_count"] >= 1
