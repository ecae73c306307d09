"""One inner node's run on the execute road, as the host runs it: a schema class's undeclared
literals, blockers as inputs, hidden inputs as keyword arguments and a schema class's holder,
lazy inputs and check_lazy_status, the host's interrupt check, and list inputs and outputs.
Every refusal with its exact type and message, the class's `hidden` put back."""

import gc
import types
import warnings

import pytest

from execution_graph import document, node
from standin_host import ExecutionBlocker, InterruptProcessingException
from standin_host.schema import ComfyNode, Input, NodeOutput, Output, Schema

pytestmark = pytest.mark.full

AT_REST = "at rest"


class Nodes:
    """Registers small classic node classes and records what their functions and their
    check_lazy_status are called with, and the class's `hidden` at that moment."""

    def __init__(self, host):
        self.host = host
        self.calls = []  # (class_type, kwargs, hidden)
        self.checks = []  # (class_type, kwargs, hidden)

    def add(self, class_type, function=None, *, required=None, optional=None, hidden=None, check=None, **attributes):
        """A classic class: INPUT_TYPES() gives the sections; its function records the call and
        returns function(**kwargs) (by default the tuple of the values); `check`, when given,
        becomes its check_lazy_status (recorded as well)."""
        recorder = self
        function = function or (lambda **kwargs: tuple(kwargs.values()))
        declared = {"required": required or {}, "optional": optional or {}, "hidden": hidden or {}}

        def run(self, **kwargs):
            recorder.calls.append((class_type, kwargs, type(self).hidden))
            return function(**kwargs)

        namespace = {
            "FUNCTION": "run",
            "run": run,
            "INPUT_TYPES": classmethod(lambda cls: declared),
            "RETURN_TYPES": ("*",),
            "hidden": AT_REST,
        }
        if check is not None:

            def check_lazy_status(self, **kwargs):
                recorder.checks.append((class_type, kwargs, type(self).hidden))
                return check(**kwargs)

            namespace["check_lazy_status"] = check_lazy_status
        namespace.update(attributes)
        cls = type(class_type, (), namespace)
        return self.host.register(class_type, cls)

    def ran(self):
        return [class_type for class_type, _, _ in self.calls]


@pytest.fixture
def nodes(host):
    return Nodes(host)


def run(runtime, sub_prompt, outputs, *, kwargs=None, inputs=(), hidden_context=None):
    payload = document(sub_prompt, outputs=outputs, inputs=inputs)
    return runtime.execute_subprompt(payload, kwargs or {}, len(outputs), hidden_context)


def refusal(runtime, sub_prompt, outputs, message, **options):
    with pytest.raises(ValueError) as raised:
        run(runtime, sub_prompt, outputs, **options)
    assert type(raised.value) is ValueError
    assert str(raised.value) == message


def lazy(type_text="*"):
    return (type_text, {"lazy": True})


# --- schema classes: undeclared literals ------------------------------------------------------


class Keywords(ComfyNode):
    """A schema node whose execute hands back every keyword it was given."""

    @classmethod
    def define_schema(cls):
        return Schema(inputs=[Input("a", "STRING"), Input("b", "INT", optional=True)], outputs=[Output("*")])

    @classmethod
    def execute(cls, **kwargs):
        return NodeOutput(kwargs)


def test_a_schema_class_gets_no_literal_under_an_undeclared_name(host, nodes, runtime):
    host.register("Keywords", Keywords)
    nodes.add("Source", lambda: ("linked",))
    entry = node(
        "Keywords",
        stale="old widget value",  # undeclared literal: dropped
        a="x",
        linked=["1", 0],  # undeclared link: passed
        wired={"$external_input": "w"},  # undeclared marker: passed
        b=3,
        tuple_literal=("1", 0),  # a tuple is no link: a literal, dropped
    )
    (received,) = run(runtime, {"1": node("Source"), "2": entry}, [("2", 0)], kwargs={"w": 9}, inputs=["w"])
    assert received == {"a": "x", "linked": "linked", "wired": 9, "b": 3}


def test_a_classic_class_keeps_its_undeclared_literals(nodes, runtime):
    nodes.add("Classic", lambda **kwargs: (kwargs,), required={"a": ("STRING",)})
    (received,) = run(runtime, {"1": node("Classic", a="x", stale="old")}, [("1", 0)])
    assert received == {"a": "x", "stale": "old"}


