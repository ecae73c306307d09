"""The 3.10 build's runner: `_resolve_external_inputs`, `_resolve_value`, `execute_subprompt`
and its inner `execute_node`, where they differ from the full build's, and the guarantees both
builds share (order, caching, cycles); deep graphs are in test_depth.py."""

import gc
import inspect

import pytest

from execution_graph import (
    SHARED_FAILURES, DictSubclass, Hostile, ListSubclass, document, hostile, keep_execute_nodes, node,
)
from standin_host import NodeOutput

pytestmark = pytest.mark.py310


# --- node classes the runner may only read -------------------------------------------------

class StrictMeta(type):
    """The runner must never set or delete a class attribute of a node class (no `hidden`)."""

    touched = []

    def __setattr__(cls, name, value):
        StrictMeta.touched.append(("set", cls.__name__, name))
        raise AssertionError(f"{cls.__name__}.{name} set")

    def __delattr__(cls, name):
        StrictMeta.touched.append(("delete", cls.__name__, name))
        raise AssertionError(f"{cls.__name__}.{name} deleted")


class StrictNode(metaclass=StrictMeta):
    FUNCTION = "run"

    @classmethod
    def INPUT_TYPES(cls):
        StrictMeta.touched.append(("INPUT_TYPES", cls.__name__))
        raise AssertionError("INPUT_TYPES called")


class Graph:
    """Registers strict node classes with the stand-in host and records every node run as
    (class_type, inputs)."""

    def __init__(self, host):
        self.host = host
        self.runs = []
        # Outputs are the node's inputs, in entry order.
        self.add("Echo", lambda **inputs: tuple(inputs.values()))
        # Returns whatever its "result" input holds, as the node function's own result.
        self.add("Returns", lambda result=None, **_: result)

    def add(self, class_type, function):
        graph = self

        def run(self, **inputs):
            graph.runs.append((class_type, inputs))
            return function(**inputs)

        return self.host.register(class_type, StrictMeta(class_type, (StrictNode,), {"run": run}))

    def add_class(self, class_type, namespace, bases=(StrictNode,)):
        return self.host.register(class_type, StrictMeta(class_type, bases, dict(namespace)))

    def names_run(self):
        return [inputs.get("name") for _, inputs in self.runs]


@pytest.fixture
def graph(host):
    StrictMeta.touched.clear()
    yield Graph(host)
    assert StrictMeta.touched == []


def chain_document(length):
    sub_prompt = {"0": node("Echo", x=1)}
    for i in range(1, length):
        sub_prompt[str(i)] = node("Echo", x=[str(i - 1), 0])
    return document(sub_prompt, outputs=[(str(length - 1), 0)])


class Recorded(tuple):
    """Node outputs of a tuple subclass whose len() and subscription are its own."""

    def __new__(cls, items, claimed_length):
        self = super().__new__(cls, items)
        self.claimed_length = claimed_length
        self.asked = []
        return self

    def __len__(self):
        return self.claimed_length

    def __getitem__(self, index):
        self.asked.append(index)
        return ("item", index)


@pytest.fixture
def kept(runtime, monkeypatch):
    return keep_execute_nodes(runtime, monkeypatch)


# --- execute_subprompt: the differences from the full build, as a table --------------------

def run_with(graph, runtime, sub_prompt, outputs, kwargs=None, slots=None, inputs=()):
    payload = document(sub_prompt, outputs=outputs, inputs=inputs)
    return runtime.execute_subprompt(payload, kwargs or {}, len(outputs) if slots is None else slots)


LINK_CASES = [
    # (input value of node "2", what node "2" receives, whether node "1" ran)
    pytest.param(["1", 0], "a", True, id="link in range"),
    pytest.param([1, 1], "b", True, id="link by number"),
    pytest.param(["1", -1], "b", True, id="negative link counts from the end"),
    pytest.param(["1", -2], "a", True, id="link at minus the length"),
    pytest.param(["1", True], "b", True, id="bool index is an int"),
    pytest.param(["1", 2], ["1", 2], True, id="link past the end is passed on"),
    pytest.param(["1", 10**30], ["1", 10**30], True, id="huge index is passed on"),
    pytest.param(["1", "0"], ["1", "0"], False, id="str index: list passed, no run"),
    pytest.param(["1", 1.0], ["1", 1.0], False, id="float index: list passed, no run"),
    pytest.param(["1", None], ["1", None], False, id="None index: list passed, no run"),
    pytest.param(("1", 0), ("1", 0), False, id="a tuple is no link"),
    pytest.param(["1", 0, 0], ["1", 0, 0], False, id="three elements are no link"),
]


