"""The stand-in host's executor: runs a prompt inline as the host's executor does, for what a
black box meets (the facts are the host's; the comments say where this one is simpler).

A prompt maps node ids to entries `{"class_type": ..., "inputs": {...}}`. The nodes asked for
and every output node run, each on demand after the nodes it links to (depth first, each node
once per run). Every output is held as a list of values, one per call of the node's function.
An error of a node function propagates from the run (the host reports it and stops).
Between runs nothing is kept unless the host's cache is on (`Host.enable_cache()`): then a
node's outputs are reused while its class, its inputs (a link by its source's signature) and
the result of its class's IS_CHANGED are unchanged, as the host's cache does."""

import asyncio
import inspect

from .graph_utils import ExecutionBlocker
from .schema import ComfyNode, HiddenHolder, NodeOutput, _ComfyNodeInternal, _NodeOutputInternal
from .validation import declared_input, is_link

__all__ = ["DynamicPrompt", "Executor", "PromptRun"]


class DynamicPrompt:
    """The live prompt (DYNPROMPT): the prompt as given, and the nodes expansions added, each
    with the node that added it and the id it is shown under."""

    def __init__(self, prompt):
        self._original = prompt
        self._ephemeral = {}
        self._parents = {}
        self._display = {}

    def get_original_prompt(self):
        return self._original

    def has_node(self, node_id):
        return node_id in self._original or node_id in self._ephemeral

    def get_node(self, node_id):
        if node_id in self._ephemeral:
            return self._ephemeral[node_id]
        if node_id in self._original:
            return self._original[node_id]
        raise KeyError(f"Node {node_id} not found")

    def all_node_ids(self):
        return [*self._original, *self._ephemeral]

    def add_ephemeral_node(self, node_id, entry, parent_id, display_id):
        self._ephemeral[node_id] = entry
        self._parents[node_id] = parent_id
        self._display[node_id] = display_id

    def get_parent_node_id(self, node_id):
        return self._parents.get(node_id)

    def get_display_node_id(self, node_id):
        return self._display.get(node_id, node_id)


class PromptRun:
    """What one run gave: `outputs` (node id -> tuple of outputs, each a list of values, as
    the host holds them), `errors` ((node id, message) in the order reported), `order` (the
    node ids in the order their runs finished, blocked ones and expansion nodes included,
    cached ones not), `ui` (node id -> the "ui" of each call that showed one), `display_ids`
    (node id -> the id it is shown under) and `cached` (the nodes the cache gave outputs)."""

    def __init__(self):
        self.cached = []
        self.outputs = {}
        self.errors = []
        self.order = []
        self.ui = {}
        self.display_ids = {}

    def values(self, node_id, index=0):
        """The list of values of one output (None when the node has no such output)."""
        outputs = self.outputs[node_id]
        return outputs[index] if index < len(outputs) else None

    def value(self, node_id, index=0):
        """The one value of an output that holds exactly one."""
        (only,) = self.values(node_id, index)
        return only

    def __repr__(self):
        return f"PromptRun(outputs={self.outputs!r}, errors={self.errors!r}, order={self.order!r}, ui={self.ui!r})"


def is_schema_class(node_cls):
    return any(base.__name__ == "_ComfyNodeInternal" for base in node_cls.__mro__)


def own_lazy_check(node_cls, node):
    """The check_lazy_status the host calls: a classic class's, or one a schema class's own
    classes define (before ComfyNode in its MRO: the inherited placeholder does not count)."""
    if not is_schema_class(node_cls):
        return getattr(node, "check_lazy_status", None)
    for base in node_cls.__mro__:
        if base is ComfyNode or base is _ComfyNodeInternal:
            return None
        if "check_lazy_status" in vars(base):
            return node.check_lazy_status
    return None


def _options(spec):
    if isinstance(spec, (tuple, list)) and len(spec) > 1 and isinstance(spec[1], dict):
        return spec[1]
    return {}


class _Unresolved(tuple):
    """An INPUT_IS_LIST class's value of a lazy input that was not evaluated: (None,)."""