def test_a_schema_class_keeps_a_literal_under_a_declared_hidden_name(host, runtime):
    class WithHidden(Keywords):
        @classmethod
        def define_schema(cls):
            return Schema(inputs=[Input("a", "STRING")], outputs=[Output("*")], hidden=["unique_id"])

    host.register("WithHidden", WithHidden)
    (received,) = run(runtime, {"1": node("WithHidden", a="x", unique_id="literal", other=1)}, [("1", 0)])
    # The hidden value itself is on the class's holder, never a keyword of a schema class.
    assert received == {"a": "x", "unique_id": "literal"}


# --- blockers as inputs ---------------------------------------------------------------------


def test_a_blocked_node_is_not_called_and_gives_the_blocker_for_every_output(host, nodes, runtime):
    blocker = ExecutionBlocker("stopped")
    nodes.add("Blocks", lambda: (blocker,))
    nodes.add("After", lambda: ("after",))
    consumer = nodes.add(
        "Consumer",
        required={"x": ("*",), "later": ("*",)},
        optional={"maybe": lazy()},
        hidden={"uid": "UNIQUE_ID"},
        check=lambda **kwargs: ["maybe"],
        RETURN_TYPES=("INT", "STRING", "IMAGE"),
    )
    nodes.add("Downstream")
    sub_prompt = {
        "1": node("Blocks"),
        "2": node("Consumer", x=["1", 0], later=["3", 0], maybe=["5", 0]),
        "3": node("After"),
        "4": node("Downstream", v=["2", 1]),
        "5": node("After"),
    }
    outputs = run(runtime, sub_prompt, [("2", 0), ("2", 2), ("4", 0), ("3", 0)])
    assert outputs[:3] == (blocker, blocker, blocker) and all(o is blocker for o in outputs[:3])
    assert outputs[3] == "after"
    # The blocked inputs' later sources still ran, in order; neither the blocked node nor its
    # check_lazy_status was called; downstream is blocked too; one interrupt check per call.
    assert nodes.ran() == ["Blocks", "After"]
    assert nodes.checks == []
    assert vars(consumer)["hidden"] == AT_REST
    assert host.before_node_execution_calls == 4


def test_a_blocked_node_reads_its_declared_outputs_on_its_class(nodes, runtime):
    nodes.add("Blocks", lambda: (ExecutionBlocker(None),))
    nodes.add("NoReturnTypes", RETURN_TYPES=None)
    with pytest.raises(TypeError, match="has no len"):
        run(runtime, {"1": node("Blocks"), "2": node("NoReturnTypes", x=["1", 0])}, [("2", 0)])


def test_a_wired_blocker_blocks_the_node_it_reaches(nodes, runtime):
    blocker = ExecutionBlocker("from outside")
    nodes.add("Consumer", RETURN_TYPES=("A", "B"))
    outputs = run(
        runtime, {"1": node("Consumer", x={"$external_input": "x"})}, [("1", 1)], kwargs={"x": blocker}, inputs=["x"]
    )
    assert outputs[0] is blocker and nodes.calls == []


def test_an_input_a_hidden_input_replaces_blocks_nothing(nodes, runtime):
    # The host sets the hidden value over the input of its name before it looks for blockers.
    nodes.add("Blocks", lambda: (ExecutionBlocker("stopped"),))
    nodes.add("Consumer", lambda **kwargs: (kwargs,), hidden={"uid": "UNIQUE_ID"})
    (received,) = run(runtime, {"1": node("Blocks"), "2": node("Consumer", uid=["1", 0], a=1)}, [("2", 0)])
    assert received == {"uid": "bb.2", "a": 1}
    assert nodes.ran() == ["Blocks", "Consumer"]


# --- hidden inputs ----------------------------------------------------------------------------

EVERY_HIDDEN_TYPE = {
    "shape_only": "EXTRA_PNGINFO",
    "p": "PROMPT",
    "u": "UNIQUE_ID",
    "d": "DYNPROMPT",
    "e": "EXTRA_DATA",
    "o": "NOT_A_HIDDEN_TYPE",
    "unique_id": "UNIQUE_ID",
}


def context_values():
    return {
        "unique_id": "bx",
        "prompt": {"the": "prompt"},
        # A one-element list holding a latent: _normalize_input_value would collapse it.
        "extra_pnginfo": [{"samples": 1}],
        "dynprompt": object(),
        "extra_data": {"api": "key"},
    }


