"""Reference leaks: every module function and static method, on its main path and on each kind
of error path (bad type, bad value, host error, node function raising, cryptography refusing),
the inner functions and the chained exceptions, called a few thousand times after a warm-up,
leave the number of allocated blocks flat.

The count is taken after a gc.collect() at the end of each of two equal batches, and only
their difference counts: whatever the first calls create once (interned strings, caches,
free lists) is in place before the first count. Each call drops its exception at once, and
the stand-in host forgets what it recorded after every call, so what grows is the module's.
"""

import functools
import gc
import sys
import tracemalloc
import types

import pytest

from conftest import SANITIZED
from payloads import seal_layout3, seal_legacy
from standin_host import ExecutionBlocker, GetOnly, NodeOutput, node_class
from standin_host.schema import NodeOutput as SchemaOutput

pytestmark = pytest.mark.both

# A leak of one block per call grows the count by BATCH between the two counts, far past SLACK.
# Under the sanitizers the count is tracemalloc's, where the 3.10 interpreter's spare frame
# per code object, allocated or not while tracing, moves the count by a few blocks.
BATCH = 300 if SANITIZED else 1500
WARM_UP = 50 if SANITIZED else 100
SLACK = 25 if SANITIZED else 10


def live_blocks():
    gc.collect()
    if SANITIZED:
        # The sanitizer run bypasses the interpreter's allocator, so getallocatedblocks() reads
        # 0 there: count the blocks that tracemalloc has seen allocated and not yet freed.
        return len(tracemalloc.take_snapshot().traces)
    return sys.getallocatedblocks()


def growth(action, after_each):
    """How many more blocks are allocated after the second of two batches of `action` than
    after the first."""

    def batch(count):
        for _ in range(count):
            action()
            after_each()

    if SANITIZED:
        tracemalloc.start()
    try:
        batch(WARM_UP)
        batch(BATCH)
        first = live_blocks()
        batch(BATCH)
        second = live_blocks()
    finally:
        if SANITIZED:
            tracemalloc.stop()
    return second - first


def calls(function, *args, **kwargs):
    """One call on a main path."""
    return functools.partial(function, *args, **kwargs)


def raising(expected, function, *args, match=None, **kwargs):
    """One call that must raise `expected` (a class or a tuple of classes) whose text holds
    `match`, when given; the exception is dropped as soon as it is caught. Any other exception
    fails the test."""

    def action():
        try:
            function(*args, **kwargs)
        except expected as error:
            if match is not None and match not in str(error):
                raise AssertionError(f"{function!r} raised {error!r}, not one about {match!r}") from None
            return
        raise AssertionError(f"{function!r} raised nothing")

    return action


class Case:
    """What a case's `make` gets: the module, its class, the stand-in host and monkeypatch."""

    def __init__(self, quorvel, host, monkeypatch):
        self.q = quorvel
        self.rt = quorvel.BlackBoxRuntime
        self.host = host
        self.patch = monkeypatch


def check_flat(quorvel, host, monkeypatch, make):
    action = make(Case(quorvel, host, monkeypatch))
    grown = growth(action, host.forget_calls)
    assert grown <= SLACK, f"{grown} more blocks after {BATCH} more calls"


def case(case_id, make, build="both"):
    return pytest.param(make, id=case_id, marks=getattr(pytest.mark, build))


def full(case_id, make):
    return case(case_id, make, "full")


def py310(case_id, make):
    return case(case_id, make, "py310")


# --- the check itself ------------------------------------------------------------------------


def test_the_check_sees_one_leaked_block_per_call(host):
    kept = []
    # Blocks the rest of the process frees meanwhile (a collected cycle, a cache dropped) take a
    # few off the count: a leak of one block per call still shows as nearly BATCH, far past SLACK.
    assert growth(lambda: kept.append(object()), host.forget_calls) >= BATCH * 9 // 10


# --- sealing and opening ------------------------------------------------------------------------

PASSWORD = "密码 pw"
DOCUMENT_TEXT = '{"sub_prompt": {"1": {"class_type": "节点", "inputs": {}}}}'
SEALED = seal_layout3(DOCUMENT_TEXT, PASSWORD, iterations=1)
LEGACY = seal_legacy(DOCUMENT_TEXT, PASSWORD, iterations=1)
WRONG_KEY = bytes(32)


def layout3(**changes):
    payload = dict(SEALED.payload, **changes)
    return payload


def with_tampered_payload_section():
    section = dict(SEALED.payload["payload"], ciphertext=SEALED.payload["payload"]["nonce"] * 4)
    return layout3(payload=section)


def with_key_wrap(**changes):
    return layout3(key_wrap=dict(SEALED.payload["key_wrap"], **changes))


def fast_sealing(c):
    """encrypt_subgraph_json with a one-iteration key derivation: the sealing itself unchanged."""
    c.patch.setattr(c.q, "_derive_key", functools.partial(c.q._derive_key, iterations=1))


def sealing(c, *args, **kwargs):
    fast_sealing(c)
    return calls(c.q.encrypt_subgraph_json, *args, **kwargs)


def sealing_refused(c, error, *args, match=None):
    fast_sealing(c)
    return raising(error, c.q.encrypt_subgraph_json, *args, match=match)


def urandom_failing(c):
    def urandom(count):
        raise OSError("no entropy")

    c.patch.setattr(c.q, "os", types.SimpleNamespace(urandom=urandom))
    return raising(OSError, c.q.encrypt_subgraph_json, "text", PASSWORD)


def derived_key_refused(c):
    # The key the wrapping cipher is given has a length that AES refuses.
    c.patch.setattr(c.q, "_derive_key", lambda password, salt: b"short")
    return raising(ValueError, c.q.encrypt_subgraph_json, "text", PASSWORD)


