"""What the command's exit status and standard error say: 0 only when the
command did all it was asked and its output reached standard output; 1 when
a request ran and its report was printed but some map or fetch was not made
(each named on standard error); 2 with one "vorlant: ..." line for an error,
an output that could not be written and a panic inside the command."""

import json
import os
import subprocess
import sys

import pytest

from conftest import PYTHONPATH, REPO, run_cli, run_python

MAKE_GLM = REPO / "vorlant-products/tests/lightning/make_glm_map.py"
GFS_ARGS = ["--model", "gfs", "--date", "20110110", "--cycle", "12", "--forecast-hour", "120", "--source", "aws"]


def run_cli_to(stdout, *args, env=None, cwd=None):
    """The command line in a child process, its standard output on `stdout`
    (an open file)."""
    child_env = dict(env or os.environ)
    child_env["PYTHONPATH"] = PYTHONPATH
    return subprocess.run([sys.executable, "-c", "import sys, vorlant; sys.exit(vorlant.cli_main())", *args],
                          stdout=stdout, stderr=subprocess.PIPE, text=True, env=child_env, cwd=cwd, timeout=300)


@pytest.fixture(scope="module")
def glm_dir(tmp_path_factory):
    root = tmp_path_factory.mktemp("glm")
    subprocess.run([sys.executable, str(MAKE_GLM), str(root)], check=True)
    return root / "glm"


def command_table(tmp_path, glm_dir):
    """Every command that prints a document, each as a run that succeeds."""
    cache = str(tmp_path / "cache")
    return [
        ["help"],
        ["version"],
        ["capabilities"],
        ["render-maps", "--help"],
        ["list-domains"],
        ["list-domains", "--kind", "region", "--limit", "2"],
        ["prepare-data", *GFS_ARGS, "--product", "500mb_height_winds", "--cache-dir", cache],
        ["render-maps", *GFS_ARGS, "--product", "500mb_height_winds", "--width", "320", "--height", "240",
         "--out-dir", str(tmp_path / "maps"), "--cache-dir", cache],
        ["render-lightning", "--data-dir", str(glm_dir), "--out-dir", str(tmp_path / "glm-out"), "--width", "320",
         "--height", "240"],
        ["sample-point-timeseries", "--model", "gfs", "--date", "20110110", "--cycle", "12", "--source", "aws",
         "--forecast-hours", "120", "--lat", "41.88", "--lon", "-87.63", "--variable", "temperature_2m_c",
         "--cache-dir", cache],
    ]


def test_an_output_that_cannot_be_written_is_an_error(archive, tmp_path, glm_dir):
    # Each command exited 0 with nothing on standard error although nothing
    # of its document reached the full disk. (The download client's progress
    # lines go to standard error as well.)
    for args in command_table(tmp_path, glm_dir):
        with open(tmp_path / "out.txt", "w") as out:
            r = run_cli_to(out, *args, env=archive.env())
        assert r.returncode == 0 and "vorlant: " not in r.stderr, (args, r.stderr)
        assert (tmp_path / "out.txt").stat().st_size > 0, args
        with open("/dev/full", "w") as full:
            r = run_cli_to(full, *args, env=archive.env())
        assert r.returncode == 2, (args, r.returncode, r.stderr)
        lines = [line for line in r.stderr.splitlines() if line.startswith("vorlant: ")]
        assert lines == ["vorlant: could not write to standard output: No space left on device"], (args, r.stderr)
        assert r.stderr.endswith(lines[0] + "\n")


def test_an_output_closed_or_cut_is_an_error(tmp_path):
    # A closed standard output (EBADF) and a reader that went away (EPIPE,
    # the interpreter ignores SIGPIPE) fail the same way.
    r = subprocess.run([sys.executable, "-c", "import os, sys, vorlant; os.close(1); sys.exit(vorlant.cli_main())",
                        "list-domains"], capture_output=True, text=True, env={**os.environ, "PYTHONPATH": PYTHONPATH},
                       timeout=120)
    assert (r.returncode, r.stderr) == (2, "vorlant: could not write to standard output: Bad file descriptor\n")
    reader, writer = os.pipe()
    os.close(reader)
    with os.fdopen(writer, "w") as cut:
        r = run_cli_to(cut, "capabilities")
    assert (r.returncode, r.stderr) == (2, "vorlant: could not write to standard output: Broken pipe\n")


