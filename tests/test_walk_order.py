"""The module's walks let go of their items when a Python loop would: an item after the next
one has been fetched, the last one after the walk. A finaliser (a `__del__` or a weakref
callback) that edits the container being walked therefore has the effect it has under the
same loop in Python: a dict whose last value's finaliser adds a key is walked to its end, not
stopped with "dictionary changed size during iteration"; a finaliser that runs one item
earlier stops the walk only after the next item's step, as Python's loop does."""

import types
import weakref

import pytest

from conftest import BUILD
from execution_graph import document, node

pytestmark = pytest.mark.both

FULL = BUILD == "full"
HIDDEN_CONTEXT = ({"unique_id": "bb"},) if FULL else ()
KEPT = []  # the weakrefs of the weakref-callback kind, kept alive until they fire


@pytest.fixture(params=["__del__", "weakref callback"])
def freed(request):
    """freed(base, on_free, *args, **methods): an instance, made from `args`, of a subclass of
    `base` with `methods`, that calls on_free() when it is freed, by the way the parameter
    names."""

    def make(base, on_free, *args, **methods):
        if request.param == "__del__":
            methods["__del__"] = lambda self: on_free()
        made = type(f"Freed{base.__name__}", (base,), methods)(*args)
        if request.param == "weakref callback":
            KEPT.append(weakref.ref(made, lambda ref: on_free()))
        return made

    yield make
    KEPT.clear()


def outcome(action):
    try:
        return ("returned", action())
    except (RuntimeError, ValueError, TypeError, KeyError) as error:
        return (type(error).__name__, str(error))


def items_loop(mapping, step):
    """The walk the module makes, as Python writes it."""
    for key, value in mapping.items():
        step(key, value)


def register_nodes(host, ran, on_source):
    def source(self):
        ran.append(type(self).__name__)
        on_source(type(self).__name__)
        return (7,)

    for name in ("Source", "Other"):
        host.register(name, type(name, (), {"FUNCTION": "run", "run": source}))

    def sink(self, x, y=0):
        return (x + y,)

    host.register("Sink", type("Sink", (), {"FUNCTION": "run", "run": sink}))


@pytest.mark.parametrize("freed_item", ["last", "first of two"])
def test_node_inputs_walk(runtime, host, freed, freed_item):
    """A link whose source node's run drops the inputs' own reference to that link: the link
    is then the walk's alone, and its finaliser adds an input."""

    def build():
        inputs = {}
        links = {"x": ["1", 0], "y": ["3", 0]} if freed_item == "first of two" else {"x": ["1", 0]}
        for key, link in links.items():
            inputs[key] = freed(list, lambda: inputs.setdefault("late", 1), link) if key == "x" else link

        def on_source(name):
            if name == "Source":
                inputs["x"] = ["1", 0]

        return inputs, on_source

    inputs, on_source = build()
    ran = []
    register_nodes(host, ran, on_source)
    payload = document({"1": node("Source"), "3": node("Other"), "2": node("Sink")}, outputs=[("2", 0)])
    payload["sub_prompt"]["2"]["inputs"] = inputs
    module = (outcome(lambda: runtime.execute_subprompt(payload, {}, 1, *HIDDEN_CONTEXT)), ran)

    inputs, on_source = build()
    python_ran = []
    sources = {"1": "Source", "3": "Other"}

    def step(key, raw):
        python_ran.append(sources[raw[0]])
        on_source(sources[raw[0]])

    python = outcome(lambda: items_loop(inputs, step)), python_ran
    assert module[1] == python[1]
    if python[0][0] == "returned":
        assert module[0] == ("returned", (7,))
    else:
        assert module[0] == python[0] == ("RuntimeError", "dictionary changed size during iteration")


def exposed_inputs_walk(freed):
    """Exposed inputs whose only entry, asked its name, drops the list's own reference to it;
    its finaliser then appends another entry, which a walk that is at its end no longer sees."""
    entries = []

    def get(self, key, default=None):
        if key == "name":
            entries[0] = {"name": "a", "type": "INT"}
        return dict.get(self, key, default)

    entries.append(
        freed(dict, lambda: entries.append({"name": "b", "type": "INT"}), {"name": "a", "type": "INT"}, get=get)
    )
    return entries


def test_exposed_inputs_walk(runtime, freed):
    wired = {"a": 1, "b": 2}
    module = outcome(lambda: runtime._resolve_external_inputs({"exposed_inputs": exposed_inputs_walk(freed)}, wired))

    def python_loop(entries):
        resolved = {}
        for entry in entries:
            name = entry.get("name")
            if name in wired:
                resolved[name] = wired[name]
        return resolved

    assert module == outcome(lambda: python_loop(exposed_inputs_walk(freed))) == ("returned", {"a": 1})


@pytest.mark.full
def test_exposed_inputs_walk_of_the_check(runtime, freed):
    # The appended entry names an input that is not wired: seen, it would be reported missing.
    module = outcome(
        lambda: runtime._validate_external_inputs({"exposed_inputs": exposed_inputs_walk(freed)}, {"a": 1})
    )
    assert module == ("returned", None)


