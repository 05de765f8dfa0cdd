"""Point series end to end on the loopback archive: GFS hours written from
Debian's python-grib-doc file (explicit cycle, and the latest run of the day
before), 1,000 points against the nearest rule in numpy on ecCodes'
coordinates and ecCodes' values, inverse distance against numpy, ecCodes'
own nearest point beside ours, an HRRR-like Lambert run fetched by .idx
ranges, the meteogram golden, and hours that fail."""

import datetime
import json
import os
import pathlib
import subprocess

import eccodes as ec
import numpy as np
import pyproj
import pytest

import point_archives as pa
from conftest import (GFS_FILE, POINT_VARIABLES, accumulation_hours, example_as_hour, mount_namespaces_available,
                      put_gfs_hour, run_in_mount_namespace, run_python)
from conftest import Archive
from point_archives import ARCHIVE

import vorlant

GOLDEN = pathlib.Path(__file__).resolve().parent / "golden" / "meteogram_hrrr.json"
GFS = {"model": "gfs", "date": "20110110", "cycle": 12, "source": "aws"}
HRRR = {"model": "hrrr", "date": "20240501", "cycle": 12, "source": "aws"}
ALL_18 = POINT_VARIABLES


def sample(**request):
    return json.loads(vorlant.sample_point_timeseries_json(json.dumps(request)))


def valid_time(date, cycle, hour):
    t = datetime.datetime.strptime(date, "%Y%m%d") + datetime.timedelta(hours=cycle + hour)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def test_gfs_hours_with_an_explicit_cycle(tmp_path):
    r = sample(**GFS, lat=35.2, lon=-97.4, forecast_hour_start=114, forecast_hour_end=126, cache_dir=str(tmp_path))
    assert r["run"] == {"model": "Gfs", "date_yyyymmdd": "20110110", "cycle_utc": 12, "source": "Aws",
                        "surface_product": "pgrb2.0p25"}
    assert [h["forecast_hour"] for h in r["hours"]] == list(range(114, 127))
    # GFS runs have every hour to 120, then every third: the archive's files
    # of the other hours are never asked for (before, they were sampled).
    listed = [h for h in range(114, 127) if h <= 120 or h % 3 == 0]
    for hour in r["hours"]:
        h = hour["forecast_hour"]
        assert hour["valid_time_utc"] == valid_time("20110110", 12, h)
        if h not in listed:
            assert hour["grid_point"] is None and hour["missing"] == [v["slug"] for v in r["variables"]]
            continue
        t, lats, lons, _, _, _ = pa.system_grid(pa.gfs_file(h), "2t", "heightAboveGround", 2, str(h))
        k, d = pa.nearest_rule(35.2, -97.4, lats, lons)
        assert hour["grid_point"]["grid_index"] == k and hour["grid_point"]["distance_score"] == pytest.approx(d)
        # The shifted temperature of each hour, as ecCodes decodes it.
        assert hour["values"]["temperature_2m_c"] == pytest.approx(t[k] - 273.15, abs=1e-4)
        total, *_ = pa.system_grid(pa.gfs_file(h), "tp", "surface", 0, f"0-{h}")
        assert hour["values"]["precip_accum_mm"] == pytest.approx(total[k], abs=1e-4)
        # Each file holds the run total and the hour's own window, whichever
        # first: the hour's amount is that window, also where the hour before
        # has no file (113 is not in the archive; 122 and 125 are not hours of
        # the run). Before, such hours were refused.
        bucket, *_ = pa.system_grid(pa.gfs_file(h), "tp", "surface", 0, f"{h - 1}-{h}")
        assert hour["values"]["precip_hourly_mm"] == pytest.approx(bucket[k], abs=1e-4)
    # The hours asked for that the run does not have are refused by the
    # catalogue's rule. Hour 113, read for hour 114's hourly amount alone,
    # is not in the archive: nobody asked for it and it blocks nothing (114's
    # file holds its own hour); before, its 404 was the first blocker. The
    # old GFS has no 2 m dew point, and every variable that needs moisture
    # is made from its 2 m specific humidity: before, the missing message
    # was a blocker at every hour all the same. Its cloud layers are the
    # total cloud cover of each layer (TCDC at types 214, 224, 234), read as
    # the layers' cover (before, they were missing). No hourly
    # precipitation is refused: every hour's file holds its own window.
    hours = "gfs 12z runs have forecast hours f000 to f120 every hour, then to f384 every 3 hours"
    refused = [{"forecast_hour": h, "variable": None,
                "reason": f"unsupported forecast hour '{h}' for model 'gfs' cycle '12z': {hours}"}
               for h in (121, 122, 124, 125)]
    assert r["blockers"] == refused
    assert [f["forecast_hour"] for f in r["fetches"]] == listed
    assert not any(r_["p"].endswith(("f121", "f122", "f124", "f125")) for r_ in ARCHIVE.requests())


