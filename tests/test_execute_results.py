"""How an inner node's result becomes its outputs, in both builds, as the host reads results:
result dicts, node output objects, blockers, awaitables and expansions (refused), and what
every other result gives as before. The full build unwraps each output and repeats a blocker
once per declared output; the 3.10 build keeps outputs as returned and gives the blocker at
every index. Output nodes, run after the exposed outputs, are here too (the full build only)."""

import gc
import inspect
import types
import warnings

import pytest

from conftest import BUILD
from execution_graph import (
    MISSING,
    ByBuild,
    DictSubclass,
    Raises,
    cases,
    document,
    expect,
    for_build,
    node,
    past_the_end,
    run_with,
)
from standin_host import ExecutionBlocker, GetOnly, NodeOutput
from standin_host.schema import ComfyNode, Input, Output, Schema
from standin_host.schema import NodeOutput as SchemaOutput

pytestmark = pytest.mark.both


def awaitable_refused(node_id="1", class_type="Gives"):
    return Raises(ValueError, f"子图节点返回了异步结果，执行模式不支持: {node_id} [{class_type}]")


def expansion_refused(node_id="1", class_type="Gives"):
    return Raises(ValueError, f"子图节点返回了展开图，执行模式不支持: {node_id} [{class_type}]")


class NamedNodeOutput:
    """A class named "NodeOutput" of no host base: a node output object only when its `args`
    is an exact tuple, an output wrapper of the older kind otherwise."""

    def __init__(self, args, value=None):
        self.args = args
        self.value = value
        self.expand = None
        self.block_execution = None


NamedNodeOutput.__name__ = "NodeOutput"


class ArgsTuple(tuple):
    pass


class OwnBlocker:
    """A blocker of a node pack's own: known by its class's name alone."""

    def __init__(self, message):
        self.message = message


OwnBlocker.__name__ = "ExecutionBlocker"


class DerivedBlocker(ExecutionBlocker):
    pass


OLD_WRAPPER = NodeOutput(value=7)
UI = {"text": ["shown nowhere"]}

# What the node function returns, and the node outputs tuple read from it.
RESULTS = [
    pytest.param(SchemaOutput("a"), ("a",), id="node output object, one output"),
    pytest.param(SchemaOutput("a", "b"), ("a", "b"), id="node output object, two outputs"),
    pytest.param(SchemaOutput(), (), id="node output object, no outputs"),
    pytest.param(SchemaOutput("a", ui=UI), ("a",), id="node output object with ui"),
    pytest.param(SchemaOutput(block_execution="stop"), (), id="block_execution without args"),
    pytest.param(
        SchemaOutput(OLD_WRAPPER, "b"), ByBuild(full=(7, "b"), py310=(OLD_WRAPPER, "b")), id="args unwrapped as today"
    ),
    pytest.param(NamedNodeOutput(("x", "y")), ("x", "y"), id="a NodeOutput with tuple args"),
    pytest.param(
        NamedNodeOutput(["x"], value=5),
        ByBuild(full=(5,), py310=MISSING),
        id="a NodeOutput with list args is a wrapper",
    ),
    pytest.param(
        NamedNodeOutput(ArgsTuple(("x",)), value=5),
        ByBuild(full=(5,), py310=MISSING),
        id="a NodeOutput with tuple-subclass args is a wrapper",
    ),
    pytest.param({"ui": UI, "result": (40,)}, (40,), id="dict with ui and result"),
    pytest.param({"result": [1, 2]}, (1, 2), id="dict whose result is a list"),
    pytest.param({"result": 40}, (40,), id="dict whose result is one value"),
    pytest.param({"result": None}, (None,), id="dict whose result is None"),
    pytest.param(
        {"result": OLD_WRAPPER}, ByBuild(full=(7,), py310=(OLD_WRAPPER,)), id="dict whose result is a wrapper"
    ),
    pytest.param(
        {"result": (OLD_WRAPPER,)}, ByBuild(full=(7,), py310=(OLD_WRAPPER,)), id="dict result elements unwrapped"
    ),
    pytest.param({"ui": UI}, (), id="dict with ui alone"),
    pytest.param({}, (), id="empty dict"),
    pytest.param(DictSubclass(result=("s",)), ("s",), id="dict subclass"),
    pytest.param(("a", "b"), ("a", "b"), id="tuple as before"),
    pytest.param(["a"], ("a",), id="list as before"),
    pytest.param("text", ("text",), id="other value as before"),
]