@pytest.mark.parametrize("value, received, source_ran", LINK_CASES)
def test_links_inside_inputs(graph, runtime, value, received, source_ran):
    sub_prompt = {"1": node("Echo", name="a", other="b"), "2": node("Echo", v=value)}
    result = run_with(graph, runtime, sub_prompt, [("2", 0)])
    assert result == (received,)
    if isinstance(value, (list, tuple)) and not isinstance(received, str):
        assert result[0] is value  # the same object, not a copy
    assert [c for c, _ in graph.runs] == (["Echo", "Echo"] if source_ran else ["Echo"])


def test_link_below_minus_the_length_is_an_index_error(graph, runtime):
    sub_prompt = {"1": node("Echo", name="a", other="b"), "2": node("Echo", v=["1", -3])}
    with pytest.raises(IndexError, match="tuple index out of range"):
        run_with(graph, runtime, sub_prompt, [("2", 0)])
    assert graph.names_run() == ["a"]


EXPOSED_CASES = [
    # (source of the only exposed output, the slot, whether node "4" ran)
    pytest.param(["4", 0], "a", True, id="in range"),
    pytest.param(["4", 1], "b", True, id="second output"),
    pytest.param(["4", -1], "b", True, id="negative counts from the end"),
    pytest.param(["4", -2], "a", True, id="minus the length"),
    pytest.param(["4", 2], None, True, id="past the end leaves None"),
    pytest.param(["4", 10**30], None, True, id="huge index leaves None"),
    pytest.param([4, "1"], "b", True, id="str converted by int()"),
    pytest.param(["4", " 1 "], "b", True, id="int() strips spaces"),
    pytest.param(["4", 1.9], "b", True, id="float truncated"),
    pytest.param(["4", True], "b", True, id="bool"),
    pytest.param(["4", 0, 0], None, False, id="three elements leave None"),
    pytest.param(["4"], None, False, id="one element leaves None"),
    pytest.param(("4", 0), None, False, id="a tuple leaves None"),
    pytest.param("4", None, False, id="a str leaves None"),
    pytest.param(None, None, False, id="None leaves None"),
]


@pytest.mark.parametrize("source, slot, ran", EXPOSED_CASES)
def test_exposed_output_sources(graph, runtime, source, slot, ran):
    payload = {
        "sub_prompt": {"4": node("Echo", name="a", other="b")},
        "exposed_outputs": [{"source": source}],
    }
    assert runtime.execute_subprompt(payload, {}, 1) == (slot,)
    assert graph.names_run() == (["a"] if ran else [])


def test_exposed_output_without_source_leaves_none(graph, runtime):
    payload = {"sub_prompt": {"4": node("Echo", name="a")}, "exposed_outputs": [{}, {"source": ["4", 0]}]}
    assert runtime.execute_subprompt(payload, {}, 2) == (None, "a")


@pytest.mark.parametrize(
    "index, error, message",
    [
        ("x", ValueError, "invalid literal for int() with base 10: 'x'"),
        (None, TypeError, "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"),
        (float("inf"), OverflowError, "cannot convert float infinity to integer"),
    ],
)
def test_exposed_output_index_errors_of_int_pass_unchanged(graph, runtime, index, error, message):
    payload = document({"4": node("Echo", name="a")}, outputs=[("4", index)])
    with pytest.raises(error) as raised:
        runtime.execute_subprompt(payload, {}, 1)
    assert str(raised.value) == message
    assert raised.value.__cause__ is None
    assert graph.runs == []


def test_exposed_output_below_minus_the_length_is_an_index_error(graph, runtime):
    payload = document({"4": node("Echo", name="a", other="b")}, outputs=[("4", -3)])
    with pytest.raises(IndexError, match="tuple index out of range"):
        runtime.execute_subprompt(payload, {}, 1)
    assert graph.names_run() == ["a"]