CRYPTO_CASES = [
    case("_b64e", lambda c: calls(c.q._b64e, b"\x00data\xff")),
    case("_b64e bad type", lambda c: raising(TypeError, c.q._b64e, bytearray(b"x"))),
    case("_b64e missing argument", lambda c: raising(TypeError, c.q._b64e)),
    case("_b64e unknown keyword", lambda c: raising(TypeError, c.q._b64e, b"x", other=1)),
    case("_b64e argument twice", lambda c: raising(TypeError, c.q._b64e, b"x", data=b"x")),
    case("_b64e too many arguments", lambda c: raising(TypeError, c.q._b64e, b"x", b"y")),
    case("_b64d", lambda c: calls(c.q._b64d, "AGRhdGH/")),
    case("_b64d bad type", lambda c: raising(TypeError, c.q._b64d, b"AA==")),
    case("_b64d bad value", lambda c: raising(ValueError, c.q._b64d, "abc")),
    case("_b64d text that is no UTF-8", lambda c: raising(UnicodeEncodeError, c.q._b64d, "\ud800")),
    case("_b64u_d", lambda c: calls(c.q._b64u_d, "AGRhdGH_")),
    case("_b64u_d padded", lambda c: calls(c.q._b64u_d, "AGRhdA")),
    case("_b64u_d bad type", lambda c: raising(TypeError, c.q._b64u_d, None)),
    case("_b64u_d bad value", lambda c: raising(ValueError, c.q._b64u_d, "a")),
    case("_derive_key", lambda c: calls(c.q._derive_key, PASSWORD, b"salt" * 4, 1)),
    case("_derive_key bad type", lambda c: raising(TypeError, c.q._derive_key, PASSWORD, "salt", 1)),
    case("_derive_key count beyond 32 bits", lambda c: raising(OverflowError, c.q._derive_key, "p", b"s", 2**31)),
    case("_derive_key count refused by cryptography", lambda c: raising(Exception, c.q._derive_key, "p", b"s", 0)),
    case("encrypt_subgraph_json", lambda c: sealing(c, DOCUMENT_TEXT, PASSWORD)),
    case("encrypt_subgraph_json by keyword", lambda c: sealing(c, password=PASSWORD, plaintext="x")),
    case(
        "encrypt_subgraph_json empty text", lambda c: sealing_refused(c, ValueError, "", PASSWORD, match="明文子图为空")
    ),
    case(
        "encrypt_subgraph_json empty password", lambda c: sealing_refused(c, ValueError, "x", "", match="密码不能为空")
    ),
    case("encrypt_subgraph_json bad type", lambda c: sealing_refused(c, TypeError, "x", b"pw")),
    case("encrypt_subgraph_json urandom failing", urandom_failing),
    case("encrypt_subgraph_json key refused by cryptography", derived_key_refused),
    case("_decrypt_payload_by_data_key", lambda c: calls(c.q._decrypt_payload_by_data_key, SEALED.payload, SEALED.key)),
    case(
        "_decrypt_payload_by_data_key wrong key",
        lambda c: raising(c.q.InvalidTag, c.q._decrypt_payload_by_data_key, SEALED.payload, WRONG_KEY),
    ),
    case(
        "_decrypt_payload_by_data_key key refused by cryptography",
        lambda c: raising(ValueError, c.q._decrypt_payload_by_data_key, SEALED.payload, b"short"),
    ),
    case(
        "_decrypt_payload_by_data_key no section",
        lambda c: raising(KeyError, c.q._decrypt_payload_by_data_key, {}, SEALED.key),
    ),
    case(
        "_decrypt_payload_by_data_key bad type",
        lambda c: raising(TypeError, c.q._decrypt_payload_by_data_key, SEALED.payload, bytearray(32)),
    ),
    case(
        "decrypt_subgraph_json_with_password",
        lambda c: calls(c.q.decrypt_subgraph_json_with_password, SEALED.payload, PASSWORD),
    ),
    case(
        "decrypt_subgraph_json_with_password wrong password chained",
        lambda c: raising(
            ValueError,
            c.q.decrypt_subgraph_json_with_password,
            SEALED.payload,
            "wrong",
            match="Password 不正确或密文已损坏",
        ),
    ),
    case(
        "decrypt_subgraph_json_with_password damaged payload section",
        lambda c: raising(
            c.q.InvalidTag, c.q.decrypt_subgraph_json_with_password, with_tampered_payload_section(), PASSWORD
        ),
    ),
    case(
        "decrypt_subgraph_json_with_password empty password",
        lambda c: raising(
            ValueError, c.q.decrypt_subgraph_json_with_password, SEALED.payload, "", match="当前黑盒为加密状态"
        ),
    ),
    case(
        "decrypt_subgraph_json_with_password no salt",
        lambda c: raising(KeyError, c.q.decrypt_subgraph_json_with_password, layout3(key_wrap={}), PASSWORD),
    ),
    case(
        "decrypt_subgraph_json_with_password count not a number",
        lambda c: raising(ValueError, c.q.decrypt_subgraph_json_with_password, with_key_wrap(iterations="x"), PASSWORD),
    ),
    case(
        "decrypt_subgraph_json_with_password bad type",
        lambda c: raising(TypeError, c.q.decrypt_subgraph_json_with_password, [], PASSWORD),
    ),
    case("decrypt_subgraph_json_legacy", lambda c: calls(c.q.decrypt_subgraph_json_legacy, LEGACY.payload, PASSWORD)),
    case(
        "decrypt_subgraph_json_legacy wrong password chained",
        lambda c: raising(
            ValueError, c.q.decrypt_subgraph_json_legacy, LEGACY.payload, "wrong", match="Password 不正确或密文已损坏"
        ),
    ),
    case(
        "decrypt_subgraph_json_legacy field not a str",
        lambda c: raising(TypeError, c.q.decrypt_subgraph_json_legacy, dict(LEGACY.payload, salt=1), PASSWORD),
    ),
    case(
        "decrypt_subgraph_json_legacy bad type",
        lambda c: raising(TypeError, c.q.decrypt_subgraph_json_legacy, LEGACY.payload, None),
    ),
    case(
        "decrypt_subgraph_json_legacy_by_data_key",
        lambda c: calls(c.q.decrypt_subgraph_json_legacy_by_data_key, LEGACY.payload, LEGACY.key),
    ),
    case(
        "decrypt_subgraph_json_legacy_by_data_key wrong key",
        lambda c: raising(c.q.InvalidTag, c.q.decrypt_subgraph_json_legacy_by_data_key, LEGACY.payload, WRONG_KEY),
    ),
    case(
        "decrypt_subgraph_json_legacy_by_data_key bad type",
        lambda c: raising(TypeError, c.q.decrypt_subgraph_json_legacy_by_data_key, LEGACY.payload, "key"),
    ),
    case("decrypt_subgraph_json layout 3", lambda c: calls(c.q.decrypt_subgraph_json, SEALED.payload, PASSWORD)),
    case("decrypt_subgraph_json earlier layout", lambda c: calls(c.q.decrypt_subgraph_json, LEGACY.payload, PASSWORD)),
    case(
        "decrypt_subgraph_json wrong password chained",
        lambda c: raising(
            ValueError, c.q.decrypt_subgraph_json, SEALED.payload, "wrong", match="Password 不正确或密文已损坏"
        ),
    ),
    case(
        "decrypt_subgraph_json version not a number",
        lambda c: raising(ValueError, c.q.decrypt_subgraph_json, layout3(version="x"), PASSWORD),
    ),
    case("decrypt_subgraph_json bad type", lambda c: raising(TypeError, c.q.decrypt_subgraph_json, SEALED.payload, 1)),
]


