"""The two roads of a black box, end to end: the expansion plan run by the stand-in host, and
execute_subprompt on the same document and inputs. Where the roads agree by design they
give the same outputs; one table shows where they differ by design."""

from collections import Counter

import pytest

from standin_host import NodeOutput

pytestmark = pytest.mark.full


class Runs:
    """Every node function call of one road, as (class type, keyword arguments)."""

    def __init__(self):
        self.calls = []


def register_classes(host, runs):
    """Plain node classes: inputs of types that are not normalised, RETURN_TYPES matching
    what each function returns, no hidden inputs, plain (unwrapped) outputs."""

    def node_class(class_type, inputs, return_types, function):
        def run(self, **kwargs):
            runs.calls.append((class_type, kwargs))
            return function(**kwargs)

        def INPUT_TYPES(cls):
            return {"required": {name: (type_text,) for name, type_text in inputs.items()}}

        namespace = {
            "INPUT_TYPES": classmethod(INPUT_TYPES),
            "RETURN_TYPES": return_types,
            "FUNCTION": "run",
            "run": run,
        }
        host.register(class_type, type(class_type, (), namespace))

    node_class("Const", {"value": "INT"}, ("INT",), lambda value: (value,))
    node_class("Add", {"a": "INT", "b": "INT"}, ("INT",), lambda a, b: (a + b,))
    node_class("DivMod", {"a": "INT", "b": "INT"}, ("INT", "INT"), lambda a, b: divmod(a, b))
    node_class("Join", {"left": "STRING", "right": "STRING"}, ("STRING",), lambda left, right: (left + right,))
    node_class("Describe", {"thing": "THING"}, ("STRING", "THING"), lambda thing: (repr(thing), thing))
    node_class(
        "Pair",
        {"first": "FLOAT", "second": "FLOAT"},
        ["FLOAT", "FLOAT", "STRING"],
        lambda first, second: (second, first, f"{first}/{second}"),
    )


def const(value):
    return {"class_type": "Const", "inputs": {"value": value}}


def marker(name):
    return {"$external_input": name}


def exposed(*sources):
    return [{"source": list(source)} for source in sources]


AGREEING = [
    # (case, document, wired values, slot count, the outputs both roads give)
    (
        "chain",
        {
            "sub_prompt": {
                "1": const(5),
                "2": {"class_type": "Add", "inputs": {"a": ["1", 0], "b": 3}},
                "3": {"class_type": "Add", "inputs": {"a": ["2", 0], "b": ["2", 0]}},
            },
            "exposed_outputs": exposed(("3", 0)),
        },
        {},
        1,
        (16,),
    ),
    (
        "fan-in and fan-out",
        {
            "sub_prompt": {
                "a": const(17),
                "b": const(5),
                "q": {"class_type": "DivMod", "inputs": {"a": ["a", 0], "b": ["b", 0]}},
                "s": {"class_type": "Add", "inputs": {"a": ["q", 0], "b": ["q", 1]}},
                "t": {"class_type": "Add", "inputs": {"a": ["q", 1], "b": ["a", 0]}},
            },
            "exposed_outputs": exposed(("s", 0), ("t", 0), ("q", 1), ("q", 0)),
        },
        {},
        4,
        (5, 19, 2, 3),
    ),
    (
        "a link to a later node, ids as numbers",
        {
            "sub_prompt": {
                "1": {"class_type": "Add", "inputs": {"a": [3, 0], "b": [2, 0]}},
                "2": const(40),
                "3": const(2),
            },
            "exposed_outputs": exposed((1, 0), (3, 0)),
        },
        {},
        2,
        (42, 2),
    ),
    (
        "literals",
        {
            "sub_prompt": {
                "j": {"class_type": "Join", "inputs": {"left": "black ", "right": "box"}},
                "t": {"class_type": "Describe", "inputs": {"thing": ("a", 2)}},
                "l": {"class_type": "Describe", "inputs": {"thing": [1, 2, 3]}},
                "d": {"class_type": "Describe", "inputs": {"thing": {"source": ["j", 0]}}},
                "p": {"class_type": "Pair", "inputs": {"first": 1.5, "second": 2}},
            },
            "exposed_outputs": exposed(("j", 0), ("t", 1), ("l", 1), ("d", 0), ("p", 2), ("p", 0)),
        },
        {},
        6,
        ("black box", ("a", 2), [1, 2, 3], "{'source': ['j', 0]}", "1.5/2", 2),
    ),
    (
        "markers",
        {
            "exposed_inputs": [
                {"name": "n", "type": "INT"},
                {"name": "text", "type": "STRING"},
                {"name": "thing", "type": "THING"},
                {"name": "spare", "type": "INT", "required": False},
            ],
            "sub_prompt": {
                "1": {"class_type": "Add", "inputs": {"a": marker("n"), "b": marker("n")}},
                "2": {"class_type": "Join", "inputs": {"left": marker("text"), "right": "!"}},
                "3": {"class_type": "Describe", "inputs": {"thing": marker("thing")}},
            },
            "exposed_outputs": exposed(("1", 0), ("2", 0), ("3", 1)),
        },
        {"n": 21, "text": NodeOutput(value="wrapped"), "thing": ["x", "y", "z"], "unused": 0},
        3,
        (42, "wrapped!", ["x", "y", "z"]),
    ),
    (
        "more slots than exposed outputs",
        {"sub_prompt": {"1": const(1)}, "exposed_outputs": exposed(("1", 0))},
        {},
        3,
        (1, None, None),
    ),
    (
        "fewer slots than exposed outputs",
        {
            "sub_prompt": {"1": const(1), "2": const(2)},
            "exposed_outputs": exposed(("2", 0), ("1", 0)),
        },
        {},
        1,
        (2,),
    ),
]


