"""The expansion plan: the sub-prompt rebuilt through the host's graph builder (the calls it
makes, in order), inputs wired as wired values, output references and literals, the
exposed outputs as result slots, and every fault with its message and chaining."""

import pytest

from standin_host import GetOnly, NodeOutput

pytestmark = pytest.mark.full

HUGE = 10**30


ABSENT = object()


def node_type(outputs=ABSENT, name="Node"):
    """A node class declaring `outputs` as RETURN_TYPES (no RETURN_TYPES when ABSENT)."""
    namespace = {} if outputs is ABSENT else {"RETURN_TYPES": outputs}
    return type(name, (), namespace)


@pytest.fixture
def graph(host):
    """The stand-in host with classes "One" (one output), "Two" (two outputs) and "Three"."""
    host.register("One", node_type(("INT",)))
    host.register("Two", node_type(("INT", "STRING")))
    host.register("Three", node_type(["A", "B", "C"]))
    return host.graph


def node(class_type="One", **inputs):
    return {"class_type": class_type, "inputs": inputs}


def chained_to(error, cause_type):
    """`error` was raised `from` an exception of `cause_type`."""
    cause = error.__cause__
    return isinstance(cause, cause_type) and error.__context__ is cause and error.__suppress_context__


# --- the builder's calls -----------------------------------------------------------------------


def test_two_node_graph_calls_in_order(runtime, host, graph):
    payload = {
        "sub_prompt": {"1": node("Two", x=5), "2": node("One", a=["1", 1], b="text")},
        "exposed_outputs": [{"source": ["2", 0]}, {"source": ["1", 0]}],
    }
    plan = runtime.build_expand_plan(payload, {}, 3, "bb7")

    assert graph.calls == [
        ("GraphBuilder", "g1."),
        ("node", "Two", "1"),
        ("set_override_display_id", "g1.1", "bb7"),
        ("node", "One", "2"),
        ("set_override_display_id", "g1.2", "bb7"),
        ("set_input", "g1.1", "x", 5),
        ("out", "g1.1", 1),
        ("set_input", "g1.2", "a", ["g1.1", 1]),
        ("set_input", "g1.2", "b", "text"),
        ("out", "g1.2", 0),
        ("out", "g1.1", 0),
        ("finalize", "g1."),
    ]
    # The registry is asked once per node, in the node pass only.
    assert host.lookups == ["Two", "One"]
    assert list(plan) == ["result", "expand"]
    assert type(plan["result"]) is tuple
    assert plan["result"] == (["g1.2", 0], ["g1.1", 0], None)
    assert plan["expand"] is graph.builders[0].finalized
    assert plan["expand"] == {
        "g1.1": {"class_type": "Two", "inputs": {"x": 5}, "override_display_id": "bb7"},
        "g1.2": {"class_type": "One", "inputs": {"a": ["g1.1", 1], "b": "text"}, "override_display_id": "bb7"},
    }


@pytest.mark.parametrize("call", ["default", "empty"])
def test_no_display_id_sets_none(runtime, graph, call):
    payload = {"sub_prompt": {"1": node(), "2": node()}}
    plan = (
        runtime.build_expand_plan(payload, {}, 1)
        if call == "default"
        else runtime.build_expand_plan(payload, {}, 1, display_id="")
    )
    assert graph.calls_of("set_override_display_id") == []
    assert all("override_display_id" not in entry for entry in plan["expand"].values())


def test_display_id_set_right_after_each_node_before_any_input(runtime, graph):
    payload = {"sub_prompt": {"a": node(x=["b", 0]), "b": node(y=1)}}
    runtime.build_expand_plan(payload, {}, 0, " ")
    kinds = [c[:2] for c in graph.calls]
    assert kinds[:5] == [
        ("GraphBuilder", "g1."),
        ("node", "One"),
        ("set_override_display_id", "g1.a"),
        ("node", "One"),
        ("set_override_display_id", "g1.b"),
    ]
    assert graph.calls_of("set_override_display_id") == [
        ("set_override_display_id", "g1.a", " "),
        ("set_override_display_id", "g1.b", " "),
    ]


def test_node_ids_are_the_sub_prompt_keys_as_text(runtime, graph):
    # Keys that are not text (possible in a document built in Python) are passed as str().
    payload = {"sub_prompt": {1: node(), "2": node(a=[1, 0], b=["1", 0])}, "exposed_outputs": [{"source": [2, 0]}]}
    plan = runtime.build_expand_plan(payload, {}, 1)
    assert graph.calls_of("node") == [("node", "One", "1"), ("node", "One", "2")]
    assert plan["expand"]["g1.2"]["inputs"] == {"a": ["g1.1", 0], "b": ["g1.1", 0]}
    assert plan["result"] == (["g1.2", 0],)


