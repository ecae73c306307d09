"""The allocation-failure sweep, run in a fresh interpreter by test_hardening_allocation.py:
each case calls one entry point on realistic inputs with one allocation failing at a time
(`_testcapi.set_nomemory(i, i + 1)`), for every allocation the call makes, and classifies
what came out.

The cryptography package is out of scope: it aborts the process when an allocation fails
inside it. So the failure is armed only while the module's own work runs. The module reaches
the package only through its bound names `AESGCM` and `PBKDF2HMAC` (and the objects they
make); here those names are replaced by wrappers that pause the sweep for the length of each
call into the package. A call is thus cut into segments (the module's work before the first
call into the package, between two such calls, and after the last), and a position is
(segment, offset): the offset-th allocation after the segment began. Where a segment ends, a
probe allocates: when the armed failure falls in the probe, every offset of the segment has
been tried. `hashes.SHA256()`, `InvalidTag`, `os.urandom`, `json`, `base64` and `inspect`
run under the sweep: they are Python code or the interpreter's own; except where the
interpreter itself crashes under an allocation failure in them (inspect.signature from 3.12
on, json.loads on 3.13), which puts them out of scope there as the package is; inspect.signature
is out of scope in the reference build too (see main).

For determinism, the random bytes of sealing come from a fixed stand-in for `os`, every key is
derived with 1000 iterations (by the module's own _derive_key), and the collector starts every
position from the same state.

Outcomes allowed: the normal result; MemoryError, or an exception with a text whose cause or
context chain holds MemoryError (and no SystemError or exception without its text that the
module raised); the outcome one of the module's documented guards gives when the failure falls
inside it (computed beforehand by making that guard's step raise an ordinary exception); the
interpreter's own faults in Python code (see `interpreter_fault`), counted apart. Anything else
is a violation, as is a handled exception left behind or a node class whose `hidden` was not
put back after a call that returned.

`main(report_path, progress_path, case_names)` writes a JSON report, and the position about to
be tried to `progress_path` line by line, so that a crash names its position. Nothing is
written to standard output or standard error.
"""

import _testcapi
import functools
import gc
import json
import os
import re
import sys
import types

import quorvel
import standin_host
from payloads import seal_layout3, seal_legacy
from standin_host.schema import NodeOutput as SchemaOutput

FULL = hasattr(quorvel, "CORE_API_VERSION")
RT = quorvel.BlackBoxRuntime
MISSING = object()


# --- arming, pausing and probing ----------------------------------------------------------------


class Sweep:
    """Where the failure is armed in the current call: segment `target`, offset `offset`."""

    def __init__(self):
        self.target = None
        self.offset = 0
        self.segment = 0
        self.armed = False
        self.end_reached = False
        self.segment_reached = False

    def start(self, target, offset):
        """A new call, armed at (target, offset); a target of None arms nothing."""
        self.target, self.offset = target, offset
        self.segment = 0
        self.end_reached = self.segment_reached = False
        self._arm_if_target()

    def _arm_if_target(self):
        if self.segment == self.target:
            self.segment_reached = True
            self.armed = True
            _testcapi.set_nomemory(self.offset, self.offset + 1)

    def end_segment(self):
        """Probes and disarms (call_armed does the same inline, after the call)."""
        if not self.armed:
            return
        try:
            _ = [None]  # the probe: one allocation
        except MemoryError:
            self.end_reached = True
        _testcapi.remove_mem_hooks()
        self.armed = False

    def begin_segment(self):
        self.segment += 1
        self._arm_if_target()


SWEEP = Sweep()


class Paused:
    """A callable of the cryptography package, called with the sweep paused; what it returns
    is wrapped in turn when `wrap_result`, so its methods pause the sweep too."""

    def __init__(self, target, wrap_result=False):
        self._target = target
        self._wrap_result = wrap_result

    def __call__(self, *args, **kwargs):
        SWEEP.end_segment()
        try:
            result = self._target(*args, **kwargs)
        finally:
            SWEEP.begin_segment()
        return PausedObject(result) if self._wrap_result else result


class PausedObject:
    """An object of the cryptography package (a cipher, a key-derivation function) whose
    methods run with the sweep paused."""

    def __init__(self, target):
        self._target = target

    def __getattr__(self, name):
        return Paused(getattr(self._target, name))


