"""The windowed computation against numpy, and the report's JSON read with
Python's json.

Random hourly fields carry scattered NaN values and a few cells that are NaN
in every hour. numpy's references: np.sum over the stacked hours (NaN
anywhere gives NaN), np.fmax.reduce / np.fmin.reduce (NaN ignored, NaN where
every hour is NaN), their difference for ranges.
"""

import json
import os
import subprocess
import tempfile

import numpy as np
import pytest

TOOL = os.environ.get("VORLANT_WINDOWED_TOOL")
pytestmark = pytest.mark.skipif(not TOOL, reason="VORLANT_WINDOWED_TOOL not set")

NX, NY = 71, 53
ALL_NAN = [5, 77, 200]  # cells NaN in every hour


def es_hpa(t_c):
    # Bolton (1980), eq. 10
    return 6.112 * np.exp(17.67 * t_c / (t_c + 243.5))


def random_hours(rng, hours, low, high, nan_fraction=0.03):
    out = {}
    for h in hours:
        v = rng.uniform(low, high, NX * NY)
        v[rng.random(NX * NY) < nan_fraction] = np.nan
        v[ALL_NAN] = np.nan
        out[h] = v
    return out


def run(slug, hour, files):
    with tempfile.TemporaryDirectory() as d:
        inputs = os.path.join(d, "in")
        os.mkdir(inputs)
        for name, values in files.items():
            np.asarray(values, dtype="<f8").tofile(os.path.join(inputs, name + ".f64"))
        out = os.path.join(d, "out.f32")
        p = subprocess.run([TOOL, "compute", slug, str(hour), str(NX), str(NY), inputs, out],
                           capture_output=True, text=True)
        if p.returncode == 2:
            return p.stdout.strip(), None
        assert p.returncode == 0, p.stderr
        return json.loads(p.stdout), np.fromfile(out, dtype="<f4")


def assert_field(got, want):
    want = want.astype(np.float32)
    assert got.shape == want.shape
    assert np.array_equal(np.isnan(got), np.isnan(want))
    assert not np.isinf(got).any()
    np.testing.assert_allclose(got[~np.isnan(got)], want[~np.isnan(want)], rtol=2e-6, atol=1e-6)


def test_qpf_sum_of_hourly_increments_and_direct_window():
    rng = np.random.default_rng(1)
    hours = range(1, 25)
    apcp = random_hours(rng, hours, 0.0, 20.0, nan_fraction=0.002)
    files = {f"apcp_{h}_1": v for h, v in apcp.items()}
    meta, got = run("qpf_24h", 24, files)
    assert meta == {"units": "in", "strategy": "sum of 24 hourly APCP increments", "hours": list(hours),
                    "window_hours": 24}
    assert_field(got, np.sum(np.stack([apcp[h] for h in hours]), axis=0) / 25.4)

    meta, got = run("qpf_total", 24, files)
    assert meta["strategy"] == "sum of all available hourly APCP increments"
    assert meta["window_hours"] is None

    # Hour 24's own 24-hour window wins over the sum.
    direct = rng.uniform(0, 50, NX * NY)
    meta, got = run("qpf_24h", 24, {**files, "apcp_24_24": direct})
    assert meta["strategy"] == "direct APCP 24h accumulation" and meta["hours"] == [24]
    assert_field(got, direct / 25.4)


def test_updraft_helicity_and_wind_maxima():
    rng = np.random.default_rng(2)
    uh = random_hours(rng, range(1, 13), 0.0, 300.0)
    meta, got = run("uh_2to5km_run_max", 12, {f"uh_{h}": v for h, v in uh.items()})
    assert meta == {"units": "m^2/s^2", "strategy": "run max of native hourly UH maxima",
                    "hours": list(range(1, 13)), "window_hours": None}
    assert_field(got, np.fmax.reduce(np.stack([uh[h] for h in range(1, 13)])))

    meta, got = run("uh_2to5km_3h_max", 12, {f"uh_{h}": v for h, v in uh.items()})
    assert meta["hours"] == [10, 11, 12] and meta["window_hours"] == 3
    assert_field(got, np.fmax.reduce(np.stack([uh[h] for h in (10, 11, 12)])))

    wind = random_hours(rng, range(1, 25), 0.0, 40.0)
    wind[3][:4] = 10.0
    meta, got = run("10m_wind_0_24h_max", 30, {f"wind_{h}": v for h, v in wind.items()})
    assert meta["units"] == "kt"
    assert meta["strategy"] == "max of native hourly 10 m wind maxima across F001-F024"
    assert_field(got, np.fmax.reduce(np.stack([wind[h] for h in range(1, 25)])) * 1.9438445)

    meta, got = run("10m_wind_1h_max", 3, {f"wind_{h}": v for h, v in wind.items()})
    assert meta["strategy"] == "direct native 1-hour 10 m wind max"
    assert got[0] == np.float32(10.0 * 1.9438445)  # 10 m/s is 19.438445 kt


