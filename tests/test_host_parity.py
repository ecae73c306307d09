"""The execute road runs the host's own kinds of nodes as the host does: each graph of the table
is run inline by the stand-in host's executor and, as a black box, by a black-box node in a
prompt whose document is that graph; consumers of the exposed outputs ("sinks") get the same
values, the same "Execution Blocked" errors are reported, and inner output nodes save the same.

Where the roads differ by design the case says so with the black box's own expectation: a
hidden value the black-box node hands on under the inner node's hidden key (the black box's
"unique_id", the outer prompt) wins over the inner node's own."""

import json

import pytest

from standin_host import ANY, ExecutionBlocker
from standin_host.schema import HIDDEN_TYPES, ComfyNode, Input, NodeOutput, Output, Schema

BOX_ID = "17"
EXTRA_DATA = {"extra_pnginfo": {"workflow": 1}, "account_token": "tok", "account_api_key": "key"}
BLOCKED = "<blocked>"


class EveryInput:
    """An optional-inputs section that declares every name, with the wildcard type: the host
    then hands every literal wired into the black box to it, not only links."""

    def __contains__(self, name):
        return True

    def __getitem__(self, name):
        return (ANY, {})


def black_box_class(quorvel):
    """The black-box node of these tests: its document as JSON text, every other input wired
    into the box; it hands the host's hidden values on under the keys the inner nodes use."""
    hidden_keys = tuple(HIDDEN_TYPES)
    full = hasattr(quorvel, "CORE_API_VERSION")

    class BlackBox:
        RETURN_TYPES = (ANY,) * quorvel.MAX_EXPOSED_IO
        FUNCTION = "run"

        @classmethod
        def INPUT_TYPES(cls):
            return {
                "required": {"document": ("STRING", {})},
                "optional": EveryInput(),
                "hidden": {key: hidden_type for key, hidden_type in HIDDEN_TYPES.items()},
            }

        def run(self, document, **wired):
            hidden_context = {key: wired.pop(key) for key in hidden_keys}
            payload = json.loads(document)
            if full:
                return quorvel.BlackBoxRuntime.execute_subprompt(payload, wired, quorvel.MAX_EXPOSED_IO, hidden_context)
            return quorvel.BlackBoxRuntime.execute_subprompt(payload, wired, quorvel.MAX_EXPOSED_IO)

    return BlackBox


def classic(class_type, function, inputs=(), *, returns=(ANY,), hidden=None, **attributes):
    declaration = {"required": {name: (ANY, {}) for name in inputs}}
    if hidden:
        declaration["hidden"] = hidden
    return type(
        class_type,
        (),
        {
            "INPUT_TYPES": classmethod(lambda cls: declaration),
            "RETURN_TYPES": returns,
            "FUNCTION": "run",
            "run": lambda self, **kwargs: function(**kwargs),
            **attributes,
        },
    )


def hidden_outputs(unique_id, prompt, dynprompt, extra_pnginfo, account_token, account_api_key):
    return (unique_id, dynprompt.get_original_prompt() is prompt, extra_pnginfo, account_token, account_api_key)


class SchemaHidden(ComfyNode):
    @classmethod
    def define_schema(cls):
        return Schema(outputs=[Output(ANY)] * 5, hidden=list(HIDDEN_TYPES))

    @classmethod
    def execute(cls):
        return NodeOutput(*hidden_outputs(**{key: getattr(cls.hidden, key) for key in HIDDEN_TYPES}))


# What the inner output nodes of this file recorded (SaveText keeps its own list).
RECORDED = []


class SchemaSave(ComfyNode):
    """A schema output node without outputs; each way it may end gives no outputs."""

    @classmethod
    def define_schema(cls):
        return Schema(inputs=[Input("how", "STRING")], output_node=True)

    @classmethod
    def execute(cls, how):
        RECORDED.append(("SchemaSave", how))
        if how == "ui":
            return NodeOutput(ui={"text": [how]})
        if how == "blocked":
            return NodeOutput(block_execution="stopped")
        if how == "blocker":
            return ExecutionBlocker("stopped")
        return NodeOutput()


