"""What only the 3.10 build's runner does, beyond the guarantees of test_execution.py and
test_resolve_value.py: node outputs kept as returned and read through their own `len()` and
subscription (a blocked node's giving its blocker at every index; the other kinds of result
are in test_execute_results.py), wrappers and markers passed on unchanged, no `hidden`
attribute and no INPUT_TYPES() (the recording graph refuses both here), and
`_resolve_external_inputs` without unwrapping."""

import pytest

from execution_graph import TupleSubclass, document, node
from standin_host import ExecutionBlocker, GetOnly, NodeOutput

pytestmark = pytest.mark.py310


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


class FakeExecuteNode:
    def __init__(self, outputs):
        self.outputs = outputs
        self.calls = []

    def __call__(self, node_id):
        self.calls.append(node_id)
        return self.outputs


# --- node outputs as returned ---------------------------------------------------------------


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


def test_resolve_value_reads_outputs_through_their_own_protocol(runtime):
    outputs = Recorded(("a",), 4)
    assert runtime._resolve_value([1, 3], FakeExecuteNode(outputs), {}) == ("item", 3)
    assert runtime._resolve_value([1, -9], FakeExecuteNode(outputs), {}) == ("item", -9)
    assert outputs.asked == [3, -9]
    with pytest.raises(IndexError):
        runtime._resolve_value([1, -3], FakeExecuteNode(("a", "b")), {})
    with pytest.raises(TypeError, match="has no len"):
        runtime._resolve_value([1, 0], FakeExecuteNode(5), {})


def test_a_blocked_nodes_outputs_give_its_blocker_at_every_index(graph, runtime, kept):
    blocker = ExecutionBlocker("stop")
    graph.add("Blocks", lambda: blocker)
    payload = document({"1": node("Blocks"), "2": node("Echo", x="")}, outputs=[("2", 0), ("1", 0)])
    assert runtime.execute_subprompt(payload, {}, 2) == ("", blocker)
    outputs = kept[0]("1")
    assert isinstance(outputs, tuple) and tuple(outputs) == (blocker,)
    for index in (0, 1, 99, -1, -50):
        assert runtime._resolve_value(["1", index], kept[0], {}) is blocker
    # An index that is no int is no link, as before: the list itself.
    link = ["1", "0"]
    assert runtime._resolve_value(link, kept[0], {}) is link
    # A tuple of the host's own holding a blocker is read as any tuple.
    assert runtime._resolve_value(["4", 1], FakeExecuteNode(TupleSubclass((blocker,))), {}) == ["4", 1]


def test_a_blocked_nodes_outputs_cannot_be_made_by_host_code(graph, runtime, kept):
    # Host code that got hold of a blocked node's outputs cannot make another of their type (an
    # empty one, returned by a node, would be read as holding a blocker).
    graph.add("Blocks", lambda: ExecutionBlocker("stop"))
    payload = document({"1": node("Blocks"), "2": node("Echo", x="")}, outputs=[("2", 0), ("1", 0)])
    runtime.execute_subprompt(payload, {}, 2)
    blocked_type = type(kept[0]("1"))
    with pytest.raises(TypeError):
        blocked_type(())
    with pytest.raises(TypeError):
        tuple.__new__(blocked_type, ())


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


# --- node classes are only read ----------------------------------------------------------------


class Base:
    hidden = "inherited"


def test_the_runner_never_reads_input_types_nor_sets_hidden(graph, runtime):
    inherits = graph.add("Inherits", run=lambda self, **kw: (type(self).hidden,), bases=(Base,))
    graph.add("Own", run=lambda self, **kw: (type(self).hidden,), hidden="own")
    payload = document({"1": node("Inherits", x=["2", 0]), "2": node("Own")}, outputs=[("1", 0), ("2", 0)])
    assert runtime.execute_subprompt(payload, {}, 2) == ("inherited", "own")
    assert "hidden" not in vars(inherits)
    # The graph fixture also checks that no class attribute was set or deleted and
    # INPUT_TYPES was never called.


# --- _resolve_external_inputs ----------------------------------------------------------------


def test_external_inputs_follow_the_exposed_inputs(runtime):
    wrapper = NodeOutput(value=1)
    name = type("Name", (str,), {})("sub")
    payload = {
        "exposed_inputs": [
            {"name": "b"},
            {"name": "a"},
            {"name": 5},
            {"name": name},
            {"type": "INT"},
            {"name": "missing"},
            GetOnly(name="c"),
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
