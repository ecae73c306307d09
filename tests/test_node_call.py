"""What an inner node's call sees in the full build's runner: its hidden values, its class's
`hidden` attribute set around the call and restored on every exit, and the keyword arguments
that the node function's signature admits."""

import inspect
import types

import pytest

from execution_graph import BASE, MISSING, NodeMeta, document, hidden_of, node, run_with
from standin_host import GetOnly

pytestmark = pytest.mark.full


# --- hidden values ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "hidden_context, unique_id",
    [
        pytest.param(None, "bb.3", id="no context"),
        pytest.param({}, "bb.3", id="empty context"),
        pytest.param({"unique_id": 12}, "12.3", id="unique id 12"),
        pytest.param({"unique_id": "bx"}, "bx.3", id="unique id text"),
        pytest.param({"unique_id": 0}, "bb.3", id="falsy unique id"),
        pytest.param({"unique_id": ""}, "bb.3", id="empty unique id"),
        pytest.param({"unique_id": 1.5}, "1.5.3", id="str of the unique id"),
    ],
)
def test_node_unique_id(graph, runtime, hidden_context, unique_id):
    graph.add("Hidden", declared={"hidden": {"uid": "UNIQUE_ID"}})
    run_with(runtime, {"3": node("Hidden")}, [("3", 0)], hidden_context=hidden_context)
    values = hidden_of(graph)
    assert values["unique_id"] == unique_id and values["uid"] == unique_id


def test_the_base_values_and_the_declared_hidden_inputs(graph, runtime):
    context = {
        "unique_id": 12,
        "prompt": object(),
        "extra_pnginfo": object(),
        "dynprompt": object(),
        "extra_data": object(),
        "own": "from the context",
    }
    declared = {
        "hidden": {
            "unique_id": "UNIQUE_ID",  # present in the context: the black box's own id wins
            "second": "UNIQUE_ID",  # absent from the context: the per-node id
            "p": "PROMPT",
            "e": "EXTRA_PNGINFO",
            "d": "DYNPROMPT",
            "x": "EXTRA_DATA",
            "own": "UNIQUE_ID",
            "other": "SOMETHING_ELSE",
            5: "PROMPT",
        }
    }
    graph.add("Hidden", declared=declared)
    run_with(runtime, {"3": node("Hidden")}, [("3", 0)], hidden_context=context)
    values = hidden_of(graph)
    assert list(values) == BASE + ["second", "p", "e", "d", "x", "own", "other", "5"]
    assert values["unique_id"] == 12 and values["second"] == "12.3"
    for name, key in [
        ("prompt", "prompt"),
        ("p", "prompt"),
        ("extra_pnginfo", "extra_pnginfo"),
        ("e", "extra_pnginfo"),
        ("dynprompt", "dynprompt"),
        ("d", "dynprompt"),
        ("extra_data", "extra_data"),
        ("x", "extra_data"),
        ("5", "prompt"),
    ]:
        assert values[name] is context[key]
    assert values["own"] == "from the context"
    assert values["other"] is None


def test_without_a_context_every_base_value_but_the_id_is_none(graph, runtime):
    graph.add("Hidden")
    run_with(runtime, {"3": node("Hidden")}, [("3", 0)])
    assert hidden_of(graph) == {
        "prompt": None,
        "unique_id": "bb.3",
        "extra_pnginfo": None,
        "dynprompt": None,
        "extra_data": None,
    }


def test_a_none_in_the_context_gives_way_to_the_type_value(graph, runtime):
    graph.add("Hidden", declared={"hidden": {"unique_id": "UNIQUE_ID", "prompt": "OTHER"}})
    run_with(runtime, {"3": node("Hidden")}, [("3", 0)], hidden_context={"unique_id": None, "prompt": None})
    assert hidden_of(graph) == {
        "prompt": None,
        "unique_id": "bb.3",
        "extra_pnginfo": None,
        "dynprompt": None,
        "extra_data": None,
    }


class RaisesOnSecondRead:
    """An INPUT_TYPES() that answers the first read (the expected types) and raises `error`
    on the second (the hidden section)."""

    def __init__(self, error):
        self.error = error
        self.reads = 0

    def __call__(self):
        self.reads += 1
        if self.reads % 2 == 0:
            raise self.error
        return {"hidden": {"h": "UNIQUE_ID"}}


