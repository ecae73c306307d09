"""Instance attributes the runner reads and stores, fast path against slow path.

`getattr(node_obj, "INPUT_IS_LIST", False)`: for a node object whose class looks attributes up
as object does and whose metaclass is exactly `type`, a name that no class of its MRO has is
answered from the object's own __dict__ (without the AttributeError a missing name raises),
while every key there is an exact str. The hidden values' namespace: for a namespace class that
stores attributes as object does, with a metaclass of exactly `type` and none of the five
context names on its classes (checked again whenever the class or a base changes), the five
context attributes are stored straight into its __dict__. The same classes made with a
metaclass that changes nothing take getattr and setattr as they are; both must give the same
observation."""

import types

import pytest

from fast_path_harness import Meta, assert_same, document, node, note, observe, replaced

pytestmark = pytest.mark.full

CONTEXT_NAMES = ("prompt", "unique_id", "extra_pnginfo", "dynprompt", "extra_data")
HIDDEN_CONTEXT = {"unique_id": "7", "prompt": {"p": 1}, "extra_pnginfo": "png", "dynprompt": "dyn"}


class NotedProperty:
    """A data descriptor whose reads and stores are noted; a read raises `error` when given."""

    def __init__(self, value=True, error=None):
        self.value = value
        self.error = error

    def __get__(self, instance, owner):
        note("descriptor read", None if instance is None else "instance")
        if self.error is not None:
            raise self.error
        return self.value

    def __set__(self, instance, value):
        note("descriptor set", value if isinstance(value, str) else type(value).__name__)

    def __delete__(self, instance):
        note("descriptor deleted")


class NotedKey(str):
    """An instance-dict key that hashes as "INPUT_IS_LIST" does; each comparison is noted."""

    def __hash__(self):
        return hash("INPUT_IS_LIST")

    def __eq__(self, other):
        note("key compared", str.__str__(self), other)
        return False


class Untestable:
    """A flag whose truth cannot be told."""

    def __bool__(self):
        raise LookupError("no truth")


def with_instance(**attributes):
    """An __init__ that gives each new node object `attributes` (made anew each time)."""

    def __init__(self):
        note("new")
        for name, make in attributes.items():
            self.__dict__[name] = make()

    return __init__


def with_odd_key(self):
    """Each new node object holds an attribute under a key of a str subclass."""
    note("new")
    self.__dict__[NotedKey("odd")] = "under the odd key"


def noting_getattr(self, name):
    note("__getattr__", name)
    raise AttributeError(name)


# What the node class (or its base) holds, and what each new node object is given.
LAYOUTS = {
    "nothing": {},
    "class flag true": {"INPUT_IS_LIST": True},
    "class flag falsy": {"INPUT_IS_LIST": 0},
    "base flag true": {"base": {"INPUT_IS_LIST": True}},
    "class property": {"INPUT_IS_LIST": NotedProperty(True)},
    "class property refusing": {"INPUT_IS_LIST": NotedProperty(error=AttributeError("not here"))},
    "class property raising": {"INPUT_IS_LIST": NotedProperty(error=LookupError("refused"))},
    "instance flag true": {"__init__": with_instance(INPUT_IS_LIST=lambda: True)},
    "instance flag falsy": {"__init__": with_instance(INPUT_IS_LIST=lambda: "")},
    "instance flag untestable": {"__init__": with_instance(INPUT_IS_LIST=Untestable)},
    "other instance attributes": {"__init__": with_instance(other=lambda: 1, more=lambda: [2])},
    "instance key of a str subclass": {"__init__": with_odd_key},
    "class __getattr__": {"__getattr__": noting_getattr},
    "slots, no instance dict": {"__slots__": ()},
}


def layout_build(layout):
    def build(scenario):
        attributes = dict(LAYOUTS[layout])
        base_attributes = attributes.pop("base", None)
        bases = (scenario.base("Base", **base_attributes),) if base_attributes else ()

        def run(self, **inputs):
            note("node call", inputs, sorted(map(str, getattr(self, "__dict__", {}))))
            return (inputs.get("x"), inputs.get("y"))

        scenario.node("Node", run=lambda record: run, bases=bases, **attributes)
        scenario.node("Echo")
        sub_prompt = {"1": node("Node", x=["2", 0], y=5), "2": node("Echo", v=4)}
        return (document(sub_prompt, outputs=[("1", 0), ("1", 1)]), {}, 2, None)

    return build


@pytest.mark.parametrize("layout", LAYOUTS)
def test_input_is_list_on_the_node_object(runtime, host, layout):
    fast = observe(runtime, host, layout_build(layout), metaclass=type)
    slow = observe(runtime, host, layout_build(layout), metaclass=Meta)
    assert_same(fast, slow)


