"""External inputs: the map of wired values, the validation report, the shape check per type
text, the expected types a node class declares and the normalisation of a value for its type."""

import collections
import decimal
import gc
import inspect

import pytest

from standin_host import GetOnly, NodeOutput, node_class

pytestmark = pytest.mark.full

HEADER = "黑盒输入校验失败:\n"


def report(*lines):
    return HEADER + "\n".join(lines)


class StrSubclass(str):
    pass


class RaisingStr:
    def __init__(self, error=RuntimeError("no str")):
        self.error = error

    def __str__(self):
        raise self.error


class RaisingBool:
    def __bool__(self):
        raise ArithmeticError("no truth")


class RaisingHashStr(str):
    def __hash__(self):
        raise LookupError("no hash")


class NoClass:
    """An object whose attribute lookup refuses `__class__` (with `error`)."""

    def __init__(self, error=None):
        self.error = error or AttributeError("__class__ refused")

    def __getattribute__(self, name):
        if name == "__class__":
            raise object.__getattribute__(self, "error")
        return object.__getattribute__(self, name)


class ClaimsInt:
    __class__ = property(lambda self: int)


# --- resolution -----------------------------------------------------------------------------


def test_resolution_follows_the_exposed_inputs_and_ignores_other_kwargs(runtime):
    payload = {"exposed_inputs": [{"name": "b"}, {"name": "missing"}, {"name": "a"}, {"type": "INT"}]}
    wired = NodeOutput(value="unwrapped")
    result = runtime._resolve_external_inputs(payload, {"a": 1, "extra": 2, "b": wired, "missing_not": 3})
    assert list(result.items()) == [("b", "unwrapped"), ("a", 1)]


@pytest.mark.parametrize("kwargs", [{}, {"a": 1}])
def test_resolution_without_exposed_inputs_is_empty(runtime, kwargs):
    assert runtime._resolve_external_inputs({"sub_prompt": {}}, kwargs) == {}


def test_resolution_keeps_none_and_takes_only_str_names(runtime):
    name = StrSubclass("s")
    payload = {"exposed_inputs": [{"name": 5}, {"name": None}, {"name": "n"}, {"name": name}]}
    result = runtime._resolve_external_inputs(payload, {"5": 1, "None": 2, "n": None, "s": 3})
    assert result == {"n": None, "s": 3}
    assert [type(key) for key in result] == [str, StrSubclass]


@pytest.mark.parametrize(
    "entries",
    [
        ({"name": "a"}, {"name": "b"}),
        iter([{"name": "a"}, {"name": "b"}]),
        [GetOnly(name="a"), GetOnly(name="b")],
    ],
    ids=["tuple", "iterator", "entries with only get"],
)
def test_resolution_takes_any_iterable_of_entries_with_get(runtime, entries):
    assert runtime._resolve_external_inputs({"exposed_inputs": entries}, {"a": 1, "b": 2}) == {"a": 1, "b": 2}


@pytest.mark.parametrize(
    "payload, kwargs, error, message",
    [
        ({"exposed_inputs": [5]}, {}, AttributeError, "'int' object has no attribute 'get'"),
        ({"exposed_inputs": None}, {}, TypeError, "'NoneType' object is not iterable"),
        ({"exposed_inputs": [{"name": RaisingHashStr("a")}]}, {"a": 1}, LookupError, "no hash"),
        ({"exposed_inputs": [{"name": NoClass(RuntimeError("no class"))}]}, {}, RuntimeError, "no class"),
    ],
    ids=["entry without get", "inputs not iterable", "name hash raises", "name class lookup raises"],
)
def test_resolution_errors(runtime, payload, kwargs, error, message):
    with pytest.raises(error, match=message):
        runtime._resolve_external_inputs(payload, kwargs)


def test_resolution_uses_the_unwrapper_of_the_class_at_the_call(runtime, monkeypatch):
    monkeypatch.setattr(runtime, "_unwrap_node_output", staticmethod(lambda value: [value]))
    assert runtime._resolve_external_inputs({"exposed_inputs": [{"name": "a"}]}, {"a": 1}) == {"a": [1]}