@pytest.mark.parametrize("result, outputs", cases(RESULTS))
def test_results_are_read_as_the_host_reads_them(graph, runtime, kept, result, outputs):
    graph.add("Gives", lambda: result)
    payload = document({"1": node("Gives"), "2": node("Echo", x="")}, outputs=[("2", 0)])
    runtime.execute_subprompt(payload, {}, 1)
    if outputs is MISSING:  # the 3.10 build keeps an output wrapper as it is
        outputs = (result,)
    expect(lambda: kept[0]("1"), outputs)


def test_node_output_objects_feed_links_and_slots_one_output_each(graph, runtime):
    """A string node feeding a length node gives the length of the string, and output 1 of a
    two-output node is that output, not output 0."""

    class Text(ComfyNode):
        @classmethod
        def define_schema(cls):
            return Schema(outputs=[Output("STRING"), Output("STRING")])

        @classmethod
        def execute(cls):
            return SchemaOutput("hello", "world!")

    class Length(ComfyNode):
        @classmethod
        def define_schema(cls):
            return Schema(inputs=[Input("text", "STRING")], outputs=[Output("INT")])

        @classmethod
        def execute(cls, text):
            return SchemaOutput(len(text))

    graph.host.register("Text", Text)
    graph.host.register("Length", Length)
    sub_prompt = {"1": node("Text"), "2": node("Length", text=["1", 0]), "3": node("Length", text=["1", 1])}
    assert run_with(runtime, sub_prompt, [("2", 0), ("3", 0), ("1", 1)]) == (5, 6, "world!")


def test_an_exposed_flagged_output_puts_the_list_itself_in_its_slot(graph, runtime):
    images = ["a", "b", "c"]
    graph.add("Many", lambda: (images, "one"), OUTPUT_IS_LIST=(True, False))
    slots = run_with(runtime, {"1": node("Many")}, [("1", 0), ("1", 1)])
    assert slots[0] is images and slots[1] == "one"


class RecordedOutput(SchemaOutput):
    """A node output object that notes each attribute read on it."""

    def __getattribute__(self, name):
        if not name.startswith("__"):
            object.__getattribute__(self, "reads").append(name)
        return object.__getattribute__(self, name)


class RecordedDict(dict):
    """A result dict that notes each key test and subscription."""

    def __contains__(self, key):
        self.reads.append(("in", key))
        return super().__contains__(key)

    def __getitem__(self, key):
        self.reads.append(("get", key))
        return super().__getitem__(key)


def recorded_output(*args, **attributes):
    output = RecordedOutput(*args, **attributes)
    object.__setattr__(output, "reads", [])
    return output


def recorded_dict(**items):
    result = RecordedDict(items)
    result.reads = []
    return result


NO_OUTPUT_0 = ByBuild(full=past_the_end(0, 0), py310=(None,))


