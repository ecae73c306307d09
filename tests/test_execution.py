"""Running a black box in the full build: `execute_subprompt` and its inner `execute_node`:
order and caching, output slots, node outputs, every failure, the arguments, kept and nested
runs, cycles and hostile objects (deep graphs are in test_depth.py)."""

import gc
import inspect

import pytest

from execution_graph import (
    DictSubclass, Hostile, ListSubclass, NodeMeta, TupleSubclass, document, hidden_of, hostile,
    SHARED_FAILURES, keep_execute_nodes, node, recording_graph, run_with,
)
from standin_host import GetOnly, NodeOutput

pytestmark = pytest.mark.full


@pytest.fixture
def graph(host):
    yield from recording_graph(host)


@pytest.fixture
def kept(runtime, monkeypatch):
    return keep_execute_nodes(runtime, monkeypatch)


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
    # The registry is read anew for every node run, and INPUT_TYPES() twice per run.
    assert graph.host.lookups == ["Echo"] * 4
    assert graph.declarations_read == ["Echo"] * 8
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
    assert [c for c, _ in graph.runs] == ["Gives", "Uses"]
    outputs = kept[0]("1")
    assert type(outputs) is tuple and kept[0]("1") is outputs


def test_an_unused_node_is_never_run_or_checked(graph, runtime):
    sub_prompt = {"1": node("Echo", name="a"), "bad": {"class_type": "NotRegistered", "inputs": [1]}}
    assert run_with(runtime, sub_prompt, [("1", 0)]) == ("a",)
    assert graph.host.lookups == ["Echo"]


def test_inputs_are_resolved_in_entry_order_each_before_the_next(graph, runtime, monkeypatch):
    seen = []
    original = runtime._normalize_input_value

    def normalize(expected_type, value):
        seen.append(("normalize", value))
        return original(expected_type, value)

    monkeypatch.setattr(runtime, "_normalize_input_value", staticmethod(normalize))
    sub_prompt = {
        "top": node("Echo", z=["b", 0], a="literal", m=["a", 0]),
        "a": node("Echo", name="a"),
        "b": node("Echo", name="b"),
    }
    assert run_with(runtime, sub_prompt, [("top", 0), ("top", 1), ("top", 2)]) == ("b", "literal", "a")
    assert graph.runs == [("Echo", {"name": "b"}), ("Echo", {"name": "a"}),
                          ("Echo", {"z": "b", "a": "literal", "m": "a"})]
    assert seen == [("normalize", "b"), ("normalize", "b"), ("normalize", "literal"),
                    ("normalize", "a"), ("normalize", "a")]


def test_a_node_entry_without_inputs_is_called_without_arguments(graph, runtime):
    graph.add("NoArguments", lambda: ("called",))
    assert run_with(runtime, {"1": {"class_type": "NoArguments"}}, [("1", 0)]) == ("called",)
    assert graph.runs == [("NoArguments", {})]


def test_inputs_are_normalised_for_the_declared_types(graph, runtime):
    class Tensor:
        shape = (1,)

    tensor = Tensor()
    declared = {"required": {"image": ("IMAGE",), "number": ("INT", {})}, "optional": {"anything": None}}
    graph.add("Typed", declared=declared)
    sub_prompt = {"1": node("Typed", image=[[tensor]], number=[5, 6, 7], anything=[[tensor]], other=[tensor])}
    assert run_with(runtime, sub_prompt, [("1", 0), ("1", 1), ("1", 2), ("1", 3)]) == (
        tensor, [5, 6, 7], tensor, tensor)