def test_a_classic_function_gets_every_declared_hidden_input_after_its_inputs(nodes, runtime):
    context = context_values()
    nodes.add("Hidden", lambda **kwargs: (kwargs,), hidden=EVERY_HIDDEN_TYPE)
    entry = node("Hidden", u="from the entry", a=1)
    (received,) = run(runtime, {"3": entry}, [("3", 0)], hidden_context=context)
    # An input of the same name is replaced where it stands; the rest follow in declared order.
    assert list(received) == ["u", "a", "shape_only", "p", "d", "e", "o", "unique_id"]
    assert received["u"] == "bx.3" and received["unique_id"] == "bx" and received["o"] is None
    assert received["shape_only"] is context["extra_pnginfo"]  # not normalised
    assert received["p"] is context["prompt"] and received["d"] is context["dynprompt"]
    assert received["e"] is context["extra_data"]


def test_hidden_keyword_arguments_pass_the_signature_filter(nodes, runtime):
    nodes.add("Takes", hidden={"u": "UNIQUE_ID", "p": "PROMPT"}, run=lambda self, a, u: (a, u))
    assert run(runtime, {"3": node("Takes", a=1)}, [("3", 0), ("3", 1)]) == (1, "bb.3")


def test_a_nested_black_box_passes_its_own_hidden_values(quorvel, nodes, runtime):
    inner = document({"1": node("Hidden")}, outputs=[("1", 0)])

    def outer(uid, payload):
        (inner_uid,) = quorvel.BlackBoxRuntime.execute_subprompt(payload, {}, 1, {"unique_id": "in"})
        return (uid, inner_uid)

    nodes.add("Hidden", lambda uid: (uid,), hidden={"uid": "UNIQUE_ID"})
    nodes.add("Outer", outer, hidden={"uid": "UNIQUE_ID"})
    sub_prompt = {"2": node("Outer", payload=inner)}
    assert run(runtime, sub_prompt, [("2", 0), ("2", 1)], hidden_context={"unique_id": "out"}) == ("out.2", "in.1")


class ReadsHidden(ComfyNode):
    seen = []

    @classmethod
    def define_schema(cls):
        return Schema(outputs=[Output("*")], hidden=["unique_id", "prompt"])

    @classmethod
    def execute(cls, **kwargs):
        ReadsHidden.seen.append((kwargs, cls.hidden))
        return NodeOutput(cls.hidden.unique_id, cls.hidden.prompt, cls.hidden.account_token)


def test_a_schema_class_reads_its_hidden_values_from_a_holder(host, runtime):
    ReadsHidden.seen.clear()
    host.register("ReadsHidden", ReadsHidden)
    context = {"unique_id": 12, "prompt": {"p": 1}}
    outputs = run(runtime, {"3": node("ReadsHidden")}, [("3", 0), ("3", 1), ("3", 2)], hidden_context=context)
    # The one-element tuple types are read by their element; a name not given answers None.
    assert outputs == (12, {"p": 1}, None)
    ((kwargs, holder),) = ReadsHidden.seen
    assert kwargs == {}
    assert isinstance(holder, types.SimpleNamespace) and type(holder) is not types.SimpleNamespace
    assert holder.anything_else is None
    with pytest.raises(AttributeError):
        holder.__not_given__  # noqa: B018 - special names are missing as on any object
    assert vars(ReadsHidden)["hidden"] is None


def test_the_holder_class_follows_types_simplenamespace(quorvel, host, runtime, monkeypatch):
    ReadsHidden.seen.clear()
    host.register("ReadsHidden", ReadsHidden)

    class OwnNamespace(types.SimpleNamespace):
        pass

    run(runtime, {"3": node("ReadsHidden")}, [("3", 0)])
    monkeypatch.setattr(quorvel, "types", types.SimpleNamespace(SimpleNamespace=OwnNamespace))
    run(runtime, {"3": node("ReadsHidden")}, [("3", 0)])
    first, second = (holder for _, holder in ReadsHidden.seen)
    assert not isinstance(first, OwnNamespace) and isinstance(second, OwnNamespace)
    assert second.missing is None


# --- lazy inputs --------------------------------------------------------------------------


def switch(nodes, check=None, **attributes):
    def choose(pick, on_true=None, on_false=None, **_):
        return ["on_true"] if pick else ["on_false"]

    return nodes.add(
        "Switch",
        lambda pick, on_true, on_false, **_: (on_true if pick else on_false,),
        required={"pick": ("BOOLEAN",), "on_true": lazy(), "on_false": lazy()},
        check=check or choose,
        **attributes,
    )


def failing(**_):
    raise RuntimeError("the untaken branch ran")


