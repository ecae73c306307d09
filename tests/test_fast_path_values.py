"""Fast paths on values, against the same steps written in Python: `_unwrap_node_output` answering
"no wrapper" for plain built-in values without asking their class's name; `_normalize_input_value`
making its inner `_collapse_singleton` only where it calls it, and asking no plain built-in value
for a `shape`; the node outputs of an exact tuple unwrapped in place; a node function with the
vectorcall protocol handed its keyword arguments without a copy of the dict; the items of
exact lists and tuples read directly. Each is compared with the general path on the same
inputs: every attribute read, length, item and unwrap call the values are asked for, in order,
and the result (the same object where Python gives the same object)."""

import functools

import pytest
from hypothesis import Phase, given, settings
from hypothesis import strategies as st

from fast_path_harness import Describer, assert_same, document, node, note, observe, replaced
from standin_host import NodeOutput
from strategies import property_settings

pytestmark = pytest.mark.full

GENERATED = settings(property_settings(200), phases=[Phase.explicit, Phase.reuse, Phase.generate, Phase.shrink])
ATTRIBUTES = ("value", "data", "output", "result", "item")
plain = Describer(numbered=False)


# --- the steps in Python ----------------------------------------------------------------------


def reference_unwrap(value):
    current = value
    for _ in range(6):
        if current is None:
            return None
        if current.__class__.__name__ != "NodeOutput":
            return current
        taken = None
        for name in ATTRIBUTES:
            if hasattr(current, name):
                candidate = getattr(current, name)
                if not callable(candidate):
                    taken = (candidate,)
                    break
        if taken is None or taken[0] is None:
            return current
        current = taken[0]
    return current


def reference_normalize(runtime, expected_type, value):
    value = runtime._unwrap_node_output(value)
    t = expected_type.upper() if expected_type else "*"

    def _collapse_singleton(current):
        for _ in range(4):
            if isinstance(current, (list, tuple)) and len(current) == 1:
                current = runtime._unwrap_node_output(current[0])
            else:
                break
        return current

    if t in ("IMAGE", "MASK"):
        return _collapse_singleton(value)
    if t == "LATENT":
        return _collapse_singleton(value)
    if t in ("*", "ANY"):
        collapsed = _collapse_singleton(value)
        if hasattr(collapsed, "shape"):
            return collapsed
        if isinstance(collapsed, dict) and "samples" in collapsed:
            return collapsed
    return value


# --- values -------------------------------------------------------------------------------------


def noting_class(name, base=object, **namespace):
    """A class `name` (a subclass of `base`) whose instances note each attribute read, each
    length and each item they are asked for."""

    def __getattribute__(self, attribute):
        note("read", name, attribute)
        return base.__getattribute__(self, attribute)

    methods = {"__getattribute__": __getattribute__}
    if base in (list, tuple, dict, str):

        def __len__(self):
            note("length", name)
            return base.__len__(self)

        def __getitem__(self, index):
            note("item", name, index)
            return base.__getitem__(self, index)

        methods.update(__len__=__len__, __getitem__=__getitem__)
    if base is dict:

        def __contains__(self, key):
            note("contains", name, key)
            return dict.__contains__(self, key)

        methods["__contains__"] = __contains__
    return type(name, (base,), {**methods, **namespace})


class NamedByItsMetaclass(type):
    """A metaclass whose classes all call themselves NodeOutput."""

    @property
    def __name__(cls):
        return "NodeOutput"


def disguised_class():
    """An object whose __class__ is the host's NodeOutput, without being one."""
    return type("Disguised", (), {"__class__": property(lambda self: NodeOutput)})


def refusing_class():
    """An object whose __class__ cannot be read."""

    def refuse(self):
        raise LookupError("no class")

    return type("Refusing", (), {"__class__": property(refuse)})