@pytest.mark.parametrize(
    "declared",
    [
        pytest.param({"hidden": ["h"]}, id="a list section"),
        pytest.param({"hidden": None}, id="a None section"),
        pytest.param([("hidden", {"h": "UNIQUE_ID"})], id="a result without get"),
        pytest.param(RaisesOnSecondRead(LookupError("no declaration")), id="INPUT_TYPES raises"),
    ],
)
def test_an_unreadable_hidden_section_declares_nothing(graph, runtime, declared):
    graph.add("Hidden", declared=declared)
    assert run_with(runtime, {"3": node("Hidden", a=1)}, [("3", 0)]) == (1,)
    assert list(hidden_of(graph)) == BASE


def test_a_hidden_section_of_a_dict_subclass_and_a_get_only_result(graph, runtime):
    class Section(dict):
        def items(self):
            return [["h", "UNIQUE_ID"]]

    graph.add("Subclass", declared={"hidden": Section(ignored="PROMPT")})
    graph.add("GetOnly", declared=lambda: GetOnly(hidden={"g": "UNIQUE_ID"}))
    run_with(runtime, {"3": node("Subclass"), "4": node("GetOnly")}, [("3", 0), ("4", 0)])
    assert hidden_of(graph, 0)["h"] == "bb.3"
    assert hidden_of(graph, 1)["g"] == "bb.4"


