import inspect
import subprocess
import sys
import textwrap

import pytest

import vorlant


def test_workspace_name():
    assert vorlant.workspace_name() == "vorlant"


def test_registered_functions_and_signatures():
    assert vorlant.__all__[0] == "workspace_name"
    for name in vorlant.__all__:
        assert callable(getattr(vorlant, name))
    assert str(inspect.signature(vorlant.workspace_name)) == "()"
    assert vorlant.__doc__ == ""


def test_no_argument_function_refuses_arguments():
    with pytest.raises(TypeError, match=r"^vorlant\.workspace_name\(\) takes no arguments \(1 given\)$"):
        vorlant.workspace_name(1)
    with pytest.raises(TypeError):
        vorlant.workspace_name(x=1)


def test_module_is_reused_on_reimport():
    first = sys.modules["vorlant"]
    del sys.modules["vorlant"]
    try:
        import vorlant as again

        assert again is first
    finally:
        sys.modules["vorlant"] = first


def test_second_interpreter_cannot_load_the_module():
    # Run in a child so that the sub-interpreter does not outlive the test.
    code = textwrap.dedent(
        """
        import _xxsubinterpreters as interpreters
        import vorlant
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import vorlant")
        except interpreters.RunFailedError as e:
            print("refused:", e)
        else:
            print("loaded")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "ImportError" in out.stdout
    assert "vorlant can be loaded by only one interpreter of a process" in out.stdout
