"""Running a black box, in both builds: `execute_subprompt` and its inner `execute_node`. Order
and caching, output slots, exposed outputs and links, node outputs, failures, the arguments,
kept and nested runs, cycles and hostile objects, written once; where the builds differ, the
tables hold each build's expectation. What only one build has is in test_execution_full.py,
test_node_call.py and test_execution_310.py; deep graphs are in test_depth.py."""

import gc
import inspect

import pytest

from conftest import BUILD
from execution_graph import (
    MISSING,
    NORMALIZE,
    ByBuild,
    DictSubclass,
    Hostile,
    Is,
    ListSubclass,
    NodeMeta,
    Raises,
    TupleSubclass,
    cases,
    document,
    expect,
    for_build,
    hidden_of,
    hostile,
    invalid_link,
    negative_link,
    node,
    past_the_end,
    run_with,
)
from standin_host import GetOnly, NodeOutput

pytestmark = pytest.mark.both

CALL = "BlackBoxRuntime.execute_subprompt()"


def refused(message):
    """The TypeError of execute_subprompt's argument checks."""
    return Raises(TypeError, f"{CALL} {message}")


def not_int(type_name):
    return refused(f"argument 'max_exposed_io' must be int, not {type_name}")


HUGE = 10**30


def exception_of(action):
    try:
        action()
    except BaseException as error:  # noqa: BLE001 - the reference outcome, whatever it is
        return error
    raise AssertionError("the reference action raised nothing")


# --- order and caching -----------------------------------------------------------------------


def test_nodes_run_on_demand_depth_first_and_once(graph, runtime):
    sub_prompt = {
        "top": node("Echo", name="top", left=["left", 0], right=["right", 0], again=["left", 0]),
        "left": node("Echo", name="left", shared=["shared", 0]),
        "right": node("Echo", name="right", shared=["shared", 0]),
        "shared": node("Echo", name="shared"),
        "unused": node("UnknownClass", x=["missing", 0]),
    }
    result = run_with(runtime, sub_prompt, [("top", 0), ("shared", 0), ("left", 1), ("top", 3)])
    assert result == ("top", "shared", "shared", "left")
    assert graph.names_run() == ["shared", "left", "right", "top"]
    # The registry is read anew for every node run; the full build's runner also reads
    # INPUT_TYPES() twice per run (hidden section, expected types), the 3.10 build's never,
    # and afterwards looks up the class of the node not run, to see whether it is an output node.
    assert graph.host.lookups == for_build(ByBuild(full=["Echo"] * 4 + ["UnknownClass"], py310=["Echo"] * 4))
    assert graph.declarations_read == for_build(ByBuild(full=["Echo"] * 8, py310=[]))
    # A second call keeps nothing of the first.
    run_with(runtime, sub_prompt, [("top", 0)])
    assert graph.names_run() == ["shared", "left", "right", "top"] * 2


def test_outputs_and_links_share_one_outputs_tuple(graph, runtime, kept):
    returned = [object(), object()]
    graph.add("Gives", lambda: returned)
    graph.add("Uses", lambda a, b: (a, b))
    sub_prompt = {"1": node("Gives"), "2": node("Uses", a=["1", 0], b=["1", 1])}
    result = run_with(runtime, sub_prompt, [("1", 1), ("2", 0), ("2", 1), ("1", 0)])
    assert result == (returned[1], returned[0], returned[1], returned[0])
    assert graph.classes_run() == ["Gives", "Uses"]
    outputs = kept[0]("1")
    assert type(outputs) is tuple and kept[0]("1") is outputs


def test_an_unused_node_is_never_run_or_checked(graph, runtime):
    sub_prompt = {"1": node("Echo", name="a"), "bad": {"class_type": "NotRegistered", "inputs": [1]}}
    assert run_with(runtime, sub_prompt, [("1", 0)]) == ("a",)
    # The full build asks whether its class is an output node; nothing else of it is read.
    assert graph.host.lookups == for_build(ByBuild(full=["Echo", "NotRegistered"], py310=["Echo"]))


def test_slots_beyond_the_limit_are_never_read(graph, runtime):
    payload = document({"1": node("Echo", name="a"), "2": node("Echo", name="b")}, outputs=[("1", 0), ("2", 0)])
    payload["exposed_outputs"] += [5, {"source": ["missing", 0]}]
    assert runtime.execute_subprompt(payload, {}, 1) == ("a",)
    assert runtime.execute_subprompt(payload, {}, 2) == ("a", "b")
    assert graph.names_run() == ["a", "a", "b"]


def test_entries_are_read_with_get(graph, runtime):
    entry = GetOnly(source=["1", 0])
    node_entry = GetOnly(class_type="Echo", inputs={"name": "a"})
    payload = {"sub_prompt": {"1": node_entry}, "exposed_outputs": [entry]}
    assert runtime.execute_subprompt(payload, {}, 1) == ("a",)
    assert entry.asked == ["source"]
    assert node_entry.asked == ["class_type", "inputs"]


def test_inputs_are_resolved_in_entry_order_each_before_the_next(graph, runtime, monkeypatch):
    seen = []

    def recording(name, label, value_at):
        original = getattr(runtime, name)

        def replacement(*args):
            seen.append((label, args[value_at]))
            return original(*args)

        monkeypatch.setattr(runtime, name, staticmethod(replacement))

    recording("_resolve_value", "resolve", 0)
    if BUILD == "full":
        recording("_normalize_input_value", "normalize", 1)
    sub_prompt = {
        "top": node("Echo", z=["b", 0], a="literal", m=["a", 0]),
        "a": node("Echo", name="a"),
        "b": node("Echo", name="b"),
    }
    assert run_with(runtime, sub_prompt, [("top", 0), ("top", 1), ("top", 2)]) == ("b", "literal", "a")
    assert graph.runs == [
        ("Echo", {"name": "b"}),
        ("Echo", {"name": "a"}),
        ("Echo", {"z": "b", "a": "literal", "m": "a"}),
    ]
    # Each input is resolved (its source node run, depth first) and, in the full build,
    # normalised before the next input is looked at.
    full = [
        ("resolve", ["b", 0]),
        ("resolve", "b"),
        ("normalize", "b"),
        ("normalize", "b"),
        ("resolve", "literal"),
        ("normalize", "literal"),
        ("resolve", ["a", 0]),
        ("resolve", "a"),
        ("normalize", "a"),
        ("normalize", "a"),
    ]
    assert seen == for_build(ByBuild(full=full, py310=[step for step in full if step[0] == "resolve"]))


