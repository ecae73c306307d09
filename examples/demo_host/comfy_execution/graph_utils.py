"""The stand-in host's graph builder, just big enough for the demo: a node expands into the
nodes it adds to a builder, and the host runs the graph the builder finalises."""

import itertools

_numbers = itertools.count(1)


class GraphBuilder:
    """One expansion graph. Each builder prefixes the ids it is given with a prefix of its
    own, so the nodes of two expansions never share an id."""

    def __init__(self):
        self.prefix = f"x{next(_numbers)}."
        self._nodes = {}

    def node(self, class_type, *, id):
        prefixed = self.prefix + id
        if prefixed not in self._nodes:
            self._nodes[prefixed] = Node(prefixed, class_type)
        return self._nodes[prefixed]

    def finalize(self):
        return {node_id: node.serialize() for node_id, node in self._nodes.items()}


class Node:
    def __init__(self, node_id, class_type):
        self.id = node_id
        self.class_type = class_type
        self.inputs = {}
        self.display_id = None

    def out(self, index):
        """An output reference: [node id, output index], as links are written."""
        return [self.id, index]

    def set_input(self, name, value):
        if value is None:
            self.inputs.pop(name, None)
        else:
            self.inputs[name] = value

    def set_override_display_id(self, display_id):
        self.display_id = display_id

    def serialize(self):
        entry = {"class_type": self.class_type, "inputs": dict(self.inputs)}
        if self.display_id is not None:
            entry["override_display_id"] = self.display_id
        return entry