WRAPPER_CLASSES = {
    "host wrapper": lambda: NodeOutput,
    "noting wrapper": lambda: noting_class("NodeOutput"),
    "int named NodeOutput": lambda: noting_class("NodeOutput", int),
    "str named NodeOutput": lambda: noting_class("NodeOutput", str),
    "tuple named NodeOutput": lambda: noting_class("NodeOutput", tuple),
    "list named NodeOutput": lambda: noting_class("NodeOutput", list),
    "dict named NodeOutput": lambda: noting_class("NodeOutput", dict),
    "disguised as NodeOutput": disguised_class,
    "named so by its metaclass": lambda: NamedByItsMetaclass("Other", (), {}),
    "__class__ refused": refusing_class,
    "another name": lambda: noting_class("NodeOutputs"),
}
BUILTIN_CONTENT = {int: 7, str: "seven", tuple: ("t",), list: ["l"], dict: {"samples": "s"}}


def callable_attribute():
    return "a method's value"


def make_wrapper(kind, attributes):
    cls = WRAPPER_CLASSES[kind]()
    base = next((b for b in cls.__mro__ if b in BUILTIN_CONTENT), None)
    wrapper = cls(BUILTIN_CONTENT[base]) if base else cls()
    for name, value in attributes.items():
        object.__setattr__(wrapper, name, value)
    return wrapper


class Shaped:
    shape = (2, 2)


NotingShaped = noting_class("Shaped", shape=(3,))
NotingList = noting_class("NotingList", list)
NotingTuple = noting_class("NotingTuple", tuple)
NotingDict = noting_class("NotingDict", dict)


class ListSubclass(list):
    pass


class TupleSubclass(tuple):
    pass


class DictSubclass(dict):
    pass


LEAVES = st.one_of(
    st.sampled_from([0, 1, True, False, 2.5, "text", b"bytes", None, (), [], {}, {"samples": 1}, frozenset()]),
    st.builds(Shaped),
    st.builds(NotingShaped),
    st.builds(lambda: NotingDict(samples="s")),
    st.builds(lambda: DictSubclass(samples="t")),
    st.builds(object),
)


def containers(children):
    one = st.lists(children, min_size=1, max_size=1)
    some = st.lists(children, max_size=2)
    return st.one_of(
        one,
        one.map(tuple),
        some,
        some.map(tuple),
        one.map(ListSubclass),
        one.map(TupleSubclass),
        one.map(NotingList),
        one.map(NotingTuple),
    )


def wrappers(children):
    attribute_values = st.one_of(children, st.just(None), st.just(callable_attribute))
    return st.builds(
        make_wrapper,
        kind=st.sampled_from(sorted(WRAPPER_CLASSES)),
        attributes=st.dictionaries(st.sampled_from(ATTRIBUTES), attribute_values, max_size=3),
    )


VALUES = st.recursive(LEAVES, lambda children: st.one_of(containers(children), wrappers(children)), max_leaves=8)

TYPE_TEXTS = [
    "IMAGE",
    "MASK",
    "LATENT",
    "*",
    "ANY",
    "",
    "image",
    "Mask",
    "latent",
    "any",
    "aNy",
    "ımage",
    "maſk",
    "ＩＭＡＧＥ",
    "IMAGE ",
    "INT",
    "STRING",
    "FLOAT",
    "OTHER",
    "[]",
]


def compare_calls(runtime, host, module_call, reference_call):
    """Runs both as observations; their notes, and their outcomes, must be the same, and a
    returned object the very same object."""
    ours = observe(runtime, host, lambda scenario: (), call=module_call)
    theirs = observe(runtime, host, lambda scenario: (), call=reference_call)
    assert ours.events == theirs.events
    assert plain(ours.raw) == plain(theirs.raw)
    if ours.outcome[0] == "returned":
        assert ours.raw is theirs.raw


@GENERATED
@given(value=VALUES)
def test_unwrap(runtime, host, value):
    compare_calls(runtime, host, lambda: runtime._unwrap_node_output(value), lambda: reference_unwrap(value))


@pytest.mark.parametrize(
    "value",
    [
        0,
        -1,
        10**30,
        True,
        False,
        2.5,
        float("nan"),
        "",
        "NodeOutput",
        b"",
        (),
        (None,),
        [],
        [None],
        {},
        {"value": 1},
        None,
    ],
    ids=repr,
)
def test_plain_built_in_values_are_no_wrappers(runtime, value):
    assert runtime._unwrap_node_output(value) is value


