"""Shared test set-up: which build is under test, the module's folder, build markers,
subprocess helpers and the stand-in host."""

import importlib.util
import os
import signal
import subprocess
import sys
import sysconfig
import textwrap
from importlib import metadata
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
TESTS = Path(__file__).resolve().parent
# QUORVEL_INSTALLED=1: the module and the tool are the ones a wheel installed into the running
# venv (scripts/test installs each into a fresh one), and nothing of the checkout's may stand
# in for them.
INSTALLED = os.environ.get("QUORVEL_INSTALLED") == "1"


def _installed_module_dir():
    """The folder of the installed module, after checking that the module and the tool found
    on the path are the files the installed wheel recorded; the run stops otherwise."""
    site_packages = Path(sysconfig.get_path("platlib")).resolve()
    problems = []
    if sys.prefix == sys.base_prefix:
        problems.append(f"{sys.executable} does not run in a venv")
    try:
        recorded = {Path(file.locate()).resolve() for file in metadata.distribution("quorvel").files or ()}
    except metadata.PackageNotFoundError:
        recorded = set()
        problems.append("no quorvel distribution is installed")
    origins = {}
    for name in ("quorvel", "quorvel_cli"):
        spec = importlib.util.find_spec(name)
        origins[name] = Path(spec.origin).resolve() if spec and spec.origin else None
        if origins[name] is None or origins[name] not in recorded or site_packages not in origins[name].parents:
            problems.append(
                f"{name} would be imported from {origins[name]}, not from the wheel installed in {site_packages}"
            )
    checkout_folders = (ROOT / "build", ROOT / "python")
    leaks = [
        entry
        for entry in sys.path
        if any(
            folder == Path(entry or ".").resolve() or folder in Path(entry or ".").resolve().parents
            for folder in checkout_folders
        )
    ]
    if leaks:
        problems.append(f"the checkout's build or package folders are on the path: {leaks}")
    if problems:
        raise pytest.UsageError("the installed module is not what would be tested:\n  " + "\n  ".join(problems))
    return origins["quorvel"].parent


if INSTALLED:
    BUILD_DIR = _installed_module_dir()
    # What the interpreters a test starts get on their path for the module: nothing, the
    # venv's own packages hold it.
    MODULE_PATH = []
else:
    # The module under test: the release build of this interpreter's version (scripts/build
    # makes build/release/py<XY>), or the folder QUORVEL_BUILD_DIR names.
    BUILD_DIR = Path(
        os.environ.get("QUORVEL_BUILD_DIR")
        or ROOT / "build" / "release" / f"py{sys.version_info.major}{sys.version_info.minor}"
    )
    MODULE_PATH = [str(BUILD_DIR)]
    sys.path.insert(0, str(BUILD_DIR))
sys.path.insert(0, str(TESTS / "host"))
CRYPTOGRAPHY_CALLS_SITE = str(TESTS / "cryptography_calls_site")

# The build under test: the 3.10 build for CPython 3.10, the full build otherwise.
BUILD = "py310" if sys.version_info[:2] == (3, 10) else "full"
BUILD_MARKERS = {"full", "py310", "both"}  # declared in pyproject.toml, as "slow" is
SANITIZED = os.environ.get("QUORVEL_SANITIZED") == "1"
# QUORVEL_FAST_PATHS=0: the module under test is the reference build (configured with
# QUORVEL_FAST_PATHS=OFF), whose runs take the plain port alone; tests that tell which path a run
# took expect the slow one.
FAST_PATHS = os.environ.get("QUORVEL_FAST_PATHS") != "0"


def pytest_configure(config):
    from cryptography_calls import CryptographyMarkerCheck

    config.pluginmanager.register(CryptographyMarkerCheck(), "cryptography-marker-check")


def pytest_collection_modifyitems(config, items):
    unmarked = []
    for item in items:
        # The closest build marker wins: a test's own marker over its module's.
        marker = next((m.name for m in item.iter_markers() if m.name in BUILD_MARKERS), None)
        if marker is None:
            unmarked.append(item.nodeid)
        elif marker not in ("both", BUILD):
            item.add_marker(pytest.mark.skip(reason=f"not for the {BUILD} build"))
    if unmarked:
        raise pytest.UsageError("tests without a build marker (full, py310 or both):\n  " + "\n  ".join(unmarked))


