"""The command line: the number readers against the table printed by the
standard parsers of Debian's rustc, the list readers, the render-maps and
list-domains options, and whole runs in a child process (standard output,
standard error, exit code)."""

import json
import math
import os
import pathlib
import re
import signal
import struct
import subprocess
import sys
import time

import pytest

import _vorlant_testhooks as hooks
import vorlant
from conftest import GFS_PATH, needs_date, run_cli

TABLE = pathlib.Path(__file__).parent / "fixtures" / "number_parsers.tsv"


def rust_unquote(text):
    assert text[0] == '"' and text[-1] == '"'
    body, out, i = text[1:-1], [], 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        n = body[i + 1]
        if n == "u":
            end = body.index("}", i)
            out.append(chr(int(body[i + 3:end], 16)))
            i = end + 1
            continue
        out.append({"t": "\t", "n": "\n", "r": "\r", "0": "\0", '"': '"', "\\": "\\", "'": "'"}[n])
        i += 2
    return "".join(out)


def table_rows():
    for line in TABLE.read_text().splitlines():
        if line.startswith("#"):
            continue
        text, *results = line.split("\t")
        yield rust_unquote(text), results


def ours(kind, text):
    try:
        return "ok", json.loads(hooks.front_door("parse_" + kind, text))
    except ValueError as e:
        return "err", str(e)


def test_number_readers_agree_with_the_standard_parsers():
    rows = list(table_rows())
    assert len(rows) > 100
    for text, results in rows:
        for kind, result in zip(["u8", "u16", "u32", "u64", "f64"], results):
            status, _, value = result.partition(" ")
            got_status, got = ours(kind, text)
            assert got_status == status, (text, kind, result, got)
            if status == "err":
                assert got == value, (text, kind)
            elif kind == "f64":
                got = struct.unpack(">d", bytes.fromhex(got))[0]
                want = float(value)
                assert (math.isnan(got) and math.isnan(want)) or (got == want and math.copysign(1, got) == math.copysign(1, want)), (text, got, want)
            else:
                assert got == int(value), (text, kind)


def refused(op, text, extra=None):
    with pytest.raises(ValueError) as info:
        hooks.front_door(op, text, extra)
    return str(info.value)


def floats(text):
    return [struct.unpack(">d", bytes.fromhex(h))[0] for h in json.loads(hooks.front_door("parse_comma_f64s", text))]


def test_list_readers():
    assert json.loads(hooks.front_door("parse_hour_ranges", "3, 0-2 ,2", ["--forecast-hours"])) == [0, 1, 2, 3]
    assert json.loads(hooks.front_door("parse_hour_ranges", ",", ["--hours"])) == []
    assert json.loads(hooks.front_door("parse_hour_ranges", " 4 - 6,+1", ["--hours"])) == [1, 4, 5, 6]
    assert refused("parse_hour_ranges", "5-3", ["--hours"]) == "invalid --hours range '5-3': start is after end"
    assert refused("parse_hour_ranges", "1-x", ["--hours"]) == \
        "invalid --hours range end '1-x': invalid digit found in string"
    assert refused("parse_hour_ranges", " -3", ["--forecast-hours"]) == \
        "invalid --forecast-hours range start '-3': cannot parse integer from empty string"
    assert refused("parse_hour_ranges", "1,x ", ["--hours"]) == \
        "invalid --hours component 'x': invalid digit found in string"
    assert refused("parse_hour_ranges", "65536", ["--hours"]) == \
        "invalid --hours component '65536': number too large to fit in target type"

    assert json.loads(hooks.front_door("parse_comma_u16s", "3,1,3", ["--fhours"])) == [3, 1, 3]
    assert refused("parse_comma_u16s", "1,,2", ["--fhours"]) == \
        "invalid --fhours component '': cannot parse integer from empty string"
    assert refused("parse_comma_u16s", "1, x", ["--forecast-hours"]) == \
        "invalid --forecast-hours component ' x': invalid digit found in string"

    assert floats(" -125, -66 ,24,50") == [-125, -66, 24, 50]
    assert floats("1,2") == [1, 2]
    assert refused("parse_comma_f64s", "1,2,") == "invalid --bounds component '': cannot parse float from empty string"
    assert refused("parse_comma_f64s", "1, x ") == "invalid --bounds component ' x ': invalid float literal"


def cli_record(*args):
    return json.loads(hooks.front_door("render_maps_cli", "", list(args)))


def cli_refusal(*args):
    return refused("render_maps_cli", "", list(args))