@pytest.mark.parametrize(
    "layout, received",
    [
        pytest.param("nothing", {"x": 4, "y": 5}, id="absent"),
        pytest.param("instance flag true", {"x": [4], "y": [5]}, id="the object's own flag"),
        pytest.param("slots, no instance dict", {"x": 4, "y": 5}, id="no instance dict"),
    ],
)
def test_the_flag_the_fast_path_reads_decides(runtime, host, layout, received):
    observation = observe(runtime, host, layout_build(layout), metaclass=type)
    calls = [event for event in observation.events if event[0] == "node call"]
    assert [call[1] for call in calls] == [received]


def test_an_untestable_flag_raises_its_error(runtime, host):
    observation = observe(runtime, host, layout_build("instance flag untestable"), metaclass=type)
    assert isinstance(observation.raw, LookupError) and str(observation.raw) == "no truth"


# --- the hidden values' namespace ---------------------------------------------------------------


def noting_setattr(self, name, value):
    note("__setattr__", name)
    types.SimpleNamespace.__setattr__(self, name, value)


# The namespace classes (of the kind of the module's `types.SimpleNamespace`) by their own
# namespace.
NAMESPACES = {
    "plain subclass": {},
    "own data descriptor": {"prompt": NotedProperty()},
    "own plain value": {"unique_id": "class value"},
    "own __setattr__": {"__setattr__": noting_setattr},
}


def hidden_seen(self):
    """The node's `hidden` as its function sees it: each attribute in order, and its class."""
    hidden = type(self).hidden
    note("hidden", type(hidden).__name__, [(name, repr(value)) for name, value in vars(hidden).items()])


def namespace_build(quorvel, variant, change_between_runs=None):
    """Two runs of a node class whose hidden values are made by `variant`'s namespace class;
    `change_between_runs(namespace_class)` alters that class between them."""

    def build(scenario):
        namespace_class = scenario.metaclass("Namespace", (types.SimpleNamespace,), dict(NAMESPACES[variant]))
        # A type lookup gives the class a version, as a class in use has one: the first run may
        # then remember what its classes hold, and the change must make the second look again.
        getattr(namespace_class, "any_name", None)

        def run(self, **inputs):
            hidden_seen(self)
            return (1,)

        scenario.node("Node", run=lambda record: run, declared={"hidden": {"h": "UNIQUE_ID"}})
        payload = document({"1": node("Node", x=1)}, outputs=[("1", 0)])
        module_types = types.SimpleNamespace(SimpleNamespace=namespace_class)

        def twice(*arguments):
            with replaced(quorvel, "types", module_types):
                first = quorvel.BlackBoxRuntime.execute_subprompt(*arguments)
                if change_between_runs is not None:
                    change_between_runs(namespace_class)
                return first, quorvel.BlackBoxRuntime.execute_subprompt(*arguments)

        scenario.twice = twice
        return (payload, {}, 1, HIDDEN_CONTEXT)

    return build


def observe_twice(quorvel, runtime, host, build, metaclass):
    holder = {}

    def call(*arguments):
        return holder["scenario"].twice(*arguments)

    def keep(scenario):
        holder["scenario"] = scenario
        return build(scenario)

    return observe(runtime, host, keep, metaclass=metaclass, call=call, probe=False)


# What changes on the namespace class between the two runs: the second run must see it.
CHANGES = {
    "unchanged": None,
    "a data descriptor added": lambda cls: setattr(cls, "extra_data", NotedProperty()),
    "a plain value added": lambda cls: setattr(cls, "unique_id", "class value"),
    "__setattr__ added": lambda cls: setattr(cls, "__setattr__", noting_setattr),
}


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("variant", NAMESPACES)
def test_the_namespace_attributes(quorvel, runtime, host, variant, change):
    build = namespace_build(quorvel, variant, CHANGES[change])
    fast = observe_twice(quorvel, runtime, host, build, type)
    slow = observe_twice(quorvel, runtime, host, build, Meta)
    assert_same(fast, slow)
    assert [event[0] for event in fast.events].count("hidden") == 2


def test_the_genuine_namespace_holds_the_context_in_order(runtime, host):
    seen = []

    class Node:
        FUNCTION = "run"

        @classmethod
        def INPUT_TYPES(cls):
            return {"hidden": {"h": "UNIQUE_ID"}}

        def run(self):
            seen.append((type(type(self).hidden), list(vars(type(self).hidden).items())))
            return (1,)

    host.register("Node", Node)
    runtime.execute_subprompt(document({"1": node("Node")}, outputs=[("1", 0)]), {}, 1, HIDDEN_CONTEXT)
    assert seen == [
        (
            types.SimpleNamespace,
            [
                ("prompt", {"p": 1}),
                ("unique_id", "7.1"),
                ("extra_pnginfo", "png"),
                ("dynprompt", "dyn"),
                ("extra_data", None),
                ("h", "7.1"),
            ],
        )
    ]
