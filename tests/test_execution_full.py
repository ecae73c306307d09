"""What only the full build's runner does beyond the guarantees of test_execution.py: nested
runs with their own hidden values, a node function that builds an expansion plan, and hostile
hidden values (the hidden values and the signature filter themselves are in test_node_call.py)."""

import pytest

from execution_graph import Hostile, document, hostile, node, run_with

pytestmark = pytest.mark.full


def test_a_nested_run_has_the_hidden_values_of_its_own_nodes(quorvel, graph, runtime):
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


# --- hostile hidden values: their own errors, never a crash ----------------------------------


@pytest.mark.parametrize(
    "context",
    [
        pytest.param(lambda: {"unique_id": hostile("__bool__")}, id="unique id whose truth raises"),
        pytest.param(lambda: {"unique_id": hostile("__str__")}, id="unique id whose str raises"),
    ],
)
def test_a_hostile_unique_id_raises_its_own_error(graph, runtime, context):
    payload = document({"1": node("Echo")}, outputs=[("1", 0)])
    with pytest.raises(Hostile):
        runtime.execute_subprompt(payload, {"x": 1}, 1, context())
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


class Name(str):
    """An input name of a str subclass."""


class NamedByStr:
    """A declared input name whose str() is a str subclass."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return Name(self.text)


WRAPPED = [[5]]  # IMAGE takes the 5 out of it; INT and "*" keep it as it is


@pytest.mark.parametrize(
    "declared, inputs, expected",
    [
        pytest.param(
            {"required": {**{f"i{n}": ("INT",) for n in range(9)}, "image": ("IMAGE",)}},
            {"i8": WRAPPED, "image": WRAPPED},
            (WRAPPED, 5),
            id="more declared inputs than a few",
        ),
        pytest.param(
            {"required": {"image": ("INT",), "n": ("INT",)}, "optional": {"image": ("IMAGE",)}},
            {"n": WRAPPED, "image": WRAPPED},
            (WRAPPED, 5),
            id="declared twice, the last type",
        ),
        pytest.param(
            {"required": {NamedByStr("image"): ("IMAGE",), "n": ("INT",)}},
            {"n": WRAPPED, "image": WRAPPED},
            (WRAPPED, 5),
            id="a declared name whose str() is a str subclass",
        ),
        pytest.param(
            {"required": {"image": ("IMAGE",)}},
            {Name("image"): WRAPPED, "other": WRAPPED},
            (5, WRAPPED),
            id="an input name of a str subclass",
        ),
        pytest.param({"required": {"image": ("IMAGE",)}}, {"other": WRAPPED}, (WRAPPED,), id="an undeclared input"),
    ],
)
def test_each_input_is_normalised_for_the_type_declared_under_its_name(graph, runtime, declared, inputs, expected):
    graph.add("Typed", declared=declared)
    slots = [("1", index) for index in range(len(expected))]
    assert run_with(runtime, {"1": {"class_type": "Typed", "inputs": inputs}}, slots) == expected