def install_paused_cryptography():
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

    quorvel.AESGCM = Paused(AESGCM, wrap_result=True)
    quorvel.PBKDF2HMAC = Paused(PBKDF2HMAC, wrap_result=True)


def install_paused_inspect():
    """From 3.12 on, the interpreter itself crashes (in its frame clean-up) when an allocation
    fails while inspect.signature's Python code runs, with or without the module: that call is
    out of scope as the cryptography package is. The module reaches it only through its bound
    `inspect` (its signature and its Parameter kinds)."""
    import inspect

    quorvel.inspect = types.SimpleNamespace(signature=Paused(inspect.signature), Parameter=inspect.Parameter)


def install_paused_json():
    """CPython 3.13's own JSON decoder corrupts its memo dict (and crashes) when an allocation
    fails as it grows: json.loads is out of scope there. The module reaches it only through
    its bound `json`."""
    import json as real_json

    quorvel.json = types.SimpleNamespace(loads=Paused(real_json.loads))


class FixedRandom:
    """os as the module uses it, with fixed bytes: sealing gives the same payload every time."""

    # Made beforehand: Python code that makes a function (a generator expression) under an
    # armed failure crashes CPython 3.12 and 3.13 themselves.
    _bytes = {count: bytes((count * 7 + i) % 251 for i in range(count)) for count in (12, 16, 32)}

    @staticmethod
    def urandom(count):
        return FixedRandom._bytes[count]


# --- the stand-in host's nodes ------------------------------------------------------------------
#
# The host code that runs under the sweep never iterates a dict's items(): the interpreter's
# own items iterator (CPython 3.11) crashes when an allocation fails as it starts, which is
# why the module walks exact dicts itself. The stand-in's output wrapper and its builder's
# finalize() do iterate items(), so the sweep has its own wrapper and finalize().


class NodeOutput:
    """The host's output wrapper: only its class's name counts."""

    def __init__(self, value=MISSING, data=MISSING, item=MISSING):
        for name, given in (("value", value), ("data", data), ("item", item)):
            if given is not MISSING:
                setattr(self, name, given)

    def __eq__(self, other):
        return type(other) is NodeOutput and vars(self) == vars(other)

    __hash__ = None


class Picture:
    """A wired value of type IMAGE without a `shape`: a wildcard input does not collapse it,
    an IMAGE input does."""

    def __eq__(self, other):
        return type(other) is Picture

    def __hash__(self):
        return 1


class Refusals:
    """The guard step a forced run makes fail: INPUT_TYPES() on its n-th call within a node
    run (1: the expected types, 2: the hidden section)."""

    declaration_call = {}  # class name -> call number


def node_class(name, function, declared):
    def INPUT_TYPES(cls):
        cls.declaration_calls += 1
        if Refusals.declaration_call.get(name) == cls.declaration_calls:
            raise RuntimeError("declaration refused")
        return declared

    def run(self, *args, **kwargs):
        type(self).declaration_calls = 0
        return function(self, *args, **kwargs)

    # The function's own signature is what the runner's filter reads.
    wrapped = functools.wraps(function)(run)
    return type(
        name, (), {"FUNCTION": "run", "run": wrapped, "INPUT_TYPES": classmethod(INPUT_TYPES), "declaration_calls": 0}
    )


def hidden_of(node):
    hidden = getattr(type(node), "hidden", None)
    if isinstance(hidden, types.SimpleNamespace):
        return [(name, getattr(hidden, name)) for name in sorted(vars(hidden))]
    return hidden


def source_run(self, seed, scale=2, *rest):
    return (seed * scale, NodeOutput(value=[seed, "生"]), hidden_of(self))


def sink_run(self, a, b, c, d, *rest):
    return [a, b, NodeOutput(data=c), d, hidden_of(self)]


SOURCE_DECLARED = {
    "required": {"seed": ("INT", {"default": 1})},
    "optional": {"scale": ("INT",)},
    "hidden": {"uid": "UNIQUE_ID", "extra": "EXTRA_DATA"},
}
SINK_DECLARED = {
    "required": {"a": ("INT",), "b": ("IMAGE",), "c": ("STRING",), "d": ("*",)},
    "hidden": {"prompt": "PROMPT"},
}


class ExecutionBlocker(standin_host.ExecutionBlocker):
    """The host's blocker, equal to one of the same message, so that results compare."""

    def __eq__(self, other):
        return type(other) is ExecutionBlocker and other.message == self.message

    __hash__ = None