def test_a_panic_inside_the_command_is_one_line_and_exit_two():
    # It left as a Python traceback (vorlant.PanicException) with exit 1.
    r = run_python("import sys, _vorlant_testhooks as h; sys.exit(h.cli_panic('render worker exploded'))")
    assert (r.returncode, r.stdout, r.stderr) == (2, "", "vorlant: PanicException: render worker exploded\n")
    r = run_python("import sys, _vorlant_testhooks as h; sys.exit(h.cli_panic(''))")
    assert (r.returncode, r.stderr) == (2, "vorlant: PanicException: unknown panic\n")


def test_what_a_render_maps_run_did_not_draw_is_named_and_exits_one(archive, tmp_path):
    # A run with blocked products exited 0 with nothing on standard error.
    # (products, exit code, the lines on standard error; the example file has
    # no 2 m dew point and the archive no hour but 120, which qpf_total needs)
    dewpoint = "conus: direct 2m_dewpoint not drawn: missing GRIB message for filled selector dewpoint_2m_agl"
    # Fetched alone, the dew point's inventory lines are asked for and the
    # file's inventory lists none: the fetch names them.
    dewpoint_alone = ("conus: direct 2m_dewpoint not drawn: direct fetch failed for canonical family 'pgrb2.0p25' "
                      "from Aws: download client error: all sources failed for gfs f120: aws: HTTP error: the "
                      "inventory ")
    qpf = "conus: windowed qpf_total not drawn: precipitation over F000-F120: window F000-F114 is missing"
    cases = [
        ("500mb_height_winds", 0, []),
        ("2m_dewpoint,2m_temperature", 1, [dewpoint]),
        ("2m_dewpoint,qpf_total", 1, [dewpoint_alone, qpf]),
        # Fetched by parts, the surface file brings the surface CAPE the ratio
        # divides by (it was left on the server, and the map refused).
        ("sb_ecape_native_cape_ratio", 0, []),
        # The example carries surface CAPE and the 180-0 hPa layer's, none of
        # the 90-0 hPa layer: the mixed-layer ratio map alone is blocked.
        ("sbcape,ml_ecape_native_cape_ratio", 1,
         ["conus: heavy_derived ml_ecape_native_cape_ratio not drawn: gfs files carry no native mixed-layer CAPE "
          "for the ECAPE/native CAPE ratio"]),
    ]
    for products, code, lines in cases:
        r = run_cli("render-maps", *GFS_ARGS, "--product", products, "--width", "320", "--height", "240",
                    "--out-dir", str(tmp_path / "maps"), "--cache-dir", str(tmp_path / "cache"), env=archive.env())
        assert r.returncode == code, (products, r.returncode, r.stderr)
        doc = json.loads(r.stdout)  # the report is printed whatever was blocked
        got = [line for line in r.stderr.splitlines() if line.startswith("vorlant: ")]
        if not lines:
            assert got == [], (products, got)
            continue
        assert len(got) == len(lines) + 1, (products, got)
        for line, want in zip(got, lines):
            assert line.startswith("vorlant: " + want), (products, line, want)
            if want == dewpoint_alone:
                assert "lists no message the request asks for (DPT:2 m above ground)" in line, line
        drawn = sum(d["summary"]["output_count"] for d in doc["domains"])
        assert got[-1] == (f"vorlant: {len(lines)} of {len(lines) + drawn} maps not drawn; "
                           "the report on standard output says why"), (products, got[-1])


