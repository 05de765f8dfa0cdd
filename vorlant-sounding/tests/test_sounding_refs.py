"""The sounding page against independent tools: text widths against
fontTools, buoyancy areas against numpy, the review images against Pillow
and pngcheck."""

import json
import math
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
import pytest
from PIL import Image

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import columns  # noqa: E402
import ecape_reference  # noqa: E402
import fonttools_layout  # noqa: E402

PROBE = os.environ.get("VORLANT_SOUNDING_PROBE")
GALLERY = pathlib.Path(__file__).resolve().parents[2] / "docs" / "gallery"
needs_probe = pytest.mark.skipif(not PROBE, reason="VORLANT_SOUNDING_PROBE not set")
HEAVY_PROBE = os.environ.get("VORLANT_HEAVY_PROBE")
needs_heavy_probe = pytest.mark.skipif(not HEAVY_PROBE, reason="VORLANT_HEAVY_PROBE not set")

TEXTS = ["Hodograph (kts)", "Storm Slinky", "vorlant Sounding Analysis - WK82 2026-05-20T00:00Z",
         "045/32 RM", "SB CAPE", "-30C", "A  ", " ", "Temp Adv: WAA (WARM)", "1000", "12KM", "EFF",
         "Critical Angle = 80 deg", "MW=235/19", "0-3KM", "HEIGHTS"]


@needs_probe
def test_canvas_text_widths_equal_fonttools_layout():
    lines = [f"{scale}\t{t}" for scale in (1, 2, 3) for t in TEXTS]
    out = subprocess.run([PROBE, "text-widths"], input="\n".join(lines) + "\n", capture_output=True, text=True,
                         check=True).stdout.split()
    assert len(out) == len(lines)
    worst = 0
    for line, got in zip(lines, out):
        scale, text = line.split("\t", 1)
        want = fonttools_layout.width(text, 22 + 20 * (int(scale) - 1))
        worst = max(worst, abs(int(got) - want))
        assert abs(int(got) - want) <= 1, (scale, text, got, want)
    print("largest width difference from fontTools:", worst, "px")


def positive_area_numpy(z, b, depth):
    """The positive buoyancy area to z[0] + depth, by splitting the piecewise
    linear trace at its zero crossings and at the top, then trapezoids of
    max(b, 0)."""
    z = np.asarray(z, float)
    b = np.asarray(b, float)
    top = z[0] + depth
    zs, bs = [z[0]], [b[0]]
    for k in range(1, len(z)):
        z0, z1, b0, b1 = z[k - 1], z[k], b[k - 1], b[k]
        if z0 >= top:
            break
        cuts = []
        if b0 * b1 < 0:
            cuts.append(z0 + (z1 - z0) * b0 / (b0 - b1))
        if z1 > top:
            cuts.append(top)
        for zc in sorted(cuts):
            zs.append(zc)
            bs.append(np.interp(zc, [z0, z1], [b0, b1]))
        if z1 > top:
            break
        zs.append(z1)
        bs.append(b1)
    return float(np.trapz(np.maximum(bs, 0.0), zs))


@needs_probe
@pytest.mark.parametrize("parcel_type", [0, 1, 2])
def test_positive_buoyancy_to_depth_equals_numpy(tmp_path, parcel_type):
    path = tmp_path / "column.json"
    path.write_text(json.dumps(columns.supercell_column()))
    out = json.loads(subprocess.run([PROBE, "ecape-trace", str(path), str(parcel_type)], capture_output=True,
                                    text=True, check=True).stdout)
    assert len(out["z"]) == len(out["b"]) > 100
    for key, depth in (("cape_3km", 3000.0), ("cape_6km", 6000.0)):
        want = positive_area_numpy(out["z"], out["b"], depth)
        assert out[key] == pytest.approx(want, rel=1e-9, abs=1e-9), key
    assert out["cape_6km"] > out["cape_3km"] > 0


