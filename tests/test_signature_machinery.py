"""The objects inspect.signature is made of, changed while the module is in use: every change
is noticed at the next node run, however many runs came before and however many changes came
before it, and the real call then decides, until the original is back."""

import builtins
import functools
import inspect
import subprocess
import sys
import sysconfig

import pytest

from conftest import FAST_PATHS, TESTS, run_python_ok
from fast_path_harness import assert_same, observe
from test_fast_path_signature import ABC, PLAIN, single_node

pytestmark = pytest.mark.full


class Recorder:
    """Replaces one attribute of a namespace by a callable that counts its calls and forwards
    them to the original."""

    def __init__(self, owner, name):
        self.owner, self.name, self.calls = owner, name, 0
        self.original = owner.__dict__[name] if isinstance(owner, type) else getattr(owner, name)

    def install(self):
        original = self.original.__func__ if isinstance(self.original, classmethod) else self.original

        @functools.wraps(original)
        def recording(*args, **kwargs):
            self.calls += 1
            return original(*args, **kwargs)

        setattr(self.owner, self.name, classmethod(recording) if isinstance(self.original, classmethod) else recording)

    def restore(self):
        setattr(self.owner, self.name, self.original)


@pytest.fixture
def run_node(runtime, host):
    class Step:
        FUNCTION = "run"

        @classmethod
        def INPUT_TYPES(cls):
            return {"required": {"x": ("INT",)}}

        def run(self, x, y=0):
            return (x + y,)

    host.register("Step", Step)
    document = {
        "sub_prompt": {"1": {"class_type": "Step", "inputs": {"x": 1, "z": 2}}},
        "exposed_outputs": [{"source": ["1", 0]}],
    }
    # "z" has no parameter: the filter drops it, whichever way it reads the signature.
    return lambda: runtime.execute_subprompt(document, {}, 1)


CHANGES = [
    (inspect, "_signature_from_function"),
    (inspect, "_signature_bound_method"),
    (inspect, "unwrap"),
    (inspect.Signature, "__init__"),
    (inspect.Signature, "replace"),
    (inspect.Signature, "from_callable"),
    (inspect.Parameter, "__init__"),
]


@pytest.mark.parametrize("owner, name", CHANGES, ids=[f"{getattr(o, '__name__', o)}.{n}" for o, n in CHANGES])
def test_a_change_made_after_runs_is_noticed_each_time(run_node, owner, name):
    recorder = Recorder(owner, name)
    try:
        for _ in range(3):
            assert run_node() == (1,)
            calls = recorder.calls
            recorder.install()
            assert run_node() == (1,)
            # The real inspect.signature ran, through the replaced object.
            assert recorder.calls > calls
            recorder.restore()
    finally:
        recorder.restore()
    assert run_node() == (1,)


# --- stand-ins installed before the module is imported --------------------------------------

# Each replaces, before `import quorvel`, an object inspect.signature builds a plain function's
# signature with by an equivalent that is not inspect's own (a forwarding function or class
# defined elsewhere, an equal plain int for a kind): the module must not take it for the
# original, and every node run must call inspect.signature (whose code the probe sees run, and
# which calls a forwarding stand-in).
BEFORE_IMPORT = {
    "_signature_from_function": "inspect._signature_from_function = forwarding(inspect._signature_from_function)",
    "unwrap": "inspect.unwrap = forwarding(inspect.unwrap)",
    "Signature.from_callable": (
        "inspect.Signature.from_callable = classmethod(forwarding(inspect.Signature.from_callable.__func__))"
    ),
    "Parameter.__init__": "inspect.Parameter.__init__ = forwarding(inspect.Parameter.__init__)",
    "Signature": "inspect.Signature = type('Signature', (inspect.Signature,), {})",
    "Signature._parameter_cls": (
        "inspect.Signature._parameter_cls = type('Parameter', (inspect.Parameter,), {'__init__': "
        "forwarding(inspect.Parameter.__init__)})"
    ),
    "Parameter.KEYWORD_ONLY": "inspect.Parameter.KEYWORD_ONLY = int(inspect.Parameter.KEYWORD_ONLY)",
    "iskeyword": "inspect.iskeyword = forwarding(inspect.iskeyword)",
}

REPLACED_BEFORE_IMPORT = """
import functools, inspect, sys
sys.path.insert(0, {tests!r})
calls = []

def forwarding(original):
    @functools.wraps(original)
    def forward(*args, **kwargs):
        calls.append(original.__name__)
        return original(*args, **kwargs)
    return forward

{replace}
import standin_host, quorvel
from fast_path_harness import observe
from test_fast_path_signature import ABC, PLAIN, single_node, written

host = standin_host.install()
runtime = quorvel.BlackBoxRuntime
for run in (PLAIN, written("(self, *, a, b=2)")):
    observe(runtime, host, single_node(run, ABC))
    seen = observe(runtime, host, single_node(run, ABC))
    assert seen.inspect_ran, seen.events
    assert seen.outcome[0] == "returned", seen.outcome
print("forwarded" if calls else "ran")
"""