def test_what_prepare_data_did_not_fetch_is_named_and_exits_one(archive, tmp_path):
    # ok false (every fetch failed) and partial (some failed) exited 0 silently.
    base = ["prepare-data", "--model", "gfs", "--date", "20110110", "--cycle", "12", "--source", "aws",
            "--cache-dir", str(tmp_path / "cache"), "--product", "500mb_height_winds"]
    cases = [
        (["--hour", "120"], 0, 0),
        (["--hours", "119,120"], 1, 1),  # the archive holds hour 120 only
        (["--hours", "119"], 1, 1),
    ]
    for extra, code, failed in cases:
        r = run_cli(*base, *extra, env=archive.env())
        assert r.returncode == code, (extra, r.returncode, r.stderr)
        doc = json.loads(r.stdout)
        got = [line for line in r.stderr.splitlines() if line.startswith("vorlant: ")]
        assert doc["fatal_error_count"] == failed
        if failed:
            assert got[:-1] == [f"vorlant: {e['requested_product']} f{e['forecast_hour']:03} not fetched: {e['error']}"
                                for e in doc["errors"] if not e.get("skipped")], got
            assert got[-1] == (f"vorlant: {failed} of {failed + doc['prepared_count']} fetches failed; "
                               "the report on standard output says why")
        else:
            assert got == []


def test_impossible_runs_and_misspelt_keys_fail_with_a_line(archive, tmp_path):
    # Each exited 0 with nothing on standard error: the impossible runs drew
    # nothing, and the misspelt key was ignored and the default map drawn.
    out = ["--out-dir", str(tmp_path / "maps"), "--cache-dir", str(tmp_path / "cache")]
    base = ["render-maps", "--model", "gfs", "--date", "20110110", "--source", "aws", "--product",
            "500mb_height_winds", *out]
    request = {"model": "gfs", "date": "20110110", "cycle": 12, "forecast_hour": 120, "source": "aws",
               "out_dir": str(tmp_path / "maps"), "cache_dir": str(tmp_path / "cache")}
    cases = [
        ([*base, "--cycle", "13", "--forecast-hour", "120"],
         "ValueError: unsupported cycle '13z' for model 'gfs': gfs runs at 0, 6, 12, 18 UTC"),
        ([*base, "--cycle", "12", "--forecast-hour", "121"],
         "ValueError: unsupported forecast hour '121' for model 'gfs' cycle '12z': gfs 12z runs have forecast hours "
         "f000 to f120 every hour, then to f384 every 3 hours"),
        (["render-maps", "--model", "gfs", "--date", "20990101", "--cycle", "12", "--forecast-hour", "120",
          "--source", "aws", *out], "ValueError: the gfs run of 20990101 12z has not started yet"),
    ]
    point = ["sample-point-timeseries", "--model", "gfs", "--source", "aws", "--lat", "41.88", "--lon", "-87.63",
             "--variable", "temperature_2m_c", "--cache-dir", str(tmp_path / "cache")]
    cases += [
        ([*point, "--date", "20110110", "--cycle", "13", "--forecast-hours", "120"],
         "ValueError: unsupported cycle '13z' for model 'gfs': gfs runs at 0, 6, 12, 18 UTC"),
        ([*point, "--date", "20110110", "--cycle", "12", "--forecast-hours", "121"],
         "ValueError: unsupported forecast hour '121' for model 'gfs' cycle '12z': "),
        ([*point, "--date", "20990101", "--cycle", "12", "--forecast-hours", "120"],
         "ValueError: the gfs run of 20990101 12z has not started yet"),
    ]
    prepare = ["prepare-data", "--model", "gfs", "--source", "aws", "--product", "500mb_height_winds",
               "--cache-dir", str(tmp_path / "cache")]
    cases += [  # these exited 1 with their document printed
        ([*prepare, "--date", "20110110", "--cycle", "13", "--hour", "120"],
         "ValueError: unsupported cycle '13z' for model 'gfs': gfs runs at 0, 6, 12, 18 UTC"),
        ([*prepare, "--date", "20110110", "--cycle", "12", "--hours", "121,122"],
         "ValueError: unsupported forecast hour '121' for model 'gfs' cycle '12z': "),
        ([*prepare, "--date", "20990101", "--cycle", "12", "--hour", "120"],
         "ValueError: the gfs run of 20990101 12z has not started yet"),
    ]
    for key, value in [("product", "2m_temperature"), ("bound", [-100, -80, 30, 45]), ("outdir", "elsewhere")]:
        cases.append((["render-maps", "--request-json", json.dumps({**request, key: value})],
                      f"invalid request JSON: unknown field `{key}`, expected one of "))
    for args, message in cases:
        r = run_cli(*args, env=archive.env())
        assert r.returncode == 2 and r.stdout == "", (args, r.returncode, r.stdout[:200])
        assert r.stderr.startswith("vorlant: " + message) and r.stderr.count("\n") == 1, (args, r.stderr)
    assert not (tmp_path / "maps").exists()
    assert archive.requests() == []  # none of them asked the archive anything