@pytest.mark.full
def test_sub_prompt_walk(runtime, host, freed):
    """A node entry that, asked for its inputs while the plan's links are made, drops the
    sub-prompt's own reference to it; its finaliser adds a node."""

    def build():
        sub_prompt = {}

        def get(self, key, default=None):
            if key == "inputs":
                sub_prompt["1"] = {"class_type": "Source", "inputs": {}}
            return dict.get(self, key, default)

        entry = {"class_type": "Source", "inputs": {}}
        sub_prompt["1"] = freed(dict, lambda: sub_prompt.setdefault("late", node("Source")), entry, get=get)
        return sub_prompt

    register_nodes(host, [], lambda name: None)
    module = outcome(lambda: runtime.build_expand_plan(document(build(), outputs=[("1", 0)]), {}, 1))
    python = outcome(lambda: items_loop(build(), lambda node_id, node_data: node_data.get("inputs", {})))
    assert python == ("returned", None)
    assert module[0] == "returned"
    assert module[1]["result"] == (["g1.1", 0],)


@pytest.mark.full
def test_hidden_section_walk(runtime, host, freed):
    """A hidden input whose type, read as text, drops the section's own reference to itself;
    its finaliser declares another hidden input."""

    def build():
        section = {}

        def text(self):
            section["uid"] = "UNIQUE_ID"
            return "UNIQUE_ID"

        section["uid"] = freed(object, lambda: section.setdefault("late", "PROMPT"), __str__=text)
        return section

    class ReadsHidden:
        FUNCTION = "run"

        @classmethod
        def INPUT_TYPES(cls):
            return {"required": {}, "hidden": build()}

        def run(self):
            hidden = type(self).hidden
            return (hidden.uid, hasattr(hidden, "late"))

    host.register("ReadsHidden", ReadsHidden)
    payload = document({"5": node("ReadsHidden")}, outputs=[("5", 0), ("5", 1)])
    module = outcome(lambda: runtime.execute_subprompt(payload, {}, 2, {}))
    python = outcome(lambda: items_loop(build(), lambda key, hidden_type: str(hidden_type)))
    assert python == ("returned", None)
    assert module == ("returned", ("bb.5", False))


@pytest.mark.full
def test_node_result_walk(runtime, host, freed, monkeypatch):
    """A node's list result whose only element, as it is unwrapped, is dropped from the list;
    the element's finaliser appends another, which a walk that is at its end no longer sees."""

    def build():
        result = []
        result.append(freed(object, lambda: result.append("appended")))
        return result

    def unwrapping(seen, result):
        def unwrap(value):
            seen.append(type(value).__name__)
            if result[0] is value:
                result[0] = "dropped"
            return "unwrapped"

        return unwrap

    result = build()
    seen = []
    host.register("Lists", type("Lists", (), {"FUNCTION": "run", "run": lambda self: result}))
    monkeypatch.setattr(runtime, "_unwrap_node_output", staticmethod(unwrapping(seen, result)))
    module = outcome(lambda: runtime.execute_subprompt(document({"1": node("Lists")}, outputs=[("1", 0)]), {}, 1, {}))

    python_result = build()
    python_seen = []
    unwrap = unwrapping(python_seen, python_result)
    python = outcome(lambda: [unwrap(element) for element in python_result])
    assert python == ("returned", ["unwrapped"])
    assert module == ("returned", ("unwrapped",))
    assert seen == python_seen == ["Freedobject"]


@pytest.mark.full
def test_signature_parameters_walk(runtime, host, freed, monkeypatch):
    """inspect.signature replaced by one whose only parameter, asked its kind, is dropped from
    the parameters; its finaliser appends a `**kwargs` parameter, which a walk that is at its
    end no longer sees: only the declared keyword reaches the node function."""
    import inspect

    def build():
        parameters = []

        class Parameter:
            name = "x"

            @property
            def kind(self):
                parameters[0] = None
                return inspect.Parameter.POSITIONAL_OR_KEYWORD

        var_keyword = types.SimpleNamespace(name="rest", kind=inspect.Parameter.VAR_KEYWORD)
        parameters.append(freed(Parameter, lambda: parameters.append(var_keyword)))
        return parameters

    def replaced_signature(parameters):
        values = types.SimpleNamespace(values=lambda: parameters)
        return lambda function: types.SimpleNamespace(parameters=values)

    received = []

    def run(self, **inputs):
        received.append(sorted(inputs))
        return (1,)

    host.register("Takes", type("Takes", (), {"FUNCTION": "run", "run": run}))
    monkeypatch.setattr(inspect, "signature", replaced_signature(build()))
    payload = document({"1": node("Takes", x=1, y=2)}, outputs=[("1", 0)])
    module = outcome(lambda: runtime.execute_subprompt(payload, {}, 1, {}))
    monkeypatch.undo()

    accepted = []
    every_keyword = False
    for parameter in build():
        if parameter.kind == inspect.Parameter.VAR_KEYWORD:
            every_keyword = True
        else:
            accepted.append(parameter.name)
    assert (every_keyword, accepted) == (False, ["x"])
    assert module == ("returned", (1,))
    assert received == [["x"]]