@pytest.mark.parametrize("variable", ["temp", "rh", "dewpoint", "vpd_rh", "vpd_td"])
@pytest.mark.parametrize("statistic", ["max", "min", "range"])
def test_snapshot_extremes(variable, statistic):
    rng = np.random.default_rng(hash((variable, statistic)) % 2**32)
    hours = range(1, 25)
    t2 = random_hours(rng, hours, 250.0, 310.0)
    rh = random_hours(rng, hours, -5.0, 105.0)  # out of range on purpose: clamped
    td = {h: t2[h] - rng.uniform(-2.0, 20.0, NX * NY) for h in hours}  # some above T: no deficit
    files = {}
    for h in hours:
        files[f"t2_{h}"] = t2[h]
        if variable != "vpd_td":
            files[f"rh_{h}"] = rh[h]
        files[f"td_{h}"] = td[h]
    if variable == "temp":
        hourly = [t2[h] - 273.15 for h in hours]
    elif variable == "rh":
        hourly = [np.clip(rh[h], 0, 100) for h in hours]
    elif variable == "dewpoint":
        hourly = [td[h] - 273.15 for h in hours]
    elif variable == "vpd_rh":
        hourly = [es_hpa(t2[h] - 273.15) * (1 - np.clip(rh[h] / 100, 0, 1)) for h in hours]
    else:
        # No deficit below 0; a missing input stays missing (a 0 there would
        # be a minimum the data never had).
        deficit = [es_hpa(t2[h] - 273.15) - es_hpa(td[h] - 273.15) for h in hours]
        hourly = [np.where(d < 0, 0.0, d) for d in deficit]
    stack = np.stack(hourly)
    want = {"max": np.fmax.reduce(stack), "min": np.fmin.reduce(stack),
            "range": np.fmax.reduce(stack) - np.fmin.reduce(stack)}[statistic]
    slug = f"2m_{variable.split('_')[0]}_0_24h_{statistic}"
    meta, got = run(slug, 24, files)
    assert meta["hours"] == list(hours) and meta["window_hours"] == 24
    word = {"max": "max", "min": "min", "range": "max-min range"}[statistic]
    assert meta["strategy"].startswith(f"pointwise {word} of hourly 2 m ")
    assert meta["strategy"].endswith(" snapshots across F001-F024")
    assert_field(got, want)
    assert np.isnan(got[ALL_NAN]).all()  # never an infinity drawn as an extreme


def test_blocked_products_name_the_first_failing_hour():
    rng = np.random.default_rng(3)
    apcp = random_hours(rng, [1, 2, 3, 5, 6], 0, 5)
    text, _ = run("qpf_6h", 6, {f"apcp_{h}_1": v for h, v in apcp.items()})
    # The window no hour holds (before, the hour whose fetch was missing).
    assert text == "blocked: precipitation over F000-F006: window F003-F004 is missing"
    t2 = random_hours(rng, range(1, 25), 250, 300)
    text, _ = run("2m_vpd_0_24h_max", 24, {f"t2_{h}": v for h, v in t2.items()})
    assert text == "blocked: native F001 missing 2 m RH/dewpoint field for VPD"
    text, _ = run("2m_rh_0_24h_min", 24, {f"t2_{h}": v for h, v in t2.items()})
    assert text == "blocked: native F001 missing 2 m relative humidity field"


def test_report_json():
    p = subprocess.run([TOOL, "report-json"], capture_output=True, text=True, check=True)
    report = json.loads(p.stdout)
    assert list(report) == ["model", "date_yyyymmdd", "cycle_utc", "forecast_hour", "source", "domain",
                            "shared_timing", "products", "blockers", "total_ms"]
    assert report["model"] == "HrrrAk" and report["source"] == "Aws"
    assert report["domain"] == {"slug": "conus", "bounds": [-127.0, -65.0, 22.0, 52.0]}
    t = report["shared_timing"]
    assert list(t) == ["fetch_geometry_ms", "decode_geometry_ms", "project_ms", "fetch_surface_ms",
                       "decode_surface_ms", "fetch_nat_ms", "decode_nat_ms", "fetch_wind_ms", "decode_wind_ms",
                       "fetch_temp_ms", "decode_temp_ms", "compute_products_ms", "geometry_fetch_cache_hit",
                       "geometry_decode_cache_hit", "surface_hours_loaded", "nat_hours_loaded",
                       "wind_hours_loaded", "temp_hours_loaded", "geometry_fetch",
                       "surface_hour_fetches", "uh_hour_fetches", "wind_hour_fetches", "temp_hour_fetches"]
    assert t["geometry_fetch"]["resolved_source"] == "Nomads"
    with_identity, without = t["surface_hour_fetches"]
    # The fetch fields inline, the identity nested and left out when absent.
    assert list(with_identity) == ["hour", "planned_product", "fetched_product", "requested_source",
                                   "resolved_source", "resolved_url", "fetch_cache_hit", "input_fetch"]
    assert with_identity["input_fetch"]["fetch_key"] == "hrrr:20240101:06z:f012:sfc->sfc"
    assert "input_fetch" not in without and without["hour"] == 7
    direct, total = report["products"]
    assert direct["product"] == "Qpf6h" and total["product"] == "QpfTotal"
    assert direct["metadata"] == {"strategy": "direct APCP 6h accumulation", "contributing_forecast_hours": [12],
                                  "window_hours": 6}
    assert total["metadata"]["window_hours"] is None
    assert direct["timing"] == {"compute_ms": 0, "render_ms": 40, "total_ms": 40}
    assert report["blockers"] == [{"product": "Qpf24h", "reason": "24-h QPF requires forecast hour >= 24"}]
