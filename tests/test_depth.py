"""Deep graphs in both builds: each nested node run counts one interpreter recursion level,
and the thread's remaining C stack is guarded, so a deep chain ends in a result or a
RecursionError, never a crash. Every case runs in a fresh interpreter, so a crash is seen."""

import pytest

from conftest import BUILD_DIR, SANITIZED, run_python

pytestmark = [pytest.mark.both, pytest.mark.cryptography]

CHAIN = """
import sys, threading
import standin_host, quorvel

host = standin_host.install()


class Add:
    FUNCTION = "run"

    @classmethod
    def INPUT_TYPES(cls):
        return {"required": {"x": ("INT",)}, "hidden": {"uid": "UNIQUE_ID"}}

    def run(self, x):
        return (x + 1,)


host.register("Add", Add)
# The full build also prepares hidden values for every node; the 3.10 build has none.
HIDDEN_CONTEXT = ({"unique_id": 1},) if hasattr(quorvel, "CORE_API_VERSION") else ()


def chain(length):
    sub_prompt = {"0": {"class_type": "Add", "inputs": {"x": 0}}}
    for i in range(1, length):
        sub_prompt[str(i)] = {"class_type": "Add", "inputs": {"x": [str(i - 1), 0]}}
    return {"sub_prompt": sub_prompt, "exposed_outputs": [{"source": [str(length - 1), 0]}]}


def run(length):
    try:
        result = quorvel.BlackBoxRuntime.execute_subprompt(chain(length), {}, 1, *HIDDEN_CONTEXT)
    except RecursionError as error:
        return f"RecursionError: {error}"
    if hasattr(Add, "hidden"):
        return "hidden left behind"
    return "ok" if result == (length,) else f"wrong result {result}"
"""

RELEASE_BUILD = not SANITIZED and "debug" not in BUILD_DIR.parts


def outcome(code):
    result = run_python(CHAIN + code, timeout=300)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stderr[-3000:]}"
    return result.stdout.splitlines()


def test_a_chain_of_900_runs_under_the_default_recursion_limit():
    assert outcome("print(sys.getrecursionlimit(), run(900))") == ["1000 ok"]


def test_each_nested_node_run_counts_one_recursion_level():
    lines = outcome("sys.setrecursionlimit(300)\nprint(run(250))\nprint(run(350))\nprint(run(250))")
    assert lines[0] == "ok"
    assert lines[1].startswith("RecursionError: maximum recursion depth exceeded")
    assert lines[2] == "ok"


@pytest.mark.slow
@pytest.mark.skipif(not RELEASE_BUILD, reason="frames are larger in debug and sanitizer builds")
def test_a_chain_of_10000_runs_with_the_limit_raised():
    assert outcome("sys.setrecursionlimit(20000)\nprint(run(10000))") == ["ok"]


@pytest.mark.slow
@pytest.mark.parametrize(
    "where",
    [
        "print(run(200000))",
        "thread = threading.Thread(target=lambda: print(run(200000)))\nthread.start()\nthread.join()",
        "threading.stack_size(1 << 20)\n"
        "thread = threading.Thread(target=lambda: print(run(200000)))\nthread.start()\nthread.join()",
    ],
    ids=["main thread", "thread", "thread with a 1 MiB stack"],
)
def test_a_chain_of_200000_ends_in_a_result_or_recursion_error(where):
    lines = outcome("sys.setrecursionlimit(10**6)\n" + where + "\nprint(run(50))")
    assert lines[0] == "ok" or lines[0].startswith("RecursionError: maximum recursion depth exceeded")
    assert lines[1] == "ok"  # the interpreter's own depth count is intact afterwards
