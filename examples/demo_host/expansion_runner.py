"""How the stand-in host runs an expansion plan: every node of the finalised graph once, the
nodes it links to first; an input that is a list of two is an output reference and reads that
output of the node it names; the plan's "result" is resolved last. Hidden inputs of type
UNIQUE_ID get the node's own id in the graph, on the class's `hidden` attribute while it runs."""

import types

import nodes


def run_expansion(plan):
    graph = plan["expand"]
    outputs = {}

    def resolve(value):
        if isinstance(value, list) and len(value) == 2:
            node_id, index = value
            return run(node_id)[index]
        return value

    def run(node_id):
        if node_id not in outputs:
            entry = graph[node_id]
            node_cls = nodes.NODE_CLASS_MAPPINGS[entry["class_type"]]
            inputs = {name: resolve(value) for name, value in entry["inputs"].items()}
            declared = node_cls.INPUT_TYPES() if hasattr(node_cls, "INPUT_TYPES") else {}
            hidden = {name: node_id for name, kind in declared.get("hidden", {}).items() if kind == "UNIQUE_ID"}
            if hidden:
                node_cls.hidden = types.SimpleNamespace(**hidden)
            try:
                result = getattr(node_cls(), node_cls.FUNCTION)(**inputs)
            finally:
                if hidden:
                    del node_cls.hidden
            # The host knows its own output wrapper.
            outputs[node_id] = (result.value,) if isinstance(result, nodes.NodeOutput) else tuple(result)
        return outputs[node_id]

    for node_id in graph:
        run(node_id)
    return tuple(None if reference is None else resolve(reference) for reference in plan["result"])
