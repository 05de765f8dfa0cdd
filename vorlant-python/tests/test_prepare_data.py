"""Prepare-data on a loopback archive serving the real GFS file: fetched bytes
against the inventory's byte ranges (ecCodes offsets), cache hits on a second
run, pool against calling thread, the ok/partial matrix, and the refusals."""

import json
import os
import pathlib

from conftest import GFS_FILE, GFS_PATH, needs_date, run_python, unknown_model, unknown_source

PREPARE = "import sys, vorlant; print(vorlant.prepare_model_data_json(sys.argv[1]))"


def prepare(archive, request, **env):
    r = run_python(PREPARE, env=archive.env(**env), args=[json.dumps(request)])
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    doc = json.loads(r.stdout)
    # Keys in byte order everywhere, pretty-printed as Python's json does.
    assert r.stdout == json.dumps(doc, indent=2, ensure_ascii=False, sort_keys=True) + "\n"
    return doc


def prepare_error(archive, request, **env):
    r = run_python(PREPARE, env=archive.env(**env), args=[request if isinstance(request, str) else json.dumps(request)])
    assert r.returncode != 0
    return r.stderr.strip().splitlines()[-1]


def inventory_ranges(archive_root):
    """(variable:level) -> (start, end) byte range of its message."""
    lines = (archive_root / (GFS_PATH + ".idx")).read_text().splitlines()
    offsets = sorted({int(line.split(":")[1]) for line in lines}) + [GFS_FILE.stat().st_size]
    ranges = {}
    for line in lines:
        parts = line.split(":")
        start = int(parts[1])
        ranges[f"{parts[3]}:{parts[4]}"] = (start, offsets[offsets.index(start) + 1])
    return ranges


BASE = {"model": "gfs", "date": "20110110", "cycle": 12, "forecast_hour": 120, "source": "aws"}


def test_fetches_the_inventory_ranges_and_reuses_the_cache(archive, gfs_archive_root, tmp_path):
    cache = tmp_path / "cache"
    request = dict(BASE, cache_dir=str(cache),
                   products=["500mb_height_winds", "pgrb2.0p25", "500mb_height_winds", "mslp_10m_winds"])
    first = prepare(archive, request)
    # The two recipes of one file are one fetch with both their patterns, as
    # render-maps fetches them (before, one fetch each); the file product is
    # the whole file.
    assert first["planned_fetch_count"] == 2 and first["prepared_count"] == 2
    grouped = first["prepared"][0]
    assert grouped["requested_product"] == "500mb_height_winds"
    assert {"HGT:500 mb", "PRMSL:mean sea level"} <= set(grouped["variable_patterns"]), grouped
    assert (first["ok"], first["partial"], first["error_count"], first["cache_hits"]) == (True, False, 0, 0)
    assert first["requested_products"] == request["products"]
    assert (first["model"], first["source"], first["date_yyyymmdd"], first["cycle_utc"]) == ("Gfs", "Aws", "20110110", 12)

    whole = GFS_FILE.read_bytes()
    ranges = inventory_ranges(gfs_archive_root)
    for record in first["prepared"]:
        if record["plan_kind"] == "direct_product_fallback":
            want = whole
            assert record["plan_error"] == "unknown plot recipe 'pgrb2.0p25'"
            assert record["fetch_mode"] is None and record["variable_patterns"] == []
        else:
            spans = sorted({ranges[p] for p in record["variable_patterns"] if p in ranges})
            want = b"".join(whole[a:b] for a, b in spans)
            assert record["fetch_mode"] == "IndexedSubset"
        assert pathlib.Path(record["cache_path"]).read_bytes() == want, record["requested_product"]
        assert record["bytes"] == len(want)
        assert record["url"] == archive.base + "/" + GFS_PATH
    assert first["total_bytes"] == sum(r["bytes"] for r in first["prepared"])

    fetched = len(archive.requests())
    second = prepare(archive, request)
    assert second["cache_hits"] == second["prepared_count"] == 2
    assert all(r["cache_hit"] for r in second["prepared"])
    assert len(archive.requests()) == fetched  # nothing asked of the server again
    for doc in (first, second):
        doc.pop("elapsed_ms"), doc.pop("cache_hits")
        for r in doc["prepared"]:
            r.pop("cache_hit")
    assert first == second