def test_a_node_entry_without_inputs_is_called_without_arguments(graph, runtime):
    graph.add("NoArguments", lambda: ("called",))
    assert run_with(runtime, {"1": {"class_type": "NoArguments"}}, [("1", 0)]) == ("called",)
    assert graph.runs == [("NoArguments", {})]


class Tensor:
    shape = (1,)


TENSOR = Tensor()


def test_inputs_are_normalised_for_the_declared_types_in_the_full_build_only(graph, runtime):
    declared = {"required": {"image": ("IMAGE",), "number": ("INT", {})}, "optional": {"anything": None}}
    graph.add("Typed", declared=declared)
    sub_prompt = {"1": node("Typed", image=[[TENSOR]], number=[5, 6, 7], anything=[[TENSOR]], other=[TENSOR])}
    expected = ByBuild(full=(TENSOR, [5, 6, 7], TENSOR, TENSOR), py310=([[TENSOR]], [5, 6, 7], [[TENSOR]], [TENSOR]))
    assert run_with(runtime, sub_prompt, [("1", 0), ("1", 1), ("1", 2), ("1", 3)]) == for_build(expected)


# The class attributes each build's runner calls, looked up at each call, in the order called.
STATIC_METHODS = ByBuild(
    full=[
        "_resolve_external_inputs",
        "_validate_external_inputs",
        "_extract_expected_input_types",
        "_resolve_value",
        "_normalize_input_value",
        "_unwrap_node_output",
        "_unwrap_node_output",
        "_normalize_output_index",
    ],
    py310=["_resolve_external_inputs", "_resolve_value"],
)


def test_the_static_methods_are_looked_up_at_each_call(graph, runtime, monkeypatch):
    seen = []
    expected = for_build(STATIC_METHODS)

    def recording(name):
        original = getattr(runtime, name)

        def replacement(*args):
            seen.append(name)
            return original(*args)

        monkeypatch.setattr(runtime, name, staticmethod(replacement))

    for name in dict.fromkeys(expected):
        recording(name)
    payload = document({"1": node("Echo", a=1)}, outputs=[("1", 0)])
    assert runtime.execute_subprompt(payload, {}, 1) == (1,)
    assert seen == expected


def test_replaced_methods_are_used_and_the_originals_again_afterwards(graph, runtime):
    seen = []
    original = runtime._resolve_value

    def external(payload, kwargs):
        seen.append("external")
        return {"w": "replaced"}

    def resolve(value, execute_node, external_inputs):
        seen.append(value)
        return original(value, execute_node, external_inputs)

    payload = document({"1": node("Echo", a=1, b={"$external_input": "w"})}, outputs=[("1", 0), ("1", 1)], inputs=["w"])
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(runtime, "_resolve_external_inputs", staticmethod(external))
        patch.setattr(runtime, "_resolve_value", staticmethod(resolve))
        assert runtime.execute_subprompt(payload, {"w": "wired"}, 2) == (1, "replaced")
    assert seen == ["external", 1, {"$external_input": "w"}]
    assert runtime.execute_subprompt(payload, {"w": "wired"}, 2) == (1, "wired")


def test_nodes_is_imported_on_every_call(graph, runtime):
    payload = document({"1": node("Echo", name="a")}, outputs=[("1", 0)])
    assert runtime.execute_subprompt(payload, {}, 1) == ("a",)
    graph.host.make_absent()
    with pytest.raises(ImportError):
        runtime.execute_subprompt(payload, {}, 1)
    graph.host.make_present()
    assert runtime.execute_subprompt(payload, {}, 1) == ("a",)


# --- output slots ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "entries, slots, expected",
    [
        pytest.param(2, 0, (), id="no slots"),
        pytest.param(1, 2, ("a", None), id="fewer entries than slots"),
        pytest.param(2, 2, ("a", "b"), id="as many"),
        pytest.param(4, 2, ("a", "b"), id="more entries than slots"),
        pytest.param(0, 3, (None, None, None), id="no entries"),
    ],
)
def test_the_slot_tuple(graph, runtime, entries, slots, expected):
    sub_prompt = {"1": node("Echo", name="a"), "2": node("Echo", name="b")}
    sources = [("1", 0), ("2", 0), ("missing", 0), ("1", 0)][:entries]
    payload = document(sub_prompt, outputs=sources)
    if entries == 4:
        payload["exposed_outputs"][2] = 5  # beyond the slots: never read
    assert runtime.execute_subprompt(payload, {}, slots) == expected
    assert graph.names_run() == [v for v in expected if v is not None]


WIRED_WRAPPER = NodeOutput(value=NodeOutput(data=7))
TYPED_INPUTS = [
    {"name": "a", "type": "INT", "target_node_id": "1", "target_input_name": "x"},
    {"name": "b", "type": "STRING", "target_node_id": "1", "target_input_name": "y"},
]

WIRED_VALUES = [
    # (exposed inputs, node "1"'s inputs, wired values, slots, result, registry lookups)
    pytest.param(
        [{"name": "x", "type": "INT", "target_node_id": "1", "target_input_name": "v"}],
        {},
        {},
        0,
        ByBuild(full=Raises(ValueError, "黑盒输入校验失败:\nx 未连接或为空 -> 1.v [INT]"), py310=()),
        [],
        id="no slots still resolves and validates",
    ),
    pytest.param(
        TYPED_INPUTS,
        {"x": {"$external_input": "a"}},
        {"a": "text", "b": NodeOutput(value=3)},
        1,
        ByBuild(
            full=Raises(
                ValueError,
                "黑盒输入校验失败:\na 类型不匹配(期望 INT，实际 str) -> 1.x\n"
                "b 类型不匹配(期望 STRING，实际 int) -> 1.y",
            ),
            py310=("text",),
        ),
        ByBuild(full=[], py310=["Echo"]),
        id="faulty values stop the run before any node",
    ),
    pytest.param(
        ["w", {"name": "absent", "required": False}],
        {"x": {"$external_input": "w"}, "y": {"$external_input": "absent"}},
        {"w": WIRED_WRAPPER, "unused": 1},
        2,
        ByBuild(full=(7, None), py310=(WIRED_WRAPPER, None)),
        ["Echo"],
        id="values reach the nodes unwrapped in the full build only",
    ),
    pytest.param(
        [{"name": "img", "type": "IMAGE", "required": True}, {"name": "absent", "type": "INT", "required": True}],
        {"x": {"$external_input": "img"}, "y": {"$external_input": "absent"}},
        {"img": "not an image"},
        2,
        ByBuild(
            full=Raises(ValueError, "黑盒输入校验失败:\nabsent 未连接或为空 -> . [INT]"), py310=("not an image", None)
        ),
        ByBuild(full=[], py310=["Echo"]),
        id="the 3.10 build checks nothing",
    ),
]