def test_the_static_methods_are_looked_up_at_each_call(graph, runtime, monkeypatch):
    seen = []

    def recording(name):
        original = getattr(runtime, name)

        def replacement(*args):
            seen.append(name)
            return original(*args)

        monkeypatch.setattr(runtime, name, staticmethod(replacement))

    for name in ("_resolve_external_inputs", "_validate_external_inputs", "_extract_expected_input_types",
                 "_resolve_value", "_normalize_input_value", "_unwrap_node_output", "_normalize_output_index"):
        recording(name)
    payload = document({"1": node("Echo", a=1)}, outputs=[("1", 0)])
    assert runtime.execute_subprompt(payload, {}, 1) == (1,)
    assert seen == ["_resolve_external_inputs", "_validate_external_inputs", "_extract_expected_input_types",
                    "_resolve_value", "_normalize_input_value", "_unwrap_node_output", "_unwrap_node_output",
                    "_normalize_output_index"]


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


def test_no_slots_still_resolves_and_validates_the_wired_values(graph, runtime):
    payload = document({"1": node("Echo")}, outputs=[("1", 0)],
                       inputs=[{"name": "x", "type": "INT", "target_node_id": "1", "target_input_name": "v"}])
    with pytest.raises(ValueError) as raised:
        runtime.execute_subprompt(payload, {}, 0)
    assert str(raised.value) == "黑盒输入校验失败:\nx 未连接或为空 -> 1.v [INT]"
    assert graph.runs == []


def test_faulty_wired_values_stop_the_run_before_any_node(graph, runtime):
    inputs = [
        {"name": "a", "type": "INT", "target_node_id": "1", "target_input_name": "x"},
        {"name": "b", "type": "STRING", "target_node_id": "1", "target_input_name": "y"},
    ]
    payload = document({"1": node("Echo", x={"$external_input": "a"})}, outputs=[("1", 0)], inputs=inputs)
    with pytest.raises(ValueError) as raised:
        runtime.execute_subprompt(payload, {"a": "text", "b": NodeOutput(value=3)}, 1)
    assert str(raised.value) == (
        "黑盒输入校验失败:\na 类型不匹配(期望 INT，实际 str) -> 1.x\nb 类型不匹配(期望 STRING，实际 int) -> 1.y")
    assert graph.host.lookups == []


def test_wired_values_reach_the_nodes_unwrapped(graph, runtime):
    wired = NodeOutput(value=NodeOutput(data=7))
    payload = document({"1": node("Echo", x={"$external_input": "w"}, y={"$external_input": "absent"})},
                       outputs=[("1", 0), ("1", 1)], inputs=["w", {"name": "absent", "required": False}])
    assert runtime.execute_subprompt(payload, {"w": wired, "unused": 1}, 2) == (7, None)


@pytest.mark.parametrize(
    "source, expected",
    [
        pytest.param(["3", "1"], "b", id="str index converted by int()"),
        pytest.param([3, 2.9], "c", id="float index truncated"),
        pytest.param([3, True], "b", id="true is 1"),
        pytest.param(["3", " 0 "], "a", id="int() strips spaces"),
        pytest.param(ListSubclass(["3", 0]), "a", id="list subclass"),
        pytest.param(["3", 10**30], "only", id="huge index under the single-output rule"),
    ],
)
def test_exposed_output_indices(graph, runtime, source, expected):
    graph.add("Three", lambda: ("a", "b", "c"))
    graph.add("One", lambda: ("only",))
    class_type = "One" if expected == "only" else "Three"
    payload = {"sub_prompt": {"3": node(class_type)}, "exposed_outputs": [{"source": source}]}
    assert runtime.execute_subprompt(payload, {}, 1) == (expected,)


def test_slots_hold_outputs_as_execute_node_unwrapped_them(graph, runtime):
    # Seven wrappers: execute_node takes six off; the slot is not unwrapped again.
    innermost = NodeOutput(value="seventh")
    value = innermost
    for _ in range(6):
        value = NodeOutput(value=value)
    graph.add("Deep", lambda: (value,))
    payload = document({"1": node("Deep")}, outputs=[("1", 0)])
    assert runtime.execute_subprompt(payload, {}, 1)[0] is innermost