def normalised(doc, cache):
    doc = json.loads(json.dumps(doc).replace(str(cache), "CACHE"))
    for key in ("download_workers", "elapsed_ms"):
        doc.pop(key)
    return doc


def test_pool_and_calling_thread_give_the_same_document(archive, tmp_path):
    products = ["500mb_height_winds", "mslp_10m_winds", "2m_temperature_10m_winds", "pgrb2.0p25", "prs", "sbcape"]
    docs = {}
    for workers in (None, 0, 1, 8, 10**6):
        cache = tmp_path / f"cache-{workers}"
        request = dict(BASE, cache_dir=str(cache), products=products, forecast_hours=[120, 3])
        if workers is not None:
            request["download_workers"] = workers
        doc = prepare(archive, request)
        docs[workers] = doc
        assert doc["download_workers"] == {None: 1, 0: 1, 1: 1, 8: 8, 10**6: 64}[workers]
        docs[workers] = normalised(doc, cache)
    # Per hour one fetch of the render's (its recipes, sbcape's pair and
    # its native CAPE, by their inventory names), the whole file that
    # "pgrb2.0p25" names, and one of "prs". Before, the native CAPE took the
    # whole file, which also served "pgrb2.0p25".
    assert docs[None]["planned_fetch_count"] == 6
    for workers in (0, 1, 8, 10**6):
        assert docs[workers] == docs[None], workers


def test_ok_and_partial(archive, tmp_path):
    def run(**fields):
        return prepare(archive, dict(BASE, cache_dir=str(tmp_path / "cache"), **fields))

    cases = [
        # (request fields, prepared, fatal errors, ok, partial)
        (dict(products=["500mb_height_winds"]), 1, 0, True, False),
        (dict(products=["500mb_height_winds", "prs"]), 1, 1, True, True),
        (dict(products=["prs"]), 0, 1, False, False),
        (dict(products=["500mb_height_winds"], forecast_hours=[3]), 0, 1, False, False),  # not on the server
    ]
    for fields, prepared, fatal, ok, partial in cases:
        doc = run(**fields)
        assert (doc["prepared_count"], doc["fatal_error_count"], doc["ok"], doc["partial"]) == (
            prepared, fatal, ok, partial), fields
        assert doc["error_count"] == fatal and doc["skipped_fetch_count"] == 0

    failed = run(products=["prs"])["errors"][0]
    assert failed == {"error": "unsupported product 'prs' for model 'gfs'", "fetch_product": "prs",
                      "forecast_hour": 120, "plan_error": "unknown plot recipe 'prs'",
                      "plan_kind": "direct_product_fallback", "requested_product": "prs", "stage": "fetch",
                      "variable_patterns": []}

    # A run the catalogue rules out (a cycle, or every hour asked) raises
    # ValueError naming the valid ones and is never asked for (it was a
    # document of errors); an hour it lacks beside one it has is an error
    # record of the document.
    hours = "gfs 12z runs have forecast hours f000 to f120 every hour, then to f384 every 3 hours"
    refused = [(dict(cycle=13), "unsupported cycle '13z' for model 'gfs': gfs runs at 0, 6, 12, 18 UTC"),
               (dict(forecast_hours=[121]), f"unsupported forecast hour '121' for model 'gfs' cycle '12z': {hours}"),
               (dict(forecast_hours=[1000]), f"unsupported forecast hour '1000' for model 'gfs' cycle '12z': {hours}")]
    for fields, why in refused:
        asked = len(archive.requests())
        request = dict(BASE, cache_dir=str(tmp_path / "cache"), products=["500mb_height_winds"], **fields)
        assert prepare_error(archive, request) == f"ValueError: {why}", fields
        assert len(archive.requests()) == asked
    mixed = run(products=["500mb_height_winds"], forecast_hours=[121, 120])
    assert (mixed["ok"], mixed["partial"], mixed["prepared_count"]) == (True, True, 1)
    assert [e["error"] for e in mixed["errors"]] == [f"unsupported forecast hour '121' for model 'gfs' cycle '12z': "
                                                     f"{hours}"]

    repeated = run(products=["prs"], forecast_hours=[3, 3])
    assert repeated["forecast_hours"] == [3, 3] and repeated["planned_fetch_count"] == 1

    # Beside an hour the run has, hours past the last one a request may name
    # are build_request records of the document.
    too_far = run(products=["500mb_height_winds", "prs"], forecast_hours=[1000, 999, 120])
    assert too_far["planned_fetch_count"] == 4  # hours 999 and 120 of each product
    assert [e["stage"] for e in too_far["errors"]][:2] == ["build_request", "build_request"]
    assert too_far["errors"][0] == {"error": "invalid forecast hour 1000", "fetch_product": "pgrb2.0p25",
                                    "forecast_hour": 1000, "plan_error": None,
                                    "requested_product": "500mb_height_winds", "stage": "build_request"}

    empty_lists = run(products=["500mb_height_winds"], forecast_hours=[], forecast_hour=120)
    assert empty_lists["forecast_hours"] == [120] and empty_lists["prepared_count"] == 1