def test_class_type_is_passed_as_text(runtime, host, graph):
    host.register("5", node_type(("INT",)))
    host.register("", node_type(("INT",)))
    payload = {"sub_prompt": {"a": {"class_type": 5}, "b": {}}}
    plan = runtime.build_expand_plan(payload, {}, 0)
    assert host.lookups == ["5", ""]
    assert graph.calls_of("node") == [("node", "5", "a"), ("node", "", "b")]
    assert plan["expand"] == {"g1.a": {"class_type": "5", "inputs": {}}, "g1.b": {"class_type": "", "inputs": {}}}


def test_empty_payload_gives_empty_slots_and_an_empty_graph(runtime, graph):
    plan = runtime.build_expand_plan({}, {"extra": 1}, 3)
    assert plan == {"result": (None, None, None), "expand": {}}
    assert graph.calls == [("GraphBuilder", "g1."), ("finalize", "g1.")]


def test_cyclic_sub_prompt_is_handed_to_the_host_unchecked(runtime, graph):
    payload = {"sub_prompt": {"1": node(a=["2", 0]), "2": node(a=["1", 0])}, "exposed_outputs": [{"source": ["1", 0]}]}
    plan = runtime.build_expand_plan(payload, {}, 1)
    assert plan["expand"] == {
        "g1.1": {"class_type": "One", "inputs": {"a": ["g1.2", 0]}},
        "g1.2": {"class_type": "One", "inputs": {"a": ["g1.1", 0]}},
    }


def test_link_to_a_later_node(runtime, graph):
    payload = {"sub_prompt": {"1": node(a=["3", 0]), "2": node(), "3": node()}}
    plan = runtime.build_expand_plan(payload, {}, 0)
    assert plan["expand"]["g1.1"]["inputs"] == {"a": ["g1.3", 0]}


def test_inputs_wired_in_entry_order_with_keys_as_stored(runtime, graph):
    payload = {"sub_prompt": {"1": {"class_type": "One", "inputs": {"z": 1, 7: 2, "a": 3}}}}
    runtime.build_expand_plan(payload, {}, 0)
    assert graph.calls_of("set_input") == [
        ("set_input", "g1.1", "z", 1),
        ("set_input", "g1.1", 7, 2),
        ("set_input", "g1.1", "a", 3),
    ]


def test_node_entries_and_inputs_may_be_any_object_with_get(runtime, host, graph):
    host.register("", node_type())
    payload = {"sub_prompt": {"1": GetOnly(class_type="One", inputs={"x": 1}), "2": GetOnly()}}
    plan = runtime.build_expand_plan(payload, {}, 0)
    assert plan["expand"] == {
        "g1.1": {"class_type": "One", "inputs": {"x": 1}},
        "g1.2": {"class_type": "", "inputs": {}},
    }
    # class_type in the node pass, inputs in the input pass.
    assert payload["sub_prompt"]["1"].asked == ["class_type", "inputs"]


# --- literals and markers ----------------------------------------------------------------------


class ListOfTwo(list):
    pass


class MarkerDict(dict):
    pass


LITERALS = [
    ("tuple of two", ("1", 0)),
    ("list of three", ["1", 0, 1]),
    ("list of one", ["1"]),
    ("empty list", []),
    ("dict without marker", {"name": "a", "source": ["1", 0]}),
    ("number", 3.5),
    ("text naming a node", "1"),
    ("None", None),
]


@pytest.mark.parametrize("value", [c[1] for c in LITERALS], ids=[c[0] for c in LITERALS])
def test_literals_are_passed_unchanged(runtime, graph, value):
    payload = {"sub_prompt": {"1": node(v=value)}}
    runtime.build_expand_plan(payload, {}, 0)
    (call,) = graph.calls_of("set_input")
    assert call[:3] == ("set_input", "g1.1", "v")
    assert call[3] is value
    assert graph.calls_of("out") == []


def test_list_subclass_of_two_is_a_link_and_dict_subclass_a_marker(runtime, graph):
    payload = {
        "exposed_inputs": [{"name": "w", "type": "INT"}],
        "sub_prompt": {"1": node(a=ListOfTwo(["1", 0]), b=MarkerDict({"$external_input": "w"}))},
    }
    plan = runtime.build_expand_plan(payload, {"w": 4}, 0)
    assert plan["expand"]["g1.1"]["inputs"] == {"a": ["g1.1", 0], "b": 4}


