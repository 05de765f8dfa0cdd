"""The source a point request reads when it names none: one the model's
catalogue row lists (nomads where it has it). Before, the point lanes read
nomads for every model, so that aifs, the rrfs family, ecmwf and wrf asked a
source they do not have and each hour was blocked by "all sources failed for
aifs f006: ;", a failure without a reason."""

import json
import os

import pytest

import vorlant
from conftest import Archive, run_python

ARCHIVE_SETTINGS = ("VORLANT_NOMADS_BASE_URL", "VORLANT_ECMWF_OPEN_DATA_BASE_URL", "VORLANT_RRFS_AWS_BASE_URL",
                    "VORLANT_GDEX_BASE_URL", "VORLANT_GFS_AWS_BASE_URL", "VORLANT_HRRR_AWS_BASE_URL")

# model, source named (None: none), source read, what the hour's failure says.
CASES = [
    ("aifs", None, "Earth2Archive", "earth2 archive error: archive file is missing: "),
    ("rrfs-a", None, "Aws", "all sources failed for rrfs-a f006: aws: HTTP error: "),
    ("wrf", None, "Gdex", "all sources failed for wrf f006: gdex: HTTP error: "),
    ("ecmwf-open-data", None, "Ecmwf", "all sources failed for ecmwf-open-data f006: ecmwf: HTTP error: "),
    ("gfs", None, "Nomads", "all sources failed for gfs f006: nomads: HTTP error: "),
    # A source the model does not have, named: the failure says so.
    ("aifs", "nomads", "Nomads", "all sources failed for aifs f006: nomads: model aifs has no nomads source; "),
]


# Both doors in one child interpreter: the archive addresses are read once
# per process.
BOTH_DOORS = """
import json, sys, vorlant
series = json.loads(vorlant.sample_point_timeseries_json(sys.argv[1]))
try:
    vorlant.warm_point_timeseries_store_json(sys.argv[2])
    store = "stored"
except RuntimeError as e:
    store = str(e)
print(json.dumps({"series": series, "store": store}))
"""


@pytest.fixture(scope="module")
def empty_archives(tmp_path_factory):
    """Every archive a loopback server with no files (each file a 404), and
    no local aifs archive."""
    root = tmp_path_factory.mktemp("archives")
    (root / "empty").mkdir()
    server = Archive(root / "empty", root)
    env = dict(os.environ, VORLANT_EARTH2_ARCHIVE=str(root / "none"))
    env.update({name: server.base for name in ARCHIVE_SETTINGS})
    yield root, env
    server.close()


def request_of(model, source, cache_dir, **extra):
    request = dict(model=model, date="20110110", cycle=12, forecast_hours=[6], variables=["temperature_2m_c"],
                   cache_dir=str(cache_dir), **extra)
    if source is not None:
        request["source"] = source
    return json.dumps(request)


def listed_sources(model_id):
    """The sources of the model's catalogue row, by the id the report names."""
    row = next(r for r in json.loads(vorlant.list_models_json()) if r["id"] == model_id)
    return [s["id"] for s in row["sources"]]


@pytest.mark.parametrize("model,source,read,reason", CASES)
def test_point_requests_read_a_source_of_the_model(empty_archives, tmp_path, model, source, read, reason):
    _, env = empty_archives
    r = run_python(BOTH_DOORS, env=env, args=(request_of(model, source, tmp_path, lat=40, lon=-100),
                                               request_of(model, source, tmp_path, bounds=[-101, -99, 39, 41])))
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    report = out["series"]
    assert report["run"]["source"] == read
    if source is None:
        assert read in listed_sources(report["run"]["model"])
    assert [reason in b["reason"] for b in report["blockers"]] == [True], report["blockers"]
    # The store reads the same source and fails with the same reason.
    assert out["store"].startswith("point timeseries grid store loaded no hours; hour 6: "), out["store"]
    assert reason in out["store"], out["store"]