@pytest.mark.parametrize(
    "sub_prompt, raised",
    [
        ({"4": node("Echo", name="a")}, "子图中找不到节点 "),
        ({"": node("Echo", name="empty id")}, None),
    ],
)
def test_empty_exposed_node_id_is_looked_up_like_any_id(graph, runtime, sub_prompt, raised):
    payload = document(sub_prompt, outputs=[("", 0)])
    if raised is None:
        assert runtime.execute_subprompt(payload, {}, 1) == ("empty id",)
    else:
        with pytest.raises(ValueError) as error:
            runtime.execute_subprompt(payload, {}, 1)
        assert str(error.value) == raised


def test_wired_values_are_not_checked(graph, runtime):
    payload = document({"1": node("Echo", x={"$external_input": "img"}, y={"$external_input": "absent"})},
                       outputs=[("1", 0), ("1", 1)])
    payload["exposed_inputs"] = [
        {"name": "img", "type": "IMAGE", "required": True},
        {"name": "absent", "type": "INT", "required": True},
    ]
    assert runtime.execute_subprompt(payload, {"img": "not an image"}, 2) == ("not an image", None)


def test_every_input_reaches_the_node_function_unfiltered(graph, runtime):
    graph.add_class("TwoParameters", {"run": lambda self, a, b: (a + b,)})
    payload = document({"1": node("TwoParameters", a=1, b=2, c=3)}, outputs=[("1", 0)])
    with pytest.raises(TypeError, match="unexpected keyword argument 'c'"):
        runtime.execute_subprompt(payload, {}, 1)


def test_a_positional_only_parameter_gets_its_input_by_keyword(graph, runtime):
    graph.add_class("PositionalOnly", {"run": lambda self, a, /: (a,)})
    payload = document({"1": node("PositionalOnly", a=1)}, outputs=[("1", 0)])
    with pytest.raises(TypeError, match="positional-only arguments passed as keyword arguments: 'a'"):
        runtime.execute_subprompt(payload, {}, 1)


def test_inputs_with_a_key_that_is_no_str_cannot_be_passed_by_keyword(graph, runtime):
    payload = document({"1": {"class_type": "Echo", "inputs": {1: "one"}}}, outputs=[("1", 0)])
    with pytest.raises(TypeError, match="keywords must be strings"):
        runtime.execute_subprompt(payload, {}, 1)


# --- the failures both builds share, with the same messages --------------------------------

@pytest.mark.parametrize("payload, error, message", SHARED_FAILURES)
def test_shared_failures(graph, runtime, payload, error, message):
    with pytest.raises(error) as raised:
        runtime.execute_subprompt(payload, {}, 1)
    assert str(raised.value) == message


def test_nodes_is_imported_on_every_call(graph, runtime):
    payload = document({"1": node("Echo", name="a")}, outputs=[("1", 0)])
    assert runtime.execute_subprompt(payload, {}, 1) == ("a",)
    graph.host.make_absent()
    with pytest.raises(ImportError):
        runtime.execute_subprompt(payload, {}, 1)
    graph.host.make_present()
    assert runtime.execute_subprompt(payload, {}, 1) == ("a",)


def test_a_node_function_error_passes_unchanged(graph, runtime):
    failure = LookupError("from the node")

    def fail(**_):
        raise failure

    graph.add("Fails", fail)
    with pytest.raises(LookupError) as raised:
        runtime.execute_subprompt(document({"1": node("Fails")}, outputs=[("1", 0)]), {}, 1)
    assert raised.value is failure


# --- max_exposed_io: the number rule, the negative check ------------------------------------

@pytest.mark.parametrize(
    "slots, expected",
    [(2, ("a", None)), (2.0, ("a", None)), (2.9, ("a", None)), (True, ("a",)), (False, ()), (-0.5, ()), (0, ())],
)
def test_max_exposed_io_follows_the_number_rule(graph, runtime, slots, expected):
    payload = document({"1": node("Echo", name="a")}, outputs=[("1", 0)])
    assert runtime.execute_subprompt(payload, {}, slots) == expected


