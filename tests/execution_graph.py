"""The sub-prompt documents and recording node classes that the runner's tests share."""

import types

import pytest

MISSING = object()


# --- node classes whose every change is recorded -------------------------------------------

class NodeMeta(type):
    """The metaclass of the test node classes: records every class attribute set or deleted.
    The runner may change `hidden` only."""

    events = []

    def __setattr__(cls, name, value):
        NodeMeta.events.append(("set", cls.__name__, name))
        super().__setattr__(name, value)

    def __delattr__(cls, name):
        NodeMeta.events.append(("delete", cls.__name__, name))
        super().__delattr__(name)


class Graph:
    """Registers node classes with the stand-in host and records each node function call as
    (class_type, inputs), the class's `hidden` seen by that call, and each INPUT_TYPES() call."""

    def __init__(self, host):
        self.host = host
        self.runs = []
        self.hidden_seen = []
        self.declarations_read = []
        self.classes = []
        # Outputs are the node's inputs, in entry order (one None for a node without inputs).
        self.add("Echo")
        # Returns whatever its "result" input holds, as the node function's own result.
        self.add("Returns", lambda result=None, **_: result)

    def add(self, class_type, function=None, declared=None, bases=(), **namespace):
        """A node class whose INPUT_TYPES() returns `declared` (or calls it, when callable) and
        whose function `run(**inputs)` records the call and returns function(**inputs). A
        `run` given in `namespace` replaces that function, signature and all."""
        graph = self
        function = function or (lambda **inputs: tuple(inputs.values()) or (None,))

        def run(self, **inputs):
            graph.record(type(self), class_type, inputs)
            return function(**inputs)

        def INPUT_TYPES(cls):
            graph.declarations_read.append(class_type)
            result = declared() if callable(declared) else declared
            return {} if result is None else result

        attributes = {"FUNCTION": "run", "run": run, "INPUT_TYPES": classmethod(INPUT_TYPES)}
        attributes.update(namespace)
        cls = NodeMeta(class_type, bases or (object,), attributes)
        self.classes.append(cls)
        return self.host.register(class_type, cls)

    def record(self, cls, class_type, inputs):
        self.runs.append((class_type, inputs))
        self.hidden_seen.append(getattr(cls, "hidden", MISSING))

    def names_run(self):
        return [inputs.get("name") for _, inputs in self.runs]


def recording_graph(host):
    """A fixture's body: a new Graph on the stand-in host; afterwards, no class attribute but
    `hidden` may have been set or deleted."""
    NodeMeta.events.clear()
    yield Graph(host)
    assert all(name == "hidden" for _, _, name in NodeMeta.events), NodeMeta.events


def node(class_type, **inputs):
    return {"class_type": class_type, "inputs": inputs}


def document(sub_prompt, outputs=(), inputs=()):
    return {
        "sub_prompt": sub_prompt,
        "exposed_inputs": [entry if isinstance(entry, dict) else {"name": entry} for entry in inputs],
        "exposed_outputs": [{"source": list(source)} for source in outputs],
    }


def run_with(runtime, sub_prompt, outputs, kwargs=None, slots=None, hidden_context=None, inputs=()):
    payload = document(sub_prompt, outputs=outputs, inputs=inputs)
    return runtime.execute_subprompt(payload, kwargs or {}, len(outputs) if slots is None else slots,
                                     hidden_context)


def keep_execute_nodes(runtime, monkeypatch):
    """Every execute_node handed to _resolve_value from now on, kept beyond the run that made it."""
    kept = []
    original = runtime._resolve_value

    def keeping(value, execute_node, external_inputs):
        kept.append(execute_node)
        return original(value, execute_node, external_inputs)

    monkeypatch.setattr(runtime, "_resolve_value", staticmethod(keeping))
    return kept


# --- hostile objects ------------------------------------------------------------------------

class Hostile(Exception):
    pass


def hostile(*methods, base=object):
    """An instance of a `base` subclass whose named special methods raise Hostile."""

    def refuse(*_args, **_kwargs):
        raise Hostile("refused")

    namespace = {name: refuse for name in methods if name != "__class__"}
    if "__class__" in methods:
        namespace["__class__"] = property(refuse)
    cls = type("HostileObject", (base,), namespace)
    return cls() if base is object else cls.__new__(cls)


class DictSubclass(dict):
    pass


class ListSubclass(list):
    pass


class TupleSubclass(tuple):
    pass


def hidden_of(graph, index=0):
    value = graph.hidden_seen[index]
    assert type(value) is types.SimpleNamespace
    return vars(value)


BASE = ["prompt", "unique_id", "extra_pnginfo", "dynprompt", "extra_data"]


# Failures both builds' runners share, with the same messages: (payload, error, message).
SHARED_FAILURES = [
    pytest.param({"sub_prompt": []}, TypeError, "sub_prompt must be dict or None, not list",
                 id="sub_prompt list"),
    pytest.param({"sub_prompt": DictSubclass()}, TypeError, "sub_prompt must be dict or None, not DictSubclass",
                 id="sub_prompt dict subclass"),
    pytest.param({"sub_prompt": {}, "exposed_outputs": ()}, TypeError,
                 "exposed_outputs must be list or None, not tuple", id="exposed_outputs tuple"),
    pytest.param({"sub_prompt": {}, "exposed_outputs": ListSubclass()}, TypeError,
                 "exposed_outputs must be list or None, not ListSubclass", id="exposed_outputs list subclass"),
    pytest.param({"sub_prompt": {}, "exposed_outputs": None}, TypeError, "'NoneType' object is not subscriptable",
                 id="exposed_outputs None"),
    pytest.param(document({"1": {"class_type": "Echo", "inputs": [1]}}, outputs=[("1", 0)]), TypeError,
                 "inputs must be dict or None, not list", id="inputs list"),
    pytest.param(document({"1": {"class_type": "Echo", "inputs": DictSubclass(a=1)}}, outputs=[("1", 0)]),
                 TypeError, "inputs must be dict or None, not DictSubclass", id="inputs dict subclass"),
    pytest.param(document({"1": {"class_type": "Echo", "inputs": None}}, outputs=[("1", 0)]), AttributeError,
                 "'NoneType' object has no attribute 'items'", id="inputs None"),
    pytest.param(document({"1": node("Echo")}, outputs=[("2", 0)]), ValueError, "子图中找不到节点 2",
                 id="unknown exposed node"),
    pytest.param(document({"1": node("Echo", x=[5, 0])}, outputs=[("1", 0)]), ValueError, "子图中找不到节点 5",
                 id="unknown linked node"),
    pytest.param(document({"1": node("Unknown")}, outputs=[("1", 0)]), ValueError, "未找到节点类型 Unknown",
                 id="unknown class type"),
    pytest.param(document({"1": {"inputs": {}}}, outputs=[("1", 0)]), ValueError, "未找到节点类型 None",
                 id="absent class type"),
    pytest.param(document(None, outputs=[("1", 0)]), AttributeError, "'NoneType' object has no attribute 'get'",
                 id="sub_prompt None"),
    pytest.param({"sub_prompt": {}, "exposed_outputs": [5]}, AttributeError, "'int' object has no attribute 'get'",
                 id="entry without get"),
]