@pytest.mark.cryptography
@pytest.mark.parametrize("make", CRYPTO_CASES)
def test_sealing_and_opening_leave_no_blocks(quorvel, host, monkeypatch, make):
    check_flat(quorvel, host, monkeypatch, make)


# --- payload parsing and materialisation -------------------------------------------------------

STORED_SEALED = __import__("json").dumps(SEALED.payload)

PAYLOAD_CASES = [
    case("parse_payload", lambda c: calls(c.rt.parse_payload, DOCUMENT_TEXT)),
    case(
        "parse_payload blank", lambda c: raising(ValueError, c.rt.parse_payload, " \u3000", match="subgraph_json 为空")
    ),
    case(
        "parse_payload no sub_prompt",
        lambda c: raising(ValueError, c.rt.parse_payload, '{"a": 1}', match="缺少 sub_prompt"),
    ),
    case("parse_payload no JSON", lambda c: raising(ValueError, c.rt.parse_payload, "{")),
    case("parse_payload a number", lambda c: raising(TypeError, c.rt.parse_payload, "3")),
    case("parse_payload result of another type", lambda c: raising(TypeError, c.rt.parse_payload, '["sub_prompt"]')),
    case("parse_payload bad type", lambda c: raising(TypeError, c.rt.parse_payload, b"{}")),
    case("materialize_payload plain", lambda c: calls(c.rt.materialize_payload, DOCUMENT_TEXT, "")),
    case("materialize_payload sealed", lambda c: calls(c.rt.materialize_payload, STORED_SEALED, PASSWORD)),
    case(
        "materialize_payload wrong password chained",
        lambda c: raising(
            ValueError, c.rt.materialize_payload, STORED_SEALED, "wrong", match="Password 不正确或密文已损坏"
        ),
    ),
    case(
        "materialize_payload no password",
        lambda c: raising(ValueError, c.rt.materialize_payload, STORED_SEALED, "", match="当前黑盒为加密状态"),
    ),
    case("materialize_payload bad type", lambda c: raising(TypeError, c.rt.materialize_payload, DOCUMENT_TEXT, None)),
]


@pytest.mark.cryptography
@pytest.mark.parametrize("make", PAYLOAD_CASES)
def test_payload_parsing_leaves_no_blocks(quorvel, host, monkeypatch, make):
    check_flat(quorvel, host, monkeypatch, make)


# --- link values, output indices and external inputs ----------------------------------------------


class Refusing:
    """A host object whose every `get` raises (a host error)."""

    def get(self, *args):
        raise LookupError("host refused")


class RaisingWrapper:
    """An output wrapper whose value cannot be read."""

    @property
    def value(self):
        raise RuntimeError("wrapper refused")


RaisingWrapper.__name__ = "NodeOutput"


class RaisingClass:
    @property
    def __class__(self):
        raise RuntimeError("no class")


class RaisingList(list):
    def __getitem__(self, index):
        raise IndexError("refused")


class RaisingInt:
    """int() fails with `error`, and so does str() (a message built from it then fails too)."""

    def __init__(self, error):
        self.error = error

    def __int__(self):
        raise self.error

    def __str__(self):
        raise self.error


class Unreadable(BaseException):
    pass


def unreadable_declaration(error_type):
    # A new exception each time: one raised again would carry an ever longer traceback.
    def input_types():
        raise error_type("declaration refused")

    return node_class(input_types)


def outputs_of(*outputs):
    return lambda node_id: outputs


def execute_node_raising(node_id):
    raise RuntimeError("node failed")


