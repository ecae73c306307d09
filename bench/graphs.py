"""The benchmark's graphs: trivial node classes and the chain, fan-in and fan-out documents
built from them, with each graph's plan (the nodes in the order they run, and where each
input comes from) for the Python floors."""

from dataclasses import dataclass

SHAPES = ("chain", "fan-in", "fan-out")


class BenchValue:
    """A source node: returns its literal input."""

    FUNCTION = "run"
    RETURN_TYPES = ("INT",)

    @classmethod
    def INPUT_TYPES(cls):
        return {"required": {"value": ("INT",)}}

    def run(self, value):
        return (value,)


class BenchStep:
    """One step: returns its one linked input."""

    FUNCTION = "run"
    RETURN_TYPES = ("INT",)

    @classmethod
    def INPUT_TYPES(cls):
        return {"required": {"x": ("INT",)}}

    def run(self, x):
        return (x,)


class BenchGather:
    """The fan-in's sink: takes every input by a variable keyword parameter."""

    FUNCTION = "run"
    RETURN_TYPES = ("INT",)

    @classmethod
    def INPUT_TYPES(cls):
        return {"required": {}}

    def run(self, **inputs):
        return (len(inputs),)


NODE_CLASSES = {"BenchValue": BenchValue, "BenchStep": BenchStep, "BenchGather": BenchGather}


@dataclass
class Graph:
    """One benchmark graph: its subgraph document, the number of output slots that makes every
    node run, and its plan: per node in running order (node id, class type, inputs), each
    input (name, position of the source node in the plan or None, literal); and the plan
    positions of the exposed outputs' source nodes. Every output reads output 0."""

    shape: str
    size: int
    document: dict
    slots: int
    plan: list
    output_positions: list


def _link(node_id):
    return [node_id, 0]


def chain(size):
    """Node 1 holds a literal; node i links to node i - 1; the last node is the one output.
    The runner nests one node run per node."""
    sub_prompt = {"1": {"class_type": "BenchValue", "inputs": {"value": 1}}}
    plan = [("1", "BenchValue", [("value", None, 1)])]
    for i in range(2, size + 1):
        sub_prompt[str(i)] = {"class_type": "BenchStep", "inputs": {"x": _link(str(i - 1))}}
        plan.append((str(i), "BenchStep", [("x", i - 2, None)]))
    outputs = [{"source": _link(str(size))}]
    return Graph("chain", size, _document(sub_prompt, outputs), 1, plan, [size - 1])


def fan_in(size):
    """size - 1 source nodes with literals, and one sink that links to every one of them;
    the sink is the one output."""
    sub_prompt, plan = {}, []
    for i in range(1, size):
        sub_prompt[str(i)] = {"class_type": "BenchValue", "inputs": {"value": i}}
        plan.append((str(i), "BenchValue", [("value", None, i)]))
    sink = str(size)
    sub_prompt[sink] = {"class_type": "BenchGather", "inputs": {f"in{i}": _link(str(i)) for i in range(1, size)}}
    plan.append((sink, "BenchGather", [(f"in{i}", i - 1, None) for i in range(1, size)]))
    outputs = [{"source": _link(sink)}]
    return Graph("fan-in", size, _document(sub_prompt, outputs), 1, plan, [size - 1])


def fan_out(size):
    """One source node, and size - 1 steps that link to it, each step one exposed output, so
    the black box has size - 1 output slots."""
    sub_prompt = {"1": {"class_type": "BenchValue", "inputs": {"value": 1}}}
    plan = [("1", "BenchValue", [("value", None, 1)])]
    for i in range(2, size + 1):
        sub_prompt[str(i)] = {"class_type": "BenchStep", "inputs": {"x": _link("1")}}
        plan.append((str(i), "BenchStep", [("x", 0, None)]))
    outputs = [{"source": _link(str(i))} for i in range(2, size + 1)]
    return Graph("fan-out", size, _document(sub_prompt, outputs), size - 1, plan, list(range(1, size)))


def _document(sub_prompt, outputs):
    return {"sub_prompt": sub_prompt, "exposed_inputs": [], "exposed_outputs": outputs}


BUILDERS = {"chain": chain, "fan-in": fan_in, "fan-out": fan_out}


def make(shape, size):
    if size < 2:
        raise ValueError("a benchmark graph has at least 2 nodes")
    return BUILDERS[shape](size)
