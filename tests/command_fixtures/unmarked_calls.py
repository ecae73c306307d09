"""Run by tests/test_test_command.py in a pytest of its own: the cryptography marker's check
fails each unmarked test here that calls into the package, and only those."""

import os
import subprocess
import sys

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from conftest import run_python_ok

pytestmark = pytest.mark.both


def test_unmarked_sealing(quorvel):
    quorvel.encrypt_subgraph_json("{}", "pw")


def test_unmarked_direct_call():
    AESGCM(bytes(32)).encrypt(bytes(12), b"text", None)


def test_unmarked_start_up_in_a_fresh_interpreter():
    run_python_ok("import quorvel")


def test_unmarked_interpreter_started_without_the_watch():
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    subprocess.run([sys.executable, "-c", "pass"], env=environment, check=True)


@pytest.mark.cryptography
def test_marked_sealing(quorvel):
    quorvel.encrypt_subgraph_json("{}", "pw")


@pytest.mark.cryptography
def test_marked_start_up_in_a_fresh_interpreter():
    run_python_ok("import quorvel")


def test_unmarked_base64_only(quorvel):
    assert quorvel._b64e(b"ok") == "b2s="


def test_unmarked_fresh_interpreter_without_the_module():
    assert run_python_ok("print(6 * 7)") == "42\n"


def test_unmarked_class_check_only():
    assert not isinstance(object(), AESGCM)
