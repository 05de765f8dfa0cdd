"""Render-maps against a loopback archive that answers wrongly: what comes
with status 200 but is not the GRIB2 file of the requested run and hour is
never drawn from and never cached, the blockers say what came, and the next
run asks the archive again; a connection dropped part way through a body is
retried. A failure stays where it happened: each product of every lane is
blocked alone, a domain that cannot run is reported beside the others, the
report is written and every manifest says what is on disk. The archive
serves the real GFS file of python-grib-doc (2011-01-10 12z f120) under the
catalogue's path for that hour, or what a test puts there instead."""

import gzip
import json
import pathlib
import re
import shutil
import struct
import subprocess
import sys

import eccodes as ec
import numpy as np
import pytest
from PIL import Image

import grib_times
from conftest import FIXTURES, GFS_FILE, GFS_PATH, Archive, lane_blockers, lane_maps, run_python

RENDER = "import sys, vorlant; print(vorlant.render_maps_json(sys.argv[1]))"
PREPARE = "import sys, vorlant; print(vorlant.prepare_model_data_json(sys.argv[1]))"
PRODUCTS = ["2m_temperature", "sbcape"]  # one direct and one derived map
NAMES = [f"vorlant_gfs_20110110_12z_f120_conus_{p}.png" for p in PRODUCTS]


def inventory(path):
    return subprocess.run([sys.executable, str(FIXTURES / "make_idx.py"), str(path)], check=True, capture_output=True,
                          text=True).stdout


class FaultyArchive(Archive):
    """A loopback archive of its own whose forecast file (and inventory) a
    test replaces between runs."""

    def __init__(self, tmp_path):
        self.file = tmp_path / "archive" / GFS_PATH
        self.file.parent.mkdir(parents=True)
        super().__init__(tmp_path / "archive", tmp_path)

    def put(self, grib, idx):
        self.file.write_bytes(grib)
        idx_path = self.file.with_name(self.file.name + ".idx")
        if idx is None:
            idx_path.unlink(missing_ok=True)
        else:
            idx_path.write_text(idx)

    def put_gfs(self, with_inventory=True):
        shutil.copyfile(GFS_FILE, self.file)
        self.put(self.file.read_bytes(), inventory(self.file) if with_inventory else None)

    def grib_requests(self):
        return [r for r in self.requests() if r["p"] == "/" + GFS_PATH]


@pytest.fixture
def faulty(tmp_path):
    server = FaultyArchive(tmp_path)
    yield server
    server.close()


def render_domains(archive, tmp_path, **extra):
    """The domain reports of one render-maps call, which must be written,
    and its standard error."""
    request = {"model": "gfs", "date": "20110110", "cycle": 12, "forecast_hour": 120, "source": "aws",
               "products": PRODUCTS, "domains": ["conus"], "out_dir": str(tmp_path / "out"),
               "cache_dir": str(tmp_path / "cache"), "width": 640, "height": 480}
    request.update(extra)
    r = run_python(RENDER, env=archive.env(), args=[json.dumps(request)], timeout=300)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)["domains"], r.stderr


def render(archive, tmp_path, **extra):
    (domain,), stderr = render_domains(archive, tmp_path, **extra)
    return domain, stderr


def drawn(domain):
    paths = [pathlib.Path(r["output_path"]) for lane in ("direct", "derived") for r in (domain[lane] or {}).get(
        "recipes", [])]
    for path in paths:
        with Image.open(path) as image:
            assert (image.format, image.size) == ("PNG", (640, 480))
    return sorted(p.name for p in paths)


def assert_refused(domain, tmp_path, why, products=PRODUCTS):
    """Every map blocked, each naming what the archive sent; no map drawn,
    nothing in the fetch cache."""
    reasons = lane_blockers(domain)
    assert sorted(reasons) == sorted(products), reasons
    for slug, texts in reasons.items():
        assert any("did not answer with the file asked for: " + why in t for t in texts), (slug, texts)
    assert drawn(domain) == []
    cached = [p for p in (tmp_path / "cache").rglob("fetch.grib2") if p.is_file()]
    assert cached == []


def shifted_to(hour, source, target):
    """A copy of the GFS file with every field valid at `hour` instead of 120,
    which ecCodes reads so."""
    target.write_bytes(grib_times.moved(source.read_bytes(), valid=(hour - 120) * grib_times.HOUR))
    steps = set()
    with open(target, "rb") as f:
        while (h := ec.codes_grib_new_from_file(f)) is not None:
            steps.add(ec.codes_get_long(h, "endStep"))
            ec.codes_release(h)
    assert steps == {hour}, steps


def test_an_answer_that_is_not_grib2_is_never_cached(faulty, tmp_path):
    # Before, the page was stored as the model file: this run was blocked
    # without saying why, and every later run failed from the cache without
    # asking the (healthy) archive again.
    faulty.put(b"<html><body>Service Unavailable</body></html>\n", None)
    domain, _ = render(faulty, tmp_path)
    assert_refused(domain, tmp_path, "it holds no GRIB2 message")

    faulty.put_gfs()
    asked = len(faulty.grib_requests())
    domain, _ = render(faulty, tmp_path)
    assert lane_blockers(domain) == {}
    assert drawn(domain) == sorted(NAMES)
    assert len(faulty.grib_requests()) > asked


