"""The demo (examples/demo.py, the Python part of scripts/demo): it runs end to end, shows what
each step gave and the black box's outputs beside the inline run's on both roads, and fails
loudly when a step gives anything else."""

import subprocess
import sys

import pytest

from conftest import ROOT, run_python, subprocess_env

pytestmark = [pytest.mark.full, pytest.mark.cryptography]

DEMO = ROOT / "examples" / "demo.py"


def test_the_demo_runs_end_to_end():
    result = subprocess.run(
        [sys.executable, str(DEMO)], env=subprocess_env(), capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    lines = [" ".join(line.split()) for line in result.stdout.splitlines()]
    for expected in [
        'node switch: SchemaLazySwitch {"switch": true, "on_true": ["divmod", 0], "on_false": ["by_zero", 0]}',
        '"encrypted": true,',
        '"iterations": 200000,',
        "the same document came back: True",
        "ValueError: Password 不正确或密文已损坏",
        "nodes run, in order: text, len, divmod, switch, double, gate, length",
        "reported: node length: Execution Blocked: remainder withheld",
        "nodes run, in order: text, box, double, length",
        "nodes run, in order: text, box.0.0.len, box.0.0.divmod, box.0.0.switch, box.0.0.gate, box, double, length",
        "inner nodes the host ran, shown as node box: box.0.0.len, box.0.0.divmod, box.0.0.switch, box.0.0.gate",
        "every step gave the result shown, and the black box the inline run's outputs",
    ]:
        assert expected in lines
    # Both roads: each output beside the inline run's, the same.
    for road in ("6.", "7."):
        section = result.stdout.split(f"== {road}")[1].split("\n== ")[0]
        rows = [
            " ".join(line.split())
            for line in section.splitlines()
            if line.strip().startswith(("out_", "double", "length"))
        ]
        assert rows == [
            "out_0 inline [3] black box [3] same",
            "out_1 inline [blocked (remainder withheld)] black box [blocked (remainder withheld)] same",
            "double inline [6] black box [6] same",
            "length inline [blocked (None)] black box [blocked (None)] same",
        ]
    assert "sub_prompt" not in result.stdout.split("== 2.")[1].split("== 3.")[0]  # the stored text is sealed


RUN = "run = runtime.execute_subprompt; runtime.execute_subprompt = staticmethod"
SABOTAGES = [
    (
        "the box's outputs differ",
        RUN + "(lambda *args: (4,) + run(*args)[1:])",
        "BlackBox: other outputs than the inline run's: out_0, double",
    ),
    (
        "the box loses its blocker",
        RUN + "(lambda *args: (lambda slots: (slots[0], 5) + slots[2:])(run(*args)))",
        "BlackBox: the errors reported differ from the inline run's",
    ),
    (
        "any password opens",
        "quorvel.decrypt_subgraph_json = lambda payload, password: original_text",
        "a wrong password opened",
    ),
    (
        "expansion outputs swapped",
        "plan = runtime.build_expand_plan; runtime.build_expand_plan = staticmethod("
        "lambda *args: (lambda p: {'result': p['result'][1::-1] + p['result'][2:], 'expand': p['expand']})"
        "(plan(*args)))",
        "BlackBoxExpanded: the errors reported differ from the inline run's",
    ),
]


@pytest.mark.parametrize("sabotage, failure", [c[1:] for c in SABOTAGES], ids=[c[0] for c in SABOTAGES])
def test_the_demo_fails_when_a_step_gives_another_result(sabotage, failure):
    code = f"""
        import json, runpy, sys
        import quorvel
        runtime = quorvel.BlackBoxRuntime
        sys.argv = [{str(DEMO)!r}]
        demo = runpy.run_path({str(DEMO)!r}, run_name="demo")
        original_text = json.dumps(demo["DOCUMENT"])
        {sabotage}
        sys.exit(demo["main"]())
    """
    result = run_python(code)
    assert result.returncode == 1
    assert f"demo failed: {failure}" in result.stderr
