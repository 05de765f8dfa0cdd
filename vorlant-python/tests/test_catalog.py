"""Catalogue and probing functions: the catalogue rows (a golden file reviewed
once against the catalogue table), URL building bounds, and probes and the
latest-run search against a loopback archive."""

import json
import os
import pathlib
import socket
import subprocess

import pytest

import vorlant
from conftest import GFS_PATH, run_python, unknown_model, unknown_source

GOLDEN = pathlib.Path(__file__).parent / "golden"


def declared_order(text):
    """The document with every object as a list of pairs, to see key order."""
    return json.loads(text, object_pairs_hook=list)


def test_list_models_json():
    text = vorlant.list_models_json()
    assert text + "\n" == (GOLDEN / "list_models.json").read_text()
    assert text == json.dumps(json.loads(text), indent=2, ensure_ascii=False)  # pretty, declared order
    rows = declared_order(text)
    assert len(rows) == 23
    assert [k for k, _ in rows[0]] == ["id", "description", "default_product", "cycle_hours_utc",
                                       "max_forecast_hour", "sources", "runtime_family", "ensemble_mode"]
    first = dict(rows[0])
    assert (first["id"], first["cycle_hours_utc"], len(first["sources"])) == ("Hrrr", list(range(24)), 4)
    assert [k for k, _ in first["sources"][0]] == ["id", "idx_available", "priority", "max_age_hours", "notes"]
    ages = [dict(s)["max_age_hours"] for s in first["sources"]]
    assert (dict(first["sources"][0])["id"], ages) == ("Nomads", [48, None, None, None])
    assert (dict(rows[-1])["id"], dict(rows[-1])["runtime_family"]) == ("WrfGdex", "wrf_netcdf_archive")


def error_of(fn, *args, **kwargs):
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    return type(info.value), str(info.value)


def test_resolve_urls_bounds():
    urls = json.loads(vorlant.resolve_urls_json("GFS ", "20240229", 18, 999))
    assert [u["source"] for u in urls] == ["Nomads", "Aws", "Google", "Ncei"]
    assert urls[1]["grib_url"].endswith("gfs.20240229/18/atmos/gfs.t18z.pgrb2.0p25.f999")
    assert json.loads(vorlant.resolve_urls_json("gfs", "20240229", 18, 6, product="pgrb2.1p00"))[1]["grib_url"] \
        .endswith("gfs.t18z.pgrb2.1p00.f006")
    cases = [
        (("gfs", "20240229", 0, 1000), ValueError, "invalid forecast hour 1000"),
        (("aifs", "20240229", 0, 43849), ValueError, "invalid forecast hour 43849"),
        (("gfs", "20240229", 24, 0), ValueError, "invalid cycle hour 24, expected 0..23"),
        (("gfs", "20240229", 255, 0), ValueError, "invalid cycle hour 255, expected 0..23"),
        (("gfs", "20230229", 0, 0), ValueError, "invalid cycle date '20230229', expected YYYYMMDD"),
        (("gfs", "2024-1-1", 0, 0), ValueError, "invalid cycle date '2024-1-1', expected YYYYMMDD"),
        (("nope", "20240229", 0, 0), ValueError, unknown_model('nope')),
        # The run identity is checked before the forecast hour.
        (("gfs", "x", 0, 1000), ValueError, "invalid cycle date 'x', expected YYYYMMDD"),
        (("gfs", "20240229", 256, 0), OverflowError, "out of range integral type conversion attempted"),
        (("gfs", "20240229", 0, 65536), OverflowError, "out of range integral type conversion attempted"),
        (("gfs", "20240229", 0, -1), OverflowError, "out of range integral type conversion attempted"),
        (("gfs", "20240229", 0, 6), RuntimeError, None),  # unknown product, below
    ]
    for args, exc, text in cases[:-1]:
        assert error_of(vorlant.resolve_urls_json, *args) == (exc, text), args
    kind, text = error_of(vorlant.resolve_urls_json, "gfs", "20240229", 0, 6, "no_such_product")
    assert kind is RuntimeError and "no_such_product" in text


def test_resolve_urls_aifs_names_the_local_archive_file(tmp_path):
    """aifs runs come from a local archive: the answer is the file the reader
    would open under VORLANT_EARTH2_ARCHIVE, present or not."""
    code = "import vorlant; print(vorlant.resolve_urls_json('aifs', '20240229', 6, 12))"
    env = {k: v for k, v in os.environ.items() if k not in ("VORLANT_EARTH2_ARCHIVE", "VORLANT_AIFS_INFERENCE_ARCHIVE")}
    r = run_python(code, env=dict(env, VORLANT_EARTH2_ARCHIVE=str(tmp_path)))
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == [
        {"source": "Earth2Archive", "grib_url": f"file://{tmp_path}/aifs/20240229T06Z/lead012.nc", "idx_url": None}]
    r = run_python(code, env=env)
    assert r.returncode != 0
    assert r.stderr.strip().splitlines()[-1] == "RuntimeError: earth2 archive error: VORLANT_EARTH2_ARCHIVE is not set"