def test_markers_take_the_wired_values(runtime, graph):
    wired = object()
    payload = {
        "exposed_inputs": [
            {"name": "img", "type": "IMAGE"},
            {"name": "n", "type": "INT"},
            {"name": "opt", "required": False},
        ],
        "sub_prompt": {
            "1": node(
                a={"$external_input": "img", "other": "ignored"},
                b={"$external_input": "n"},
                c={"$external_input": "opt"},
                d={"$external_input": "never declared"},
            )
        },
    }
    plan = runtime.build_expand_plan(payload, {"img": wired, "n": NodeOutput(value=3), "unused": 1}, 0)
    assert graph.calls_of("set_input") == [
        ("set_input", "g1.1", "a", wired),
        ("set_input", "g1.1", "b", 3),  # unwrapped when the map was made
        ("set_input", "g1.1", "c", None),
        ("set_input", "g1.1", "d", None),
    ]
    assert graph.calls_of("set_input")[0][3] is wired
    # set_input(name, None) leaves the input unset in the graph.
    assert plan["expand"]["g1.1"]["inputs"] == {"a": wired, "b": 3}


def test_marker_naming_an_unhashable_value_raises_type_error(runtime, graph):
    payload = {"sub_prompt": {"1": node(a={"$external_input": ["x"]})}}
    with pytest.raises(TypeError, match="unhashable"):
        runtime.build_expand_plan(payload, {}, 0)
    assert graph.calls_of("finalize") == []


def test_exposed_inputs_are_not_limited_by_the_slot_count(runtime, graph):
    names = [f"in{i}" for i in range(5)]
    payload = {
        "exposed_inputs": [{"name": n} for n in names],
        "sub_prompt": {"1": node(**{n: {"$external_input": n} for n in names})},
    }
    plan = runtime.build_expand_plan(payload, {n: i for i, n in enumerate(names)}, 0)
    assert plan["expand"]["g1.1"]["inputs"] == {n: i for i, n in enumerate(names)}


# --- link and output indices -------------------------------------------------------------------


class Index:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value

    def __str__(self):
        return "Index"


CONVERTED_INDICES = [
    ("text", "1", 1),
    ("text with spaces", " 1 ", 1),
    ("float", 1.0, 1),
    ("float truncated", 1.9, 1),
    ("true", True, 1),
    ("false", False, 0),
    ("object with __int__", Index(1), 1),
    ("int subclass", type("IntSub", (int,), {})(1), 1),
]


@pytest.mark.parametrize("raw, expected", [c[1:] for c in CONVERTED_INDICES], ids=[c[0] for c in CONVERTED_INDICES])
def test_indices_are_converted_with_int(runtime, graph, raw, expected):
    payload = {"sub_prompt": {"1": node("Two"), "2": node(a=["1", raw])}, "exposed_outputs": [{"source": ["1", raw]}]}
    plan = runtime.build_expand_plan(payload, {}, 1)
    assert graph.calls_of("out") == [("out", "g1.1", expected), ("out", "g1.1", expected)]
    assert plan["result"] == (["g1.1", expected],)


DECLARED_COUNTS = [
    # (RETURN_TYPES or absent, index, expected out() index or the error text)
    ("absent", ABSENT, 5, 0),
    ("empty tuple", (), 3, 0),
    ("None", None, 1, 0),
    ("false object", 0, 1, 0),
    ("one output, index 0", ("INT",), 0, 0),
    ("one output, index past the end", ("INT",), 3, 0),
    ("one output, huge index", ("INT",), HUGE, 0),
    ("two outputs, index 1", ("INT", "INT"), 1, 1),
    ("two outputs, index past the end", ("INT", "INT"), 3, "输出索引越界: [3]，声明输出数量 2"),
    ("two outputs, huge index", ["A", "B"], HUGE, f"输出索引越界: [{HUGE}]，声明输出数量 2"),
    ("a list of three", ["A", "B", "C"], 2, 2),
    ("a text counts its characters", "AB", 1, 1),
]


