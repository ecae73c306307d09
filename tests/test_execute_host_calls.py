"""What the execute road asks of the host, in order, for nodes that use none of the host's
newer features (no schema class, no hidden inputs, no lazy inputs, no lists, no blockers, plain
tuple results): the calls the runner made before, plus exactly the reads it now makes to tell
whether a node uses them, in the order the README's "What the runner asks of the host" lists.
The 3.10 build makes none of the new reads."""

import pytest

from conftest import BUILD
from execution_graph import ByBuild, document, for_build

pytestmark = pytest.mark.both

# Attribute reads of these names on a node class or a node object are not noted: they are the
# interpreter's own (a bound method's making, a class's printing), not the runner's.
UNNOTED = {"__dict__", "__class__", "__qualname__", "__module__", "__doc__"}


class Recording:
    """The host of one run, recorded: registry lookups, node objects made, every attribute
    read on a node class or node object, INPUT_TYPES() calls, class attributes set and
    deleted, node function calls and nodes.before_node_execution calls, in order."""

    def __init__(self, host):
        self.events = []
        self.registry = {}
        recording = self

        class Mappings:
            def get(self, class_type):
                recording.events.append(("lookup", class_type))
                return recording.registry.get(class_type)

        def before_node_execution():
            recording.events.append(("before_node_execution",))

        host.nodes.NODE_CLASS_MAPPINGS = Mappings()
        host.nodes.before_node_execution = before_node_execution

    def node(self, name, **class_attributes):
        """A classic node class: FUNCTION "run", a function that returns its inputs as its
        outputs, an empty INPUT_TYPES()."""
        recording = self

        class Meta(type):
            def __getattribute__(cls, attribute):
                if attribute not in UNNOTED:
                    recording.events.append(("class", name, attribute))
                return super().__getattribute__(attribute)

            def __setattr__(cls, attribute, value):
                recording.events.append(("set", name, attribute))
                super().__setattr__(attribute, value)

            def __delattr__(cls, attribute):
                recording.events.append(("delete", name, attribute))
                super().__delattr__(attribute)

        def __init__(self):
            recording.events.append(("new", name))

        def __getattribute__(self, attribute):
            if attribute not in UNNOTED:
                recording.events.append(("object", name, attribute))
            return object.__getattribute__(self, attribute)

        def run(self, **inputs):
            recording.events.append(("call", name, dict(inputs)))
            return tuple(inputs.values()) or (None,)

        def INPUT_TYPES(cls):
            recording.events.append(("INPUT_TYPES", name))
            return {}

        attributes = {
            "FUNCTION": "run",
            "run": run,
            "INPUT_TYPES": classmethod(INPUT_TYPES),
            "__init__": __init__,
            "__getattribute__": __getattribute__,
        }
        self.registry[name] = Meta(name, (), {**attributes, **class_attributes})


def node_run(name, inputs, resolved=()):
    """What one node run asks of the host: in the full build the calls it made before and
    the new reads between them; in the 3.10 build only the calls it made before."""
    full = [
        ("lookup", name),
        ("new", name),
        ("class", name, "FUNCTION"),
        ("object", name, "run"),
        ("class", name, "INPUT_TYPES"),
        ("INPUT_TYPES", name),  # the expected input types
        # new: whether it is a schema class
        ("class", name, "__mro__"),
        ("class", name, "__name__"),
        ("class", name, "INPUT_TYPES"),
        ("INPUT_TYPES", name),  # the hidden section (and the declared inputs, from the same result)
        # new: whether it takes its inputs as lists
        ("object", name, "INPUT_IS_LIST"),
        *resolved,
        # new: the host's interrupt check before the call
        ("before_node_execution",),
        ("class", name, "hidden"),
        ("class", name, "hidden"),
        ("set", name, "hidden"),
        ("call", name, inputs),
        ("delete", name, "hidden"),
        # new: the list flags of its outputs
        ("class", name, "OUTPUT_IS_LIST"),
    ]
    old_310 = [
        ("lookup", name),
        ("new", name),
        ("class", name, "FUNCTION"),
        ("object", name, "run"),
        *resolved,
        ("call", name, inputs),
    ]
    return for_build(ByBuild(full=full, py310=old_310))


def test_plain_nodes_ask_the_host_what_they_did_plus_the_new_reads(host, runtime):
    recording = Recording(host)
    recording.node("Source")
    recording.node("Sink")
    recording.node("Unused")
    recording.node("Saver", OUTPUT_NODE=False)
    sub_prompt = {
        "sink": {"class_type": "Sink", "inputs": {"a": 1, "b": ["source", 0]}},
        "source": {"class_type": "Source", "inputs": {"v": 2}},
        "unused": {"class_type": "Unused", "inputs": {}},
        "saver": {"class_type": "Saver", "inputs": {"x": ["missing", 0]}},
    }
    payload = document(sub_prompt, outputs=[("sink", 1), ("source", 0)])
    assert runtime.execute_subprompt(payload, {}, 2) == (2, 2)
    source = node_run("Source", {"v": 2})
    expected = node_run("Sink", {"a": 1, "b": 2}, resolved=source)
    if BUILD == "full":
        # new: after the exposed outputs, the class of each node not run, asked whether it is
        # an output node (none is here)
        expected += [
            ("lookup", "Unused"),
            ("class", "Unused", "OUTPUT_NODE"),
            ("lookup", "Saver"),
            ("class", "Saver", "OUTPUT_NODE"),
        ]
    assert recording.events == expected
