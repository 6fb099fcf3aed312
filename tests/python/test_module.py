import importlib
import importlib.machinery
import importlib.util
import subprocess
import sys
import textwrap

import corvane_core
from conftest import REGISTRATION_TABLE


def test_docstring_is_empty_text():
    assert corvane_core.__doc__ == ""


def test_all_lists_registered_rows_in_table_order():
    registered = [name for name in REGISTRATION_TABLE if hasattr(corvane_core, name)]
    assert corvane_core.__all__ == registered
    assert "ContextFragment" in registered


def test_second_import_returns_the_same_module():
    before = list(corvane_core.__all__)
    del sys.modules["corvane_core"]
    again = importlib.import_module("corvane_core")
    assert again is corvane_core
    assert again.__all__ == before


def test_second_initialisation_returns_the_same_module():
    path = corvane_core.__spec__.origin
    loader = importlib.machinery.ExtensionFileLoader("corvane_core", path)
    module_spec = importlib.util.spec_from_file_location("corvane_core", path, loader=loader)
    assert loader.create_module(module_spec) is corvane_core


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


def test_import_writes_nothing():
    r = run_python("import corvane_core")
    assert r.returncode == 0
    assert r.stdout == ""
    assert r.stderr == ""


def test_sub_interpreter_import_fails_with_import_error():
    r = run_python(
        """
        import corvane_core
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import corvane_core")
        except Exception as e:
            print(type(e).__name__, e)
        """
    )
    assert r.returncode == 0, r.stderr
    assert "ImportError" in r.stdout and "sub-interpreters" in r.stdout


def test_internal_error_type_derives_from_base_exception_only():
    err = corvane_core.InternalError
    assert issubclass(err, BaseException)
    assert not issubclass(err, Exception)
    assert err.__bases__ == (BaseException,)
    assert "InternalError" not in corvane_core.__all__
