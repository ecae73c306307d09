"""The `cryptography` marker, checked: a test during which the cryptography package is called
fails unless it carries the marker (the oldest-cryptography runs of scripts/test run only the
marked tests, so an unmarked one would never meet the package's lower bound).

What is seen:
- in this process, each call of `AESGCM`, `PBKDF2HMAC` and `hashes.SHA256`, the package's
  objects the module calls (its `InvalidTag` comes only out of `AESGCM`'s methods): before any
  test module imports them, each is replaced, in its own module of the package, by a stand-in
  that notes the call and passes everything through (attributes, isinstance and issubclass
  too), so the module's start-up binds the stand-ins as well and a test sees them as the
  package's own objects;
- in an interpreter a test starts: the first import of the package there (the module's
  start-up imports it), noted by tests/cryptography_calls_site/sitecustomize.py, which
  `subprocess_env` puts on the interpreter's path; a Python interpreter started without that
  folder on its path (or with -I, -E or -S) counts as touching the package, as nothing tells.

Setting up and tearing a test down count with it (a fixture that seals, for instance)."""

import os
import re
import sys
import tempfile
from pathlib import Path

import pytest

SITE = Path(__file__).resolve().parent / "cryptography_calls_site"
CALLS_FILE_VARIABLE = "QUORVEL_CRYPTOGRAPHY_CALLS"
WATCHED = (
    ("cryptography.hazmat.primitives.ciphers.aead", "AESGCM"),
    ("cryptography.hazmat.primitives.kdf.pbkdf2", "PBKDF2HMAC"),
    ("cryptography.hazmat.primitives.hashes", "SHA256"),
)
PYTHON_NAME = re.compile(r"python[0-9.]*")


class _Seen:
    """What the running test touched: names of the package's objects called here, and whether
    an interpreter it started imported the package (or may have)."""

    def __init__(self):
        self.called = set()
        self.started = []

    def clear(self):
        self.called.clear()
        self.started.clear()


SEEN = _Seen()


class Watched:
    """Stands in for one callable of the package: notes each call, passes everything through."""

    __slots__ = ("_target", "_name")

    def __init__(self, target, name):
        object.__setattr__(self, "_target", target)
        object.__setattr__(self, "_name", name)

    def __call__(self, *args, **kwargs):
        SEEN.called.add(self._name)
        return self._target(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._target, name)

    def __setattr__(self, name, value):
        setattr(self._target, name, value)

    def __instancecheck__(self, instance):
        return isinstance(instance, self._target)

    def __subclasscheck__(self, subclass):
        return issubclass(subclass, self._target)

    def __repr__(self):
        return repr(self._target)


def _install_stand_ins():
    import importlib

    for module_name, name in WATCHED:
        module = importlib.import_module(module_name)
        original = getattr(module, name)
        if not isinstance(original, Watched):
            setattr(module, name, Watched(original, name))
    if "quorvel" in sys.modules:
        raise pytest.UsageError("quorvel was imported before the cryptography marker's check was set up")


def _python_without_the_watch(args):
    """Whether a process started with these subprocess.Popen arguments is a Python interpreter
    that would not note its imports of the package."""
    executable, argv, _, env = args
    argv = [os.fsdecode(argv)] if isinstance(argv, (str, bytes, os.PathLike)) else [os.fsdecode(a) for a in argv]
    program = os.fsdecode(executable) if executable is not None else (argv[0] if argv else "")
    if not PYTHON_NAME.fullmatch(os.path.basename(program)) and program != sys.executable:
        return False
    for argument in argv[1:]:
        if not argument.startswith("-") or argument.startswith(("-c", "-m", "--")):
            break
        if any(flag in argument for flag in "IES"):  # no sitecustomize, or no PYTHONPATH
            return True
    environment = os.environ if env is None else env
    path = environment.get("PYTHONPATH") or (env or {}).get(b"PYTHONPATH") or ""
    return str(SITE) not in os.fsdecode(path).split(os.pathsep)


def _audit(event, args):
    if event == "subprocess.Popen" and _python_without_the_watch(args):
        SEEN.started.append("a Python interpreter without the watch on its path")


class CryptographyMarkerCheck:
    def __init__(self):
        descriptor, self.calls_file = tempfile.mkstemp(prefix="quorvel-cryptography-calls-")
        os.close(descriptor)
        os.environ[CALLS_FILE_VARIABLE] = self.calls_file
        self.size = 0
        _install_stand_ins()
        sys.addaudithook(_audit)

    def touched(self):
        """What the running test touched so far (empty: nothing)."""
        size = os.stat(self.calls_file).st_size
        started = size > self.size
        self.size = size
        if started:
            SEEN.started.append("an interpreter it started imported the package")
        return sorted(SEEN.called) + SEEN.started

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_protocol(self, item, nextitem):
        self.touched()
        SEEN.clear()
        yield

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_makereport(self, item, call):
        outcome = yield
        if call.when == "setup":
            return  # the set-up counts with the call
        report = outcome.get_result()
        touched = self.touched()
        SEEN.clear()
        if touched and report.passed and not item.get_closest_marker("cryptography"):
            report.outcome = "failed"
            report.longrepr = (
                f"{item.nodeid} calls into the cryptography package ({', '.join(dict.fromkeys(touched))}) "
                "but is not marked cryptography: add @pytest.mark.cryptography"
            )

    def pytest_unconfigure(self, config):
        os.environ.pop(CALLS_FILE_VARIABLE, None)
        Path(self.calls_file).unlink(missing_ok=True)