async def _awaited(awaitable):
    return await awaitable


class Executor:
    """One run of one prompt with the host's registered classes."""

    def __init__(self, host, prompt, extra_data):
        self.classes = host.mappings._classes
        self.graph = host.graph
        self.nodes_module = host.nodes
        self.prompt = prompt
        self.extra_data = extra_data if extra_data is not None else {}
        self.dynprompt = DynamicPrompt(prompt)
        self.run = PromptRun()
        self._cache = host._cache
        self._objects = {} if self._cache is None else self._cache.setdefault("objects", {})
        self._signatures = {}
        self._running = []

    # --- the values a node gets ------------------------------------------------------------

    def hidden_value(self, hidden_type, node_id):
        """The host's value of a hidden type (compared as plain text), None for another type.
        ACCOUNT_TOKEN and ACCOUNT_API_KEY are this stand-in's names for the host's two account
        types; their values are extra_data's "account_token" and "account_api_key"."""
        values = {
            "PROMPT": lambda: self.prompt,
            "DYNPROMPT": lambda: self.dynprompt,
            "EXTRA_PNGINFO": lambda: self.extra_data.get("extra_pnginfo"),
            "UNIQUE_ID": lambda: node_id,
            "ACCOUNT_TOKEN": lambda: self.extra_data.get("account_token"),
            "ACCOUNT_API_KEY": lambda: self.extra_data.get("account_api_key"),
        }
        for name, value in values.items():
            if hidden_type == name:
                return value()
        return None

    def outputs_of(self, node_id):
        """Runs `node_id` unless it ran in this run; returns its outputs."""
        if node_id not in self.run.outputs:
            if node_id in self._running:
                raise RuntimeError(f"the prompt has a cycle through node {node_id}")
            self._running.append(node_id)
            try:
                cached = self._cached(node_id)
                if cached is not None:
                    self.run.outputs[node_id] = cached
                    self.run.cached.append(node_id)
                else:
                    self.run.outputs[node_id] = self._execute(node_id)
                    self.run.order.append(node_id)
                    if self._cache is not None:
                        self._cache.setdefault("outputs", {})[node_id] = (
                            self._signature(node_id),
                            self.run.outputs[node_id],
                        )
            finally:
                self._running.pop()
            self.run.display_ids[node_id] = self.dynprompt.get_display_node_id(node_id)
        return self.run.outputs[node_id]

    # --- the cache between runs ------------------------------------------------------------

    def _cached(self, node_id):
        if self._cache is None:
            return None
        kept = self._cache.setdefault("outputs", {}).get(node_id)
        if kept is None or not (kept[0] == self._signature(node_id)):
            return None
        return kept[1]

    def _signature(self, node_id):
        """What the host compares: the class, the inputs (a link by its source's signature)
        and IS_CHANGED's result (called with the entry's literal inputs); a result that is
        unequal to itself (NaN) is a signature equal to no other."""
        if node_id not in self._signatures:
            entry = self.dynprompt.get_node(node_id)
            node_cls = self.classes.get(entry["class_type"])
            inputs = entry.get("inputs", {})
            parts = [entry["class_type"], node_cls]
            for name in sorted(inputs):
                value = inputs[name]
                parts.append((name, ("link", self._signature(value[0]), value[1]) if is_link(value) else value))
            is_changed = getattr(node_cls, "IS_CHANGED", None)
            if is_changed is not None:
                verdict = is_changed(**{n: v for n, v in inputs.items() if not is_link(v)})
                parts.append(verdict if verdict == verdict else object())
            self._signatures[node_id] = tuple(parts)
        return self._signatures[node_id]

    def link_value(self, link):
        """The list of values a link reads; [None] for an output the source does not have."""
        source_id, index = link
        outputs = self.outputs_of(source_id)
        if isinstance(index, float) and index.is_integer():
            index = int(index)
        if isinstance(index, int) and 0 <= index < len(outputs):
            return outputs[index]
        return [None]

    # --- one node --------------------------------------------------------------------------

    def _execute(self, node_id):
        entry = self.dynprompt.get_node(node_id)
        node_cls = self.classes.get(entry["class_type"])
        if node_cls is None:
            raise KeyError(f"node {node_id}: class type {entry['class_type']!r} is not registered")
        node = self._objects.get(node_id)
        if node is None:
            node = self._objects[node_id] = node_cls()
        declaration = node_cls.INPUT_TYPES()
        hidden_section = declaration.get("hidden") or {}
        input_is_list = bool(getattr(node, "INPUT_IS_LIST", False))
        lazy_check = own_lazy_check(node_cls, node)
        inputs = entry.get("inputs", {})

        values, pending = {}, {}
        for name, value in inputs.items():
            spec = declared_input(declaration, name)
            if is_link(value):
                if _options(spec).get("lazy") and value[0] not in self.run.outputs:
                    pending[name] = value
                else:
                    values[name] = self.link_value(value)
            elif spec is not None or name in hidden_section:
                values[name] = [value]
            # A literal under an undeclared name is dropped.

        holder = None
        if is_schema_class(node_cls):
            # A schema class declares each hidden type as a one-element tuple.
            holder = HiddenHolder(
                **{
                    key: self.hidden_value(spec[0] if isinstance(spec, (tuple, list)) else spec, node_id)
                    for key, spec in hidden_section.items()
                }
            )
        else:
            # Set after the entry's inputs: a hidden input replaces an input of its name.
            for key, hidden_type in hidden_section.items():
                values[key] = [self.hidden_value(hidden_type, node_id)]

        def arguments():
            # A lazy link whose source has run by now, for any reason, has its value.
            for name in [n for n, link in pending.items() if link[0] in self.run.outputs]:
                values[name] = self.link_value(pending.pop(name))
            unresolved = _Unresolved((None,)) if input_is_list else [None]
            return {**values, **dict.fromkeys(pending, unresolved)}

        # Without a check_lazy_status of its own, a class never gets its lazy links evaluated.
        while lazy_check is not None:
            requested = []
            for result in self._calls(node_id, node_cls, holder, lazy_check, arguments(), input_is_list, lazy=True):
                if isinstance(result, list):
                    requested = list(dict.fromkeys([*requested, *result]))
            to_evaluate = []
            for name in requested:
                if name in pending:
                    to_evaluate.append(name)
                elif name not in values or name not in inputs:
                    raise ValueError(f"node {node_id}: check_lazy_status named {name!r}, which is no lazy input")
            if not to_evaluate:
                break
            for name in to_evaluate:
                values[name] = self.link_value(pending.pop(name))

        function = getattr(node, node_cls.FUNCTION)
        results = []
        for result in self._calls(node_id, node_cls, holder, function, arguments(), input_is_list, lazy=False):
            outputs, ui, expand = self._read_result(node_cls, result)
            if ui is not None:
                self.run.ui.setdefault(node_id, []).append(ui)
            if expand is not None:
                outputs = self._expand(node_id, expand, outputs or ())
            if outputs is not None:
                results.append(outputs)
        return self._merged(node_cls, results)

    def _calls(self, node_id, node_cls, holder, function, arguments, input_is_list, *, lazy):
        """Calls `function` as the host maps a node over lists; yields each call's result, a
        blocker for a call one of whose inputs is a blocker (reporting its message)."""
        if input_is_list:
            calls = [arguments]
        else:
            longest = max((len(values) for values in arguments.values()), default=0)
            if longest == 0:
                calls = [{}]
            else:
                calls = [
                    {name: values[i] if i < len(values) else values[-1] for name, values in arguments.items()}
                    for i in range(longest)
                ]
        for index, kwargs in enumerate(calls):
            self._before_node_execution()
            blocker = self._blocker_in(kwargs, input_is_list)
            if blocker is not None:
                if blocker.message is not None and not lazy:
                    self.run.errors.append((node_id, f"Execution Blocked: {blocker.message}"))
                yield ExecutionBlocker(None)
                continue
            yield self._call(node_id, index, node_cls, holder, function, kwargs)

    def _call(self, node_id, index, node_cls, holder, function, kwargs):
        had_hidden = "hidden" in vars(node_cls)
        old_hidden = vars(node_cls).get("hidden")
        if holder is not None:
            node_cls.hidden = holder
        try:
            with self.graph.node_call(node_id, index):
                result = function(**kwargs)
                if inspect.isawaitable(result):
                    result = asyncio.run(_awaited(result))
        finally:
            if holder is not None:
                if had_hidden:
                    node_cls.hidden = old_hidden
                else:
                    del node_cls.hidden
        return result

    def _before_node_execution(self):
        hook = getattr(self.nodes_module, "before_node_execution", None)
        if hook is not None:
            hook()

    @staticmethod
    def _blocker_in(kwargs, input_is_list):
        for value in kwargs.values():
            candidates = value if input_is_list and isinstance(value, (list, tuple)) else (value,)
            for candidate in candidates:
                if isinstance(candidate, ExecutionBlocker):
                    return candidate
        return None

    @staticmethod
    def _read_result(node_cls, result):
        """(outputs or None for no outputs, ui, expand) of one call's result, in the host's order."""

        def blockers(blocker):
            return (blocker,) * len(node_cls.RETURN_TYPES)

        if isinstance(result, dict):
            expand = result.get("expand")
            if "result" in result:
                value = result["result"]
                outputs = blockers(value) if isinstance(value, ExecutionBlocker) else tuple(value)
            else:
                outputs = () if expand is not None else None
            return outputs, result.get("ui"), expand
        if isinstance(result, _NodeOutputInternal):
            if result.args and result.block_execution is not None:
                outputs = blockers(ExecutionBlocker(result.block_execution))
            elif result.args or result.expand is not None:
                outputs = tuple(result.args)
            else:
                outputs = None
            return outputs, result.ui, result.expand
        if isinstance(result, ExecutionBlocker):
            return blockers(result), None, None
        if isinstance(result, (tuple, list)):
            return tuple(result), None, None
        raise TypeError(f"a node returned {type(result).__name__}, not a tuple, a dict or a {NodeOutput.__name__}")

    @staticmethod
    def _merged(node_cls, results):
        """The node's outputs: each a list, one value per call, or the concatenated lists of a
        flagged output (OUTPUT_IS_LIST, zipped with the outputs)."""
        if not results:
            return ()
        count = len(results[0])
        flags = getattr(node_cls, "OUTPUT_IS_LIST", None)
        flags = [False] * count if flags is None else [bool(flag) for flag in flags]
        merged = []
        for index, flag in zip(range(count), flags, strict=False):  # a shorter flag sequence drops the rest
            values = []
            for outputs in results:
                value = outputs[index] if index < len(outputs) else None
                if flag and isinstance(value, list):
                    values.extend(value)
                else:
                    values.append(value)
            merged.append(values)
        return tuple(merged)

    # --- expansions ------------------------------------------------------------------------

    def _expand(self, node_id, graph, result):
        """Adds `graph` under `node_id`, runs what the result links and the graph's output
        nodes need, and gives the result slots: each link replaced by every element of the
        output it reads."""
        for new_id, entry in graph.items():
            if self.dynprompt.has_node(new_id):
                raise ValueError(f"node {node_id}: its expansion adds node {new_id}, which exists")
            display_id = entry.get("override_display_id")
            self.dynprompt.add_ephemeral_node(new_id, entry, node_id, node_id if display_id is None else display_id)
        for reference in result:
            if is_link(reference):
                self.outputs_of(reference[0])
        for new_id, entry in graph.items():
            new_cls = self.classes.get(entry.get("class_type"))
            if new_cls is not None and getattr(new_cls, "OUTPUT_NODE", False):
                self.outputs_of(new_id)
        slots = []
        for reference in result:
            if is_link(reference):
                slots.extend(self.link_value(reference))
            else:
                slots.append(reference)
        return tuple(slots)

    # --- the run ---------------------------------------------------------------------------

    def run_targets(self, targets):
        for node_id in dict.fromkeys(targets):
            self.outputs_of(node_id)
        return self.run
