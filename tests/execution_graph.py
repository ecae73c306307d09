"""What the runner's tests of both builds share: the recording node classes (strict as the
build under test requires), sub-prompt documents, one `run_with`, expectations keyed by build,
and hostile objects."""

import types

import pytest

from conftest import BUILD
from standin_host import NodeOutput

MISSING = object()


# --- expectations keyed by build ------------------------------------------------------------


class ByBuild:
    """An expectation that differs between the builds."""

    def __init__(self, *, full, py310):
        self.full = full
        self.py310 = py310

    def __repr__(self):
        return f"ByBuild(full={self.full!r}, py310={self.py310!r})"


def for_build(value):
    """The build under test's part of `value` (a ByBuild), or `value` itself."""
    return getattr(value, BUILD) if type(value) is ByBuild else value


def cases(params):
    """The pytest.param rows of a table, each ByBuild value resolved for the build under test."""
    return [pytest.param(*map(for_build, param.values), id=param.id, marks=param.marks) for param in params]


class Raises:
    """The expected outcome: this exact exception type with this exact message."""

    def __init__(self, error, message):
        self.error = error
        self.message = message

    def __repr__(self):
        return f"Raises({self.error.__name__}, {self.message!r})"


class Is:
    """The expected outcome: this very object."""

    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return f"Is({self.value!r})"


def expect(action, expected):
    """Runs `action` and checks its outcome: a Raises, an Is, or a value equal to the result,
    of the same type. Returns the result or the exception raised."""
    if isinstance(expected, Raises):
        with pytest.raises(BaseException) as raised:
            action()
        assert type(raised.value) is expected.error, repr(raised.value)
        assert str(raised.value) == expected.message
        return raised.value
    result = action()
    if isinstance(expected, Is):
        assert result is expected.value
    else:
        assert result == expected and type(result) is type(expected)
    return result


# --- the runner's messages ------------------------------------------------------------------


def past_the_end(index, count):
    return Raises(ValueError, f"输出索引越界: [{index}]，实际输出数量 {count}")


def invalid_link(text):
    return Raises(ValueError, f"子图连线输出索引无效: {text}")


def negative_link(text):
    return Raises(ValueError, f"子图连线输出索引不能为负数: {text}")


NORMALIZE = "BlackBoxRuntime._normalize_output_index() argument"


# --- node classes whose every change is recorded -------------------------------------------

# Class attributes the runner may set and delete on a node class: the full build's runner sets
# `hidden` around each call; the 3.10 build's runner changes nothing and never calls INPUT_TYPES.
MAY_CHANGE = {"full": {"hidden"}, "py310": set()}[BUILD]


class NodeMeta(type):
    """The metaclass of the test node classes: records every class attribute set or deleted,
    and refuses on the spot a change that the build's runner may not make."""

    events = []

    def __setattr__(cls, name, value):
        NodeMeta.events.append(("set", cls.__name__, name))
        if name not in MAY_CHANGE:
            raise AssertionError(f"{cls.__name__}.{name} set")
        super().__setattr__(name, value)

    def __delattr__(cls, name):
        NodeMeta.events.append(("delete", cls.__name__, name))
        if name not in MAY_CHANGE:
            raise AssertionError(f"{cls.__name__}.{name} deleted")
        super().__delattr__(name)


class Graph:
    """Registers node classes with the stand-in host and records each node function call as
    (class_type, inputs), the class's `hidden` seen by that call, and each INPUT_TYPES() call
    (which the 3.10 build's runner must never make: there it raises)."""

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
            if BUILD == "py310":
                raise AssertionError(f"{class_type}.INPUT_TYPES called")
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

    def classes_run(self):
        return [class_type for class_type, _ in self.runs]


def recording_graph(host):
    """A fixture's body: a new Graph on the stand-in host; afterwards, no class attribute but
    those the build's runner may change has been set or deleted, and in the 3.10 build no
    INPUT_TYPES() was called."""
    NodeMeta.events.clear()
    graph = Graph(host)
    yield graph
    assert all(name in MAY_CHANGE for _, _, name in NodeMeta.events), NodeMeta.events
    if BUILD == "py310":
        assert graph.declarations_read == []


def node(class_type, **inputs):
    return {"class_type": class_type, "inputs": inputs}


def document(sub_prompt, outputs=(), inputs=()):
    return {
        "sub_prompt": sub_prompt,
        "exposed_inputs": [entry if isinstance(entry, dict) else {"name": entry} for entry in inputs],
        "exposed_outputs": [{"source": list(source)} for source in outputs],
    }


def nest(levels, inner):
    """`inner` wrapped in `levels` NodeOutput values."""
    value = inner
    for _ in range(levels):
        value = NodeOutput(value=value)
    return value


def run_with(runtime, sub_prompt, outputs, kwargs=None, slots=None, hidden_context=None, inputs=()):
    """Runs a document of `sub_prompt` whose exposed outputs are `outputs`, with one slot per
    output unless `slots` says otherwise. A hidden context is passed only when given: the
    3.10 build's execute_subprompt has no such parameter."""
    payload = document(sub_prompt, outputs=outputs, inputs=inputs)
    args = (payload, kwargs or {}, len(outputs) if slots is None else slots)
    if hidden_context is not None:
        args += (hidden_context,)
    return runtime.execute_subprompt(*args)


def keep_execute_nodes(runtime, monkeypatch):
    """Every execute_node handed to _resolve_value from now on, kept beyond the run that made it."""
    kept = []
    original = runtime._resolve_value

    def keeping(value, execute_node, external_inputs):
        kept.append(execute_node)
        return original(value, execute_node, external_inputs)

    monkeypatch.setattr(runtime, "_resolve_value", staticmethod(keeping))
    return kept


class RecordingNodes:
    """An execute_node for calling _resolve_value directly: records which nodes ran and
    returns their outputs."""

    def __init__(self, outputs):
        self.outputs = outputs
        self.ran = []

    def __call__(self, node_id):
        self.ran.append(node_id)
        return self.outputs[node_id]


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


class RefusingClass:
    """An object whose `__class__` lookup raises `error`."""

    def __init__(self, error):
        self.error = error

    def __getattribute__(self, name):
        if name == "__class__":
            raise object.__getattribute__(self, "error")
        return object.__getattribute__(self, name)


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
