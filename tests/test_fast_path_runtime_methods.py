"""The module's own static methods called from inside the module: while the attribute
`BlackBoxRuntime.<name>` looked up at the call is the module's original function, its body runs
directly, and otherwise the attribute is called as any callable. Each run here is observed as
it is and again with one method replaced by a function that forwards to the original (on the
class, or on a subclass the module's global `BlackBoxRuntime` is bound to): both must agree in
every event and outcome, the errors of the argument checks included."""

import contextlib
import itertools

import pytest

from conftest import BUILD
from fast_path_harness import assert_same, document, node, note, observe, replaced
from standin_host import NodeOutput

# The static methods each build's runner calls through BlackBoxRuntime (the plan builder's own
# is with the plans).
INTERNAL = {
    "full": [
        "_resolve_external_inputs",
        "_validate_external_inputs",
        "_check_input_shape",
        "_extract_expected_input_types",
        "_normalize_input_value",
        "_resolve_value",
        "_unwrap_node_output",
        "_normalize_output_index",
    ],
    "py310": ["_resolve_external_inputs", "_resolve_value"],
}[BUILD]


def forwarded(runtime, name):
    """BlackBoxRuntime.name replaced by a static method forwarding to the original."""
    original = getattr(runtime, name)

    def forward(*args, **kwargs):
        note("forwarded", name)
        return original(*args, **kwargs)

    return replaced(runtime, name, staticmethod(forward))


@contextlib.contextmanager
def rebound(quorvel, runtime, name):
    """The module's global BlackBoxRuntime bound to a subclass whose `name` forwards."""
    original = getattr(runtime, name)

    def forward(*args, **kwargs):
        note("forwarded", name)
        return original(*args, **kwargs)

    subclass = type("BlackBoxRuntime", (runtime,), {name: staticmethod(forward)})
    with replaced(quorvel, "BlackBoxRuntime", subclass):
        yield


@contextlib.contextmanager
def set_plainly(runtime, name):
    """The original function set again as a plain class attribute: still the module's own."""
    with replaced(runtime, name, getattr(runtime, name)):
        yield


def without_forwarding(observation):
    forwarded_calls = [event for event in observation.events if event[0] == "forwarded"]
    observation.events = [event for event in observation.events if event[0] != "forwarded"]
    return observation, forwarded_calls


class Shaped:
    shape = (1, 2)


SHAPED = Shaped()
TENSOR_LIKE = NodeOutput(value=SHAPED)
WIRED = NodeOutput(data=3)


def arguments(payload, kwargs, slots, hidden_context=None):
    return (payload, kwargs, slots) if BUILD == "py310" else (payload, kwargs, slots, hidden_context)


def rich_run(scenario):
    """Links (to a node whose outputs are wrappers), wired inputs through markers, typed
    inputs that collapse, a wildcard input, the single-output rule, a slot left empty."""
    scenario.node("Source", run=lambda record: lambda self, **inputs: record(inputs) or [WIRED, (TENSOR_LIKE,)])
    scenario.node("Single", run=lambda record: lambda self, **inputs: record(inputs) or NodeOutput(value="single"))
    scenario.node(
        "Typed",
        declared={"required": {"image": ("IMAGE",), "count": ("INT",), "any": ("*",)}, "optional": {"m": "MASK"}},
    )
    sub_prompt = {
        "1": node("Typed", image=[[SHAPED]], count={"$external_input": "x"}, any=["2", 1], m=["3", 7], w=["2", 0]),
        "2": node("Source", v={"$external_input": "img"}),
        "3": node("Single"),
    }
    payload = document(
        sub_prompt,
        outputs=[("1", 0), ("1", 1), ("2", 1), ("3", 4)],
        inputs=[{"name": "x", "type": "INT"}, {"name": "img", "type": "IMAGE", "required": False}],
    )
    return arguments(payload, {"x": WIRED, "img": [TENSOR_LIKE], "ignored": 1}, 5, {"unique_id": 4})


class Text(str):
    pass


