"""The Python floors: the host operations that the runner and the plan builder cannot avoid,
performed from a plain Python loop, with nothing else around them."""

import inspect
import types


def _kwargs(inputs, outputs):
    """A node's keyword arguments: each input's literal, or output 0 of its source node."""
    return {name: literal if source is None else outputs[source][0] for name, source, literal in inputs}


_ABSENT = object()


def runner_floor(nodes, graph):
    """Per node, in running order, the host operations of the runner, in its order: the
    registry lookup, `cls()`, reading `FUNCTION`, the method by `getattr`, `INPUT_TYPES()`,
    the class's `__mro__` and their `__name__`s (a schema class?), a new `SimpleNamespace`,
    `INPUT_TYPES()` again and its hidden, required and optional sections (each spec's options
    asked for "lazy"), `getattr(obj, "INPUT_IS_LIST", False)`, the inputs, `check_lazy_status`
    looked for when a link is lazy, `inspect.signature`, `nodes.before_node_execution` looked
    up and called, `hidden` read, set on the class and restored (deleted when it had none)
    around the call with its keyword arguments, and `getattr(cls, "OUTPUT_IS_LIST", None)`.
    Then every entry that has not run: its class and `getattr(cls, "OUTPUT_NODE", False)`.
    The benchmark's graphs have no schema class, lazy input, list flag or output node: what
    those reads find changes nothing here."""
    outputs = []
    ran = set()
    for node_id, class_type, inputs in graph.plan:
        cls = nodes.NODE_CLASS_MAPPINGS.get(class_type)
        obj = cls()
        fn = getattr(obj, cls.FUNCTION)
        cls.INPUT_TYPES()
        for base in cls.__mro__:
            if base.__name__ == "_ComfyNodeInternal":
                break
        hidden = types.SimpleNamespace()
        declaration = cls.INPUT_TYPES()
        declaration.get("hidden", {})
        lazy = set()
        for section in (declaration.get("required", {}), declaration.get("optional", {})):
            for name, spec in section.items():
                if len(spec) > 1 and spec[1].get("lazy"):
                    lazy.add(name)
        getattr(obj, "INPUT_IS_LIST", False)
        kwargs = _kwargs(inputs, outputs)
        if lazy and any(name in lazy and source is not None for name, source, _ in inputs):
            hasattr(cls, "check_lazy_status")
        inspect.signature(fn)
        hook = getattr(nodes, "before_node_execution", None)
        if callable(hook):
            hook()
        old_hidden = getattr(cls, "hidden", _ABSENT)
        cls.hidden = hidden
        try:
            result = fn(**kwargs)
        finally:
            if old_hidden is _ABSENT:
                del cls.hidden
            else:
                cls.hidden = old_hidden
        outputs.append(result)
        getattr(cls, "OUTPUT_IS_LIST", None)
        ran.add(node_id)
    for node_id, entry in graph.document["sub_prompt"].items():
        if node_id not in ran:
            cls = nodes.NODE_CLASS_MAPPINGS.get(entry["class_type"])
            if cls is not None:
                getattr(cls, "OUTPUT_NODE", False)
    return outputs


def runner_floor_310(nodes, graph):
    """The 3.10 build's runner has no hidden values, no declared types and no signature
    filter: per node, the registry lookup, `cls()`, reading `FUNCTION`, the method by
    `getattr` and the call with its keyword arguments."""
    outputs = []
    for _, class_type, inputs in graph.plan:
        cls = nodes.NODE_CLASS_MAPPINGS.get(class_type)
        fn = getattr(cls(), cls.FUNCTION)
        outputs.append(fn(**_kwargs(inputs, outputs)))
    return outputs


def builder_floor(nodes, graph_builder, graph, display_id):
    """The stand-in builder's calls alone, as the plan needs them: per node the registry lookup,
    the `RETURN_TYPES` read, `node()` and `set_override_display_id`; then per input `set_input`
    (of an output reference from `out()` for a link); per exposed output `out()`; `finalize()`."""
    builder = graph_builder()
    handles = []
    for node_id, class_type, _ in graph.plan:
        cls = nodes.NODE_CLASS_MAPPINGS.get(class_type)
        getattr(cls, "RETURN_TYPES", ())
        handle = builder.node(class_type, id=node_id)
        if display_id:
            handle.set_override_display_id(display_id)
        handles.append(handle)
    for handle, (_, _, inputs) in zip(handles, graph.plan, strict=True):
        for name, source, literal in inputs:
            handle.set_input(name, literal if source is None else handles[source].out(0))
    result = tuple(handles[position].out(0) for position in graph.output_positions)
    return {"result": result, "expand": builder.finalize()}
