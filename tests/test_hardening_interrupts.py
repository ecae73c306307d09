"""KeyboardInterrupt at random points of long runs and of opening (tests/hardening_interrupts.py),
in a fresh interpreter: it always reaches the caller, `hidden` is as before, and the next call
gives the exact result. The points are drawn from a fixed seed, so a failure reproduces."""

import json
import os

import pytest

from conftest import BUILD_DIR, SANITIZED, TESTS, run_python

pytestmark = [pytest.mark.both, pytest.mark.slow, pytest.mark.cryptography]

SEED = 13
TRACE_SAMPLES = 20 if SANITIZED else 60
TIMER_SAMPLES = 8 if SANITIZED else 20


def test_an_interrupt_anywhere_propagates_and_leaves_everything_as_before(tmp_path):
    report = tmp_path / "report.json"
    path = os.pathsep.join([str(BUILD_DIR), str(TESTS / "host"), str(TESTS)])
    code = f"import hardening_interrupts; hardening_interrupts.main({str(report)!r}, {SEED}, {TRACE_SAMPLES}, {TIMER_SAMPLES})"
    result = run_python(code, timeout=300, PYTHONPATH=path, PYTHONFAULTHANDLER="1")
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stderr[-20000:]}"
    assert (result.stdout, result.stderr) == ("", ""), "something was printed"
    outcome = json.loads(report.read_text(encoding="utf-8"))
    assert outcome["problems"] == []
    counts = outcome["counts"]
    # Interrupts were delivered all through: at the sampled trace events of each call, and by
    # the timer in most of its runs (a fast machine may finish a few runs first).
    assert counts["long run"] > TRACE_SAMPLES / 2 and counts["materialise a sealed text"] > 10
    assert counts["timer"] >= TIMER_SAMPLES / 2, counts