def save_quietly(value):
    RECORDED.append(("SaveQuiet", value))
    return {"note": "neither ui nor result"}


class SchemaBlock(ComfyNode):
    """block_execution with its declared output."""

    @classmethod
    def define_schema(cls):
        return Schema(outputs=[Output("STRING")])

    @classmethod
    def execute(cls):
        return NodeOutput("text", block_execution="stopped")


def always_a(self, a=None, b=None):
    return ["a"]


def fails(**kwargs):
    raise RuntimeError("a node that must not run ran")


EXTRA_CLASSES = {
    "Int": classic("Int", lambda value: (value,), ["value"]),
    "Sink": classic("Sink", lambda value: (value,), ["value"]),
    "Fail": classic("Fail", fails),
    "UiResult": classic("UiResult", lambda: {"ui": {"text": ["40"]}, "result": (40,)}),
    "SaveQuiet": classic("SaveQuiet", save_quietly, ["value"], returns=(), OUTPUT_NODE=True),
    "Hidden": classic("Hidden", hidden_outputs, returns=(ANY,) * 5, hidden={key: t for key, t in HIDDEN_TYPES.items()}),
    "SchemaHidden": SchemaHidden,
    "SchemaSave": SchemaSave,
    "SchemaBlock": SchemaBlock,
    "LazyAlways": classic(
        "LazyAlways",
        lambda a=None, b=None: ((a, b),),
        check_lazy_status=always_a,
    ),
}
EXTRA_CLASSES["LazyAlways"].INPUT_TYPES = classmethod(
    lambda cls: {"required": {"a": (ANY, {"lazy": True}), "b": (ANY, {"lazy": True})}}
)


def node(class_type, **inputs):
    return {"class_type": class_type, "inputs": inputs}


def marker(name):
    return {"$external_input": name}


def case(name, graph, exposed, expected, *, wired=None, box=None, errors=(), saved=(), build="both"):
    """One graph: its nodes, its exposed outputs ((node id, index), ...), what the sinks get
    inline (`expected`) and in the black box's prompt (`box`, when it differs by design), the
    errors reported and what inner output nodes saved."""
    marks = getattr(pytest.mark, build)
    return pytest.param(graph, exposed, wired or {}, expected, box, list(errors), list(saved), id=name, marks=marks)


HIDDEN_INLINE = (True, {"workflow": 1}, "tok", "key")
TEXT = node("String", value="hello")