def result_class(name, result, **attributes):
    """A node class without declarations whose function returns `result(inputs)`."""
    return type(name, (), {"FUNCTION": "run", "run": lambda self, **inputs: result(inputs), **attributes})


# Results as the host reads them: a node output object, one that blocks (and the node reading
# it), a result dict, and an output node. Made anew for every host, as the other classes are:
# the runner sets and deletes `hidden` in a class's namespace, and a namespace kept from one
# position to the next grows its table at some positions only, so a call's allocations differ.
def result_classes():
    return {
        "GivesArgs": result_class("GivesArgs", lambda inputs: SchemaOutput(inputs["x"], "二")),
        "BlocksExecution": result_class(
            "BlocksExecution", lambda inputs: SchemaOutput(1, block_execution="停"), RETURN_TYPES=("INT",)
        ),
        "Reads": result_class("Reads", lambda inputs: (inputs,), RETURN_TYPES=("INT",)),
        "GivesDict": result_class("GivesDict", lambda inputs: {"result": ("三",)}),
        "Saves": result_class("Saves", lambda inputs: {"ui": {"images": []}}, OUTPUT_NODE=True),
    }


def fresh_host():
    """A new stand-in host with the sweep's classes; the 3.10 build's nodes take every input."""
    standin_host.uninstall()
    host = standin_host.install()
    host.graph.module.GraphBuilder = builder_class(host.graph.GraphBuilder)
    host.register("Source", node_class("Source", source_run, SOURCE_DECLARED))
    host.register("Sink", node_class("Sink", sink_run, SINK_DECLARED))
    host.graph.module.ExecutionBlocker = ExecutionBlocker
    for class_type, cls in result_classes().items():
        host.register(class_type, cls)
    if not FULL:
        host.register("Plain", type("Plain", (), {"FUNCTION": "run", "run": lambda self, **kw: (sorted(kw), 7)}))
    return host


def builder_class(standin_builder):
    class Builder(standin_builder):
        def finalize(self):
            self.finalized = {prefixed: self._nodes[prefixed]._serialize() for prefixed in self._nodes}
            return self.finalized

    return Builder


def run_document():
    return {
        "sub_prompt": {
            "1": {"class_type": "Source", "inputs": {"seed": 3, "ignored": "z"}},
            "2": {
                "class_type": "Sink",
                "inputs": {"a": ["1", 0], "b": {"$external_input": "picture"}, "c": "文字", "d": ["1", 1], "z": 1},
            },
        },
        "exposed_inputs": [
            {"name": "picture", "type": "IMAGE", "required": True, "target_node_id": "2", "target_input_name": "b"},
            {"name": "note", "type": "STRING", "required": False},
        ],
        "exposed_outputs": [{"source": ["2", 0]}, {"source": ["2", 3]}, {"source": ["1", 2]}, {"source": ["2", 4]}],
    }


def run_310_document():
    return {
        "sub_prompt": {
            "1": {"class_type": "Plain", "inputs": {"x": 1}},
            "2": {
                "class_type": "Plain",
                "inputs": {"a": ["1", 1], "b": {"$external_input": "picture"}, "c": ["1", 5], "d": "文字"},
            },
        },
        "exposed_inputs": [{"name": "picture"}],
        "exposed_outputs": [{"source": ["2", 0]}, {"source": ["1", 1]}, {"source": "no"}],
    }


def results_document():
    return {
        "sub_prompt": {
            "1": {"class_type": "GivesArgs", "inputs": {"x": 5}},
            "2": {"class_type": "BlocksExecution"},
            "3": {"class_type": "Reads", "inputs": {"a": ["2", 0], "b": ["1", 1]}},
            "4": {"class_type": "GivesDict"},
            "5": {"class_type": "Saves", "inputs": {"a": ["4", 0]}},
        },
        "exposed_outputs": [{"source": ["1", 1]}, {"source": ["3", 0]}, {"source": ["4", 0]}, {"source": ["2", 0]}],
    }


HIDDEN_CONTEXT = {"unique_id": "12", "prompt": {"p": 1}, "extra_data": {"e": 2}}
WIRED = {"picture": [NodeOutput(value=Picture())]}