def test_another_hours_file_is_refused_by_every_lane(faulty, tmp_path):
    # Hour 117's file where hour 120's belongs. Before, the direct lane
    # blocked its map (no message at hour 120) but the derived lane drew
    # sbcape from hour 117 and filed it as f120.
    shifted = tmp_path / "f117.grib2"
    shifted_to(117, GFS_FILE, shifted)
    # The whole file (the derived lane reads the model's own CAPE, for which
    # the whole file is fetched), then the direct map's messages alone, cut
    # out by the inventory.
    for idx, products in ((None, PRODUCTS), (inventory(shifted), PRODUCTS[:1])):
        faulty.put(shifted.read_bytes(), idx)
        domain, _ = render(faulty, tmp_path, products=products)
        assert_refused(domain, tmp_path, "it holds a message for forecast hour 117, not 120", products)
        assert list((tmp_path / "out").rglob("*.png")) == []
    assert any(r["range"] for r in faulty.grib_requests())


def test_inventory_offsets_that_do_not_fit_the_file(faulty, tmp_path):
    # The inventory puts 2 m temperature past the end of the file (its range
    # cannot be had), or 16 bytes into its message (the range holds no
    # message). Either blocks the map naming the answer, and nothing is
    # kept: before, the bytes of the second were stored, and the run after
    # the inventory was mended still drew nothing, from the cache.
    faulty.put_gfs()
    right = inventory(faulty.file)
    size = faulty.file.stat().st_size
    direct = PRODUCTS[:1]  # fetched by byte ranges

    def moved(offset):
        lines = [line.split(":") for line in right.splitlines()]
        return "".join(":".join([f[0], str(offset(int(f[1])))] + f[2:]) + "\n" if f[3:5] == ["TMP", "2 m above ground"]
                       else ":".join(f) + "\n" for f in lines)

    cases = [(moved(lambda at: size + 1000), "416 Range Not Satisfiable"),
             (moved(lambda at: at + 16), "did not answer with the file asked for: it holds no GRIB2 message")]
    for idx, why in cases:
        assert idx != right
        faulty.put(faulty.file.read_bytes(), idx)
        domain, _ = render(faulty, tmp_path, products=direct)
        reasons = lane_blockers(domain)
        assert sorted(reasons) == direct, reasons
        assert any(why in t for t in reasons[direct[0]]), reasons
        assert [p for p in (tmp_path / "cache").rglob("fetch.grib2") if p.is_file()] == []

        faulty.put(faulty.file.read_bytes(), right)
        domain, _ = render(faulty, tmp_path, products=direct, cache_dir=str(tmp_path / "cache"))
        assert lane_blockers(domain) == {}
        assert drawn(domain) == NAMES[:1]
        shutil.rmtree(tmp_path / "cache")


def message_offsets(path):
    """The byte offset of every message of a GRIB2 file, by ecCodes."""
    offsets = []
    with open(path, "rb") as f:
        while (h := ec.codes_grib_new_from_file(f)) is not None:
            offsets.append(ec.codes_get_long(h, "offset"))
            ec.codes_release(h)
    return offsets


@pytest.fixture(scope="module")
def undisturbed(gfs_archive_root, tmp_path_factory):
    """The maps of a run on a healthy archive."""
    work = tmp_path_factory.mktemp("undisturbed")
    server = Archive(gfs_archive_root, work)
    try:
        domain, _ = render(server, work)
    finally:
        server.close()
    assert lane_blockers(domain) == {}
    return lane_maps(domain)


def same_maps(domain, want):
    got = lane_maps(domain)
    assert sorted(got) == sorted(want), lane_blockers(domain)
    for slug, image in want.items():
        assert np.array_equal(got[slug], image), f"{slug}: {int((got[slug] != image).any(axis=-1).sum())} pixels differ"


def cached_files(tmp_path):
    return [p for p in (tmp_path / "cache").rglob("fetch.grib2") if p.is_file()]