@pytest.mark.parametrize(
    "return_types, index, expected", [c[1:] for c in DECLARED_COUNTS], ids=[c[0] for c in DECLARED_COUNTS]
)
@pytest.mark.parametrize("where", ["link", "exposed output"])
def test_indices_against_the_declared_count(runtime, host, graph, return_types, index, expected, where):
    host.register("X", node_type(return_types))
    sub_prompt = {"1": node("X"), "2": node()}
    exposed = []
    if where == "link":
        sub_prompt["2"]["inputs"]["a"] = ["1", index]
    else:
        exposed = [{"source": ["1", index]}]
    payload = {"sub_prompt": sub_prompt, "exposed_outputs": exposed}
    if isinstance(expected, str):
        with pytest.raises(ValueError) as caught:
            runtime.build_expand_plan(payload, {}, 1)
        assert str(caught.value) == expected
        assert graph.calls_of("out", "finalize") == []
    else:
        runtime.build_expand_plan(payload, {}, 1)
        assert graph.calls_of("out") == [("out", "g1.1", expected)]


def test_return_types_without_length_raises_type_error(runtime, host, graph):
    host.register("X", node_type(5))
    with pytest.raises(TypeError, match="has no len"):
        runtime.build_expand_plan({"sub_prompt": {"1": node("X")}}, {}, 0)
    assert graph.calls_of("node") == []


def test_return_types_lookup_error_other_than_attribute_error_propagates(runtime, host, graph):
    class Meta(type):
        @property
        def RETURN_TYPES(cls):
            raise RuntimeError("declaration unreadable")

    host.register("X", Meta("X", (), {}))
    with pytest.raises(RuntimeError, match="declaration unreadable"):
        runtime.build_expand_plan({"sub_prompt": {"1": node("X")}}, {}, 0)


def test_return_types_attribute_error_counts_as_absent(runtime, host, graph):
    class Meta(type):
        @property
        def RETURN_TYPES(cls):
            raise AttributeError("none declared")

    host.register("X", Meta("X", (), {}))
    payload = {"sub_prompt": {"1": node("X")}, "exposed_outputs": [{"source": ["1", 4]}]}
    assert runtime.build_expand_plan(payload, {}, 1)["result"] == (["g1.1", 0],)


# --- faults ------------------------------------------------------------------------------------


class Unconvertible:
    def __int__(self):
        raise ArithmeticError("no int")

    def __str__(self):
        return "U"


LINK_FAULTS = [
    # (inputs value, error type, message, type of the cause or None)
    ("unknown node", ["9", 0], ValueError, "子图中找不到节点 9", None),
    ("unknown node checked before the index", ["9", "x"], ValueError, "子图中找不到节点 9", None),
    ("unknown node, a float id", [1.0, 0], ValueError, "子图中找不到节点 1.0", None),
    ("index text", ["1", "x"], ValueError, "子图连线输出索引无效: 1[x]", ValueError),
    ("index None", ["1", None], ValueError, "子图连线输出索引无效: 1[None]", TypeError),
    ("index list", ["1", [0]], ValueError, "子图连线输出索引无效: 1[[0]]", TypeError),
    ("index infinite", ["1", float("inf")], ValueError, "子图连线输出索引无效: 1[inf]", OverflowError),
    ("index object refusing", ["1", Unconvertible()], ValueError, "子图连线输出索引无效: 1[U]", ArithmeticError),
    ("negative index", ["1", -1], ValueError, "子图连线输出索引不能为负数: 1[-1]", None),
    ("negative index shown converted", ["1", "-2"], ValueError, "子图连线输出索引不能为负数: 1[-2]", None),
    ("negative float shown truncated", ["1", -1.5], ValueError, "子图连线输出索引不能为负数: 1[-1]", None),
    ("huge negative", ["1", -HUGE], ValueError, f"子图连线输出索引不能为负数: 1[{-HUGE}]", None),
]


@pytest.mark.parametrize("value, error, message, cause", [c[1:] for c in LINK_FAULTS], ids=[c[0] for c in LINK_FAULTS])
def test_link_faults(runtime, graph, value, error, message, cause):
    payload = {"sub_prompt": {"1": node("Two"), "2": node(ok=1, bad=value)}}
    with pytest.raises(error) as caught:
        runtime.build_expand_plan(payload, {}, 0)
    assert type(caught.value) is error and str(caught.value) == message
    if cause is None:
        assert caught.value.__cause__ is None
    else:
        assert chained_to(caught.value, cause)
    # Inputs before the bad one were wired; nothing after it, and no graph was finalised.
    assert graph.calls_of("set_input") == [("set_input", "g1.2", "ok", 1)]
    assert graph.calls_of("out", "finalize") == []


