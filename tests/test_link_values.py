"""Link values and output indices in the full build: the output-wrapper walk, the class
attributes `_resolve_value` calls, and the single-output rule. The cases of `_resolve_value`
itself, for both builds, are in test_resolve_value.py."""

import pytest

from execution_graph import RecordingNodes, RefusingClass, nest
from standin_host import NodeOutput

pytestmark = pytest.mark.full

HUGE = 10**30


class ForeignNodeOutput:
    """Named like the host's wrapper but from elsewhere: only the class name counts."""

    data = 3


ForeignNodeOutput.__name__ = "NodeOutput"


# --- the output-wrapper walk -----------------------------------------------------------------

PLAIN = object()
ONLY_CALLABLES = NodeOutput(value=len, data=print, output=int, result=lambda: 1, item=str.upper)
EMPTY_WRAPPER = NodeOutput()
NONE_VALUE = NodeOutput(value=None, data=7)
INNERMOST_OF_SEVEN = NodeOutput(value="deep")
SEVEN = nest(6, INNERMOST_OF_SEVEN)
LIST_OF_WRAPPERS = [NodeOutput(value=1)]
SAME = object()  # the expected result is the value itself

UNWRAP_CASES = [
    ("none", None, None),
    ("plain object", PLAIN, SAME),
    ("list of wrappers is no wrapper", LIST_OF_WRAPPERS, SAME),
    ("value", NodeOutput(value=7), 7),
    ("falsy value is taken", NodeOutput(value=0, data=2), 0),
    ("callable value passed over", NodeOutput(value=len, data=7), 7),
    ("class value is callable too", NodeOutput(value=int, output="out"), "out"),
    ("data before output", NodeOutput(output=2, data=1), 1),
    ("output before result", NodeOutput(result=3, output=2), 2),
    ("result before item", NodeOutput(item=4, result=3), 3),
    ("item alone", NodeOutput(item=4), 4),
    ("value None ends the walk", NONE_VALUE, SAME),
    ("no attribute", EMPTY_WRAPPER, SAME),
    ("only callables", ONLY_CALLABLES, SAME),
    ("six levels", nest(6, "deep"), "deep"),
    ("seven levels stop at the seventh wrapper", SEVEN, INNERMOST_OF_SEVEN),
    ("inner None", nest(3, None), "innermost wrapper"),
    ("foreign class named NodeOutput", ForeignNodeOutput(), 3),
]


@pytest.mark.parametrize("value, expected", [c[1:] for c in UNWRAP_CASES], ids=[c[0] for c in UNWRAP_CASES])
def test_unwrap_walk(runtime, value, expected):
    result = runtime._unwrap_node_output(value)
    if expected is SAME:
        assert result is value
    elif expected == "innermost wrapper":
        assert type(result) is NodeOutput and result.value is None
        assert value.value.value is result
    elif isinstance(expected, NodeOutput):
        assert result is expected
    else:
        assert result == expected and type(result) is type(expected)


def test_unwrap_reads_an_attribute_twice(runtime):
    reads = []

    class NodeOutput:
        @property
        def value(self):
            reads.append("value")
            return 5

    assert runtime._unwrap_node_output(NodeOutput()) == 5
    assert reads == ["value", "value"]


def test_unwrap_second_read_failing_propagates(runtime):
    class NodeOutput:
        reads = 0

        @property
        def value(self):
            type(self).reads += 1
            if type(self).reads > 1:
                raise AttributeError("gone on the second read")
            return 5

    with pytest.raises(AttributeError, match="gone on the second read"):
        runtime._unwrap_node_output(NodeOutput())


def test_unwrap_attribute_error_means_absent(runtime):
    class NodeOutput:
        @property
        def value(self):
            raise AttributeError("no value")

        data = 6

    assert runtime._unwrap_node_output(NodeOutput()) == 6


@pytest.mark.parametrize("error", [RuntimeError("broken property"), KeyboardInterrupt()])
def test_unwrap_other_errors_of_an_attribute_propagate(runtime, error):
    class NodeOutput:
        @property
        def data(self):
            raise error

    with pytest.raises(type(error)) as caught:
        runtime._unwrap_node_output(NodeOutput())
    assert caught.value is error


class NameRaisingOnEq:
    def __eq__(self, other):
        raise ValueError("no comparing")

    __hash__ = object.__hash__


class ClassWithName:
    def __init__(self, name):
        self.__name__ = name


class Disguised:
    """Its __class__ is whatever the test says; it carries a "value"."""

    value = "inside"

    def __init__(self, cls):
        self._cls = cls

    @property
    def __class__(self):
        return self._cls


@pytest.mark.parametrize(
    "value, error, message",
    [
        (RefusingClass(RuntimeError("no class")), RuntimeError, "no class"),
        (RefusingClass(AttributeError("no class at all")), AttributeError, "no class at all"),
        (Disguised(ClassWithName(NameRaisingOnEq())), ValueError, "no comparing"),
        (Disguised(object()), AttributeError, "__name__"),
    ],
    ids=["class lookup raises", "class lookup attribute error", "name eq raises", "class without name"],
)
def test_unwrap_hostile_class_lookups_propagate(runtime, value, error, message):
    with pytest.raises(error, match=message):
        runtime._unwrap_node_output(value)


