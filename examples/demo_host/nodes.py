"""A stand-in for the host application's `nodes` module, just big enough for the demo: the
registry of its node classes, four small ones, and the host's output wrapper."""

# The class of every node that ran, in order.
runs = []


class NodeOutput:
    """The host's output wrapper: a node may hand back its value inside one."""

    def __init__(self, value):
        self.value = value


class Add:
    FUNCTION = "add"

    @classmethod
    def INPUT_TYPES(cls):
        return {"required": {"a": ("INT",), "b": ("INT",)}}

    def add(self, a, b):
        runs.append("Add")
        return (a + b,)


class Scale:
    """Hands its result back wrapped, as some host nodes do."""

    FUNCTION = "scale"

    @classmethod
    def INPUT_TYPES(cls):
        return {"required": {"value": ("INT",), "factor": ("INT",)}}

    def scale(self, value, factor):
        runs.append("Scale")
        return NodeOutput(value * factor)


class Caption:
    """Text, with a hidden input: the node's own unique id, which the runner puts on the
    class's `hidden` attribute while the node runs."""

    FUNCTION = "caption"

    @classmethod
    def INPUT_TYPES(cls):
        return {"required": {"label": ("STRING",), "value": ("INT",)}, "hidden": {"node_id": "UNIQUE_ID"}}

    def caption(self, label, value):
        runs.append("Caption")
        return (f"{label}: {value} (node {self.hidden.node_id})",)


class Countdown:
    """No output of the demo's black box needs it, so it never runs."""

    FUNCTION = "count"

    def count(self):
        runs.append("Countdown")
        return (0,)


NODE_CLASS_MAPPINGS = {"Add": Add, "Scale": Scale, "Caption": Caption, "Countdown": Countdown}