def chunk_types(path):
    out = subprocess.run(["pngcheck", "-v", str(path)], capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
    return [line.split()[1] for line in out.stdout.splitlines() if line.strip().startswith("chunk ")]


def ink_columns(image, rows, background):
    a = np.asarray(image.convert("RGBA"))[rows[0]:rows[1], :, :3].astype(int)
    cols = np.nonzero(np.any(np.abs(a - np.array(background)).sum(axis=2) > 0, axis=0))[0]
    return int(cols[0]), int(cols[-1])


@pytest.mark.parametrize("name,size", [("sounding_supercell.png", (2400, 1800)), ("sounding_dry.png", (2400, 1800)),
                                       ("sounding_southern.png", (2400, 1800)), ("sounding_hodograph.png", (720, 600)),
                                       ("sounding_jet_hodograph.png", (720, 600))])
def test_review_images(name, size):
    path = GALLERY / name
    image = Image.open(path)
    assert image.size == size
    assert image.mode == "RGBA"
    types = chunk_types(path)
    assert set(types) == {"IHDR", "IDAT", "IEND"} and types[0] == "IHDR" and types[-1] == "IEND"


@pytest.mark.parametrize("name,title", [
    ("sounding_supercell.png", "vorlant Sounding Analysis - WK82 - 2026-05-20T00:00Z"),
    ("sounding_dry.png", "vorlant Sounding Analysis - GFS 25N 10E - f120"),
])
def test_page_title_width_equals_fonttools(name, title):
    # The overlay's title: Source Sans 3 Semibold at 1.42 × 23 = 32.66 px, centred.
    w = fonttools_layout.width(title, 1.42 * 23, bold=True)
    x0 = (2400 - w) // 2
    left, right = ink_columns(Image.open(GALLERY / name), (3, 42), (18, 22, 31))
    assert abs(right + 1 - (x0 + w)) <= 1, (right, x0, w)
    assert x0 <= left <= x0 + 4


def test_hodograph_title_width_equals_fonttools():
    title = "Hodograph (kts)"
    w = fonttools_layout.width(title, 42)  # scale 2
    x0 = (720 - w) // 2
    image = Image.open(GALLERY / "sounding_hodograph.png").crop((2, 0, 718, 600))  # inside the frame
    left, right = ink_columns(image, (3, 40), (18, 18, 32))
    left, right = left + 2, right + 2
    assert abs(right + 1 - (x0 + w)) <= 1, (right, x0, w)



def probe_values(tmp_path, command, column):
    path = tmp_path / "column.json"
    path.write_text(json.dumps(column))
    out = subprocess.run([PROBE, command, str(path)], capture_output=True, text=True, check=True).stdout
    # JSON null stands for NaN.
    return json.loads(out, object_hook=lambda d: {k: float("nan") if v is None else v for k, v in d.items()})


def heavy_values(tmp_path, column):
    """The heavy map panels at the column made the one point of a model hour."""
    path = tmp_path / "heavy_column.json"
    path.write_text(json.dumps(column))
    out = subprocess.run([HEAVY_PROBE, str(path)], capture_output=True, text=True, check=True).stdout
    return {k: float("nan") if v is None else v for k, v in json.loads(out).items()}


def page_values(tmp_path, column):
    return probe_values(tmp_path, "page-values", column)


PAGES = {
    # GFS columns of python-grib-doc (2011-01-10 12z f120), the grid points
    # nearest the cities. Their mixed-layer ECAPE (58 and 83 J/kg) once stood
    # beside a mixed-layer CAPE of 0: the entraining calculation lifted a
    # mixed layer of its own, and counted the dry ascent of that parcel over
    # a surface inversion, which the page's lift does not.
    "Oklahoma City": lambda: columns.gfs_dry_column(35.47, -97.52),
    "Tampa": lambda: columns.gfs_dry_column(27.95, -82.46),
    "supercell": columns.supercell_column,
    "Sahara": columns.gfs_dry_column,
    # High ground, from the ground up: the surface-based parcel of eastern
    # Turkey (1858 m) once showed ECAPE 96 beside CAPE 29, the most unstable
    # one of the Altiplano (4006 m) ECAPE 253 beside CAPE 46.
    "eastern Turkey": lambda: columns.gfs_ground_column(40.0, 40.0),
    "Altiplano": lambda: columns.gfs_ground_column(-15.0, -70.0),
}


@needs_probe
@pytest.mark.parametrize("name", sorted(PAGES))
def test_page_pairs_come_from_one_parcel(tmp_path, name):
    if name != "supercell" and not columns.GFS_FILE.exists():
        pytest.skip("python-grib-doc is not installed")
    v = page_values(tmp_path, PAGES[name]())
    for row, p in v["parcels"].items():
        if p["cape"] == 0.0:
            assert p["ecape"] == 0.0 and p["ncape"] == 0.0, (row, p)
        else:
            assert p["ecape"] < p["cape"], (row, p)


@needs_probe
@pytest.mark.parametrize("name", sorted(PAGES))
def test_page_dcape_is_never_negative(tmp_path, name):
    if name != "supercell" and not columns.GFS_FILE.exists():
        pytest.skip("python-grib-doc is not installed")
    # Downdraft CAPE was shown negative: -23 J/kg for Oklahoma City, whose
    # descending parcel ends up warmer than the cold air at the ground.
    assert page_values(tmp_path, PAGES[name]())["dcape"] >= 0.0


def dry_aloft(column, drop_k=10.0):
    """The column with dewpoints 10 K lower above 1.5 km."""
    c = json.loads(json.dumps(column))
    c["dewpoint_c"] = [td - drop_k if z > 1500.0 else td for td, z in zip(c["dewpoint_c"], c["height_m_msl"])]
    return c


@needs_probe
@pytest.mark.parametrize("variant", ["Weisman-Klemp", "dry aloft"])
def test_ncape_is_positive_where_its_integral_is(tmp_path, variant):
    # NCAPE is the integral above clamped at 0. On the Weisman-Klemp
    # sounding the running mean of the moist static energy, carried by its
    # moist boundary layer, exceeds the saturated moist static energy from
    # 0.6 to 8.6 km: the integral between LFC and EL is negative and NCAPE is
    # 0 for every parcel. With the air above 1.5 km drier it is positive.
    column = columns.supercell_column()
    if variant == "dry aloft":
        column = dry_aloft(column)
    v = page_values(tmp_path, column)
    for row, p in v["parcels"].items():
        integral = ecape_reference.ncape_integral(column, p["lfc_hght"], p["el_hght"])
        if variant == "dry aloft":
            assert integral > 100.0 and p["ncape"] > 100.0, (row, integral, p)
            # The page's NCAPE is that integral between its own LFC and EL
            # (the two saturation formulas differ a little).
            assert p["ncape"] == pytest.approx(integral, rel=0.03), (row, integral, p)
        else:
            assert integral < -100.0 and p["ncape"] == 0.0, (row, integral, p)


# Capped GFS columns (python-grib-doc, 2011-01-10 12z f120), from the
# ground up: a shallow buoyant layer above the LCL under a cap the surface
# parcel cannot cross. The grid once put the LFC under the cap with no CIN
# (15N 130W: LFC 516 m, CIN 0; 10S 110W: 643 m, 0) while the page put it
# above (3438 m, -101 J/kg; 6967 m, -278 J/kg).
@needs_probe
@pytest.mark.parametrize("lat,lon", [(15.0, -130.0), (-10.0, -110.0), (15.0, 70.0)])
def test_capped_gfs_columns_lfc_and_cin_alike_on_page_and_grid(tmp_path, lat, lon):
    if not columns.GFS_FILE.exists():
        pytest.skip("python-grib-doc is not installed")
    column = columns.gfs_ground_column(lat, lon)
    page = page_values(tmp_path, column)["parcels"]["Surface"]
    cape, cin, lcl, lfc = probe_values(tmp_path, "grid-values", column)["cape"]["sb"]
    assert cape > 50.0 and page["cape"] > 50.0
    assert lfc > lcl + 1500.0 and page["lfc_hght"] > page["lcl_hght"] + 1500.0, (lfc, page)
    assert lfc == pytest.approx(page["lfc_hght"], abs=0.05 * page["lfc_hght"]), (lfc, page)
    assert cin < -20.0 and cin == pytest.approx(page["cin"], rel=0.15, abs=5.0), (cin, page)


# The station's elevation changes no ECAPE or NCAPE of the page: the
# Altiplano column (ground at 4006 m) set at sea level, and the
# Weisman-Klemp supercell set 2000 m and 3900 m high, give the page the same
# numbers. (The supercell's surface ECAPE once went from 1819 to 1873 J/kg
# at 2000 m, the Altiplano's most unstable one from 253 to 236 at sea level.)
@needs_probe
@pytest.mark.parametrize("name,shifts", [("supercell", (2000.0, 3900.0)), ("Altiplano", (-4006.0,))])
def test_page_ecape_does_not_depend_on_station_elevation(tmp_path, name, shifts):
    if name != "supercell" and not columns.GFS_FILE.exists():
        pytest.skip("python-grib-doc is not installed")
    column = PAGES[name]()
    base = page_values(tmp_path, column)["parcels"]
    assert max(p["ecape"] for p in base.values()) > 20.0
    for shift in shifts:
        moved = dict(column, height_m_msl=[z + shift for z in column["height_m_msl"]])
        for row, p in page_values(tmp_path, moved)["parcels"].items():
            for key in ("cape", "ecape", "ncape", "lfc_hght", "el_hght"):
                assert p[key] == pytest.approx(base[row][key], rel=1e-6, abs=1e-6, nan_ok=True), (shift, row, key)


# The ECAPE of one column on the page, on the heavy maps (the column as the
# one point of a model hour, through the prepared volume to the map panels),
# in the grid's calculation at a grid of one point, and in numpy and scipy
# (ecape_reference: a parcel, NCAPE, storm motion and the analytic form of
# its own). Their lifts differ: the page's follows the liquid pseudo-adiabat
# of Wobus's fit, the grid's saturates over ice, mixed with water between 0
# and -20 degC (the heat of freezing: a CAPE some 5 to 20 % larger). So each
# lane's ECAPE is compared as the part of its own CAPE it keeps: the same
# dilution of the same environment, its inflow relative to the supercell
# storm of the column's hemisphere on every lane (a southern column's was
# the right mover's on the grid and the left mover's on the page).
# (The grid once diluted twice, taking the analytic form again on the CAPE of
# its entraining parcel: the Weisman-Klemp surface parcel kept 0.78 of its
# CAPE against the page's 0.90, the GFS column at 0N 20E 0.23 against 0.47.)
ECAPE_COLUMNS = {
    "Weisman-Klemp": columns.supercell_column,
    "Weisman-Klemp capped": lambda: columns.warmed(columns.supercell_column(), 10.0, 3000.0, 4000.0),
    "Weisman-Klemp over high ground": lambda: columns.raised(columns.supercell_column(), 800.0, 1500.0),
    "Weisman-Klemp dry": lambda: columns.dried(columns.supercell_column(), 30.0),
    "GFS 0N 20E": lambda: columns.gfs_ground_column(0.0, 20.0),
    "GFS 10S 60W": lambda: columns.gfs_ground_column(-10.0, -60.0),
    "GFS 10N 100E": lambda: columns.gfs_ground_column(10.0, 100.0),
    "GFS 25S 55W": lambda: columns.gfs_ground_column(-25.0, -55.0),
    "GFS 15N 130W": lambda: columns.gfs_ground_column(15.0, -130.0),
}


@needs_probe
@needs_heavy_probe
@pytest.mark.parametrize("name", sorted(ECAPE_COLUMNS))
def test_page_heavy_map_grid_and_numpy_ecape_dilute_one_column_alike(tmp_path, name):
    if name.startswith("GFS") and not columns.GFS_FILE.exists():
        pytest.skip("python-grib-doc is not installed")
    column = ECAPE_COLUMNS[name]()
    page = page_values(tmp_path, column)["parcels"]
    grid = probe_values(tmp_path, "grid-values", column)["ecape"]
    heavy = heavy_values(tmp_path, column)
    compared = 0
    for kind, row in (("sb", "Surface"), ("ml", "Mixed-Layer"), ("mu", "Most-Unstable")):
        ecape, ncape, cape, cin, lfc, el, failed = grid[kind]
        assert failed == 0.0, (kind, grid[kind])
        # The heavy map is the grid's calculation, and its ratio map divides
        # by the CAPE of the lift its ECAPE is diluted from (NaN under
        # 100 J/kg).
        assert heavy[f"{kind}ecape"] == pytest.approx(ecape, rel=1e-9, abs=1e-9), (kind, heavy, grid[kind])
        ratio = heavy[f"{kind}_ecape_derived_cape_ratio"]
        if cape >= 100.0:
            assert ratio == pytest.approx(ecape / cape, rel=1e-9) and ratio <= 1.0, (kind, heavy, grid[kind])
        else:
            assert math.isnan(ratio), (kind, heavy, grid[kind])
        if kind == "sb":
            assert heavy["sbncape"] == pytest.approx(ncape, rel=1e-9, abs=1e-9), (heavy, grid[kind])
        lanes = {"page": (page[row]["ecape"], page[row]["cape"]), "grid": (ecape, cape),
                 "numpy": ecape_reference.ecape(column, kind)}
        for lane, (e, c) in lanes.items():
            assert 0.0 <= e <= c, (kind, lane, lanes)
            if name.endswith("dry"):
                assert c == 0.0, (kind, lane, lanes)
        if min(c for _, c in lanes.values()) < 100.0:
            continue
        kept = {lane: e / c for lane, (e, c) in lanes.items()}
        # The page and the grid share the closed form and the NCAPE
        # integral; they differ by the lift and by its EL. Where the grid's
        # ice lifts a weak parcel's undiluted EL kilometres above the page's
        # (GFS 15N 130W: 9.3 km against 7.1 km, CAPE 177 J/kg) their NCAPE
        # integrals, now taken up to the EL itself, span different layers:
        # compared from 300 J/kg, each held against numpy below.
        if min(c for _, c in lanes.values()) >= 300.0:
            assert kept["grid"] == pytest.approx(kept["page"], rel=0.1), (kind, kept, lanes)
        # numpy's storm motion and inflow are means in height, the system's
        # of the levels (the Bunkers means weighted by pressure).
        for lane in ("page", "grid"):
            assert kept[lane] == pytest.approx(kept["numpy"], rel=0.2), (kind, lane, kept, lanes)
        compared += 1
    assert compared >= (0 if name.endswith("dry") else 2)