# A body of another length than the archive's file (or range) has: the
# connection closed early with the length announced (short), or early where
# no length was announced and at a message boundary, so that what came is
# whole GRIB2 messages (cut), or a chunked body ended cleanly early
# (chunked_cut), or one that brings a message more than the file has (long).
# The archive publishes no inventory, so the whole file is fetched: the
# one-byte size probe, then the body. Before, only the first was noticed: the others were
# taken for the file, stored, and every later run was blocked from the cache
# ("missing GRIB message") without asking the archive again.
def body_faults():
    offsets = message_offsets(GFS_FILE)
    boundary = offsets[len(offsets) // 2]
    first_message = offsets[1]
    return {
        "closed early, the length announced": "short:1000",
        "closed early at a message boundary, no length announced": f"cut:{boundary}",
        "chunked, ended cleanly at a message boundary": f"chunked_cut:{boundary}",
        "one message more than the file": f"long:{first_message}",
    }


BODY_FAULTS = body_faults()


@pytest.mark.parametrize("case", list(BODY_FAULTS))
def test_a_body_of_another_length_is_retried(faulty, tmp_path, undisturbed, case):
    faulty.put_gfs(with_inventory=False)
    fault = BODY_FAULTS[case]
    faulty.set_script({"/" + GFS_PATH: ["ok", fault, "ok"]})
    domain, stderr = render(faulty, tmp_path)
    assert lane_blockers(domain) == {}
    same_maps(domain, undisturbed)
    asked = [(r["range"], r["act"]) for r in faulty.grib_requests()]
    assert asked == [("bytes=0-0", "ok"), (None, fault), (None, "ok")], asked
    assert "  Retry 1/3 for " in stderr, stderr
    # What was kept is the archive's file, byte for byte.
    assert [p.read_bytes() == GFS_FILE.read_bytes() for p in cached_files(tmp_path)] == [True]


@pytest.mark.parametrize("case", [c for c in BODY_FAULTS if not c.startswith("closed early, the length")])
def test_a_body_of_another_length_every_time_blocks_naming_it(faulty, tmp_path, undisturbed, case):
    faulty.put_gfs(with_inventory=False)
    fault = BODY_FAULTS[case]
    faulty.set_script({"/" + GFS_PATH: ["ok", fault]})
    domain, _ = render(faulty, tmp_path)
    size = GFS_FILE.stat().st_size
    why = (f"the body runs past the {size} bytes expected" if fault.startswith("long")
           else f"the body ended after {int(fault.split(':')[1])} of the {size} bytes expected")
    reasons = lane_blockers(domain)
    assert sorted(reasons) == sorted(PRODUCTS), reasons
    for slug, texts in reasons.items():
        assert len(texts) == 1 and why in texts[0], (slug, texts)
    assert drawn(domain) == [] and cached_files(tmp_path) == []
    # Nothing of it is used again: the next run asks the archive and draws.
    faulty.set_script({})
    domain, _ = render(faulty, tmp_path)
    same_maps(domain, undisturbed)


def test_a_range_of_another_length_is_retried(faulty, tmp_path, undisturbed):
    # The direct map's messages come by byte ranges cut out by the
    # inventory; the first ranged answer ends early without a length, or
    # chunked. Before, its bytes were joined and stored as the messages.
    faulty.put_gfs()
    direct = PRODUCTS[:1]
    for fault in ("cut:100", "chunked_cut:100"):
        shutil.rmtree(tmp_path / "cache", ignore_errors=True)
        faulty.set_script({"/" + GFS_PATH: [fault, "ok"]})
        before = len(faulty.grib_requests())
        domain, stderr = render(faulty, tmp_path, products=direct)
        assert lane_blockers(domain) == {}, fault
        same_maps(domain, {direct[0]: undisturbed[direct[0]]})
        ranged = [r for r in faulty.grib_requests()[before:] if r["range"]]
        assert ranged and ranged[0]["act"] == fault and all(r["act"] == "ok" for r in ranged[1:]), ranged
        assert "  Retry 1/3 for " in stderr, stderr


def swallowing_length(source):
    """The GFS file with the message before 2 m temperature stating a length
    that takes in the temperature's message too, and the words of its
    refusal."""
    data = bytearray(source.read_bytes())
    offsets = sorted(set(message_offsets(source)))
    with open(source, "rb") as f:
        names = []
        while (h := ec.codes_grib_new_from_file(f)) is not None:
            names.append((ec.codes_get_long(h, "offset"), ec.codes_get(h, "shortName")))
            ec.codes_release(h)
    at = offsets.index(next(o for o, name in names if name == "2t"))
    start, own, end = offsets[at - 1], offsets[at] - offsets[at - 1], offsets[at + 1]
    data[start + 8:start + 16] = (end - start).to_bytes(8, "big")
    why = (f"it is not GRIB2 (Parse error: Message at offset {start} states a length of {end - start} bytes, but its "
           f"end section closes it after {own})")
    return bytes(data), why


# One thing the request or the archive gets wrong, and the words every map's
# one blocker must carry. Before: the hour or cycle the catalogue lacks went
# to the archive and came back as its 404; an archive setting for another
# model went unmentioned; the message whose length swallowed the next one
# hid it, and the map needing it was blocked as "missing GRIB message" (and
# the file was cached so).
CAUSES = {
    "settings for other archives": (dict(forecast_hour=117), "VORLANT_NOMADS_BASE_URL, VORLANT_HRRR_AWS_BASE_URL, "
                                    "VORLANT_GOOGLE_STORAGE_BASE_URL and VORLANT_NCEI_BASE_URL are set but this "
                                    "request does not use them (it asked aws)"),
    "a message whose length swallows the next": ({}, None),
}


@pytest.mark.parametrize("case", list(CAUSES))
def test_blockers_name_the_cause(faulty, tmp_path, undisturbed, case):
    extra, why = CAUSES[case]
    faulty.put_gfs()
    if why is None:
        damaged, reason = swallowing_length(GFS_FILE)
        faulty.put(damaged, None)
        why = "did not answer with the file asked for: " + reason
    domain, _ = render(faulty, tmp_path, **extra)
    reasons = lane_blockers(domain)
    assert sorted(reasons) == sorted(PRODUCTS), reasons
    for slug, texts in reasons.items():
        assert len(texts) == 1 and why in texts[0], (slug, texts)
    assert drawn(domain) == [] and cached_files(tmp_path) == []
    # The next run of the hour on a healthy archive draws the maps.
    faulty.put_gfs()
    domain, _ = render(faulty, tmp_path)
    same_maps(domain, undisturbed)


# A run the catalogue rules out was drawn as a map of blockers with exit code
# 0; it is refused before anything is asked of the archive or written.
REFUSED_RUNS = {
    "a cycle the model does not run": (dict(cycle=13), "unsupported cycle '13z' for model 'gfs': gfs runs at 0, 6, 12, "
                                                       "18 UTC"),
    "an hour past the run's last": (dict(forecast_hour=999), "unsupported forecast hour '999' for model 'gfs' cycle "
                                    "'12z': gfs 12z runs have forecast hours f000 to f120 every hour, then to f384 "
                                    "every 3 hours"),
    "a run still to start": (dict(date="20990101"), "the gfs run of 20990101 12z has not started yet"),
}


@pytest.mark.parametrize("case", list(REFUSED_RUNS))
def test_runs_the_catalogue_rules_out_are_refused(faulty, tmp_path, case):
    extra, why = REFUSED_RUNS[case]
    faulty.put_gfs()
    request = {"model": "gfs", "date": "20110110", "cycle": 12, "forecast_hour": 120, "source": "aws",
               "products": PRODUCTS, "out_dir": str(tmp_path / "out"), "cache_dir": str(tmp_path / "cache"), **extra}
    r = run_python(RENDER, env=faulty.env(), args=[json.dumps(request)], timeout=300)
    assert r.returncode != 0 and r.stderr.rstrip().endswith("ValueError: " + why), r.stderr
    assert faulty.requests() == [] and not (tmp_path / "out").exists()


# --- One choice of messages for every lane -------------------------------------
#
# The archive serves the GFS file with one message changed, added or moved,
# with an inventory of the file as served. Every lane reads the same file:
# the direct maps, the derived map drawn from the decoded surface record, the
# windowed run total and the point series; the 2 m map also from what
# prepare-data cached. Each either gives what the undisturbed file gives, or
# blocks naming the cause.

CHOICE_PRODUCTS = ["2m_temperature", "500mb_height_winds", "theta_e_2m_10m_winds", "qpf_total"]
POINT = (40.0, -100.0)  # a point of both the 2.5-degree grid and the 0.5-degree regional one
T2 = (0, 0, 0, 103, 2.0, 0)  # discipline, category, number, surface type, level, template
APCP = (0, 1, 8, 1, 0.0, 8)


def split_messages(data):
    out, pos = [], 0
    while (pos := data.find(b"GRIB", pos)) >= 0:
        end = pos + struct.unpack(">Q", data[pos + 8:pos + 16])[0]
        out.append(data[pos:end])
        pos = end
    return out


def section_at(message, number):
    p = 16
    while message[p:p + 4] != b"7777":
        length, n = struct.unpack(">IB", message[p:p + 5])
        if n == number:
            return p
        p += length
    raise AssertionError(f"no section {number}")


def identity(message):
    h = ec.codes_new_from_message(message)
    try:
        return tuple(ec.codes_get_long(h, k) for k in ("discipline", "parameterCategory", "parameterNumber",
                                                      "typeOfFirstFixedSurface")) + (
            ec.codes_get_double(h, "level"), ec.codes_get_long(h, "productDefinitionTemplateNumber"))
    finally:
        ec.codes_release(h)


def gfs_messages():
    """The GFS file's messages, each with the inventory lines (after the
    offset) of its fields."""
    data = GFS_FILE.read_bytes()
    lines = {}
    for line in inventory(GFS_FILE).splitlines():
        n, offset, rest = line.split(":", 2)
        lines.setdefault(int(offset), []).append(rest)
    out, pos = [], 0
    for message in split_messages(data):
        pos = data.index(message, pos)
        out.append((message, lines[pos]))
        pos += len(message)
    return out


def served(messages):
    """The file of the messages and its inventory."""
    data, text = bytearray(), []
    for n, (message, lines) in enumerate(messages, 1):
        for k, rest in enumerate(lines, 1):
            text.append(f"{n}.{k}:{len(data)}:{rest}" if len(lines) > 1 else f"{n}:{len(data)}:{rest}")
        data += message
    return bytes(data), "\n".join(text) + "\n"


def repacked(message, values=lambda v: v, **keys):
    """The message packed simply (ecCodes sets no values in complex packing),
    with `keys` set and its values passed through `values`."""
    h = ec.codes_new_from_message(message)
    try:
        v = ec.codes_get_values(h)
        ec.codes_set(h, "packingType", "grid_simple")
        for k, x in keys.items():
            ec.codes_set(h, k, x)
        ec.codes_set_values(h, values(v))
        return ec.codes_get_message(h)
    finally:
        ec.codes_release(h)


def timed(message, unit, forecast_time):
    """The message with its forecast time given in another unit (octets 18
    to 22 of section 4), everything else as it was."""
    data = bytearray(message)
    s = section_at(data, 4)
    data[s + 17] = unit
    data[s + 18:s + 22] = struct.pack(">I", forecast_time)
    return bytes(data)


def changed(what, change):
    """The GFS messages with `change(message, lines)` (a list of messages)
    in place of the one whose identity is `what`."""
    out, found = [], 0
    for message, lines in gfs_messages():
        if identity(message) == what:
            found += 1
            out += [(m, lines) for m in change(message)]
        else:
            out.append((message, lines))
    assert found == 1, (what, found)
    return out


def maximum_first(m):
    # A six-hour maximum of 2 m temperature (template 4.8), 4 K warmer.
    return [repacked(m, lambda v: v + 4, productDefinitionTemplateNumber=8, typeOfStatisticalProcessing=2,
                     stepUnits=1, startStep=114, endStep=120), m]


def unit_first(unit):
    # 2 m temperature 3 K warmer, its time in a unit of no fixed length
    # (3 is a month; 255 says none is given), before the real one.
    return lambda m: [timed(repacked(m, lambda v: v + 3), unit, 5), m]


def unit_only(m):
    return [timed(m, 3, 5)]


REGIONAL = dict(latitudeOfFirstGridPointInDegrees=56.0, longitudeOfFirstGridPointInDegrees=230.0,
                latitudeOfLastGridPointInDegrees=20.0, longitudeOfLastGridPointInDegrees=301.5,
                iDirectionIncrementInDegrees=0.5, jDirectionIncrementInDegrees=0.5)
COARSE = dict(Ni=72, Nj=37, latitudeOfFirstGridPointInDegrees=90.0, longitudeOfFirstGridPointInDegrees=0.0,
              latitudeOfLastGridPointInDegrees=-90.0, longitudeOfLastGridPointInDegrees=355.0,
              iDirectionIncrementInDegrees=5.0, jDirectionIncrementInDegrees=5.0)


def regional(m):
    # The same 144 x 73 values on a 0.5-degree grid from 56N 130W.
    return [repacked(m, **REGIONAL)]


def coarse(m):
    # Every other row and column on a 5-degree global grid.
    return [repacked(m, lambda v: v.reshape(73, 144)[::2, ::2].ravel(), **COARSE)]


def apcp_in_minutes(m):
    # The 114-120 h accumulation timed in minutes: forecast time 6840 min,
    # range 360 min (octets 18-22 and 49-53 of template 4.8).
    data = bytearray(timed(m, 0, 6840))
    s = section_at(data, 4)
    assert data[s + 41] == 1, "one time range"
    data[s + 48] = 0
    data[s + 49:s + 53] = struct.pack(">I", 360)
    return [bytes(data)]


SAME = "same"


def blocked(text):
    return ("blocked", text)


OWN_GRID = "own grid"

# Per row: the file, what each map is, and what the point series gives for
# 2 m temperature. SAME: as the undisturbed file; blocked(text): the product
# blocked with a reason holding the text; OWN_GRID: the 2 m map drawn on the
# temperature's own grid (as from a file of that message alone), the point
# value that of ecCodes at the point on that grid, and the point store (which
# keeps the values at its points of the file's grid) refusing it with the
# text given.
# Before: the maximum, and the temperature timed in months or in no unit,
# drew the theta-e map (and gave the point series its value) in place of the
# hour's temperature; the same temperature alone blocked the 2 m map yet
# drew theta-e; the regional temperature was combined point by point with
# the global fields into theta-e and made the 500 mb map draw on its grid;
# the 72 x 37 one failed the whole request; the minutes-timed accumulation
# was drawn as a run total ("direct APCP 120h accumulation").
CHOICE_CASES = {
    "a six-hour maximum of 2 m temperature first": (T2, maximum_first, {}, SAME),
    "2 m temperature timed in months first": (T2, unit_first(3), {}, SAME),
    "2 m temperature timed in no unit first": (T2, unit_first(255), {}, SAME),
    "2 m temperature timed in months alone": (
        T2, unit_only,
        {"2m_temperature": blocked("missing GRIB message for filled selector temperature_2m_agl (set aside: its "
                                   "forecast time is in time unit 3 (code table 4.4), which has no fixed length)"),
         "theta_e_2m_10m_winds": blocked("missing GRIB message for requested candidates: 2 m temperature; one was set "
                                         "aside: its forecast time is in time unit 3")},
        blocked("missing GRIB message for selector temperature_2m_agl (set aside: its forecast time is in time unit 3")),
    "2 m temperature on a regional grid of the same shape": (
        T2, regional,
        {"2m_temperature": OWN_GRID,
         "theta_e_2m_10m_winds": blocked("missing GRIB message for requested candidates: 2 m temperature; one was set "
                                         "aside: it lies on another grid: 144x73 points of template 3.0 from 56, 230 "
                                         "to 20, 301.5")},
        (OWN_GRID, "field lies on another grid than the store's")),
    "2 m temperature on a 72 x 37 grid": (
        T2, coarse,
        {"2m_temperature": OWN_GRID,
         "theta_e_2m_10m_winds": blocked("missing GRIB message for requested candidates: 2 m temperature; one was set "
                                         "aside: it lies on another grid: 72x37")},
        (OWN_GRID, "field grid is smaller than the store grid")),
    "the accumulation timed in minutes": (APCP, apcp_in_minutes, {}, SAME),
}


WINDOWED_SLUGS = {"QpfTotal": "qpf_total"}  # the windowed report names products by type


def render_all(archive, tmp_path, name, products=CHOICE_PRODUCTS):
    """The maps (RGBA) and blockers of one run with a cache of its own."""
    domain, _ = render(archive, tmp_path, products=products, out_dir=str(tmp_path / name / "out"),
                       cache_dir=str(tmp_path / name / "cache"))
    maps = {}
    for lane in ("direct", "derived", "windowed"):
        report = domain[lane] or {}
        for r in report.get("recipes", []) + report.get("products", []):
            slug = r.get("recipe_slug") or WINDOWED_SLUGS[r["product"]]
            with Image.open(r["output_path"]) as image:
                maps[slug] = np.asarray(image.convert("RGBA"))
    reasons = lane_blockers(domain)
    for b in (domain["windowed"] or {}).get("blockers", []):
        reasons.setdefault(WINDOWED_SLUGS[b["product"]], []).append(
            re.sub(r"127\.0\.0\.1:\d+", "ARCHIVE", b["reason"]))
    return maps, reasons


def point_values(archive, tmp_path, name):
    """The point series' 2 m temperature, sea-level pressure and 10 m wind
    speed at POINT, and its blockers. The pressure and wind lie on the file's
    grid whatever the temperature's is."""
    request = {"model": "gfs", "date": "20110110", "cycle": 12, "source": "aws", "lat": POINT[0], "lon": POINT[1],
               "forecast_hours": [120], "variables": ["temperature_2m_c", "mslp_hpa", "wind_speed_10m_ms"],
               "cache_dir": str(tmp_path / name / "pc")}
    r = run_python("import sys, vorlant; print(vorlant.sample_point_timeseries_json(sys.argv[1]))",
                   env=archive.env(), args=[json.dumps(request)], timeout=300)
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stdout)
    (hour,) = report["hours"]
    return hour["values"], [b["reason"] for b in report.get("blockers", [])]


