"""The class attribute OUTPUT_IS_LIST, fast path against slow path.

For a node class whose metaclass is exactly `type`, the runner reads OUTPUT_IS_LIST with the
interpreter's own type lookup while the value found is no descriptor; the same classes made with
a metaclass that changes nothing take getattr as it is. Every layout of the attribute (none,
own, inherited, descriptors, a metaclass's own, namespace keys that hash as its name) must give
the same observation both ways: the flags taken, the slots they fill, the exceptions raised."""

import pytest

from fast_path_harness import (
    CollidingKey,
    Meta,
    NotedDescriptor,
    assert_metaclasses_agree,
    assert_same,
    document,
    node,
    note,
    observe,
)

pytestmark = pytest.mark.full


def flags_from_a_function(*args):
    return (True, False)


FLAGS = {
    "absent": None,
    "flags": lambda: (True, False),
    "None": lambda: None,
    "no flag set": lambda: (False, False),
    "a list holding one flag": lambda: [True],
    "more flags than outputs": lambda: (False, True, True),
    "truthy values": lambda: ("yes", 0),
    "a one-shot iterator": lambda: iter([True, True]),
    "not iterable": lambda: 5,
    "a plain function": lambda: flags_from_a_function,
    "staticmethod": lambda: staticmethod(flags_from_a_function),
    "classmethod": lambda: classmethod(flags_from_a_function),
    "property": lambda: property(flags_from_a_function),
    "noted descriptor giving flags": lambda: NotedDescriptor((True, True)),
    "descriptor raising AttributeError": lambda: NotedDescriptor(error=AttributeError("not here")),
    "descriptor raising another error": lambda: NotedDescriptor(error=LookupError("refused")),
}


def flags_namespace(kind):
    return {} if FLAGS[kind] is None else {"OUTPUT_IS_LIST": FLAGS[kind]()}


def returns_lists(record):
    def run(self, **inputs):
        record(inputs)
        return (["c"], ["a", "b"], "d")

    return run


def flagged_outputs_read(scenario, node_class, node_namespace=None, bases=(), metaclass=None):
    """The arguments of a run of node class `node_class` (its function returns two lists and a
    text) whose three outputs each feed a node that receives what a flag makes of them, twice
    over, every result exposed."""
    scenario.node(node_class, run=returns_lists, bases=bases, metaclass=metaclass, namespace=node_namespace)
    scenario.node("Echo")
    sub_prompt = {"1": node(node_class, x=1), "2": node(node_class, x=2)}
    outputs = [("1", 0), ("2", 2)]
    for source in ("1", "2"):
        for index in range(3):
            reader = f"{source}.{index}"
            sub_prompt[reader] = node("Echo", v=[source, index])
            outputs.append((reader, 0))
    return (document(sub_prompt, outputs=outputs), {}, len(outputs), None)


def flags_build(node_kind, base_kinds=(), metaclass=None):
    """A node class "Node" of flagged_outputs_read with OUTPUT_IS_LIST as `node_kind` says, on
    bases (first to last) holding theirs as `base_kinds` say; each build makes values of its own."""

    def build(scenario):
        bases = tuple(scenario.base(f"Base{index}", **flags_namespace(kind)) for index, kind in enumerate(base_kinds))
        return flagged_outputs_read(scenario, "Node", flags_namespace(node_kind), bases, metaclass)

    return build


@pytest.mark.parametrize("kind", FLAGS)
@pytest.mark.parametrize("where", ["own", "inherited", "two levels up"])
def test_every_kind_of_output_flags(runtime, host, kind, where):
    if where == "own":
        build = flags_build(kind)
    elif where == "inherited":
        build = flags_build("absent", [kind])
    else:
        build = flags_build("absent", ["absent", kind])
    assert_metaclasses_agree(runtime, host, build)


@pytest.mark.parametrize(
    "node_kind, base_kinds",
    [
        pytest.param("flags", ["noted descriptor giving flags"], id="own flags over an inherited descriptor"),
        pytest.param("absent", ["noted descriptor giving flags", "flags"], id="the nearest base's descriptor"),
        pytest.param(
            "absent",
            ["descriptor raising AttributeError", "no flag set"],
            id="the nearest base's descriptor refusing, a farther base's flags",
        ),
        pytest.param("None", ["flags"], id="own None over inherited flags"),
    ],
)
def test_layers_of_output_flags(runtime, host, node_kind, base_kinds):
    build = flags_build(node_kind, base_kinds)
    assert_metaclasses_agree(runtime, host, build)


class FlagsMeta(type):
    """A metaclass of its own holding OUTPUT_IS_LIST: getattr finds it on a class that has none."""

    OUTPUT_IS_LIST = (True, False)


@pytest.mark.parametrize("own", ["absent", "no flag set"])
def test_a_metaclass_s_own_output_flags(runtime, host, own):
    """The metaclass's attribute counts where the class has none, as if the class held it."""
    by_metaclass = observe(runtime, host, flags_build(own, metaclass=FlagsMeta))
    by_class = observe(runtime, host, flags_build("flags" if own == "absent" else own))
    assert_same(by_metaclass, by_class)


def without_key_comparisons(observation):
    """How often type's attribute lookup compares namespace keys depends on the interpreter's
    attribute cache: no part of a comparison."""
    observation.events = [event for event in observation.events if event[0] != "key compared"]
    return observation


def rebase(new_base):
    """A key's first comparison: the class holding the key gets `new_base` as its only base."""

    def act(key):
        note("bases replaced", key.holder.__name__)
        key.holder.__bases__ = (new_base,)

    return act


def delete_flags(key):
    """A key's first comparison: the flags the lookup looks for deleted."""
    note("flags deleted", key.flags_holder.__name__)
    del key.flags_holder.OUTPUT_IS_LIST


KEYS = {
    "a key that hashes as OUTPUT_IS_LIST": {},
    "a key equal to OUTPUT_IS_LIST": {"equal": True},
    "a key whose comparison raises": {"error": RuntimeError("compared")},
    "a key whose comparison deletes the flags": {"first_comparison": delete_flags},
    "a key whose comparison replaces the bases": {"first_comparison": "rebase"},
}


@pytest.mark.parametrize("key_kind", KEYS)
@pytest.mark.parametrize("where", ["own", "base"])
def test_a_namespace_key_that_hashes_as_the_name(runtime, host, key_kind, where):
    """The lookup absorbs an error raised while it compares a namespace key (the name is then
    not found), keeps the MRO it walks alive while the bases are replaced, and finds no value
    deleted under it: each gives the run of the slow path."""

    def build(scenario):
        key = CollidingKey("odd", "OUTPUT_IS_LIST")
        odd = {key: (True, True)}
        flags = {"OUTPUT_IS_LIST": (True, False)}
        base = scenario.base("Base", namespace={**(odd if where == "base" else {}), **flags})
        arguments = flagged_outputs_read(scenario, "Node", odd if where == "own" else None, (base,))
        key.holder = scenario.registry["Node"]
        key.flags_holder = base
        behaviour = dict(KEYS[key_kind])
        if behaviour.get("first_comparison") == "rebase":
            behaviour["first_comparison"] = rebase(scenario.base("Other", OUTPUT_IS_LIST=(False, True)))
        # Armed once the classes are made, whose namespaces compared the key with the name.
        for name, value in behaviour.items():
            setattr(key, name, value)
        return arguments

    fast = without_key_comparisons(observe(runtime, host, build, metaclass=type))
    slow = without_key_comparisons(observe(runtime, host, build, metaclass=Meta))
    assert_same(fast, slow)