@pytest.mark.parametrize("inputs, node_inputs, kwargs, slots, expected, lookups", cases(WIRED_VALUES))
def test_wired_values(graph, runtime, inputs, node_inputs, kwargs, slots, expected, lookups):
    payload = document({"1": node("Echo", **node_inputs)}, outputs=[("1", 0), ("1", 1)], inputs=inputs)
    expect(lambda: runtime.execute_subprompt(payload, kwargs, slots), expected)
    assert graph.host.lookups == lookups


# --- exposed outputs ---------------------------------------------------------------------------


def source(value):
    return [{"source": value}]


def format_error(idx):
    return Raises(ValueError, f"黑盒输出映射格式错误: out_{idx}.source")


def exposed_out_of_range(node_id, index, count):
    return Raises(ValueError, f"黑盒输出映射越界: {node_id}[{index}]，实际输出数量 {count}")


# Sources of the exposed outputs over one sub-prompt: "3" has the outputs a, b, c; "4" a, b;
# "1" the one output "only"; "0" none. The 3.10 build converts the index with int() and
# indexes as Python does, and leaves the slot None where the full build refuses.
EXPOSED_SOURCES = [
    # (exposed-output entries, the slots, the node classes run)
    pytest.param(source(["3", "1"]), ("b",), ["Three"], id="str index converted by int()"),
    pytest.param(source([3, 2.9]), ("c",), ["Three"], id="float index truncated"),
    pytest.param(source([3, True]), ("b",), ["Three"], id="true is 1"),
    pytest.param(source(["3", " 0 "]), ("a",), ["Three"], id="int() strips spaces"),
    pytest.param(source(ListSubclass(["3", 0])), ("a",), ["Three"], id="list subclass"),
    pytest.param(source([4, "1"]), ("b",), ["Echo"], id="str converted by int(), node id by number"),
    pytest.param(source(["4", " 1 "]), ("b",), ["Echo"], id="int() strips the spaces around 1"),
    pytest.param(source(["4", 1.9]), ("b",), ["Echo"], id="float 1.9 truncated"),
    pytest.param(source(["4", True]), ("b",), ["Echo"], id="bool"),
    pytest.param(source(["4", 0]), ("a",), ["Echo"], id="in range"),
    pytest.param(source(["4", 1]), ("b",), ["Echo"], id="second output"),
    pytest.param(
        source(["1", HUGE]),
        ByBuild(full=("only",), py310=(None,)),
        ["One"],
        id="huge index: single-output rule or None",
    ),
    pytest.param(
        source(["4", -1]),
        ByBuild(full=exposed_out_of_range("4", -1, 2), py310=("b",)),
        ["Echo"],
        id="negative: refused after the node ran, or counts from the end",
    ),
    pytest.param(
        source(["4", -2]), ByBuild(full=exposed_out_of_range("4", -2, 2), py310=("a",)), ["Echo"], id="minus the length"
    ),
    pytest.param(
        source([3, -2]), ByBuild(full=exposed_out_of_range("3", -2, 3), py310=("b",)), ["Three"], id="negative of three"
    ),
    pytest.param(
        source(["1", -1]),
        ByBuild(full=exposed_out_of_range("1", -1, 1), py310=("only",)),
        ["One"],
        id="negative of one: no single-output rule",
    ),
    pytest.param(
        source(["4", -3]),
        ByBuild(full=exposed_out_of_range("4", -3, 2), py310=Raises(IndexError, "tuple index out of range")),
        ["Echo"],
        id="below minus the length",
    ),
    pytest.param(
        source(["4", 2]), ByBuild(full=past_the_end(2, 2), py310=(None,)), ["Echo"], id="past the end: refused or None"
    ),
    pytest.param(
        source(["4", HUGE]), ByBuild(full=past_the_end(HUGE, 2), py310=(None,)), ["Echo"], id="huge index past the end"
    ),
    pytest.param(
        source(["0", 0]), ByBuild(full=past_the_end(0, 0), py310=(None,)), ["Returns"], id="a node without outputs"
    ),
    pytest.param(source(["4", 0, 0]), ByBuild(full=format_error(0), py310=(None,)), [], id="three elements"),
    pytest.param(source(["4"]), ByBuild(full=format_error(0), py310=(None,)), [], id="one element"),
    pytest.param(source(("4", 0)), ByBuild(full=format_error(0), py310=(None,)), [], id="a tuple"),
    pytest.param(source("4"), ByBuild(full=format_error(0), py310=(None,)), [], id="a str"),
    pytest.param(source("10"), ByBuild(full=format_error(0), py310=(None,)), [], id="a str of two characters"),
    pytest.param(source(None), ByBuild(full=format_error(0), py310=(None,)), [], id="None"),
    pytest.param(
        [{}, {"source": ["4", 0]}],
        ByBuild(full=format_error(0), py310=(None, "a")),
        ByBuild(full=[], py310=["Echo"]),
        id="first entry without source",
    ),
    pytest.param(
        [{"source": ["4", 0]}, {}],
        ByBuild(full=format_error(1), py310=("a", None)),
        ["Echo"],
        id="second entry without source, after the first ran",
    ),
]


@pytest.mark.parametrize("entries, expected, ran", cases(EXPOSED_SOURCES))
def test_exposed_output_sources(graph, runtime, entries, expected, ran):
    graph.add("Three", lambda: ("a", "b", "c"))
    graph.add("One", lambda: ("only",))
    sub_prompt = {
        "3": node("Three"),
        "4": node("Echo", name="a", other="b"),
        "1": node("One"),
        "0": node("Returns", result=()),
    }
    payload = {"sub_prompt": sub_prompt, "exposed_outputs": entries}
    expect(lambda: runtime.execute_subprompt(payload, {}, len(entries)), expected)
    assert graph.classes_run() == ran