class Typed:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return Text(self.text)


def failing(sub_prompt, outputs, inputs=(), kwargs=None, declared=None):
    def build(scenario):
        scenario.node("Node", declared=declared)
        scenario.node("Raises", run=lambda record: lambda self, **inputs: record(inputs) or 1 / 0)
        return arguments(document(sub_prompt, outputs=outputs, inputs=inputs), kwargs or {}, len(outputs))

    return build


RUNS = {
    "a rich run": rich_run,
    "a link index True": failing({"1": node("Node", a=["2", True]), "2": node("Node", b=1)}, [("1", 0)]),
    "a link index past the end": failing({"1": node("Node", a=["2", 3]), "2": node("Node", b=1, c=2)}, [("1", 0)]),
    "an exposed output past the end": failing({"1": node("Node", a=1, b=2)}, [("1", 2)]),
    "an exposed output index int() refuses": failing({"1": node("Node", a=1)}, [("1", "x")]),
    "a node that raises": failing({"1": node("Node", a=["2", 0]), "2": node("Raises")}, [("1", 0)]),
    "a missing wired input": failing({"1": node("Node")}, [("1", 0)], inputs=[{"name": "x", "type": "INT"}]),
    "a wired value of the wrong type": failing(
        {"1": node("Node", a={"$external_input": "x"})},
        [("1", 0)],
        inputs=[{"name": "x", "type": "INT"}],
        kwargs={"x": "text"},
    ),
}
FULL_ONLY_RUNS = {
    "an exposed input type whose text is a str subclass": failing(
        {"1": node("Node")}, [("1", 0)], inputs=[{"name": "x", "type": Typed("INT")}], kwargs={"x": 1}
    ),
    "a declared input type whose text is a str subclass": failing(
        {"1": node("Node", a=1)}, [("1", 0)], declared={"required": {"a": (Typed("INT"),)}}
    ),
}
if BUILD == "full":
    RUNS.update(FULL_ONLY_RUNS)


def plan_build(sub_prompt, outputs, inputs=(), kwargs=None):
    def build(scenario):
        scenario.node("Node", RETURN_TYPES=("A", "B"))
        scenario.node("Single", RETURN_TYPES=("A",))
        return (document(sub_prompt, outputs=outputs, inputs=inputs), kwargs or {}, len(outputs), "bb")

    return build


PLANS = {
    "a plan": plan_build(
        {
            "1": node("Node", a=["2", 1], b=["3", 5], c={"$external_input": "x"}, d=[["x"]]),
            "2": node("Node"),
            "3": node("Single"),
        },
        [("1", 0), ("2", 1), ("3", 9)],
        inputs=[{"name": "x", "type": "IMAGE"}],
        kwargs={"x": [TENSOR_LIKE]},
    ),
    "a plan with an index past the declared outputs": plan_build(
        {"1": node("Node", a=["2", 2]), "2": node("Node")}, [("1", 0)]
    ),
    "a plan with link indices int() converts": plan_build(
        {"1": node("Node", a=["2", True], b=["2", "1"], c=["2", 1.9]), "2": node("Node")}, [("1", 0)]
    ),
    "a plan with a link index int() refuses": plan_build(
        {"1": node("Node", a=["2", "x"]), "2": node("Node")}, [("1", 0)]
    ),
}


def observe_run(quorvel, runtime, host, build, variant, name):
    routes = {
        "forwarded": lambda scenario: forwarded(runtime, name),
        "forwarded on a rebound subclass": lambda scenario: rebound(quorvel, runtime, name),
        "the original set plainly": lambda scenario: set_plainly(runtime, name),
    }
    return observe(runtime, host, build, route=routes[variant] if variant else None)


VARIANTS = ["forwarded", "forwarded on a rebound subclass", "the original set plainly"]