WIRED = {"a": NodeOutput(value=3), "b": "text", "other": 1}
VALIDATED = {
    "exposed_inputs": [
        {"name": "a", "type": "INT", "target_node_id": "1", "target_input_name": "x"},
        {"name": "b", "type": "STRING", "required": False},
        {"name": ""},
    ],
}
EXPOSED = {"exposed_inputs": VALIDATED["exposed_inputs"] + [{"name": 7}]}

VALUE_CASES = [
    case("_resolve_external_inputs", lambda c: calls(c.rt._resolve_external_inputs, EXPOSED, WIRED)),
    case(
        "_resolve_external_inputs host error",
        lambda c: raising(LookupError, c.rt._resolve_external_inputs, {"exposed_inputs": [Refusing()]}, WIRED),
    ),
    case("_resolve_external_inputs bad type", lambda c: raising(TypeError, c.rt._resolve_external_inputs, EXPOSED, [])),
    case("_resolve_value literal", lambda c: calls(c.rt._resolve_value, "literal", outputs_of(1), {})),
    case("_resolve_value marker", lambda c: calls(c.rt._resolve_value, {"$external_input": "a"}, outputs_of(), WIRED)),
    case(
        "_resolve_value link", lambda c: calls(c.rt._resolve_value, ["3", 1], outputs_of("x", NodeOutput(value=2)), {})
    ),
    case("_resolve_value link past the end", lambda c: calls(c.rt._resolve_value, ["3", 1], outputs_of("x"), {})),
    case(
        "_resolve_value execute_node raising",
        lambda c: raising(RuntimeError, c.rt._resolve_value, ["3", 0], execute_node_raising, {}),
    ),
    case("_resolve_value bad type", lambda c: raising(TypeError, c.rt._resolve_value, 1, outputs_of(), GetOnly())),
    full(
        "_resolve_value link index not an int",
        lambda c: raising(ValueError, c.rt._resolve_value, ["3", "0"], outputs_of(1), {}, match="子图连线输出索引无效"),
    ),
    full(
        "_resolve_value link index negative",
        lambda c: raising(ValueError, c.rt._resolve_value, ["3", -1], outputs_of(1), {}, match="子图连线输出索引"),
    ),
    full(
        "_resolve_value link index out of range",
        lambda c: raising(ValueError, c.rt._resolve_value, ["3", 2], outputs_of(1, 2), {}, match="输出索引越界"),
    ),
    full(
        "_resolve_value wrapper refusing",
        lambda c: raising(RuntimeError, c.rt._resolve_value, ["3", 0], outputs_of(RaisingWrapper()), {}),
    ),
    full("_unwrap_node_output", lambda c: calls(c.rt._unwrap_node_output, NodeOutput(data=NodeOutput(item=[1])))),
    full("_unwrap_node_output plain", lambda c: calls(c.rt._unwrap_node_output, [1, 2])),
    full("_unwrap_node_output host error", lambda c: raising(RuntimeError, c.rt._unwrap_node_output, RaisingWrapper())),
    full("_normalize_output_index", lambda c: calls(c.rt._normalize_output_index, (1,), 10**30)),
    full(
        "_normalize_output_index out of range",
        lambda c: raising(ValueError, c.rt._normalize_output_index, (1, 2), 10**30),
    ),
    full("_normalize_output_index bad type", lambda c: raising(TypeError, c.rt._normalize_output_index, (1,), True)),
    full("_normalize_declared_output_index", lambda c: calls(c.rt._normalize_declared_output_index, 1, 2)),
    full(
        "_normalize_declared_output_index out of range",
        lambda c: raising(ValueError, c.rt._normalize_declared_output_index, 5, 2),
    ),
    full(
        "_normalize_declared_output_index bad type",
        lambda c: raising(TypeError, c.rt._normalize_declared_output_index, 1, 2.0),
    ),
    full("_check_input_shape fits", lambda c: calls(c.rt._check_input_shape, "int", 3)),
    full("_check_input_shape fault text", lambda c: calls(c.rt._check_input_shape, "IMAGE", None)),
    full("_check_input_shape mismatch", lambda c: calls(c.rt._check_input_shape, "FLOAT", "x")),
    full(
        "_check_input_shape host error", lambda c: raising(RuntimeError, c.rt._check_input_shape, "INT", RaisingClass())
    ),
    full("_check_input_shape bad type", lambda c: raising(TypeError, c.rt._check_input_shape, None, 1)),
    full(
        "_extract_expected_input_types",
        lambda c: calls(
            c.rt._extract_expected_input_types,
            node_class(lambda: {"required": {"a": ("INT", {})}, "optional": {"b": "FLOAT", "c": None}}),
        ),
    ),
    full(
        "_extract_expected_input_types unreadable",
        lambda c: calls(c.rt._extract_expected_input_types, unreadable_declaration(RuntimeError)),
    ),
    full(
        "_extract_expected_input_types item not a pair",
        lambda c: calls(c.rt._extract_expected_input_types, node_class(lambda: GetOnly(required=RaisingPairs()))),
    ),
    full(
        "_extract_expected_input_types base exception",
        lambda c: raising(Unreadable, c.rt._extract_expected_input_types, unreadable_declaration(Unreadable)),
    ),
    full(
        "_normalize_input_value collapsing",
        lambda c: calls(c.rt._normalize_input_value, "IMAGE", [[NodeOutput(value=[5])]]),
    ),
    full("_normalize_input_value wildcard", lambda c: calls(c.rt._normalize_input_value, "*", ({"samples": 1},))),
    full("_normalize_input_value plain", lambda c: calls(c.rt._normalize_input_value, "INT", NodeOutput(value=1))),
    full(
        "_normalize_input_value collapse refused",
        lambda c: raising(IndexError, c.rt._normalize_input_value, "MASK", RaisingList([1])),
    ),
    full("_normalize_input_value bad type", lambda c: raising(TypeError, c.rt._normalize_input_value, 1, 1)),
    full("_validate_external_inputs", lambda c: calls(c.rt._validate_external_inputs, VALIDATED, {"a": 3})),
    full(
        "_validate_external_inputs report",
        lambda c: raising(ValueError, c.rt._validate_external_inputs, VALIDATED, {"b": 2.5}, match="黑盒输入校验失败"),
    ),
    full(
        "_validate_external_inputs host error",
        lambda c: raising(LookupError, c.rt._validate_external_inputs, {"exposed_inputs": [Refusing()]}, {}),
    ),
    full(
        "_validate_external_inputs bad type",
        lambda c: raising(TypeError, c.rt._validate_external_inputs, EXPOSED, None),
    ),
]