STORE = """
import json, sys, vorlant
request = json.loads(sys.argv[1])
lat, lon = request.pop("lat"), request.pop("lon")
report = json.loads(vorlant.warm_point_timeseries_store_json(json.dumps(request)))
sample = json.loads(vorlant.sample_point_timeseries_store_json(json.dumps(
    {"store_id": report["store_id"], "lat": lat, "lon": lon, "forecast_hours": [120]})))
print(json.dumps([sample["hours"][0]["values"], [b["reason"] for b in report.get("blockers", [])]]))
"""


def store_values(archive, tmp_path, name):
    """The same from a point store warmed over a box around POINT."""
    request = {"model": "gfs", "date": "20110110", "cycle": 12, "source": "aws", "lat": POINT[0], "lon": POINT[1],
               "bounds": [POINT[1] - 5, POINT[1] + 5, POINT[0] - 5, POINT[0] + 5], "forecast_hours": [120],
               "variables": ["temperature_2m_c", "mslp_hpa", "wind_speed_10m_ms"], "cache_dir": str(tmp_path / name / "sc")}
    r = run_python(STORE, env=archive.env(), args=[json.dumps(request)], timeout=300)
    assert r.returncode == 0, r.stderr
    values, reasons = json.loads(r.stdout)
    return values, reasons