@pytest.mark.parametrize("slots", [-1, -1.9, -10**30])
def test_a_negative_slot_count_is_refused_before_nodes_is_imported(graph, runtime, slots):
    graph.host.make_absent()
    with pytest.raises(ValueError) as raised:
        runtime.execute_subprompt(document({}), {}, slots)
    assert str(raised.value) == f"黑盒输出数量不能为负数: {int(slots)}"


def test_a_slot_count_that_converts_to_zero_goes_on_to_import_nodes(graph, runtime):
    graph.host.make_absent()
    with pytest.raises(ImportError):
        runtime.execute_subprompt(document({}), {}, -0.5)


def test_the_negative_check_comes_after_the_argument_checks(runtime):
    with pytest.raises(TypeError, match="argument 'payload' must be dict, not list"):
        runtime.execute_subprompt([], {}, -1)
    with pytest.raises(TypeError, match="argument 'max_exposed_io' must be int, not str"):
        runtime.execute_subprompt([], {}, "-1")


@pytest.mark.parametrize("slots", ["2", None, b"2", [2]])
def test_max_exposed_io_without_the_number_protocol_is_refused(runtime, slots):
    with pytest.raises(TypeError) as raised:
        runtime.execute_subprompt({}, {}, slots)
    assert str(raised.value) == (
        f"BlackBoxRuntime.execute_subprompt() argument 'max_exposed_io' must be int, not {type(slots).__name__}"
    )


def test_there_is_no_hidden_context(runtime):
    with pytest.raises(TypeError, match="takes 3 positional arguments but 4 were given"):
        runtime.execute_subprompt({}, {}, 1, None)
    with pytest.raises(TypeError, match="unexpected keyword argument 'hidden_context'"):
        runtime.execute_subprompt({}, {}, 1, hidden_context=None)
    assert runtime.execute_subprompt.__defaults__ is None


def test_a_huge_slot_count_fails_cleanly(graph, runtime):
    # [None] * max_exposed_io
    with pytest.raises((MemoryError, OverflowError)):
        runtime.execute_subprompt(document({}), {}, 10**30)


# --- hostile objects: their own errors, never a crash ---------------------------------------

@pytest.mark.parametrize(
    "make_payload, kwargs",
    [
        pytest.param(lambda: document({"1": node("Returns", result=hostile("__class__"))}, outputs=[("1", 0)]),
                     {}, id="node result whose __class__ raises"),
        pytest.param(lambda: document({"1": node("Returns", result=hostile("__len__", base=tuple))},
                                      outputs=[("1", 0)]), {}, id="tuple result whose __len__ raises"),
        pytest.param(lambda: document({"1": node("Returns", result=hostile("__iter__", base=list))},
                                      outputs=[("1", 0)]), {}, id="list result whose __iter__ raises"),
        pytest.param(lambda: {"sub_prompt": {}, "exposed_outputs": [{"source": hostile("__len__", base=list)}]},
                     {}, id="source whose __len__ raises"),
        pytest.param(lambda: {"sub_prompt": {}, "exposed_outputs": [{"source": [hostile("__str__"), 0]}]},
                     {}, id="node id whose __str__ raises"),
        pytest.param(lambda: {"sub_prompt": {}, "exposed_outputs": [{"source": ["1", hostile("__int__", "__index__",
                                                                                               "__trunc__")]}]},
                     {}, id="index whose __int__ raises"),
        pytest.param(lambda: {"sub_prompt": {"1": hostile("get")}, "exposed_outputs": [{"source": ["1", 0]}]},
                     {}, id="node entry whose get raises"),
        pytest.param(lambda: document({"1": node("Echo", x={"$external_input": hostile("__hash__")})},
                                      outputs=[("1", 0)]), {}, id="marker name whose __hash__ raises"),
        pytest.param(lambda: document({"1": node("Echo", x=hostile("__class__"))}, outputs=[("1", 0)]),
                     {}, id="input value whose __class__ raises"),
        pytest.param(lambda: {"sub_prompt": {}, "exposed_inputs": [{"name": hostile("__hash__", base=str)}]},
                     {"x": 1}, id="exposed input name whose __hash__ raises"),
    ],
)
def test_hostile_objects_raise_their_own_errors(graph, runtime, make_payload, kwargs):
    with pytest.raises(Hostile):
        runtime.execute_subprompt(make_payload(), kwargs, 1)