@pytest.mark.parametrize(
    "sub_prompt, expected",
    cases(
        [
            pytest.param(
                {"4": node("Echo", name="a")},
                ByBuild(
                    full=Raises(ValueError, "黑盒输出映射缺少节点ID: out_0.source"),
                    py310=Raises(ValueError, "子图中找不到节点 "),
                ),
                id="no such node",
            ),
            pytest.param(
                {"": node("Echo", name="empty id")},
                ByBuild(full=Raises(ValueError, "黑盒输出映射缺少节点ID: out_0.source"), py310=("empty id",)),
                id="a node with the empty id",
            ),
        ]
    ),
)
def test_an_empty_exposed_node_id(graph, runtime, sub_prompt, expected):
    payload = {"sub_prompt": sub_prompt, "exposed_outputs": source(["", 0])}
    expect(lambda: runtime.execute_subprompt(payload, {}, 1), expected)


@pytest.mark.parametrize(
    "index",
    [
        pytest.param("x", id="str"),
        pytest.param(None, id="None"),
        pytest.param(float("inf"), id="infinity"),
        pytest.param(1j, id="complex"),
        pytest.param(hostile("__int__", "__index__", "__trunc__"), id="__int__ raises"),
    ],
)
def test_an_index_int_cannot_convert(graph, runtime, index):
    """The full build chains the error of int() to its own; the 3.10 build passes it on."""
    payload = {"sub_prompt": {"3": node("Echo", a=1)}, "exposed_outputs": source([3, index])}
    reference = exception_of(lambda: int(index))
    with pytest.raises(BaseException) as raised:
        runtime.execute_subprompt(payload, {}, 1)
    if BUILD == "full":
        assert type(raised.value) is ValueError
        assert str(raised.value) == f"黑盒输出映射索引无效: 3[{index}]"
        assert type(raised.value.__cause__) is type(reference)
        assert str(raised.value.__cause__) == str(reference)
        assert raised.value.__context__ is raised.value.__cause__
        assert raised.value.__suppress_context__ is True
    else:
        assert type(raised.value) is type(reference)
        assert str(raised.value) == str(reference)
        assert raised.value.__cause__ is None
    assert graph.runs == []


def test_only_an_exception_from_int_is_chained(graph, runtime):
    class Interrupting:
        def __int__(self):
            raise KeyboardInterrupt

    payload = {"sub_prompt": {"3": node("Echo", a=1)}, "exposed_outputs": source([3, Interrupting()])}
    with pytest.raises(KeyboardInterrupt) as raised:
        runtime.execute_subprompt(payload, {}, 1)
    assert raised.value.__cause__ is None
    assert graph.runs == []


# --- links inside the inputs -------------------------------------------------------------------

SAME = object()  # what node "2" receives is the input value itself

# Input value of node "2", given a node "1" (name "a") with the outputs a, b. The 3.10 build
# passes a link it cannot follow on unchanged, and indexes as Python does.
LINKS = [
    # (input value, what node "2" receives, the names of the nodes run)
    pytest.param(["1", 0], "a", ["a", None], id="link in range"),
    pytest.param([1, 1], "b", ["a", None], id="link by number"),
    pytest.param(("1", 0), SAME, [None], id="a tuple is no link"),
    pytest.param(["1", 0, 0], SAME, [None], id="three elements are no link"),
    pytest.param(
        ["1", -1],
        ByBuild(full=negative_link("1[-1]"), py310="b"),
        ByBuild(full=[], py310=["a", None]),
        id="negative: refused before the source runs, or from the end",
    ),
    pytest.param(
        ["1", -2],
        ByBuild(full=negative_link("1[-2]"), py310="a"),
        ByBuild(full=[], py310=["a", None]),
        id="link at minus the length",
    ),
    pytest.param(
        ["1", -3],
        ByBuild(full=negative_link("1[-3]"), py310=Raises(IndexError, "tuple index out of range")),
        ByBuild(full=[], py310=["a"]),
        id="below minus the length",
    ),
    pytest.param(
        ["1", True],
        ByBuild(full=Raises(TypeError, f"{NORMALIZE} 'out_index' must be int, not bool"), py310="b"),
        ByBuild(full=["a"], py310=["a", None]),
        id="bool index",
    ),
    pytest.param(
        ["1", 2],
        ByBuild(full=past_the_end(2, 2), py310=SAME),
        ByBuild(full=["a"], py310=["a", None]),
        id="link past the end",
    ),
    pytest.param(
        ["1", HUGE],
        ByBuild(full=past_the_end(HUGE, 2), py310=SAME),
        ByBuild(full=["a"], py310=["a", None]),
        id="huge index",
    ),
    pytest.param(
        ["1", "0"],
        ByBuild(full=invalid_link("1[0]"), py310=SAME),
        ByBuild(full=[], py310=[None]),
        id="str index: refused, or passed on and no run",
    ),
    pytest.param(
        ["1", 1.0], ByBuild(full=invalid_link("1[1.0]"), py310=SAME), ByBuild(full=[], py310=[None]), id="float index"
    ),
    pytest.param(
        ["1", None], ByBuild(full=invalid_link("1[None]"), py310=SAME), ByBuild(full=[], py310=[None]), id="None index"
    ),
]


@pytest.mark.parametrize("value, received, ran", cases(LINKS))
def test_links_inside_inputs(graph, runtime, value, received, ran):
    sub_prompt = {"1": node("Echo", name="a", other="b"), "2": node("Echo", v=value)}
    if isinstance(received, Raises):
        expect(lambda: run_with(runtime, sub_prompt, [("2", 0)]), received)
    else:
        result = run_with(runtime, sub_prompt, [("2", 0)])
        assert result == ((value if received is SAME else received),)
        if received is SAME:
            assert result[0] is value  # the same object, not a copy
    assert graph.names_run() == ran


# --- node outputs ------------------------------------------------------------------------------

THREE_WRAPPERS = [NodeOutput(value=1), NodeOutput(data=2), NodeOutput(item=3)]
A_WRAPPER = NodeOutput(value="v")
A_TUPLE_SUBCLASS = TupleSubclass(("a",))

