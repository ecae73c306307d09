"""The stand-in host's node registry, node classes and output wrapper."""


class NodeClassMappings:
    """The registry of node classes. Like the host's, callers may only `get` from it; every
    call is recorded, so a caller that went around `get` would show."""

    __slots__ = ("_classes", "_calls")

    def __init__(self):
        self._classes = {}
        self._calls = []

    def get(self, class_type):
        self._calls.append(class_type)
        return self._classes.get(class_type)

    def _register(self, class_type, node_cls):
        self._classes[class_type] = node_cls

    def _reset(self):
        self._classes.clear()
        self._calls.clear()


class NodeOutput:
    """The host's output wrapper: its value in one of "value", "data", "output", "result"
    or "item"."""

    def __init__(self, **attributes):
        for name, value in attributes.items():
            setattr(self, name, value)

    def __repr__(self):
        return f"NodeOutput({vars(self)!r})"


class GetOnly:
    """A mapping that is not a dict: it offers only `get(key, default=None)`, as the host's
    mappings may (an INPUT_TYPES() result, an exposed-input entry), and records every key
    asked for in `asked`."""

    __slots__ = ("_items", "asked")

    def __init__(self, items=None, /, **named):
        self._items = dict(items or {}, **named)
        self.asked = []

    def get(self, key, default=None):
        self.asked.append(key)
        return self._items.get(key, default)


def node_class(input_types, name="StandinNode"):
    """A new node class named `name` whose INPUT_TYPES() returns what the zero-argument
    callable `input_types` returns (so a declaration can also raise)."""

    def INPUT_TYPES(cls):
        return input_types()

    return type(name, (), {"INPUT_TYPES": classmethod(INPUT_TYPES)})