# --- order, caching, values passed unchanged ------------------------------------------------

def test_nodes_run_on_demand_depth_first_and_once(graph, runtime):
    sub_prompt = {
        "top": node("Echo", name="top", left=["left", 0], right=["right", 0], again=["left", 0]),
        "left": node("Echo", name="left", shared=["shared", 0]),
        "right": node("Echo", name="right", shared=["shared", 0]),
        "shared": node("Echo", name="shared"),
        "unused": node("UnknownClass"),
    }
    result = run_with(graph, runtime, sub_prompt, [("top", 0), ("shared", 0), ("left", 1), ("top", 3)])
    assert result == ("top", "shared", "shared", "left")
    assert graph.names_run() == ["shared", "left", "right", "top"]
    assert graph.host.lookups == ["Echo"] * 4  # the registry is read once per node run
    # A second call keeps nothing of the first.
    run_with(graph, runtime, sub_prompt, [("top", 0)])
    assert graph.names_run() == ["shared", "left", "right", "top"] * 2


def test_slots_beyond_the_limit_are_never_read(graph, runtime):
    payload = document({"1": node("Echo", name="a"), "2": node("Echo", name="b")}, outputs=[("1", 0), ("2", 0)])
    payload["exposed_outputs"] += [5, {"source": ["missing", 0]}]
    assert runtime.execute_subprompt(payload, {}, 1) == ("a",)
    assert runtime.execute_subprompt(payload, {}, 2) == ("a", "b")
    assert graph.names_run() == ["a", "a", "b"]


class Source:
    """An exposed-output entry or node entry that is not a dict: only `get` is used."""

    def __init__(self, **values):
        self.values = values
        self.asked = []

    def get(self, key, *default):
        self.asked.append(key)
        return self.values.get(key, *default)


def test_entries_are_read_with_get(graph, runtime):
    entry = Source(source=["1", 0])
    node_entry = Source(class_type="Echo", inputs={"name": "a"})
    payload = {"sub_prompt": {"1": node_entry}, "exposed_outputs": [entry]}
    assert runtime.execute_subprompt(payload, {}, 1) == ("a",)
    assert entry.asked == ["source"]
    assert node_entry.asked == ["class_type", "inputs"]


@pytest.mark.parametrize(
    "result, outputs",
    [
        pytest.param(("a", "b"), ("a", "b"), id="tuple"),
        pytest.param(["a", "b"], ("a", "b"), id="list"),
        pytest.param({"k": 1}, ({"k": 1},), id="dict"),
        pytest.param(None, (None,), id="None"),
        pytest.param("text", ("text",), id="str"),
        pytest.param((), (), id="empty tuple"),
    ],
)
def test_node_outputs_are_the_results_as_returned(graph, runtime, kept, result, outputs):
    graph.add("Uses", lambda x=None: (x,))
    payload = document({"1": node("Returns", result=result), "2": node("Uses", x=["1", 0])}, outputs=[("2", 0)])
    runtime.execute_subprompt(payload, {}, 1)
    assert kept[0]("1") == outputs
    assert type(kept[0]("1")) is tuple


def test_a_tuple_result_is_kept_as_the_same_object(graph, runtime, kept):
    result = Recorded(("a", "b"), 5)
    graph.add("Uses", lambda x=None: (x,))
    payload = document({"1": node("Returns", result=result), "2": node("Uses", x=["1", 3])}, outputs=[("2", 0)])
    assert runtime.execute_subprompt(payload, {}, 1) == (("item", 3),)
    # No result check: an instance of a tuple subclass comes back as it is.
    assert kept[0]("1") is result


def test_outputs_are_read_through_len_and_subscription(graph, runtime):
    result = Recorded(("a",), 3)
    payload = document({"1": node("Returns", result=result)}, outputs=[("1", 2), ("1", -7), ("1", 3), ("1", 0)])
    assert runtime.execute_subprompt(payload, {}, 4) == (("item", 2), ("item", -7), None, ("item", 0))
    assert result.asked == [2, -7, 0]  # the index reaches __getitem__ unchanged