# --- node outputs ------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "result, outputs",
    [
        pytest.param(("a", "b"), ("a", "b"), id="tuple"),
        pytest.param(["a", "b"], ("a", "b"), id="list"),
        pytest.param(TupleSubclass(("a",)), ("a",), id="tuple subclass"),
        pytest.param(ListSubclass(["a"]), ("a",), id="list subclass"),
        pytest.param([NodeOutput(value=1), NodeOutput(data=2), NodeOutput(item=3)], (1, 2, 3),
                     id="list of three wrappers"),
        pytest.param({"k": 1}, ({"k": 1},), id="dict is one output"),
        pytest.param(None, (None,), id="None is one output"),
        pytest.param(NodeOutput(value="v"), ("v",), id="a wrapper is one output, unwrapped"),
        pytest.param((), (), id="empty tuple"),
    ],
)
def test_node_outputs_are_unwrapped_into_an_exact_tuple(graph, runtime, kept, result, outputs):
    graph.add("Gives", lambda: result)
    graph.add("Uses", lambda x=None: (x,))
    payload = document({"1": node("Gives"), "2": node("Uses", x="")}, outputs=[("2", 0)])
    runtime.execute_subprompt(payload, {}, 1)
    got = kept[0]("1")
    assert got == outputs
    assert type(got) is tuple


def test_a_tuple_subclass_result_is_iterated_as_python_iterates_it(graph, runtime):
    class Reversed(tuple):
        def __iter__(self):
            return iter(("z", "y"))

    payload = document({"1": node("Returns", result=Reversed(("a", "b")))}, outputs=[("1", 0), ("1", 1)])
    assert runtime.execute_subprompt(payload, {}, 2) == ("z", "y")


def test_an_empty_result_has_no_output_to_read(graph, runtime):
    payload = document({"1": node("Returns", result=())}, outputs=[("1", 0)])
    with pytest.raises(ValueError) as raised:
        runtime.execute_subprompt(payload, {}, 1)
    assert str(raised.value) == "输出索引越界: [0]，实际输出数量 0"


# --- failures ------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "payload, error, message",
    SHARED_FAILURES + [
        pytest.param({"sub_prompt": {}, "exposed_outputs": [{"source": ["1", 0, 0]}]}, ValueError,
                     "黑盒输出映射格式错误: out_0.source", id="three-element source"),
        pytest.param({"sub_prompt": {}, "exposed_outputs": [{"source": ["1", 0]}, {}]}, ValueError,
                     "子图中找不到节点 1", id="first entry runs before the second is read"),
        pytest.param({"sub_prompt": {"1": node("Echo", a=1)}, "exposed_outputs": [{"source": ["1", 0]}, {}]},
                     ValueError, "黑盒输出映射格式错误: out_1.source", id="entry without source"),
        pytest.param({"sub_prompt": {}, "exposed_outputs": [{"source": ("1", 0)}]}, ValueError,
                     "黑盒输出映射格式错误: out_0.source", id="tuple source"),
        pytest.param({"sub_prompt": {}, "exposed_outputs": [{"source": "10"}]}, ValueError,
                     "黑盒输出映射格式错误: out_0.source", id="str source"),
        pytest.param({"sub_prompt": {}, "exposed_outputs": [{"source": ["", 0]}]}, ValueError,
                     "黑盒输出映射缺少节点ID: out_0.source", id="empty node id"),
        pytest.param({"sub_prompt": {}, "exposed_outputs": [{"source": [None, 0]}]}, ValueError,
                     "子图中找不到节点 None", id="None node id"),
        pytest.param(document({"1": node("Echo", a=1)}, outputs=[("1", -1)]), ValueError,
                     "黑盒输出映射越界: 1[-1]，实际输出数量 1", id="negative index"),
        pytest.param(document({"1": node("Echo", a=1, b=2)}, outputs=[("1", 2)]), ValueError,
                     "输出索引越界: [2]，实际输出数量 2", id="index past the end"),
        pytest.param(document({"1": node("Echo", x=["2", "0"]), "2": node("Echo")}, outputs=[("1", 0)]),
                     ValueError, "子图连线输出索引无效: 2[0]", id="link index str"),
        pytest.param(document({"1": node("Echo", x=["2", -1]), "2": node("Echo")}, outputs=[("1", 0)]),
                     ValueError, "子图连线输出索引不能为负数: 2[-1]", id="link index negative"),
        pytest.param(document({"1": node("Echo", x=["2", True]), "2": node("Echo", a=1)}, outputs=[("1", 0)]),
                     TypeError, "BlackBoxRuntime._normalize_output_index() argument 'out_index' must be int, not bool",
                     id="link index bool"),
        pytest.param(document({"1": node("Echo", x=["2", 3]), "2": node("Echo", a=1, b=2)}, outputs=[("1", 0)]),
                     ValueError, "输出索引越界: [3]，实际输出数量 2", id="link past the end"),
    ],
)
def test_failures(graph, runtime, payload, error, message):
    with pytest.raises(error) as raised:
        runtime.execute_subprompt(payload, {}, 2)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "index, cause",
    [
        ("x", ValueError),
        (None, TypeError),
        (float("inf"), OverflowError),
        (1j, TypeError),
    ],
)
def test_an_index_int_cannot_convert_is_chained_to_its_error(graph, runtime, index, cause):
    payload = {"sub_prompt": {"3": node("Echo", a=1)}, "exposed_outputs": [{"source": [3, index]}]}
    with pytest.raises(ValueError) as raised:
        runtime.execute_subprompt(payload, {}, 1)
    assert str(raised.value) == f"黑盒输出映射索引无效: 3[{index}]"
    assert type(raised.value.__cause__) is cause
    assert raised.value.__context__ is raised.value.__cause__
    assert raised.value.__suppress_context__ is True
    assert graph.runs == []


