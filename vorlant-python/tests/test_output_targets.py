"""Every output a user names a path for, against a FIFO standing at that
path: the write is refused naming the path and what stands there, and the
FIFO is still a FIFO afterwards. The writers renamed their new file over
whatever was at the path, so a FIFO (and, as root, a device node) was
replaced by a PNG or a JSON document."""

import errno
import json
import os
import pathlib
import stat
import subprocess
import sys

import pytest

import vorlant
from conftest import REPO, run_cli
from test_sounding import small_column

sys.path.insert(0, str(REPO / "vorlant-python" / "wrf_render" / "tests"))
from wrf_support import LAMBERT, grid  # noqa: E402

MAKE_GLM = REPO / "vorlant-products/tests/lightning/make_glm_map.py"
GFS_ARGS = ["--model", "gfs", "--date", "20110110", "--cycle", "12", "--forecast-hour", "120", "--source", "aws"]

LAT, LON = grid((30.0, 45.0), (-105.0, -85.0), 12, 16)
FIELD = LAT - 30.0


def map_spec(path):
    return {"output_path": str(path), "product_key": "t2m", "field_units": "C",
            "scale": {"kind": "palette", "palette": "temperature", "levels": list(range(0, 16))},
            "projection": LAMBERT}


def refusal(path):
    """A Python writer's refusal of a write to a FIFO."""
    return f"failed to write {path}: it is a FIFO, not a regular file"


def make_fifo(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists() or path.is_symlink():
        path.unlink()
    os.mkfifo(path)
    # Held open for reading, so that a writer that opened the FIFO itself
    # would not wait for a reader (the test would hang rather than fail).
    return os.open(path, os.O_RDONLY | os.O_NONBLOCK)


def is_fifo(path):
    return stat.S_ISFIFO(os.lstat(path).st_mode)


# The Python functions that write a file at a path the caller names.
PYTHON_WRITERS = [
    ("render_sounding_column", lambda p: vorlant.render_sounding_column(small_column(), str(p))),
    ("render_sounding_column_json", lambda p: vorlant.render_sounding_column_json(json.dumps(small_column()), str(p))),
    ("render_wrf_map", lambda p: vorlant.render_wrf_map(map_spec(p), LAT, LON, FIELD)),
    ("render_wrf_map_json", lambda p: vorlant.render_wrf_map_json(json.dumps(map_spec(p)), LAT, LON, FIELD)),
    ("render_projected_map", lambda p: vorlant.render_projected_map(json.dumps(map_spec(p)), LAT, LON, FIELD)),
    ("render_projected_map_json",
     lambda p: vorlant.render_projected_map_json(json.dumps(map_spec(p)), LAT, LON, FIELD)),
]


@pytest.mark.parametrize("write", [w for _, w in PYTHON_WRITERS], ids=[n for n, _ in PYTHON_WRITERS])
def test_a_python_writer_refuses_a_fifo(tmp_path, write):
    target = tmp_path / "page.png"
    reader = make_fifo(target)
    try:
        with pytest.raises(RuntimeError) as info:
            write(target)
    finally:
        os.close(reader)
    assert str(info.value) == refusal(target)
    assert is_fifo(target)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["page.png"]  # no temporary left


@pytest.fixture(scope="module")
def glm_dir(tmp_path_factory):
    root = tmp_path_factory.mktemp("glm")
    subprocess.run([sys.executable, str(MAKE_GLM), str(root)], check=True)
    return root / "glm"


def command_outputs(archive, tmp_path, glm_dir):
    """(name, command line, environment, the report's keys of the files it
    writes, the exit status when one of them cannot be written)."""
    cache = str(tmp_path / "cache")
    maps = ["render-maps", *GFS_ARGS, "--product", "500mb_height_winds", "--width", "320", "--height", "240",
            "--out-dir", str(tmp_path / "maps"), "--cache-dir", cache]
    lightning = ["render-lightning", "--data-dir", str(glm_dir), "--out-dir", str(tmp_path / "glm-out"),
                 "--width", "320", "--height", "240"]
    return [
        ("render-maps map", maps, archive.env(), lambda d: d["domains"][0]["summary"]["output_paths"][0], 1),
        ("render-maps manifest", maps, archive.env(), lambda d: d["domains"][0]["publication_manifest_path"], 1),
        ("render-lightning map", lightning, None, lambda d: d["png_path"], 2),
        ("render-lightning data", lightning, None, lambda d: d["data_json_path"], 2),
    ]


def test_a_command_refuses_a_fifo_at_an_output(archive, tmp_path, glm_dir):
    # A clean run names the files; a FIFO then stands at one of them and the
    # command runs again over the same directories.
    for name, args, env, output, code in command_outputs(archive, tmp_path, glm_dir):
        first = run_cli(*args, env=env)
        assert first.returncode == 0, (name, first.stderr)
        target = pathlib.Path(output(json.loads(first.stdout)))
        reader = make_fifo(target)
        try:
            r = run_cli(*args, env=env)
        finally:
            os.close(reader)
        assert is_fifo(target), name
        assert r.returncode == code, (name, r.returncode, r.stderr)
        # Each component words the failed write its own way; all name the
        # path and what stands there.
        assert f"{target}: it is a FIFO, not a regular file" in r.stderr, (name, r.stderr)
        assert not [p for p in target.parent.iterdir() if ".tmp-" in p.name], name
        target.unlink()


def test_a_command_refuses_a_fifo_as_its_output_directory(tmp_path, glm_dir):
    out = tmp_path / "out"
    reader = make_fifo(out)
    try:
        r = run_cli("render-lightning", "--data-dir", str(glm_dir), "--out-dir", str(out), "--width", "320",
                    "--height", "240")
    finally:
        os.close(reader)
    assert r.returncode == 2 and r.stderr.startswith("vorlant: "), r.stderr
    assert "failed to create directory" in r.stderr and r.stderr.endswith(f": {os.strerror(errno.ENOTDIR)}\n"), r.stderr
    assert is_fifo(out)
