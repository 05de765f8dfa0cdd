"""The cache states the sweep (test_cache_state_sweep.py) leaves aside, on
its rows and files: decoded-cache entries made under other rules or
damaged, several processes filling one cache at once, a cache root spelled
another way (spaces, a trailing slash, a symbolic link, a relative path)
read with the archive stopped, a cache warmed for earlier hours and read
for later ones, the point series' quantities made of turned winds, the
windowed snapshots over a day of hourly files, a local archive's members
and statistics sharing one cache, and a file that lists an element twice.
Every state draws and reads what a cold cache does."""

import hashlib
import json
import math
import os
import struct
import threading

import pytest

import cache_state_files as cf
import encoded_files as ef
import test_cache_state_sweep as sw
from conftest import Archive

HRRR_GRID = "lcc_hrrr"
# Point quantities made of the 10 m winds (their direction depends on the
# frame) and of the 2 m moisture, beside the components themselves.
TURNED_POINT = ("wind_u_10m_ms", "wind_v_10m_ms", "wind_speed_10m_ms", "wind_direction_10m_deg", "hdw",
                "fire_weather_composite", "wetbulb_2m_c", "vpd_2m_hpa", "relative_humidity_2m_pct")
# HRRR's snapshot windows over its first day (and the 24-hour amount), as
# the windowed report names them.
SNAPSHOTS = {"2m_dewpoint_0_24h_max": "Dewpoint2m0to24hMax", "2m_rh_0_24h_min": "Rh2m0to24hMin",
             "2m_vpd_0_24h_max": "Vpd2m0to24hMax", "2m_temp_0_24h_max": "Temp2m0to24hMax",
             "2m_temp_0_24h_range": "Temp2m0to24hRange", "qpf_24h": "Qpf24h"}
DUPLICATE_TEXT = "the file holds it twice"


@pytest.fixture
def windowed_names(monkeypatch):
    """The sweep's outcomes find the windowed report's products by their
    request slugs."""
    same = sw.same_product
    monkeypatch.setattr(sw, "same_product", lambda a, b: same(SNAPSHOTS.get(a, a), SNAPSHOTS.get(b, b)))


def hrrr_row(name, maps, hour=1, files=None, **extra):
    """HRRR's files on its Lambert grid, the 10 m winds along the grid's axes
    (the scalars' messages leave the flag clear), read at Seattle."""
    fields = dict(domains=("conus", "pacific_northwest"), point=sw.nearest_point(HRRR_GRID, sw.SEATTLE),
                  variables=TURNED_POINT, series_hours=(hour,), grid=HRRR_GRID)
    fields.update(extra)
    return sw.Row(name, "hrrr", "aws", hour, maps,
                  files=files or sw.winds_along_axes_files(HRRR_GRID, "deterministic", False), **fields)


def differences_from(row, cold, others):
    """What differs from the cold outcome in each named state, every lane
    but prepare-data's own (whose report names its cache)."""
    out = []
    for name, got in others.items():
        for lane in sw.row_lanes(row):
            if lane != "prepare":
                out += [f"{name}: {d}" for d in sw.differences(row, lane, cold, got)]
    return out


class Served:
    """A row's archive on loopback with the files its lanes ask for, the
    cold state learnt (`caches`, `cold`), stopped on leaving."""

    def __init__(self, root, row):
        self.row, self.runner = row, sw.Runner(root)
        self.work = root / row.name
        (self.work / "serving").mkdir(parents=True)
        self.runner.archive_root(row).mkdir(parents=True, exist_ok=True)
        self.archive = Archive(self.runner.archive_root(row), self.work / "serving", lifetime=3600)
        self.env = self.runner.env(row, self.archive.base)

    def __enter__(self):
        self.caches, self.cold = self.runner.cold(self.row, self.work, self.archive)
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.archive is not None:
            self.archive.close()
            self.archive = None

    def state(self, name, caches, row=None):
        return self.runner.state(row or self.row, self.work, name, caches, self.env)[0]


# --- The point series' turned quantities, cache root with spaces -----------------------------


def turned_direction(cell):
    """Speed and direction are those of ecCodes' grid components turned to
    east and north by PROJ (direction the wind blows from, clockwise from
    north)."""
    report = cell.point_report()
    if "error" in report:
        return []
    u, v = cf.turned_to_earth(sw.served_at(cell, cell.row.hour), cell.row.grid, "10u", "10v", 10, *cell.row.point)
    want = {"wind_speed_10m_ms": math.hypot(u, v),
            "wind_direction_10m_deg": math.degrees(math.atan2(-u, -v)) % 360.0}
    got = sw.hour_values(report).get(cell.row.hour, {})
    return [f"{cell.lane} {k}: {got.get(k)} for {w:.3f}" for k, w in want.items()
            if got.get(k) is None or abs(got[k] - w) > 0.05]