def test_only_an_exception_from_int_is_chained(graph, runtime):
    class Interrupting:
        def __int__(self):
            raise KeyboardInterrupt

    payload = {"sub_prompt": {"3": node("Echo", a=1)}, "exposed_outputs": [{"source": [3, Interrupting()]}]}
    with pytest.raises(KeyboardInterrupt):
        runtime.execute_subprompt(payload, {}, 1)


def test_a_negative_exposed_index_is_refused_after_its_node_ran(graph, runtime):
    payload = document({"3": node("Echo", a=1, b=2, c=3)}, outputs=[("3", -2)])
    with pytest.raises(ValueError) as raised:
        runtime.execute_subprompt(payload, {}, 1)
    assert str(raised.value) == "黑盒输出映射越界: 3[-2]，实际输出数量 3"
    assert len(graph.runs) == 1


def test_a_node_function_error_passes_unchanged_and_is_not_cached(graph, runtime, kept):
    attempts = []

    def flaky():
        attempts.append(1)
        if len(attempts) == 1:
            raise LookupError("first attempt")
        return ("ok",)

    graph.add("Flaky", flaky)
    payload = document({"1": node("Flaky"), "2": node("Echo", x=["1", 0])}, outputs=[("2", 0)])
    with pytest.raises(LookupError, match="first attempt"):
        runtime.execute_subprompt(payload, {}, 1)
    # Run again through the kept execute_node: neither a cached failure nor a cycle.
    assert kept[0]("2") == ("ok",)
    assert len(attempts) == 2


# --- arguments -----------------------------------------------------------------------------------

