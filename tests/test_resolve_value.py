"""`_resolve_value` in both builds: one input value, a literal, an external-input marker or a
link, over one table with each build's expectation where they differ. The full build unwraps,
refuses bad links and applies the single-output rule; the 3.10 build passes a link it cannot
follow on unchanged and indexes as Python does. The full build's calls into the class
(`_unwrap_node_output`, `_normalize_output_index`) are in test_link_values.py."""

import pytest

from execution_graph import (
    NORMALIZE,
    ByBuild,
    DictSubclass,
    Is,
    ListSubclass,
    Raises,
    RecordingNodes,
    RefusingClass,
    cases,
    expect,
    for_build,
    invalid_link,
    negative_link,
    nest,
    past_the_end,
)
from standin_host import NodeOutput

pytestmark = pytest.mark.both

HUGE = 10**30


class IntSubclass(int):
    pass


SAME = object()  # the expected result is the value itself

MARKED = {"$external_input": "a", "other": "ignored"}
TWO_TUPLE = ("1", 0)
THREE_LIST = ["1", 0, 0]
ONE_LIST = ["1"]
NO_MARKER = {"external_input": "a"}

WRAPPED_OUTPUTS = (NodeOutput(value="inner"), nest(2, "deeper"))
OUTPUTS = {
    "1": ("a0", "a1"),
    "4": ("four",),
    "4.0": ("float id",),
    "None": ("none id",),
    "wrapped": WRAPPED_OUTPUTS,
    "single": ("only",),
    "0": (),
    "l": ["x"],
}
WIRED_WRAPPER = NodeOutput(data="wired")
WIRED = {"a": 1, "w": WIRED_WRAPPER, 5: "five", "none": None}