# What the node function returns, and the node outputs tuple made of it: an exact tuple of the
# unwrapped values in the full build; the results as returned in the 3.10 build (a tuple, of a
# subclass too, kept as it is).
NODE_OUTPUTS = [
    pytest.param(("a", "b"), ("a", "b"), id="tuple"),
    pytest.param(["a", "b"], ("a", "b"), id="list"),
    pytest.param(A_TUPLE_SUBCLASS, ByBuild(full=("a",), py310=Is(A_TUPLE_SUBCLASS)), id="tuple subclass"),
    pytest.param(ListSubclass(["a"]), ("a",), id="list subclass"),
    pytest.param(THREE_WRAPPERS, ByBuild(full=(1, 2, 3), py310=tuple(THREE_WRAPPERS)), id="list of three wrappers"),
    pytest.param({"k": 1}, (), id="dict without result is no outputs"),
    pytest.param(None, (None,), id="None is one output"),
    pytest.param("text", ("text",), id="str is one output"),
    pytest.param(A_WRAPPER, ByBuild(full=("v",), py310=(A_WRAPPER,)), id="a wrapper is one output"),
    pytest.param((), (), id="empty tuple"),
]


@pytest.mark.parametrize("result, outputs", cases(NODE_OUTPUTS))
def test_node_outputs(graph, runtime, kept, result, outputs):
    graph.add("Gives", lambda: result)
    graph.add("Uses", lambda x=None: (x,))
    payload = document({"1": node("Gives"), "2": node("Uses", x="")}, outputs=[("2", 0)])
    runtime.execute_subprompt(payload, {}, 1)
    expect(lambda: kept[0]("1"), outputs)


def test_a_tuple_subclass_result_is_iterated_or_kept(graph, runtime):
    """The full build iterates a tuple result as Python does; the 3.10 build keeps it and
    indexes it."""

    class Reversed(tuple):
        def __iter__(self):
            return iter(("z", "y"))

    graph.add("Gives", lambda: Reversed(("a", "b")))
    payload = document({"1": node("Gives")}, outputs=[("1", 0), ("1", 1)])
    assert runtime.execute_subprompt(payload, {}, 2) == for_build(ByBuild(full=("z", "y"), py310=("a", "b")))


def test_slots_hold_outputs_as_execute_node_made_them(graph, runtime):
    # Seven wrappers: the full build's execute_node takes six off, the 3.10 build's none; the
    # slot is not unwrapped again.
    innermost = NodeOutput(value="seventh")
    value = innermost
    for _ in range(6):
        value = NodeOutput(value=value)
    graph.add("Deep", lambda: (value,))
    payload = document({"1": node("Deep")}, outputs=[("1", 0)])
    assert runtime.execute_subprompt(payload, {}, 1)[0] is for_build(ByBuild(full=innermost, py310=value))


# --- the node function's keyword arguments -------------------------------------------------------


def two_parameters(self, a, b):
    return (a + b,)


def positional_only(self, a, /):
    return (a,)


KEYWORD_ARGUMENTS = [
    # (the node function, the node entry's inputs, the slot): the full build passes only the
    # inputs that the signature admits, the 3.10 build every input.
    pytest.param(
        two_parameters,
        {"a": 1, "b": 2, "c": 3},
        ByBuild(full=(3,), py310=Raises(TypeError, "two_parameters() got an unexpected keyword argument 'c'")),
        id="an input without a parameter",
    ),
    pytest.param(
        positional_only,
        {"a": 1},
        ByBuild(
            full=Raises(TypeError, "positional_only() missing 1 required positional argument: 'a'"),
            py310=Raises(
                TypeError, "positional_only() got some positional-only arguments passed as keyword arguments: 'a'"
            ),
        ),
        id="a positional-only parameter",
    ),
    pytest.param(None, {1: "one"}, Raises(TypeError, "keywords must be strings"), id="a key that is no str"),
]


@pytest.mark.parametrize("run, inputs, expected", cases(KEYWORD_ARGUMENTS))
def test_keyword_arguments(graph, runtime, run, inputs, expected):
    if run is not None:
        graph.add("Node", run=run)
    payload = document({"1": {"class_type": "Node" if run else "Echo", "inputs": inputs}}, outputs=[("1", 0)])
    expect(lambda: runtime.execute_subprompt(payload, {}, 1), expected)


# --- failures ------------------------------------------------------------------------------------

# Failures both builds' runners share, with the same messages: (payload, error, message).
SHARED_FAILURES = [
    pytest.param({"sub_prompt": []}, TypeError, "sub_prompt must be dict or None, not list", id="sub_prompt list"),
    pytest.param(
        {"sub_prompt": DictSubclass()},
        TypeError,
        "sub_prompt must be dict or None, not DictSubclass",
        id="sub_prompt dict subclass",
    ),
    pytest.param(
        {"sub_prompt": {}, "exposed_outputs": ()},
        TypeError,
        "exposed_outputs must be list or None, not tuple",
        id="exposed_outputs tuple",
    ),
    pytest.param(
        {"sub_prompt": {}, "exposed_outputs": ListSubclass()},
        TypeError,
        "exposed_outputs must be list or None, not ListSubclass",
        id="exposed_outputs list subclass",
    ),
    pytest.param(
        {"sub_prompt": {}, "exposed_outputs": None},
        TypeError,
        "'NoneType' object is not subscriptable",
        id="exposed_outputs None",
    ),
    pytest.param(
        document({"1": {"class_type": "Echo", "inputs": [1]}}, outputs=[("1", 0)]),
        TypeError,
        "inputs must be dict or None, not list",
        id="inputs list",
    ),
    pytest.param(
        document({"1": {"class_type": "Echo", "inputs": DictSubclass(a=1)}}, outputs=[("1", 0)]),
        TypeError,
        "inputs must be dict or None, not DictSubclass",
        id="inputs dict subclass",
    ),
    pytest.param(
        document({"1": {"class_type": "Echo", "inputs": None}}, outputs=[("1", 0)]),
        AttributeError,
        "'NoneType' object has no attribute 'items'",
        id="inputs None",
    ),
    pytest.param(
        document({"1": node("Echo")}, outputs=[("2", 0)]), ValueError, "子图中找不到节点 2", id="unknown exposed node"
    ),
    pytest.param(
        document({"1": node("Echo", x=[5, 0])}, outputs=[("1", 0)]),
        ValueError,
        "子图中找不到节点 5",
        id="unknown linked node",
    ),
    pytest.param(
        {"sub_prompt": {}, "exposed_outputs": [{"source": [None, 0]}]},
        ValueError,
        "子图中找不到节点 None",
        id="None node id",
    ),
    pytest.param(
        {"sub_prompt": {}, "exposed_outputs": [{"source": ["1", 0]}, {}]},
        ValueError,
        "子图中找不到节点 1",
        id="first entry runs before the second is read",
    ),
    pytest.param(
        document({"1": node("Unknown")}, outputs=[("1", 0)]),
        ValueError,
        "未找到节点类型 Unknown",
        id="unknown class type",
    ),
    pytest.param(
        document({"1": {"inputs": {}}}, outputs=[("1", 0)]), ValueError, "未找到节点类型 None", id="absent class type"
    ),
    pytest.param(
        document(None, outputs=[("1", 0)]),
        AttributeError,
        "'NoneType' object has no attribute 'get'",
        id="sub_prompt None",
    ),
    pytest.param(
        {"sub_prompt": {}, "exposed_outputs": [5]},
        AttributeError,
        "'int' object has no attribute 'get'",
        id="entry without get",
    ),
]


