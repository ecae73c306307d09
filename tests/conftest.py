"""Shared test set-up: which build is under test, the module's folder, build markers,
subprocess helpers and the stand-in host."""

import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
TESTS = Path(__file__).resolve().parent
# The module under test: the release build of this interpreter's version (scripts/build makes
# build/release/py<XY>), or the folder QUORVEL_BUILD_DIR names.
BUILD_DIR = Path(
    os.environ.get("QUORVEL_BUILD_DIR")
    or ROOT / "build" / "release" / f"py{sys.version_info.major}{sys.version_info.minor}"
)
sys.path.insert(0, str(BUILD_DIR))
sys.path.insert(0, str(TESTS / "host"))

# The build under test: the 3.10 build for CPython 3.10, the full build otherwise.
BUILD = "py310" if sys.version_info[:2] == (3, 10) else "full"
BUILD_MARKERS = {"full", "py310", "both"}  # declared in pyproject.toml, as "slow" is
SANITIZED = os.environ.get("QUORVEL_SANITIZED") == "1"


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
        raise pytest.UsageError(
            "tests without a build marker (full, py310 or both):\n  " + "\n  ".join(unmarked)
        )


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
    env["PYTHONPATH"] = os.pathsep.join([str(BUILD_DIR), str(TESTS / "host")])
    env.update(extra)
    return env


def run_python(code, *, timeout=120, **extra_env):
    """Runs `code` in a fresh interpreter of the same kind, with the module importable.
    Under the sanitizers, an interpreter that a finding stopped fails the test, its report shown."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=subprocess_env(**extra_env),
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    if SANITIZED and result.returncode == -signal.SIGABRT:
        # AddressSanitizer's report is in its log file (printed after the run), UBSan's here.
        pytest.fail(f"a sanitizer stopped the interpreter this test started:\n{result.stderr[-20000:]}", pytrace=False)
    return result


def run_python_ok(code, **kwargs):
    """Runs `code` in a fresh interpreter and returns its standard output; fails on a non-zero exit."""
    result = run_python(code, **kwargs)
    assert result.returncode == 0, f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}"
    return result.stdout


@pytest.fixture
def quorvel():
    import quorvel as module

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
