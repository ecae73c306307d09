"""The class attribute `hidden` and the hidden values, fast path against slow path.

For a node class whose metaclass is exactly `type`, the runner answers hasattr and getattr of
`hidden` with one lookup along the class's MRO while the value found is no descriptor; the
same classes made with a metaclass that changes nothing take hasattr and getattr as they are.
Every layout of `hidden` (none, own, inherited, descriptors of every kind, odd namespace keys)
and every way a node function can disturb it must give the same observation both ways.

Hidden values of a declared hidden type are found by comparing the type's text directly where
str() gives an exact str, and through a lookup dict where it gives a str subclass."""

import pytest
from hypothesis import Phase, given, settings
from hypothesis import strategies as st

from conftest import FAST_PATHS
from fast_path_harness import (
    CollidingKey,
    Describer,
    Meta,
    NotedDataDescriptor,
    NotedDescriptor,
    assert_metaclasses_agree,
    assert_same,
    document,
    node,
    note,
    observe,
)
from strategies import property_settings

pytestmark = pytest.mark.full

METACLASSES = {"type": type, "trivial metaclass": Meta}


# --- what `hidden` may hold --------------------------------------------------------------------


class LooksLikeADescriptor:
    """No descriptor: `__get__` is only an attribute its instances find through __getattr__."""

    def __getattr__(self, name):
        note("attribute asked", name)
        return lambda *args: "not called"


class GetOnTheInstance:
    """No descriptor either: its `__get__` is an instance attribute."""

    def __init__(self):
        self.__get__ = lambda *args: "not called"


def plain_function(*args):
    return "called"


class HiddenKey(CollidingKey):
    """A namespace key that hashes as "hidden" does."""

    def __new__(cls, text, **behaviour):
        return super().__new__(cls, text, "hidden", **behaviour)


VALUES = {
    "absent": None,
    "plain value": lambda: "plain",
    "None": lambda: None,
    "falsy value": lambda: 0,
    "a class": lambda: int,
    "a plain function": lambda: plain_function,
    "staticmethod": lambda: staticmethod(plain_function),
    "classmethod": lambda: classmethod(plain_function),
    "property": lambda: property(plain_function),
    "noted descriptor": lambda: NotedDescriptor(),
    "noted data descriptor": lambda: NotedDataDescriptor(),
    "descriptor raising AttributeError": lambda: NotedDescriptor(error=AttributeError("not here")),
    "descriptor raising another error": lambda: NotedDescriptor(error=LookupError("refused")),
    "no descriptor despite __getattr__": lambda: LooksLikeADescriptor(),
    "no descriptor despite an instance __get__": lambda: GetOnTheInstance(),
}


def namespace_of(kind):
    return {} if VALUES[kind] is None else {"hidden": VALUES[kind]()}


# --- the runs ----------------------------------------------------------------------------------


def returns(record):
    def run(self, **inputs):
        record(inputs)
        return (inputs.get("x"), inputs.get("y"))

    return run


def raises(record):
    def run(self, **inputs):
        record(inputs)
        raise LookupError("node failed")

    return run


def interrupted(record):
    def run(self, **inputs):
        record(inputs)
        raise KeyboardInterrupt

    return run


def deletes_own(record):
    """Takes the runner's `hidden` off its class during the call."""

    def run(self, **inputs):
        record(inputs)
        del type(self).hidden
        return (1, 2)

    return run


def sets_on_base(record):
    """Changes `hidden` on the class's first base during the call."""

    def run(self, **inputs):
        record(inputs)
        type(self).__mro__[1].hidden = "set by the node"
        return (1, 2)

    return run


def nested(runtime):
    """Runs a black box of its own class from inside its call, with the same hidden values."""

    def make(record):
        def run(self, **inputs):
            record(inputs)
            if inputs.get("depth", 0) < 1:
                inner = document({"1": node("Node", depth=1, x=inputs.get("x"))}, outputs=[("1", 0)])
                return (runtime.execute_subprompt(inner, {}, 1, {"unique_id": "inner"}), 2)
            return (inputs.get("x"), 3)

        return run

    return make


FUNCTIONS = {
    "returns": returns,
    "raises": raises,
    "interrupted": interrupted,
    "deletes its class's hidden": deletes_own,
    "sets hidden on its base": sets_on_base,
}


