"""Run by tests/test_test_command.py through scripts/test --quick, which it interrupts: each run
notes its processes (the test's, its parent's, and a child in a session of its own) in the
folder QUORVEL_TEST_COMMAND_PIDS names, then waits."""

import os
import subprocess
import time
from pathlib import Path

import pytest

pytestmark = pytest.mark.both


def test_waits_for_the_interrupt():
    child = subprocess.Popen(["sleep", "300"], start_new_session=True)
    note = Path(os.environ["QUORVEL_TEST_COMMAND_PIDS"]) / str(os.getpid())
    note.with_suffix(".part").write_text(f"{os.getpid()} {os.getppid()} {child.pid}")
    note.with_suffix(".part").rename(note)
    time.sleep(300)