CASES = [
    case(
        "a schema node's one output",
        {"1": TEXT, "2": node("StringLength", text=["1", 0])},
        [("2", 0)],
        (5,),
    ),
    case(
        "a schema node's two outputs",
        {"1": node("DivMod", a=marker("a"), b=5)},
        [("1", 0), ("1", 1)],
        (3, 2),
        wired={"a": 17},
    ),
    # A node without outputs runs when it is an output node (nothing may read past its
    # outputs: the black box refuses an exposed output or a link that does).
    case(
        "schema nodes without outputs: ui, nothing, block_execution, a blocker",
        {
            "1": TEXT,
            **{str(n): node("SchemaSave", how=how) for n, how in enumerate(("ui", "-", "blocked", "blocker"), 2)},
        },
        [("1", 0)],
        ("hello",),
        saved=[("SchemaSave", how) for how in ("ui", "-", "blocked", "blocker")],
        build="full",
    ),
    case(
        "block_execution with outputs",
        {"1": node("SchemaBlock"), "2": node("StringLength", text=["1", 0])},
        [("1", 0), ("2", 0)],
        (BLOCKED, BLOCKED),
        errors=["Execution Blocked: stopped"] * 2,
    ),
    case(
        "a result dict with result and ui",
        {"1": node("UiResult")},
        [("1", 0)],
        (40,),
    ),
    case(
        "result dicts of output nodes: ui alone, neither",
        {"1": TEXT, "2": node("SaveText", text="shown"), "3": node("SaveQuiet", value=3)},
        [("1", 0)],
        ("hello",),
        saved=[("shown", {"workflow": 1}), ("SaveQuiet", 3)],
        build="full",
    ),
    case(
        "a blocker with a message, as result and as input",
        {
            "1": TEXT,
            "2": node("Block", value=["1", 0], block=True, message="no entry"),
            "3": node("StringLength", text=["2", 0]),
            "4": node("Sink", value=["3", 0]),
        },
        [("2", 0), ("4", 0), ("1", 0)],
        (BLOCKED, BLOCKED, "hello"),
        # Inline node 3 reports it; on the black box's road the slot of node 4 holds the
        # blocker node 3 handed on, and the box's consumers report it.
        errors=["Execution Blocked: no entry"] * 2,
    ),
    case(
        "a blocker without a message, as result and as input",
        {
            "1": TEXT,
            "2": node("Block", value=["1", 0], block=True),
            "3": node("StringLength", text=["2", 0]),
        },
        [("2", 0), ("3", 0)],
        (BLOCKED, BLOCKED),
    ),
    case(
        "a blocker not taken hands the value on",
        {"1": TEXT, "2": node("Block", value=["1", 0], block=False, message="unused")},
        [("2", 0)],
        ("hello",),
    ),
    case(
        "every hidden type, as keyword arguments",
        {"3": node("Hidden")},
        [("3", i) for i in range(5)],
        ("3", *HIDDEN_INLINE),
        box=(BOX_ID, *HIDDEN_INLINE),
        build="full",
    ),
    case(
        "every hidden type, on a schema class's hidden",
        {"3": node("SchemaHidden")},
        [("3", i) for i in range(5)],
        ("3", *HIDDEN_INLINE),
        box=(BOX_ID, *HIDDEN_INLINE),
        build="full",
    ),
    case(
        "a hidden input replaces an entry input of its name",
        {"3": node("Hidden", unique_id="mine", prompt="not the prompt")},
        [("3", 0), ("3", 1)],
        ("3", True),
        box=(BOX_ID, True),
        build="full",
    ),
    case(
        "hidden values through a nested black box",
        {"1": node("BlackBox", document="INNER_HIDDEN")},
        [("1", i) for i in range(5)],
        ("1", *HIDDEN_INLINE),
        box=(BOX_ID, *HIDDEN_INLINE),
        build="full",
    ),
    case(
        "an undeclared literal is not handed to a schema node",
        {"1": TEXT, "2": node("StringLength", text=["1", 0], stale_widget=3)},
        [("2", 0)],
        (5,),
        build="full",
    ),
    case(
        "a lazy switch never runs its untaken branch",
        {
            "1": TEXT,
            "2": node("Fail"),
            "3": node("LazySwitch", switch=marker("switch"), on_true=["1", 0], on_false=["2", 0]),
            "4": node("SchemaLazySwitch", switch=False, on_true=["2", 0], on_false=["1", 0]),
        },
        [("3", 0), ("4", 0)],
        ("hello", "hello"),
        wired={"switch": True},
        build="full",
    ),
    case(
        "a check_lazy_status that always names the same input",
        {"1": node("Int", value=1), "2": node("Fail"), "3": node("LazyAlways", a=["1", 0], b=["2", 0])},
        [("3", 0)],
        ((1, None),),
        build="full",
    ),
    case(
        "a lazy link whose source already ran has its value",
        {"1": node("Int", value=1), "2": node("Int", value=2), "3": node("LazyAlways", a=["1", 0], b=["2", 0])},
        [("2", 0), ("3", 0)],
        (2, (1, 2)),
        build="full",
    ),
    case(
        "INPUT_IS_LIST and a flagged output of length one",
        {
            "1": TEXT,
            "2": node("SplitWords", text=["1", 0]),
            "3": node("JoinList", text=["2", 0], separator="-"),
            "4": node("StringLength", text=["2", 0]),
            "5": node("JoinList", text=["1", 0], separator="+"),
        },
        [("3", 0), ("4", 0), ("5", 0)],
        ("hello", 5, "hello"),
        build="full",
    ),
    case(
        "a blocker reaching an INPUT_IS_LIST node",
        {
            "1": TEXT,
            "2": node("Block", value=["1", 0], block=True, message="held"),
            "3": node("JoinList", text=["2", 0], separator="-"),
        },
        [("3", 0)],
        (BLOCKED,),
        errors=["Execution Blocked: held"],
        build="full",
    ),
    case(
        "an inner output node that nothing reads",
        {"1": TEXT, "2": node("SaveText", text=["1", 0]), "3": node("StringLength", text=["1", 0])},
        [("3", 0)],
        (5,),
        saved=[("hello", {"workflow": 1})],
        build="full",
    ),
]