def test_arguments(graph, runtime):
    payload = document({"1": node("Echo", a=1)}, outputs=[("1", 0)])
    assert runtime.execute_subprompt(payload, {}, 1) == (1,)
    assert runtime.execute_subprompt(payload=payload, kwargs={}, max_exposed_io=1, hidden_context={}) == (1,)
    assert runtime.execute_subprompt.__defaults__ == (None,)
    for args, message in [
        ((payload, {}, True), "argument 'max_exposed_io' must be int, not bool"),
        ((payload, {}, 1.0), "argument 'max_exposed_io' must be int, not float"),
        ((payload, {}, 1, DictSubclass()), "argument 'hidden_context' must be dict or None, not DictSubclass"),
        ((DictSubclass(payload), {}, 1), "argument 'payload' must be dict, not DictSubclass"),
    ]:
        with pytest.raises(TypeError) as raised:
            runtime.execute_subprompt(*args)
        assert str(raised.value) == f"BlackBoxRuntime.execute_subprompt() {message}"
    assert graph.runs == [("Echo", {"a": 1})] * 2


@pytest.mark.parametrize("slots", [-1, -10**30])
def test_a_negative_slot_count_is_refused_before_nodes_is_imported(graph, runtime, slots):
    graph.host.make_absent()
    with pytest.raises(ValueError) as raised:
        runtime.execute_subprompt(document({}), {}, slots)
    assert str(raised.value) == f"黑盒输出数量不能为负数: {slots}"
    with pytest.raises(TypeError, match="argument 'payload' must be dict, not list"):
        runtime.execute_subprompt([], {}, slots)


def test_a_huge_slot_count_fails_cleanly(graph, runtime):
    with pytest.raises((MemoryError, OverflowError)):
        runtime.execute_subprompt(document({}), {}, 10**30)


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
    with pytest.raises(TypeError, match="argument 'node_id' must be str, not Text"):
        runtime.execute_subprompt(payload, {}, 1)


def test_a_kept_execute_node_works_after_its_run(graph, runtime, kept):
    sub_prompt = {
        "1": node("Echo", name="one", wired={"$external_input": "w"}),
        "2": node("Echo", name="two", x=["1", 0]),
        "3": node("Echo", name="three", x=["1", 1], y=["2", 0]),
    }
    payload = document(sub_prompt, outputs=[("2", 0)], inputs=["w"])
    context = {"unique_id": 7}
    assert runtime.execute_subprompt(payload, {"w": "wired value"}, 1, context) == ("two",)
    execute_node = kept[0]
    del payload, sub_prompt, context
    gc.collect()
    assert graph.names_run() == ["one", "two"]
    first = execute_node("1")
    assert first == ("one", "wired value")
    assert execute_node("1") is first  # from the call's cache: node 1 does not run again
    assert execute_node("3") == ("three", "wired value", "two")  # a node the run never reached
    assert graph.names_run() == ["one", "two", "three"]
    assert hidden_of(graph, 2)["unique_id"] == "7.3"


def test_each_call_makes_its_own_execute_node(graph, runtime, kept):
    payload = document({"1": node("Echo", x="")}, outputs=[("1", 0)])
    runtime.execute_subprompt(payload, {}, 1)
    runtime.execute_subprompt(payload, {}, 1)
    assert kept[0] is not kept[1]


def test_a_node_function_may_run_a_black_box_itself(quorvel, graph, runtime):
    inner = document({"1": node("Nested", x={"$external_input": "x"})}, outputs=[("1", 0)], inputs=["x"])
    hidden_after_inner_run = []

    def nested(x, payload=None):
        if payload is None:
            return (x,)
        # The inner run uses this same class: its `hidden` is the inner node's for that call,
        # and this node's own again afterwards.
        result = quorvel.BlackBoxRuntime.execute_subprompt(payload, {"x": x * 10}, 1, {"unique_id": "in"})
        hidden_after_inner_run.append(vars(cls.hidden)["unique_id"])
        return result

    cls = graph.add("Nested", nested)
    sub_prompt = {"1": node("Echo", v=4), "2": node("Nested", x=["1", 0], payload=inner)}
    assert run_with(runtime, sub_prompt, [("2", 0), ("1", 0)], hidden_context={"unique_id": "out"}) == (40, 4)
    assert [vars(h)["unique_id"] for h in graph.hidden_seen] == ["out.1", "out.2", "in.1"]
    assert hidden_after_inner_run == ["out.2"]
    assert "hidden" not in vars(cls)