OUTPUT_FAULTS = [
    # (the second exposed-output entry, message, type of the cause or None)
    ("no source", {}, "黑盒输出映射格式错误: out_1.source", None),
    ("source None", {"source": None}, "黑盒输出映射格式错误: out_1.source", None),
    ("source a tuple", {"source": ("1", 0)}, "黑盒输出映射格式错误: out_1.source", None),
    ("source of one", {"source": ["1"]}, "黑盒输出映射格式错误: out_1.source", None),
    ("source of three", {"source": ["1", 0, 0]}, "黑盒输出映射格式错误: out_1.source", None),
    ("empty node id", {"source": ["", 0]}, "黑盒输出映射缺少节点ID: out_1.source", None),
    ("unknown node id", {"source": ["9", 0]}, "黑盒输出映射缺少节点ID: out_1.source", None),
    ("null node id", {"source": [None, 0]}, "黑盒输出映射缺少节点ID: out_1.source", None),
    ("unknown node before the index", {"source": ["9", "x"]}, "黑盒输出映射缺少节点ID: out_1.source", None),
    ("index text", {"source": ["1", "x"]}, "黑盒输出映射索引无效: 1[x]", ValueError),
    ("index None", {"source": [1, None]}, "黑盒输出映射索引无效: 1[None]", TypeError),
    ("index nan", {"source": ["1", float("nan")]}, "黑盒输出映射索引无效: 1[nan]", ValueError),
    ("index object refusing", {"source": ["1", Unconvertible()]}, "黑盒输出映射索引无效: 1[U]", ArithmeticError),
    ("negative index", {"source": ["1", -1]}, "黑盒输出映射越界: 1[-1]，声明输出数量 2", None),
    ("negative text index", {"source": ["1", "-3"]}, "黑盒输出映射越界: 1[-3]，声明输出数量 2", None),
    ("index past the declared count", {"source": ["1", 2]}, "输出索引越界: [2]，声明输出数量 2", None),
]


@pytest.mark.parametrize("entry, message, cause", [c[1:] for c in OUTPUT_FAULTS], ids=[c[0] for c in OUTPUT_FAULTS])
def test_exposed_output_faults(runtime, graph, entry, message, cause):
    payload = {"sub_prompt": {"1": node("Two")}, "exposed_outputs": [{"source": ["1", 1]}, entry]}
    with pytest.raises(ValueError) as caught:
        runtime.build_expand_plan(payload, {}, 2)
    assert type(caught.value) is ValueError and str(caught.value) == message
    if cause is None:
        assert caught.value.__cause__ is None
    else:
        assert chained_to(caught.value, cause)
    assert graph.calls_of("out") == [("out", "g1.1", 1)]
    assert graph.calls_of("finalize") == []


def test_negative_output_index_shows_the_declared_count_of_a_class_without_outputs(runtime, host, graph):
    host.register("Bare", node_type())
    payload = {"sub_prompt": {"1": node("Bare")}, "exposed_outputs": [{"source": ["1", -1]}]}
    with pytest.raises(ValueError, match=r"^黑盒输出映射越界: 1\[-1\]，声明输出数量 1$"):
        runtime.build_expand_plan(payload, {}, 1)


def test_failing_str_of_a_refused_index_carries_the_conversion_error(runtime, graph):
    class Hostile:
        def __int__(self):
            raise ValueError("no int")

        def __str__(self):
            raise RuntimeError("no text either")

    for payload in (
        {"sub_prompt": {"1": node(a=["1", Hostile()])}},
        {"sub_prompt": {"1": node()}, "exposed_outputs": [{"source": ["1", Hostile()]}]},
    ):
        with pytest.raises(RuntimeError, match="no text either") as caught:
            runtime.build_expand_plan(payload, {}, 1)
        # As in an except block: the conversion's error is the context, not a cause.
        assert isinstance(caught.value.__context__, ValueError) and caught.value.__cause__ is None


class Interrupt(BaseException):
    pass


def test_index_conversion_guard_catches_exception_only(runtime, graph):
    class Stop:
        def __int__(self):
            raise Interrupt("stop")

    for payload in (
        {"sub_prompt": {"1": node(a=["1", Stop()])}},
        {"sub_prompt": {"1": node()}, "exposed_outputs": [{"source": ["1", Stop()]}]},
    ):
        with pytest.raises(Interrupt):
            runtime.build_expand_plan(payload, {}, 1)