@pytest.mark.cryptography
@pytest.mark.parametrize("name", list(BEFORE_IMPORT))
def test_a_stand_in_installed_before_import_is_not_taken_for_the_original(name):
    replace = BEFORE_IMPORT[name]
    out = run_python_ok(REPLACED_BEFORE_IMPORT.format(tests=str(TESTS), replace=replace))
    assert out == ("forwarded\n" if "forwarding(" in replace else "ran\n")


# --- another extension clearing the interpreter's watchers ----------------------------------

WATCHER_CLEARER = r"""
#include <Python.h>

/* Clears every dict and type watcher id, whoever holds it: the count cleared. */
static PyObject* clear_every_watcher(PyObject* module, PyObject* unused) {
    long cleared = 0;
    for (int id = 0; id < 8; ++id) {
        if (PyDict_ClearWatcher(id) == 0) ++cleared; else PyErr_Clear();
        if (PyType_ClearWatcher(id) == 0) ++cleared; else PyErr_Clear();
    }
    return PyLong_FromLong(cleared);
}

static PyMethodDef methods[] = {{"clear_every_watcher", clear_every_watcher, METH_NOARGS, NULL}, {NULL}};
static struct PyModuleDef definition = {PyModuleDef_HEAD_INIT, "watcher_clearer", NULL, -1, methods};
PyMODINIT_FUNC PyInit_watcher_clearer(void) { return PyModule_Create(&definition); }
"""

CLEARED_WATCHERS = """
import functools, importlib.util, inspect, sys
sys.path.insert(0, {tests!r})
import standin_host, quorvel

# Loaded from its file: the folder is not put on the path (the test's folder may be inside the
# checkout's build folder, which an installed run keeps off the path).
spec = importlib.util.spec_from_file_location("watcher_clearer", {library!r})
watcher_clearer = importlib.util.module_from_spec(spec)
spec.loader.exec_module(watcher_clearer)
from fast_path_harness import observe
from test_fast_path_signature import ABC, PLAIN, single_node

host = standin_host.install()
runtime = quorvel.BlackBoxRuntime
build = single_node(PLAIN, ABC)
before = observe(runtime, host, build)
watcher_clearer.clear_every_watcher()
calls = []
original = inspect._signature_from_function

@functools.wraps(original)
def forwarding(*args, **kwargs):
    calls.append(args)
    return original(*args, **kwargs)

inspect._signature_from_function = forwarding
after = observe(runtime, host, build)
assert after.inspect_ran and calls, (after.inspect_ran, calls)
assert after.outcome == before.outcome, (before.outcome, after.outcome)
print("noticed")
"""


@pytest.mark.cryptography
@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict and type watchers exist from CPython 3.12 on")
def test_a_change_is_noticed_after_another_extension_clears_every_watcher(tmp_path):
    source = tmp_path / "watcher_clearer.c"
    source.write_text(WATCHER_CLEARER)
    library = tmp_path / f"watcher_clearer{sysconfig.get_config_var('EXT_SUFFIX')}"
    include = sysconfig.get_paths()["include"]
    subprocess.run(["cc", "-shared", "-fPIC", f"-I{include}", "-o", str(library), str(source)], check=True)
    code = CLEARED_WATCHERS.format(tests=str(TESTS), library=str(library))
    assert run_python_ok(code) == "noticed\n"


# --- changes that building the signature does not read --------------------------------------

# Each changes inspect's namespace, one of its two classes', the built-ins or a module inspect
# uses under a name that building a plain function's signature does not look up: the fast path
# stays (the probe sees no code of inspect's run), and a change it does read, made after, is
# still noticed.
UNREAD_CHANGES = [
    pytest.param(inspect, "getsource", len, id="inspect.getsource replaced"),
    pytest.param(inspect, "an_added_name", 1, id="a name added to inspect"),
    pytest.param(inspect.Signature, "an_added_name", 1, id="a name added to Signature"),
    pytest.param(inspect.Parameter, "__repr__", object.__repr__, id="Parameter.__repr__ replaced"),
    pytest.param(builtins, "_", 1, id="the built-in _ set"),
    pytest.param(functools, "an_added_name", 1, id="a name added to functools"),
]


@pytest.mark.parametrize("owner, name, value", UNREAD_CHANGES)
def test_a_change_the_signature_does_not_read_keeps_the_fast_path(runtime, host, owner, name, value):
    build = single_node(PLAIN, ABC)
    reference = observe(runtime, host, build)
    missing = object()
    original = vars(owner).get(name, missing)
    forwarded = Recorder(inspect, "_signature_from_function")
    try:
        setattr(owner, name, value)
        kept = observe(runtime, host, build)
        assert kept.inspect_ran is not FAST_PATHS
        assert_same(reference, kept)
        forwarded.install()
        assert observe(runtime, host, build).inspect_ran and forwarded.calls
    finally:
        forwarded.restore()
        if original is missing:
            delattr(owner, name)
        else:
            setattr(owner, name, original)
