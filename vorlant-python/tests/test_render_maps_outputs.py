"""Every map a render-maps request writes is in its report and in its
domain's run manifest, whatever families the request mixes (direct, light
and heavy derived, windowed) and over one or two domains; every domain entry
has the one shape the README's report-reading snippet reads."""

import hashlib
import json
import pathlib
import re
import subprocess

import pytest

from conftest import REPO, run_python

RENDER = "import sys, vorlant; print(vorlant.render_maps_json(sys.argv[1]))"
# The keys every domain entry carries, whatever the request's families.
DOMAIN_KEYS = {"domain", "publication_manifest_path", "attempt_manifest_path", "summary", "direct", "derived",
               "windowed", "failure", "total_ms"}
SUMMARY_KEYS = {"runner_count", "direct_rendered_count", "derived_rendered_count", "windowed_rendered_count",
                "windowed_blocker_count", "output_count", "output_paths"}


def readme_report_snippet():
    """The Python the README runs on blocked.json to read a report."""
    readme = (REPO / "README.md").read_text()
    [code] = re.findall(r"/usr/bin/python3 - <<'EOF'\n(.*?)^EOF$", readme, re.S | re.M)
    assert 'json.load(open("blocked.json"))' in code
    return code


def sha256(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def render(archive, tmp_path, products, domains):
    out = tmp_path / "out"
    request = {"model": "gfs", "date": "20110110", "cycle": 12, "forecast_hour": 120, "source": "aws",
               "products": products, "domains": domains, "out_dir": str(out), "cache_dir": str(tmp_path / "cache"),
               "width": 480, "height": 360}
    r = run_python(RENDER, env=archive.env(), args=[json.dumps(request)], timeout=600)
    assert r.returncode == 0, r.stderr
    (tmp_path / "blocked.json").write_text(r.stdout)
    return json.loads(r.stdout), out


# (products, domains); the file has no 2 m dew point, the archive no hour
# but 120 (qpf_total is blocked), and GFS carries no native CAPE (the native
# ratio map fails its whole heavy batch).
CASES = [
    (["sbcape", "sbecape"], ["conus"]),
    (["sbecape"], ["conus"]),
    (["sbecape", "mlecape"], ["conus", "deu"]),
    (["mslp_10m_winds", "sbcape"], ["conus", "deu"]),
    (["2m_dewpoint", "mslp_10m_winds", "sbecape", "qpf_total"], ["conus", "deu"]),
    (["sbcape", "sbecape", "sb_ecape_native_cape_ratio"], ["conus"]),
]


@pytest.mark.parametrize("products, domains", CASES, ids=["+".join(p) + "@" + "+".join(d) for p, d in CASES])
def test_every_written_map_is_in_the_report_and_the_manifest(archive, tmp_path, products, domains):
    # sbcape,sbecape wrote 2 PNGs but reported and recorded 1; sbecape alone
    # wrote no manifest and a report of another shape.
    doc, out = render(archive, tmp_path, products, domains)
    on_disk = {p.resolve() for p in out.rglob("*.png")}
    assert on_disk, "no map was drawn"
    reported, recorded = set(), set()
    assert [d["domain"]["slug"] for d in doc["domains"]] == domains
    for entry in doc["domains"]:
        assert DOMAIN_KEYS <= set(entry), sorted(entry)
        summary = entry["summary"]
        assert SUMMARY_KEYS <= set(summary), sorted(summary)
        assert summary["output_count"] == len(summary["output_paths"])
        reported |= {pathlib.Path(p).resolve() for p in summary["output_paths"]}
        assert entry["failure"] is None
        stable = json.loads(pathlib.Path(entry["publication_manifest_path"]).read_text())
        attempt = json.loads(pathlib.Path(entry["attempt_manifest_path"]).read_text())
        assert stable == attempt
        assert stable["state"] in ("complete", "partial"), stable["state"]
        root = pathlib.Path(stable["output_root"])
        keys = set()
        for artifact in stable["artifacts"]:
            keys.add(artifact["artifact_key"].split(":", 1)[1])
            assert artifact["state"] in ("complete", "blocked"), artifact
            image = (root / artifact["relative_path"]).resolve()
            if artifact["state"] == "complete":
                assert artifact["content_identity"]["sha256"] == sha256(image)
                recorded.add(image)
            else:
                assert artifact["detail"] and image not in on_disk, artifact
        # Every product asked for is one artifact of every domain.
        assert keys == set(products), (sorted(keys), products)
        blocked = len([a for a in stable["artifacts"] if a["state"] == "blocked"])
        assert (stable["state"], stable["detail"]) == (("partial", f"{blocked} artifact(s) blocked") if blocked
                                                       else ("complete", None))
    assert reported == on_disk == recorded

    # The README's snippet reads the report as it stands.
    r = subprocess.run(["/usr/bin/python3", "-c", readme_report_snippet()], cwd=tmp_path, capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    for entry in doc["domains"]:
        assert entry["domain"]["slug"] + " " in r.stdout


INTERRUPTED = r"""
import json, sys, vorlant
try:
    vorlant.render_maps_json(sys.argv[1])
    print(json.dumps({"interrupted": False}))
except KeyboardInterrupt as e:
    print(json.dumps({"interrupted": True, "report": json.loads(e.report)}))
# The next call is not stopped by the Ctrl-C of the one before.
again = json.loads(vorlant.render_maps_json(sys.argv[2]))
print(json.dumps({"again": [p for d in again["domains"] for p in d["summary"]["output_paths"]]}))
"""


def test_ctrl_c_stops_between_maps_and_keeps_what_was_drawn(archive, tmp_path):
    # Ctrl-C was raised only when the hour ended (every map drawn first),
    # and the finished report was lost with it.
    import os
    import signal
    import sys
    import time

    from conftest import GFS_PATH, PYTHONPATH

    release = tmp_path / "release"
    idx = "/" + GFS_PATH + ".idx"
    # The hour's own fetch is answered; the heavy batch's, which comes after
    # the hour's maps are drawn, is held until the Ctrl-C has been sent.
    archive.set_script({idx: ["ok", f"hold:{release}", "ok"]})
    request = {"model": "gfs", "date": "20110110", "cycle": 12, "forecast_hour": 120, "source": "aws",
               "products": ["mslp_10m_winds", "sbecape", "mlecape"], "domains": ["conus", "deu"],
               "out_dir": str(tmp_path / "out"), "cache_dir": str(tmp_path / "cache"), "no_cache": True,
               "width": 320, "height": 240}
    again = {**request, "products": ["mslp_10m_winds"], "out_dir": str(tmp_path / "again")}
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, json.dumps(request), json.dumps(again)],
                             env={**archive.env(), "PYTHONPATH": PYTHONPATH}, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        while sum(r["p"] == idx for r in archive.requests()) < 2 and child.poll() is None:
            time.sleep(0.02)
        child.send_signal(signal.SIGINT)
    finally:
        release.write_text("")
    out, err = child.communicate(timeout=600)
    assert child.returncode == 0, err
    first, second = (json.loads(line) for line in out.splitlines())
    assert first["interrupted"], out
    report = first["report"]

    drawn = sorted(p.name for p in (tmp_path / "out").rglob("*.png"))
    assert drawn == ["vorlant_gfs_20110110_12z_f120_conus_mslp_10m_winds.png",
                     "vorlant_gfs_20110110_12z_f120_deu_mslp_10m_winds.png"]
    for entry in report["domains"]:
        slug = entry["domain"]["slug"]
        assert [pathlib.Path(p).name for p in entry["summary"]["output_paths"]] == [
            f"vorlant_gfs_20110110_12z_f120_{slug}_mslp_10m_winds.png"]
        reasons = {b["recipe_slug"]: b["reason"] for b in entry["heavy_derived"]["blockers"]}
        assert reasons == {"sbecape": "interrupted (Ctrl-C) before this map was drawn",
                           "mlecape": "interrupted (Ctrl-C) before this map was drawn"}, reasons
        manifest = json.loads(pathlib.Path(entry["publication_manifest_path"]).read_text())
        states = {a["artifact_key"]: a["state"] for a in manifest["artifacts"]}
        assert states == {"direct:mslp_10m_winds": "complete", "derived:sbecape": "blocked",
                          "derived:mlecape": "blocked"}, states
        assert (manifest["state"], manifest["detail"]) == ("partial", "2 artifact(s) blocked")
    assert [pathlib.Path(p).name for p in second["again"]] == [
        "vorlant_gfs_20110110_12z_f120_conus_mslp_10m_winds.png",
        "vorlant_gfs_20110110_12z_f120_deu_mslp_10m_winds.png"]
