"""A host that exits while its daemon worker thread is inside the module: when the main thread
returns, the interpreter finalises and ends that thread where it asks for the GIL back, by
unwinding its stack. The process exits as the same program written in Python does: status 0,
nothing on standard error. Each case starts its interpreters at once and then waits for them,
so a crash that comes only some of the time is still seen."""

import json

import pytest

from conftest import finish_python, start_python
from payloads import seal_layout3, seal_legacy

pytestmark = [pytest.mark.both, pytest.mark.cryptography]

# Interpreters per case (the module crashed in 5 of 5 before it let such a thread end).
RUNS = 5
PASSWORD = "pw"
TEXT = json.dumps({"sub_prompt": {}})
STORED = json.dumps(seal_layout3(TEXT, PASSWORD).payload)
LEGACY = seal_legacy(TEXT, PASSWORD).payload

PRELUDE = f"""
import threading, time
import standin_host, quorvel

host = standin_host.install()
RT = quorvel.BlackBoxRuntime
HIDDEN_CONTEXT = ({{"unique_id": "bb"}},) if hasattr(quorvel, "CORE_API_VERSION") else ()
inside = threading.Event()


def slow():
    # Tells the main thread that the worker is inside the module, then sleeps in short naps
    # (each wake-up asks for the GIL back) or keeps the interpreter busy, for two seconds.
    inside.set()
    end = time.monotonic() + 2
    while time.monotonic() < end:
        if KIND == "sleeping":
            time.sleep(0.001)


class Slow:
    FUNCTION = "run"

    @classmethod
    def INPUT_TYPES(cls):
        return {{"required": {{"x": ("INT",)}}}}

    def run(self, x):
        slow()
        return (x,)


host.register("Slow", Slow)
host.register("Plain", type("Plain", (), {{"FUNCTION": "run", "run": lambda self: (1,)}}))
DOCUMENT = {{
    "sub_prompt": {{"1": {{"class_type": "Plain", "inputs": {{}}}}, "2": {{"class_type": "Slow", "inputs": {{"x": ["1", 0]}}}}}},
    "exposed_outputs": [{{"source": ["2", 0]}}],
}}
STORED = {STORED!r}
LEGACY = {LEGACY!r}
PASSWORD = {PASSWORD!r}


class SlowDerivation:
    # The module's PBKDF2HMAC, looked up when opening derives the key, made slow.
    def __init__(self, **arguments):
        self.real = PBKDF2HMAC(**arguments)

    def derive(self, password):
        slow()
        return self.real.derive(password)


PBKDF2HMAC = quorvel.PBKDF2HMAC
"""

WORK = {
    "execute_subprompt": "RT.execute_subprompt(DOCUMENT, {}, 1, *HIDDEN_CONTEXT)",
    "build_expand_plan": (
        "node = host.graph.GraphBuilder.node\n"
        "host.graph.GraphBuilder.node = lambda self, *a, **k: (slow(), node(self, *a, **k))[1]\n"
        "work = lambda: RT.build_expand_plan(DOCUMENT, {}, 1)"
    ),
    "materialize_payload": "quorvel.PBKDF2HMAC = SlowDerivation\nRT.materialize_payload(STORED, PASSWORD)",
    "decrypt_subgraph_json": "quorvel.PBKDF2HMAC = SlowDerivation\nquorvel.decrypt_subgraph_json(LEGACY, PASSWORD)",
}


def program(entry, kind):
    """The worker thread runs `entry`, made slow in the way `kind` says; the main thread returns
    once the worker is inside."""
    setup, _, call = WORK[entry].rpartition("\n")
    if not call.startswith("work = "):
        call = f"work = lambda: {call}"
    return "\n".join(
        [
            f"KIND = {kind!r}",
            PRELUDE,
            setup,
            call,
            "threading.Thread(target=work, daemon=True).start()",
            "print('inside' if inside.wait(60) else 'never inside', flush=True)",
        ]
    )


@pytest.mark.parametrize("kind", ["sleeping", "busy"])
@pytest.mark.parametrize(
    "entry",
    [
        "execute_subprompt",
        pytest.param("build_expand_plan", marks=pytest.mark.full),
        "materialize_payload",
        "decrypt_subgraph_json",
    ],
)
def test_a_daemon_thread_inside_the_module_ends_quietly_when_the_host_exits(entry, kind):
    processes = [start_python(program(entry, kind)) for _ in range(RUNS)]
    results = [finish_python(process, timeout=120) for process in processes]
    assert [(r.returncode, r.stdout, r.stderr) for r in results] == [(0, "inside\n", "")] * RUNS