class RaisingPairs(dict):
    """A section whose items are not pairs: unpacking them fails (absorbed by the reader)."""

    def items(self):
        return [("a", "INT"), ("b",)]


@pytest.mark.parametrize("make", VALUE_CASES)
def test_link_values_and_external_inputs_leave_no_blocks(quorvel, host, monkeypatch, make):
    check_flat(quorvel, host, monkeypatch, make)


# --- the runner --------------------------------------------------------------------------------


class Const:
    FUNCTION = "run"

    @classmethod
    def INPUT_TYPES(cls):
        return {"required": {"value": ("INT",)}}

    def run(self, value):
        return (value,)


class Add:
    FUNCTION = "run"

    @classmethod
    def INPUT_TYPES(cls):
        return {"required": {"a": ("INT",), "b": ("INT",)}}

    def run(self, a, b):
        return [a + b, NodeOutput(value=a)]


class Fails:
    FUNCTION = "run"

    def run(self, **inputs):
        raise RuntimeError("node failed")


class CannotBeMade:
    FUNCTION = "run"

    def __init__(self):
        raise RuntimeError("no node object")


class Hidden:
    """Declares hidden inputs; its function reads the hidden values set on its class."""

    FUNCTION = "run"

    @classmethod
    def INPUT_TYPES(cls):
        return {"required": {"a": ("INT",)}, "hidden": {"unique_id": "UNIQUE_ID", "p": "PROMPT", "other": "X"}}

    def run(self, a):
        hidden = type(self).hidden
        return (hidden.unique_id, hidden.p, hidden.other)


class FailsWithOwnHidden(Fails):
    """Has a `hidden` of its own, which is put back after the node raises."""

    hidden = "own"


class UnreadableFailing(Fails):
    """Its declaration cannot be read: no expected types, no hidden section."""

    @classmethod
    def INPUT_TYPES(cls):
        raise RuntimeError("declaration refused")


class RefusesRestore(type):
    """Removing `hidden` does remove it, then fails: every run's restore raises."""

    def __delattr__(cls, name):
        super().__delattr__(name)
        raise RuntimeError("restore refused")


class NoSignature:
    """A node function whose signature cannot be inspected: it gets every input."""

    @property
    def __signature__(self):
        raise ValueError("no signature")

    def __call__(self, **inputs):
        return tuple(inputs.values())


def results_class(name, result, **attributes):
    """A node class whose function returns `result()`, each call a new one."""
    return type(name, (), {"FUNCTION": "run", "run": lambda self, **inputs: result(), **attributes})


async def later():
    return (1,)


RESULT_CLASSES = {
    "GivesNodeOutput": results_class("GivesNodeOutput", lambda: SchemaOutput(1, NodeOutput(value=2))),
    "GivesDict": results_class("GivesDict", lambda: {"ui": {"text": ["t"]}, "result": (3,)}),
    "GivesBlocker": results_class("GivesBlocker", lambda: ExecutionBlocker("m"), RETURN_TYPES=("INT", "INT")),
    "BlocksExecution": results_class(
        "BlocksExecution", lambda: SchemaOutput(1, block_execution="m"), RETURN_TYPES=("INT",)
    ),
    "Uses": results_class("Uses", lambda: (0,), RETURN_TYPES=("INT",)),
    "Later": results_class("Later", later),
    "Expands": results_class("Expands", lambda: {"expand": {}, "result": ()}),
    "Saver": results_class("Saver", lambda: {"ui": {"images": []}}, OUTPUT_NODE=True),
}