@pytest.fixture(scope="module")
def undisturbed_lanes(tmp_path_factory):
    work = tmp_path_factory.mktemp("undisturbed")
    server = FaultyArchive(work)
    try:
        server.put_gfs()
        maps, reasons = render_all(server, work, "run")
        point = point_values(server, work, "run")
        store = store_values(server, work, "run")
    finally:
        server.close()
    # The windowed run total needs hours the archive does not have.
    assert sorted(maps) == sorted(CHOICE_PRODUCTS[:3]) and list(reasons) == ["qpf_total"], reasons
    assert store == point
    return maps, reasons, point


def eccodes_at_point(message):
    h = ec.codes_new_from_message(message)
    try:
        nearest = ec.codes_grib_find_nearest(h, *POINT)[0]
        assert (nearest["lat"], nearest["lon"] % 360) == (POINT[0], POINT[1] % 360)
        return nearest["value"] - 273.15
    finally:
        ec.codes_release(h)


@pytest.mark.parametrize("case", list(CHOICE_CASES))
def test_every_lane_chooses_the_same_messages(faulty, tmp_path, undisturbed_lanes, case):
    what, change, expected, point_expected = CHOICE_CASES[case]
    want_maps, want_reasons, want_point = undisturbed_lanes
    messages = changed(what, change)
    faulty.put(*served(messages))
    own = {}

    def check(maps, reasons, slugs):
        for slug in slugs:
            expect = expected.get(slug, SAME)
            if expect == SAME and slug in want_maps:
                assert slug in maps, (slug, reasons.get(slug))
                assert np.array_equal(maps[slug], want_maps[slug]), (
                    f"{slug}: {int((maps[slug] != want_maps[slug]).any(axis=-1).sum())} pixels differ")
            elif expect == SAME:
                assert slug not in maps and reasons.get(slug) == want_reasons[slug], reasons.get(slug)
            elif expect == OWN_GRID:
                assert slug not in reasons, reasons[slug]
                assert np.array_equal(own.setdefault(slug, maps[slug]), maps[slug]), slug
            else:
                assert slug not in maps
                assert any(expect[1] in t for t in reasons.get(slug, [])), (slug, reasons.get(slug))

    for run in ("cold", "warm"):  # the second run reads what the first cached
        check(*render_all(faulty, tmp_path, "run"), CHOICE_PRODUCTS)
    # The 2 m map from what prepare-data cached, asking the archive nothing more.
    prepared = run_python(PREPARE, env=faulty.env(), args=[json.dumps(
        {"model": "gfs", "date": "20110110", "cycle": 12, "forecast_hours": [120], "source": "aws",
         "products": ["2m_temperature"], "cache_dir": str(tmp_path / "prepared" / "cache")})], timeout=300)
    assert prepared.returncode == 0, prepared.stderr
    assert json.loads(prepared.stdout)["prepared_count"] == 1, prepared.stdout
    asked = len(faulty.grib_requests())
    check(*render_all(faulty, tmp_path, "prepared", products=["2m_temperature"]), ["2m_temperature"])
    assert len(faulty.grib_requests()) == asked
    values, point_reasons = point_values(faulty, tmp_path, "run")
    stored, store_reasons = store_values(faulty, tmp_path, "run")
    for other in ("mslp_hpa", "wind_speed_10m_ms"):
        assert values[other] == stored[other] == want_point[0][other], other
    if point_expected == SAME:
        assert (values, point_reasons) == (stored, store_reasons) == want_point
    elif point_expected[0] == OWN_GRID:
        (t2,) = [m for m, _ in messages if identity(m) == T2]
        assert values["temperature_2m_c"] == pytest.approx(eccodes_at_point(t2), abs=1e-4)
        assert stored["temperature_2m_c"] is None and store_reasons == [point_expected[1]], store_reasons
    else:
        for got, reasons in ((values, point_reasons), (stored, store_reasons)):
            assert got["temperature_2m_c"] is None and any(point_expected[1] in t for t in reasons), reasons
    if OWN_GRID in expected.values():
        # The 2 m map of the temperature message alone, from a cache of its own.
        (t2,) = [(m, lines) for m, lines in messages if identity(m) == T2]
        faulty.put(*served([t2]))
        alone, _ = render_all(faulty, tmp_path, "alone", products=["2m_temperature"])
        assert np.array_equal(own["2m_temperature"], alone["2m_temperature"])


