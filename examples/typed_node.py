"""Black-box nodes for a host's node pack, typed against the module's stubs (`mypy --strict`
passes on this file): `BlackBoxNode` materialises its stored text and runs the subgraph inside
the node; `ExpandingBlackBoxNode` (the full interface: CPython 3.11 and later) hands the host
an expansion plan to run itself. Run as a script, it plays both against the demo's stand-in
host (examples/demo_host) and exits non-zero if either gives another result."""

import json
import sys
from pathlib import Path
from typing import Any, ClassVar

import quorvel

# The host's input declarations: a type text and its options.
InputSpec = tuple[str, dict[str, Any]]


class BlackBoxNode:
    """The whole black box runs inside this one node; the host never sees its inner nodes."""

    RETURN_TYPES: ClassVar[tuple[str, ...]] = ("*",) * quorvel.MAX_EXPOSED_IO
    FUNCTION: ClassVar[str] = "run"

    @classmethod
    def INPUT_TYPES(cls) -> dict[str, dict[str, Any]]:
        stored: InputSpec = ("STRING", {"multiline": True})
        password: InputSpec = ("STRING", {"default": ""})
        return {"required": {"stored": stored, "password": password}, "hidden": {"unique_id": "UNIQUE_ID"}}

    def run(self, stored: str, password: str, unique_id: str = "", **wired: Any) -> tuple[Any, ...]:
        # Plain subgraph text opens without the password; a sealed payload needs it.
        document: dict[str, Any] = quorvel.BlackBoxRuntime.materialize_payload(stored, password)
        if sys.version_info >= (3, 11):
            hidden_context: dict[str, Any] = {"unique_id": unique_id}
            return quorvel.BlackBoxRuntime.execute_subprompt(document, wired, quorvel.MAX_EXPOSED_IO, hidden_context)
        # The earlier interface (CPython 3.10) has no hidden values for inner nodes.
        return quorvel.BlackBoxRuntime.execute_subprompt(document, wired, quorvel.MAX_EXPOSED_IO)


if sys.version_info >= (3, 11):

    class ExpandingBlackBoxNode(BlackBoxNode):
        """The host runs the black box's nodes itself, from the plan this node returns."""

        FUNCTION: ClassVar[str] = "expand"

        def expand(self, stored: str, password: str, unique_id: str = "", **wired: Any) -> dict[str, Any]:
            document = quorvel.BlackBoxRuntime.materialize_payload(stored, password)
            return quorvel.BlackBoxRuntime.build_expand_plan(document, wired, quorvel.MAX_EXPOSED_IO, unique_id)


def interface_of_this_host() -> str:
    """CORE_API_VERSION exists in the full interface only."""
    version: int | None = getattr(quorvel, "CORE_API_VERSION", None)
    return f"full interface, version {version}" if version is not None else "earlier interface (CPython 3.10)"


SUM = {
    "sub_prompt": {
        "1": {"class_type": "Add", "inputs": {"a": {"$external_input": "a"}, "b": {"$external_input": "b"}}}
    },
    "exposed_inputs": [{"name": "a", "type": "INT"}, {"name": "b", "type": "INT"}],
    "exposed_outputs": [{"source": ["1", 0]}],
}


def main() -> int:
    sys.path.insert(0, str(Path(__file__).resolve().parent / "demo_host"))  # the stand-in `nodes`
    stored = json.dumps(quorvel.encrypt_subgraph_json(json.dumps(SUM), "pw"))
    print(f"quorvel: {interface_of_this_host()}")
    outputs = BlackBoxNode().run(stored, "pw", "17", a=3, b=4)
    print(f"run: out_0 = {outputs[0]!r}")
    if outputs != (7,) + (None,) * (quorvel.MAX_EXPOSED_IO - 1):
        return 1
    if sys.version_info >= (3, 11):
        plan = ExpandingBlackBoxNode().expand(stored, "pw", "17", a=3, b=4)
        classes = [entry["class_type"] for entry in plan["expand"].values()]
        print(f"expand: {len(classes)} node(s) for the host: {', '.join(classes)}")
        if classes != ["Add"] or len(plan["result"]) != quorvel.MAX_EXPOSED_IO:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