RUNNER_CLASSES = {
    **RESULT_CLASSES,
    "Const": Const,
    "Add": Add,
    "Fails": Fails,
    "CannotBeMade": CannotBeMade,
    "Hidden": Hidden,
    "FailsWithOwnHidden": FailsWithOwnHidden,
    "UnreadableFailing": UnreadableFailing,
    "RestoreFails": RefusesRestore("RestoreFails", (Const,), {}),
    "RaisesRestoreFails": RefusesRestore("RaisesRestoreFails", (Fails,), {}),
    "NoSignature": type("NoSignature", (), {"FUNCTION": "run", "run": NoSignature()}),
}
SUB_PROMPT = {
    "1": {"class_type": "Const", "inputs": {"value": {"$external_input": "x"}}},
    "2": {"class_type": "Add", "inputs": {"a": ["1", 0], "b": 5}},
    "3": {"class_type": "Fails", "inputs": {"a": ["1", 0]}},
    "4": {"class_type": "Missing"},
    "5": {"class_type": "Const", "inputs": {"value": ["6", 0]}},
    "6": {"class_type": "Const", "inputs": {"value": ["5", 0]}},
    "7": {"class_type": "CannotBeMade"},
    "8": {"class_type": "Const", "inputs": {"value": ["1", "x"]}},
    "9": {"class_type": "Hidden", "inputs": {"a": ["2", 0]}},
    "10": {"class_type": "FailsWithOwnHidden", "inputs": {"a": 1}},
    "11": {"class_type": "UnreadableFailing"},
    "12": {"class_type": "RestoreFails", "inputs": {"value": 1}},
    "13": {"class_type": "RaisesRestoreFails"},
    "14": {"class_type": "NoSignature", "inputs": {"a": ["1", 0], "b": "text"}},
    "15": {"class_type": "GivesNodeOutput"},
    "16": {"class_type": "GivesDict"},
    "17": {"class_type": "GivesBlocker"},
    "18": {"class_type": "Uses", "inputs": {"a": ["17", 1], "b": ["1", 0]}},
    "19": {"class_type": "BlocksExecution"},
    "20": {"class_type": "Later"},
    "21": {"class_type": "Expands"},
}
# With an output node, which runs after the exposed outputs.
WITH_OUTPUT_NODE = {
    "sub_prompt": {**SUB_PROMPT, "22": {"class_type": "Saver", "inputs": {"a": ["1", 0]}}},
    "exposed_inputs": [{"name": "x", "type": "INT"}],
    "exposed_outputs": [{"source": ["1", 0]}],
}
RUN = {
    "sub_prompt": SUB_PROMPT,
    "exposed_inputs": [{"name": "x", "type": "INT"}],
    "exposed_outputs": [{"source": ["2", 0]}, {"source": ["1", 0]}, {"source": ["2", 1]}],
}
HIDDEN_CONTEXT = {"unique_id": 12, "prompt": {"1": {}}, "extra_data": {}}


def run_to(*sources):
    """The sub-prompt with exposed outputs from `sources`."""
    return dict(RUN, exposed_outputs=[{"source": list(source)} for source in sources])


def runner(c):
    for class_type, node_cls in RUNNER_CLASSES.items():
        c.host.register(class_type, node_cls)
    return c.rt.execute_subprompt


def runs(c, *args):
    return calls(runner(c), *args)


def run_fails(c, error, *args, match=None):
    return raising(error, runner(c), *args, match=match)


def kept_execute_node(c):
    """The execute_node of a finished run, taken from the link resolver it was handed to."""
    execute_subprompt = runner(c)
    kept = []
    resolve_value = c.rt._resolve_value

    def taking(value, execute_node, external_inputs):
        kept.append(execute_node)
        return resolve_value(value, execute_node, external_inputs)

    c.patch.setattr(c.rt, "_resolve_value", staticmethod(taking))
    execute_subprompt(RUN, {"x": 1}, 2)
    c.patch.setattr(c.rt, "_resolve_value", staticmethod(resolve_value))
    return kept[0]


def registry_refusing(c):
    execute_subprompt = runner(c)
    c.patch.setattr(c.host.nodes, "NODE_CLASS_MAPPINGS", Refusing())
    return raising(LookupError, execute_subprompt, RUN, {"x": 1}, 2)


def host_absent(c, function, *args):
    c.host.make_absent()
    return raising(ImportError, function, *args)


class NumberRefusing:
    """A number whose conversion to int fails."""

    def __index__(self):
        raise ArithmeticError("no index")

    __int__ = __index__