@pytest.mark.parametrize(
    "result, reads, outcome",
    cases(
        [
            pytest.param(recorded_output("a"), ["args", "expand", "block_execution"], ("a",), id="node output"),
            pytest.param(recorded_output(), ["args", "expand"], NO_OUTPUT_0, id="node output, empty args"),
            pytest.param(
                recorded_output("a", expand={}), ["args", "expand"], expansion_refused(), id="node output, expand"
            ),
            pytest.param(
                recorded_dict(result=(1,), ui={}),
                [("in", "expand"), ("in", "result"), ("get", "result")],
                (1,),
                id="dict",
            ),
            pytest.param(
                recorded_dict(ui={}), [("in", "expand"), ("in", "result")], NO_OUTPUT_0, id="dict without result"
            ),
            pytest.param(recorded_dict(expand={}), [("in", "expand")], expansion_refused(), id="dict with expand"),
        ]
    ),
)
def test_a_result_is_read_in_the_hosts_order(graph, runtime, result, reads, outcome):
    graph.add("Gives", lambda: result)
    expect(lambda: run_with(runtime, {"1": node("Gives")}, [("1", 0)]), outcome)
    assert object.__getattribute__(result, "reads") == reads


# --- blockers ----------------------------------------------------------------------------------

BLOCKER = ExecutionBlocker("stop")
SILENT = ExecutionBlocker(None)
OWN = OwnBlocker("own")
DERIVED = DerivedBlocker("derived")

# A result that blocks, and the blocker every output of the node then holds (None: a new
# blocker of the host's, with the message given).
BLOCKING = [
    pytest.param(BLOCKER, BLOCKER, None, id="a blocker"),
    pytest.param(SILENT, SILENT, None, id="a blocker without message"),
    pytest.param(OWN, OWN, None, id="a class named ExecutionBlocker"),
    pytest.param(DERIVED, DERIVED, None, id="a subclass of the host's blocker"),
    pytest.param({"result": BLOCKER, "ui": UI}, BLOCKER, None, id="a dict whose result is a blocker"),
    pytest.param(SchemaOutput("a", block_execution="halt"), None, "halt", id="block_execution with args"),
]


def blocked_graph(graph, result):
    """Node 1 returns `result` and declares three outputs; node 2 reads its output 1."""
    graph.add("Gives", lambda: result, RETURN_TYPES=("A", "B", "C"))
    graph.add("Uses", RETURN_TYPES=("X", "Y"))
    return {"1": node("Gives"), "2": node("Uses", before="kept", x=["1", 1], after=["3", 0]), "3": node("Echo", v=3)}


class Text(str):
    pass


class Renamed:
    """A class whose `__name__` is a str subclass equal to "ExecutionBlocker"."""


Renamed.__name__ = Text("ExecutionBlocker")


class NamedByItsMetaclass(type):
    """Classes whose `__name__`, as Python reads it, is what the metaclass answers."""

    def __getattribute__(cls, name):
        if name == "__name__":
            return "ExecutionBlocker" if type.__getattribute__(cls, "__qualname__") == "Answered" else "Other"
        return super().__getattribute__(name)


Answered = NamedByItsMetaclass("Answered", (), {})
Unnamed = NamedByItsMetaclass("ExecutionBlocker", (), {})


@pytest.mark.parametrize(
    "value, blocks",
    [
        pytest.param(Renamed(), True, id="a str subclass name"),
        pytest.param(Answered(), True, id="a name its metaclass answers"),
        pytest.param(Unnamed(), False, id="a type name its metaclass hides"),
        pytest.param(type("Derived", (Renamed,), {})(), True, id="a base's str subclass name"),
    ],
)
def test_a_blocker_is_known_by_its_classes_names_as_python_reads_them(graph, runtime, value, blocks):
    graph.add("Gives", lambda: (value,))
    graph.add("Uses", RETURN_TYPES=("X",))
    # Either way the slot holds the value: as the blocker, or as what Uses returns.
    assert run_with(runtime, {"1": node("Gives"), "2": node("Uses", x=["1", 0])}, [("2", 0)])[0] is value
    assert graph.classes_run() == (["Gives"] if blocks else ["Gives", "Uses"])