def plan_document():
    return {
        "sub_prompt": {
            "1": {"class_type": "Source", "inputs": {"seed": 3}},
            "2": {
                "class_type": "Sink",
                "inputs": {"a": ["1", 0], "b": {"$external_input": "picture"}, "c": "文字", "d": ["1", "1"]},
            },
        },
        "exposed_inputs": [{"name": "picture", "type": "IMAGE"}],
        "exposed_outputs": [{"source": ["2", 0]}, {"source": ["1", 1.0]}],
    }


# --- the cases ----------------------------------------------------------------------------------

PASSWORD = "密码"
TEXT = json.dumps({"sub_prompt": {"1": {"class_type": "节点", "inputs": {"a": [1, 2]}}}}, ensure_ascii=False)
SEALED = seal_layout3(TEXT, PASSWORD, iterations=1000)
LEGACY = seal_legacy(TEXT, PASSWORD, iterations=1000)


class Case:
    """One entry point's call: `make()` gives it ready to run; `host` makes a fresh stand-in
    host for each call; `forced` lists the guard refusals whose outcomes are allowed."""

    def __init__(self, name, make, build="both", host=False, forced=()):
        self.name, self.make, self.build, self.host, self.forced = name, make, build, host, forced


def fast_derivation():
    """Sealing's key derived with 1000 iterations (the count the stored payloads record too):
    the module's own _derive_key is still what derives it."""

    def derive_key(password, salt, iterations=1000):
        return ORIGINAL_DERIVE_KEY(password, salt, iterations)

    quorvel._derive_key = derive_key


ORIGINAL_DERIVE_KEY = quorvel._derive_key

# Each guard of each node: its expected types, its hidden section, its signature.
FORCED_RUN = [
    ("declaration_call", "Source", 1),
    ("declaration_call", "Source", 2),
    ("declaration_call", "Sink", 1),
    ("declaration_call", "Sink", 2),
    ("signature", "Source", None),
    ("signature", "Sink", None),
]