# --- validation -----------------------------------------------------------------------------


def test_validation_passes_with_nothing_to_report(runtime):
    payload = {
        "exposed_inputs": [
            {"name": "a", "type": "INT"},
            {"name": "b", "required": False},
            {"name": "", "required": True},
            {"required": True},
        ]
    }
    assert runtime._validate_external_inputs(payload, {"a": 3}) is None
    assert runtime._validate_external_inputs({}, {}) is None


def test_validation_reports_every_fault_in_entry_order(runtime):
    payload = {
        "exposed_inputs": [
            {"name": "image", "type": "IMAGE", "target_node_id": "3", "target_input_name": "pixels"},
            {"name": "steps", "type": "int", "target_node_id": 5, "target_input_name": "steps"},
            {"name": "optional", "required": False, "type": "INT"},
            {"name": "", "type": "INT"},
            {"type": "INT"},
            {"name": None},
            {"name": "flag", "type": "BOOLEAN", "required": "false", "target_node_id": "7"},
            {"name": "zero", "required": 0},
            {"name": "null", "required": None},
            {"name": "lower", "type": "image", "required": [1], "target_input_name": "x"},
            {"name": "fine", "type": "FLOAT"},
            {"name": "choice", "type": ["a", "b"], "target_node_id": None},
        ]
    }
    wired = {"steps": "many", "optional": None, "flag": 1, "fine": 2, "zero": None}
    with pytest.raises(ValueError) as caught:
        runtime._validate_external_inputs(payload, wired)
    assert str(caught.value) == report(
        "image 未连接或为空 -> 3.pixels [IMAGE]",
        "steps 类型不匹配(期望 INT，实际 str) -> 5.steps",
        "None 未连接或为空 -> . [*]",
        "flag 类型不匹配(期望 BOOLEAN，实际 int) -> 7.",
        "lower 未连接或为空 -> .x [image]",
        "choice 未连接或为空 -> None. [['a', 'b']]",
    )
    assert caught.value.__context__ is None


def test_a_number_name_is_skipped_by_resolution_and_missing_in_validation(runtime):
    payload = {"exposed_inputs": [{"name": 5, "type": "INT"}]}
    external_inputs = runtime._resolve_external_inputs(payload, {"5": 1})
    assert external_inputs == {}
    with pytest.raises(ValueError) as caught:
        runtime._validate_external_inputs(payload, external_inputs)
    assert str(caught.value) == report("5 未连接或为空 -> . [INT]")
    # Validation itself looks the name up by its text.
    assert runtime._validate_external_inputs(payload, {"5": 1}) is None


def test_validation_reads_entries_with_only_get(runtime):
    entry = GetOnly(name="a", type="STRING", target_node_id="1", target_input_name="text")
    with pytest.raises(ValueError) as caught:
        runtime._validate_external_inputs({"exposed_inputs": [entry]}, {"a": 1})
    assert str(caught.value) == report("a 类型不匹配(期望 STRING，实际 int) -> 1.text")
    assert entry.asked == ["name", "required", "type", "target_node_id", "target_input_name"]


def test_validation_uses_the_shape_check_of_the_class_at_the_call(runtime, monkeypatch):
    seen = []

    def check(expected_type, value):
        seen.append((expected_type, value))
        return "坏" if value == 2 else ""

    monkeypatch.setattr(runtime, "_check_input_shape", staticmethod(check))
    payload = {"exposed_inputs": [{"name": "a"}, {"name": "b", "type": "X"}, {"name": "c", "required": False}]}
    with pytest.raises(ValueError) as caught:
        runtime._validate_external_inputs(payload, {"a": 1, "b": 2})
    assert str(caught.value) == report("b 类型不匹配(坏) -> .")
    assert seen == [("*", 1), ("X", 2)]