def layout_build(node_kind, base_kinds=(), run=returns, hidden_context=None, base_namespaces=None):
    """A node class "Node" with `hidden` as `node_kind` says, on bases (first to last) holding
    theirs as `base_kinds` say, run twice (its second run sees what the first left), and an
    Echo node it depends on."""

    def build(scenario):
        bases = []
        for index, kind in enumerate(base_kinds):
            namespace = namespace_of(kind)
            if base_namespaces:
                namespace.update(base_namespaces[index]())
            bases.append(scenario.base(f"Base{index}", **namespace))
        scenario.node("Node", run=run, bases=tuple(bases), **namespace_of(node_kind))
        scenario.node("Echo")
        sub_prompt = {"1": node("Node", x=["3", 0], y=5), "2": node("Node", x=["3", 0], y=6), "3": node("Echo", v=4)}
        payload = document(sub_prompt, outputs=[("1", 0), ("2", 1), ("1", 1)])
        return (payload, {}, 3, hidden_context)

    return build


@pytest.mark.parametrize("kind", VALUES)
@pytest.mark.parametrize("where", ["own", "inherited"])
def test_every_kind_of_hidden(runtime, host, kind, where):
    if where == "own":
        build = layout_build(kind)
    else:
        build = layout_build("absent", base_kinds=[kind])
    assert_metaclasses_agree(runtime, host, build)


@pytest.mark.parametrize(
    "node_kind, base_kinds",
    [
        pytest.param("absent", ["absent", "plain value"], id="inherited two levels up"),
        pytest.param("plain value", ["noted descriptor"], id="own value over an inherited descriptor"),
        pytest.param("absent", ["noted descriptor", "plain value"], id="nearest base's descriptor"),
        pytest.param(
            "absent",
            ["descriptor raising AttributeError", "plain value"],
            id="nearest base's descriptor refusing, farther base's value",
        ),
        pytest.param("noted data descriptor", ["plain value"], id="own data descriptor"),
    ],
)
def test_layers_of_hidden(runtime, host, node_kind, base_kinds):
    assert_metaclasses_agree(runtime, host, layout_build(node_kind, base_kinds=base_kinds))


def test_a_diamond(runtime, host):
    def build(scenario):
        root = scenario.base("Root", hidden="root")
        left = scenario.base("Left", (root,))
        right = scenario.base("Right", (root,), hidden=NotedDescriptor("right"))
        scenario.node("Node", bases=(left, right))
        payload = document({"1": node("Node", x=1), "2": node("Node", x=2)}, outputs=[("1", 0), ("2", 0)])
        return (payload, {}, 2, None)

    assert_metaclasses_agree(runtime, host, build)


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("kind", ["absent", "plain value", "noted descriptor"])
@pytest.mark.parametrize("where", ["own", "inherited"])
def test_what_a_node_function_does_to_hidden(runtime, host, function, kind, where):
    base_kinds = ["absent"] if where == "own" else [kind]
    build = layout_build(kind if where == "own" else "absent", base_kinds=base_kinds, run=FUNCTIONS[function])
    assert_metaclasses_agree(runtime, host, build)


@pytest.mark.parametrize("kind", ["absent", "plain value", "noted descriptor"])
def test_a_nested_run_of_the_same_class(runtime, host, kind):
    assert_metaclasses_agree(runtime, host, layout_build(kind, run=nested(runtime), hidden_context={"unique_id": 9}))


def odd_key_build(key, where):
    """A node class (or its base) whose namespace holds `key`, a str subclass that hashes as
    "hidden" does (a class body's namespace keeps such a key as it is)."""

    def build(scenario):
        odd = {key(): "under the odd key"}
        base = scenario.base("Base", namespace=None if where == "own" else odd)
        scenario.node("Node", bases=(base,), namespace=odd if where == "own" else None)
        payload = document({"1": node("Node", x=1), "2": node("Node", x=2)}, outputs=[("1", 0), ("2", 0)])
        return (payload, {}, 2, None)

    return build


def without_key_comparisons(observation):
    """How often type's attribute lookup compares namespace keys depends on the interpreter's
    attribute cache, as garbage collection depends on its own timing: no part of a comparison."""
    observation.events = [event for event in observation.events if event[0] != "key compared"]
    return observation