def run_both_roads(quorvel, host, document, wired, slots):
    runtime = quorvel.BlackBoxRuntime
    executed, expanded = Runs(), Runs()

    register_classes(host, executed)
    direct = runtime.execute_subprompt(document, dict(wired), slots)

    host.reset()
    register_classes(host, expanded)
    plan = runtime.build_expand_plan(document, dict(wired), slots)
    through_host, _ = host.run_expansion(plan)
    return direct, through_host, executed.calls, expanded.calls


def canonical(calls):
    return [repr(call) for call in calls]


@pytest.mark.parametrize("document, wired, slots, outputs", [c[1:] for c in AGREEING], ids=[c[0] for c in AGREEING])
def test_roads_agree(quorvel, host, document, wired, slots, outputs):
    direct, through_host, executed, expanded = run_both_roads(quorvel, host, document, wired, slots)
    assert type(direct) is tuple
    assert through_host == direct == outputs
    # The host ran every expanded node once; the runner ran only what the used slots need,
    # each node at most once and with the same arguments (the order may differ).
    assert len(expanded) == len(document["sub_prompt"])
    assert not Counter(canonical(executed)) - Counter(canonical(expanded))


def test_roads_differ_by_design_on_text_indices(quorvel, host):
    """A link index written as text: the runner takes only an int, the plan converts it."""
    document = {
        "sub_prompt": {"1": const(4), "2": {"class_type": "Add", "inputs": {"a": ["1", "0"], "b": 1}}},
        "exposed_outputs": exposed(("2", 0)),
    }
    runtime = quorvel.BlackBoxRuntime
    register_classes(host, Runs())
    with pytest.raises(ValueError) as caught:
        runtime.execute_subprompt(document, {}, 1)
    assert str(caught.value) == "子图连线输出索引无效: 1[0]"

    plan = runtime.build_expand_plan(document, {}, 1)
    assert host.run_expansion(plan)[0] == (5,)


def test_roads_differ_by_design_on_declared_output_counts(quorvel, host):
    """A node that declares two outputs but returns one: the runner reads the actual outputs
    (the single-output rule applies), the plan trusts the declaration."""
    runtime = quorvel.BlackBoxRuntime

    class Short:
        RETURN_TYPES = ("INT", "INT")
        FUNCTION = "run"

        @classmethod
        def INPUT_TYPES(cls):
            return {"required": {}}

        def run(self):
            return (7,)

    host.register("Short", Short)
    document = {"sub_prompt": {"1": {"class_type": "Short"}}, "exposed_outputs": exposed(("1", 1))}
    assert runtime.execute_subprompt(document, {}, 1) == (7,)

    plan = runtime.build_expand_plan(document, {}, 1)
    assert plan["result"] == (["g1.1", 1],)
    with pytest.raises(IndexError):
        host.run_expansion(plan)
