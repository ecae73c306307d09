"""Allocation failure: every entry point on realistic inputs, each allocation of the call
failing in turn, in a fresh interpreter per group of entry points (tests/hardening_sweep.py
says how the positions are found and what each outcome may be). Never a crash, a SystemError,
an exception without its text that the module raised, or another wrong result; and nothing
printed.

Calls into the cryptography package run with the failure paused, by design: the package
aborts the process when an allocation fails inside it, which is outside the module.

The whole sweep is about two thousand positions and takes well under a second per
interpreter (under the sanitizers too), so the sanitizer run sweeps every position as well."""

import json
import os

import pytest

from conftest import BUILD_DIR, TESTS, run_python

pytestmark = [pytest.mark.both, pytest.mark.slow, pytest.mark.cryptography]

GROUPS = {
    # A node's inputs, its declared types and its hidden section are exact dicts the runner
    # walks; the interpreter's own items iterator crashed here when an allocation failed.
    "runner": [
        "execute_subprompt",
        "execute_subprompt, input missing",
        "execute_subprompt, output index not a number",
        "execute_subprompt, node raising",
    ],
    "runner (3.10)": ["execute_subprompt (3.10)"],
    # Node output objects, a blocker made for block_execution, result dicts, an output node.
    "results": ["execute_subprompt, host results"],
    "expansion": ["build_expand_plan", "build_expand_plan, link index not a number"],
    "sealing and opening": [
        "encrypt_subgraph_json",
        "decrypt_subgraph_json layout 3",
        "decrypt_subgraph_json earlier layout",
        "decrypt_subgraph_json wrong password",
        "decrypt_subgraph_json_with_password",
        "decrypt_subgraph_json_legacy",
        "_decrypt_payload_by_data_key",
        "_decrypt_payload_by_data_key wrong key",
        "decrypt_subgraph_json_legacy_by_data_key",
        "_derive_key",
        "_b64e",
        "_b64d",
        "_b64u_d",
    ],
    # Fixed messages ("subgraph_json 缺少 sub_prompt"): an allocation failing as one is made
    # must give MemoryError, never the exception without its text.
    "parsing and materialising": [
        "parse_payload",
        "parse_payload without sub_prompt",
        "parse_payload blank",
        "materialize_payload plain",
        "materialize_payload sealed",
        "materialize_payload no password",
    ],
    "link values and wired inputs": ["_resolve_external_inputs", "_resolve_value, link", "_resolve_value, marker"],
    "runtime helpers": [
        "_validate_external_inputs, two faults",
        "_check_input_shape",
        "_extract_expected_input_types",
        "_normalize_input_value",
        "_normalize_input_value, wildcard",
        "_unwrap_node_output",
        "_normalize_output_index",
        "_normalize_output_index, out of range",
        "_normalize_declared_output_index",
    ],
}
FULL_ONLY = {"runner", "expansion", "runtime helpers"}
PY310_ONLY = {"runner (3.10)"}

# Far beyond what a sweep takes (well under a second), short of a stuck CI job.
TIMEOUT = 120


def run_sweep(tmp_path, case_names):
    """The sweep of `case_names` in a fresh interpreter: its reports, one per case."""
    report, progress = tmp_path / "report.json", tmp_path / "progress.txt"
    code = f"import hardening_sweep; hardening_sweep.main({str(report)!r}, {str(progress)!r}, {case_names!r})"
    path = os.pathsep.join([str(BUILD_DIR), str(TESTS / "host"), str(TESTS)])
    result = run_python(code, timeout=TIMEOUT, PYTHONPATH=path, PYTHONFAULTHANDLER="1")
    last = progress.read_text(encoding="utf-8").splitlines()[-1:] if progress.exists() else []
    assert result.returncode == 0, (
        f"the sweep stopped with exit {result.returncode} at case|segment|offset "
        f"{last}\nstderr:\n{result.stderr[-5000:]}"
    )
    assert (result.stdout, result.stderr) == ("", ""), "something was printed"
    return json.loads(report.read_text(encoding="utf-8"))


def group(name):
    marks = [pytest.mark.full] if name in FULL_ONLY else [pytest.mark.py310] if name in PY310_ONLY else []
    return pytest.param(name, marks=marks, id=name)


@pytest.mark.parametrize("name", [group(name) for name in GROUPS])
def test_each_allocation_failing_in_turn(tmp_path, name):
    reports = run_sweep(tmp_path, GROUPS[name])
    # Cases of the other build are not made; every case of this build was swept to its end.
    assert reports and {r["case"] for r in reports} <= set(GROUPS[name])
    for report in reports:
        assert report["violations"] == [], (report["case"], report["normal"], report["violations"])
        assert report["unfinished_segments"] == [], report
    # The failures did reach the module: most positions end in MemoryError.
    assert sum(r["memory"] for r in reports) > sum(r["positions"] for r in reports) / 3
