"""A small, strict stand-in for the host application's modules.

`install()` puts a fresh `nodes` module into sys.modules (and returns the `Host` that
controls it); `uninstall()` takes it out again. `Host.make_absent()` makes `import nodes`
fail with ImportError, as outside the host.

The graph builder is installed with it as `comfy_execution.graph_utils`; `Host.graph`
controls it (recorded calls, removing the module or its `GraphBuilder`), and
`Host.run_expansion(plan)` runs a finalised expansion plainly (every node once, tuples only).

`Host.run_prompt(prompt)` checks a prompt as the host does (validation.py: declared inputs,
link types with the wildcard `AnyType`, choices; `PromptRefused`) and runs it inline as the
host's executor does (executor.py: lists, blockers, lazy inputs, hidden values, async
functions, output nodes, expansions, and a cache once `Host.enable_cache()`); it returns a
`PromptRun`. `Host.register_host_nodes()` registers a few host-like node classes
(host_nodes.py).

`nodes.before_node_execution()` raises `InterruptProcessingException` once the run has been
cancelled (`Host.interrupt()`, `Host.interrupt_after(n)`).

`node_class(input_types)` makes a node class whose INPUT_TYPES() returns what
`input_types()` returns; `GetOnly` is a mapping that offers only `get` (for declarations and
entries that are not dicts); `NodeOutput` is an output wrapper of the older kind (its value
in "value", "data", ...). The host's schema classes and their node output objects are in
`standin_host.schema`; the blocker is `ExecutionBlocker`.
"""

import sys
import types

from .executor import DynamicPrompt, Executor, PromptRun
from .graph_utils import ExecutionBlocker, GraphUtils, run_expansion
from .host_nodes import ANY, make_host_nodes
from .nodes import GetOnly, NodeClassMappings, NodeOutput, node_class
from .validation import AnyType, PromptRefused, validate_prompt

__all__ = [
    "ANY",
    "AnyType",
    "DynamicPrompt",
    "ExecutionBlocker",
    "GetOnly",
    "Host",
    "InterruptProcessingException",
    "NodeOutput",
    "PromptRefused",
    "PromptRun",
    "install",
    "node_class",
    "uninstall",
]


class InterruptProcessingException(Exception):
    """The host's interrupt: raised by `nodes.before_node_execution()` once the user cancelled."""


_SAVED_NAMES = ("nodes", "comfy_execution", "comfy_execution.graph_utils")


class Host:
    """Controls one installed stand-in: its registry and its presence."""

    def __init__(self):
        self.mappings = NodeClassMappings()
        self.nodes = types.ModuleType("nodes")
        self.nodes.NODE_CLASS_MAPPINGS = self.mappings
        self.nodes.NodeOutput = NodeOutput
        self.nodes.before_node_execution = self._before_node_execution
        self.nodes.InterruptProcessingException = InterruptProcessingException
        self.before_node_execution_calls = 0
        self._interrupt_countdown = None
        self._cache = None
        package = types.ModuleType("comfy_execution")
        package.__path__ = []  # a package whose submodules are only those installed here
        package.graph_utils = types.ModuleType("comfy_execution.graph_utils")
        self.graph = GraphUtils(package, package.graph_utils)

    def _before_node_execution(self):
        self.before_node_execution_calls += 1
        if self._interrupt_countdown is not None:
            if self._interrupt_countdown == 0:
                self._interrupt_countdown = None  # one cancel stops one run
                raise InterruptProcessingException("interrupted")
            self._interrupt_countdown -= 1

    def interrupt(self):
        """Cancels: the next `nodes.before_node_execution()` raises, and the flag is cleared."""
        self._interrupt_countdown = 0

    def interrupt_after(self, calls):
        """Lets `calls` more calls of `nodes.before_node_execution()` pass; the next one raises."""
        self._interrupt_countdown = calls

    def remove_before_node_execution(self):
        """Leaves `nodes` without `before_node_execution`, as an older host."""
        self.nodes.__dict__.pop("before_node_execution", None)

    def register(self, class_type, node_cls):
        self.mappings._register(class_type, node_cls)
        return node_cls

    def register_host_nodes(self):
        """Registers a fresh set of the host-like node classes (host_nodes.py) under their
        names; returns them (class type -> class)."""
        classes = make_host_nodes()
        for class_type, node_cls in classes.items():
            self.register(class_type, node_cls)
        return classes

    def reset(self):
        """Forgets every registered class and every recorded call, and any pending interrupt."""
        self.mappings._reset()
        self.graph.calls.clear()
        self._interrupt_countdown = None
        self.before_node_execution_calls = 0
        self._cache = None

    def forget_calls(self):
        """Forgets what was recorded (registry lookups, builder calls, the builders made) and
        keeps the registered classes, so that a long loop of runs records nothing lasting."""
        self.mappings._calls.clear()
        self.graph.calls.clear()
        self.graph.builders.clear()

    @property
    def lookups(self):
        """The class types asked of NODE_CLASS_MAPPINGS.get, in order."""
        return list(self.mappings._calls)

    def run_expansion(self, plan):
        """Runs `plan` (an expansion plan) with the registered classes; returns the resolved
        result slots and the ids of the nodes run, in order."""
        return run_expansion(self.mappings._classes, plan)

    def enable_cache(self):
        """From now on, runs reuse node outputs (and node objects) as the host's cache does."""
        if self._cache is None:
            self._cache = {}

    def run_prompt(self, prompt, *, extra_data=None, outputs=None):
        """Checks `prompt` as the host does (PromptRefused lists every fault), then runs the
        nodes named in `outputs` (in that order) and every output node, as the host's executor
        does, with the registered classes; returns the PromptRun. `extra_data` is the run's
        extra data ("extra_pnginfo", "account_token", "account_api_key")."""
        classes = self.mappings._classes
        validate_prompt(prompt, classes)
        targets = list(outputs or ())
        missing = [(node_id, None, "asked for, but not in the prompt") for node_id in targets if node_id not in prompt]
        targets += [
            node_id for node_id, entry in prompt.items() if getattr(classes[entry["class_type"]], "OUTPUT_NODE", False)
        ]
        if not targets:
            missing.append((None, None, "the prompt has no output node and none was asked for"))
        if missing:
            raise PromptRefused(missing)
        return Executor(self, prompt, extra_data).run_targets(targets)

    def make_absent(self):
        sys.modules["nodes"] = None

    def make_present(self):
        sys.modules["nodes"] = self.nodes


_saved = {}


def install():
    for name in _SAVED_NAMES:
        _saved.setdefault(name, sys.modules.get(name))
    host = Host()
    host.make_present()
    sys.modules["comfy_execution"] = host.graph.package
    sys.modules["comfy_execution.graph_utils"] = host.graph.module
    return host


def uninstall():
    for name in _SAVED_NAMES:
        previous = _saved.pop(name, None)
        if previous is None:
            sys.modules.pop(name, None)
        else:
            sys.modules[name] = previous
