"""The test command itself: a failing run fails scripts/test with that run's output shown, an
interrupt stops every process it started, and the cryptography marker's check catches an
unmarked test that calls into the package. scripts/test runs the small trees of
tests/command_fixtures/ with `--quick --no-build` (the checkout's venvs as they are, no
build), two runs at once."""

import contextlib
import os
import re
import signal
import subprocess
import sys
import time

import pytest

from conftest import ROOT, TESTS

pytestmark = pytest.mark.both

FIXTURES = TESTS / "command_fixtures"
QUICK_VENVS = ("py311", "py310")


def _interrupt_at_its_default():
    # A run started from a background job inherits SIGINT ignored, and a shell keeps ignoring
    # what it was started ignoring: a terminal's Ctrl-C reaches the command at its default.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def command_env(tmp_path, **extra):
    """The environment of a scripts/test started here: nothing of this run's own (its module,
    its marker check), the logs in tmp_path, two jobs at once."""
    env = {key: value for key, value in os.environ.items() if not key.startswith("QUORVEL_") and key != "PYTHONPATH"}
    env.update(QUORVEL_TEST_LOGS=str(tmp_path / "logs"), QUORVEL_JOBS="2", **extra)
    return env


@pytest.fixture
def quick_venvs():
    missing = [venv for venv in QUICK_VENVS if not (ROOT / ".venvs" / venv / "bin" / "python").exists()]
    if missing:
        pytest.skip(f"the venvs of scripts/test --quick are not set up: {missing}")


def test_a_failing_run_fails_the_command_and_shows_its_output(tmp_path, quick_venvs):
    result = subprocess.run(
        [ROOT / "scripts" / "test", "--quick", "--no-build", FIXTURES / "one_run_fails.py"],
        env=command_env(tmp_path),
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=120,
    )
    output = result.stdout + result.stderr
    assert result.returncode == 1, output
    # The failed run's output, its assertion message included, between its two marker lines.
    shown = re.search(r"---- output of 3\.10 build[^\n]*\n(.*)---- end of the output of 3\.10 build", output, re.S)
    assert shown and "the deliberate failure of the 3.10 run" in shown.group(1), output
    assert "---- output of full build" not in output
    # A line when each run starts and ends, and the summary of both.
    assert re.search(r"^== full build, pyenv CPython 3\.11: started, ", output, re.M), output
    assert re.search(r"^== full build, pyenv CPython 3\.11: ran 1, passed 1, .*\(\d+:\d\d\)$", output, re.M), output
    assert re.search(r"^== 3\.10 build, pyenv CPython 3\.10: FAILED: ran 1, passed 0, failed 1, ", output, re.M), output
    summary = output[output.index("== summary") :]
    assert re.search(r"^full build, pyenv CPython 3\.11 +ran 1, passed 1, failed 0", summary, re.M), summary
    assert re.search(r"^3\.10 build, pyenv CPython 3\.10 +ran 1, passed 0, failed 1", summary, re.M), summary


def gone(pid):
    """Whether the process has ended (a zombie nobody has reaped yet counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def test_an_interrupt_stops_every_process_it_started(tmp_path, quick_venvs):
    pids = tmp_path / "pids"
    pids.mkdir()
    noted = []
    # In a session of its own, so that the interrupt goes to its group as a terminal's Ctrl-C does.
    with subprocess.Popen(
        [ROOT / "scripts" / "test", "--quick", "--no-build", FIXTURES / "runs_wait.py"],
        env=command_env(tmp_path, QUORVEL_TEST_COMMAND_PIDS=str(pids)),
        cwd=ROOT,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        start_new_session=True,
        preexec_fn=_interrupt_at_its_default,
    ) as command:
        try:
            deadline = time.monotonic() + 90
            while len([note for note in pids.iterdir() if note.suffix == ""]) < 2:
                assert command.poll() is None and time.monotonic() < deadline, "the two runs did not start"
                time.sleep(0.1)
            noted = [int(pid) for note in pids.iterdir() if note.suffix == "" for pid in note.read_text().split()]
            assert not any(gone(pid) for pid in noted)
            os.killpg(command.pid, signal.SIGINT)
            output = command.communicate(timeout=60)[0].decode()
            assert command.returncode == 130, output
            assert "interrupted: every process it started is stopped" in output
            deadline = time.monotonic() + 10
            while not all(gone(pid) for pid in noted) and time.monotonic() < deadline:
                time.sleep(0.1)
            assert [pid for pid in noted if not gone(pid)] == []
        finally:
            # Whatever this test fails on, it leaves nothing behind.
            if command.poll() is None:
                os.killpg(command.pid, signal.SIGKILL)
            for pid in noted:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)


@pytest.mark.cryptography
def test_the_marker_check_fails_each_unmarked_test_that_calls_into_the_package(tmp_path):
    env = {key: value for key, value in os.environ.items() if key != "QUORVEL_CRYPTOGRAPHY_CALLS"}
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "-rA", FIXTURES / "unmarked_calls.py"],
        env=dict(env, TMPDIR=str(tmp_path), COLUMNS="400"),
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=120,
    )
    outcomes = dict(
        (match["name"], match["outcome"])
        for match in re.finditer(r"^(?P<outcome>PASSED|FAILED) \S+::(?P<name>\w+)", result.stdout, re.M)
    )
    assert outcomes == {
        "test_unmarked_sealing": "FAILED",
        "test_unmarked_direct_call": "FAILED",
        "test_unmarked_start_up_in_a_fresh_interpreter": "FAILED",
        "test_unmarked_interpreter_started_without_the_watch": "FAILED",
        "test_marked_sealing": "PASSED",
        "test_marked_start_up_in_a_fresh_interpreter": "PASSED",
        "test_unmarked_base64_only": "PASSED",
        "test_unmarked_fresh_interpreter_without_the_module": "PASSED",
        "test_unmarked_class_check_only": "PASSED",
    }, result.stdout + result.stderr
    for name, what in [
        ("test_unmarked_sealing", "AESGCM, PBKDF2HMAC, SHA256"),
        ("test_unmarked_direct_call", "AESGCM"),
        ("test_unmarked_start_up_in_a_fresh_interpreter", "an interpreter it started imported the package"),
        ("test_unmarked_interpreter_started_without_the_watch", "a Python interpreter without the watch on its path"),
    ]:
        assert (
            f"::{name} calls into the cryptography package ({what}) but is not marked cryptography: "
            "add @pytest.mark.cryptography"
        ) in result.stdout, result.stdout