SKIPPED_TEXT = ("Derived map product does not have a precise GRIB fetch warm plan; skipping full-file fallback warm "
                "so render/Quilmar can build it from the needed fields.")


def test_derived_recipes_are_warmed_as_render_maps_reads_them(archive, tmp_path):
    """A light derived recipe is warmed with the fetches render-maps makes
    for it (before, it was skipped and its map fetched again at render); a
    heavy one, which renders apart, is one skipped record (whatever the
    hours), counted apart from the fatal errors, never a download."""
    def run(**fields):
        return prepare(archive, dict(BASE, cache_dir=str(tmp_path / "cache"), **fields))

    cases = [
        # (products, hours, prepared, skipped, fatal, ok, partial)
        (["sbcape"], [120], 1, 0, 0, True, False),
        ([" SBCAPE "], [120, 3, 3], 1, 0, 1, True, True),  # hour 3 is not on the server
        (["500mb_height_winds", "sbcape"], [120], 1, 0, 0, True, False),  # one file
        (["sbcape", "sbcape"], [120], 1, 0, 0, True, False),
        (["sbcape", "prs"], [120], 1, 0, 1, True, True),
        (["500mb_height_winds", "prs", "lifted_index"], [120], 1, 0, 1, True, True),
        # Heavy recipes render apart; so is a heavy name gfs does not offer.
        (["sbecape", "ecape_stp"], [120], 0, 2, 0, True, False),
        (["sbecape", "sbecape"], [120], 0, 2, 0, True, False),  # skips are not deduplicated
    ]
    for products, hours, prepared, skipped, fatal, ok, partial in cases:
        doc = run(products=products, forecast_hours=hours)
        assert (doc["prepared_count"], doc["skipped_fetch_count"], doc["fatal_error_count"], doc["ok"],
                doc["partial"]) == (prepared, skipped, fatal, ok, partial), products
        assert doc["error_count"] == skipped + fatal, products
        assert [e["stage"] for e in doc["errors"]][:skipped] == ["plan_fetch"] * skipped, products
    record = run(products=["sbcape"])["prepared"][0]
    assert (record["requested_product"], record["plan_kind"], record["plan_error"]) == (
        "sbcape", "derived_recipe_fetch_plan", None)
    record = run(products=["500mb_height_winds", " SBECAPE "])["errors"][0]
    assert record == {"error": SKIPPED_TEXT, "fetch_product": " SBECAPE ",
                      "plan_error": "unknown plot recipe ' SBECAPE '", "plan_kind": "derived_recipe_no_fetch_plan",
                      "requested_product": " SBECAPE ", "skipped": True, "stage": "plan_fetch",
                      "variable_patterns": []}
    # Skipped records come first in planning order, fetch failures after them.
    doc = run(products=["prs", "sbecape"])
    assert [e["stage"] for e in doc["errors"]] == ["plan_fetch", "fetch"]
    # Nothing was asked of the server for a skipped product.
    assert not any("sbecape" in r["p"].lower() for r in archive.requests())