def pytest_make_parametrize_id(config, val, argname):
    """An object that only claims to be a number or a text (through __class__) is named by its
    type: pytest would show its address, which differs between pytest-xdist's workers, whose
    collections must match."""
    plain = (int, float, complex, str, bytes)
    if isinstance(val, plain) and not issubclass(type(val), plain):
        return type(val).__name__
    return None


def pytest_terminal_summary(terminalreporter):
    path = os.environ.get("QUORVEL_SUMMARY_FILE")
    if not path:
        return
    stats = terminalreporter.stats
    count = {key: len(stats.get(key, ())) for key in ("passed", "failed", "skipped", "error", "xfailed")}
    ran = count["passed"] + count["failed"] + count["error"] + count["xfailed"]
    expected = f", expected failures {count['xfailed']}" if count["xfailed"] else ""
    Path(path).write_text(
        f"ran {ran}, passed {count['passed']}, failed {count['failed']}, "
        f"errors {count['error']}, skipped {count['skipped']}{expected}\n"
    )


def subprocess_env(**extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([*MODULE_PATH, str(TESTS / "host")])
    env.update(extra)
    # Last on the path: whether the interpreter imports the cryptography package, for the
    # check of the cryptography marker (tests/cryptography_calls.py).
    path = [entry for entry in env["PYTHONPATH"].split(os.pathsep) if entry]
    if CRYPTOGRAPHY_CALLS_SITE not in path:
        env["PYTHONPATH"] = os.pathsep.join([*path, CRYPTOGRAPHY_CALLS_SITE])
    return env


def start_python(code, *, stdin=None, pass_fds=(), **extra_env):
    """Starts `code` in a fresh interpreter of the same kind, with the module importable, and
    returns at once; finish_python waits for it. For interpreters that run at the same time.
    `stdin` and `pass_fds` go to subprocess.Popen."""
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=subprocess_env(**extra_env),
        stdin=stdin,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        pass_fds=pass_fds,
        text=True,
    )


def finish_python(process, *, timeout=120):
    """Waits for an interpreter start_python started (killing it after `timeout` seconds) and
    returns its CompletedProcess. Under the sanitizers, an interpreter that a finding stopped
    fails the test, its report shown."""
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise
    result = subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)
    if SANITIZED and result.returncode == -signal.SIGABRT:
        # AddressSanitizer's report is in its log file (printed after the run), UBSan's here.
        pytest.fail(f"a sanitizer stopped the interpreter this test started:\n{result.stderr[-20000:]}", pytrace=False)
    return result


def run_python(code, *, timeout=120, **extra_env):
    """Runs `code` in a fresh interpreter of the same kind, with the module importable (see
    finish_python)."""
    return finish_python(start_python(code, **extra_env), timeout=timeout)


def run_python_ok(code, **kwargs):
    """Runs `code` in a fresh interpreter and returns its standard output; fails on a non-zero exit."""
    result = run_python(code, **kwargs)
    assert result.returncode == 0, f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}"
    return result.stdout


@pytest.fixture
def quorvel():
    import quorvel as module

    if INSTALLED:
        assert Path(module.__file__).resolve().parent == BUILD_DIR, module.__file__
    return module


@pytest.fixture
def runtime(quorvel):
    return quorvel.BlackBoxRuntime


@pytest.fixture
def host():
    """The stand-in host, installed as `nodes` for the length of one test."""
    import standin_host

    installed = standin_host.install()
    try:
        yield installed
    finally:
        standin_host.uninstall()


@pytest.fixture
def graph(host):
    """The stand-in host with the runner tests' recording node classes (execution_graph)."""
    from execution_graph import recording_graph

    yield from recording_graph(host)


@pytest.fixture
def kept(runtime, monkeypatch):
    """Every execute_node handed to _resolve_value during the test, kept beyond its run."""
    from execution_graph import keep_execute_nodes

    return keep_execute_nodes(runtime, monkeypatch)