@pytest.mark.parametrize("result, blocker, message", BLOCKING)
def test_a_blocking_result_blocks_every_output_and_what_reads_it(graph, runtime, kept, result, blocker, message):
    sub_prompt = blocked_graph(graph, result)
    slots = run_with(runtime, sub_prompt, [("1", 0), ("1", 2), ("2", 1), ("3", 0)])
    if blocker is None:
        blocker = slots[0]
        assert type(blocker) is ExecutionBlocker and blocker.message == message
    assert slots == (blocker, blocker, blocker, 3)
    # The node reading it is not called; inputs after the blocker are still resolved.
    assert graph.classes_run() == ["Gives", "Echo"]
    if BUILD == "full":
        assert kept[0]("1") == (blocker,) * 3 and kept[0]("2") == (blocker,) * 2
    else:
        again = run_with(runtime, sub_prompt, [("1", 7), ("1", -9), ("2", 5)])
        assert again[0] is again[1] is again[2]
        assert again[0] is blocker or (message is not None and again[0].message == message)


@pytest.mark.parametrize(
    "index, expected",
    cases(
        [
            pytest.param(5, ByBuild(full=past_the_end(5, 3), py310=BLOCKER), id="past the declared outputs"),
            pytest.param(
                -4,
                ByBuild(full=Raises(ValueError, "黑盒输出映射越界: 1[-4]，实际输出数量 3"), py310=BLOCKER),
                id="negative",
            ),
        ]
    ),
)
def test_the_declared_outputs_bound_a_blocked_node_in_the_full_build_only(graph, runtime, index, expected):
    blocked_graph(graph, BLOCKER)
    payload = document({"1": node("Gives")}, outputs=[("1", index)])
    expect(lambda: runtime.execute_subprompt(payload, {}, 1)[0], expected)


class RefusedReturnTypes(type):
    @property
    def RETURN_TYPES(cls):
        raise LookupError("no return types")


@pytest.mark.full
@pytest.mark.parametrize(
    "attributes, metaclass, expected",
    [
        pytest.param(
            {}, type, Raises(AttributeError, "type object 'Blocks' has no attribute 'RETURN_TYPES'"), id="none"
        ),
        pytest.param({}, RefusedReturnTypes, Raises(LookupError, "no return types"), id="raising"),
        pytest.param({"RETURN_TYPES": 5}, type, Raises(TypeError, "object of type 'int' has no len()"), id="no len"),
        pytest.param({"RETURN_TYPES": ()}, type, past_the_end(0, 0), id="empty"),
        pytest.param({"RETURN_TYPES": "AB"}, type, (BLOCKER, BLOCKER), id="its len counts"),
    ],
)
def test_a_blocked_nodes_outputs_are_len_of_its_return_types(host, runtime, attributes, metaclass, expected):
    host.register("Blocks", metaclass("Blocks", (), {"FUNCTION": "run", "run": lambda self: BLOCKER, **attributes}))
    outputs = [("1", 0), ("1", 1)] if expected == (BLOCKER, BLOCKER) else [("1", 0)]
    expect(lambda: run_with(runtime, {"1": node("Blocks")}, outputs), expected)


def test_the_host_blocker_is_imported_only_for_block_execution(graph, runtime):
    graph.add("Gives", lambda: SchemaOutput("a", "b"), RETURN_TYPES=("A", "B"))
    graph.add("Blocks", lambda: SchemaOutput("a", block_execution="m"), RETURN_TYPES=("A",))
    graph.host.graph.remove_module()
    assert run_with(runtime, {"1": node("Gives")}, [("1", 1)]) == ("b",)
    with pytest.raises(ImportError):
        run_with(runtime, {"1": node("Blocks")}, [("1", 0)])


def test_a_wired_blocker_blocks_its_reader(graph, runtime):
    graph.add("Uses", RETURN_TYPES=("X",))
    payload = document({"1": node("Uses", x={"$external_input": "x"})}, outputs=[("1", 0)], inputs=["x"])
    assert runtime.execute_subprompt(payload, {"x": BLOCKER}, 1) == (BLOCKER,)
    assert graph.runs == []