@pytest.mark.parametrize(
    "kind",
    [
        "int named NodeOutput",
        "str named NodeOutput",
        "tuple named NodeOutput",
        "list named NodeOutput",
        "dict named NodeOutput",
    ],
)
def test_subclasses_of_built_in_types_named_node_output_are_wrappers(runtime, host, kind):
    wrapper = make_wrapper(kind, {"data": "inside"})
    compare_calls(runtime, host, lambda: runtime._unwrap_node_output(wrapper), lambda: reference_unwrap(wrapper))
    assert runtime._unwrap_node_output(wrapper) == "inside"


def unwrap_noted(runtime, original):
    def unwrap(value):
        note("unwrap", plain(value))
        return original(value)

    return replaced(runtime, "_unwrap_node_output", staticmethod(unwrap))


@GENERATED
@given(expected_type=st.sampled_from(TYPE_TEXTS), value=VALUES, noted=st.booleans())
def test_normalize(runtime, host, expected_type, value, noted):
    """Noted: _unwrap_node_output replaced by one that notes each value it is given (so every
    unwrap call, the inner function's included, is compared); otherwise the module's own."""
    original = runtime._unwrap_node_output
    with unwrap_noted(runtime, original) if noted else replaced(runtime, "_unwrap_node_output", original):
        compare_calls(
            runtime,
            host,
            lambda: runtime._normalize_input_value(expected_type, value),
            lambda: reference_normalize(runtime, expected_type, value),
        )


@pytest.mark.parametrize("expected_type", TYPE_TEXTS)
@pytest.mark.parametrize(
    "value",
    [
        pytest.param(lambda: [[[[[Shaped()]]]]], id="five levels"),
        pytest.param(lambda: [[Shaped()]], id="two levels of a tensor"),
        pytest.param(lambda: ({"samples": 1},), id="a latent"),
        pytest.param(lambda: [NodeOutput(value=[Shaped()])], id="wrappers inside"),
        pytest.param(lambda: [5], id="a plain one-element list"),
        pytest.param(lambda: NotingList([NotingShaped()]), id="noted list of a noted tensor"),
        pytest.param(lambda: TupleSubclass((NotingDict(samples=1),)), id="noted latent"),
    ],
)
def test_normalize_table(runtime, host, expected_type, value):
    value = value()
    original = runtime._unwrap_node_output
    for route in (lambda: replaced(runtime, "_unwrap_node_output", original), lambda: unwrap_noted(runtime, original)):
        with route():
            compare_calls(
                runtime,
                host,
                lambda: runtime._normalize_input_value(expected_type, value),
                lambda: reference_normalize(runtime, expected_type, value),
            )


# --- node outputs ------------------------------------------------------------------------------

RESULT_KINDS = {
    "exact tuple": tuple,
    "tuple subclass": TupleSubclass,
    "list": list,
    "list subclass": ListSubclass,
}


def outputs_build(kind, elements):
    def build(scenario):
        scenario.node("Node", run=lambda record: lambda self, **inputs: record(inputs) or RESULT_KINDS[kind](elements))
        scenario.node("Echo")
        sub_prompt = {"1": node("Node"), "2": node("Echo", a=["1", 0], b=["1", 1])}
        payload = document(sub_prompt, outputs=[("1", 0), ("1", 2), ("2", 0), ("2", 1)])
        return (payload, {}, 4, None)

    return build


class Refused(Exception):
    pass


def refusing_second(runtime, original):
    """_unwrap_node_output noting its values, refusing the second one it is given."""
    calls = []

    def unwrap(value):
        calls.append(value)
        note("unwrap", plain(value))
        if len(calls) == 2:
            raise Refused("second")
        return original(value)

    return replaced(runtime, "_unwrap_node_output", staticmethod(unwrap))


ELEMENTS = [NodeOutput(value="a"), NodeOutput(data=NodeOutput(item="b")), "c", None, NodeOutput(value=None)]