@pytest.mark.parametrize(
    "entry, error, message",
    [
        (5, AttributeError, "'int' object has no attribute 'get'"),
        ({"name": RaisingStr()}, RuntimeError, "no str"),
        ({"name": "a", "required": RaisingBool()}, ArithmeticError, "no truth"),
        ({"name": "a", "target_input_name": RaisingStr(KeyError("k"))}, KeyError, "k"),
    ],
    ids=["entry without get", "name str raises", "required truth raises", "target str raises"],
)
def test_validation_errors_propagate(runtime, entry, error, message):
    with pytest.raises(error, match=message):
        runtime._validate_external_inputs({"exposed_inputs": [entry]}, {})


# --- shape check ----------------------------------------------------------------------------

SHAPE_CASES = [
    ("*", None, ""),
    ("", None, ""),
    ("any", None, ""),
    ("ANY", object(), ""),
    ("STRING", None, "值为空"),
    ("MASK", None, "值为空"),
    ("OTHER", None, "值为空"),
    ("INT", 3, ""),
    ("INT", True, ""),
    ("INT", ClaimsInt(), ""),
    ("int", "3", "期望 INT，实际 str"),
    ("INT", 2.5, "期望 INT，实际 float"),
    ("INT", collections.OrderedDict(), "期望 INT，实际 OrderedDict"),
    ("seed", 7, ""),
    ("SEED", "7", "期望 SEED，实际 str"),
    ("FLOAT", 3, ""),
    ("FLOAT", True, ""),
    ("float", 2.5, ""),
    ("FLOAT", "2.5", "期望 FLOAT，实际 str"),
    ("FLOAT", decimal.Decimal("2.5"), "期望 FLOAT，实际 Decimal"),
    ("\ufb02oat", 2.5, ""),
    ("\ufb02oat", "x", "期望 FLOAT，实际 str"),
    ("STRING", StrSubclass("x"), ""),
    ("string", b"x", "期望 STRING，实际 bytes"),
    ("BOOLEAN", False, ""),
    ("BOOLEAN", 1, "期望 BOOLEAN，实际 int"),
    ("IMAGE", "a str", ""),
    ("MASK", 0, ""),
    ("MODEL", [], ""),
    ("LATENT", {}, ""),
    ("CONDITIONING", (), ""),
    ("VAE", 1.5, ""),
    ("clip", object(), ""),
    ("\u0131mage", NoClass(), "期望 IMAGE，实际 NoClass"),
    ("LATENT", NoClass(), "期望 LATENT，实际 NoClass"),
    ("MASK", NoClass(), ""),
    ("CUSTOM_TYPE", NoClass(), ""),
    ("['a', 'b']", "a", ""),
]


@pytest.mark.parametrize("expected_type, value, fault", SHAPE_CASES)
def test_shape_check(runtime, expected_type, value, fault):
    result = runtime._check_input_shape(expected_type, value)
    assert result == fault and type(result) is str


@pytest.mark.parametrize("expected_type", ["INT", "FLOAT", "STRING", "BOOLEAN", "IMAGE", "MODEL"])
def test_shape_check_class_lookup_errors_propagate(runtime, expected_type):
    with pytest.raises(RuntimeError, match="class refused"):
        runtime._check_input_shape(expected_type, NoClass(RuntimeError("class refused")))


# --- expected types ------------------------------------------------------------------------


class SectionWithOwnItems(dict):
    def items(self):
        return [("own", ("OWN",))]


class RaisingIndexList(list):
    def __getitem__(self, index):
        raise IndexError("not indexable")


def raising(error):
    def input_types():
        raise error

    return input_types


class GetRaisingOnOptional(GetOnly):
    __slots__ = ()

    def get(self, key, default=None):
        if key == "optional":
            raise ValueError("optional unreadable")
        return super().get(key, default)