def test_wrappers_and_markers_pass_unchanged(graph, runtime):
    wired = NodeOutput(value=7)
    returned = [NodeOutput(value=1), NodeOutput(data=2)]
    sub_prompt = {
        "1": node("Echo", wired={"$external_input": "w", "other": "ignored"}, literal={"k": [1, 2]}),
        "2": node("Returns", result=returned),
    }
    payload = document(sub_prompt, outputs=[("1", 0), ("1", 1), ("2", 0), ("2", 1)], inputs=["w"])
    result = runtime.execute_subprompt(payload, {"w": wired}, 4)
    assert result[0] is wired
    assert result[1] is sub_prompt["1"]["inputs"]["literal"]
    assert result[2] is returned[0] and result[3] is returned[1]


def test_the_runner_never_reads_input_types_nor_sets_hidden(graph, runtime):
    class Base(StrictNode):
        hidden = "inherited"

    inherits = graph.add_class("Inherits", {"run": lambda self, **kw: (type(self).hidden,)}, bases=(Base,))
    graph.add_class("Own", {"hidden": "own", "run": lambda self, **kw: (type(self).hidden,)})
    payload = document({"1": node("Inherits", x=["2", 0]), "2": node("Own")}, outputs=[("1", 0), ("2", 0)])
    assert runtime.execute_subprompt(payload, {}, 2) == ("inherited", "own")
    assert "hidden" not in vars(inherits)
    # The graph fixture also checks that no class attribute was set or deleted and
    # INPUT_TYPES was never called.


def test_the_method_lookups_happen_at_each_call(graph, runtime):
    seen = []
    original = runtime._resolve_value

    def external(payload, kwargs):
        seen.append("external")
        return {"w": "replaced"}

    def resolve(value, execute_node, external_inputs):
        seen.append(value)
        return original(value, execute_node, external_inputs)

    payload = document({"1": node("Echo", a=1, b={"$external_input": "w"})}, outputs=[("1", 0), ("1", 1)],
                       inputs=["w"])
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(runtime, "_resolve_external_inputs", staticmethod(external))
        patch.setattr(runtime, "_resolve_value", staticmethod(resolve))
        assert runtime.execute_subprompt(payload, {"w": "wired"}, 2) == (1, "replaced")
    assert seen == ["external", 1, {"$external_input": "w"}]
    assert runtime.execute_subprompt(payload, {"w": "wired"}, 2) == (1, "wired")


# --- execute_node ------------------------------------------------------------------------

def test_execute_node_is_a_module_function(quorvel, graph, runtime, kept):
    runtime.execute_subprompt(document({"1": node("Echo", name="a")}, outputs=[("1", 0)]), {}, 1)
    execute_node = kept[0]
    assert type(execute_node) is type(quorvel._b64e)
    assert execute_node.__name__ == "execute_node"
    assert execute_node.__qualname__ == "BlackBoxRuntime.execute_subprompt.<locals>.execute_node"
    assert execute_node.__annotations__ == {"node_id": "str", "return": "Tuple[Any, ...]"}
    assert execute_node.__defaults__ is None
    assert str(inspect.signature(execute_node)) == "(node_id: 'str') -> 'Tuple[Any, ...]'"


@pytest.mark.parametrize("node_id", [1, None, type("Text", (str,), {})("1")])
def test_execute_node_takes_exactly_a_str(graph, runtime, kept, node_id):
    runtime.execute_subprompt(document({"1": node("Echo", name="a")}, outputs=[("1", 0)]), {}, 1)
    with pytest.raises(TypeError) as raised:
        kept[0](node_id)
    assert str(raised.value) == (
        "BlackBoxRuntime.execute_subprompt.<locals>.execute_node() argument 'node_id' must be str, "
        f"not {type(node_id).__name__}"
    )


def test_each_call_makes_its_own_execute_node(graph, runtime, kept):
    payload = document({"1": node("Echo", name="a")}, outputs=[("1", 0)])
    runtime.execute_subprompt(payload, {}, 1)
    runtime.execute_subprompt(payload, {}, 1)
    assert kept[0] is not kept[1]


