"""Run by tests/test_test_command.py through scripts/test --quick: the 3.10 run fails, the
other passes."""

import sys

import pytest

pytestmark = pytest.mark.both


def test_fails_under_3_10_only():
    assert sys.version_info[:2] != (3, 10), "the deliberate failure of the 3.10 run"