def test_gfs_latest_run_rolls_back_a_day(tmp_path):
    r = sample(model="gfs", date="20110111", source="aws", lat=-33.9, lon=151.2, forecast_hours=[123, 120],
               variables=["t2m"], cache_dir=str(tmp_path))
    assert (r["run"]["date_yyyymmdd"], r["run"]["cycle_utc"]) == ("20110110", 12)
    assert [h["valid_time_utc"] for h in r["hours"]] == [valid_time("20110110", 12, 120), valid_time("20110110", 12, 123)]
    assert r["blockers"] == []


def random_points(n, seed):
    rng = np.random.default_rng(seed)
    points = [(float(rng.uniform(-90, 90)), float(rng.uniform(-180, 180))) for _ in range(n - 300)]
    points += [(float(rng.uniform(-80, 80)), float(s * rng.uniform(179.0, 180.0))) for s in (-1, 1) * 50]  # date line
    points += [(float(s * rng.uniform(88.0, 90.0)), float(rng.uniform(-180, 180))) for s in (-1, 1) * 50]  # poles
    points += [(90.0, 0.0), (-90.0, 0.0), (0.0, 180.0), (0.0, -180.0)]
    # Half-way between grid points: ties that keep the earlier point.
    points += [(float(2.5 * rng.integers(-35, 35) + 1.25), float(2.5 * rng.integers(-72, 72) + 1.25))
               for _ in range(96)]
    return points