@pytest.mark.parametrize("root_name", ["cache", "cache root with spaces"])
def test_point_quantities_of_turned_winds_in_every_state(tmp_path, root_name):
    root = tmp_path / root_name
    root.mkdir()
    row = hrrr_row("hrrr-turned-point", {"direct": ("mslp_10m_winds",), "derived": ("theta_e_2m_10m_winds",)})
    runner = sw.Runner(root)
    states = runner.run(row)
    problems = differences_from(row, states["cold"], {s: states[s] for s in sw.STATES[1:]})
    for state in sw.STATES:
        for lane in sw.row_lanes(row):
            cell = sw.Cell(row, lane, state, states, runner)
            problems += sw.lanes_answer(cell)
            if lane in ("series", "store"):
                problems += sw.earth_winds(cell) + turned_direction(cell)
    assert not problems, "\n".join(problems)


# --- HRRR's windowed snapshots over a day ----------------------------------------------------


def test_windowed_snapshots_of_a_day_in_every_state(tmp_path, windowed_names):
    row = hrrr_row("hrrr-snapshots-f024", {"windowed": tuple(SNAPSHOTS)}, hour=24, variables=(), series_hours=None)
    runner = sw.Runner(tmp_path)
    states = runner.run(row)
    problems = differences_from(row, states["cold"], {s: states[s] for s in sw.STATES[1:]})
    for state in sw.STATES:
        for lane in sw.row_lanes(row):
            problems += sw.lanes_answer(sw.Cell(row, lane, state, states, runner))
    assert not problems, "\n".join(problems)


# --- Decoded-cache entries made otherwise ----------------------------------------------------

# A record file: u32 version, u64 payload length, texts (u64 length, bytes)
# of the payload's SHA-256, the source's SHA-256 and the place, the length
# again, the payload; a want's payload starts with the rules' digest.


def read_record(data):
    at = 4 + 8
    texts = []
    for _ in range(3):
        (n,) = struct.unpack_from("<Q", data, at)
        texts.append(data[at + 8:at + 8 + n].decode())
        at += 8 + n
    return struct.unpack_from("<I", data)[0], texts, data[at + 8:]


def write_record(version, texts, payload):
    texts = [hashlib.sha256(payload).hexdigest()] + texts[1:]
    head = struct.pack("<IQ", version, len(payload)) + b"".join(struct.pack("<Q", len(t)) + t.encode() for t in texts)
    return head + struct.pack("<Q", len(payload)) + payload


def under_other_rules(path):
    """The entry as a loader of other rules wrote it: attested, tied to
    the same bytes and place."""
    version, texts, payload = read_record(path.read_bytes())
    (n,) = struct.unpack_from("<Q", payload)
    path.write_bytes(write_record(version, texts, struct.pack("<Q", 16) + b"0123456789abcdef" + payload[8 + n:]))


