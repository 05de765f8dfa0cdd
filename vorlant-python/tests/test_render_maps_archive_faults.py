"""Render-maps against a loopback archive that answers wrongly: what comes
with status 200 but is not the GRIB2 file of the requested run and hour is
never drawn from and never cached, the blockers say what came, and the next
run asks the archive again; a connection dropped part way through a body is
retried. A failure stays where it happened: each product of every lane is
blocked alone, a domain that cannot run is reported beside the others, the
report is written and every manifest says what is on disk. The archive serves the real GFS file of python-grib-doc
(2011-01-10 12z f120) under the catalogue's path for that hour, or what a
test puts there instead."""

import gzip
import json
import pathlib
import shutil
import subprocess
import sys

import eccodes as ec
import pytest
from PIL import Image

import grib_times
from conftest import FIXTURES, GFS_FILE, GFS_PATH, Archive, run_python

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


def render_all(archive, tmp_path, **extra):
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
    (domain,), stderr = render_all(archive, tmp_path, **extra)
    return domain, stderr


def blockers(domain):
    """recipe -> its reasons, over the direct and derived lanes."""
    out = {}
    for lane in ("direct", "derived"):
        for b in (domain[lane] or {}).get("blockers", []):
            out.setdefault(b["recipe_slug"], []).append(b["reason"])
    return out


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
    reasons = blockers(domain)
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
    assert blockers(domain) == {}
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
        reasons = blockers(domain)
        assert sorted(reasons) == direct, reasons
        assert any(why in t for t in reasons[direct[0]]), reasons
        assert [p for p in (tmp_path / "cache").rglob("fetch.grib2") if p.is_file()] == []

        faulty.put(faulty.file.read_bytes(), right)
        domain, _ = render(faulty, tmp_path, products=direct, cache_dir=str(tmp_path / "cache"))
        assert blockers(domain) == {}
        assert drawn(domain) == NAMES[:1]
        shutil.rmtree(tmp_path / "cache")


def test_a_connection_dropped_mid_body_is_retried(faulty, tmp_path):
    # The first answer for the forecast file stops 1000 bytes short and the
    # connection closes; the retry gets the whole body. Before, the cut body
    # failed the hour at once: every map of it blocked.
    faulty.put_gfs()
    # The whole file is fetched (for the model's own CAPE): first the one-byte
    # size probe, then the body, cut.
    faulty.set_script({"/" + GFS_PATH: ["ok", "short:1000", "ok"]})
    domain, stderr = render(faulty, tmp_path)
    assert blockers(domain) == {}
    assert drawn(domain) == sorted(NAMES)
    asked = [(r["range"], r["act"]) for r in faulty.grib_requests()]
    assert asked == [("bytes=0-0", "ok"), (None, "short:1000"), (None, "ok")], asked
    assert "  Retry 1/3 for " in stderr, stderr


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
    domain_reports, _ = render_all(faulty, tmp_path, products=WINDOWED, domains=domains)
    assert [d["domain"]["slug"] for d in domain_reports] == domains
    for domain in domain_reports:
        assert domain["failure"] is None
        reasons = blockers(domain)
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
    domain_reports, _ = render_all(faulty, tmp_path, domains=["conus", "fra", "deu"], domain_jobs=jobs)
    assert [d["domain"]["slug"] for d in domain_reports] == ["conus", "fra", "deu"]
    conus, fra, deu = domain_reports
    assert fra["failure"].startswith(f"failed to create directory {tmp_path / 'out' / 'fra'}"), fra["failure"]
    assert (fra["direct"], fra["derived"], fra["windowed"]) == (None, None, None)
    for drawn_domain in (conus, deu):
        assert drawn_domain["failure"] is None
        assert blockers(drawn_domain) == {}
        slug = drawn_domain["domain"]["slug"]
        assert sorted(pathlib.Path(p).name for p in drawn_domain["summary"]["output_paths"]) == \
            sorted(f"vorlant_gfs_20110110_12z_f120_{slug}_{p}.png" for p in PRODUCTS)
        assert manifest_true_to_disk(drawn_domain)["state"] == "complete"