INNER_HIDDEN = {"sub_prompt": {"1": node("Hidden")}, "exposed_outputs": [{"source": ["1", i]} for i in range(5)]}


def document_of(graph, exposed):
    graph = {
        node_id: dict(entry, inputs={**entry["inputs"], "document": json.dumps(INNER_HIDDEN)})
        if entry["inputs"].get("document") == "INNER_HIDDEN"
        else entry
        for node_id, entry in graph.items()
    }
    names = sorted({v["$external_input"] for e in graph.values() for v in e["inputs"].values() if isinstance(v, dict)})
    return {
        "sub_prompt": graph,
        "exposed_inputs": [{"name": name} for name in names],
        "exposed_outputs": [{"source": list(source)} for source in exposed],
    }


def inline_prompt(document, wired):
    """The document's graph with each wired value in place of its marker."""

    def placed(value):
        return wired[value["$external_input"]] if isinstance(value, dict) and "$external_input" in value else value

    return {
        node_id: dict(entry, inputs={name: placed(value) for name, value in entry["inputs"].items()})
        for node_id, entry in document["sub_prompt"].items()
    }


def sinks(sources):
    return {f"s{i}": node("Sink", value=list(source)) for i, source in enumerate(sources)}


def seen(run, count):
    """What each sink got, blockers shown as BLOCKED; every sink ran once."""
    values = []
    for i in range(count):
        (value,) = run.values(f"s{i}")
        values.append(BLOCKED if isinstance(value, ExecutionBlocker) else value)
    return tuple(values)


@pytest.fixture
def classes(host, quorvel):
    RECORDED.clear()
    registered = host.register_host_nodes()
    for class_type, node_cls in {**EXTRA_CLASSES, "BlackBox": black_box_class(quorvel)}.items():
        host.register(class_type, node_cls)
        registered[class_type] = node_cls
    return registered


@pytest.mark.parametrize("graph, exposed, wired, expected, box, errors, saved", CASES)
def test_the_black_box_gives_what_the_host_gives_inline(
    host, classes, graph, exposed, wired, expected, box, errors, saved
):
    document = document_of(graph, exposed)
    saved_list = classes["SaveText"].saved

    def saved_now():
        found = [*saved_list, *RECORDED]
        saved_list.clear()
        RECORDED.clear()
        return found

    inline = inline_prompt(document, wired)
    inline_run = host.run_prompt({**inline, **sinks(exposed)}, outputs=list(sinks(exposed)), extra_data=EXTRA_DATA)
    assert seen(inline_run, len(exposed)) == expected
    assert sorted(message for _, message in inline_run.errors) == errors
    assert saved_now() == saved

    box_prompt = {BOX_ID: node("BlackBox", document=json.dumps(document), **wired)}
    box_prompt.update(sinks((BOX_ID, i) for i in range(len(exposed))))
    box_run = host.run_prompt(box_prompt, outputs=list(sinks(exposed)), extra_data=EXTRA_DATA)
    assert seen(box_run, len(exposed)) == (expected if box is None else box)
    assert sorted(message for _, message in box_run.errors) == errors
    assert saved_now() == saved
    assert all("hidden" not in vars(cls) or cls.hidden is None for cls in classes.values())