@pytest.mark.parametrize("slots", [1, 2])
@pytest.mark.parametrize("payload, error, message", SHARED_FAILURES)
def test_shared_failures(graph, runtime, payload, error, message, slots):
    with pytest.raises(error) as raised:
        runtime.execute_subprompt(payload, {}, slots)
    assert type(raised.value) is error and str(raised.value) == message


def test_a_node_function_error_passes_unchanged_and_is_not_cached(graph, runtime, kept):
    failure = LookupError("first attempt")
    attempts = []

    def flaky():
        attempts.append(1)
        if len(attempts) == 1:
            raise failure
        return ("ok",)

    graph.add("Flaky", flaky)
    payload = document({"1": node("Flaky"), "2": node("Echo", x=["1", 0])}, outputs=[("2", 0)])
    with pytest.raises(LookupError) as raised:
        runtime.execute_subprompt(payload, {}, 1)
    assert raised.value is failure
    # Run again through the kept execute_node: neither a cached failure nor a cycle.
    assert kept[0]("2") == ("ok",)
    assert len(attempts) == 2


# --- arguments -----------------------------------------------------------------------------------

UNEXPECTED_HIDDEN_CONTEXT = refused("got an unexpected keyword argument 'hidden_context'")
PAYLOAD = object()  # the payload: one exposed output, the output "a" of its only node
SUBCLASSED = object()  # the same payload in a dict subclass

ARGUMENTS = [
    # (positional arguments, keyword arguments, the outcome). The full build takes an exact int
    # and a hidden context; the 3.10 build converts max_exposed_io with int() and has no fourth
    # parameter.
    pytest.param((PAYLOAD, {}, 1), {}, ("a",), id="positional"),
    pytest.param((), {"payload": PAYLOAD, "kwargs": {}, "max_exposed_io": 1}, ("a",), id="by keyword"),
    pytest.param(
        (),
        {"payload": PAYLOAD, "kwargs": {}, "max_exposed_io": 1, "hidden_context": {}},
        ByBuild(full=("a",), py310=UNEXPECTED_HIDDEN_CONTEXT),
        id="hidden context by keyword",
    ),
    pytest.param(
        (PAYLOAD, {}, 1),
        {"hidden_context": None},
        ByBuild(full=("a",), py310=UNEXPECTED_HIDDEN_CONTEXT),
        id="hidden context None by keyword",
    ),
    pytest.param(
        (PAYLOAD, {}, 1, None),
        {},
        ByBuild(full=("a",), py310=refused("takes 3 positional arguments but 4 were given")),
        id="fourth argument None",
    ),
    pytest.param(
        (PAYLOAD, {}, 1, DictSubclass()),
        {},
        ByBuild(
            full=refused("argument 'hidden_context' must be dict or None, not DictSubclass"),
            py310=refused("takes 3 positional arguments but 4 were given"),
        ),
        id="fourth argument a dict subclass",
    ),
    pytest.param(
        (SUBCLASSED, {}, 1),
        {},
        refused("argument 'payload' must be dict, not DictSubclass"),
        id="payload a dict subclass",
    ),
    pytest.param((PAYLOAD, {}, 2), {}, ("a", None), id="two slots"),
    pytest.param((PAYLOAD, {}, 0), {}, (), id="no slot"),
    pytest.param((PAYLOAD, {}, 2.0), {}, ByBuild(full=not_int("float"), py310=("a", None)), id="float 2.0"),
    pytest.param((PAYLOAD, {}, 1.0), {}, ByBuild(full=not_int("float"), py310=("a",)), id="float 1.0"),
    pytest.param((PAYLOAD, {}, 2.9), {}, ByBuild(full=not_int("float"), py310=("a", None)), id="float 2.9 truncated"),
    pytest.param((PAYLOAD, {}, -0.5), {}, ByBuild(full=not_int("float"), py310=()), id="float -0.5 is 0"),
    pytest.param((PAYLOAD, {}, True), {}, ByBuild(full=not_int("bool"), py310=("a",)), id="True"),
    pytest.param((PAYLOAD, {}, False), {}, ByBuild(full=not_int("bool"), py310=()), id="False"),
    pytest.param((PAYLOAD, {}, "2"), {}, not_int("str"), id="str"),
    pytest.param((PAYLOAD, {}, None), {}, not_int("NoneType"), id="None"),
    pytest.param((PAYLOAD, {}, b"2"), {}, not_int("bytes"), id="bytes"),
    pytest.param((PAYLOAD, {}, [2]), {}, not_int("list"), id="list"),
]


@pytest.mark.parametrize("args, kwargs, expected", cases(ARGUMENTS))
def test_arguments(graph, runtime, args, kwargs, expected):
    payload = document({"1": node("Echo", name="a")}, outputs=[("1", 0)])

    def given(value):
        return payload if value is PAYLOAD else DictSubclass(payload) if value is SUBCLASSED else value

    args = [given(value) for value in args]
    kwargs = {key: given(value) for key, value in kwargs.items()}
    result = expect(lambda: runtime.execute_subprompt(*args, **kwargs), expected)
    # Every refusal comes before any node runs.
    assert graph.names_run() == (["a"] if isinstance(result, tuple) and "a" in result else [])


def test_defaults(runtime):
    assert runtime.execute_subprompt.__defaults__ == for_build(ByBuild(full=(None,), py310=None))