RUNNER_CASES = [
    case("execute_subprompt", lambda c: runs(c, RUN, {"x": 1}, 4)),
    case("execute_subprompt no slots", lambda c: runs(c, RUN, {"x": 1}, 0)),
    case(
        "execute_subprompt node function raising",
        lambda c: run_fails(c, RuntimeError, run_to(["3", 0]), {"x": 1}, 1, match="node failed"),
    ),
    case("execute_subprompt node object refused", lambda c: run_fails(c, RuntimeError, run_to(["7", 0]), {"x": 1}, 1)),
    case(
        "execute_subprompt unknown class type",
        lambda c: run_fails(c, ValueError, run_to(["4", 0]), {"x": 1}, 1, match="未找到节点类型"),
    ),
    case(
        "execute_subprompt unknown node",
        lambda c: run_fails(c, ValueError, run_to(["99", 0]), {"x": 1}, 1, match="子图中找不到节点"),
    ),
    case(
        "execute_subprompt link cycle",
        lambda c: run_fails(c, ValueError, run_to(["5", 0]), {"x": 1}, 1, match="子图存在循环连线"),
    ),
    case(
        "execute_subprompt output index not a number",
        lambda c: run_fails(c, ValueError, run_to(["1", "x"]), {"x": 1}, 1, match="x"),
    ),
    case(
        "execute_subprompt sub_prompt of another type",
        lambda c: run_fails(c, TypeError, {"sub_prompt": GetOnly()}, {}, 1, match="sub_prompt"),
    ),
    case("execute_subprompt registry refusing", registry_refusing),
    case("execute_subprompt host absent", lambda c: host_absent(c, c.rt.execute_subprompt, RUN, {"x": 1}, 1)),
    case("execute_subprompt bad type", lambda c: run_fails(c, TypeError, RUN, {"x": 1}, "1", match="max_exposed_io")),
    case(
        "execute_subprompt node output objects, result dicts and blockers",
        lambda c: runs(c, run_to(["15", 1], ["16", 0], ["17", 1], ["18", 0], ["19", 0]), {"x": 1}, 5),
    ),
    case(
        "execute_subprompt awaitable refused",
        lambda c: run_fails(c, ValueError, run_to(["20", 0]), {"x": 1}, 1, match="子图节点返回了异步结果"),
    ),
    case(
        "execute_subprompt expansion refused",
        lambda c: run_fails(c, ValueError, run_to(["21", 0]), {"x": 1}, 1, match="子图节点返回了展开图"),
    ),
    case("execute_subprompt output nodes", lambda c: runs(c, WITH_OUTPUT_NODE, {"x": 1}, 1)),
    case("execute_node kept, cached", lambda c: calls(kept_execute_node(c), "2")),
    case(
        "execute_node kept, unknown node",
        lambda c: raising(ValueError, kept_execute_node(c), "99", match="子图中找不到节点"),
    ),
    case("execute_node kept, node function raising", lambda c: raising(RuntimeError, kept_execute_node(c), "3")),
    case("execute_node kept, bad type", lambda c: raising(TypeError, kept_execute_node(c), 2)),
    py310("execute_subprompt slot count converted", lambda c: runs(c, RUN, {"x": 1}, 2.5)),
    py310(
        "execute_subprompt slot count refusing conversion",
        lambda c: run_fails(c, ArithmeticError, RUN, {"x": 1}, NumberRefusing()),
    ),
    full("execute_subprompt hidden values", lambda c: runs(c, run_to(["9", 0], ["9", 2]), {"x": 1}, 2, HIDDEN_CONTEXT)),
    full(
        "execute_subprompt hidden restored after the node raised",
        lambda c: run_fails(c, RuntimeError, run_to(["3", 0]), {"x": 1}, 1, HIDDEN_CONTEXT),
    ),
    full(
        "execute_subprompt own hidden restored after the node raised",
        lambda c: run_fails(c, RuntimeError, run_to(["10", 0]), {"x": 1}, 1, match="node failed"),
    ),
    full(
        "execute_subprompt declaration unreadable, node raising",
        lambda c: run_fails(c, RuntimeError, run_to(["11", 0]), {"x": 1}, 1, match="node failed"),
    ),
    full(
        "execute_subprompt restore failing",
        lambda c: run_fails(c, RuntimeError, run_to(["12", 0]), {"x": 1}, 1, match="restore refused"),
    ),
    full(
        "execute_subprompt restore failing after the node raised",
        lambda c: run_fails(c, RuntimeError, run_to(["13", 0]), {"x": 1}, 1, match="restore refused"),
    ),
    full("execute_subprompt signature not inspectable", lambda c: runs(c, run_to(["14", 1]), {"x": 1}, 1)),
    full(
        "execute_subprompt output index chained",
        lambda c: run_fails(c, ValueError, run_to(["1", "x"]), {"x": 1}, 1, match="黑盒输出映射索引无效"),
    ),
    full(
        "execute_subprompt output index message failing",
        lambda c: run_fails(c, LookupError, run_to(["1", Unconvertible()]), {"x": 1}, 1),
    ),
    full(
        "execute_subprompt output index negative",
        lambda c: run_fails(c, ValueError, run_to(["2", -1]), {"x": 1}, 1, match="黑盒输出映射越界"),
    ),
    full(
        "execute_subprompt output index past the end",
        lambda c: run_fails(c, ValueError, run_to(["2", 5]), {"x": 1}, 1, match="输出索引越界"),
    ),
    full(
        "execute_subprompt output source malformed",
        lambda c: run_fails(c, ValueError, run_to(["2"]), {"x": 1}, 1, match="黑盒输出映射格式错误"),
    ),
    full(
        "execute_subprompt output node id empty",
        lambda c: run_fails(c, ValueError, run_to(["", 0]), {"x": 1}, 1, match="黑盒输出映射缺少节点ID"),
    ),
    full(
        "execute_subprompt link index not an int",
        lambda c: run_fails(c, ValueError, run_to(["8", 0]), {"x": 1}, 1, match="子图连线输出索引无效"),
    ),
    full(
        "execute_subprompt validation report",
        lambda c: run_fails(c, ValueError, RUN, {"x": "text"}, 1, match="黑盒输入校验失败"),
    ),
    full(
        "execute_subprompt bad hidden context",
        lambda c: run_fails(c, TypeError, RUN, {"x": 1}, 1, [], match="hidden_context"),
    ),
]


@pytest.mark.parametrize("make", RUNNER_CASES)
def test_the_runner_leaves_no_blocks(quorvel, host, monkeypatch, make):
    check_flat(quorvel, host, monkeypatch, make)


# --- the expansion plan ------------------------------------------------------------------------------


class One:
    RETURN_TYPES = ("INT",)


class Two:
    RETURN_TYPES = ("INT", "STRING")


class RefusingDeclaration(type):
    @property
    def RETURN_TYPES(cls):
        raise RuntimeError("declaration refused")


class Unconvertible:
    """An index that int() refuses and whose str() fails too, so the chained error's message
    cannot be made while the conversion's error is being handled."""

    def __int__(self):
        raise ValueError("no int")

    def __str__(self):
        raise LookupError("no str")


def plan_node(class_type, **inputs):
    return {"class_type": class_type, "inputs": inputs}


PLAN = {
    "sub_prompt": {
        "1": plan_node("Two", x={"$external_input": "x"}, y=[1, 2, 3]),
        "2": plan_node("One", a=["1", 1], b="text", c=["1", "1"]),
    },
    "exposed_inputs": [{"name": "x", "type": "INT"}],
    "exposed_outputs": [{"source": ["2", 0]}, {"source": ["1", 1]}],
}


def plan_with(inputs=None, outputs=None):
    sub_prompt = dict(PLAN["sub_prompt"], **({"3": plan_node("One", **inputs)} if inputs else {}))
    payload = dict(PLAN, sub_prompt=sub_prompt)
    if outputs is not None:
        payload["exposed_outputs"] = [{"source": source} for source in outputs]
    return payload