RESOLVE_CASES = [
    # (value, the result, the nodes run)
    # literals: the value itself, no node run
    pytest.param(5, SAME, [], id="int literal"),
    pytest.param("text", SAME, [], id="str literal"),
    pytest.param(None, SAME, [], id="none literal"),
    pytest.param(NO_MARKER, SAME, [], id="dict without marker"),
    pytest.param({"k": [4, 0]}, SAME, [], id="dict holding a link"),
    pytest.param(TWO_TUPLE, SAME, [], id="tuple of two"),
    pytest.param(THREE_LIST, SAME, [], id="list of three"),
    pytest.param(ONE_LIST, SAME, [], id="list of one"),
    pytest.param([], SAME, [], id="empty list"),
    # external-input markers: the wired value, unwrapped in the full build only
    pytest.param(MARKED, 1, [], id="marker"),
    pytest.param(
        {"$external_input": "w"}, ByBuild(full="wired", py310=Is(WIRED_WRAPPER)), [], id="marker of a wrapped value"
    ),
    pytest.param({"$external_input": "missing"}, None, [], id="marker not wired"),
    pytest.param({"$external_input": "none"}, None, [], id="marker wired None"),
    pytest.param({"$external_input": 5}, "five", [], id="marker with a non-str name"),
    pytest.param(DictSubclass({"$external_input": "a"}), 1, [], id="marker in a dict subclass"),
    pytest.param(DictSubclass({"$external_input": "a", 0: "1"}), 1, [], id="marker that also looks like a link"),
    # links
    pytest.param(["1", 1], "a1", ["1"], id="link"),
    pytest.param([4, 0], "four", ["4"], id="link by number"),
    pytest.param([4.0, 0], "float id", ["4.0"], id="link by float"),
    pytest.param([None, 0], "none id", ["None"], id="link by None"),
    pytest.param(ListSubclass(["1", 0]), "a0", ["1"], id="link in a list subclass"),
    pytest.param(
        ["wrapped", 0], ByBuild(full="inner", py310=Is(WRAPPED_OUTPUTS[0])), ["wrapped"], id="link to a wrapped output"
    ),
    pytest.param(
        ["wrapped", 1],
        ByBuild(full="deeper", py310=Is(WRAPPED_OUTPUTS[1])),
        ["wrapped"],
        id="link to a doubly wrapped output",
    ),
    pytest.param(
        ["l", 0],
        ByBuild(full=Raises(TypeError, f"{NORMALIZE} 'node_outputs' must be tuple, not list"), py310="x"),
        ["l"],
        id="outputs not a tuple",
    ),
    # indices past the end: the single-output rule or a refusal; the link itself in the 3.10 build
    pytest.param(["single", 3], ByBuild(full="only", py310=SAME), ["single"], id="single output, index past the end"),
    pytest.param(["single", HUGE], ByBuild(full="only", py310=SAME), ["single"], id="single output, huge index"),
    pytest.param(["1", 2], ByBuild(full=past_the_end(2, 2), py310=SAME), ["1"], id="past the end of two"),
    pytest.param(["1", HUGE], ByBuild(full=past_the_end(HUGE, 2), py310=SAME), ["1"], id="huge past the end"),
    pytest.param(["0", 0], ByBuild(full=past_the_end(0, 0), py310=SAME), ["0"], id="no outputs"),
    # indices that are not an int: refused, or the link itself and no node run
    pytest.param(["4", "0"], ByBuild(full=invalid_link("4[0]"), py310=SAME), [], id="index is a str"),
    pytest.param([4, 1.0], ByBuild(full=invalid_link("4[1.0]"), py310=SAME), [], id="index is a float"),
    pytest.param([4, 0.0], ByBuild(full=invalid_link("4[0.0]"), py310=SAME), [], id="index is the float 0.0"),
    pytest.param([4, None], ByBuild(full=invalid_link("4[None]"), py310=SAME), [], id="index is None"),
    # bools and int subclasses: refused after the source ran, or taken as ints
    pytest.param(
        ["1", True],
        ByBuild(full=Raises(TypeError, f"{NORMALIZE} 'out_index' must be int, not bool"), py310="a1"),
        ["1"],
        id="bool index",
    ),
    pytest.param(
        [4, False],
        ByBuild(full=Raises(TypeError, f"{NORMALIZE} 'out_index' must be int, not bool"), py310="four"),
        ["4"],
        id="false index",
    ),
    pytest.param(
        ["1", IntSubclass(0)],
        ByBuild(full=Raises(TypeError, f"{NORMALIZE} 'out_index' must be int, not IntSubclass"), py310="a0"),
        ["1"],
        id="int subclass index",
    ),
    # negative indices: refused before the source runs, or counted from the end
    pytest.param(
        [4, -1], ByBuild(full=negative_link("4[-1]"), py310="four"), ByBuild(full=[], py310=["4"]), id="negative index"
    ),
    pytest.param(
        ["1", -1],
        ByBuild(full=negative_link("1[-1]"), py310="a1"),
        ByBuild(full=[], py310=["1"]),
        id="negative index of two",
    ),
    pytest.param(
        ["1", -2],
        ByBuild(full=negative_link("1[-2]"), py310="a0"),
        ByBuild(full=[], py310=["1"]),
        id="minus the length",
    ),
    pytest.param(
        ["1", -3],
        ByBuild(full=negative_link("1[-3]"), py310=Raises(IndexError, "tuple index out of range")),
        ByBuild(full=[], py310=["1"]),
        id="below minus the length",
    ),
    pytest.param(
        [4, -HUGE],
        ByBuild(
            full=negative_link(f"4[{-HUGE}]"), py310=Raises(IndexError, "cannot fit 'int' into an index-sized integer")
        ),
        ByBuild(full=[], py310=["4"]),
        id="huge negative index",
    ),
]


@pytest.mark.parametrize("value, expected, ran", cases(RESOLVE_CASES))
def test_resolve_value(runtime, value, expected, ran):
    nodes = RecordingNodes(OUTPUTS)
    expect(lambda: runtime._resolve_value(value, nodes, dict(WIRED)), Is(value) if expected is SAME else expected)
    assert nodes.ran == ran


class NodeMissing(Exception):
    pass


def failing_execute_node(node_id):
    raise NodeMissing(node_id)


def test_resolve_value_passes_execute_node_errors_through(runtime):
    with pytest.raises(NodeMissing) as caught:
        runtime._resolve_value(["9", 0], failing_execute_node, {})
    assert caught.value.args == ("9",)