NOT_NEGATIVE = "黑盒输出数量不能为负数"

SLOT_COUNTS = [
    # (payload, max_exposed_io, the outcome) with the host module `nodes` absent: a negative
    # count is refused after the argument checks and before the import.
    pytest.param({}, -1, Raises(ValueError, f"{NOT_NEGATIVE}: -1"), id="-1"),
    pytest.param({}, -HUGE, Raises(ValueError, f"{NOT_NEGATIVE}: {-HUGE}"), id="huge negative"),
    pytest.param({}, -1.9, ByBuild(full=not_int("float"), py310=Raises(ValueError, f"{NOT_NEGATIVE}: -1")), id="-1.9"),
    pytest.param(
        {},
        -0.5,
        ByBuild(
            full=not_int("float"), py310=Raises(ModuleNotFoundError, "import of nodes halted; None in sys.modules")
        ),
        id="-0.5 converts to 0 and goes on to import nodes",
    ),
    pytest.param([], -1, refused("argument 'payload' must be dict, not list"), id="payload first"),
    pytest.param(
        [], -HUGE, refused("argument 'payload' must be dict, not list"), id="payload before a huge negative count"
    ),
    pytest.param(
        [],
        "-1",
        ByBuild(full=refused("argument 'payload' must be dict, not list"), py310=not_int("str")),
        id="the 3.10 build converts the count before checking the payload",
    ),
]


@pytest.mark.parametrize("payload, slots, expected", cases(SLOT_COUNTS))
def test_a_negative_slot_count_is_refused_before_nodes_is_imported(graph, runtime, payload, slots, expected):
    graph.host.make_absent()
    expect(lambda: runtime.execute_subprompt(payload, {}, slots), expected)


def test_a_huge_slot_count_fails_cleanly(graph, runtime):
    # [None] * max_exposed_io
    with pytest.raises((MemoryError, OverflowError)):
        runtime.execute_subprompt(document({}), {}, HUGE)


# --- execute_node ----------------------------------------------------------------------------


def test_execute_node_is_a_module_function(quorvel, graph, runtime, kept):
    runtime.execute_subprompt(document({"1": node("Echo", x="")}, outputs=[("1", 0)]), {}, 1)
    execute_node = kept[0]
    assert type(execute_node) is type(quorvel._b64e)
    assert execute_node.__name__ == "execute_node"
    assert execute_node.__qualname__ == "BlackBoxRuntime.execute_subprompt.<locals>.execute_node"
    assert execute_node.__annotations__ == {"node_id": "str", "return": "Tuple[Any, ...]"}
    assert execute_node.__defaults__ is None
    assert str(inspect.signature(execute_node)) == "(node_id: 'str') -> 'Tuple[Any, ...]'"
    assert execute_node(node_id="1") == ("",)


@pytest.mark.parametrize("node_id", [1, None, type("Text", (str,), {})("1")])
def test_execute_node_takes_exactly_a_str(graph, runtime, kept, node_id):
    runtime.execute_subprompt(document({"1": node("Echo", x="")}, outputs=[("1", 0)]), {}, 1)
    with pytest.raises(TypeError) as raised:
        kept[0](node_id)
    assert str(raised.value) == (
        "BlackBoxRuntime.execute_subprompt.<locals>.execute_node() argument 'node_id' must be str, "
        f"not {type(node_id).__name__}"
    )


def test_a_node_id_whose_str_is_a_str_subclass_meets_the_argument_check(graph, runtime):
    class Id:
        def __str__(self):
            return type("Text", (str,), {})("1")

    payload = {"sub_prompt": {"1": node("Echo", a=1)}, "exposed_outputs": [{"source": [Id(), 0]}]}
    with pytest.raises(TypeError) as raised:
        runtime.execute_subprompt(payload, {}, 1)
    assert str(raised.value) == (
        "BlackBoxRuntime.execute_subprompt.<locals>.execute_node() argument 'node_id' must be str, not Text"
    )
    assert graph.runs == []


def test_a_kept_execute_node_works_after_its_run(graph, runtime, kept):
    sub_prompt = {
        "1": node("Echo", name="one", wired={"$external_input": "w"}),
        "2": node("Echo", name="two", x=["1", 0]),
        "3": node("Echo", name="three", x=["1", 1], y=["2", 0]),
    }
    payload = document(sub_prompt, outputs=[("2", 0)], inputs=["w"])
    # The full build's execute_node also keeps the call's hidden context.
    args = (payload, {"w": "wired value"}, 1) + for_build(ByBuild(full=({"unique_id": 7},), py310=()))
    assert runtime.execute_subprompt(*args) == ("two",)
    execute_node = kept[0]
    del payload, sub_prompt, args
    gc.collect()
    assert graph.names_run() == ["one", "two"]
    first = execute_node("1")
    assert first == ("one", "wired value")
    assert execute_node("1") is first  # from the call's cache: node 1 does not run again
    assert execute_node("3") == ("three", "wired value", "two")  # a node the run never reached
    assert graph.names_run() == ["one", "two", "three"]
    if BUILD == "full":
        assert hidden_of(graph, 2)["unique_id"] == "7.3"
    else:
        assert graph.hidden_seen == [MISSING] * 3


def test_each_call_makes_its_own_execute_node(graph, runtime, kept):
    payload = document({"1": node("Echo", x="")}, outputs=[("1", 0)])
    runtime.execute_subprompt(payload, {}, 1)
    runtime.execute_subprompt(payload, {}, 1)
    assert kept[0] is not kept[1]


def test_a_node_function_may_run_a_black_box_itself(quorvel, graph, runtime):
    inner = document({"1": node("Echo", x={"$external_input": "x"}, name="inner")}, outputs=[("1", 0)], inputs=["x"])

    def nested(x, payload):
        return quorvel.BlackBoxRuntime.execute_subprompt(payload, {"x": x * 10}, 1)

    graph.add("Nested", nested)
    sub_prompt = {"1": node("Echo", v=4), "2": node("Nested", x=["1", 0], payload=inner)}
    assert run_with(runtime, sub_prompt, [("2", 0), ("1", 0)]) == (40, 4)
    assert graph.names_run() == [None, None, "inner"]


