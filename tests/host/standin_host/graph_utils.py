"""The stand-in host's `comfy_execution.graph_utils`: the graph builder (`GraphBuilder`), the
blocker (`ExecutionBlocker`), and a plain runner of a finalised expansion (`run_expansion`)."""

import contextlib
import itertools
import sys


class ExecutionBlocker:
    """A value that blocks every node it reaches: a node one of whose inputs is a blocker does
    not run and gives blockers. With a message, the host reports "Execution Blocked: {message}"
    for the node it reaches first."""

    def __init__(self, message):
        self.message = message

    def __repr__(self):
        return f"ExecutionBlocker({self.message!r})"


class GraphUtils:
    """Controls one installed `comfy_execution.graph_utils`: its `GraphBuilder` class, every
    call made to builders and node handles (in `calls`, in order), and its presence."""

    def __init__(self, package, module):
        self.package = package  # comfy_execution
        self.module = module
        self.calls = []
        self.builders = []
        self._numbers = itertools.count(1)
        self._node_call = None
        self.GraphBuilder = _graph_builder_class(self)
        module.GraphBuilder = self.GraphBuilder
        module.ExecutionBlocker = ExecutionBlocker

    def _record(self, *call):
        self.calls.append(call)

    def _next_prefix(self):
        if self._node_call is not None:
            unique_id, call, graphs = self._node_call
            self._node_call = (unique_id, call, graphs + 1)
            return f"{unique_id}.{call}.{graphs}."
        return f"g{next(self._numbers)}."

    @contextlib.contextmanager
    def node_call(self, unique_id, call):
        """While a node function runs in the executor, builders prefix ids as the host's do:
        "{unique_id}.{call}.{graph}." (the call's list index and the builder's number within
        that call, both from 0). Outside a run, "g1.", "g2.", ... in order."""
        outer = self._node_call
        self._node_call = (unique_id, call, 0)
        try:
            yield
        finally:
            self._node_call = outer

    def remove_module(self):
        """Makes `import comfy_execution.graph_utils` fail with ImportError."""
        sys.modules.pop(self.module.__name__, None)
        self.package.__dict__.pop("graph_utils", None)

    def remove_graph_builder(self):
        """Leaves the module in place without its `GraphBuilder`."""
        self.module.__dict__.pop("GraphBuilder", None)

    def calls_of(self, *kinds):
        """The recorded calls whose kind (first element) is one of `kinds`, in order."""
        return [c for c in self.calls if c[0] in kinds]


def _graph_builder_class(graph):
    class GraphBuilder:
        """Builds one expansion graph. Each builder prefixes the ids it is given with a
        prefix of its own, so expansions never share node ids."""

        def __init__(self):
            self.prefix = graph._next_prefix()
            self._nodes = {}
            self.finalized = None
            graph.builders.append(self)
            graph._record("GraphBuilder", self.prefix)

        def node(self, class_type, *, id):
            graph._record("node", class_type, id)
            if not isinstance(id, str):
                raise TypeError(f"node id must be a str, not {type(id).__name__}")
            prefixed = self.prefix + id
            handle = self._nodes.get(prefixed)
            if handle is None:
                handle = self._nodes[prefixed] = NodeHandle(graph, prefixed, class_type)
            return handle

        def finalize(self):
            graph._record("finalize", self.prefix)
            self.finalized = {prefixed: handle._serialize() for prefixed, handle in self._nodes.items()}
            return self.finalized

    return GraphBuilder


_UNSET = object()


class NodeHandle:
    """One node of an expansion graph."""

    def __init__(self, graph, prefixed_id, class_type):
        self._graph = graph
        self.id = prefixed_id
        self.class_type = class_type
        self.inputs = {}
        self.override_display_id = _UNSET

    def out(self, index):
        self._graph._record("out", self.id, index)
        if type(index) is not int:
            raise TypeError(f"output index must be an int, not {type(index).__name__}")
        return [self.id, index]

    def set_input(self, name, value):
        self._graph._record("set_input", self.id, name, value)
        if value is None:
            self.inputs.pop(name, None)
        else:
            self.inputs[name] = value

    def set_override_display_id(self, display_id):
        self._graph._record("set_override_display_id", self.id, display_id)
        self.override_display_id = display_id

    def _serialize(self):
        entry = {"class_type": self.class_type, "inputs": dict(self.inputs)}
        if self.override_display_id is not _UNSET:
            entry["override_display_id"] = self.override_display_id
        return entry


def run_expansion(node_classes, plan):
    """Runs a finalised expansion as a host runs one: every node of `plan["expand"]` once, in
    graph order with the nodes it links to first; an input that is a list of two is an
    output reference and reads that output of the node it names; the plan's "result" is
    resolved last. Node functions get their inputs as keyword arguments and must return a
    tuple or a list. Returns (the tuple of resolved result slots, the ids run in order)."""
    graph = plan["expand"]
    outputs = {}
    running = set()
    order = []

    def resolve(value):
        if isinstance(value, list) and len(value) == 2:
            node_id, index = value
            return run(node_id)[index]
        return value

    def run(node_id):
        if node_id in outputs:
            return outputs[node_id]
        if node_id in running:
            raise RuntimeError(f"expansion has a cycle through {node_id}")
        entry = graph[node_id]
        running.add(node_id)
        node_cls = node_classes[entry["class_type"]]
        inputs = {name: resolve(value) for name, value in entry["inputs"].items()}
        result = getattr(node_cls(), node_cls.FUNCTION)(**inputs)
        if not isinstance(result, (tuple, list)):
            raise TypeError(f"node {node_id} returned {type(result).__name__}, not a tuple")
        running.discard(node_id)
        outputs[node_id] = tuple(result)
        order.append(node_id)
        return outputs[node_id]

    for node_id in graph:
        run(node_id)
    return tuple(None if ref is None else resolve(ref) for ref in plan["result"]), order
