"""What importing the module binds, and the start-up rules (each in a fresh interpreter)."""

import os
import sys

import pytest

from conftest import run_python, run_python_ok, subprocess_env
from declarations import FULL_BUILD, FULL_ONLY_METHODS, FUNCTIONS, METHODS

pytestmark = pytest.mark.both

STANDARD_MODULES = ["base64", "inspect", "json", "os", "types"] if FULL_BUILD else ["base64", "json", "os"]


def test_constants(quorvel):
    expected = {"MAX_EXPOSED_IO": 32, "PBKDF2_ITERATIONS": 200000}
    if FULL_BUILD:
        expected["CORE_API_VERSION"] = 8
    for name, value in expected.items():
        assert type(getattr(quorvel, name)) is int
        assert getattr(quorvel, name) == value


def test_module_has_no_docstring(quorvel):
    assert quorvel.__doc__ is None


def test_start_up_imports_are_bound(quorvel):
    import typing

    import cryptography.exceptions
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

    for name in STANDARD_MODULES:
        assert getattr(quorvel, name) is sys.modules[name]
    for name in ("Any", "Dict", "List", "Tuple"):
        assert getattr(quorvel, name) is getattr(typing, name)
    assert quorvel.InvalidTag is cryptography.exceptions.InvalidTag
    assert quorvel.hashes is hashes
    assert quorvel.AESGCM is AESGCM
    assert quorvel.PBKDF2HMAC is PBKDF2HMAC


@pytest.mark.cryptography
def test_names_are_bound_in_start_up_order():
    names = run_python_ok("import quorvel; print(*vars(quorvel))").split()
    constants = (
        ["MAX_EXPOSED_IO", "CORE_API_VERSION", "PBKDF2_ITERATIONS"]
        if FULL_BUILD
        else ["MAX_EXPOSED_IO", "PBKDF2_ITERATIONS"]
    )
    functions = [name for name, _, _ in FUNCTIONS]
    steps = (
        STANDARD_MODULES
        + ["Any", "Dict", "List", "Tuple", "InvalidTag", "hashes", "AESGCM", "PBKDF2HMAC"]
        + constants
        + functions
        + ["BlackBoxRuntime"]
    )
    assert [name for name in names if not name.startswith("__")] == steps


@pytest.mark.cryptography
def test_module_functions_are_exactly_the_declared_ones():
    functions = run_python_ok(
        """
        import quorvel
        print(*[name for name, value in vars(quorvel).items()
                if type(value).__name__ == "function" and value.__module__ == "quorvel"])
        """
    ).split()
    assert functions == [name for name, _, _ in FUNCTIONS]


def test_class_is_made_as_type_makes_it(quorvel):
    cls = quorvel.BlackBoxRuntime
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "quorvel"
    assert cls.__qualname__ == "BlackBoxRuntime"
    assert cls.__doc__ is None
    assert cls.__init__ is object.__init__


def test_class_holds_exactly_the_static_methods_in_declared_order(quorvel):
    namespace = vars(quorvel.BlackBoxRuntime)
    assert list(namespace) == (
        ["__module__"] + [name for name, _, _ in METHODS] + ["__dict__", "__weakref__", "__doc__"]
    )
    assert all(isinstance(namespace[name], staticmethod) for name, _, _ in METHODS)


@pytest.mark.py310
@pytest.mark.parametrize("name", ["CORE_API_VERSION", "inspect", "types"])
def test_310_build_lacks_full_build_module_names(quorvel, name):
    with pytest.raises(AttributeError):
        getattr(quorvel, name)


@pytest.mark.py310
@pytest.mark.parametrize("name", FULL_ONLY_METHODS)
def test_310_build_lacks_full_build_methods(quorvel, name):
    with pytest.raises(AttributeError):
        getattr(quorvel.BlackBoxRuntime, name)


@pytest.mark.cryptography
def test_import_without_the_host_and_without_touching_files_or_network():
    out = run_python_ok(
        """
        import sys
        events = []
        def hook(event, args):
            if event == "open":
                events.append(("open", str(args[0])))
            elif event.startswith(("socket.", "subprocess.", "os.system", "os.exec", "os.spawn")):
                events.append((event, ""))
        sys.addaudithook(hook)
        import quorvel
        imported = set(sys.modules)
        print("host imported:", sorted(m for m in imported if m == "nodes" or m.startswith("comfy")))
        allowed = (".py", ".pyc", ".so", ".pth")
        print("other events:", [e for e in events if not (e[0] == "open" and e[1].endswith(allowed))])
        """
    )
    assert "host imported: []" in out
    assert "other events: []" in out