@pytest.mark.parametrize("pick, expected", [(True, "yes"), (False, "no")])
def test_a_lazy_switch_runs_only_the_branch_it_asks_for(nodes, runtime, pick, expected):
    switch(nodes)
    nodes.add("Yes", (lambda: ("yes",)) if pick else failing)
    nodes.add("No", failing if pick else (lambda: ("no",)))
    sub_prompt = {
        "1": node("Yes"),
        "2": node("No"),
        "3": node("Switch", pick=pick, on_true=["1", 0], on_false=["2", 0]),
    }
    assert run(runtime, sub_prompt, [("3", 0)]) == (expected,)
    taken = "on_true" if pick else "on_false"
    untaken = "on_false" if pick else "on_true"
    # Asked with both unresolved, then again with the one it named resolved.
    assert [kwargs for _, kwargs, _ in nodes.checks] == [
        {"pick": pick, "on_true": None, "on_false": None},
        {"pick": pick, taken: expected, untaken: None},
    ]
    assert nodes.ran() == ["Yes" if pick else "No", "Switch"]
    assert nodes.calls[-1][1] == {"pick": pick, taken: expected, untaken: None}


def test_check_lazy_status_runs_with_the_hidden_values_set(nodes, runtime):
    cls = switch(nodes, hidden={"uid": "UNIQUE_ID"})
    nodes.add("Yes", lambda: ("yes",))
    sub_prompt = {"1": node("Yes"), "3": node("Switch", pick=True, on_true=["1", 0], on_false=["1", 0])}
    run(runtime, sub_prompt, [("3", 0)])
    # Resolving on_true ran node 1, so on_false's source has run: it counts as resolved too.
    assert [kwargs for _, kwargs, _ in nodes.checks] == [
        {"pick": True, "on_true": None, "on_false": None, "uid": "bb.3"},
        {"pick": True, "on_true": "yes", "on_false": "yes", "uid": "bb.3"},
    ]
    assert [vars(hidden)["uid"] for _, _, hidden in nodes.checks] == ["bb.3", "bb.3"]
    assert nodes.calls[-1][1] == {"pick": True, "on_true": "yes", "on_false": "yes", "uid": "bb.3"}
    assert vars(cls)["hidden"] == AT_REST


def test_check_lazy_status_that_always_names_the_same_input_ends(nodes, runtime):
    switch(nodes, check=lambda **_: ["on_true", "on_true", "pick"])
    nodes.add("Yes", lambda: ("yes",))
    nodes.add("No", failing)
    sub_prompt = {
        "1": node("Yes"),
        "2": node("No"),
        "3": node("Switch", pick=True, on_true=["1", 0], on_false=["2", 0]),
    }
    assert run(runtime, sub_prompt, [("3", 0)]) == ("yes",)
    assert len(nodes.checks) == 2


@pytest.mark.parametrize(
    "result",
    [
        pytest.param(("on_true",), id="a tuple"),
        pytest.param(None, id="None"),
        pytest.param([], id="an empty list"),
    ],
)
def test_only_a_list_from_check_lazy_status_asks_for_inputs(nodes, runtime, result):
    switch(nodes, check=lambda **_: result)
    nodes.add("Never", failing)
    sub_prompt = {"1": node("Never"), "3": node("Switch", pick=True, on_true=["1", 0], on_false=["1", 0])}
    assert run(runtime, sub_prompt, [("3", 0)]) == (None,)
    assert len(nodes.checks) == 1


def test_without_check_lazy_status_lazy_links_stay_unresolved_unless_their_source_ran(nodes, runtime):
    nodes.add("Lazy", required={"x": lazy()})
    nodes.add("Source", lambda: ("value",))
    sub_prompt = {"1": node("Source"), "2": node("Lazy", x=["1", 0])}
    assert run(runtime, sub_prompt, [("2", 0)]) == (None,)
    assert nodes.ran() == ["Lazy"]
    nodes.calls.clear()
    # Node 1 has run for the first slot: its value counts as resolved.
    assert run(runtime, sub_prompt, [("1", 0), ("2", 0)]) == ("value", "value")
    assert nodes.ran() == ["Source", "Lazy"]


def test_lazy_literals_and_markers_are_no_lazy_links(nodes, runtime):
    nodes.add("Lazy", required={"x": lazy(), "y": lazy()}, check=failing)
    outputs = run(
        runtime,
        {"1": node("Lazy", x=5, y={"$external_input": "y"})},
        [("1", 0), ("1", 1)],
        kwargs={"y": 6},
        inputs=["y"],
    )
    assert outputs == (5, 6) and nodes.checks == []