EXPECTED_TYPE_CASES = [
    (
        "tuple, list with options and None",
        lambda: {"required": {"image": ("IMAGE",), "steps": ["INT", {"min": 0}]}, "optional": {"mask": None}},
        {"image": "IMAGE", "steps": "INT", "mask": "*"},
    ),
    (
        "bare values, empty tuple, choices, None inside",
        lambda: {"required": {"text": "STRING", "empty": (), "choice": [["a", "b"]], "none": [None], 7: 5}},
        {"text": "STRING", "empty": "()", "choice": "['a', 'b']", "none": "*", "7": "5"},
    ),
    ("section that is a list is skipped", lambda: {"required": [("a", "INT")], "optional": {"b": ("X",)}}, {"b": "X"}),
    ("hidden section is not read", lambda: {"hidden": {"unique_id": "UNIQUE_ID"}}, {}),
    ("no sections", lambda: {}, {}),
    ("dict subclass section uses its items", lambda: {"required": SectionWithOwnItems(a=("A",))}, {"own": "OWN"}),
    (
        "result with only get",
        lambda: GetOnly(required={"a": ("INT",)}, optional={"b": "FLOAT"}),
        {"a": "INT", "b": "FLOAT"},
    ),
]


@pytest.mark.parametrize(
    "input_types, expected", [c[1:] for c in EXPECTED_TYPE_CASES], ids=[c[0] for c in EXPECTED_TYPE_CASES]
)
def test_expected_types(runtime, input_types, expected):
    result = runtime._extract_expected_input_types(node_class(input_types))
    assert result == expected
    assert list(result) == list(expected)


def test_expected_types_optional_wins_in_the_first_place(runtime):
    declared = GetOnly(required={"a": "INT", "b": "FLOAT"}, optional={"c": "X", "a": ("STRING",)})
    result = runtime._extract_expected_input_types(node_class(lambda: declared))
    assert list(result.items()) == [("a", "STRING"), ("b", "FLOAT"), ("c", "X")]
    assert declared.asked == ["required", "optional"]


class SectionWithItems(dict):
    def __init__(self, items):
        super().__init__()
        self._items = items

    def items(self):
        return self._items


def mutating_section():
    section = {}

    class Grows:
        def __str__(self):
            section["added"] = "X"
            return "GROWS"

    section["a"] = Grows()
    return {"required": section}


UNREADABLE_CASES = [
    ("no INPUT_TYPES", object()),
    ("None as the class", None),
    ("INPUT_TYPES raises", node_class(raising(ValueError("broken")))),
    ("result without get", node_class(lambda: None)),
    ("result is a list", node_class(lambda: [("required", {})])),
    ("spec cannot be indexed", node_class(lambda: {"required": {"a": RaisingIndexList(["INT"])}})),
    ("spec str raises", node_class(lambda: {"required": {"a": "INT", "b": RaisingStr()}})),
    ("key str raises", node_class(lambda: {"required": {"a": "INT", RaisingStr(): "X"}})),
    ("optional raises after required was read", node_class(lambda: GetRaisingOnOptional(required={"a": "INT"}))),
    ("section changes size while read", node_class(mutating_section)),
    ("items are not pairs", node_class(lambda: {"required": SectionWithItems([("a", "INT", "extra")])})),
]


@pytest.mark.parametrize("node_cls", [c[1] for c in UNREADABLE_CASES], ids=[c[0] for c in UNREADABLE_CASES])
def test_expected_types_unreadable_gives_a_new_empty_map(runtime, node_cls):
    first = runtime._extract_expected_input_types(node_cls)
    second = runtime._extract_expected_input_types(node_cls)
    assert first == {} and type(first) is dict
    assert first is not second


@pytest.mark.parametrize(
    "input_types",
    [raising(KeyboardInterrupt()), lambda: {"required": {"a": "INT", "b": RaisingStr(SystemExit(3))}}],
    ids=["INPUT_TYPES interrupted", "spec str exits after a partial read"],
)
def test_expected_types_pass_base_exceptions_through(runtime, input_types):
    with pytest.raises((KeyboardInterrupt, SystemExit)):
        runtime._extract_expected_input_types(node_class(input_types))


# --- normalisation --------------------------------------------------------------------------


class Shaped:
    shape = (1, 2)


class RaisingShape:
    @property
    def shape(self):
        raise RuntimeError("shape unreadable")


