"""The guard against the thread's remaining C stack: its reserve fits small thread stacks, and
when the system cannot tell a thread's stack bounds they are estimated, never left unguarded.
Every case runs in a fresh interpreter (a fresh process, so no thread reuses a cached stack of
another size), so a crash is seen."""

import os
import subprocess
import textwrap

import pytest

from conftest import run_python
from test_depth import CHAIN

pytestmark = [pytest.mark.both, pytest.mark.cryptography]

# Makes pthread_getattr_np fail for calls from the module only: the interpreter and the
# sanitizer runtimes keep their own view of the stack.
UNREADABLE_BOUNDS = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>

int pthread_getattr_np(pthread_t thread, pthread_attr_t* attributes) {
    static int (*real)(pthread_t, pthread_attr_t*);
    if (real == NULL) real = (int (*)(pthread_t, pthread_attr_t*))dlsym(RTLD_NEXT, "pthread_getattr_np");
    Dl_info caller;
    if (dladdr(__builtin_return_address(0), &caller) && caller.dli_fname && strstr(caller.dli_fname, "quorvel"))
        return ENOMEM;
    return real(thread, attributes);
}
"""

# Uses `bytes` of the calling thread's stack in C frames of its own, then calls back(): the
# module's first call on a thread, made from there, comes deep into that thread's stack.
AT_DEPTH = r"""
#include <string.h>

void at_depth(long bytes, void (*back)(void)) {
    volatile char frame[4096];
    memset((char*)frame, 0, sizeof frame);
    if (bytes > (long)sizeof frame)
        at_depth(bytes - (long)sizeof frame, back);
    else
        back();
    frame[0] = 1;
}
"""

RUN_IN_THREAD = """
def in_thread(stack_size, work):
    threading.stack_size(stack_size)
    out = []
    thread = threading.Thread(target=lambda: out.append(work()))
    thread.start()
    thread.join()
    return out[0]
"""


def outcome(code, **env):
    result = run_python(CHAIN + RUN_IN_THREAD + textwrap.dedent(code), timeout=300, **env)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stderr[-3000:]}"
    return result.stdout.splitlines()


@pytest.fixture(scope="module")
def unreadable_bounds(tmp_path_factory):
    folder = tmp_path_factory.mktemp("unreadable_bounds")
    source = folder / "unreadable_bounds.c"
    source.write_text(UNREADABLE_BOUNDS)
    library = folder / "unreadable_bounds.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(source), "-ldl"], check=True)
    # After whatever is preloaded already (the sanitizer runtime must stay first).
    return " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(library)]))


@pytest.fixture(scope="module")
def at_depth_library(tmp_path_factory):
    folder = tmp_path_factory.mktemp("at_depth")
    source = folder / "at_depth.c"
    source.write_text(AT_DEPTH)
    library = folder / "at_depth.so"
    subprocess.run(["cc", "-O0", "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    return library


@pytest.mark.parametrize("stack_size", [256 << 10, 128 << 10], ids=["256 KiB", "128 KiB"])
def test_a_few_nodes_run_in_a_thread_with_a_small_stack(stack_size):
    assert outcome(f"print(in_thread({stack_size}, lambda: run(5)))") == ["ok"]


@pytest.mark.slow
def test_a_deep_chain_in_a_small_thread_ends_in_recursion_error():
    lines = outcome("sys.setrecursionlimit(10**6)\nprint(in_thread(256 << 10, lambda: run(200000)))\nprint(run(50))")
    assert lines[0].startswith("RecursionError: maximum recursion depth exceeded while running a sub-prompt node")
    assert lines[1] == "ok"


def test_the_bounds_are_really_unreadable_to_the_module(unreadable_bounds):
    lines = outcome(
        """
        import ctypes
        libc = ctypes.CDLL(None)
        attributes = ctypes.create_string_buffer(256)
        print(libc.pthread_getattr_np(ctypes.c_ulong(threading.get_ident()), attributes))
        print(run(5))
        """,
        LD_PRELOAD=unreadable_bounds,
    )
    # A caller outside the module still reads them; the module runs on its estimate.
    assert lines == ["0", "ok"]


@pytest.mark.slow
@pytest.mark.parametrize(
    "where",
    [
        "print(run(200000))",
        "print(in_thread(0, lambda: run(200000)))",
        "print(in_thread(1 << 20, lambda: run(200000)))",
        "print(in_thread(256 << 10, lambda: run(200000)))",
    ],
    ids=["main thread", "thread", "thread with a 1 MiB stack", "thread with a 256 KiB stack"],
)
def test_with_unreadable_bounds_a_deep_chain_still_ends_in_a_result_or_recursion_error(unreadable_bounds, where):
    lines = outcome(f"sys.setrecursionlimit(10**6)\n{where}\nprint(run(50))", LD_PRELOAD=unreadable_bounds)
    assert lines[0] == "ok" or lines[0].startswith("RecursionError: maximum recursion depth exceeded")
    assert lines[1] == "ok"


def test_with_unreadable_bounds_a_small_thread_still_runs_a_few_nodes(unreadable_bounds):
    assert outcome("print(in_thread(256 << 10, lambda: run(5)))", LD_PRELOAD=unreadable_bounds) == ["ok"]


@pytest.mark.slow
@pytest.mark.cryptography
@pytest.mark.parametrize(
    "where",
    [
        "print(at_depth(700, lambda: run(30000)))",
        "print(in_thread(1 << 20, lambda: at_depth(700, lambda: run(3000))))",
    ],
    ids=["main thread", "thread with a 1 MiB stack"],
)
def test_with_unreadable_bounds_a_first_call_deep_into_the_stack_still_ends_in_a_result_or_recursion_error(
    unreadable_bounds, at_depth_library, where
):
    # The thread's first call into the module comes 700 KiB down its stack: the estimate must
    # not take that call's frame for the stack's top.
    code = f"""
        import ctypes
        sys.setrecursionlimit(10**6)
        library = ctypes.CDLL({str(at_depth_library)!r})

        def at_depth(kib, work):
            out = []
            back = ctypes.CFUNCTYPE(None)(lambda: out.append(work()))
            library.at_depth(ctypes.c_long(kib << 10), back)
            return out[0]

        {where}
        print(run(50))
        """
    lines = outcome(code, LD_PRELOAD=unreadable_bounds)
    assert lines[0] == "ok" or lines[0].startswith("RecursionError: maximum recursion depth exceeded")
    assert lines[1] == "ok"
