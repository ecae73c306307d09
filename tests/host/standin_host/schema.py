"""The host's schema-style node classes, as the black box meets them.

A schema class derives from `ComfyNode` (whose base is named `_ComfyNodeInternal`, the name the
host recognises), declares itself in `define_schema()` and does its work in the classmethod
`execute`. Its class-level `FUNCTION`, `RETURN_TYPES`, `OUTPUT_NODE`, `INPUT_IS_LIST` and
`OUTPUT_IS_LIST` are computed from the schema when the class is made (the host computes them
on each read; a read gives the same value). `FUNCTION` is "EXECUTE_NORMALIZED", or
"EXECUTE_NORMALIZED_ASYNC" when `execute` is a coroutine function; both hand their keyword
arguments to `execute` on a clone of the class whose `hidden` is the holder the executor set
(an empty holder when none was set), and always return a `NodeOutput`.

    class Length(ComfyNode):
        @classmethod
        def define_schema(cls):
            return Schema(inputs=[Input("text", "STRING")], outputs=[Output("INT")], hidden=["unique_id"])

        @classmethod
        def execute(cls, text):
            return NodeOutput(len(text))
"""

import inspect
import types

from .graph_utils import ExecutionBlocker

__all__ = [
    "HIDDEN_TYPES",
    "ComfyNode",
    "HiddenHolder",
    "Input",
    "NodeOutput",
    "Output",
    "Schema",
]

# Hidden values a schema may ask for: the attribute name on `cls.hidden` (and the key in
# INPUT_TYPES()["hidden"]) and the hidden type. The two account types are this stand-in's own
# names for the host's two API-key types, read from extra_data under the same lowercase names.
HIDDEN_TYPES = {
    "prompt": "PROMPT",
    "dynprompt": "DYNPROMPT",
    "extra_pnginfo": "EXTRA_PNGINFO",
    "unique_id": "UNIQUE_ID",
    "account_token": "ACCOUNT_TOKEN",
    "account_api_key": "ACCOUNT_API_KEY",
}
ACCOUNT_HIDDEN = ("account_token", "account_api_key")


class HiddenHolder(types.SimpleNamespace):
    """A schema node's hidden values: answers None for every name it was not given."""

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return None


class Input:
    """One input: a name, a type text (or a list of choices), whether it is optional or lazy,
    and further options (`default`, `min`, ...) as keyword arguments."""

    def __init__(self, name, type, *, optional=False, lazy=False, **options):
        self.name = name
        self.type = type
        self.optional = optional
        self.options = dict(options, lazy=True) if lazy else dict(options)


class Output:
    """One output: a type text, and whether it holds a list (`is_output_list`)."""

    def __init__(self, type, *, is_output_list=False):
        self.type = type
        self.is_output_list = is_output_list


class Schema:
    """What a schema class declares: inputs, outputs, whether it is an output node, whether it
    takes its inputs as whole lists, its hidden values (names of HIDDEN_TYPES) and whether it is
    an API node (which always gets the two account values). An output node always gets
    "prompt" and "extra_pnginfo"."""

    def __init__(self, *, inputs=(), outputs=(), output_node=False, is_input_list=False, hidden=(), api_node=False):
        self.inputs = list(inputs)
        self.outputs = list(outputs)
        self.output_node = output_node
        self.is_input_list = is_input_list
        hidden = list(hidden)
        if output_node:
            hidden += ["prompt", "extra_pnginfo"]
        if api_node:
            hidden += list(ACCOUNT_HIDDEN)
        self.hidden = list(dict.fromkeys(hidden))
        unknown = [name for name in self.hidden if name not in HIDDEN_TYPES]
        if unknown:
            raise ValueError(f"unknown hidden values: {unknown}")


class _ComfyNodeInternal:
    """The base by whose name the host recognises a schema class."""


class ComfyNode(_ComfyNodeInternal):
    """The base of every schema node class."""

    hidden = None

    @classmethod
    def define_schema(cls):
        raise NotImplementedError(f"{cls.__name__} declares no schema")

    @classmethod
    def execute(cls, **kwargs):
        raise NotImplementedError(f"{cls.__name__} has no execute")

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        if "define_schema" not in vars(cls):
            return
        schema = cls.define_schema()
        cls.SCHEMA = schema
        cls.FUNCTION = "EXECUTE_NORMALIZED_ASYNC" if inspect.iscoroutinefunction(cls.execute) else "EXECUTE_NORMALIZED"
        cls.RETURN_TYPES = tuple(output.type for output in schema.outputs)
        cls.OUTPUT_NODE = schema.output_node
        cls.INPUT_IS_LIST = schema.is_input_list
        cls.OUTPUT_IS_LIST = tuple(output.is_output_list for output in schema.outputs)

    @classmethod
    def INPUT_TYPES(cls):
        declared = {"required": {}, "optional": {}, "hidden": {}}
        for item in cls.SCHEMA.inputs:
            declared["optional" if item.optional else "required"][item.name] = (item.type, dict(item.options))
        for name in cls.SCHEMA.hidden:
            declared["hidden"][name] = (HIDDEN_TYPES[name],)
        return declared

    def check_lazy_status(self, **kwargs):
        """The placeholder every schema class inherits; the host calls only one that the
        node's own classes define."""
        return []

    @classmethod
    def _clone(cls):
        holder = cls.hidden if cls.hidden is not None else HiddenHolder()
        return type(cls.__name__, (cls,), {"hidden": holder, "__module__": cls.__module__})

    @classmethod
    def EXECUTE_NORMALIZED(cls, **kwargs):
        return _normalized(cls._clone().execute(**kwargs))

    @classmethod
    async def EXECUTE_NORMALIZED_ASYNC(cls, **kwargs):
        return _normalized(await cls._clone().execute(**kwargs))


def _normalized(result):
    if isinstance(result, _NodeOutputInternal):
        return result
    if isinstance(result, ExecutionBlocker):
        return NodeOutput(block_execution=result.message)
    raise TypeError(f"execute returned {type(result).__name__}, not a NodeOutput")


class _NodeOutputInternal:
    """The base by whose name the host recognises a node output object."""


class NodeOutput(_NodeOutputInternal):
    """What a schema node's function returns: every output in `args`, and `ui`, `expand` and
    `block_execution` (a blocker's message), each None when unset."""

    def __init__(self, *args, ui=None, expand=None, block_execution=None):
        self.args = args
        self.ui = ui
        self.expand = expand
        self.block_execution = block_execution

    @property
    def result(self):
        return self.args if self.args else None

    def __getitem__(self, index):
        return self.args[index]

    def __repr__(self):
        return (
            f"NodeOutput(args={self.args!r}, ui={self.ui!r}, expand={self.expand!r}, "
            f"block_execution={self.block_execution!r})"
        )