# --- refusals ----------------------------------------------------------------------------------


class Awaitable:
    """An awaitable that is no coroutine: refused, and never closed."""

    def __init__(self):
        self.closed = False

    def __await__(self):
        yield

    def close(self):
        self.closed = True


@pytest.mark.parametrize(
    "result, refusal",
    [
        pytest.param(lambda: Awaitable(), awaitable_refused(), id="an object with __await__"),
        pytest.param(lambda: {"expand": {}, "result": (1,)}, expansion_refused(), id="a dict with expand"),
        pytest.param(lambda: {"expand": None}, expansion_refused(), id="a dict with expand None"),
        pytest.param(lambda: SchemaOutput("a", expand={"x": {}}), expansion_refused(), id="a node output with expand"),
        pytest.param(
            lambda: SchemaOutput(expand={}, block_execution="m"),
            expansion_refused(),
            id="expand before block_execution",
        ),
    ],
)
def test_results_the_execute_road_refuses(graph, runtime, kept, result, refusal):
    made = []
    gives = graph.add("Gives", lambda: made.append(result()) or made[-1], RETURN_TYPES=("A",), hidden="own")
    payload = document({"1": node("Gives"), "2": node("Echo", x="")}, outputs=[("2", 0), ("1", 0)])
    expect(lambda: runtime.execute_subprompt(payload, {}, 2), refusal)
    # Nothing cached: asked again, the node runs again and is refused again.
    expect(lambda: kept[0]("1"), refusal)
    assert graph.classes_run().count("Gives") == 2
    assert not any(getattr(item, "closed", False) for item in made)
    # The class's own `hidden` is back (the full build set it around each call), and no other
    # class keeps one.
    assert vars(gives)["hidden"] == "own"
    assert type(graph.hidden_seen[-1]) is for_build(ByBuild(full=types.SimpleNamespace, py310=str))
    assert not any("hidden" in vars(cls) for cls in graph.classes if cls is not gives)


def test_a_coroutine_is_refused_and_closed_first(graph, runtime):
    ran = []
    coroutines = []

    async def body():
        ran.append("body")
        raise LookupError("lost")

    def run(self):
        coroutines.append(body())
        return coroutines[-1]

    graph.add("Gives", run=run)
    payload = document({"1": node("Gives")}, outputs=[("1", 0)])
    gc.collect()  # what earlier tests left behind is not this test's to warn about
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        expect(lambda: runtime.execute_subprompt(payload, {}, 1), awaitable_refused())
        state = inspect.getcoroutinestate(coroutines.pop())
        gc.collect()
    assert state == inspect.CORO_CLOSED
    assert [w for w in caught if issubclass(w.category, RuntimeWarning)] == []  # "never awaited"
    assert ran == []


def test_an_async_schema_node_is_refused(graph, runtime):
    class Later(ComfyNode):
        @classmethod
        def define_schema(cls):
            return Schema(outputs=[Output("INT")])

        @classmethod
        async def execute(cls):
            return SchemaOutput(1)

    graph.host.register("Later", Later)
    expect(lambda: run_with(runtime, {"5": node("Later")}, [("5", 0)]), awaitable_refused("5", "Later"))
    assert Later.hidden is None


def test_the_refusal_names_the_class_type_as_read(graph, runtime):
    graph.add("Gives", lambda: {"expand": {}})
    graph.host.register(7, graph.classes[-1])
    expect(lambda: run_with(runtime, {"n": {"class_type": 7}}, [("n", 0)]), expansion_refused("n", "7"))


class Raising:
    """A node output object whose `name` attribute raises; the others as given."""

    def __init__(self, name, **attributes):
        self.raising = name
        self.__dict__.update(attributes)

    def __getattribute__(self, name):
        if name == object.__getattribute__(self, "raising"):
            raise RuntimeError(f"{name} refused")
        return object.__getattribute__(self, name)


Raising.__name__ = "_NodeOutputInternal"