def test_unknown_class_type_raises_after_the_builder_exists(runtime, graph):
    payload = {"sub_prompt": {"1": node(), "2": node("Nope"), "3": node("Also unknown")}}
    with pytest.raises(ValueError) as caught:
        runtime.build_expand_plan(payload, {}, 0)
    assert str(caught.value) == "未找到节点类型 Nope"
    assert graph.calls == [("GraphBuilder", "g1."), ("node", "One", "1")]


def test_absent_class_type_looks_up_the_empty_text(runtime, host, graph):
    with pytest.raises(ValueError) as caught:
        runtime.build_expand_plan({"sub_prompt": {"1": {"inputs": {}}}}, {}, 0)
    assert str(caught.value) == "未找到节点类型 "
    assert host.lookups == [""]


SECTION_FAULTS = [
    # (payload, error type, message pattern, builder made before the fault)
    ("sub_prompt a list", {"sub_prompt": []}, TypeError, "dict", False),
    ("sub_prompt a dict subclass", {"sub_prompt": MarkerDict()}, TypeError, "dict", False),
    ("sub_prompt None", {"sub_prompt": None}, AttributeError, "items", True),
    ("inputs a list", {"sub_prompt": {"1": {"class_type": "One", "inputs": []}}}, TypeError, "dict", True),
    (
        "inputs a dict subclass",
        {"sub_prompt": {"1": {"class_type": "One", "inputs": MarkerDict()}}},
        TypeError,
        "dict",
        True,
    ),
    ("inputs None", {"sub_prompt": {"1": {"class_type": "One", "inputs": None}}}, AttributeError, "items", True),
    ("node entry without get", {"sub_prompt": {"1": 5}}, AttributeError, "get", True),
    ("exposed_outputs a tuple", {"exposed_outputs": ()}, TypeError, "list", True),
    ("exposed_outputs a list subclass", {"exposed_outputs": ListOfTwo()}, TypeError, "list", True),
    ("exposed_outputs None", {"exposed_outputs": None}, TypeError, "not subscriptable", True),
    ("exposed-output entry without get", {"exposed_outputs": [5]}, AttributeError, "get", True),
]


@pytest.mark.parametrize(
    "payload, error, pattern, builder_made", [c[1:] for c in SECTION_FAULTS], ids=[c[0] for c in SECTION_FAULTS]
)
def test_section_faults(runtime, graph, payload, error, pattern, builder_made):
    with pytest.raises(error, match=pattern):
        runtime.build_expand_plan(payload, {}, 1)
    assert graph.calls_of("GraphBuilder") == ([("GraphBuilder", "g1.")] if builder_made else [])
    assert graph.calls_of("finalize") == []


def test_sub_prompt_type_checked_before_the_external_inputs_are_resolved(runtime, graph):
    entry = GetOnly(name="a")
    with pytest.raises(TypeError):
        runtime.build_expand_plan({"sub_prompt": [], "exposed_inputs": [entry]}, {"a": 1}, 0)
    assert entry.asked == []


def test_failed_validation_raises_before_any_builder_exists(runtime, graph):
    payload = {
        "exposed_inputs": [
            {"name": "a", "type": "INT", "target_node_id": "1", "target_input_name": "x"},
            {"name": "b", "type": "STRING", "target_node_id": "1", "target_input_name": "y"},
        ],
        "sub_prompt": {"1": node("Nope")},
    }
    with pytest.raises(ValueError) as caught:
        runtime.build_expand_plan(payload, {"b": 3}, 1)
    assert str(caught.value) == (
        "黑盒输入校验失败:\na 未连接或为空 -> 1.x [INT]\nb 类型不匹配(期望 STRING，实际 int) -> 1.y"
    )
    assert graph.calls == []