def cases():
    """Each case's `make()` prepares the arguments and returns the call alone, so that nothing
    but the call runs while the failure is armed."""
    p = functools.partial
    stored = json.dumps(SEALED.payload)
    wrong_key = bytes(32)
    fake_execute_node = lambda node_id: (node_id, [node_id])  # noqa: E731
    all_cases = [
        Case(
            "execute_subprompt",
            lambda: p(RT.execute_subprompt, run_document(), dict(WIRED), 4, HIDDEN_CONTEXT),
            "full",
            host=True,
            forced=FORCED_RUN,
        ),
        Case(
            "execute_subprompt, input missing",
            lambda: p(RT.execute_subprompt, run_document(), {}, 4),
            "full",
            host=True,
        ),
        Case(
            "execute_subprompt, output index not a number",
            lambda: p(RT.execute_subprompt, dict(run_document(), exposed_outputs=[{"source": ["1", "x"]}]), WIRED, 1),
            "full",
            host=True,
        ),
        Case(
            "execute_subprompt, node raising",
            lambda: p(
                RT.execute_subprompt,
                dict(
                    run_document(),
                    exposed_outputs=[{"source": ["1", 0]}],
                    sub_prompt={"1": {"class_type": "Source", "inputs": {"seed": None}}},
                ),
                WIRED,
                1,
            ),
            "full",
            host=True,
            # A signature that cannot be read admits every keyword, the hidden ones included.
            forced=[guard for guard in FORCED_RUN if guard[1] == "Source"],
        ),
        Case(
            "build_expand_plan",
            lambda: p(RT.build_expand_plan, plan_document(), dict(WIRED), 3, "7"),
            "full",
            host=True,
        ),
        Case(
            "build_expand_plan, link index not a number",
            lambda: p(
                RT.build_expand_plan,
                dict(
                    plan_document(),
                    exposed_outputs=[],
                    sub_prompt={"1": {"class_type": "Source", "inputs": {"s": ["1", "x"]}}},
                ),
                WIRED,
                1,
            ),
            "full",
            host=True,
        ),
        Case(
            "execute_subprompt, host results",
            lambda: p(RT.execute_subprompt, results_document(), {}, 4),
            host=True,
        ),
        Case(
            "execute_subprompt (3.10)",
            lambda: p(RT.execute_subprompt, run_310_document(), {"picture": 5}, 4),
            "py310",
            host=True,
        ),
        Case("encrypt_subgraph_json", lambda: p(quorvel.encrypt_subgraph_json, TEXT, PASSWORD)),
        Case("decrypt_subgraph_json layout 3", lambda: p(quorvel.decrypt_subgraph_json, SEALED.payload, PASSWORD)),
        Case(
            "decrypt_subgraph_json earlier layout", lambda: p(quorvel.decrypt_subgraph_json, LEGACY.payload, PASSWORD)
        ),
        Case("decrypt_subgraph_json wrong password", lambda: p(quorvel.decrypt_subgraph_json, SEALED.payload, "wrong")),
        Case(
            "decrypt_subgraph_json_with_password",
            lambda: p(quorvel.decrypt_subgraph_json_with_password, SEALED.payload, PASSWORD),
        ),
        Case("decrypt_subgraph_json_legacy", lambda: p(quorvel.decrypt_subgraph_json_legacy, LEGACY.payload, PASSWORD)),
        Case(
            "_decrypt_payload_by_data_key", lambda: p(quorvel._decrypt_payload_by_data_key, SEALED.payload, SEALED.key)
        ),
        Case(
            "_decrypt_payload_by_data_key wrong key",
            lambda: p(quorvel._decrypt_payload_by_data_key, SEALED.payload, wrong_key),
        ),
        Case(
            "decrypt_subgraph_json_legacy_by_data_key",
            lambda: p(quorvel.decrypt_subgraph_json_legacy_by_data_key, LEGACY.payload, LEGACY.key),
        ),
        Case("_derive_key", lambda: p(ORIGINAL_DERIVE_KEY, PASSWORD, b"salt" * 4, 1000)),
        Case("_b64e", lambda: p(quorvel._b64e, b"\x00data\xff")),
        Case("_b64d", lambda: p(quorvel._b64d, "AGRhdGH/")),
        Case("_b64u_d", lambda: p(quorvel._b64u_d, "AGRhdGH_")),
        Case("parse_payload", lambda: p(RT.parse_payload, TEXT)),
        Case("parse_payload without sub_prompt", lambda: p(RT.parse_payload, '{"a": 1}')),
        Case("parse_payload blank", lambda: p(RT.parse_payload, " \u3000")),
        Case("materialize_payload plain", lambda: p(RT.materialize_payload, TEXT, "")),
        Case("materialize_payload sealed", lambda: p(RT.materialize_payload, stored, PASSWORD)),
        Case("materialize_payload no password", lambda: p(RT.materialize_payload, stored, "")),
        Case(
            "_resolve_external_inputs", lambda: p(RT._resolve_external_inputs, run_document(), {"picture": 1, "x": 2})
        ),
        Case("_resolve_value, link", lambda: p(RT._resolve_value, ["4", 1], fake_execute_node, {})),
        Case("_resolve_value, marker", lambda: p(RT._resolve_value, {"$external_input": "p"}, None, {"p": 5})),
    ]
    if FULL:
        all_cases += [
            Case(
                "_validate_external_inputs, two faults",
                lambda: p(RT._validate_external_inputs, run_document(), {"picture": None, "note": 5}),
            ),
            Case("_check_input_shape", lambda: p(RT._check_input_shape, "float", "x")),
            Case(
                "_extract_expected_input_types",
                lambda: p(RT._extract_expected_input_types, node_class("Source", source_run, SOURCE_DECLARED)),
                forced=[("declaration_call", "Source", 1)],
            ),
            Case("_normalize_input_value", lambda: p(RT._normalize_input_value, "IMAGE", [[NodeOutput(value=3)]])),
            Case("_normalize_input_value, wildcard", lambda: p(RT._normalize_input_value, "*", [{"samples": 1}])),
            Case("_unwrap_node_output", lambda: p(RT._unwrap_node_output, NodeOutput(data=NodeOutput(item=4)))),
            Case("_normalize_output_index", lambda: p(RT._normalize_output_index, (1,), 5)),
            Case("_normalize_output_index, out of range", lambda: p(RT._normalize_output_index, (), 0)),
            Case("_normalize_declared_output_index", lambda: p(RT._normalize_declared_output_index, 7, 2)),
        ]
    return [case for case in all_cases if case.build in ("both", "full" if FULL else "py310")]


# --- outcomes -----------------------------------------------------------------------------------


