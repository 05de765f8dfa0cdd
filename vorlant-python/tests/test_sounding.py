"""The sounding requests: reading the column, results, errors, signatures
and the page file."""

import inspect
import json
import math
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import vorlant

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "vorlant-sounding" / "tests"))
import columns  # noqa: E402

KEYS = ["renderer", "output_path", "levels", "station_id", "valid_time"]


def small_column(**extra):
    c = {
        "pressure_hpa": [1000, 925, 850, 700, 500, 300],
        "height_m_msl": [100, 760, 1480, 3000, 5600, 9200],
        "temperature_c": [25, 20, 16, 6, -10, -40],
        "dewpoint_c": [18, 15, 10, -2, -25, -55],
        "u_ms": [2, 5, 8, 12, 20, 30],
        "v_ms": [5, 8, 8, 5, 0, 0],
    }
    c.update(extra)
    return c


def test_signatures_and_places():
    names = vorlant.__all__
    assert names.index("render_sounding_column") + 1 == names.index("render_sounding_column_json")
    assert names[-2:] == ["render_sounding_column", "render_sounding_column_json"]
    assert str(inspect.signature(vorlant.render_sounding_column)) == "(column, output_path)"
    assert str(inspect.signature(vorlant.render_sounding_column_json)) == "(column_json, output_path)"
    assert "column" in vorlant.render_sounding_column.__doc__  # help() says what it takes
    with pytest.raises(TypeError):
        vorlant.render_sounding_column(small_column())
    with pytest.raises(TypeError):
        vorlant.render_sounding_column_json(json.dumps(small_column()), 5)
    with pytest.raises(TypeError):
        vorlant.render_sounding_column_json(small_column(), "x.png")


def test_dict_and_its_json_text_give_equal_pages_and_results(tmp_path):
    column = columns.supercell_column(step=4)
    a, b, c = tmp_path / "a.png", tmp_path / "b.png", tmp_path / "c.png"
    ra = vorlant.render_sounding_column(column, str(a))
    rb = vorlant.render_sounding_column(json.dumps(column), str(b))
    rc = json.loads(vorlant.render_sounding_column_json(json.dumps(column), str(c)))
    assert list(ra) == KEYS
    assert ra["levels"] == len(column["pressure_hpa"])
    assert ra["station_id"] == "WK82" and ra["valid_time"] == column["metadata"]["valid_time"]
    assert {**ra, "output_path": ""} == {**rb, "output_path": ""} == {**rc, "output_path": ""}
    assert ra["output_path"] == str(a)
    assert a.read_bytes() == b.read_bytes() == c.read_bytes()
    assert a.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    text = vorlant.render_sounding_column_json(json.dumps(column), str(c))
    assert text.startswith('{\n  "renderer": ') and not text.endswith("\n")


