"""Render-maps against a loopback archive that answers wrongly: what comes
with status 200 but is not the GRIB2 file of the requested run and hour is
never drawn from and never cached, the blockers say what came, and the next
run asks the archive again; a connection dropped part way through a body is
retried. The archive serves the real GFS file of python-grib-doc
(2011-01-10 12z f120) under the catalogue's path for that hour, or what a
test puts there instead."""

import json
import pathlib
import shutil
import subprocess
import sys

import eccodes as ec
import numpy as np
import pytest
from PIL import Image

import grib_times
from conftest import FIXTURES, GFS_FILE, GFS_PATH, Archive, lane_blockers, lane_maps, run_python

RENDER = "import sys, vorlant; print(vorlant.render_maps_json(sys.argv[1]))"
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

    def put_gfs(self):
        shutil.copyfile(GFS_FILE, self.file)
        self.put(self.file.read_bytes(), inventory(self.file))

    def grib_requests(self):
        return [r for r in self.requests() if r["p"] == "/" + GFS_PATH]


@pytest.fixture
def faulty(tmp_path):
    server = FaultyArchive(tmp_path)
    yield server
    server.close()


def render(archive, tmp_path, **extra):
    request = {"model": "gfs", "date": "20110110", "cycle": 12, "forecast_hour": 120, "source": "aws",
               "products": PRODUCTS, "domains": ["conus"], "out_dir": str(tmp_path / "out"),
               "cache_dir": str(tmp_path / "cache"), "width": 640, "height": 480}
    request.update(extra)
    r = run_python(RENDER, env=archive.env(), args=[json.dumps(request)], timeout=300)
    assert r.returncode == 0, r.stderr
    (domain,) = json.loads(r.stdout)["domains"]
    return domain, r.stderr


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
# The whole file is fetched (for the model's own CAPE): the one-byte size
# probe, then the body. Before, only the first was noticed: the others were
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
    faulty.put_gfs()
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
    faulty.put_gfs()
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
    "a cycle the model does not run": (dict(cycle=13), "unsupported cycle '13z' for model 'gfs': gfs runs at 0, 6, 12, "
                                                       "18 UTC"),
    "an hour past the run's last": (dict(forecast_hour=999), "unsupported forecast hour '999' for model 'gfs' cycle "
                                    "'12z': gfs 12z runs have forecast hours f000 to f120 every hour, then to f384 "
                                    "every 3 hours"),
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
    if extra.get("cycle") == 13 or extra.get("forecast_hour") == 999:
        assert faulty.grib_requests() == []  # nothing was asked of the archive
    # The next run of the hour on a healthy archive draws the maps.
    faulty.put_gfs()
    domain, _ = render(faulty, tmp_path)
    same_maps(domain, undisturbed)