PROBE = "import sys, vorlant; print(getattr(vorlant, sys.argv[1])(*eval(sys.argv[2]), **eval(sys.argv[3])))"


def call(archive, name, *args, **kwargs):
    r = run_python(PROBE, env=archive.env(), args=[name, repr(args), repr(kwargs)])
    if r.returncode != 0:
        return "error", r.stderr.strip().splitlines()[-1]
    return "ok", r.stdout[:-1]


def test_probes_and_latest_run(archive):
    status, text = call(archive, "probe_sources_json", "gfs", "20110110", 12, 120, source="aws")
    assert status == "ok"
    probes = declared_order(text)
    assert [[k for k, _ in p] for p in probes] == [["source", "available", "grib_url", "idx_url"]]
    assert dict(probes[0])["available"] is True
    assert dict(probes[0])["grib_url"] == archive.base + "/" + GFS_PATH
    assert call(archive, "probe_sources_json", "gfs", "20110110", 12, 120, source="aws", variable_patterns=[]) == \
        ("ok", text)
    status, text = call(archive, "probe_sources_json", "gfs", "20110110", 12, 6)
    assert [(p["source"], p["available"]) for p in json.loads(text)] == [
        ("Nomads", False), ("Aws", False), ("Google", False), ("Ncei", False)]
    assert call(archive, "probe_sources_json", "gfs", "20110110", 12, 6, source="nope") == \
        ("error", f"ValueError: {unknown_source('nope')}")

    for kwargs in ({}, {"forecast_hour": 120}, {"source": "aws"}):
        status, text = call(archive, "latest_run_json", "gfs", "20110111", **kwargs)
        assert status == "ok", text
        assert declared_order(text) == [("model", "Gfs"), ("cycle", [("date_yyyymmdd", "20110110"), ("hour_utc", 12)]),
                                        ("source", "Aws")]
    assert call(archive, "latest_run_json", "gfs", "20110105", source="aws") == \
        ("error", "RuntimeError: no working source found for model 'gfs' while probing latest availability")
    assert call(archive, "latest_run_json", "gfs", "20110105", source="x") == ("error", f"ValueError: "
        f"{unknown_source('x')}")

    status, text = call(archive, "available_forecast_hours_json", "gfs", "20110110", 12, source="aws")
    assert (status, json.loads(text)) == ("ok", [0, 120])  # the inventories the archive holds
    status, text = call(archive, "available_forecast_hours_json", "gfs", "20110109", 12, source="aws")
    assert (status, text) == ("ok", "[]")


TIMED = r"""
import json, sys, time, vorlant
start = time.monotonic()
try:
    result = json.loads(getattr(vorlant, sys.argv[1])(*eval(sys.argv[2])))
except RuntimeError as e:
    result = str(e)
print(json.dumps({"seconds": time.monotonic() - start, "result": result}))
"""


def test_unreachable_archives_cost_one_probe_each(tmp_path):
    # Before: with no network every forecast hour asked every host again,
    # NOMADS after its pacing interval: for gfs about 209 hours, over ten
    # minutes (cut off here by the timeout).
    limit = 5
    with socket.socket() as refusing:
        refusing.bind(("127.0.0.1", 0))  # bound, never listening: connections are refused
        port = refusing.getsockname()[1]
        env = dict(os.environ)
        env.update({"VORLANT_NOMADS_BASE_URL": f"http://127.0.0.1:{port}", "VORLANT_NOMADS_HOST": f"127.0.0.1:{port}",
                    "VORLANT_PROBE_TIMEOUT_SECONDS": str(limit)})
        for name in ("VORLANT_GFS_AWS_BASE_URL", "VORLANT_GOOGLE_STORAGE_BASE_URL", "VORLANT_NCEI_BASE_URL"):
            env[name] = "http://archive.invalid"  # a name that never resolves (RFC 2606)
        cases = [
            ("available_forecast_hours_json", ("gfs", "20110110", 12), []),
            ("probe_sources_json", ("gfs", "20110110", 12, 120),
             [{"source": s, "available": False} for s in ("Nomads", "Aws", "Google", "Ncei")]),
            ("latest_run_json", ("gfs", "20110110"),
             "no working source found for model 'gfs' while probing latest availability"),
        ]
        for name, args, want in cases:
            # A pacing state of its own: no wait for another call's request.
            env["VORLANT_NOMADS_RATE_STATE"] = str(tmp_path / f"{name}.state")
            try:
                r = run_python(TIMED, env=env, args=[name, repr(args)], timeout=60)
            except subprocess.TimeoutExpired:
                pytest.fail(f"{name} still probing after 60 s")
            assert r.returncode == 0, r.stderr
            out = json.loads(r.stdout)
            result = out["result"]
            if name == "probe_sources_json":
                result = [{"source": p["source"], "available": p["available"]} for p in result]
            assert result == want, name
            # Two unreachable hosts (the refusing port, the unresolvable
            # name), each asked once within the probe time limit; the
            # margin is for a loaded machine.
            assert out["seconds"] < limit + 5, (name, out["seconds"])
