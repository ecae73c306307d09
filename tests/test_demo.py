"""The demo (examples/demo.py, the Python part of scripts/demo): it runs end to end, shows what
each step gave, and fails loudly when a step gives anything else."""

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
    lines = [line.strip() for line in result.stdout.splitlines()]
    for expected in [
        'node 2: Scale     {"value": ["1", 0], "factor": 2}',
        '"encrypted": true,',
        '"iterations": 200000,',
        "the same document came back: True",
        "out_0 = 14",
        "out_1 = 'total: 14 (node 17.3)'",
        "out_2 .. out_31 = None (no exposed output there)",
        "nodes run, in order: Add, Scale, Caption (node 4 is needed by no output)",
        "ValueError: Password 不正确或密文已损坏",
        "4 nodes for the host: x1.1 Add, x1.2 Scale, x1.3 Caption, x1.4 Countdown",
        "shown as node 17; out_0 <- x1.2[0], out_1 <- x1.3[0], 30 empty slots",
        "out_1 = 'total: 14 (node x1.3)'",
        "nodes run, in order: Add, Scale, Caption, Countdown (the host runs every node of the expansion)",
        "every step gave the result shown",
    ]:
        assert expected in lines
    assert "sub_prompt" not in result.stdout.split("== 2.")[1].split("== 3.")[0]  # the stored text is sealed


@pytest.mark.parametrize(
    "sabotage, failure",
    [
        ("runtime.execute_subprompt = staticmethod(lambda *args: (15, 'x') + (None,) * 30)", "the outputs"),
        ("quorvel.decrypt_subgraph_json = lambda payload, password: original_text", "a wrong password opened"),
        (
            "runtime.build_expand_plan = staticmethod(lambda *args: {'result': (None,) * 32, 'expand': {}})",
            "one host node per inner node",
        ),
        (
            "plan = runtime.build_expand_plan; runtime.build_expand_plan = staticmethod("
            "lambda *args: (lambda p: {'result': p['result'][1::-1] + p['result'][2:], 'expand': p['expand']})"
            "(plan(*args)))",
            "the expansion's outputs",
        ),
    ],
    ids=["wrong outputs", "any password opens", "an empty expansion", "expansion outputs swapped"],
)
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