def planner(c):
    c.host.register("One", One)
    c.host.register("Two", Two)
    c.host.register("Refusing", RefusingDeclaration("Refusing", (), {}))
    return c.rt.build_expand_plan


def plans(c, *args):
    return calls(planner(c), *args)


def plan_fails(c, error, *args, match=None):
    return raising(error, planner(c), *args, match=match)


def graph_builder_removed(c):
    build_expand_plan = planner(c)
    c.host.graph.remove_graph_builder()
    return raising(ImportError, build_expand_plan, PLAN, {"x": 1}, 2)


class Split:
    """A second output the host holds as a list."""

    RETURN_TYPES = ("INT", "INT")
    OUTPUT_IS_LIST = (False, True)


def list_plan(source):
    """A node of each kind around a flagged output; the exposed output reads `source`."""
    sub_prompt = {"s": plan_node("Split"), "m": plan_node("One", a=["s", 1]), "p": plan_node("One", a=["s", 0])}
    return {"sub_prompt": sub_prompt, "exposed_outputs": [{"source": source}]}


def list_planner(c):
    build_expand_plan = planner(c)
    c.host.register("Split", Split)
    return build_expand_plan


EXPANSION_CASES = [
    full("build_expand_plan", lambda c: plans(c, PLAN, {"x": 1}, 3, "bb7")),
    full("build_expand_plan without display id", lambda c: plans(c, PLAN, {"x": 1}, 1)),
    full(
        "build_expand_plan link index chained",
        lambda c: plan_fails(c, ValueError, plan_with({"a": ["1", "x"]}), {"x": 1}, 1, match="子图连线输出索引无效"),
    ),
    full(
        "build_expand_plan link index message failing",
        lambda c: plan_fails(c, LookupError, plan_with({"a": ["1", Unconvertible()]}), {"x": 1}, 1),
    ),
    full(
        "build_expand_plan link index negative",
        lambda c: plan_fails(c, ValueError, plan_with({"a": ["1", -1]}), {"x": 1}, 1, match="子图连线输出索引"),
    ),
    full(
        "build_expand_plan link index past the declared outputs",
        lambda c: plan_fails(c, ValueError, plan_with({"a": ["1", 2]}), {"x": 1}, 1, match="声明输出数量"),
    ),
    full(
        "build_expand_plan link to an unknown node",
        lambda c: plan_fails(c, ValueError, plan_with({"a": ["9", 0]}), {"x": 1}, 1, match="子图中找不到节点"),
    ),
    full(
        "build_expand_plan output index chained",
        lambda c: plan_fails(c, ValueError, plan_with(outputs=[["1", "x"]]), {"x": 1}, 1, match="黑盒输出映射索引无效"),
    ),
    full(
        "build_expand_plan output index message failing",
        lambda c: plan_fails(c, LookupError, plan_with(outputs=[["1", Unconvertible()]]), {"x": 1}, 1),
    ),
    full(
        "build_expand_plan output index negative",
        lambda c: plan_fails(c, ValueError, plan_with(outputs=[["1", -1]]), {"x": 1}, 1, match="黑盒输出映射越界"),
    ),
    full(
        "build_expand_plan output source malformed",
        lambda c: plan_fails(c, ValueError, plan_with(outputs=[["1"]]), {"x": 1}, 1, match="黑盒输出映射格式错误"),
    ),
    full(
        "build_expand_plan output node unknown",
        lambda c: plan_fails(c, ValueError, plan_with(outputs=[["9", 0]]), {"x": 1}, 1, match="黑盒输出映射缺少节点ID"),
    ),
    full(
        "build_expand_plan unknown class type",
        lambda c: plan_fails(c, ValueError, {"sub_prompt": {"1": plan_node("Missing")}}, {}, 1, match="未找到节点类型"),
    ),
    full(
        "build_expand_plan declaration refusing",
        lambda c: plan_fails(c, RuntimeError, {"sub_prompt": {"1": plan_node("Refusing")}}, {}, 1),
    ),
    full(
        "build_expand_plan validation report",
        lambda c: plan_fails(c, ValueError, PLAN, {"x": "text"}, 1, match="黑盒输入校验失败"),
    ),
    full(
        "build_expand_plan negative slot count",
        lambda c: plan_fails(c, ValueError, PLAN, {"x": 1}, -1, match="黑盒输出数量不能为负数"),
    ),
    full(
        "build_expand_plan link-shaped wired value",
        lambda c: plan_fails(
            c, ValueError, dict(PLAN, exposed_inputs=[{"name": "x"}]), {"x": ["1", 0]}, 1, match="会被宿主当作连线"
        ),
    ),
    full("build_expand_plan single-value outputs", lambda c: calls(list_planner(c), list_plan(["p", 0]), {}, 1)),
    full(
        "build_expand_plan flagged output",
        lambda c: raising(ValueError, list_planner(c), list_plan(["s", 1]), {}, 1, match="不是单个值"),
    ),
    full(
        "build_expand_plan output of a mapped node",
        lambda c: raising(ValueError, list_planner(c), list_plan(["m", 0]), {}, 1, match="不是单个值"),
    ),
    full("build_expand_plan graph builder removed", graph_builder_removed),
    full("build_expand_plan host absent", lambda c: host_absent(c, c.rt.build_expand_plan, PLAN, {"x": 1}, 1)),
    full("build_expand_plan bad type", lambda c: plan_fails(c, TypeError, PLAN, {"x": 1}, 1, None, match="display_id")),
]


@pytest.mark.parametrize("make", EXPANSION_CASES)
def test_the_expansion_plan_leaves_no_blocks(quorvel, host, monkeypatch, make):
    check_flat(quorvel, host, monkeypatch, make)