@pytest.mark.parametrize(
    "raising, attributes",
    [
        pytest.param("args", {"expand": None}, id="args"),
        pytest.param("expand", {"args": ("a",)}, id="expand"),
        pytest.param("block_execution", {"args": ("a",), "expand": None}, id="block_execution"),
    ],
)
def test_the_node_output_objects_errors_propagate(graph, runtime, raising, attributes):
    graph.add("Gives", lambda: Raising(raising, **attributes))
    with pytest.raises(RuntimeError, match=f"{raising} refused"):
        run_with(runtime, {"1": node("Gives")}, [("1", 0)])


def test_empty_args_read_no_block_execution(graph, runtime):
    graph.add("Gives", lambda: Raising("block_execution", args=(), expand=None))
    expected = ByBuild(full=past_the_end(0, 0), py310=(None,))
    expect(lambda: run_with(runtime, {"1": node("Gives")}, [("1", 0)]), for_build(expected))


# --- output nodes ------------------------------------------------------------------------------


def test_output_nodes_run_after_the_exposed_outputs_in_sub_prompt_order(graph, runtime):
    graph.add("Saver", OUTPUT_NODE=True)
    graph.add("Flagged", OUTPUT_NODE=1)
    graph.add("Quiet", OUTPUT_NODE=False)
    sub_prompt = {
        "s2": node("Saver", name="s2", x=["dep", 0]),
        "junk": "not a dict",
        "get only": GetOnly(class_type="Saver"),
        "unknown": node("NoSuchClass", x=["missing", 0]),
        "1": node("Echo", name="1"),
        "f": node("Flagged", name="f"),
        "quiet": node("Quiet", name="quiet"),
        "dep": node("Echo", name="dep"),
        "done": node("Saver", name="done"),
    }
    assert run_with(runtime, sub_prompt, [("1", 0), ("done", 0)]) == ("1", "done")
    # Each output node not yet run is looked up once to be found, and again when it runs.
    expected = ByBuild(
        full=(
            ["1", "done", "dep", "s2", "f"],
            ["Echo", "Saver", "Saver", "Saver", "Echo", "NoSuchClass", "Flagged", "Flagged", "Quiet"],
        ),
        py310=(["1", "done"], ["Echo", "Saver"]),
    )
    assert (graph.names_run(), graph.host.lookups) == for_build(expected)


def test_without_slots_no_output_node_runs(graph, runtime):
    graph.add("Saver", OUTPUT_NODE=True)
    assert run_with(runtime, {"1": node("Saver")}, [("1", 0)], slots=0) == ()
    assert graph.runs == [] and graph.host.lookups == []


def test_an_output_nodes_error_propagates(graph, runtime):
    failure = LookupError("disk full")

    def save():
        raise failure

    saver = graph.add("Saver", save, OUTPUT_NODE=True)
    sub_prompt = {"1": node("Echo", v=1), "2": node("Saver")}
    expect(
        lambda: run_with(runtime, sub_prompt, [("1", 0)]),
        for_build(ByBuild(full=Raises(LookupError, "disk full"), py310=(1,))),
    )
    assert "hidden" not in vars(saver)


def test_an_output_nodes_outputs_are_dropped(graph, runtime):
    graph.add("Saver", lambda: {"ui": {"images": ["saved.png"]}}, OUTPUT_NODE=True)
    graph.add("Refused", lambda: {"expand": {}}, OUTPUT_NODE=True)
    payload = document({"1": node("Echo", v=1), "2": node("Saver")}, outputs=[("1", 0)])
    assert runtime.execute_subprompt(payload, {}, 2) == (1, None)
    # An output node's refusal is the run's, as any node's.
    payload["sub_prompt"]["3"] = node("Refused")
    expected = ByBuild(full=expansion_refused("3", "Refused"), py310=(1, None))
    expect(lambda: runtime.execute_subprompt(payload, {}, 2), for_build(expected))