def test_a_kept_execute_node_works_after_its_run(graph, runtime, kept):
    sub_prompt = {
        "1": node("Echo", name="one", wired={"$external_input": "w"}),
        "2": node("Echo", name="two", x=["1", 0]),
        "3": node("Echo", name="three", x=["1", 1], y=["2", 0]),
    }
    payload = document(sub_prompt, outputs=[("2", 0)], inputs=["w"])
    assert runtime.execute_subprompt(payload, {"w": "wired value"}, 1) == ("two",)
    execute_node = kept[0]
    del payload, sub_prompt
    gc.collect()
    assert graph.names_run() == ["one", "two"]
    first = execute_node("1")
    assert first == ("one", "wired value")
    assert execute_node("1") is first  # from the call's cache: node 1 does not run again
    assert execute_node("3") == ("three", "wired value", "two")  # a node the run never reached
    assert graph.names_run() == ["one", "two", "three"]


def test_a_node_that_raised_is_not_cached(graph, runtime, kept):
    attempts = []

    def flaky(**_):
        attempts.append(1)
        if len(attempts) == 1:
            raise RuntimeError("first attempt")
        return ("ok",)

    graph.add("Flaky", flaky)
    payload = document({"1": node("Flaky"), "2": node("Echo", x=["1", 0])}, outputs=[("2", 0)])
    with pytest.raises(RuntimeError, match="first attempt"):
        runtime.execute_subprompt(payload, {}, 1)
    # Run again through the kept execute_node: neither a cached failure nor a cycle.
    assert kept[0]("2") == ("ok",)
    assert len(attempts) == 2


def test_a_node_function_may_run_a_black_box_itself(quorvel, graph, runtime):
    inner = document({"1": node("Echo", x={"$external_input": "x"}, name="inner")}, outputs=[("1", 0)],
                     inputs=["x"])

    def nested(x, payload):
        return quorvel.BlackBoxRuntime.execute_subprompt(payload, {"x": x * 10}, 1)

    graph.add("Nested", nested)
    sub_prompt = {"1": node("Echo", v=4), "2": node("Nested", x=["1", 0], payload=inner)}
    assert run_with(graph, runtime, sub_prompt, [("2", 0), ("1", 0)]) == (40, 4)
    assert graph.names_run() == [None, None, "inner"]


# --- cycles --------------------------------------------------------------------------------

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
        run_with(graph, runtime, sub_prompt, [(start, 0)])
    assert str(raised.value) == f"子图存在循环连线: {reached_again}"
    assert graph.runs == []


def test_the_cycle_check_comes_before_the_entry_is_read(graph, runtime):
    entry = Source(class_type="Echo", inputs={"x": ["2", 0]})
    sub_prompt = {"1": entry, "2": node("Echo", x=["1", 0])}
    with pytest.raises(ValueError, match="子图存在循环连线: 1"):
        run_with(graph, runtime, sub_prompt, [("1", 0)])
    assert entry.asked == ["class_type", "inputs"]
    assert graph.host.lookups == ["Echo", "Echo"]


def test_running_marks_are_cleared_after_a_cycle(graph, runtime, kept):
    sub_prompt = {"1": node("Echo", name="one", x=["2", 0]), "2": node("Echo", name="two", x=["1", 0])}
    with pytest.raises(ValueError, match="子图存在循环连线"):
        run_with(graph, runtime, sub_prompt, [("1", 0)])
    # Break the cycle in the document the kept execute_node still reads.
    sub_prompt["2"]["inputs"] = {"name": "two"}
    assert kept[0]("1") == ("one", "two")


def test_a_diamond_is_no_cycle(graph, runtime):
    sub_prompt = {
        "1": node("Echo", a=["2", 0], b=["3", 0]),
        "2": node("Echo", x=["4", 0]),
        "3": node("Echo", x=["4", 0]),
        "4": node("Echo", name="base"),
    }
    assert run_with(graph, runtime, sub_prompt, [("1", 0), ("1", 1)]) == ("base", "base")