@pytest.mark.parametrize("kind", ["tuple subclass", "list", "list subclass"])
@pytest.mark.parametrize("unwrap", ["own", "noted", "refusing the second"])
def test_node_outputs_of_an_exact_tuple(runtime, host, kind, unwrap):
    original = runtime._unwrap_node_output
    routes = {
        "own": lambda scenario: replaced(runtime, "_unwrap_node_output", original),
        "noted": lambda scenario: unwrap_noted(runtime, original),
        "refusing the second": lambda scenario: refusing_second(runtime, original),
    }
    exact = observe(runtime, host, outputs_build("exact tuple", ELEMENTS), route=routes[unwrap])
    other = observe(runtime, host, outputs_build(kind, ELEMENTS), route=routes[unwrap])
    assert_same(exact, other)


# --- keyword arguments handed to the node function ----------------------------------------------


def received_by(binding):
    def make(record):
        def run(self, **inputs):
            record(inputs)
            inputs["added"] = True  # its own dict: changes nothing for the runner
            return (len(inputs),)

        return binding(run)

    return make


def as_callable_object(function):
    instance = type("Callable", (), {"__call__": function})()
    return property(lambda self: instance)


def as_partial(function):
    return property(lambda self: functools.partial(function, None))


BINDINGS = {
    "bound method (vectorcall)": lambda function: function,
    "callable object (no vectorcall)": as_callable_object,
    "functools.partial": as_partial,
}


@pytest.mark.parametrize("binding", ["callable object (no vectorcall)", "functools.partial"])
def test_every_node_function_receives_the_same_keyword_arguments(runtime, host, binding):
    def build(make):
        def build(scenario):
            scenario.node("Node", run=make)
            scenario.node("Echo")
            inputs = {"z": 1, "a": ["2", 0], "m": NodeOutput(value=3), "b": None}
            sub_prompt = {"1": node("Node", **inputs), "2": node("Echo", x=5), "3": node("Node", z=2)}
            return (document(sub_prompt, outputs=[("1", 0), ("3", 0), ("1", 0)]), {}, 3, None)

        return build

    vectorcall = observe(runtime, host, build(received_by(BINDINGS["bound method (vectorcall)"])))
    other = observe(runtime, host, build(received_by(BINDINGS[binding])))
    assert_same(vectorcall, other)


# --- items of exact lists and tuples ------------------------------------------------------------


def sources_build(sequence):
    """Exposed-output sources, links and declared input types given as `sequence` makes them."""

    def build(scenario):
        declared = {"required": {"a": sequence(("INT", {})), "b": sequence(("IMAGE",))}}
        scenario.node("Node", declared=declared)
        scenario.node("Echo")
        sub_prompt = {"1": node("Node", a=sequence(["2", 0]), b=sequence(["2", 3])), "2": node("Echo", x=[[7]])}
        payload = document(sub_prompt)
        payload["exposed_outputs"] = [{"source": sequence(["1", 1])}, {"source": sequence(["2", "0"])}]
        return (payload, {}, 2, None)

    return build


def as_list_subclass(items):
    return ListSubclass(items) if isinstance(items, list) else TupleSubclass(items)


def test_sources_and_links_of_list_subclasses(runtime, host):
    exact = observe(runtime, host, sources_build(lambda items: items))
    subclassed = observe(runtime, host, sources_build(as_list_subclass))
    assert_same(exact, subclassed)


def test_plan_sources_and_links_of_list_subclasses(runtime, host):
    def plan(sequence):
        def build(scenario):
            scenario.node("Node", RETURN_TYPES=("A", "B"))
            sub_prompt = {"1": node("Node", a=sequence(["2", 1]), b=sequence(["2", "0"])), "2": node("Node")}
            payload = document(sub_prompt)
            payload["exposed_outputs"] = [{"source": sequence(["1", 1])}, {"source": sequence(["2", 5])}]
            return (payload, {}, 2, "")

        return build

    def observed(sequence):
        import itertools

        host.graph._numbers = itertools.count(1)
        host.graph.calls.clear()
        observation = observe(runtime, host, plan(sequence), call=runtime.build_expand_plan)
        return observation, list(host.graph.calls)

    exact, exact_calls = observed(lambda items: items)
    subclassed, subclassed_calls = observed(as_list_subclass)
    assert_same(exact, subclassed)
    assert exact_calls == subclassed_calls