def test_render_maps_options():
    empty = {"direct_product_overrides": {}}
    assert cli_record() == empty
    assert cli_record("--domain", "conus")["domain"] == "conus"
    for args in (["--domain", "conus,midwest"], ["--domain", "conus", "--region", "midwest"]):
        record = cli_record(*args)
        assert record["domains"] == ["conus", "midwest"] and "domain" not in record
    assert cli_record("--domain", " , ") == empty
    assert cli_record("--member", "3", "--stat", "mean")["ensemble"] == {"selector": "stat", "member_index": 3,
                                                                         "stat": "mean"}
    assert cli_record("--stat", "mean", "--member", "3")["ensemble"] == {"selector": "member", "member_index": 3,
                                                                         "stat": "mean"}
    record = cli_record("--product", "a,b", "--products", "c", "--windowed-product", "qpf_total")
    assert (record["products"], record["windowed_products"]) == (["a", "b", "c"], ["qpf_total"])
    assert cli_record("--bounds", "-125,-66,24,50")["bounds"] == [-125, -66, 24, 50]
    record = cli_record("--model", "gfs", "--date", "20240101", "--cycle", "+6", "--hour", "12", "--source", "aws",
                        "--source-mode", "FASTEST", "--direct-recipes", "x", "--derived-recipe", "sbcape",
                        "--place-label-density", "dense", "--width", "800", "--height", "600", "--out", "o",
                        "--cache-dir", "c", "--no-cache", "--allow-large-heavy-domain", "--domain-jobs", "4",
                        "--model", "hrrr")
    assert record == {"model": "hrrr", "date_yyyymmdd": "20240101", "cycle_utc": 6, "forecast_hour": 12,
                      "source": "aws", "source_mode": "FASTEST", "direct_recipes": ["x"],
                      "derived_recipes": ["sbcape"], "place_label_density": "dense", "output_width": 800,
                      "output_height": 600, "out_dir": "o", "cache_dir": "c", "no_cache": True,
                      "allow_large_heavy_domain": True, "domain_jobs": 4, "direct_product_overrides": {}}
    assert cli_refusal("--member", "-1") == "invalid --member value '-1': invalid digit found in string"
    assert cli_refusal("--member", "70000") == "invalid --member value '70000': number too large to fit in target type"
    assert cli_refusal("--cycle", "300") == "invalid --cycle value '300': number too large to fit in target type"
    assert cli_refusal("--width", "-5") == "invalid --width value '-5': invalid digit found in string"
    assert cli_refusal("--model=gfs") == "unknown render-maps option '--model=gfs'"
    assert cli_refusal("--region") == "--region requires a value"
    assert cli_refusal("--out-dir", "--width", "800") == "unknown render-maps option '800'"
    assert cli_refusal("--request-json", "[1]") == "invalid request JSON: invalid type: integer `1`, expected a " \
                                                   "string at line 1 column 2"
    # A whole record ends the reading: earlier options are dropped, later
    # arguments never looked at.
    assert cli_record("--model", "x", "--request-json", '{"date": "d"}', "--bogus") == dict(empty, date_yyyymmdd="d")


def lines(text):
    return text.splitlines()


FULL_USAGE_START = ["vorlant 0.5.11", "", "USAGE:", "  vorlant capabilities"]


def test_dispatch_help_and_version():
    for args in ([], ["help"], ["--help", "x"], ["-h"]):
        r = run_cli(*args)
        assert (r.returncode, r.stderr) == (0, "")
        assert lines(r.stdout)[:4] == FULL_USAGE_START and len(lines(r.stdout)) == 13
        assert r.stdout.endswith("vorlant.sample_point_timeseries_json(request_json).\n")
    for args in (["version"], ["--version", "--bogus"], ["-V"]):
        r = run_cli(*args)
        assert (r.returncode, r.stdout, r.stderr) == (0, "vorlant 0.5.11\n", "")
    for word in ("RENDER-MAPS", "Help", "--Version", "nope"):
        r = run_cli(word)
        assert (r.returncode, r.stdout, r.stderr) == (2, "", f"vorlant: unknown command '{word}'\n")


def test_capabilities_command():
    """The document and a newline; later words, --help and unknown ones
    included, are not looked at."""
    for args in (["capabilities"], ["capabilities", "--help"], ["capabilities", "--bogus", "x"]):
        r = run_cli(*args)
        assert (r.returncode, r.stderr) == (0, ""), args
        assert r.stdout == vorlant.agent_capabilities_json() + "\n", args
    r = run_cli("Capabilities")
    assert (r.returncode, r.stderr) == (2, "vorlant: unknown command 'Capabilities'\n")