@pytest.mark.cryptography
def test_same_object_on_reimport_and_reload_without_rerunning_start_up():
    out = run_python_ok(
        """
        import importlib, sys
        import quorvel
        first = quorvel
        derive = quorvel._derive_key
        quorvel.MAX_EXPOSED_IO = 99          # a re-run of start-up would rebind it
        for _ in range(20):
            del sys.modules["quorvel"]
            import quorvel
            assert quorvel is first
        assert importlib.reload(quorvel) is first
        print(quorvel.MAX_EXPOSED_IO, quorvel._derive_key is derive)
        """
    )
    assert out.split() == ["99", "True"]


@pytest.mark.cryptography
def test_a_second_module_object_cannot_be_initialised():
    out = run_python_ok(
        """
        import ctypes, types
        import quorvel
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.restype = ctypes.c_int
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        try:
            api.PyModule_ExecDef(types.ModuleType("quorvel"), api.PyModule_GetDef(quorvel))
        except RuntimeError as error:
            print(error)
        """
    )
    assert out.strip() == "Module 'quorvel' has already been imported. Re-initialisation is not supported."


INTERPRETER_CHANGED = "Interpreter change detected - this module can only be loaded into one interpreter per process."
# From 3.12 on, an isolated sub-interpreter (its own GIL) refuses the module before start-up
# runs; one sharing the main GIL (the legacy configuration) reaches the module's own check.
REFUSED_BY_THE_INTERPRETER = "module quorvel does not support loading in subinterpreters"

if sys.version_info < (3, 12):
    SUB_INTERPRETER_CASES = {"default": ("_xxsubinterpreters.create()", INTERPRETER_CHANGED)}
elif sys.version_info < (3, 13):
    SUB_INTERPRETER_CASES = {
        "isolated": ("_xxsubinterpreters.create(isolated=True)", REFUSED_BY_THE_INTERPRETER),
        "shared GIL": ("_xxsubinterpreters.create(isolated=False)", INTERPRETER_CHANGED),
    }
else:
    SUB_INTERPRETER_CASES = {
        "isolated": ("_interpreters.create()", REFUSED_BY_THE_INTERPRETER),
        "shared GIL": ("_interpreters.create(_interpreters.new_config('legacy'))", INTERPRETER_CHANGED),
    }


@pytest.mark.cryptography
@pytest.mark.parametrize("create, message", SUB_INTERPRETER_CASES.values(), ids=SUB_INTERPRETER_CASES)
def test_a_sub_interpreter_is_refused(create, message):
    # The private module's name and how run_string reports a failure follow the interpreter.
    out = run_python_ok(
        f"""
        import sys
        import quorvel
        if sys.version_info < (3, 13):
            import _xxsubinterpreters
            def import_in(interp):
                try:
                    _xxsubinterpreters.run_string(interp, "import quorvel")
                except _xxsubinterpreters.RunFailedError as error:
                    return str(error)
            destroy = _xxsubinterpreters.destroy
        else:
            import _interpreters
            def import_in(interp):
                failure = _interpreters.run_string(interp, "import quorvel")
                return f"<class '{{failure.type.__name__}}'>: {{failure.msg}}" if failure else None
            destroy = _interpreters.destroy
        for attempt in range(2):
            interp = {create}
            try:
                print(import_in(interp))
            finally:
                destroy(interp)
        print(quorvel._b64e(b"ok"))
        """
    )
    assert out.splitlines() == [f"<class 'ImportError'>: {message}"] * 2 + ["b2s="]


@pytest.mark.cryptography
def test_failed_start_up_leaves_nothing_and_a_later_import_succeeds():
    out = run_python_ok(
        """
        import sys
        sys.modules["cryptography"] = None
        try:
            import quorvel
        except ImportError as error:
            print("first:", type(error).__name__)
        print("kept:", "quorvel" in sys.modules)
        del sys.modules["cryptography"]
        import quorvel
        print("second:", quorvel.PBKDF2_ITERATIONS, quorvel._b64e(b"ok"))
        """
    )
    assert out.splitlines() == ["first: ModuleNotFoundError", "kept: False", "second: 200000 b2s="]


def test_without_cryptography_import_fails_with_import_error(tmp_path):
    (tmp_path / "sitecustomize.py").write_text(
        "import sys\n"
        "class Block:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name.split('.')[0] == 'cryptography':\n"
        "            raise ImportError('no cryptography here')\n"
        "sys.meta_path.insert(0, Block())\n"
    )
    result = run_python(
        """
        import sys
        try:
            import quorvel
        except ImportError as error:
            print(type(error).__name__, error, "quorvel" in sys.modules)
        """,
        PYTHONPATH=os.pathsep.join([str(tmp_path), subprocess_env()["PYTHONPATH"]]),
    )
    assert result.stdout.strip() == "ImportError no cryptography here False"