@pytest.mark.parametrize(
    "named, shown",
    [
        pytest.param("nope", "nope", id="no input of the entry"),
        pytest.param(5, "5", id="a name that is no str"),
    ],
)
def test_check_lazy_status_naming_no_lazy_input_is_refused(nodes, runtime, named, shown):
    cls = switch(nodes, check=lambda **_: ["on_false", named])
    nodes.add("Never", failing)
    sub_prompt = {"1": node("Never"), "7": node("Switch", pick=True, on_true=["1", 0], on_false=["1", 0])}
    refusal(runtime, sub_prompt, [("7", 0)], f"子图节点请求的惰性输入无效: 7.{shown} [Switch]")
    assert nodes.calls == [] and vars(cls)["hidden"] == AT_REST


class SchemaSwitch(ComfyNode):
    @classmethod
    def define_schema(cls):
        return Schema(
            inputs=[Input("pick", "BOOLEAN"), Input("on_true", "*", lazy=True), Input("on_false", "*", lazy=True)],
            outputs=[Output("*")],
        )

    def check_lazy_status(self, pick, on_true=None, on_false=None, **_):
        return ["on_true" if pick else "on_false"]

    @classmethod
    def execute(cls, pick, on_true=None, on_false=None, **_):
        return NodeOutput(on_true if pick else on_false)


class SchemaLazyPlaceholder(ComfyNode):
    """A lazy input, and only the check_lazy_status every schema class inherits."""

    @classmethod
    def define_schema(cls):
        return Schema(inputs=[Input("x", "*", lazy=True)], outputs=[Output("*")])

    @classmethod
    def execute(cls, x=None, **_):
        return NodeOutput(x)


def test_a_schema_class_uses_its_own_check_lazy_status(host, nodes, runtime):
    host.register("SchemaSwitch", SchemaSwitch)
    nodes.add("Yes", lambda: ("yes",))
    nodes.add("No", failing)
    sub_prompt = {
        "1": node("Yes"),
        "2": node("No"),
        "3": node("SchemaSwitch", pick=True, on_true=["1", 0], on_false=["2", 0], stale="old"),
    }
    assert run(runtime, sub_prompt, [("3", 0)]) == ("yes",)


def test_a_schema_class_s_inherited_placeholder_does_not_count(host, nodes, runtime):
    host.register("Placeholder", SchemaLazyPlaceholder)
    nodes.add("Never", failing)
    assert run(runtime, {"1": node("Never"), "2": node("Placeholder", x=["1", 0])}, [("2", 0)]) == (None,)


def test_check_lazy_status_naming_an_undeclared_literal_of_a_schema_class_is_refused(host, nodes, runtime):
    class NamesStale(SchemaSwitch):
        def check_lazy_status(self, **_):
            return ["stale"]

    host.register("NamesStale", NamesStale)
    nodes.add("Never", failing)
    sub_prompt = {
        "4": node("NamesStale", pick=True, on_true=["1", 0], on_false=["1", 0], stale="old"),
        "1": node("Never"),
    }
    refusal(runtime, sub_prompt, [("4", 0)], "子图节点请求的惰性输入无效: 4.stale [NamesStale]")
    assert vars(NamesStale)["hidden"] is None


def test_check_lazy_status_names_a_hidden_input_of_a_classic_class(nodes, runtime):
    # The hidden keyword argument is among what the function gets: asking for it asks nothing.
    switch(nodes, check=lambda **_: ["uid"], hidden={"uid": "UNIQUE_ID"})
    nodes.add("Never", failing)
    sub_prompt = {"1": node("Never"), "3": node("Switch", pick=True, on_true=["1", 0], on_false=["1", 0])}
    assert run(runtime, sub_prompt, [("3", 0)]) == (None,)


class InputName(str):
    """An input name of a str subclass: it equals, and hashes as, the text it holds."""


class UnhashableName(str):
    def __hash__(self):
        raise RuntimeError("no hash for this name")


