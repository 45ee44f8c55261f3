import importlib
import sys

import pytest

import _pallacorde as pc

EXCEPTION_BASES = [
    ("PallacordeError", RuntimeError),
    ("AgentNotFoundError", "PallacordeError"),
    ("ResourceNotFoundError", "PallacordeError"),
    ("InvalidRequestError", "PallacordeError"),
    ("MaxClaimExceededError", "InvalidRequestError"),
    ("ResourceCapacityExceededError", "InvalidRequestError"),
    ("QueueFullError", "PallacordeError"),
    ("AgentAlreadyRegisteredError", "PallacordeError"),
]


def test_module_identity():
    assert sys.version_info[:2] == (3, 12)
    assert pc.__name__ == "_pallacorde"
    assert pc.__doc__ == "Pallacorde: Deadlock prevention for multi-AI-agent systems"


def test_reimport_after_removal_returns_the_same_module():
    first = sys.modules.pop("_pallacorde")
    try:
        again = importlib.import_module("_pallacorde")
        assert again is first
        assert again.PallacordeError is first.PallacordeError
    finally:
        sys.modules["_pallacorde"] = first


@pytest.mark.parametrize("name,base", EXCEPTION_BASES)
def test_exception_classes(name, base):
    cls = getattr(pc, name)
    base_cls = getattr(pc, base) if isinstance(base, str) else base
    assert cls.__bases__ == (base_cls,)
    assert issubclass(cls, RuntimeError)
    assert cls.__module__ == "_pallacorde"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__doc__ is None


def test_exceptions_can_be_raised_and_caught_from_python():
    for name, _ in EXCEPTION_BASES:
        with pytest.raises(pc.PallacordeError) as info:
            raise getattr(pc, name)("message")
        assert info.value.args == ("message",)


def test_every_callable_attribute_is_a_class():
    for name in dir(pc):
        value = getattr(pc, name)
        if callable(value):
            assert isinstance(value, type), name


def test_import_into_an_isolated_subinterpreter_is_refused():
    import os
    import subprocess
    import textwrap

    script = textwrap.dedent(
        f"""
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()  # isolated: its extensions must support several interpreters
        try:
            interpreters.run_string(interp, "import sys; sys.path[:0] = {sys.path!r}; import _pallacorde")
        except interpreters.RunFailedError as error:
            print(error)
        finally:
            interpreters.destroy(interp)
        """
    )
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=dict(os.environ)
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("<class 'ImportError'>"), out.stdout + out.stderr
    assert "_pallacorde" in out.stdout


def _other_interpreter():
    import glob
    import os

    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = sorted(glob.glob(os.path.join(root, "versions", "3.1[13]*", "bin", "python3")))
    return found[0] if found else None


@pytest.mark.skipif(_other_interpreter() is None, reason="no Python other than 3.12 installed")
def test_import_into_another_interpreter_version_fails():
    import subprocess

    loader = (
        "import importlib.machinery, importlib.util, sys\n"
        f"loader = importlib.machinery.ExtensionFileLoader('_pallacorde', {pc.__file__!r})\n"
        "spec = importlib.util.spec_from_file_location('_pallacorde', loader.path, loader=loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([_other_interpreter(), "-c", loader], capture_output=True, text=True, timeout=60)
    assert out.stdout.startswith(
        "Python version mismatch: module was compiled for Python 3.12, "
        "but the interpreter version is incompatible: "
    ), out.stdout + out.stderr