def test_only_an_exception_from_the_hidden_section_is_absorbed(graph, runtime):
    graph.add("Interrupted", declared=RaisesOnSecondRead(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        run_with(runtime, {"3": node("Interrupted")}, [("3", 0)])
    assert graph.runs == []


def test_hidden_keys_and_types_are_read_as_their_text(graph, runtime):
    graph.add("Hidden", declared={"hidden": {"h": 5, ("a",): "UNIQUE_ID"}})
    run_with(runtime, {"3": node("Hidden")}, [("3", 0)])
    assert hidden_of(graph) == dict.fromkeys(BASE) | {"unique_id": "bb.3", "h": None, "('a',)": "bb.3"}


def test_the_hidden_items_are_read_outside_the_guard(graph, runtime):
    class Section(dict):
        def items(self):
            return [([1], "UNIQUE_ID")]

    graph.add("Hidden", declared={"hidden": Section()})
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        run_with(runtime, {"3": node("Hidden")}, [("3", 0)])
    assert graph.runs == []


def test_hidden_runtime_is_made_by_the_modules_types_namespace(quorvel, graph, runtime, monkeypatch):
    made = []

    class Namespace:
        def __init__(self):
            made.append(self)
            object.__setattr__(self, "order", [])

        def __setattr__(self, name, value):
            self.order.append(name)
            object.__setattr__(self, name, value)

    monkeypatch.setattr(quorvel, "types", types.SimpleNamespace(SimpleNamespace=Namespace))
    graph.add("Hidden", declared={"hidden": {"h": "UNIQUE_ID", "prompt": "PROMPT"}})
    run_with(runtime, {"3": node("Hidden")}, [("3", 0)])
    assert made == [graph.hidden_seen[0]]
    assert made[0].order == BASE + ["h", "prompt"]
    monkeypatch.delattr(quorvel, "types")
    with pytest.raises(NameError, match="name 'types' is not defined"):
        run_with(runtime, {"3": node("Hidden")}, [("3", 0)])


# --- the class attribute `hidden` --------------------------------------------------------------


def test_hidden_is_set_only_around_the_call(graph, runtime):
    top = graph.add("Top")
    graph.add("Dependency", lambda: (getattr(top, "hidden", MISSING),))
    sub_prompt = {"1": node("Top", x=["2", 0]), "2": node("Dependency")}
    assert run_with(runtime, sub_prompt, [("1", 0)]) == (MISSING,)
    assert hidden_of(graph, 1)["unique_id"] == "bb.1"
    assert "hidden" not in vars(top)
    assert NodeMeta.events == [
        ("set", "Dependency", "hidden"),
        ("delete", "Dependency", "hidden"),
        ("set", "Top", "hidden"),
        ("delete", "Top", "hidden"),
    ]


class Base:
    hidden = "inherited"


@pytest.mark.parametrize(
    "bases, namespace, own_after, value_after",
    [
        pytest.param((), {}, False, MISSING, id="none before"),
        pytest.param((), {"hidden": "own"}, True, "own", id="own"),
        pytest.param((Base,), {}, True, "inherited", id="inherited becomes own"),
        pytest.param((), {"hidden": None}, True, None, id="own None"),
    ],
)
@pytest.mark.parametrize("outcome", ["returns", "raises", "interrupted"])
def test_hidden_is_restored_on_every_exit(graph, runtime, bases, namespace, own_after, value_after, outcome):
    failures = {"raises": LookupError("node failed"), "interrupted": KeyboardInterrupt()}

    def function():
        if outcome in failures:
            raise failures[outcome]
        return ("done",)

    cls = graph.add("Node", function, bases=bases, **namespace)
    payload = document({"3": node("Node")}, outputs=[("3", 0)])
    if outcome == "returns":
        assert runtime.execute_subprompt(payload, {}, 1) == ("done",)
    else:
        with pytest.raises(type(failures[outcome])) as raised:
            runtime.execute_subprompt(payload, {}, 1)
        assert raised.value is failures[outcome]
    assert hidden_of(graph)["unique_id"] == "bb.3"
    assert ("hidden" in vars(cls)) is own_after
    assert getattr(cls, "hidden", MISSING) is value_after
    if bases:
        assert Base.hidden == "inherited"


class RestoreRefused(NodeMeta):
    """A node class whose attribute `hidden` can be set once (to hidden_runtime), and then
    neither set back nor deleted."""

    def __setattr__(cls, name, value):
        if isinstance(vars(cls).get("hidden"), types.SimpleNamespace):
            raise PermissionError("cannot set back")
        super().__setattr__(name, value)

    def __delattr__(cls, name):
        raise PermissionError("cannot delete")


@pytest.mark.parametrize(
    "bases, message", [((), "cannot delete"), ((Base,), "cannot set back")], ids=["delete", "set back"]
)
@pytest.mark.parametrize(
    "failure",
    [None, LookupError("node failed"), KeyboardInterrupt()],
    ids=["after a return", "after an error", "after an interrupt"],
)
def test_a_failing_restore_replaces_the_outcome(graph, runtime, bases, message, failure):
    def run(self):
        if failure is not None:
            raise failure
        return ("done",)

    cls = RestoreRefused("Refusing", bases, {"FUNCTION": "run", "run": run})
    graph.host.register("Refusing", cls)
    with pytest.raises(PermissionError) as raised:
        run_with(runtime, {"1": node("Refusing")}, [("1", 0)])
    assert str(raised.value) == message
    assert raised.value.__context__ is failure
    assert raised.value.__cause__ is None
    # The restore that failed leaves hidden_runtime on the class, as Python's finally would.
    assert type(vars(cls)["hidden"]) is types.SimpleNamespace


def test_an_attribute_lookup_error_other_than_attribute_error_propagates(graph, runtime):
    class Looking(NodeMeta):
        def __getattribute__(cls, name):
            if name == "hidden":
                raise RuntimeError("lookup refused")
            return super().__getattribute__(name)

    cls = Looking("Looking", (), {"FUNCTION": "run", "run": lambda self: (1,)})
    graph.host.register("Looking", cls)
    with pytest.raises(RuntimeError, match="lookup refused"):
        run_with(runtime, {"1": node("Looking")}, [("1", 0)])
    assert NodeMeta.events == []


# --- the signature filter ----------------------------------------------------------------------


# Each returns one output: what it received.
def kw_only(self, *, a, b=2):
    return ((a, b),)


def positional_only(self, a, /, b):
    return ((a, b),)


def positional_only_with_default(self, a="default", /, b=None):
    return ((a, b),)


def var_positional(self, *args, b=None):
    return ((args, b),)


def var_keyword(self, a, **rest):
    return ((a, rest),)


def named(self, a, b):
    return ((a, b),)


@pytest.mark.parametrize(
    "run, result",
    [
        pytest.param(named, ("A", "B"), id="positional-or-keyword"),
        pytest.param(kw_only, ("A", "B"), id="keyword-only"),
        pytest.param(positional_only_with_default, ("default", "B"), id="positional-only dropped"),
        pytest.param(var_positional, ((), "B"), id="var-positional takes no names"),
        pytest.param(var_keyword, ("A", {"b": "B", "c": "C"}), id="var-keyword takes all"),
    ],
)
def test_the_signature_filter(graph, runtime, run, result):
    graph.add("Node", run=run)
    payload = document({"1": node("Node", a="A", b="B", c="C")}, outputs=[("1", 0)])
    assert runtime.execute_subprompt(payload, {}, 1) == (result,)


def test_a_dropped_positional_only_input_leaves_the_parameter_missing(graph, runtime):
    graph.add("Node", run=positional_only)
    payload = document({"1": node("Node", a="A", b="B")}, outputs=[("1", 0)])
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'a'"):
        runtime.execute_subprompt(payload, {}, 1)


class Described:
    """A node function object whose signature is what its `__signature__` says; it records
    the keyword arguments it receives, in order."""

    def __init__(self, signature=None):
        if signature is not None:
            self.__signature__ = signature
        self.received = []

    def __call__(self, **inputs):
        self.received.append(list(inputs.items()))
        return (len(inputs),)


class Undescribable(Described):
    @property
    def __signature__(self):
        raise ZeroDivisionError("no signature")


def node_function(graph, function):
    """A node class whose FUNCTION names an attribute holding `function` itself."""
    graph.add("Node", run=property(lambda self: function))


def test_filtered_inputs_keep_their_entry_order(graph, runtime):
    kind = inspect.Parameter.POSITIONAL_OR_KEYWORD
    function = Described(inspect.Signature([inspect.Parameter(n, kind) for n in "cba"]))
    node_function(graph, function)
    payload = document({"1": node("Node", b=2, x=0, a=1, c=3)}, outputs=[("1", 0)])
    assert runtime.execute_subprompt(payload, {}, 1) == (3,)
    assert function.received == [[("b", 2), ("a", 1), ("c", 3)]]


class Name(str):
    """An input name of a str subclass: a parameter takes it by the text it equals."""


def receiving(positional, keyword_only=(), more=False):
    """A node method with these parameters (after self) that returns, as its one output, the
    (name, value) pairs it received in its parameters' order, then those of **more, the
    names as the call gave them."""
    parameters = ["self", *positional] + (["*"] if keyword_only else []) + list(keyword_only)
    parameters += ["**more"] if more else []
    named = ", ".join(f"({name!r}, {name})" for name in (*positional, *keyword_only))
    source = f"def run({', '.join(parameters)}):\n    return ([{named}] + {'list(more.items())' if more else '[]'},)"
    namespace = {}
    exec(source, namespace)
    return namespace["run"]


NAMES = [f"p{i}" for i in range(12)]


@pytest.mark.parametrize(
    "run, inputs, received",
    [
        pytest.param(
            receiving(NAMES),
            {**{name: i for i, name in reversed(list(enumerate(NAMES)))}, "extra": -1},
            [(name, i) for i, name in enumerate(NAMES)],
            id="twelve admitted of thirteen",
        ),
        pytest.param(
            receiving(NAMES[:3], keyword_only=NAMES[3:]),
            {name: i for i, name in enumerate(NAMES)},
            [(name, i) for i, name in enumerate(NAMES)],
            id="keyword-only parameters past the first eight",
        ),
        pytest.param(
            receiving([], more=True),
            {name: i for i, name in enumerate(NAMES)},
            [(name, i) for i, name in enumerate(NAMES)],
            id="every keyword taken, in entry order",
        ),
        pytest.param(receiving(["a"]), {Name("a"): 1, "b": 2}, [("a", 1)], id="an admitted name of a str subclass"),
        pytest.param(receiving([]), {"a": 1}, [], id="nothing admitted"),
    ],
)
def test_a_node_method_receives_what_its_signature_admits(graph, runtime, run, inputs, received):
    graph.add("Node", run=run)
    payload = document({"1": {"class_type": "Node", "inputs": inputs}}, outputs=[("1", 0)])
    assert runtime.execute_subprompt(payload, {}, 1) == (received,)


def test_a_str_subclass_name_reaches_a_variable_keyword_parameter_as_given(graph, runtime):
    graph.add("Node", run=receiving([], more=True))
    payload = document({"1": {"class_type": "Node", "inputs": {Name("a"): 1}}}, outputs=[("1", 0)])
    (pairs,) = runtime.execute_subprompt(payload, {}, 1)
    assert pairs == [("a", 1)] and type(pairs[0][0]) is Name


@pytest.mark.parametrize(
    "function",
    [
        pytest.param(Described(5), id="__signature__ that is no Signature"),
        pytest.param(Undescribable(), id="__signature__ that raises"),
    ],
)
def test_an_uninspectable_function_takes_every_input(graph, runtime, function):
    node_function(graph, function)
    payload = document({"1": node("Node", a=1, b=2)}, outputs=[("1", 0)])
    assert runtime.execute_subprompt(payload, {}, 1) == (2,)
    assert function.received == [[("a", 1), ("b", 2)]]


def test_a_builtin_without_signature_takes_every_input(graph, runtime):
    with pytest.raises(ValueError):
        inspect.signature(dict)
    node_function(graph, dict)
    # The dict it makes is read as a result dict: its "result" is the outputs.
    payload = document({"1": node("Node", a=1, result=(5,))}, outputs=[("1", 0)])
    assert runtime.execute_subprompt(payload, {}, 1) == (5,)


class FakeParameter:
    def __init__(self, name, kind):
        self.name = name
        self._kind = kind

    @property
    def kind(self):
        if isinstance(self._kind, BaseException):
            raise self._kind
        return self._kind


class Kind:
    """A kind that equals its name: the filter must compare with ==, not identity."""

    def __init__(self, name):
        self.name = name

    def __eq__(self, other):
        return getattr(other, "name", other) == self.name

    __hash__ = None


def fake_inspect(parameters, calls):
    def signature(function):
        calls.append(function)
        return types.SimpleNamespace(parameters={p.name: p for p in parameters})

    kinds = types.SimpleNamespace(
        VAR_KEYWORD="VAR_KEYWORD", POSITIONAL_OR_KEYWORD="POSITIONAL_OR_KEYWORD", KEYWORD_ONLY="KEYWORD_ONLY"
    )
    return types.SimpleNamespace(signature=signature, Parameter=kinds)


@pytest.mark.parametrize(
    "parameters, received",
    [
        pytest.param(
            [FakeParameter("a", Kind("POSITIONAL_OR_KEYWORD")), FakeParameter("c", Kind("KEYWORD_ONLY"))],
            {"a": 1, "c": 3},
            id="kinds compared with ==",
        ),
        pytest.param([FakeParameter("a", Kind("POSITIONAL_ONLY"))], {}, id="other kinds take nothing"),
        pytest.param(
            [FakeParameter("a", Kind("KEYWORD_ONLY")), FakeParameter("b", LookupError("kind"))],
            {"a": 1, "b": 2, "c": 3},
            id="an error in the loop takes all",
        ),
        pytest.param(
            [FakeParameter("a", Kind("KEYWORD_ONLY")), FakeParameter("x", Kind("VAR_KEYWORD"))],
            {"a": 1, "b": 2, "c": 3},
            id="var-keyword anywhere takes all",
        ),
    ],
)
def test_the_filter_uses_the_modules_inspect(quorvel, graph, runtime, monkeypatch, parameters, received):
    calls = []
    monkeypatch.setattr(quorvel, "inspect", fake_inspect(parameters, calls))
    graph.add("Node")
    payload = document({"1": node("Node", a=1, b=2, c=3)}, outputs=[("1", 0)])
    runtime.execute_subprompt(payload, {}, 1)
    assert graph.runs == [("Node", received)]
    assert len(calls) == 1 and calls[0].__func__.__name__ == "run"


def test_a_deleted_inspect_is_an_exception_inside_the_guard(quorvel, graph, runtime, monkeypatch):
    monkeypatch.delattr(quorvel, "inspect")
    graph.add("Node", run=lambda self, a: (a,))
    payload = document({"1": node("Node", a=1, b=2)}, outputs=[("1", 0)])
    with pytest.raises(TypeError, match="unexpected keyword argument 'b'"):
        runtime.execute_subprompt(payload, {}, 1)


def test_only_an_exception_from_the_signature_is_absorbed(quorvel, graph, runtime, monkeypatch):
    parameters = [FakeParameter("a", KeyboardInterrupt())]
    monkeypatch.setattr(quorvel, "inspect", fake_inspect(parameters, []))
    graph.add("Node")
    with pytest.raises(KeyboardInterrupt):
        run_with(runtime, {"1": node("Node", a=1)}, [("1", 0)])
    assert graph.runs == []


def test_a_method_given_variable_keywords_before_its_call_receives_the_entry_s_names(graph, host, runtime):
    """The names read from the method's code serve only a code that binds them to parameters:
    one that the interrupt check swaps in for a **kwargs code gets the entry's own name objects."""
    run = receiving(["name"])
    graph.add("Node", run=run)
    entry_name = "".join(["na", "me"])  # equal to the parameter, another object
    assert entry_name is not run.__code__.co_varnames[1]

    def before_node_execution():
        run.__code__ = receiving([], more=True).__code__

    host.nodes.before_node_execution = before_node_execution
    payload = document({"1": {"class_type": "Node", "inputs": {entry_name: 1}}}, outputs=[("1", 0)])
    (pairs,) = runtime.execute_subprompt(payload, {}, 1)
    assert pairs == [("name", 1)] and pairs[0][0] is entry_name