def test_unwrap_compares_the_class_name_with_eq(runtime):
    class AlwaysEqual:
        def __eq__(self, other):
            return True

        __hash__ = object.__hash__

    class NeverEqual(str):
        def __eq__(self, other):
            return False

        __hash__ = str.__hash__

    assert runtime._unwrap_node_output(Disguised(ClassWithName(AlwaysEqual()))) == "inside"
    looks_right = Disguised(ClassWithName(NeverEqual("NodeOutput")))
    assert runtime._unwrap_node_output(looks_right) is looks_right


# --- _resolve_value's calls into the class (the table of its cases is in test_resolve_value.py) --

OUTPUTS = {"1": ("a0", "a1")}


def failing_execute_node(node_id):
    raise LookupError(node_id)


def test_resolve_value_uses_the_class_attributes_at_the_call(quorvel, runtime, monkeypatch):
    monkeypatch.setattr(runtime, "_unwrap_node_output", staticmethod(lambda value: ("unwrapped", value)))
    monkeypatch.setattr(runtime, "_normalize_output_index", staticmethod(lambda outputs, index: -1))
    nodes = RecordingNodes(OUTPUTS)
    assert runtime._resolve_value({"$external_input": "a"}, nodes, {"a": 1}) == ("unwrapped", 1)
    assert runtime._resolve_value(["1", 0], nodes, {}) == ("unwrapped", "a1")


def test_resolve_value_finds_the_class_by_its_global_name(quorvel, runtime, monkeypatch):
    class Replacement:
        @staticmethod
        def _unwrap_node_output(value):
            return "from the rebound class"

    resolve = runtime._resolve_value
    monkeypatch.setattr(quorvel, "BlackBoxRuntime", Replacement)
    assert resolve({"$external_input": "a"}, failing_execute_node, {"a": 1}) == "from the rebound class"
    monkeypatch.delattr(quorvel, "BlackBoxRuntime")
    with pytest.raises(NameError, match="name 'BlackBoxRuntime' is not defined"):
        resolve({"$external_input": "a"}, failing_execute_node, {"a": 1})
    # A literal needs no lookup.
    assert resolve(5, failing_execute_node, {}) == 5


def test_replaced_normalize_output_index_result_is_used_as_the_index(runtime, monkeypatch):
    monkeypatch.setattr(runtime, "_normalize_output_index", staticmethod(lambda outputs, index: "key"))
    nodes = RecordingNodes({"m": {"key": "by key"}})
    # A dict of outputs is refused by the real method but indexed as Python indexes it here.
    assert runtime._resolve_value(["m", 0], nodes, {}) == "by key"


# --- output indices ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "outputs, index, expected",
    [
        (("a",), 0, 0),
        (("a", "b"), 1, 1),
        (("a",), 1, 0),
        (("a",), 5, 0),
        (("a",), HUGE, 0),
        (("a",), -1, -1),
        ((), -1, -1),
        (("a", "b"), -HUGE, -HUGE),
    ],
)
def test_normalize_output_index(runtime, outputs, index, expected):
    result = runtime._normalize_output_index(outputs, index)
    assert result == expected and type(result) is int
    if index < len(outputs):
        assert result is index


@pytest.mark.parametrize(
    "outputs, index, message",
    [
        ((), 0, "输出索引越界: [0]，实际输出数量 0"),
        ((), 3, "输出索引越界: [3]，实际输出数量 0"),
        (("a", "b"), 2, "输出索引越界: [2]，实际输出数量 2"),
        (("a", "b", "c"), HUGE, f"输出索引越界: [{HUGE}]，实际输出数量 3"),
    ],
)
def test_normalize_output_index_out_of_range(runtime, outputs, index, message):
    with pytest.raises(ValueError) as caught:
        runtime._normalize_output_index(outputs, index)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "index, count, expected",
    [(5, 1, 0), (1, 3, 1), (0, 1, 0), (1, 1, 0), (HUGE, 1, 0), (0, HUGE, 0), (-1, 0, -1), (HUGE, HUGE + 1, HUGE)],
)
def test_normalize_declared_output_index(runtime, index, count, expected):
    assert runtime._normalize_declared_output_index(index, count) == expected


@pytest.mark.parametrize(
    "index, count, message",
    [
        (0, 0, "输出索引越界: [0]，声明输出数量 0"),
        (3, 3, "输出索引越界: [3]，声明输出数量 3"),
        (1, 0, "输出索引越界: [1]，声明输出数量 0"),
        (0, -1, "输出索引越界: [0]，声明输出数量 -1"),
        (2, -1, "输出索引越界: [2]，声明输出数量 -1"),
        (HUGE, 2, f"输出索引越界: [{HUGE}]，声明输出数量 2"),
        (HUGE + 1, HUGE, f"输出索引越界: [{HUGE + 1}]，声明输出数量 {HUGE}"),
    ],
)
def test_normalize_declared_output_index_out_of_range(runtime, index, count, message):
    with pytest.raises(ValueError) as caught:
        runtime._normalize_declared_output_index(index, count)
    assert str(caught.value) == message