class AttributeErrorShape:
    @property
    def shape(self):
        raise AttributeError("no shape")


class TupleSubclass(tuple):
    pass


T = object()
S = Shaped()
SAMPLES = {"samples": 1}
FIVE_DEEP_INNERMOST = [S]
FIVE_DEEP = [[[[FIVE_DEEP_INNERMOST]]]]
LIST_OF_FIVE = [5]
EMPTY = []
TWO = [T, T]
NOT_SHAPED = [AttributeErrorShape()]
SAME = object()

NORMALIZE_CASES = [
    ("IMAGE", [[T]], T),
    ("image", [T], T),
    ("MASK", (T,), T),
    ("LATENT", ({"samples": T},), {"samples": T}),
    ("IMAGE", [[[[T]]]], T),
    ("IMAGE", FIVE_DEEP, FIVE_DEEP_INNERMOST),
    ("IMAGE", TupleSubclass([[T]]), T),
    ("IMAGE", EMPTY, SAME),
    ("MASK", TWO, SAME),
    ("IMAGE", NodeOutput(value=[NodeOutput(value=[T])]), T),
    ("*", [S], S),
    ("", [[S]], S),
    ("any", [SAMPLES], SAMPLES),
    ("*", LIST_OF_FIVE, SAME),
    ("*", FIVE_DEEP, SAME),
    ("*", NOT_SHAPED, SAME),
    ("*", NodeOutput(value=[S]), S),
    ("*", NodeOutput(value=LIST_OF_FIVE), LIST_OF_FIVE),
    ("INT", LIST_OF_FIVE, SAME),
    ("STRING", NodeOutput(data="x"), "x"),
    ("MODEL", [S], SAME),
    ("CUSTOM", [[T]], SAME),
]


@pytest.mark.parametrize("expected_type, value, expected", NORMALIZE_CASES)
def test_normalization(runtime, expected_type, value, expected):
    result = runtime._normalize_input_value(expected_type, value)
    if expected is SAME:
        assert result is value
    else:
        assert result is expected or (type(expected) is dict and result == expected)


@pytest.mark.parametrize(
    "expected_type, value, error, message",
    [
        ("*", [RaisingShape()], RuntimeError, "shape unreadable"),
        ("IMAGE", NoClass(RuntimeError("class refused")), RuntimeError, "class refused"),
        ("MASK", [NoClass(RuntimeError("inner class refused"))], RuntimeError, "inner class refused"),
    ],
    ids=["shape lookup raises", "class lookup raises", "inner class lookup raises"],
)
def test_normalization_errors_propagate(runtime, expected_type, value, error, message):
    with pytest.raises(error, match=message):
        runtime._normalize_input_value(expected_type, value)


def test_collapse_len_errors_propagate(runtime):
    class RaisingLen(list):
        def __len__(self):
            raise OverflowError("no len")

    with pytest.raises(OverflowError, match="no len"):
        runtime._normalize_input_value("LATENT", RaisingLen([1]))


def test_normalization_uses_the_unwrapper_of_the_class_at_the_call(quorvel, runtime, monkeypatch):
    calls = []
    inner_functions = []
    function_type = type(quorvel._b64e)
    qualname = "BlackBoxRuntime._normalize_input_value.<locals>._collapse_singleton"

    def unwrap(value):
        calls.append(value)
        inner_functions.extend(o for o in gc.get_objects() if type(o) is function_type and o.__qualname__ == qualname)
        return value

    monkeypatch.setattr(runtime, "_unwrap_node_output", staticmethod(unwrap))
    inner = [T]
    value = [inner]
    assert runtime._normalize_input_value("IMAGE", value) is T
    # Once for the value itself, then once per collapsed level, each through the class.
    assert calls == [value, inner, T]
    collapse = inner_functions[0]
    assert all(f is collapse for f in inner_functions)
    assert collapse.__name__ == "_collapse_singleton" and collapse.__module__ == "quorvel"
    assert str(inspect.signature(collapse)) == "(current)"
    assert collapse.__annotations__ == {}
    assert collapse([[5]]) == 5
