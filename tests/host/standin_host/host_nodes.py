"""A few node classes of the kinds the host ships, each small, for tests and the demo:
`make_host_nodes()` makes a fresh set (so what `SaveText` saved belongs to one test) and
`Host.register_host_nodes()` registers one under the class types of HOST_NODE_TYPES."""

from .graph_utils import ExecutionBlocker
from .schema import ComfyNode, Input, NodeOutput, Output, Schema
from .validation import AnyType

__all__ = ["ANY", "make_host_nodes"]

ANY = AnyType("*")


def make_host_nodes():
    """class type -> class, for one test."""

    class String:
        """A classic text node."""

        RETURN_TYPES = ("STRING",)
        FUNCTION = "run"

        @classmethod
        def INPUT_TYPES(cls):
            return {"required": {"value": ("STRING", {"default": ""})}}

        def run(self, value):
            return (value,)

    class StringLength(ComfyNode):
        """A schema node with one output."""

        @classmethod
        def define_schema(cls):
            return Schema(inputs=[Input("text", "STRING")], outputs=[Output("INT")])

        @classmethod
        def execute(cls, text):
            return NodeOutput(len(text))

    class DivMod(ComfyNode):
        """A schema node with two outputs."""

        @classmethod
        def define_schema(cls):
            return Schema(inputs=[Input("a", "INT"), Input("b", "INT")], outputs=[Output("INT"), Output("INT")])

        @classmethod
        def execute(cls, a, b):
            return NodeOutput(*divmod(a, b))

    class LazySwitch:
        """A classic lazy switch: only the branch `switch` selects is evaluated."""

        RETURN_TYPES = (ANY,)
        FUNCTION = "run"

        @classmethod
        def INPUT_TYPES(cls):
            return {
                "required": {
                    "switch": ("BOOLEAN", {}),
                    "on_true": (ANY, {"lazy": True}),
                    "on_false": (ANY, {"lazy": True}),
                }
            }

        def check_lazy_status(self, switch, on_true=None, on_false=None):
            return ["on_true" if switch else "on_false"]

        def run(self, switch, on_true=None, on_false=None):
            return (on_true if switch else on_false,)

    class SchemaLazySwitch(ComfyNode):
        """The same switch as a schema node, with a check_lazy_status of its own."""

        @classmethod
        def define_schema(cls):
            return Schema(
                inputs=[
                    Input("switch", "BOOLEAN"),
                    Input("on_true", ANY, lazy=True),
                    Input("on_false", ANY, lazy=True),
                ],
                outputs=[Output(ANY)],
            )

        @classmethod
        def check_lazy_status(cls, switch, on_true=None, on_false=None):
            return ["on_true" if switch else "on_false"]

        @classmethod
        def execute(cls, switch, on_true=None, on_false=None):
            return NodeOutput(on_true if switch else on_false)

    class Block:
        """Hands `value` on, or a blocker (with `message` when it is not empty)."""

        RETURN_TYPES = (ANY,)
        FUNCTION = "run"

        @classmethod
        def INPUT_TYPES(cls):
            return {
                "required": {"value": (ANY, {}), "block": ("BOOLEAN", {})},
                "optional": {"message": ("STRING", {"default": ""})},
            }

        def run(self, value, block, message=""):
            return (ExecutionBlocker(message or None) if block else value,)

    class JoinList:
        """INPUT_IS_LIST: gets each input as its whole list."""

        RETURN_TYPES = ("STRING",)
        INPUT_IS_LIST = True
        FUNCTION = "run"

        @classmethod
        def INPUT_TYPES(cls):
            return {"required": {"text": ("STRING", {}), "separator": ("STRING", {"default": ","})}}

        def run(self, text, separator):
            return (separator[0].join(text),)

    class SplitWords:
        """OUTPUT_IS_LIST: its output holds one value per word."""

        RETURN_TYPES = ("STRING",)
        OUTPUT_IS_LIST = (True,)
        FUNCTION = "run"

        @classmethod
        def INPUT_TYPES(cls):
            return {"required": {"text": ("STRING", {})}}

        def run(self, text):
            return (text.split(),)

    class SaveText:
        """An output node: records what it saved (text, the extra PNG info) in `saved`."""

        RETURN_TYPES = ()
        OUTPUT_NODE = True
        FUNCTION = "save"
        saved = []

        @classmethod
        def INPUT_TYPES(cls):
            return {
                "required": {"text": ("STRING", {})},
                "hidden": {"prompt": "PROMPT", "extra_pnginfo": "EXTRA_PNGINFO"},
            }

        def save(self, text, prompt=None, extra_pnginfo=None):
            self.saved.append((text, extra_pnginfo))
            return {"ui": {"text": [text]}}

    class AsyncDouble:
        """An async node function, awaited by the host."""

        RETURN_TYPES = ("INT",)
        FUNCTION = "run"

        @classmethod
        def INPUT_TYPES(cls):
            return {"required": {"value": ("INT", {})}}

        async def run(self, value):
            return (value * 2,)

    class WhoAmI:
        """A classic node that reads hidden values as keyword arguments."""

        RETURN_TYPES = ("STRING", "STRING")
        FUNCTION = "run"

        @classmethod
        def INPUT_TYPES(cls):
            return {"required": {}, "hidden": {"unique_id": "UNIQUE_ID", "dynprompt": "DYNPROMPT"}}

        def run(self, unique_id=None, dynprompt=None):
            return (unique_id, type(dynprompt).__name__)

    class SchemaWhoAmI(ComfyNode):
        """A schema node that reads its hidden values on `cls.hidden`."""

        @classmethod
        def define_schema(cls):
            return Schema(outputs=[Output("STRING"), Output("STRING")], hidden=["unique_id", "dynprompt"])

        @classmethod
        def execute(cls):
            return NodeOutput(cls.hidden.unique_id, type(cls.hidden.dynprompt).__name__)

    return {
        cls.__name__: cls
        for cls in (
            String,
            StringLength,
            DivMod,
            LazySwitch,
            SchemaLazySwitch,
            Block,
            JoinList,
            SplitWords,
            SaveText,
            AsyncDouble,
            WhoAmI,
            SchemaWhoAmI,
        )
    }


HOST_NODE_TYPES = tuple(make_host_nodes())