@pytest.mark.both
@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("name", INTERNAL)
@pytest.mark.parametrize("run", RUNS)
def test_runs_with_a_method_replaced(quorvel, runtime, host, run, name, variant):
    build = RUNS[run]
    own = observe_run(quorvel, runtime, host, build, None, name)
    other, forwarded_calls = without_forwarding(observe_run(quorvel, runtime, host, build, variant, name))
    assert_same(own, other)
    if variant == "the original set plainly":
        assert forwarded_calls == []


@pytest.mark.both
@pytest.mark.parametrize("name", INTERNAL)
def test_the_rich_run_calls_each_method_through_the_class(quorvel, runtime, host, name):
    """The replaced methods are called at all (so the comparisons above compare something)."""
    _, forwarded_calls = without_forwarding(observe_run(quorvel, runtime, host, rich_run, "forwarded", name))
    assert forwarded_calls


def observe_plan(quorvel, runtime, host, build, variant, name):
    graph = host.graph

    def record(*call):
        graph.calls.append(call)
        note("builder", *call)

    graph._record = record

    def numbered(scenario):
        graph._numbers = itertools.count(1)  # the same builder prefixes in every observation
        return build(scenario)

    routes = {
        "forwarded": lambda scenario: forwarded(runtime, name),
        "forwarded on a rebound subclass": lambda scenario: rebound(quorvel, runtime, name),
        "the original set plainly": lambda scenario: set_plainly(runtime, name),
    }
    return observe(runtime, host, numbered, route=routes[variant] if variant else None, call=runtime.build_expand_plan)


@pytest.mark.full
@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize(
    "name",
    [
        "_resolve_external_inputs",
        "_validate_external_inputs",
        "_check_input_shape",
        "_unwrap_node_output",
        "_normalize_declared_output_index",
    ],
)
@pytest.mark.parametrize("plan", PLANS)
def test_plans_with_a_method_replaced(quorvel, runtime, host, plan, name, variant):
    own = observe_plan(quorvel, runtime, host, PLANS[plan], None, name)
    other, forwarded_calls = without_forwarding(observe_plan(quorvel, runtime, host, PLANS[plan], variant, name))
    assert_same(own, other)
    if plan == "a plan" and variant != "the original set plainly":
        assert forwarded_calls


@pytest.mark.full
@pytest.mark.parametrize("replaced_from_the_start", [False, True])
def test_a_method_replaced_during_a_run_is_used_from_then_on(quorvel, runtime, host, replaced_from_the_start):
    """A node function replaces _unwrap_node_output: every later unwrap of the same run goes
    to the replacement, whether the run started on the fast path or not."""
    original = runtime._unwrap_node_output

    def later(value):
        note("replacement", repr(value))
        return original(value)

    def replacing(record):
        def run(self, **inputs):
            record(inputs)
            runtime._unwrap_node_output = staticmethod(later)
            return [NodeOutput(value="first"), "second"]

        return run

    def build(scenario):
        scenario.node("Replaces", run=replacing)
        sub_prompt = {"1": node("Node", a=["2", 0], b=["2", 1], c=NodeOutput(value="literal")), "2": node("Replaces")}
        return arguments(document(sub_prompt, outputs=[("1", 0), ("1", 2)]), {}, 2)

    def build_with_node(scenario):
        scenario.node("Node")
        return build(scenario)

    with replaced(runtime, "_unwrap_node_output", vars(runtime)["_unwrap_node_output"]):
        route = (lambda scenario: forwarded(runtime, "_unwrap_node_output")) if replaced_from_the_start else None
        observation = observe(runtime, host, build_with_node, route=route)
    later_calls = [event for event in observation.events if event[0] == "replacement"]
    # Node 2's two outputs; node 1's inputs (a link's output, unwrapped by _resolve_value and
    # again by _normalize_input_value; the literal only by the latter); node 1's three outputs.
    assert [value for _, value in later_calls] == [
        "NodeOutput({'value': 'first'})",
        "'second'",
        "'first'",
        "'first'",
        "'second'",
        "'second'",
        "NodeOutput({'value': 'literal'})",
        "'first'",
        "'second'",
        "'literal'",
    ]