def chain(error):
    """The exception, then its cause or context, and so on (each once)."""
    seen = []
    while error is not None and all(error is not e for e in seen):
        seen.append(error)
        error = error.__cause__ if error.__cause__ is not None else error.__context__
    return seen


def frames(error):
    """Where an exception passed, innermost last: the Python functions on its traceback."""
    names = []
    traceback = error.__traceback__
    while traceback is not None:
        names.append(traceback.tb_frame.f_code.co_name)
        traceback = traceback.tb_next
    return names


def describe(outcome):
    kind, value = outcome
    if kind == "value":
        return f"result {value!r}"
    if kind == "harness":
        return "MemoryError in the harness after the call"
    return " <- ".join(f"{type(e).__name__}({str(e)!r}) in {'/'.join(frames(e))}" for e in chain(value))


# The interpreter's own fault (CPython 3.10 and 3.11): a Python function that raises while an
# allocation fails, or whose frame cannot be allocated, can return NULL without an exception,
# which its caller reports with this text, naming that function (3.10 names the evaluation
# function instead). That happens in Python code (the host's, the harness's wrappers, the
# standard library's), never in the module: its functions have the module's own qualified
# names, and the evaluation of Python frames is not theirs.
INTERPRETER_LOST_EXCEPTION = re.compile(
    r"(<function (?P<qualname>\S+) at 0x[0-9a-f]+>|_PyEval_EvalFrameDefault) returned NULL without setting an exception"
)


def module_qualnames():
    function_type = type(quorvel._b64e)
    names = {f.__qualname__ for f in vars(quorvel).values() if type(f) is function_type}
    return names | {f.__qualname__ for f in vars(RT).values() if type(f) is function_type}


MODULE_QUALNAMES = module_qualnames()


def interpreter_fault(error):
    """True for an exception that the interpreter itself got wrong in Python code: the
    SystemError above naming a Python function, or (CPython 3.10) an exception without its
    text raised in a Python frame other than the harness's (its message could not be made)."""
    if type(error) is SystemError:
        found = INTERPRETER_LOST_EXCEPTION.fullmatch(str(error))
        qualname = found and found["qualname"]
        if found:
            return not (qualname in MODULE_QUALNAMES or (qualname or "").startswith("BlackBoxRuntime."))
        # From 3.12 on, the interpreter's own loop reports the exception it lost in a Python
        # frame under this text; the module, which runs no frame of its own, never raises there.
        return str(error) == "error return without exception set" and raised_in_python_code(error)
    if str(error) == "" and type(error) is not MemoryError:
        return raised_in_python_code(error)
    return False


def raised_in_python_code(error):
    """Whether the innermost frame of the error's traceback is Python code other than the
    harness's own frame that called the entry point."""
    traceback = error.__traceback__
    while traceback is not None and traceback.tb_next is not None:
        traceback = traceback.tb_next
    return traceback is not None and traceback.tb_frame.f_code is not call_armed.__code__


def comparable(outcome):
    kind, value = outcome
    if kind == "value":
        return ("value", value)
    return ("error", type(value), str(value))


def memory_outcome(error):
    """MemoryError, or an exception with its text whose chain holds MemoryError (and no
    SystemError, and no other exception without its text, that the module raised)."""
    links = chain(error)
    if any(
        not interpreter_fault(e) and (isinstance(e, SystemError) or (str(e) == "" and type(e) is not MemoryError))
        for e in links
    ):
        return False
    return any(type(e) is MemoryError for e in links)


def fresh_classes(case):
    """A fresh host when the case needs one; its classes and their own `hidden` (if any)."""
    if not case.host:
        return []
    host = fresh_host()
    return [(cls, cls.__dict__.get("hidden", MISSING)) for cls in host.mappings._classes.values()]


def hidden_restored(classes):
    return all(cls.__dict__.get("hidden", MISSING) is before for cls, before in classes)


def call_armed(call):
    """call(), then the end of the last segment probed and the sweep stopped, with no Python
    call in between (on 3.10 a frame that cannot be allocated loses its exception). A failure
    that falls in this frame after the call (matching the exception, say) is the harness's."""
    sweep = SWEEP
    try:
        try:
            value = call()
            kind = "value"
        except BaseException as error:  # noqa: BLE001 - every outcome is classified
            value = error
            kind = "error"
        if sweep.armed:
            try:
                _ = [None]  # the probe: one allocation
            except MemoryError:
                sweep.end_reached = True
            _testcapi.remove_mem_hooks()
            sweep.armed = False
        return (kind, value)
    except MemoryError as late:
        sweep.end_segment()
        return ("harness", late)