@pytest.mark.parametrize(
    "key",
    [
        pytest.param(lambda: HiddenKey("other"), id="a key that hashes as hidden"),
        pytest.param(lambda: HiddenKey("hidden alias", equal=True), id="a key equal to hidden"),
        pytest.param(lambda: HiddenKey("odd", error=RuntimeError("compared")), id="a key whose comparison raises"),
    ],
)
@pytest.mark.parametrize("where", ["own", "base"])
def test_a_namespace_key_of_a_str_subclass(runtime, host, key, where):
    """type's attribute lookup absorbs an error raised while it compares namespace keys (the
    name is then not found there), so hasattr says False and getattr gives the default."""
    build = odd_key_build(key, where)
    fast = without_key_comparisons(observe(runtime, host, build, metaclass=type))
    slow = without_key_comparisons(observe(runtime, host, build, metaclass=Meta))
    assert_same(fast, slow)


class RebasingKey(str):
    """A namespace key that hashes as "hidden" does and, compared the first time, gives the
    class that holds it other bases: the class's MRO is replaced while it is being walked."""

    def __hash__(self):
        return hash("hidden")

    def __eq__(self, other):
        holder, self.holder = self.holder, None
        if holder is not None:
            note("bases replaced", holder.__name__)
            holder.__bases__ = (self.new_base,)
            # New tuples of the old MRO's size, which take its memory if it was let go.
            self.reused = [tuple([None] * len(holder.__mro__)) for _ in range(64)]
        return False


def test_a_key_whose_comparison_replaces_the_bases(runtime, host):
    """The lookup keeps the MRO it started with alive (a freed one would be taken over by the
    key's new tuples) and the run's outcome is the slow path's. Which `hidden`
    is saved may differ: one lookup sees the old MRO where hasattr and getattr are two lookups
    on either side of the change, and a key comparison is no part of the comparison (above)."""

    def build(scenario):
        key = RebasingKey("rebasing")
        first = scenario.base("First", hidden="on the first base")
        key.new_base = scenario.base("Second", hidden="on the second base")
        key.holder = scenario.node("Node", bases=(first,), namespace={key: "under the odd key"})
        payload = document({"1": node("Node", x=1), "2": node("Node", x=2)}, outputs=[("1", 0), ("2", 0)])
        return (payload, {}, 2, None)

    fast = without_key_comparisons(observe(runtime, host, build, metaclass=type))
    slow = without_key_comparisons(observe(runtime, host, build, metaclass=Meta))
    assert [event for event in fast.events if event[0] == "bases replaced"] == [("bases replaced", "Node")]
    assert fast.outcome == slow.outcome


@pytest.mark.parametrize(
    "hidden_on, key_on",
    [
        pytest.param("Node", "Node", id="the key before hidden in the class's namespace"),
        pytest.param("Base", "Node", id="the key on the class, hidden on its base"),
        pytest.param("Base", "Base", id="the key before hidden in the base's namespace"),
        pytest.param("Node", "Base", id="hidden on the class, the key on its base (never reached)"),
    ],
)
def test_a_key_whose_comparison_deletes_hidden(runtime, host, hidden_on, key_on):
    """A namespace key that hashes as "hidden" does and, compared the first time, deletes the
    `hidden` being looked up: no crash, and the run is the slow path's (the value let go is
    the one the lookup was looking for)."""

    def build(scenario):
        key = HiddenKey("deleting")

        def namespace(name):
            keys = {key: "under the odd key"} if key_on == name else {}
            hidden = {"hidden": ["held by the namespace alone"]} if hidden_on == name else {}
            return {**keys, **hidden}

        holders = {"Base": scenario.base("Base", namespace=namespace("Base"))}
        holders["Node"] = scenario.node("Node", bases=(holders["Base"],), namespace=namespace("Node"))

        def delete_hidden(key):
            note("hidden deleted", hidden_on)
            del holders[hidden_on].hidden

        # Armed once the classes are made, whose namespaces compared the key with "hidden".
        key.first_comparison = delete_hidden
        payload = document({"1": node("Node", x=1), "2": node("Node", x=2)}, outputs=[("1", 0), ("2", 0)])
        return (payload, {}, 2, None)

    fast = without_key_comparisons(observe(runtime, host, build, metaclass=type))
    slow = without_key_comparisons(observe(runtime, host, build, metaclass=Meta))
    assert_same(fast, slow)
    reached = key_on == "Node" or hidden_on == "Base"
    assert (("hidden deleted", hidden_on) in fast.events) is reached