def test_a_node_function_may_build_an_expansion_plan(quorvel, graph, runtime):
    inner = document({"1": node("Echo", x={"$external_input": "x"})}, outputs=[("1", 0)], inputs=["x"])

    def expands(x, payload):
        return (quorvel.BlackBoxRuntime.build_expand_plan(payload, {"x": x}, 1),)

    graph.add("Expands", expands)
    sub_prompt = {"1": node("Echo", v=4), "2": node("Expands", x=["1", 0], payload=inner)}
    plan = run_with(runtime, sub_prompt, [("2", 0)])[0]
    assert set(plan) == {"result", "expand"}
    assert [entry["class_type"] for entry in plan["expand"].values()] == ["Echo"]
    # The host runs the plan it was handed as it runs any expansion.
    assert graph.host.run_expansion(plan)[0] == (4,)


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
    assert str(raised.value) == f"子图存在循环连线: {reached_again}"
    assert graph.runs == []
    assert NodeMeta.events == []  # no hidden attribute is left behind: none was set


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
    "make_payload, context",
    [
        pytest.param(lambda: document({"1": node("Returns", result=hostile("__class__"))}, outputs=[("1", 0)]),
                     None, id="node result whose __class__ raises"),
        pytest.param(lambda: document({"1": node("Returns", result=hostile("__iter__", base=list))},
                                      outputs=[("1", 0)]), None, id="list result whose __iter__ raises"),
        pytest.param(lambda: {"sub_prompt": {}, "exposed_outputs": [{"source": hostile("__len__", base=list)}]},
                     None, id="source whose __len__ raises"),
        pytest.param(lambda: {"sub_prompt": {}, "exposed_outputs": [{"source": [hostile("__str__"), 0]}]},
                     None, id="node id whose __str__ raises"),
        pytest.param(lambda: {"sub_prompt": {}, "exposed_outputs": [{"source": ["1", hostile("__int__", "__str__")]}]},
                     None, id="index whose __int__ and __str__ raise"),
        pytest.param(lambda: {"sub_prompt": {"1": hostile("get")}, "exposed_outputs": [{"source": ["1", 0]}]},
                     None, id="node entry whose get raises"),
        pytest.param(lambda: document({"1": node("Echo", x=hostile("__class__"))}, outputs=[("1", 0)]),
                     None, id="input value whose __class__ raises"),
        pytest.param(lambda: document({"1": node("Echo")}, outputs=[("1", 0)]),
                     {"unique_id": hostile("__bool__")}, id="unique id whose truth raises"),
        pytest.param(lambda: document({"1": node("Echo")}, outputs=[("1", 0)]),
                     {"unique_id": hostile("__str__")}, id="unique id whose str raises"),
        pytest.param(lambda: {"sub_prompt": {}, "exposed_inputs": [{"name": hostile("__hash__", base=str)}]},
                     None, id="exposed input name whose __hash__ raises"),
    ],
)
def test_hostile_objects_raise_their_own_errors(graph, runtime, make_payload, context):
    with pytest.raises(Hostile):
        runtime.execute_subprompt(make_payload(), {"x": 1}, 1, context)
    assert not any("hidden" in vars(cls) for cls in graph.classes)


@pytest.mark.parametrize(
    "section",
    [
        pytest.param(lambda: {"k": hostile("__str__")}, id="hidden type whose __str__ raises"),
        pytest.param(lambda: {hostile("__str__"): "UNIQUE_ID"}, id="hidden key whose __str__ raises"),
    ],
)
def test_a_hostile_hidden_section(graph, runtime, section):
    section = section()
    graph.add("Hidden", declared=lambda: {"hidden": section})
    with pytest.raises(Hostile):
        run_with(runtime, {"1": node("Hidden")}, [("1", 0)])
    assert graph.runs == []