@pytest.mark.parametrize(
    "named, error, message",
    [
        pytest.param("x", None, None, id="the input itself"),
        pytest.param(InputName("x"), None, None, id="a str subclass of its text"),
        pytest.param(
            InputName("y"), ValueError, "子图节点请求的惰性输入无效: 2.y [Lazy]", id="a str subclass of another text"
        ),
        pytest.param(["x"], TypeError, "unhashable type: 'list'", id="an unhashable name"),
        pytest.param(UnhashableName("x"), RuntimeError, "no hash for this name", id="a name whose hash raises"),
    ],
)
def test_check_lazy_status_names_checked_against_a_single_resolved_input(nodes, runtime, named, error, message):
    # The lazy link's source ran for the first slot, so its one input is resolved and no lazy link is left.
    nodes.add("Source", lambda: ("value",))
    nodes.add("Lazy", required={"x": lazy()}, check=lambda **_: [named])
    sub_prompt = {"1": node("Source"), "2": node("Lazy", x=["1", 0])}
    if error is None:
        assert run(runtime, sub_prompt, [("1", 0), ("2", 0)]) == ("value", "value")
        assert [kwargs for _, kwargs, _ in nodes.checks] == [{"x": "value"}]
        return
    with pytest.raises(error) as raised:
        run(runtime, sub_prompt, [("1", 0), ("2", 0)])
    assert type(raised.value) is error and str(raised.value) == message
    assert nodes.ran() == ["Source"]


def test_a_single_lazy_input_asked_for_takes_its_place(nodes, runtime):
    nodes.add("Source", lambda: ("value",))
    nodes.add("Lazy", required={"x": lazy()}, check=lambda x: ["x"] if x is None else [])
    assert run(runtime, {"1": node("Source"), "2": node("Lazy", x=["1", 0])}, [("2", 0)]) == ("value",)
    assert [kwargs for _, kwargs, _ in nodes.checks] == [{"x": None}, {"x": "value"}]
    assert nodes.calls[-1][1] == {"x": "value"}


@pytest.mark.parametrize(
    "entry_names",
    [
        pytest.param(["uid"], id="the one input"),
        pytest.param([InputName("uid")], id="the one input, of a str subclass"),
        pytest.param(["a", "uid"], id="the second input"),
        pytest.param([InputName("a"), "uid"], id="after a str subclass name"),
        pytest.param(["uid", InputName("a")], id="before a str subclass name"),
    ],
)
def test_a_hidden_input_replaces_the_input_of_its_text_where_it_stands(nodes, runtime, entry_names):
    nodes.add("Consumer", lambda **kwargs: (list(kwargs.items()),), hidden={"uid": "UNIQUE_ID", "own": "UNIQUE_ID"})
    inputs = {name: position for position, name in enumerate(entry_names)}
    (received,) = run(runtime, {"2": {"class_type": "Consumer", "inputs": inputs}}, [("2", 0)])
    replaced = [(name, "bb.2" if name == "uid" else position) for position, name in enumerate(entry_names)]
    assert received == [*replaced, ("own", "bb.2")]
    # The entry's own name object stays where a hidden value replaces its value.
    assert [type(name) for name, _ in received] == [*map(type, entry_names), str]


def test_an_awaitable_check_lazy_status_is_refused_without_a_warning(nodes, runtime):
    async def check(**_):
        return ["on_true"]

    cls = switch(nodes, check=check)
    nodes.add("Never", failing)
    sub_prompt = {"1": node("Never"), "3": node("Switch", pick=True, on_true=["1", 0], on_false=["1", 0])}
    gc.collect()  # what earlier tests left behind is not this test's to warn about
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        refusal(runtime, sub_prompt, [("3", 0)], "子图节点返回了异步结果，执行模式不支持: 3 [Switch]")
        gc.collect()
    assert [w for w in caught if issubclass(w.category, RuntimeWarning)] == []  # "never awaited"
    assert vars(cls)["hidden"] == AT_REST and nodes.calls == []


def test_a_lazy_input_resolved_to_a_blocker_blocks_the_node(nodes, runtime):
    blocker = ExecutionBlocker("late")
    switch(nodes)
    nodes.add("Blocks", lambda: (blocker,))
    sub_prompt = {"1": node("Blocks"), "3": node("Switch", pick=True, on_true=["1", 0], on_false=["1", 0])}
    assert run(runtime, sub_prompt, [("3", 0)])[0] is blocker
    assert nodes.ran() == ["Blocks"] and len(nodes.checks) == 1


# --- interrupts -------------------------------------------------------------------------------


def chain(nodes):
    classes = [nodes.add(f"Step{i}", lambda v=0: (v + 1,)) for i in range(1, 5)]
    del classes[0].hidden  # a class without `hidden` has none afterwards either
    sub_prompt = {"1": node("Step1"), "2": node("Step2", v=["1", 0]), "3": node("Step3", v=["2", 0])}
    sub_prompt["4"] = node("Step4", v=["3", 0])
    return classes, sub_prompt