def flipped(path):
    data = bytearray(path.read_bytes())
    data[len(data) * 2 // 3] ^= 0x5A
    path.write_bytes(bytes(data))


def truncated(path):
    path.write_bytes(path.read_bytes()[:path.stat().st_size // 2])


DAMAGES = {"wants under other rules": (False, under_other_rules), "wants flipped": (False, flipped),
           "wants truncated": (False, truncated), "grids flipped": (True, flipped),
           "grids truncated": (True, truncated), "grids gone": (True, lambda p: p.unlink())}


@pytest.mark.parametrize("damage", list(DAMAGES))
def test_decoded_entries_made_otherwise_are_loaded_again(tmp_path, damage):
    grids, change = DAMAGES[damage]
    row = hrrr_row("hrrr-damaged", dict(sw.WIND_MAPS))
    with Served(tmp_path, row) as served:
        entries = [p for cache in served.caches.values() for p in cache.rglob("*.bin")
                   if "loaded" in p.parts and ("grids" in p.parts) == grids]
        assert entries
        for p in entries:
            change(p)
        changed = served.state("changed", served.caches)
        again = served.state("again", served.caches)
    assert not differences_from(row, served.cold, {"changed": changed, "again": again})
    # The second read is served from the entries the first wrote again.
    assert [f["selected_field_cache_hits"] for f in again["series"]["fetches"]] == [8]


# --- Several processes on one cache ----------------------------------------------------------


@pytest.mark.parametrize("name", ["hrrr-lambert-winds", "nbm-windows-f013", "rrfs-a-cut-heavy"])
def test_processes_filling_one_cache_at_once(tmp_path, name):
    row = sw.ROWS[name]
    with Served(tmp_path, row) as served:
        shared = {lane: served.work / "shared" for lane in sw.requests_of(row)}
        got = {}

        def one(i):
            try:
                got[f"process {i}"] = served.state(f"p{i}", shared)
            except Exception as e:  # noqa: BLE001 - reported below
                got[f"process {i}"] = e
        threads = [threading.Thread(target=one, args=(i,)) for i in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not [e for e in got.values() if isinstance(e, Exception)], got
        got["after"] = served.state("after", shared)
    problems = differences_from(row, served.cold, got)
    assert not problems, "\n".join(problems)


# --- The cache root spelled another way, the archive stopped ---------------------------------


SPELLINGS = {
    "trailing slash": lambda cache, work: str(cache) + "/",
    "dot": lambda cache, work: f"{cache.parent}/./{cache.name}",
    "symbolic link": lambda cache, work: str(link(work / f"link-{cache.name}", cache)),
    "relative": lambda cache, work: os.path.relpath(cache, work),
}


def link(path, target):
    path.symlink_to(target)
    return path


@pytest.mark.parametrize("spelling", list(SPELLINGS))
def test_cache_root_spelled_otherwise_serves_offline(tmp_path, spelling, monkeypatch):
    row = hrrr_row("hrrr-spelled", dict(sw.WIND_MAPS))
    with Served(tmp_path, row) as served:
        served.stop()
        monkeypatch.chdir(served.work)
        other = {lane: SPELLINGS[spelling](cache, served.work) for lane, cache in served.caches.items()}
        offline = served.state("offline", other)
    problems = differences_from(row, served.cold, {"offline": offline})
    assert not problems, "\n".join(problems)


# --- A cache warmed for earlier hours --------------------------------------------------------


def test_cache_warmed_for_an_earlier_hour_reads_later_ones_as_cold(tmp_path):
    row = hrrr_row("hrrr-later", dict(sw.WIND_MAPS), hour=3, series_hours=(1, 2, 3))
    early = sw.Row(**{**row.__dict__, "hour": 1, "series_hours": (1,)})
    with Served(tmp_path, row) as served:
        part = {lane: served.work / "part" / lane for lane in sw.requests_of(row)}
        served.state("early", part, early)
        later = served.state("later", part)
        # Both requests in one process on a cache of its own.
        one = {lane: served.work / "one" / lane for lane in sw.requests_of(row)}
        steps = [sw.lane_step(r, lane, one[lane], served.work / "out" / f"one-{r.hour}")
                 for r in (early, row) for lane in sw.requests_of(row)]
        results = served.runner.process(row, steps, served.env)
        in_one = dict(zip(sw.requests_of(row), results[len(sw.requests_of(row)):]))
    problems = differences_from(row, served.cold, {"later": later, "in one process": in_one})
    for lane in sw.row_lanes(row):
        cell = sw.Cell(row, lane, "cold", {"cold": served.cold}, served.runner)
        problems += sw.lanes_answer(cell) + sw.earth_winds(cell)
    assert not problems, "\n".join(problems)


# --- A local archive's members and statistics ------------------------------------------------

ENSEMBLES = ({"selector": "member", "member_index": 0}, {"selector": "member", "member_index": 2},
             {"selector": "statistic", "stat": "mean"}, {"selector": "statistic", "stat": "max"})


def test_archive_members_sharing_a_cache_draw_what_each_alone_does(tmp_path):
    row = sw.Row(**{**sw.ROWS["aifs-archive"].__dict__, "maps": {"direct": ("2m_temperature",)}})
    runner = sw.Runner(tmp_path)
    sw.aifs_archive(runner.archive_root(row))
    env = runner.env(row, None)

    def renders(tag, order, cache=None):
        steps = []
        for k in order:
            step = sw.lane_step(row, "render", cache or tmp_path / f"alone{k}", tmp_path / "out" / f"{tag}{k}")
            step["request"]["ensemble"] = ENSEMBLES[k]
            steps.append(step)
        return runner.process(row, steps, env)
    order = list(range(len(ENSEMBLES)))
    alone = [renders("alone", [k])[0] for k in order]
    cold = renders("cold", order, tmp_path / "shared")
    warm = renders("warm", order[::-1], tmp_path / "shared")[::-1]
    problems = []
    for k in order:
        for name, got in (("cold", cold[k]), ("warm", warm[k])):
            problems += [f"{ENSEMBLES[k]} {name}: {d}"
                         for d in sw.differences(row, "direct", {"render": alone[k]}, {"render": got})]
    maps = [sw.map_outcomes(a, "direct", ("2m_temperature",))[("conus", "2m_temperature")] for a in alone]
    assert [m[0] for m in maps] == ["drawn"] * len(maps), maps
    assert [m[1] for m in maps] == [f"2m AGL Temperature ({w})" for w in
                                    ("member 0", "member 2", "ensemble mean", "ensemble max")]
    # Member 2 is member 0 plus 2 K: another map.
    assert (sw.pixels(maps[0][2]) != sw.pixels(maps[1][2])).any()
    assert not problems, "\n".join(problems)


# --- An element listed twice -----------------------------------------------------------------


def second_warmer_temperature(data, path, default_hour):
    """The file with a second 2 m temperature after the others, 10 K
    warmer."""
    messages = ef.split_messages(data)
    return data + ef.edited(messages[ef.find(messages, "2t", 103, 2)], values=lambda v: v + 10.0)


def twice_files(files):
    return sw.edited_files(files, second_warmer_temperature)


def read_as_once(row, once, twice, state):
    """What the lanes of the files listing an element twice draw or read
    otherwise than those listing it once, in one state."""
    problems = []
    for lane in ("direct", "derived", "windowed"):
        problems += [f"{state}: {d}" for d in sw.differences(row, lane, once[state], twice[state])]
    for lane in ("series", "store"):
        # The reports may add a note; the numbers are the first message's.
        a, b = (sw.hour_values(sw.Cell(row, lane, state, s, None).point_report()) for s in (once, twice))
        if a != b or not a:
            problems.append(f"{state} {lane}: {b} for {a}")
    return problems


def test_element_listed_twice_is_read_from_the_first_message_in_every_lane(tmp_path, windowed_names):
    maps = {"direct": ("2m_temperature",), "derived": ("theta_e_2m_10m_winds",),
            "windowed": ("2m_temp_0_24h_max", "2m_temp_0_24h_range")}
    files = sw.winds_along_axes_files(HRRR_GRID, "deterministic", False)
    rows = [hrrr_row(name, maps, hour=24, files=f, domains=("conus",), variables=("temperature_2m_c",),
                     series_hours=(1, 24)) for name, f in (("once", files), ("twice", twice_files(files)))]
    once, twice = (sw.Runner(tmp_path / r.name).run(r) for r in rows)
    problems = [p for state in sw.STATES for p in read_as_once(rows[0], once, twice, state)]
    drawn = sw.map_outcomes(once["cold"]["render"], "windowed", maps["windowed"])
    assert {c[0] for c in drawn.values()} == {"drawn"}, drawn
    # Files that list each element once are noted in no lane.
    problems += [f"{state}: a note on files listing each element once" for state in sw.STATES
                 if DUPLICATE_TEXT in json.dumps(once[state])]
    assert not problems, "\n".join(problems)


def lane_notes(row, lane, states, state):
    """The notes of the lane's drawn maps, by product, or of the point
    lanes' hours, by forecast hour."""
    if lane in ("series", "store"):
        report = sw.Cell(row, lane, state, states, None).point_report()
        return {h["forecast_hour"]: h.get("notes", []) for h in report.get("hours", [])}
    render = states[state]["render"]
    parts = [d.get(lane) or {} for d in render.get("domains", [])]
    if lane == "derived":
        parts += (render.get("heavy_derived") or {}).get("domains", [])
    out = {}
    for part in parts:
        for r in part.get("recipes", []) + part.get("products", []):
            out.setdefault(r.get("recipe_slug", r.get("product")), []).extend(r.get("notes", []))
    return out


def test_element_listed_twice_is_noted_in_every_lane(tmp_path, windowed_names):
    # Every lane read the first message and said nothing of the second.
    maps = {"direct": ("2m_temperature",), "derived": ("theta_e_2m_10m_winds",), "windowed": ("2m_temp_0_24h_max",)}
    files = twice_files(sw.winds_along_axes_files(HRRR_GRID, "deterministic", False))
    row = hrrr_row("hrrr-twice", maps, hour=24, files=files, domains=("conus",), variables=("temperature_2m_c",),
                   series_hours=(1, 24))
    states = sw.Runner(tmp_path).run(row)
    # The note names the 2 m temperature and the hour of the file read.
    noted = lambda notes, hour: any(DUPLICATE_TEXT in n and "temperature" in n and f"F{hour:03}" in n for n in notes)
    problems = []
    for state in sw.STATES:
        for lane in ("direct", "derived", "windowed", "series", "store"):
            notes = lane_notes(row, lane, states, state)
            if lane in ("series", "store"):
                problems += [f"{state} {lane} hour {h}: {notes.get(h)}" for h in (1, 24) if not noted(notes.get(h, []), h)]
                continue
            drawn = {p: n for p, n in notes.items() if sw.same_product(p, maps[lane][0])}
            # A snapshot over the day reads the file of every hour.
            hours = range(1, 25) if lane == "windowed" else (24,)
            if not drawn or not all(noted(n, h) for n in drawn.values() for h in hours):
                problems.append(f"{state} {lane}: {drawn or notes}")
    assert not problems, "\n".join(problems)


def second_larger_surface_cape(data, path, default_hour):
    """The file with a second surface CAPE after the others, 500 J/kg
    larger."""
    if data is None:
        return None
    messages = ef.split_messages(data)
    return data + ef.edited(messages[ef.find(messages, "cape", 1, 0)], values=lambda v: v + 500.0)


def test_native_diagnostic_listed_twice_is_noted(tmp_path):
    # GFS' surface CAPE map is the model's own field, read apart from the
    # hour's records: it drew the first message and said nothing of the second.
    maps = {"derived": ("sbcape",)}
    rows = [sw.Row(f"gfs-native-{name}", "gfs", "aws", 120, maps, files=f)
            for name, f in (("once", sw.gfs_example),
                            ("twice", sw.edited_files(sw.gfs_example, second_larger_surface_cape)))]
    once, twice = (sw.Runner(tmp_path / r.name).run(r) for r in rows)
    drawn = sw.map_outcomes(once["cold"]["render"], "derived", maps["derived"])
    assert {c[0] for c in drawn.values()} == {"drawn"}, drawn
    problems = []
    for state in sw.STATES:
        problems += [f"{state}: {d}" for d in sw.differences(rows[0], "derived", once[state], twice[state])]
        notes = lane_notes(rows[1], "derived", twice, state).get("sbcape", [])
        if not any(DUPLICATE_TEXT in n and "F120" in n and "cape" in n.lower() for n in notes):
            problems.append(f"{state}: notes {notes}")
        if DUPLICATE_TEXT in json.dumps(once[state]):
            problems.append(f"{state}: a note on a file listing each element once")
    assert not problems, "\n".join(problems)


def winds_pressure_and_rain_twice(data, path, default_hour):
    """The file with a second 10 m u wind, surface pressure and amount
    after the others, each with other values."""
    messages = ef.split_messages(data)
    more = {("10u", 103, 10): lambda v: v + 5.0, ("sp", 1, 0): lambda v: v + 500.0, ("tp", 1, 0): lambda v: v + 1.0}
    return data + b"".join(ef.edited(messages[ef.find(messages, *key)], values=change) for key, change in more.items())


# Each lane's maps read the wind, the surface pressure or the amount the file
# lists twice, and the words its note names the element by.
TWICE_READ = {"direct": ("mslp_10m_winds", "wind"), "derived": ("theta_e_2m_10m_winds", "wind"),
              "windowed": ("qpf_total", "precipitation"), "series": ("wind_u_10m_ms", "wind"),
              "store": ("wind_u_10m_ms", "wind")}


def test_wind_pressure_and_amount_listed_twice_are_read_first_and_noted_in_every_lane(tmp_path, windowed_names):
    # Only a field of one message want was noted: a wind component, surface
    # pressure (read by either of two wants) and each window of an amount
    # were read from the first message with nothing said, cold or warm.
    maps = {lane: (TWICE_READ[lane][0],) for lane in ("direct", "derived", "windowed")}
    files = sw.winds_along_axes_files(HRRR_GRID, "deterministic", False)
    rows = [hrrr_row(name, maps, files=f, domains=("conus",), variables=(TWICE_READ["series"][0],))
            for name, f in (("once", files), ("twice", sw.edited_files(files, winds_pressure_and_rain_twice)))]
    once, twice = (sw.Runner(tmp_path / r.name).run(r) for r in rows)
    problems = []
    for state in sw.STATES:
        problems += read_as_once(rows[0], once, twice, state)
        for lane, (product, word) in TWICE_READ.items():
            notes = lane_notes(rows[1], lane, twice, state)
            if lane not in ("series", "store"):
                notes = {p: n for p, n in notes.items() if sw.same_product(p, product)}
            if not notes or not all(any(DUPLICATE_TEXT in n and word in n and "F001" in n for n in got)
                                    for got in notes.values()):
                problems.append(f"{state} {lane}: {notes}")
        if DUPLICATE_TEXT in json.dumps(once[state]):
            problems.append(f"{state}: a note on files listing each element once")
    assert not problems, "\n".join(problems)