def test_list_domains_command():
    r = run_cli("domains", "--kind", "watch-area", "--limit", "5")
    assert (r.returncode, json.loads(r.stdout), r.stderr) == (0, {"count": 0, "domains": []}, "")
    r = run_cli("list-domains", "--kind", "city", "--limit", "2", "--limit", "1")
    assert json.loads(r.stdout)["count"] == 1
    usage = "USAGE:\n  vorlant list-domains [--kind country|region|metro|watch-area] [--limit N]\n"
    assert run_cli("list-domains", "--kind", "-h").stdout == usage
    cases = [
        (["list-domains", "country"], "unknown list-domains option 'country'"),
        (["domains", "--limit", "x"], "invalid --limit value 'x': invalid digit found in string"),
        (["list-domains", "--request", "f.json"], "unknown list-domains option '--request'"),
        (["list-domains", "--kind"], "--kind requires a value"),
        (["list-domains", "--kind", "Foo Bar"], "ValueError: unsupported domain kind 'foo_bar'"),
    ]
    for args, message in cases:
        r = run_cli(*args)
        assert (r.returncode, r.stdout, r.stderr) == (2, "", f"vorlant: {message}\n"), args


def test_prepare_data_command(tmp_path):
    good = tmp_path / "request.json"
    good.write_text('{"date_yyyymmdd": "2024", "cycle_utc": 0}')
    bad = tmp_path / "bad.json"
    bad.write_text('{"date": 1}')
    latin1 = tmp_path / "latin1.json"
    latin1.write_bytes(b'{"model": "caf\xe9"}')
    cases = [
        (["prepare-data"], f"ValueError: {needs_date('prepare-model-data')}"),
        (["fetch", "--model=gfs"], "unknown prepare-data option '--model=gfs'"),
        (["prepare-model-data", "--date", "20240101", "--cycle", "300"],
         "invalid --cycle value '300': number too large to fit in target type"),
        (["prepare-data", "--cycle"], "--cycle requires a value"),
        (["prepare-data", "--hours", "5-3"], "invalid --hours range '5-3': start is after end"),
        (["prepare-data", "--out-dir", "x"], "unknown prepare-data option '--out-dir'"),
        # The file's record is the request: --model before it is dropped, the
        # unknown option after it never read.
        (["prepare-data", "--model", "bogus", "--request", str(good), "--bogus"],
         "ValueError: invalid cycle date '2024', expected YYYYMMDD"),
        (["prepare-data", "--request", str(tmp_path / "missing.json")],
         f"failed to read request file '{tmp_path / 'missing.json'}': No such file or directory"),
        (["prepare-data", "--request", str(tmp_path)],
         f"failed to read request file '{tmp_path}': Is a directory"),
        (["prepare-data", "--request", str(latin1)],
         f"failed to read request file '{latin1}': stream did not contain valid UTF-8"),
        (["prepare-data", "--request", str(bad)],
         f"invalid request JSON in '{bad}': invalid type: integer `1`, expected a string at line 1 column 10"),
        (["prepare-data", "--request-json", "{"], "invalid request JSON: EOF while parsing an object at line 1 column "
            "1"),
        (["prepare-data", "--request"], "--request requires a value"),
    ]
    for args, message in cases:
        r = run_cli(*args)
        assert (r.returncode, r.stdout, r.stderr) == (2, "", f"vorlant: {message}\n"), args
    r = run_cli("fetch", "--date", "x", "-h")
    assert r.returncode == 0 and lines(r.stdout)[0] == "USAGE:" and "Prepare Data resolves" in r.stdout


def test_prepare_data_command_on_the_archive(archive, tmp_path):
    args = ["prepare-data", "--model", "gfs", "--date", "20110110", "--cycle", "12", "--hour", "120",
            "--source", "aws", "--product", "500mb_height_winds", "--products", " , mslp_10m_winds",
            "--cache-dir", str(tmp_path / "cache")]
    r = run_cli(*args, env=archive.env())
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert doc["requested_products"] == ["500mb_height_winds", "mslp_10m_winds"]
    # Both maps read one file: one fetch, as render-maps makes it.
    assert doc["prepared_count"] == 1 and doc["download_workers"] == 1
    r = run_cli(*args, "--no-cache", env=archive.env())
    assert json.loads(r.stdout)["use_cache"] is False


def test_console_script_ends_on_ctrl_c(archive, tmp_path):
    script = os.environ.get("VORLANT_SCRIPT")
    if not script:
        pytest.skip("VORLANT_SCRIPT names the built console script")
    archive.set_script({"/" + GFS_PATH + ".idx": ["delay:60"]})
    child = subprocess.Popen(
        [script, "prepare-data", "--model", "gfs", "--date", "20110110", "--cycle", "12", "--hour", "120",
         "--source", "aws", "--product", "500mb_height_winds", "--cache-dir", str(tmp_path / "cache")],
        env=archive.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 30
    while not archive.requests() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert archive.requests(), "the command never reached the archive"
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    assert child.wait(timeout=20) == -signal.SIGINT
    assert time.monotonic() - sent < 20  # not the 60 s the server waits