def test_one_lookup_compares_a_raising_key_once(runtime, host):
    """The one observable difference of the one-lookup path: a namespace key that hashes as
    "hidden" does and whose comparison raises is compared by every lookup (the interpreter
    keeps no failed lookup in its cache), so once where hasattr then getattr compare it twice.
    The run's outcome is the same (the comparison's error, raised again when the runner sets
    `hidden` on the class); the reference build compares it as often both ways."""

    def build(scenario):
        scenario.node("Node", namespace={HiddenKey("odd", error=RuntimeError("compared")): "under the odd key"})
        return (document({"1": node("Node", x=1)}, outputs=[("1", 0)]), {}, 1, None)

    fast = observe(runtime, host, build, metaclass=type)
    slow = observe(runtime, host, build, metaclass=Meta)
    assert fast.outcome == slow.outcome
    assert fast.outcome[0] == "raised" and fast.outcome[1][1:3] == ("builtins.RuntimeError", "compared")

    def comparisons(observation):
        return sum(1 for event in observation.events if event[0] == "key compared")

    if FAST_PATHS:
        assert comparisons(fast) < comparisons(slow)
    else:
        assert comparisons(fast) == comparisons(slow)
    assert without_key_comparisons(fast).comparable() == without_key_comparisons(slow).comparable()


# --- generated class layouts -------------------------------------------------------------------

KINDS = sorted(VALUES)


@settings(property_settings(100), phases=[Phase.explicit, Phase.reuse, Phase.generate, Phase.shrink])
@given(
    node_kind=st.sampled_from(KINDS),
    base_kinds=st.lists(st.sampled_from(KINDS), max_size=3),
    function=st.sampled_from(sorted(FUNCTIONS)),
    hidden_context=st.sampled_from([None, {"unique_id": 5, "prompt": "p"}]),
)
def test_generated_layouts(runtime, host, node_kind, base_kinds, function, hidden_context):
    if function == "sets hidden on its base" and not base_kinds:
        base_kinds = ["absent"]
    build = layout_build(node_kind, base_kinds=base_kinds, run=FUNCTIONS[function], hidden_context=hidden_context)
    assert_metaclasses_agree(runtime, host, build)


# --- hidden values by hidden type ---------------------------------------------------------------


class Text(str):
    """A hidden type text of a str subclass that behaves as a str."""


class NotedText(str):
    """A hidden type text of a str subclass whose hashing and comparisons are noted; a
    comparison raises `error` when given."""

    def __new__(cls, text, error=None):
        made = super().__new__(cls, text)
        made.error = error
        return made

    def __hash__(self):
        note("text hashed", str.__str__(self))
        return super().__hash__()

    def __eq__(self, other):
        note("text compared", str.__str__(self), str(other))
        if self.error is not None:
            raise self.error
        return super().__eq__(other)