def unarmed_call(case):
    """One call without any failure: its outcome, and how many calls into the cryptography
    package it made."""
    fresh_classes(case)
    call = case.make()
    SWEEP.start(None, 0)
    return call_armed(call), SWEEP.segment


def forced_outcomes(case):
    """What each guard of `case` gives when its step raises an ordinary exception."""
    allowed = []
    for kind, name, number in case.forced:
        fresh_classes(case)
        if kind == "declaration_call":
            Refusals.declaration_call = {name: number}
        else:
            # inspect.signature refuses a __signature__ that is not a Signature.
            sys.modules["nodes"].NODE_CLASS_MAPPINGS.get(name).run.__signature__ = "refused"
        call = case.make()
        SWEEP.start(None, 0)
        allowed.append(comparable(call_armed(call)))
        Refusals.declaration_call = {}
    return allowed


def judge(outcome, allowed, classes):
    if sys.exc_info() != (None, None, None):
        return "a handled exception was left behind"
    kind, value = outcome
    if kind == "harness":
        return "harness"
    if comparable(outcome) == allowed[0]:
        if kind == "value" and not hidden_restored(classes):
            return "the normal result, but a class's hidden was not put back"
        return "normal"
    if comparable(outcome) in allowed[1:]:
        return "guarded"
    if kind == "error" and memory_outcome(value):
        return "memory"
    if kind == "error" and any(interpreter_fault(e) for e in chain(value)):
        return "interpreter"
    return describe(outcome)


def sweep_case(case, progress):
    normal, crypto_calls = unarmed_call(case)
    allowed = [comparable(normal)] + forced_outcomes(case)
    report = {
        "case": case.name,
        "normal": describe(normal),
        "segments": crypto_calls + 1,
        "positions": 0,
        "memory": 0,
        "guarded": 0,
        "interpreter": 0,
        "harness": 0,
        "violations": [],
        "interpreter_faults": [],
        "unfinished_segments": [],
    }
    for segment in range(crypto_calls + 1):
        offset = 0
        while True:
            if offset > MAX_SEGMENT_LENGTH:
                report["unfinished_segments"].append(segment)
                break
            classes = fresh_classes(case)
            call = case.make()
            progress.write(f"{case.name}|{segment}|{offset}\n")
            progress.flush()
            gc.collect()
            SWEEP.start(segment, offset)
            try:
                outcome = call_armed(call)
            except MemoryError as early:  # the failure fell in the harness, before the call
                SWEEP.end_segment()
                outcome = ("harness", early)
            if not SWEEP.segment_reached:
                report["unfinished_segments"].append(segment)
                break
            if SWEEP.end_reached:
                break
            report["positions"] += 1
            verdict = judge(outcome, allowed, classes)
            if verdict in ("memory", "guarded", "interpreter", "harness"):
                report[verdict] += 1
                if verdict == "interpreter":
                    report["interpreter_faults"].append(f"segment {segment} offset {offset}: {describe(outcome)}")
            elif verdict != "normal":
                report["violations"].append(f"segment {segment} offset {offset}: {verdict}")
            del outcome
            offset += 1
    return report


# No segment of these calls comes near this many allocations.
MAX_SEGMENT_LENGTH = 100_000


def main(report_path, progress_path, case_names):
    install_paused_cryptography()
    # The reference build (no fast paths) builds every signature with inspect's Python code, whose
    # failures the signature guard absorbs: out of scope there too, so that the failures still
    # fall in the module's own work.
    if sys.version_info >= (3, 12) or os.environ.get("QUORVEL_FAST_PATHS") == "0":
        install_paused_inspect()
    if sys.version_info >= (3, 13):
        install_paused_json()
    quorvel.os = FixedRandom
    fast_derivation()
    selected = [case for case in cases() if case.name in case_names]
    gc.collect()
    gc.freeze()
    with open(progress_path, "w", encoding="utf-8") as progress:
        reports = [sweep_case(case, progress) for case in selected]
    with open(report_path, "w", encoding="utf-8") as out:
        json.dump(reports, out, ensure_ascii=False)