def test_a_node_function_may_run_the_same_black_box_again(quorvel, graph, runtime):
    depth = []

    def again(payload):
        depth.append(1)
        if len(depth) < 3:
            return quorvel.BlackBoxRuntime.execute_subprompt(payload, {}, 1)
        return ("bottom",)

    graph.add("Again", again)
    payload = document({"1": node("Again")}, outputs=[("1", 0)])
    payload["sub_prompt"]["1"]["inputs"]["payload"] = payload
    assert runtime.execute_subprompt(payload, {}, 1) == ("bottom",)
    assert len(depth) == 3


# --- cycles ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "sub_prompt, start, reached_again",
    [
        ({"1": node("Echo", x=["1", 0])}, "1", "1"),
        ({"1": node("Echo", x=["2", 0]), "2": node("Echo", x=["1", 0])}, "1", "1"),
        ({"1": node("Echo", x=["2", 0]), "2": node("Echo", x=["3", 0]), "3": node("Echo", x=["2", 0])}, "1", "2"),
    ],
    ids=["self link", "two nodes", "cycle below the start"],
)
def test_a_link_cycle_is_refused(graph, runtime, sub_prompt, start, reached_again):
    with pytest.raises(ValueError) as raised:
        run_with(runtime, sub_prompt, [(start, 0)])
    assert type(raised.value) is ValueError and str(raised.value) == f"子图存在循环连线: {reached_again}"
    assert graph.runs == []
    assert NodeMeta.events == []  # no hidden attribute is left behind: none was set


def long_chain(length, back_to=None):
    """Echo nodes "1" to `length`, each linking to the next; the last links to `back_to`."""
    sub_prompt = {str(i): node("Echo", x=[str(i + 1), 0]) for i in range(1, length)}
    last = {"x": [back_to, 0]} if back_to else {"name": "end"}
    sub_prompt[str(length)] = node("Echo", **last)
    return sub_prompt


@pytest.mark.parametrize(
    "length, back_to",
    [(20, "1"), (20, "20"), (20, "13"), (300, "150"), (300, "299"), (1000, "2")],
)
def test_a_cycle_deep_in_a_long_chain_is_refused_and_leaves_no_mark(graph, runtime, length, back_to):
    """Hundreds of nodes running at once on one thread, the cycle found at the deepest, and
    every mark taken off again as the runs unwind: later calls see no cycle in a chain of the
    same node ids."""
    with pytest.raises(ValueError) as raised:
        run_with(runtime, long_chain(length, back_to), [("1", 0)])
    assert type(raised.value) is ValueError and str(raised.value) == f"子图存在循环连线: {back_to}"
    for _ in range(3):
        assert run_with(runtime, long_chain(length), [("1", 0)]) == ("end",)


def test_the_cycle_check_comes_before_the_entry_is_read(graph, runtime):
    entry = GetOnly(class_type="Echo", inputs={"x": ["2", 0]})
    sub_prompt = {"1": entry, "2": node("Echo", x=["1", 0])}
    with pytest.raises(ValueError, match="子图存在循环连线: 1"):
        run_with(runtime, sub_prompt, [("1", 0)])
    assert entry.asked == ["class_type", "inputs"]
    assert graph.host.lookups == ["Echo", "Echo"]


def test_running_marks_are_cleared_on_every_exit(graph, runtime, kept):
    sub_prompt = {"1": node("Echo", name="one", x=["2", 0]), "2": node("Echo", name="two", x=["1", 0])}
    with pytest.raises(ValueError, match="子图存在循环连线"):
        run_with(runtime, sub_prompt, [("1", 0)])
    sub_prompt["2"]["inputs"] = {"name": "two"}  # break the cycle in the document still read
    assert kept[0]("1") == ("one", "two")


def test_a_diamond_is_no_cycle(graph, runtime):
    sub_prompt = {
        "1": node("Echo", a=["2", 0], b=["3", 0]),
        "2": node("Echo", x=["4", 0]),
        "3": node("Echo", x=["4", 0]),
        "4": node("Echo", name="base"),
    }
    assert run_with(runtime, sub_prompt, [("1", 0), ("1", 1)]) == ("base", "base")
    assert len(graph.runs) == 4


# --- hostile objects: their own errors, never a crash ---------------------------------------


@pytest.mark.parametrize(
    "make_payload",
    [
        pytest.param(
            lambda: document({"1": node("Returns", result=hostile("__class__"))}, outputs=[("1", 0)]),
            id="node result whose __class__ raises",
        ),
        pytest.param(
            lambda: document({"1": node("Returns", result=hostile("__len__", base=tuple))}, outputs=[("1", 0)]),
            id="tuple result whose __len__ raises",
        ),
        pytest.param(
            lambda: document({"1": node("Returns", result=hostile("__iter__", base=list))}, outputs=[("1", 0)]),
            id="list result whose __iter__ raises",
        ),
        pytest.param(
            lambda: {"sub_prompt": {}, "exposed_outputs": [{"source": hostile("__len__", base=list)}]},
            id="source whose __len__ raises",
        ),
        pytest.param(
            lambda: {"sub_prompt": {}, "exposed_outputs": [{"source": [hostile("__str__"), 0]}]},
            id="node id whose __str__ raises",
        ),
        pytest.param(
            lambda: {"sub_prompt": {}, "exposed_outputs": [{"source": ["1", hostile("__int__", "__str__")]}]},
            id="index whose __int__ and __str__ raise",
        ),
        pytest.param(
            lambda: {"sub_prompt": {"1": hostile("get")}, "exposed_outputs": [{"source": ["1", 0]}]},
            id="node entry whose get raises",
        ),
        pytest.param(
            lambda: document({"1": node("Echo", x={"$external_input": hostile("__hash__")})}, outputs=[("1", 0)]),
            id="marker name whose __hash__ raises",
        ),
        pytest.param(
            lambda: document({"1": node("Echo", x=hostile("__class__"))}, outputs=[("1", 0)]),
            id="input value whose __class__ raises",
        ),
        pytest.param(
            lambda: {"sub_prompt": {}, "exposed_inputs": [{"name": hostile("__hash__", base=str)}]},
            id="exposed input name whose __hash__ raises",
        ),
    ],
)
def test_hostile_objects_raise_their_own_errors(graph, runtime, make_payload):
    with pytest.raises(Hostile):
        runtime.execute_subprompt(make_payload(), {"x": 1}, 1)
    assert not any("hidden" in vars(cls) for cls in graph.classes)