# --- _resolve_value -------------------------------------------------------------------------

class FakeExecuteNode:
    def __init__(self, outputs):
        self.outputs = outputs
        self.calls = []

    def __call__(self, node_id):
        self.calls.append(node_id)
        return self.outputs


@pytest.mark.parametrize(
    "value, result, calls",
    [
        pytest.param([4, 0], "a", ["4"], id="link"),
        pytest.param([4.0, 1], "b", ["4.0"], id="id in its str form"),
        pytest.param([4, -1], "b", ["4"], id="negative"),
        pytest.param([4, False], "a", ["4"], id="bool"),
        pytest.param(ListSubclass([4, 1]), "b", ["4"], id="list subclass"),
        pytest.param([4, 2], "same", ["4"], id="past the end"),
        pytest.param([4, "0"], "same", [], id="str index"),
        pytest.param([4, 0.0], "same", [], id="float index"),
        pytest.param((4, 0), "same", [], id="tuple"),
        pytest.param([4], "same", [], id="one element"),
        pytest.param({"k": [4, 0]}, "same", [], id="dict without marker"),
        pytest.param("text", "same", [], id="str"),
        pytest.param(None, "same", [], id="None"),
    ],
)
def test_resolve_value(runtime, value, result, calls):
    execute_node = FakeExecuteNode(("a", "b"))
    resolved = runtime._resolve_value(value, execute_node, {})
    if result == "same":
        assert resolved is value
    else:
        assert resolved == result
    assert execute_node.calls == calls


def test_resolve_value_marker(runtime):
    wrapper = NodeOutput(value=1)
    execute_node = FakeExecuteNode(())
    assert runtime._resolve_value({"$external_input": "w", "x": 1}, execute_node, {"w": wrapper}) is wrapper
    assert runtime._resolve_value(DictSubclass({"$external_input": "w"}), execute_node, {"w": 2}) == 2
    assert runtime._resolve_value({"$external_input": "absent"}, execute_node, {"w": 2}) is None
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        runtime._resolve_value({"$external_input": ["w"]}, execute_node, {})
    assert execute_node.calls == []


def test_resolve_value_reads_outputs_through_their_own_protocol(runtime):
    outputs = Recorded(("a",), 4)
    assert runtime._resolve_value([1, 3], FakeExecuteNode(outputs), {}) == ("item", 3)
    assert runtime._resolve_value([1, -9], FakeExecuteNode(outputs), {}) == ("item", -9)
    assert outputs.asked == [3, -9]
    with pytest.raises(IndexError):
        runtime._resolve_value([1, -3], FakeExecuteNode(("a", "b")), {})
    with pytest.raises(TypeError, match="has no len"):
        runtime._resolve_value([1, 0], FakeExecuteNode(5), {})


# --- _resolve_external_inputs ----------------------------------------------------------------

def test_external_inputs_follow_the_exposed_inputs(runtime):
    wrapper = NodeOutput(value=1)
    name = type("Name", (str,), {})("sub")
    payload = {
        "exposed_inputs": [
            {"name": "b"}, {"name": "a"}, {"name": 5}, {"name": name}, {"type": "INT"}, {"name": "missing"},
            Source(name="c"),
        ]
    }
    kwargs = {"a": wrapper, "b": None, "5": "text form", "sub": [1], "c": 3, "unused": 4}
    resolved = runtime._resolve_external_inputs(payload, kwargs)
    assert resolved == {"b": None, "a": wrapper, "sub": [1], "c": 3}
    assert list(resolved) == ["b", "a", "sub", "c"]
    assert resolved["a"] is wrapper and resolved["sub"] is kwargs["sub"]


@pytest.mark.parametrize(
    "payload, error",
    [
        ({}, None),
        ({"exposed_inputs": None}, TypeError),
        ({"exposed_inputs": [5]}, AttributeError),
        ({"exposed_inputs": [{"name": "x"}]}, None),
    ],
)
def test_external_inputs_edge_cases(runtime, payload, error):
    if error is None:
        assert runtime._resolve_external_inputs(payload, {}) == {}
    else:
        with pytest.raises(error):
            runtime._resolve_external_inputs(payload, {"x": 1})
