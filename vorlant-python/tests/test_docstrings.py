"""What help() shows of the module: every public function documents its
arguments, what it returns, what it raises and whether it takes JSON text
or a Python object; and the module's version is the command's."""

import inspect
import json
import pydoc
import re

import pytest

import vorlant
from conftest import run_cli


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