def test_a_thousand_points_follow_the_nearest_rule_on_eccodes_coordinates(tmp_path):
    warm = json.loads(vorlant.warm_point_timeseries_store_json(json.dumps(
        dict(GFS, bounds=[-180, 180, -90, 90], forecast_hours=[123], variables=["t2m"], cache_dir=str(tmp_path)))))
    t, lats, lons, _, ni, nj = pa.system_grid(pa.gfs_file(123), "2t", "heightAboveGround", 2, "123")
    assert warm["grid_points"] == ni * nj
    points = random_points(1000, 1000)
    assert len(points) == 1000
    for lat, lon in points:
        r = json.loads(vorlant.sample_point_timeseries_store_json(json.dumps(
            {"store_id": warm["store_id"], "lat": lat, "lon": lon, "forecast_hours": [123]})))
        k, d = pa.nearest_rule(lat, lon, lats, lons)
        p = r["hours"][0]["grid_point"]
        assert (p["grid_index"], p["i"], p["j"]) == (k, k % ni, k // ni), (lat, lon)
        assert (p["lat_deg"], p["lon_deg"]) == (float(lats[k]), float(lons[k]))
        assert p["distance_score"] == pytest.approx(d, rel=1e-12, abs=1e-15)
        assert r["hours"][0]["values"]["temperature_2m_c"] == pytest.approx(t[k] - 273.15, abs=1e-4)


def probe(path, model, points):
    text = "".join(f"{lat!r} {lon!r}\n" for lat, lon in points)
    out = subprocess.run([os.environ["VORLANT_POINT_PROBE"], str(path), model], input=text, capture_output=True,
                         text=True, check=True).stdout
    return [json.loads(line) for line in out.splitlines()]


def idw_rule(lat0, lon0, lats, lons, values):
    """Inverse-distance weighting of the four nearest points in numpy (a
    transliteration): neighbours nearest first (equal distances by index),
    weights 1/d^2 normalised, the nearest value alone when d <= 1e-12."""
    scale = max(abs(np.cos(lat0 * np.pi / 180.0)), 0.2)
    dlon = lons.astype(float) - lon0
    dlon = np.where(dlon > 180.0, dlon - 360.0, np.where(dlon <= -180.0, dlon + 360.0, dlon))
    d = (lats.astype(float) - lat0) ** 2 + (scale * dlon) ** 2
    order = np.argsort(d, kind="stable")[:4]
    if d[order[0]] <= 1e-12:
        return [(int(order[0]), 1.0)], float(values[order[0]])
    w = 1.0 / np.maximum(d[order], 1e-12)
    w /= w.sum()
    return [(int(k), float(x)) for k, x in zip(order, w)], float(np.dot(w, values[order].astype(float)))


def test_inverse_distance_neighbours_and_values_equal_numpy():
    path = pa.gfs_file(123)
    t, lats, lons, _, _, _ = pa.system_grid(path, "2t", "heightAboveGround", 2, "123")
    points = random_points(1000, 1001)
    for (lat, lon), got in zip(points, probe(path, "gfs", points)):
        neighbours, value = idw_rule(lat, lon, lats, lons, t.astype(np.float32))
        assert [k for k, _ in got["idw"]] == [k for k, _ in neighbours], (lat, lon)
        assert [w for _, w in got["idw"]] == pytest.approx([w for _, w in neighbours], rel=1e-9), (lat, lon)
        assert got["idw_value"] == pytest.approx(value, rel=1e-6)


def test_eccodes_nearest_point_beside_ours(tmp_path):
    """codes_grib_find_nearest measures great-circle distance; ours scales
    longitudes by cos(latitude), never below 0.2. Where the two differ both are
    listed with their geodesic distances, and ours stays within a grid step."""
    path = pa.gfs_file(123)
    _, lats, lons, index, _, _ = pa.system_grid(path, "2t", "heightAboveGround", 2, "123")
    system_of = np.empty_like(index)
    system_of[index] = np.arange(index.size)
    geod = pyproj.Geod(a=6371229.0, b=6371229.0)
    points = random_points(1000, 1002)
    lines = []
    with open(path, "rb") as f:
        while (h := ec.codes_grib_new_from_file(f)) is not None:
            if ec.codes_get(h, "shortName") == "2t":
                break
            ec.codes_release(h)
        for (lat, lon), got in zip(points, probe(path, "gfs", points)):
            theirs = ec.codes_grib_find_nearest(h, lat, lon)[0]
            k = int(system_of[theirs.index])
            if k == got["nearest"]:
                continue
            _, _, ours_m = geod.inv(lon, lat, got["lon"], got["lat"])
            _, _, theirs_m = geod.inv(lon, lat, float(lons[k]), float(lats[k]))
            lines.append(f"{lat:9.4f} {lon:9.4f}  ours {got['nearest']:5d} ({got['lat']:6.2f}, {got['lon']:7.2f}) "
                         f"{ours_m / 1000:7.1f} km  ecCodes {k:5d} ({lats[k]:6.2f}, {lons[k]:7.2f}) "
                         f"{theirs_m / 1000:7.1f} km")
            assert ours_m <= theirs_m + 278e3, lines[-1]  # one 2.5-degree step of latitude
        ec.codes_release(h)
    listing = tmp_path / "find_nearest_differences.txt"
    listing.write_text("\n".join(lines) + "\n")
    print(f"\n{len(lines)} of {len(points)} points differ from codes_grib_find_nearest:\n" + "\n".join(lines[:40]))
    assert lines, "the two rules are expected to differ near the poles"


def test_hrrr_surface_files_are_fetched_by_their_sixteen_patterns(tmp_path):
    ARCHIVE.clear_log()
    r = sample(**HRRR, lat=38.2, lon=-101.7, forecast_hours=[0, 1, 2, 3], cache_dir=str(tmp_path))
    assert [f["bytes_len"] for f in r["fetches"]] != []
    patterns = [p.split(":", 1) for p in (
        "PRES:surface", "APCP:surface", "TMP:2 m above ground", "DPT:2 m above ground", "RH:2 m above ground",
        "SPFH:2 m above ground", "UGRD:10 m above ground", "VGRD:10 m above ground", "GUST:surface", "GUST:10 m above ground",
        "MSLMA:mean sea level", "PRMSL:mean sea level", "MSLET:mean sea level", "LCDC:low cloud layer",
        "MCDC:middle cloud layer", "HCDC:high cloud layer")]
    asked = {}
    for q in ARCHIVE.requests():
        if q["m"] == "GET" and q["p"].endswith(".grib2"):
            assert q["range"], q  # never the whole file
            a, b = q["range"].split("=")[1].split("-")
            asked.setdefault(q["p"].rsplit("/", 1)[1], []).append((int(a), int(b)))
    for hour in range(4):
        path = pa.hrrr_file(hour)
        lines = (pathlib.Path(str(path) + ".idx")).read_text().splitlines()
        offsets = [int(line.split(":")[1]) for line in lines] + [path.stat().st_size]
        wanted = []
        for n, line in enumerate(lines):
            var, level = line.split(":")[3:5]
            if any(var == pv and pl in level for pv, pl in patterns):
                wanted.append((offsets[n], offsets[n + 1] - 1))
        merged = []
        for a, b in wanted:
            if merged and merged[-1][1] + 1 == a:
                merged[-1] = (merged[-1][0], b)
            else:
                merged.append((a, b))
        assert sorted(asked[path.name]) == merged, hour
        # Fourteen of the sixteen patterns are in the file (the specific
        # humidity the dew point comes from among them); nothing else was
        # fetched.
        assert len(wanted) == 14 and r["fetches"][hour]["bytes_len"] == sum(b - a + 1 for a, b in wanted)


def test_a_point_off_the_grid_is_missing_with_why(tmp_path):
    # Before, 10N 170W took the HRRR grid's nearest edge point, some 5,000 km
    # away, and its values.
    r = sample(**HRRR, lat=10.0, lon=-170.0, forecast_hours=[1], variables=["t2m"], cache_dir=str(tmp_path))
    (hour,) = r["hours"]
    assert hour["grid_point"] is None and hour["values"]["temperature_2m_c"] is None
    assert hour["missing"] == ["temperature_2m_c"]
    _, lats, lons, _, ni, nj = pa.system_grid(pa.hrrr_file(1), "2t", "heightAboveGround", 2, "1")
    k, _ = pa.nearest_rule(10.0, -170.0, lats, lons)
    assert k % ni in (0, ni - 1) or k // ni in (0, nj - 1)  # the edge point named
    assert r["blockers"] == [{"forecast_hour": 1, "variable": None, "reason": (
        "10, -170 lies off the grid of temperature_2m_agl, more than a grid step beyond its nearest grid point "
        f"({pa.float32_text(lats[k])}, {pa.float32_text(lons[k])})")}]


def normalised(report):
    """The report with its times zeroed and the archive's address named."""
    report = json.loads(json.dumps(report).replace(ARCHIVE.base, "http://archive"))
    report["total_ms"] = 0
    for f in report.get("fetches", []):
        f["fetch_ms"] = f["extract_ms"] = 0
    return report


def test_meteogram_report(tmp_path):
    text = vorlant.sample_point_timeseries_json(json.dumps(dict(
        HRRR, point={"lat_deg": 31.3, "lon_deg": -108.4}, forecast_hour_end=11, variables=ALL_18,
        cache_dir=str(tmp_path))))
    # Pretty-printed exactly as Python's json writes the same document.
    assert text == json.dumps(json.loads(text), indent=2)
    report = json.loads(text)
    assert list(report) == ["schema_version", "run", "point", "method", "variables", "hours", "fetches", "blockers",
                            "total_ms"]
    assert list(report["run"]) == ["model", "date_yyyymmdd", "cycle_utc", "source", "surface_product"]
    assert [v["slug"] for v in report["variables"]] == ALL_18
    assert len(report["hours"]) == 12
    for hour in report["hours"]:
        assert list(hour["values"]) == sorted(ALL_18)
        # Every key on every hour (missing and other_grid_points were left
        # out when empty).
        assert list(hour) == ["forecast_hour", "valid_time_utc", "grid_point", "other_grid_points", "values",
                              "missing", "notes"]
        nulls = [s for s in ALL_18 if hour["values"][s] is None]
        assert hour["missing"] == nulls  # in the variables' order, which is ALL_18's
    # Hour 7 has no gust message, hour 9 no middle cloud.
    assert report["hours"][7]["missing"] == ["wind_gust_10m_ms"]
    assert report["hours"][9]["missing"] == ["cloud_middle_pct"]
    assert [b["forecast_hour"] for b in report["blockers"]] == [7, 9]
    assert list(report["fetches"][0]) == ["forecast_hour", "product", "resolved_source", "resolved_url",
                                          "fetch_cache_hit", "bytes_len", "fetch_ms", "extract_ms",
                                          "selected_field_cache_hits", "selected_field_cache_misses"]
    if os.environ.get("VORLANT_UPDATE_GOLDEN"):
        GOLDEN.write_text(json.dumps(normalised(report), indent=2) + "\n")
    assert normalised(report) == json.loads(GOLDEN.read_text())


def patterned_bytes(hour):
    """The fetched length of an hour: its fourteen patterned messages come first and in one run."""
    lines = pathlib.Path(str(pa.hrrr_file(hour)) + ".idx").read_text().splitlines()
    return int(lines[14].split(":")[1])


def test_failing_hours_are_blockers_never_gaps(tmp_path):
    date = "20240502"  # hour 2 is not in the archive, hour 3 is damaged, hour 5 is hour 6's file
    r = sample(**dict(HRRR, date=date), lat=38.2, lon=-101.7, forecast_hours=[1, 2, 3, 4, 5],
               cache_dir=str(tmp_path))
    assert [b["forecast_hour"] for b in r["blockers"]] == [2, 3, 5]
    assert r["blockers"][0] == {
        "forecast_hour": 2, "variable": None,
        "reason": "download client error: all sources failed for hrrr f002: aws: HTTP error: HTTP request failed for "
                  f"{ARCHIVE.base}/{pa.hrrr_path(2, date)}: status 404 Not Found"
                  + pa.unused_settings("VORLANT_HRRR_AWS_BASE_URL", "aws")}
    # The damaged bytes are refused at the fetch, naming the damage; before,
    # they were stored in the fetch cache and failed every later run there.
    assert r["blockers"][1] == {
        "forecast_hour": 3, "variable": None,
        "reason": "download client error: all sources failed for hrrr f003: aws: "
                  f"{ARCHIVE.base}/{pa.hrrr_path(3, date)} did not answer with the file asked for: it is not GRIB2 "
                  f"(Parse error: Message extends beyond file: msg_end=1000000000, file_len={patterned_bytes(3)})"
                  + pa.unused_settings("VORLANT_HRRR_AWS_BASE_URL", "aws")}
    # Another hour's file is refused, not sampled as this hour (before, its
    # values were filed under hour 5).
    assert r["blockers"][2] == {
        "forecast_hour": 5, "variable": None,
        "reason": "download client error: all sources failed for hrrr f005: aws: "
                  f"{ARCHIVE.base}/{pa.hrrr_path(5, date)} did not answer with the file asked for: it holds a "
                  "message for forecast hour 6, not 5" + pa.unused_settings("VORLANT_HRRR_AWS_BASE_URL", "aws")}
    assert [f["forecast_hour"] for f in r["fetches"]] == [0, 1, 4]
    for hour in r["hours"][1:3] + r["hours"][4:]:
        assert hour["grid_point"] is None
        assert all(v is None for v in hour["values"].values())
        assert hour["missing"] == [v["slug"] for v in r["variables"]]
        assert hour["valid_time_utc"] == valid_time(date, 12, hour["forecast_hour"])
    # The hour after a failed one takes its amount from the hour's own window
    # its file holds (before, it was refused for want of the hour before).
    assert r["hours"][3]["missing"] == []
    bucket, lats, lons, *_ = pa.system_grid(pa.hrrr_file(4), "tp", "surface", 0, "3-4")
    k, _ = pa.nearest_rule(38.2, -101.7, lats, lons)
    assert r["hours"][3]["values"]["precip_hourly_mm"] == pytest.approx(bucket[k], abs=1e-4)

    r = sample(**HRRR, lat=38.2, lon=-101.7, forecast_hours=[1000, 12], variables=["t2m"], cache_dir=str(tmp_path))
    assert r["blockers"] == [{"forecast_hour": 1000, "variable": None, "reason": "invalid forecast hour 1000"}]
    assert r["hours"][1]["forecast_hour"] == 1000 and r["hours"][1]["missing"] == ["temperature_2m_c"]
    assert r["hours"][1]["valid_time_utc"] == valid_time("20240501", 12, 1000)


def test_a_second_run_is_served_by_both_caches(tmp_path):
    request = dict(HRRR, lat=38.2, lon=-101.7, forecast_hours=[4, 5], cache_dir=str(tmp_path))
    first = sample(**request)
    ARCHIVE.clear_log()
    second = sample(**request)
    assert ARCHIVE.requests() == []
    # 13 fields, the 2 m specific humidity among them; hour 3 is read for
    # hour 4's hourly precipitation alone.
    assert [(f["fetch_cache_hit"], f["selected_field_cache_hits"], f["selected_field_cache_misses"])
            for f in second["fetches"]] == [(True, 1, 0)] + [(True, 13, 0)] * 2
    assert second["hours"] == first["hours"]


def test_a_cache_too_full_for_the_fields_keeps_the_hour(tmp_path):
    # Room for the fetched file, not for the fields read from it. Before, the
    # hour was lost ("No space left on device") although its fields had been
    # read; now the cache's failure is a warning, as on the map lanes.
    if not mount_namespaces_available():
        pytest.skip("no user and mount namespaces here (unshare -rm)")
    request = dict(GFS, lat=35.2, lon=-97.4, forecast_hours=[120], variables=["t2m", "wind_speed_10m", "mslp"])
    want = sample(**request, cache_dir=str(tmp_path / "roomy"))
    cache = tmp_path / "cache"
    room_kib = (want["fetches"][0]["bytes_len"] + 4095) // 4096 * 4 + 16  # the fetched messages' pages
    code = "import sys, vorlant; print(vorlant.sample_point_timeseries_json(sys.argv[1]))"
    r = run_in_mount_namespace(f"mkdir -p {cache}\nmount -t tmpfs -o size={room_kib}k tmpfs {cache}",
                               ["/usr/bin/python3", "-c", code, json.dumps(dict(request, cache_dir=str(cache)))],
                               capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout)
    assert got["blockers"] == [] and got["hours"] == want["hours"]
    assert "warning: selected-field cache store failed for " in r.stderr and "No space left on device" in r.stderr


def test_the_accumulation_is_the_runs_amount_or_names_the_window_missing(tmp_path):
    # The example's accumulation at hour 120 is over 114-120 h: the run's
    # amount at 120 needs 0-114 h too, which no file of this archive holds
    # past hour 6's 0-6 h. Before, the series read the 114-120 h bucket as
    # the value at 120 ("6-h Precipitation F114-F120"); then, asked for 6 and
    # 120, "Precipitation over F000-F006, F114-F120". The windows are
    # ecCodes' step ranges.
    six = example_as_hour(6, lambda lat, lon: lat * 0 + 5.0)
    put_gfs_hour(tmp_path, 6, six)
    put_gfs_hour(tmp_path, 120, GFS_FILE.read_bytes())
    (s6, e6), (s120, e120) = accumulation_hours(six), accumulation_hours(GFS_FILE.read_bytes())
    assert (s6, e6) == (0, 6) and (s120, e120) == (114, 120)
    server = Archive(tmp_path / "archive", tmp_path)
    try:
        def series(hours):
            request = dict(GFS, lat=35.2, lon=-97.4, forecast_hours=hours, variables=["precip_accum_mm"],
                           cache_dir=str(tmp_path / "cache"))
            r = run_python("import sys, vorlant; print(vorlant.sample_point_timeseries_json(sys.argv[1]))",
                           env=server.env(), args=[json.dumps(request)], timeout=600)
            assert r.returncode == 0, r.stderr
            return json.loads(r.stdout)

        for hours in ([6], [6, 120]):
            report = series(hours)
            (variable,) = report["variables"]
            assert variable["label"] == "Accumulated Precipitation F000-F006"
            assert report["hours"][0]["values"]["precip_accum_mm"] == pytest.approx(5.0, abs=1e-3)
        hour = report["hours"][1]
        assert hour["values"]["precip_accum_mm"] is None
        (refused,) = [b for b in report["blockers"] if b["variable"] == "precip_accum_mm"]
        assert refused["forecast_hour"] == 120
        assert refused["reason"].startswith("precipitation over F000-F120: window F006-F114 is missing (F114: "), \
            refused["reason"]
    finally:
        server.close()