def test_static_methods_are_looked_up_through_the_class_at_the_call(runtime, graph, monkeypatch):
    seen = []
    resolve, validate = runtime._resolve_external_inputs, runtime._validate_external_inputs

    def fake_resolve(payload, kwargs):
        seen.append("resolve")
        return {**resolve(payload, kwargs), "extra": "from resolve"}

    def fake_validate(payload, external_inputs):
        seen.append(("validate", dict(external_inputs)))
        return validate(payload, external_inputs)

    def fake_declared(out_index, declared_count):
        seen.append(("declared", out_index, declared_count))
        return 7

    monkeypatch.setattr(runtime, "_resolve_external_inputs", staticmethod(fake_resolve))
    monkeypatch.setattr(runtime, "_validate_external_inputs", staticmethod(fake_validate))
    monkeypatch.setattr(runtime, "_normalize_declared_output_index", staticmethod(fake_declared))
    payload = {
        "exposed_inputs": [{"name": "a"}],
        "sub_prompt": {"1": node("Three", e={"$external_input": "extra"}), "2": node(l=["1", 2])},
        "exposed_outputs": [{"source": ["1", "1"]}],
    }
    plan = runtime.build_expand_plan(payload, {"a": 1}, 1)
    assert seen == [
        "resolve",
        ("validate", {"a": 1, "extra": "from resolve"}),
        ("declared", 2, 3),
        ("declared", 1, 3),
    ]
    assert plan["expand"]["g1.1"]["inputs"] == {"e": "from resolve"}
    assert plan["expand"]["g1.2"]["inputs"] == {"l": ["g1.1", 7]}
    assert plan["result"] == (["g1.1", 7],)


def test_host_errors_pass_through_unchanged(runtime, graph, monkeypatch):
    boom = LookupError("builder refused")

    def refuse(self, name, value):
        raise boom

    from standin_host import graph_utils

    monkeypatch.setattr(graph_utils.NodeHandle, "set_input", refuse)
    with pytest.raises(LookupError) as caught:
        runtime.build_expand_plan({"sub_prompt": {"1": node(a=1)}}, {}, 0)
    assert caught.value is boom


# --- slots ----------------------------------------------------------------------------------


def test_slot_count_zero_reads_no_exposed_output(runtime, graph):
    entry = GetOnly(source="malformed")
    payload = {"sub_prompt": {"1": node()}, "exposed_outputs": [entry]}
    assert runtime.build_expand_plan(payload, {}, 0)["result"] == ()
    assert entry.asked == []


def test_slot_count_two_uses_the_first_two_entries_only(runtime, graph):
    third = GetOnly(source="malformed")
    payload = {
        "sub_prompt": {"1": node("Two")},
        "exposed_outputs": [{"source": ["1", 1]}, {"source": ["1", 0]}, third],
    }
    assert runtime.build_expand_plan(payload, {}, 2)["result"] == (["g1.1", 1], ["g1.1", 0])
    assert third.asked == []


def test_slots_without_an_entry_hold_none(runtime, graph):
    payload = {"sub_prompt": {"1": node("Two")}, "exposed_outputs": [{"source": ["1", 1]}]}
    assert runtime.build_expand_plan(payload, {}, 2)["result"] == (["g1.1", 1], None)


def test_exposed_outputs_may_name_one_node_several_times(runtime, graph):
    payload = {"sub_prompt": {"1": node("Two")}, "exposed_outputs": [{"source": ["1", 0]}, {"source": [1, 0]}]}
    result = runtime.build_expand_plan(payload, {}, 2)["result"]
    assert result == (["g1.1", 0], ["g1.1", 0]) and result[0] is not result[1]


def test_negative_slot_count_is_refused_before_the_imports(runtime, host):
    host.make_absent()
    host.graph.remove_module()
    for count in (-1, -HUGE):
        with pytest.raises(ValueError) as caught:
            runtime.build_expand_plan({"sub_prompt": []}, {}, count)
        assert str(caught.value) == f"黑盒输出数量不能为负数: {count}"


def test_slot_count_argument_is_checked_before_its_sign(runtime, host):
    host.make_absent()
    for count in (True, -1.0, None):
        with pytest.raises(TypeError, match="max_exposed_io"):
            runtime.build_expand_plan({}, {}, count)


def test_slot_count_too_large_for_a_list_raises_before_finalize(runtime, graph):
    with pytest.raises((OverflowError, MemoryError)):
        runtime.build_expand_plan({"sub_prompt": {"1": node()}}, {}, HUGE)
    assert graph.calls_of("finalize") == []


# --- missing host modules ----------------------------------------------------------------------


def test_missing_graph_utils_module(runtime, graph):
    graph.remove_module()
    with pytest.raises(ImportError, match="comfy_execution.graph_utils"):
        runtime.build_expand_plan({"sub_prompt": []}, {}, 1)


def test_missing_graph_builder_name_is_import_error(runtime, graph):
    graph.remove_graph_builder()
    with pytest.raises(ImportError, match="cannot import name 'GraphBuilder'") as caught:
        runtime.build_expand_plan({"sub_prompt": []}, {}, 1)
    assert not isinstance(caught.value, AttributeError)