def test_default_product_is_the_models_default_render_product(archive, tmp_path):
    import vorlant
    capabilities = {m["id"]: m for m in json.loads(vorlant.agent_capabilities_json())["models"]}
    assert capabilities["gfs"]["default_render_product"] == "2m_temperature_10m_winds"
    for products in (None, []):
        request = dict(BASE, cache_dir=str(tmp_path / "cache"))
        if products is not None:
            request["products"] = products
        doc = prepare(archive, request)
        assert doc["requested_products"] == ["2m_temperature_10m_winds"], products
        assert (doc["prepared_count"], doc["error_count"]) == (1, 0), products
        assert doc["prepared"][0]["requested_product"] == "2m_temperature_10m_winds"


def test_cache_off(archive, tmp_path):
    cache = tmp_path / "cache"
    doc = prepare(archive, dict(BASE, cache_dir=str(cache), products=["500mb_height_winds"], use_cache=True,
                                no_cache=True))
    assert doc["use_cache"] is False and doc["prepared_count"] == 1
    assert not doc["prepared"][0]["cache_hit"]
    assert not cache.exists()


def test_latest_run_supplies_date_cycle_and_source(archive, tmp_path):
    doc = prepare(archive, {"model": "gfs", "date": "20110111", "forecast_hour": 120,
                            "cache_dir": str(tmp_path / "c"), "products": ["500mb_height_winds"]})
    # The day before, 12 UTC, found at the object store.
    assert (doc["date_yyyymmdd"], doc["cycle_utc"], doc["source"], doc["prepared_count"]) == ("20110110", 12, "Aws", 1)


def test_refusals(archive, tmp_path):
    cases = [
        ('{"date": "20110110", "date_yyyymmdd": "x"}',
         "ValueError: Invalid prepare-model-data request: duplicate field `date_yyyymmdd` at line 1 column 36"),
        ('{"cycle": 1, "cycle_utc": 1}', "ValueError: Invalid prepare-model-data request: duplicate field `cycle_utc` "
                                         "at line 1 column 24"),
        ('{"cycle_utc": 300}', "ValueError: Invalid prepare-model-data request: invalid value: integer `300`, "
                               "expected a whole number from 0 to 255 at line 1 column 17"),
        ('{"cycle_utc": -1}', "ValueError: Invalid prepare-model-data request: invalid value: integer `-1`, "
                              "expected a whole number from 0 to 255 at line 1 column 16"),
        ({"cycle": 0}, f"ValueError: {needs_date('prepare-model-data')}"),
        ({"model": "nope", "date": "20110110"}, f"ValueError: {unknown_model('nope')}"),
        ({"date": "20110110", "source": " NOPE "}, f"ValueError: {unknown_source('nope')}"),
        ({"date": "20110110", "cycle": 24}, "ValueError: invalid cycle hour 24, expected 0..23"),
        ({"date": "20110230", "cycle": 0}, "ValueError: invalid cycle date '20110230', expected YYYYMMDD"),
        ({"model": "gfs", "date": "20110105", "source": "aws"},
         "RuntimeError: no working source found for model 'gfs' while probing latest availability"),
    ]
    for request, line in cases:
        assert prepare_error(archive, request) == line, request


def test_cache_dir_from_the_environment(archive, tmp_path):
    request = json.dumps(dict(BASE, products=["prs"]))
    for value, root in [("", "vorlant_outputs/cache"), ("my cache ", "my cache ")]:
        r = run_python(PREPARE, env=archive.env(VORLANT_CACHE_DIR=value), args=[request])
        assert json.loads(r.stdout)["cache_root"] == root
    # A cache directory that is not UTF-8 is refused before any fetch.
    env = {os.fsencode(k): os.fsencode(v) for k, v in archive.env().items()}
    env[b"VORLANT_CACHE_DIR"] = b"/tmp/caf\xe9"
    import subprocess, sys
    r = subprocess.run([sys.executable, "-c", PREPARE, request], env=env, capture_output=True, text=True)
    assert r.stderr.strip().splitlines()[-1] == "ValueError: cache_dir '/tmp/caf\ufffd' is not valid UTF-8"
    assert archive.requests() == []