def test_results_without_metadata_and_paths(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    r = vorlant.render_sounding_column(small_column(), "bare.png")
    assert (r["station_id"], r["valid_time"], r["levels"]) == ("", "", 6)
    assert (tmp_path / "bare.png").stat().st_size > 1000
    deep = tmp_path / "one" / "two" / "page.png"
    vorlant.render_sounding_column(small_column(), str(deep))
    assert deep.is_file()
    assert not [p for p in deep.parent.iterdir() if p.name.startswith(".")]  # no temporary file left


def invalid(text):
    with pytest.raises(ValueError) as e:
        vorlant.render_sounding_column_json(text, "unused.png")
    assert str(e.value).startswith("Invalid sounding column: ")
    return str(e.value)[len("Invalid sounding column: "):]


def test_metadata_is_optional_field_by_field(tmp_path):
    # A metadata object holding only a latitude (the hemisphere's storm) was
    # refused for its missing station and time, though metadata is optional.
    for metadata in ({}, {"latitude_deg": -30.0}, {"station_id": "X"}):
        out = tmp_path / "page.png"
        vorlant.render_sounding_column_json(json.dumps({**small_column(), "metadata": metadata}), str(out))
        assert out.stat().st_size > 0


def test_reader_table():
    ok = small_column()
    dumps = json.dumps
    cases = [
        (dumps({k: v for k, v in ok.items() if k != "u_ms"}), "missing field `u_ms` at line 1 column"),
        ('{"pressure_hpa": [1, 2], "pressure_hpa": [3, 4]}', "duplicate field `pressure_hpa` at line 1 column 39"),
        (dumps({**ok, "omega_pa_s": None}), "invalid type: null, expected a sequence at line 1 column"),
        (dumps({**ok, "metadata": None}), "invalid type: null, expected struct SoundingMetadata at line 1"),
        (dumps({**ok, "metadata": {"station_id": 7}}), "invalid type: integer `7`, expected a string"),
        (dumps({**ok, "metadata": {"latitude_deg": "35N"}}), 'invalid type: string "35N", expected'),
        (dumps({**ok, "u_ms": [1, "2", 3, 4, 5, 6]}), 'invalid type: string "2", expected a number'),
        (dumps({**ok, "u_ms": [1, [2], 3, 4, 5, 6]}), "invalid type: sequence, expected a number"),
        ('"text"', 'invalid type: string "text", expected struct SoundingColumn at line 1 column 6'),
        ("[[1, 2], [0, 1], [2, 1], [1, 0], [0, 0]]",
         "invalid length 5, expected struct SoundingColumn with 8 elements at line 1 column 40"),
        ('[[1, 2], [0, 1], [2, 1], [1, 0], [0, 0], [0, 0], [], ["a", "b", 1, 2, 3], 7]',
         "trailing characters at line 1 column 75"),  # the ninth value
        ('[[1, 2], [0, 1], [2, 1], [1, 0], [0, 0], [0, 0], [], null]',
         "invalid type: null, expected struct SoundingMetadata at line 1 column 57"),
        ('[[1, 2], [0, 1], [2, 1], [1, 0], [0, 0], [0, 0], [], ["K", "T", null]]',
         "invalid length 3, expected struct SoundingMetadata with 8 elements"),
        (dumps(ok) + " x", "trailing characters at line 1 column"),
        ("{", "EOF while parsing an object at line 1 column 1"),
    ]
    for text, message in cases:
        got = invalid(text)
        assert got.startswith(message), (text, got)


def test_array_forms_and_nan(tmp_path):
    ok = small_column()
    arrays = [ok[k] for k in ("pressure_hpa", "height_m_msl", "temperature_c", "dewpoint_c", "u_ms", "v_ms")]
    r = vorlant.render_sounding_column(arrays + [[], ["KOUN", "00Z", 35.2, None, None]], str(tmp_path / "a.png"))
    assert r["station_id"] == "KOUN" and r["levels"] == 6
    r = vorlant.render_sounding_column(ok, str(tmp_path / "b.png"))
    assert r["valid_time"] == ""
    with pytest.raises(TypeError):
        vorlant.render_sounding_column({"x": object()}, str(tmp_path / "c.png"))  # json.dumps's own error


# The keys of the column and of its metadata in declared order, as the README
# names them.
COLUMN_KEYS = ["pressure_hpa", "height_m_msl", "temperature_c", "dewpoint_c", "u_ms", "v_ms", "omega_pa_s", "metadata"]
METADATA_KEYS = ["station_id", "valid_time", "latitude_deg", "longitude_deg", "elevation_m", "sample_method",
                 "box_radius_lat_deg", "box_radius_lon_deg"]
METADATA = {"station_id": "K", "valid_time": "00Z"}


def renamed(record, key, new):
    """The record with `key` written as `new` in its place, or `new` added."""
    if key not in record:
        return dict(record, **{new: None})
    return {new if k == key else k: v for k, v in record.items()}


@pytest.mark.parametrize("where,keys", [("column", COLUMN_KEYS), ("metadata", METADATA_KEYS)])
def test_every_misspelt_key_is_refused(where, keys):
    # A key the column or its metadata does not take was skipped: a misspelt
    # "omega_pa_s" or "elevation_m" left it out of the page without a word.
    known = ", ".join(f"`{k}`" for k in keys)
    for key in keys:
        bad = key[:-2] + key[-1] + key[-2]  # the last two letters swapped
        if where == "column":
            record = renamed(small_column(), key, bad)
        else:
            record = small_column(metadata=renamed(METADATA, key, bad))
        for text in (json.dumps(record), json.dumps(record, indent=1)):
            before = text[:text.index(f'"{bad}"') + len(bad) + 2]  # by hand: up to the key's closing quote
            line, column = before.count("\n") + 1, len(before) - before.rfind("\n") - 1
            assert invalid(text) == f"unknown field `{bad}`, expected one of {known} at line {line} column {column}"
        with pytest.raises(ValueError) as e:
            vorlant.render_sounding_column(record, "/nonexistent/page.png")
        assert str(e.value).startswith(f"Invalid sounding column: unknown field `{bad}`")


@pytest.mark.parametrize("edit,message", [
    (dict(pressure_hpa=[1000], height_m_msl=[0], temperature_c=[20], dewpoint_c=[10], u_ms=[1], v_ms=[1]),
     "field `pressure_hpa` needs at least 2 values, got 1"),
    (dict(temperature_c=[25, 20, 16, 6, -10]), "field `temperature_c` length mismatch: expected 6, got 5"),
    (dict(pressure_hpa=[1000, 925, 850, 850.5, 500, 300]),
     "field `pressure_hpa` contains invalid data: values must be monotonic non-increasing, but index 3 rose from "
     "850 to 850.5"),
    (dict(dewpoint_c=[25.1, 15, 10, -2, -25, -55]),
     "field `dewpoint_c` contains invalid data: index 0 has dewpoint 25.1 C above temperature 25 C"),
    (dict(pressure_hpa=[100, 90, 80, 70, 50, 30]), "all pressure values are below 100 hPa"),
    # A repeated level once passed and shifted CIN, LFC and helicity silently.
    (dict(pressure_hpa=[1000, 925, 850, 850, 500, 300]),
     "field `pressure_hpa` contains invalid data: values must fall from level to level, but index 3 repeats 850 "
     "of index 2"),
    # Heights in feet passed and the page showed its depths' numbers over
    # other depths (679.8 m: numpy's hypsometric thickness of the first layer).
    (dict(height_m_msl=[z * 3.28084 for z in [100, 760, 1480, 3000, 5600, 9200]]),
     "field `height_m_msl` contains invalid data: index 1 lies 2165.4 m above index 0, where its pressures and "
     "temperatures put 679.8 m (m above mean sea level expected)"),
])
def test_refused_columns_leave_no_directory(tmp_path, edit, message):
    # A column the check refuses is a fault of the request: a ValueError, as
    # the README says (it was a RuntimeError).
    target = tmp_path / "made" / "later" / "page.png"
    with pytest.raises(ValueError) as e:
        vorlant.render_sounding_column(small_column(**edit), str(target))
    assert str(e.value) == message
    # The column is checked before anything is created (it used to make the directories first).
    assert not (tmp_path / "made").exists()


# A value JSON cannot carry (NaN or infinity: null in JSON, NaN or Infinity
# from json.dumps) is refused by the column's check, which names its field
# and index, however the column comes: a dict, its json.dumps text, or JSON
# with null. (It once failed in the JSON reader, naming a column of the text.)
@pytest.mark.parametrize("form", ["dict", "json.dumps", "null"])
@pytest.mark.parametrize("field,index,value", [
    ("temperature_c", 1, math.nan),
    ("pressure_hpa", 0, math.inf),
    ("u_ms", 4, -math.inf),
])
def test_values_json_cannot_carry_are_named_by_field_and_index(tmp_path, form, field, index, value):
    column = small_column()
    column[field] = list(column[field])
    column[field][index] = value
    target = tmp_path / "page.png"
    with pytest.raises(ValueError) as e:
        if form == "dict":
            vorlant.render_sounding_column(column, str(target))
        elif form == "json.dumps":
            vorlant.render_sounding_column_json(json.dumps(column), str(target))
        else:
            column[field][index] = None
            vorlant.render_sounding_column_json(json.dumps(column), str(target))
    # JSON carries none of them: each reaches the check as a missing value.
    assert str(e.value) == f"field `{field}` contains invalid data: index {index} must be finite, got NaN"
    assert not target.exists()


def test_failed_write_keeps_the_existing_page(tmp_path):
    # A file-size limit makes the write fail part way: the page written
    # before stays whole (it used to be truncated and rewritten in place).
    target = tmp_path / "page.png"
    target.write_bytes(b"OLD PAGE" * 10)
    code = textwrap.dedent(f"""
        import resource, signal, json, vorlant
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        column = json.loads({json.dumps(json.dumps(small_column()))})
        try:
            vorlant.render_sounding_column(column, {str(target)!r})
        except RuntimeError as e:
            print("RuntimeError:", e)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ)
    assert f"RuntimeError: failed to write {target}: File too large" in out.stdout, out.stdout + out.stderr
    assert target.read_bytes() == b"OLD PAGE" * 10
    assert [p.name for p in tmp_path.iterdir()] == ["page.png"]  # the temporary file is gone
    # A directory in the way: the file system's text and the path, without a
    # prefix.
    (tmp_path / "dir.png").mkdir()
    (tmp_path / "dir.png" / "keep").write_text("x")
    with pytest.raises(RuntimeError, match=f"^failed to write {re.escape(str(tmp_path / 'dir.png'))}: Is a directory$"):
        vorlant.render_sounding_column(small_column(), str(tmp_path / "dir.png"))
    assert (tmp_path / "dir.png" / "keep").read_text() == "x"
