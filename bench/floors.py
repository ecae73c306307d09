"""The Python floors: the host operations that the runner and the plan builder cannot avoid,
performed from a plain Python loop, with nothing else around them."""

import inspect
import types


def _kwargs(inputs, outputs):
    """A node's keyword arguments: each input's literal, or output 0 of its source node."""
    return {name: literal if source is None else outputs[source][0] for name, source, literal in inputs}


def runner_floor(nodes, graph):
    """Per node, in running order: the registry lookup, `cls()`, reading `FUNCTION`, the method
    by `getattr`, `INPUT_TYPES()` twice, `inspect.signature`, a new `SimpleNamespace`, `hidden`
    set on the class, the call with its keyword arguments, `hidden` deleted."""
    outputs = []
    for _, class_type, inputs in graph.plan:
        cls = nodes.NODE_CLASS_MAPPINGS.get(class_type)
        obj = cls()
        fn = getattr(obj, cls.FUNCTION)
        cls.INPUT_TYPES()
        cls.INPUT_TYPES()
        inspect.signature(fn)
        hidden = types.SimpleNamespace()
        kwargs = _kwargs(inputs, outputs)
        cls.hidden = hidden
        outputs.append(fn(**kwargs))
        del cls.hidden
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