def manifest_true_to_disk(domain):
    """The domain's manifest: every artifact complete exactly when its image
    is on disk; returns the manifest."""
    manifest = json.load(open(domain["publication_manifest_path"]))
    root = pathlib.Path(manifest["output_root"])
    for artifact in manifest["artifacts"]:
        on_disk = (root / artifact["relative_path"]).is_file()
        assert (artifact["state"] == "complete") == on_disk, artifact
    return manifest


WINDOWED = ["2m_temperature", "sbcape", "qpf_total"]  # one map of each lane


@pytest.mark.parametrize("answer", ["another run", "a gzip body", "a body cut short"])
@pytest.mark.parametrize("domains", [["conus"], ["conus", "fra"]], ids=["one domain", "two domains"])
def test_a_wrong_answer_blocks_each_product_alone(faulty, tmp_path, answer, domains):
    # Before, with a windowed product in the request the whole call failed
    # (exit 2, no report); the direct and derived maps were already blocked.
    # With one domain the windowed lane prepares its own hours, with two the
    # hour prepares them once for both: either way each product is blocked
    # naming what the archive sent, the report is written and the manifests
    # say nothing was drawn.
    data = GFS_FILE.read_bytes()
    if answer == "another run":
        body = grib_times.moved(data, run=-6 * grib_times.HOUR)
    elif answer == "a gzip body":
        body = gzip.compress(data)
    else:
        body = data[:len(data) // 2]
    faulty.put(body, None)
    domain_reports, _ = render_domains(faulty, tmp_path, products=WINDOWED, domains=domains)
    assert [d["domain"]["slug"] for d in domain_reports] == domains
    for domain in domain_reports:
        assert domain["failure"] is None
        reasons = lane_blockers(domain)
        windowed = [(b["product"], b["reason"]) for b in domain["windowed"]["blockers"]]
        assert sorted(reasons) == ["2m_temperature", "sbcape"], reasons
        assert [p for p, _ in windowed] == ["QpfTotal"], windowed
        for text in [t for texts in reasons.values() for t in texts] + [windowed[0][1]]:
            assert "did not answer with the file asked for" in text or "missing GRIB message" in text, text
        assert windowed[0][1].startswith("windowed lane failed: "), windowed
        assert "did not answer with the file asked for" in windowed[0][1], windowed
        assert windowed[0][1].count("windowed lane failed") == 1, windowed
        manifest = manifest_true_to_disk(domain)
        assert manifest["state"] == "partial"
        assert {a["state"] for a in manifest["artifacts"]} == {"blocked"}
    assert list((tmp_path / "out").rglob("*.png")) == []


@pytest.mark.parametrize("jobs", [1, 2], ids=["in turn", "pool"])
def test_a_domain_that_cannot_run_is_reported_beside_the_others(faulty, tmp_path, jobs):
    # A file where one domain's directory belongs: that domain alone is
    # reported failed, naming the path and why, while the others are drawn
    # and published. Before, the first such domain failed the whole call.
    faulty.put_gfs()
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "fra").write_text("not a directory")
    domain_reports, _ = render_domains(faulty, tmp_path, domains=["conus", "fra", "deu"], domain_jobs=jobs)
    assert [d["domain"]["slug"] for d in domain_reports] == ["conus", "fra", "deu"]
    conus, fra, deu = domain_reports
    assert fra["failure"].startswith(f"failed to create directory {tmp_path / 'out' / 'fra'}"), fra["failure"]
    assert (fra["direct"], fra["derived"], fra["windowed"]) == (None, None, None)
    for drawn_domain in (conus, deu):
        assert drawn_domain["failure"] is None
        assert lane_blockers(drawn_domain) == {}
        slug = drawn_domain["domain"]["slug"]
        assert sorted(pathlib.Path(p).name for p in drawn_domain["summary"]["output_paths"]) == \
            sorted(f"vorlant_gfs_20110110_12z_f120_{slug}_{p}.png" for p in PRODUCTS)
        assert manifest_true_to_disk(drawn_domain)["state"] == "complete"