def test_an_interrupt_at_the_third_node_propagates_and_the_next_run_is_exact(host, nodes, runtime):
    classes, sub_prompt = chain(nodes)
    host.interrupt_after(2)
    with pytest.raises(InterruptProcessingException, match="interrupted"):
        run(runtime, sub_prompt, [("4", 0)])
    assert nodes.ran() == ["Step1", "Step2"]
    assert "hidden" not in vars(classes[0]) and all(vars(cls)["hidden"] == AT_REST for cls in classes[1:])
    nodes.calls.clear()
    assert run(runtime, sub_prompt, [("4", 0)]) == (4,)
    assert nodes.ran() == ["Step1", "Step2", "Step3", "Step4"]


def test_an_interrupt_before_check_lazy_status(host, nodes, runtime):
    cls = switch(nodes)
    nodes.add("Yes", lambda: ("yes",))
    sub_prompt = {"1": node("Yes"), "3": node("Switch", pick=True, on_true=["1", 0], on_false=["1", 0])}
    host.interrupt()
    with pytest.raises(InterruptProcessingException):
        run(runtime, sub_prompt, [("3", 0)])
    assert nodes.checks == [] and vars(cls)["hidden"] == AT_REST


@pytest.mark.parametrize("replacement", [None, 5], ids=["absent", "not callable"])
def test_without_a_callable_interrupt_check_nodes_run(host, nodes, runtime, replacement):
    _, sub_prompt = chain(nodes)
    host.remove_before_node_execution()
    if replacement is not None:
        host.nodes.before_node_execution = replacement
    assert run(runtime, sub_prompt, [("4", 0)]) == (4,)


# --- lists ------------------------------------------------------------------------------------


def listing(nodes, outputs, flags, **attributes):
    return nodes.add("Lists", lambda: outputs, OUTPUT_IS_LIST=flags, RETURN_TYPES=("*",) * len(outputs), **attributes)


@pytest.mark.parametrize(
    "flags, link, expected",
    [
        pytest.param((True, False), ["1", 0], 7, id="flagged list of one: its element"),
        pytest.param((True, False), ["1", 1], ["not", "flagged"], id="unflagged list: as it is"),
        pytest.param([1, 0], ["1", 0], 7, id="flags tested for truth"),
        pytest.param((True,), ["1", 1], ["not", "flagged"], id="a flag sequence shorter than the outputs"),
        pytest.param(None, ["1", 0], [7], id="OUTPUT_IS_LIST None"),
    ],
)
def test_a_flagged_output_of_one_feeds_its_element(nodes, runtime, flags, link, expected):
    listing(nodes, ([7], ["not", "flagged"]), flags)
    nodes.add("Consumer", lambda x: (x,))
    assert run(runtime, {"1": node("Lists"), "2": node("Consumer", x=link)}, [("2", 0)]) == (expected,)


def test_the_single_output_rule_reads_a_flagged_output(nodes, runtime):
    listing(nodes, (["only"],), (True,))
    nodes.add("Consumer", lambda x: (x,))
    assert run(runtime, {"1": node("Lists"), "2": node("Consumer", x=["1", 3])}, [("2", 0)]) == ("only",)


def test_a_replaced_resolver_s_negative_index_reads_no_flagged_output(nodes, runtime, monkeypatch):
    # A replaced _resolve_value may let through a link _resolve_value refuses: a negative
    # index too large for a C integer is then no flagged output, and no error is left behind.
    listing(nodes, (["a"],), (True,))
    nodes.add("Consumer", lambda x: (x,))
    original = runtime._resolve_value

    def resolve(value, execute_node, external_inputs):
        if value == ["1", -(10**30)]:
            return execute_node("1")[0]
        return original(value, execute_node, external_inputs)

    monkeypatch.setattr(runtime, "_resolve_value", staticmethod(resolve))
    sub_prompt = {"1": node("Lists"), "2": node("Consumer", x=["1", -(10**30)])}
    assert run(runtime, sub_prompt, [("2", 0)]) == (["a"],)


@pytest.mark.parametrize("length", [0, 2])
def test_a_node_the_host_would_map_over_a_list_is_refused(nodes, runtime, length):
    listing(nodes, (list(range(length)),), (True,))
    consumer = nodes.add("Consumer", lambda x: (x,))
    sub_prompt = {"1": node("Lists"), "5": node("Consumer", x=["1", 0])}
    refusal(runtime, sub_prompt, [("5", 0)], "子图节点需按列表逐项执行，执行模式不支持: 5 [Consumer]")
    assert nodes.ran() == ["Lists"] and vars(consumer)["hidden"] == AT_REST