def test_resolve_value_marker_name_must_be_hashable(runtime):
    with pytest.raises(TypeError) as caught:
        runtime._resolve_value({"$external_input": ["a"]}, failing_execute_node, {"a": 1})
    assert str(caught.value) == "unhashable type: 'list'"


class RaisingHash:
    def __hash__(self):
        raise ArithmeticError("no hash")


class RaisingEq:
    """Hashes like "a", so the lookup must compare it with the key "a"."""

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        raise LookupError("no eq")


class RaisingStr:
    def __str__(self):
        raise UnicodeError("no str")


class RaisingLenList(list):
    def __len__(self):
        raise OverflowError("no len")


class RaisingGetitemList(list):
    def __getitem__(self, index):
        raise IndexError(f"no item {index}")


class RaisingContainsDict(dict):
    def __contains__(self, key):
        raise KeyError("no contains")


class RaisingGetitemDict(dict):
    def __getitem__(self, key):
        raise KeyError("no getitem")


class RaisingLt(int):
    def __lt__(self, other):
        raise ZeroDivisionError("no lt")


@pytest.mark.parametrize(
    "value, error, message, ran",
    cases(
        [
            pytest.param({"$external_input": RaisingHash()}, ArithmeticError, "no hash", [], id="hash"),
            pytest.param({"$external_input": RaisingEq()}, LookupError, "no eq", [], id="eq"),
            pytest.param([RaisingStr(), 0], UnicodeError, "no str", [], id="str of the node id"),
            pytest.param(RaisingLenList(["1", 0]), OverflowError, "no len", [], id="len"),
            pytest.param(RaisingGetitemList(["1", 0]), IndexError, "no item 0", [], id="getitem"),
            pytest.param(RaisingContainsDict({"$external_input": "a"}), KeyError, "no contains", [], id="contains"),
            pytest.param(RaisingGetitemDict({"$external_input": "a"}), KeyError, "no getitem", [], id="marker getitem"),
            # The full build compares the index with 0 before the source runs; the 3.10 build
            # compares it with the number of outputs after.
            pytest.param(["1", RaisingLt(0)], ZeroDivisionError, "no lt", ByBuild(full=[], py310=["1"]), id="lt"),
            pytest.param(RefusingClass(RuntimeError("no class")), RuntimeError, "no class", [], id="class"),
        ]
    ),
)
def test_resolve_value_hostile_values_raise_their_own_errors(runtime, value, error, message, ran):
    nodes = RecordingNodes(OUTPUTS)
    with pytest.raises(error, match=message):
        runtime._resolve_value(value, nodes, {"a": 1})
    assert nodes.ran == ran


def test_resolve_value_isinstance_honours_class(runtime):
    class PretendsToBeAMarker:
        __class__ = property(lambda self: dict)

        def __contains__(self, key):
            return key == "$external_input"

        def __getitem__(self, key):
            return "a"

    class PretendsToBeALink:
        __class__ = property(lambda self: list)

        def __len__(self):
            return 2

        def __getitem__(self, index):
            return ("1", 1)[index]

    nodes = RecordingNodes(OUTPUTS)
    assert runtime._resolve_value(PretendsToBeAMarker(), nodes, {"a": "wired"}) == "wired"
    assert runtime._resolve_value(PretendsToBeALink(), nodes, {}) == "a1"
    assert nodes.ran == ["1"]


def test_a_marker_is_looked_up_with_get_semantics(runtime):
    """A marker's name absent from the map gives None in both builds, whatever else the map
    holds; a wrapper wired under the name comes back unwrapped in the full build only."""
    wrapper = NodeOutput(value=1)
    nodes = RecordingNodes({})
    result = runtime._resolve_value({"$external_input": "w", "x": 1}, nodes, {"w": wrapper})
    assert result is for_build(ByBuild(full=1, py310=wrapper))
    assert runtime._resolve_value(DictSubclass({"$external_input": "w"}), nodes, {"w": 2}) == 2
    assert runtime._resolve_value({"$external_input": "absent"}, nodes, {"w": 2}) is None
    assert nodes.ran == []