def test_a_point_series_of_hours_the_run_has_and_lacks_is_not_refused(archive, tmp_path):
    # Only the hours the catalogue rules out are blocked, each with its reason;
    # the hour the archive holds is sampled.
    r = run_cli("sample-point-timeseries", "--model", "gfs", "--source", "aws", "--date", "20110110", "--cycle", "12",
                "--forecast-hours", "120,121", "--lat", "41.88", "--lon", "-87.63", "--variable", "temperature_2m_c",
                "--cache-dir", str(tmp_path / "cache"), env=archive.env())
    doc = json.loads(r.stdout)
    assert [h["values"]["temperature_2m_c"] is not None for h in doc["hours"]] == [True, False], r.stdout
    assert [(b["forecast_hour"], b["reason"].split(":")[0]) for b in doc["blockers"]] == [
        (121, "unsupported forecast hour '121' for model 'gfs' cycle '12z'")]
    assert "f121" not in " ".join(q["p"] for q in archive.requests())


def test_a_satellite_sequence_drawn_short_is_named_and_exits_one(recent_goes, tmp_path):
    # Four frames asked of an archive holding two scans drew two and exited 0
    # with nothing on standard error; the report did not say so.
    base = ["render-satellite", "--satellite", "goes16", "--product", "goes_abi_band_13", "--no-glm",
            "--bounds", ",".join(str(v) for v in recent_goes.box()), "--width", "24",
            "--height", "16", "--scan-lookback-hours", "3", "--discovery-retries", "0",
            "--cache-dir", str(tmp_path / "cache")]
    frames = "custom: satellite goes_abi_band_13 not drawn: 2 of 4 frames: 2 complete scans found in the last 3 hours"
    cases = [  # (options, exit code, the blocker lines on standard error, GIF written)
        (["--sequence-count", "2", "--sequence-gif"], 0, [], True),
        (["--sequence-count", "4", "--sequence-gif"], 1, [frames], True),
        (["--sequence-count", "4"], 1, [frames], False),
    ]
    for n, (extra, code, lines, gif) in enumerate(cases):
        r = run_cli(*base, *extra, "--out-dir", str(tmp_path / f"out{n}"), env={**os.environ, **recent_goes.env()})
        assert r.returncode == code, (extra, r.returncode, r.stderr)
        doc = json.loads(r.stdout)
        assert len(doc["artifacts"]) == 2 and ("sequence_gif_path" in doc) == gif, extra
        assert json.loads(open(doc["report_path"]).read()) == doc  # the run's own record says the same
        got = [line for line in r.stderr.splitlines() if line.startswith("vorlant: ")]
        if not lines:
            assert got == [] and doc["blockers"] == [], (extra, got)
            continue
        assert got == [f"vorlant: {line}" for line in lines] + [
            f"vorlant: {len(lines)} satellite product(s) not drawn as asked; the report on standard output says why"]
        assert [f"custom: satellite {b['product']} not drawn: {b['reason']}" for b in doc["blockers"]] == lines