class Typed:
    """A hidden type that is no str: str() of it gives `text` as it is."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


TYPE_TEXTS = [
    "PROMPT",
    "UNIQUE_ID",
    "EXTRA_PNGINFO",
    "DYNPROMPT",
    "EXTRA_DATA",
    "unique_id",
    "UNIQUE_ID ",
    " PROMPT",
    "UNIQUE_İD",
    "ＵＮＩＱＵＥ_ＩＤ",
    "PROMPT\x00",
    "OTHER",
    "",
    "".join(["UNIQUE", "_", "ID"]),
]

CONTEXTS = {
    "no context": None,
    "full context": {
        "unique_id": 12,
        "prompt": "the prompt",
        "extra_pnginfo": ["png"],
        "dynprompt": "dyn",
        "extra_data": {"x": 1},
    },
    "context holding some keys": {"unique_id": "bx", "h1": "from the context", "h3": None},
}


def hidden_values_build(declare, context):
    """One node declaring the hidden input h{i} for each type text, as `declare(text)` gives it."""

    def build(scenario):
        section = {f"h{index}": declare(text) for index, text in enumerate(TYPE_TEXTS)}
        section["UNIQUE_ID"] = declare("PROMPT")  # a hidden name that is a hidden type's too
        scenario.node("Node", declared={"hidden": section})
        return (document({"3": node("Node", a=1)}, outputs=[("3", 0)]), {}, 1, context)

    return build


@pytest.mark.parametrize("context", CONTEXTS)
@pytest.mark.parametrize(
    "declare",
    [
        pytest.param(Text, id="a str subclass, its str() an exact str"),
        pytest.param(lambda text: Typed(Text(text)), id="its str() a str subclass"),
        pytest.param(Typed, id="no str, its str() an exact str"),
    ],
)
def test_hidden_values_by_type_text(runtime, host, declare, context):
    fast = observe(runtime, host, hidden_values_build(str, CONTEXTS[context]))
    other = observe(runtime, host, hidden_values_build(declare, CONTEXTS[context]))
    assert_same(fast, other)


def reference_type_value(context, node_id, text):
    """{"PROMPT": ..., "UNIQUE_ID": ..., ...}.get(text), as a dict lookup makes it."""
    unique_id = str(context.get("unique_id") or "")
    values = {
        "PROMPT": context.get("prompt"),
        "UNIQUE_ID": f"{unique_id}.{node_id}" if unique_id else f"bb.{node_id}",
        "EXTRA_PNGINFO": context.get("extra_pnginfo"),
        "DYNPROMPT": context.get("dynprompt"),
        "EXTRA_DATA": context.get("extra_data"),
    }
    return values.get(text)


@pytest.mark.parametrize("context", CONTEXTS)
@pytest.mark.parametrize(
    "text",
    [
        pytest.param(lambda: NotedText("UNIQUE_ID"), id="a known type"),
        pytest.param(lambda: NotedText("EXTRA_DATA"), id="the last known type"),
        pytest.param(lambda: NotedText("OTHER"), id="an unknown type"),
        pytest.param(lambda: NotedText("PROMPT", error=LookupError("compared")), id="a comparison that raises"),
    ],
)
def test_a_type_text_of_a_str_subclass_is_a_dict_key(runtime, host, text, context):
    """The value, and every hash and comparison the text is asked for, as the same lookup in a
    dict of the five hidden types, in their order, gives them."""
    context = CONTEXTS[context]
    type_text = text()

    def build(scenario):
        scenario.node("Node", declared={"hidden": {"h": Typed(type_text)}})
        return (document({"3": node("Node")}, outputs=[("3", 0)]), {}, 1, context)

    observation = observe(runtime, host, build)

    def reference():
        return reference_type_value(context or {}, "3", type_text)

    expected = observe(runtime, host, lambda scenario: (), call=reference)
    noted = [event for event in observation.events if event[0].startswith("text")]
    assert noted == expected.events
    plain = Describer(numbered=False)
    if expected.outcome[0] == "raised":
        assert plain(observation.raw) == plain(expected.raw)
        assert observation.scenario.received == []
    else:
        [hidden] = observation.scenario.hidden_seen
        assert plain(vars(hidden)["h"]) == plain(expected.raw)


# --- the hidden context read again for each node --------------------------------------------


class ContextChangingId:
    """A unique id whose str() changes the hidden context between the reads of a node's values."""

    def __init__(self, context):
        self.context = context

    def __str__(self):
        self.context["prompt"] = "set by str()"
        return "m"


def changing_context_build(extra_keys):
    """Six node runs in turn, each function changing the hidden context (or not) for the next;
    `extra_keys` join the context (a key that is no str makes the runner read it key by key)."""

    def build(scenario):
        context = {"unique_id": "7", "prompt": {"p": 0}, "extra_pnginfo": None, "dynprompt": "d", **extra_keys}
        changes = iter(
            [
                lambda: context.update(prompt="second"),
                lambda: context.pop("dynprompt"),
                lambda: None,
                lambda: context.update(unique_id=ContextChangingId(context)),
                lambda: context.update(extra_data=[1], unique_id=""),
                lambda: None,
            ]
        )

        def run(record):
            def run(self, **inputs):
                record(inputs)
                next(changes)()
                return (None,)

            return run

        scenario.node("Node", run=run, declared={"hidden": {"p": "PROMPT", "u": "UNIQUE_ID"}})
        ids = [str(index) for index in range(1, 7)]
        return (document({i: node("Node") for i in ids}, outputs=[(i, 0) for i in ids]), {}, len(ids), context)

    return build


@pytest.mark.parametrize("odd_key", [0, CollidingKey("odd", "odd")], ids=["an int key", "a str subclass key"])
def test_a_hidden_context_that_changes_between_node_runs(runtime, host, odd_key):
    fast = observe(runtime, host, changing_context_build({}))
    slow = observe(runtime, host, changing_context_build({odd_key: "no exact str"}))
    assert_same(fast, slow)