def gfs_products():
    """Every product the catalogue offers gfs for one hour's render: its
    direct recipes, light derived recipes and windowed products."""
    import vorlant
    gfs = {m["id"]: m for m in json.loads(vorlant.agent_capabilities_json())["models"]}["gfs"]
    return gfs["direct_recipes"] + gfs["light_derived_recipes"] + gfs["windowed_products"]


WARM_CASES = {
    "two direct maps of one file": ["500mb_height_winds", "2m_temperature"],
    "a direct and a derived map": ["2m_temperature", "sbcape"],
    "every product gfs offers": None,
}


@pytest.mark.parametrize("case", list(WARM_CASES))
def test_prepare_data_warms_what_render_maps_reads(faulty, tmp_path, case):
    # Before, prepare-data fetched each product under a key of its own and
    # skipped the derived recipes, while render-maps groups the products of
    # one file into one fetch: with the archive stopped after the warm-up it
    # drew no map (exit 0). Now every map drawn from the live archive is
    # drawn, the same pixels, from what prepare-data cached, and a product
    # blocked live is blocked again.
    products = WARM_CASES[case] or gfs_products()
    faulty.put_gfs()
    live_maps, live_reasons = render_all(faulty, tmp_path, "live", products=products)
    assert live_maps, live_reasons
    prepared = run_python(PREPARE, env=faulty.env(), args=[json.dumps(
        {"model": "gfs", "date": "20110110", "cycle": 12, "forecast_hours": [120], "source": "aws",
         "products": products, "cache_dir": str(tmp_path / "warm" / "cache")})], timeout=300)
    assert prepared.returncode == 0, prepared.stderr
    doc = json.loads(prepared.stdout)
    assert doc["prepared_count"] >= 1 and doc["skipped_fetch_count"] == 0, doc["errors"]
    faulty.close()  # the archive is stopped
    maps, reasons = render_all(faulty, tmp_path, "warm", products=products)
    assert sorted(maps) == sorted(live_maps), sorted(set(live_maps) - set(maps))
    for slug, image in live_maps.items():
        assert np.array_equal(maps[slug], image), (
            f"{slug}: {int((maps[slug] != image).any(axis=-1).sum())} pixels differ")
    assert sorted(reasons) == sorted(live_reasons)
