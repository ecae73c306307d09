"""Nothing printed: a fresh interpreter runs every path of the reference-leak catalogue
(test_leaks.py: every function on its main path and on each kind of error path, the inner
functions, the failing restores, the host and the cryptography package refusing) plus the
paths that reach the interpreter's own machinery (a link cycle, a run too deep, exceptions in
destructors and at exit), with warnings shown; its standard output and standard error stay
empty. The other hardening tests check the same of their own interpreters (allocation
failure, hostile inputs, interrupts)."""

import json
import os

import pytest

from conftest import BUILD_DIR, TESTS, run_python

pytestmark = [pytest.mark.both, pytest.mark.cryptography]

EVERY_PATH = """
import gc
import json
import sys

import pytest
import quorvel
import standin_host
import test_leaks

build = "full" if hasattr(quorvel, "CORE_API_VERSION") else "py310"
ran, expected, failures = 0, 2, []
for name, cases in vars(test_leaks).items():
    if not (name.endswith("_CASES") and isinstance(cases, list)):
        continue
    for case in cases:
        marks = {mark.name for mark in case.marks}
        if build not in marks and "both" not in marks:
            continue
        expected += 1
        host = standin_host.install()
        patch = pytest.MonkeyPatch()
        try:
            action = case.values[0](test_leaks.Case(quorvel, host, patch))
            for _ in range(2):
                action()
            ran += 1
        except BaseException as error:
            failures.append(f"{case.id}: {error!r}")
        finally:
            patch.undo()
            standin_host.uninstall()

# A cycle, and a chain deeper than the recursion limit allows.
host = standin_host.install()
host.register("Echo", type("Echo", (), {"FUNCTION": "run", "run": lambda self, **kw: (1,),
                                        "INPUT_TYPES": classmethod(lambda cls: {})}))
runtime = quorvel.BlackBoxRuntime
for sub_prompt, error in [({"1": {"class_type": "Echo", "inputs": {"x": ["1", 0]}}}, ValueError),
                          ({str(i): {"class_type": "Echo", "inputs": {"x": [str(i + 1), 0]}} for i in range(5000)},
                           RecursionError)]:
    try:
        runtime.execute_subprompt({"sub_prompt": sub_prompt, "exposed_outputs": [{"source": ["1", 0]}]}, {}, 1)
    except error:
        ran += 1

# Objects the module made, dropped by the collector, and kept until the interpreter exits.
kept = []
original = runtime._resolve_value
runtime._resolve_value = staticmethod(lambda value, execute_node, external: (kept.append(execute_node),
                                                                             original(value, execute_node, external))[1])
runtime.execute_subprompt({"sub_prompt": {"1": {"class_type": "Echo", "inputs": {"x": ["2", 0]}},
                                          "2": {"class_type": "Echo"}},
                           "exposed_outputs": [{"source": ["1", 0]}]}, {}, 1)
runtime._resolve_value = staticmethod(original)
cycle = [kept[0]]
cycle.append(cycle)
del cycle
gc.collect()
with open(REPORT, "w") as out:
    json.dump({"ran": ran, "expected": expected, "failures": failures}, out)
"""


def test_no_path_writes_to_standard_output_or_error(tmp_path):
    report = tmp_path / "report.json"
    path = os.pathsep.join([str(BUILD_DIR), str(TESTS / "host"), str(TESTS)])
    result = run_python(
        f"REPORT = {str(report)!r}\n" + EVERY_PATH,
        timeout=300,
        PYTHONPATH=path,
        PYTHONWARNINGS="default",
        PYTHONFAULTHANDLER="1",
    )
    assert result.returncode == 0, result.stderr[-20000:]
    assert result.stdout == ""
    assert result.stderr == ""
    outcome = json.loads(report.read_text(encoding="utf-8"))
    assert outcome["failures"] == []
    assert outcome["ran"] == outcome["expected"] > 80