def test_missing_nodes_module_is_reported_first(runtime, host):
    host.make_absent()
    host.graph.remove_module()
    with pytest.raises(ImportError, match="nodes"):
        runtime.build_expand_plan({"sub_prompt": []}, {}, 1)


def test_host_modules_imported_on_every_call(runtime, host, graph):
    payload = {"sub_prompt": {"1": node()}}
    assert runtime.build_expand_plan(payload, {}, 0)["expand"] == {"g1.1": {"class_type": "One", "inputs": {}}}
    graph.remove_graph_builder()
    with pytest.raises(ImportError):
        runtime.build_expand_plan(payload, {}, 0)


# --- host code running between builder calls ------------------------------------------------


def test_builder_resizing_the_inputs_raises_as_python_iteration_does(runtime, graph, monkeypatch):
    inputs = {"a": 1, "b": 2}
    from standin_host import graph_utils

    original = graph_utils.NodeHandle.set_input

    def set_input(self, name, value):
        original(self, name, value)
        inputs["added"] = 3

    monkeypatch.setattr(graph_utils.NodeHandle, "set_input", set_input)
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        runtime.build_expand_plan({"sub_prompt": {"1": {"class_type": "One", "inputs": inputs}}}, {}, 0)


def test_builder_replacing_an_input_is_seen_as_python_sees_it(runtime, graph, monkeypatch):
    inputs = {"a": 1, "b": ["x"] * 3}
    from standin_host import graph_utils

    original = graph_utils.NodeHandle.set_input

    def set_input(self, name, value):
        original(self, name, value)
        if name == "a":
            inputs["b"] = "replaced"  # the old value loses its last reference

    monkeypatch.setattr(graph_utils.NodeHandle, "set_input", set_input)
    plan = runtime.build_expand_plan({"sub_prompt": {"1": {"class_type": "One", "inputs": inputs}}}, {}, 0)
    assert plan["expand"]["g1.1"]["inputs"] == {"a": 1, "b": "replaced"}


def test_builder_adding_a_node_during_the_node_pass(runtime, graph, monkeypatch):
    sub_prompt = {"1": node()}
    original = graph.GraphBuilder.node

    def node_and_grow(self, class_type, *, id):
        sub_prompt.setdefault("2", node())
        return original(self, class_type, id=id)

    monkeypatch.setattr(graph.GraphBuilder, "node", node_and_grow)
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        runtime.build_expand_plan({"sub_prompt": sub_prompt}, {}, 0)


def test_link_elements_are_read_when_python_reads_them(runtime, graph):
    link = ["1", 0]

    class Rewriting:
        def __str__(self):
            link[1] = 1  # read after the id has been made
            return "1"

    link[0] = Rewriting()
    payload = {"sub_prompt": {"1": node("Two", a=link)}}
    plan = runtime.build_expand_plan(payload, {}, 0)
    assert plan["expand"]["g1.1"]["inputs"] == {"a": ["g1.1", 1]}


def test_exposed_outputs_sliced_before_the_loop(runtime, graph, monkeypatch):
    payload = {"sub_prompt": {"1": node()}, "exposed_outputs": [{"source": ["1", 0]}]}
    from standin_host import graph_utils

    original = graph_utils.NodeHandle.out

    def out_and_grow(self, index):
        payload["exposed_outputs"].append({"source": "malformed"})
        return original(self, index)

    monkeypatch.setattr(graph_utils.NodeHandle, "out", out_and_grow)
    assert runtime.build_expand_plan(payload, {}, 3)["result"] == (["g1.1", 0], None, None)


def test_plan_built_inside_a_builder_call(runtime, graph, monkeypatch):
    inner_plans = []
    original = graph.GraphBuilder.node

    def node_with_inner_plan(self, class_type, *, id):
        if self.prefix == "g1." and not inner_plans:
            inner_plans.append(runtime.build_expand_plan({"sub_prompt": {"i": node()}}, {}, 1))
        return original(self, class_type, id=id)

    monkeypatch.setattr(graph.GraphBuilder, "node", node_with_inner_plan)
    payload = {"sub_prompt": {"1": node(), "2": node(a=["1", 0])}, "exposed_outputs": [{"source": ["2", 0]}]}
    plan = runtime.build_expand_plan(payload, {}, 1)
    assert inner_plans == [{"result": (None,), "expand": {"g2.i": {"class_type": "One", "inputs": {}}}}]
    assert plan["result"] == (["g1.2", 0],)
    assert plan["expand"]["g1.2"]["inputs"] == {"a": ["g1.1", 0]}
