"""A host that exits while its daemon worker thread is inside the module: when the main thread
returns, the interpreter finalises and ends that thread where it asks for the GIL back, by
unwinding its stack. The process exits as the same program written in Python does: status 0,
nothing on standard error. Each case starts its interpreters at once and then waits for them,
so a crash that comes only some of the time is still seen."""

import array
import fcntl
import json
import os
import subprocess
import termios
import time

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
import os, threading, time
import standin_host, quorvel

host = standin_host.install()
RT = quorvel.BlackBoxRuntime
HIDDEN_CONTEXT = ({{"unique_id": "bb"}},) if hasattr(quorvel, "CORE_API_VERSION") else ()
inside = threading.Event()


def slow():
    # Tells the main thread that the worker is inside the module, then sleeps in short naps
    # (each wake-up asks for the GIL back) or keeps the interpreter busy, for two seconds; or
    # waits, without the GIL, for the byte the test sends once the interpreter has finalised.
    inside.set()
    if KIND == "waking late":
        os.read(WAKE_FD, 1)
        return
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


# Holds the process after the interpreter has finalised, in two handlers of the C library's exit
# (they run in the reverse order): the first reads the byte the test wrote ahead to standard
# input, which tells the test the process is there; the second waits until the test closes it.
HELD_AFTER_FINALISATION = """
import ctypes
libc = ctypes.CDLL(None)
libc.__cxa_atexit.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
for _ in range(2):
    libc.__cxa_atexit(ctypes.cast(libc.getchar, ctypes.c_void_p), None, None)
WAKE_FD = int(os.environ["WAKE_FD"])
"""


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
            HELD_AFTER_FINALISATION if kind == "waking late" else "",
            setup,
            call,
            "threading.Thread(target=work, daemon=True).start()",
            "print('inside' if inside.wait(60) else 'never inside', flush=True)",
        ]
    )


# The module's entries a worker thread can be inside (the expansion plan is the full build's).
ENTRIES = [
    "execute_subprompt",
    pytest.param("build_expand_plan", marks=pytest.mark.full),
    "materialize_payload",
    "decrypt_subgraph_json",
]


@pytest.mark.parametrize("kind", ["sleeping", "busy"])
@pytest.mark.parametrize("entry", ENTRIES)
def test_a_daemon_thread_inside_the_module_ends_quietly_when_the_host_exits(entry, kind):
    processes = [start_python(program(entry, kind)) for _ in range(RUNS)]
    results = [finish_python(process, timeout=120) for process in processes]
    assert [(r.returncode, r.stdout, r.stderr) for r in results] == [(0, "inside\n", "")] * RUNS


def wait_until(condition, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"still waiting after {timeout} s until {what}"
        time.sleep(0.005)


def pipe_holds(fd):
    held = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, held)
    return held[0]


@pytest.mark.parametrize("entry", ENTRIES)
def test_a_daemon_thread_inside_the_module_that_wakes_after_finalisation_ends_quietly(entry):
    # The worker, waiting without the GIL, is woken only once the interpreter has finalised
    # (at its very end the interpreter deletes the key that holds each thread's state, and can
    # no longer tell which thread holds the GIL) and the process is held in its exit: the thread
    # is ended then, and every owner on its stack destroyed while nothing of the interpreter may
    # run. Under load, a worker woken during finalisation is sometimes scheduled only that late.
    wake_read, wake_write = os.pipe()
    process = start_python(
        program(entry, "waking late"), stdin=subprocess.PIPE, pass_fds=[wake_read], WAKE_FD=str(wake_read)
    )
    try:
        process.stdin.write("x")
        process.stdin.flush()
        assert process.stdout.readline() == "inside\n"
        wait_until(lambda: pipe_holds(process.stdin.fileno()) == 0 or process.poll() is not None, "held in exit")
        os.write(wake_write, b"x")
        threads = f"/proc/{process.pid}/task"
        wait_until(lambda: process.poll() is not None or len(os.listdir(threads)) == 1, "the worker has ended")
    except BaseException:
        process.kill()
        raise
    finally:
        os.close(wake_read)
        os.close(wake_write)
    result = finish_python(process, timeout=60)  # closes standard input: the process exits
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
