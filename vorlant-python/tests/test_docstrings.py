"""What help() shows of the module: every public function documents its
arguments, what it returns, what it raises and whether it takes JSON text
or a Python object; and the module's version is the command's."""

import inspect
import json
import os
import pydoc
import re

import pytest

import vorlant
from conftest import run_cli, run_python


@pytest.mark.parametrize("name", vorlant.__all__)
def test_every_function_documents_itself(name):
    # No function had a docstring: vorlant.render_maps_json.__doc__ was None.
    fn = getattr(vorlant, name)
    doc = fn.__doc__
    assert doc and doc.strip(), name
    for parameter in inspect.signature(fn).parameters:
        assert re.search(rf"\b{parameter}\b", doc), (name, parameter)
    assert "Returns" in doc and "Raises" in doc, name
    # What it takes and gives: text or objects.
    if name.endswith("_json"):
        assert "JSON text" in doc, name
    if "request_json" in inspect.signature(fn).parameters:
        assert "not a dict" in doc, name
    if name in ("describe_projected_projection", "describe_projected_geometry", "build_projected_basemap_overlays",
                "normalize_cross_section_request", "render_projected_map", "render_wrf_map",
                "render_sounding_column"):
        assert "Python object" in doc, name
    # The signature stays the interpreter's (the docstring follows it).
    assert fn.__text_signature__.startswith("(")


def test_help_lists_every_function_with_its_text():
    text = pydoc.render_doc(vorlant, renderer=pydoc.plaintext)
    for name in vorlant.__all__:
        fn = getattr(vorlant, name)
        assert f"{name}{inspect.signature(fn)}" in text, name
        first = fn.__doc__.strip().splitlines()[0].strip()
        assert first in text, (name, first)


def test_the_version_is_the_commands():
    # There was no vorlant.__version__.
    r = run_cli("--version")
    assert r.returncode == 0 and r.stdout == f"vorlant {vorlant.__version__}\n"
    assert json.loads(vorlant.agent_capabilities_json())["version"] == vorlant.__version__
    assert re.fullmatch(r"\d+\.\d+\.\d+", vorlant.__version__)
    assert "__version__" not in vorlant.__all__


# Requests each function refuses, the exception it raises and words its
# docstring's clause for that exception holds.
BOX = [-100.0, -90.0, 30.0, 40.0]
REFUSALS = [
    ("render_goes_satellite_json", {"satellite": "goes15"}, "RuntimeError", "unknown satellite"),
    ("render_goes_satellite_json", {"sector": "west"}, "RuntimeError", "sector"),
    ("render_goes_satellite_json", {"products": ["goes_abi_band_99"]}, "RuntimeError", "product"),
    ("render_goes_satellite_json", {"domain": "nowhere"}, "ValueError", "domain is invalid"),
    ("render_goes_native_sequence_json", {"bounds": BOX, "satellite": "goes15"}, "RuntimeError", "unknown satellite"),
    ("render_goes_native_sequence_json", {"bounds": BOX, "product": "sandwich"}, "RuntimeError", "product"),
    ("render_goes_native_sequence_json", {"bounds": [0, 10, 50, 40]}, "RuntimeError", "latitudes"),
    ("render_goes_native_sequence_json", {"bounds": BOX, "downsample": 0.5}, "RuntimeError", "downsample"),
    ("render_goes_native_sequence_json", {"bounds": [1, 2, 3]}, "ValueError", "bounds"),
]


@pytest.mark.parametrize("name,request_,exception,words", REFUSALS)
def test_each_refusal_is_documented_with_its_exception(name, request_, exception, words, tmp_path):
    # The satellite functions raise RuntimeError for an unknown satellite,
    # sector or product and for a native crop's bounds or downsample, which
    # their docstrings did not name (a caller catching ValueError missed them).
    env = {**os.environ, "VORLANT_GOES_ENDPOINT": "https://{bucket}.localhost:9"}
    request_ = {**request_, "cache_dir": str(tmp_path / "cache"), "out_dir": str(tmp_path / "out")}
    code = f"import json, vorlant\ntry:\n    vorlant.{name}({json.dumps(json.dumps(request_))})\n" \
           "except Exception as e:\n    print(type(e).__name__)\n"
    r = run_python(code, env=env)
    assert r.stdout.strip() == exception, (name, request_, r.stdout, r.stderr[-2000:])
    raises = " ".join(getattr(vorlant, name).__doc__.split("Raises", 1)[1].split())
    clause = re.search(rf"{exception} when (.*?)(?:;|\. [A-Z]|\.$)", raises)
    assert clause and words in clause[1], (name, exception, raises)