def test_an_exposed_flagged_output_is_the_list(nodes, runtime):
    outputs = ([1, 2, 3],)
    listing(nodes, outputs, (True,))
    (slot,) = run(runtime, {"1": node("Lists")}, [("1", 0)])
    assert slot is outputs[0]


@pytest.mark.parametrize("flagged", [["a", "b"], ["a"]], ids=["flagged list of two", "flagged list of one"])
def test_a_class_that_takes_lists_gets_every_input_as_a_list(nodes, runtime, flagged):
    listing(nodes, (flagged, "plain"), (True, False))
    nodes.add(
        "TakesLists",
        lambda **kwargs: (kwargs,),
        required={"image": ("IMAGE",), "lazy_one": lazy()},
        hidden={"uid": "UNIQUE_ID"},
        INPUT_IS_LIST=True,
    )
    nodes.add("Never", failing)
    entry = node(
        "TakesLists",
        whole=["1", 0],
        plain=["1", 1],
        image=[["t"]],  # normalised (collapsed) first, then wrapped
        literal=3,
        wired={"$external_input": "w"},
        lazy_one=["9", 0],
    )
    (received,) = run(
        runtime, {"1": node("Lists"), "2": entry, "9": node("Never")}, [("2", 0)], kwargs={"w": 4}, inputs=["w"]
    )
    assert received == {
        "whole": flagged,
        "plain": ["plain"],
        "image": ["t"],
        "literal": [3],
        "wired": [4],
        "lazy_one": (None,),
        "uid": ["bb.2"],
    }
    assert received["whole"] is flagged


def test_a_blocker_in_a_flagged_list_blocks_a_class_that_takes_lists(nodes, runtime):
    blocker = ExecutionBlocker("stopped")
    listing(nodes, ([1, blocker, ExecutionBlocker("later")],), (True,))
    nodes.add("TakesLists", INPUT_IS_LIST=True, RETURN_TYPES=("A", "B"))
    outputs = run(runtime, {"1": node("Lists"), "2": node("TakesLists", x=["1", 0])}, [("2", 0), ("2", 1)])
    assert outputs[0] is blocker and outputs[1] is blocker
    assert nodes.ran() == ["Lists"]


def test_input_is_list_is_read_on_the_node_object(nodes, runtime):
    cls = nodes.add("TakesLists", lambda x: (x,), INPUT_IS_LIST=False)
    cls.__init__ = lambda self: setattr(self, "INPUT_IS_LIST", True)
    assert run(runtime, {"1": node("TakesLists", x=1)}, [("1", 0)]) == ([1],)


# --- the schema test and the class reads, with and without a metaclass of their own ----------


class Meta(type):
    """A metaclass that changes nothing: its classes are asked as they are."""


class NamedStr(str):
    """A class name that is no exact str, whose comparisons are its own."""

    def __eq__(self, other):
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def renamed_base(name):
    base = type("Base", (), {})
    base.__name__ = name
    return base


@pytest.mark.parametrize("metaclass", [type, Meta], ids=["type", "own metaclass"])
@pytest.mark.parametrize(
    "make_base, schema",
    [
        pytest.param(lambda: ComfyNode, True, id="derived from ComfyNode"),
        pytest.param(lambda: type("_ComfyNodeInternal", (), {}), True, id="a base of that name"),
        pytest.param(lambda: renamed_base("_ComfyNodeInternal"), True, id="a base renamed to it"),
        pytest.param(lambda: renamed_base(NamedStr("_ComfyNodeInternal")), True, id="a str subclass name"),
        pytest.param(lambda: renamed_base("ComfyNodeInternal"), False, id="another name"),
        pytest.param(lambda: int, False, id="a built-in base"),
    ],
)
def test_a_schema_class_is_known_by_a_base_s_name(host, runtime, metaclass, make_base, schema):
    base = make_base()
    if metaclass is Meta and type(base) is not type:
        pytest.skip("the base has a metaclass of its own")

    def run(self, **kwargs):
        return (kwargs,)

    namespace = {
        "FUNCTION": "run",
        "run": run,
        "INPUT_TYPES": classmethod(lambda cls: {"required": {"a": ("INT",)}}),
        "OUTPUT_IS_LIST": (False,),
    }
    cls = metaclass("Node", (base,), namespace)
    host.register("Node", cls)
    payload = document({"1": node("Node", a=1, stale=2)}, outputs=[("1", 0)])
    (received,) = runtime.execute_subprompt(payload, {}, 1)
    # A schema class drops the undeclared literal; any other class keeps it.
    assert received == ({"a": 1} if schema else {"a": 1, "stale": 2})
