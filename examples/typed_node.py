"""The README's black-box node (section "A black-box node"), word for word, typed against the
module's stubs: `mypy --strict` passes on this file under every interpreter, 3.10 included.
`BlackBox` runs the subgraph inside the node; `BlackBoxExpanded` (the full interface: CPython
3.11 and later) hands the host an expansion plan to run itself. Run as a script, it plays both
in the stand-in host (tests/host/standin_host), a linked and a literal input wired in and the
outputs feeding a typed node, and exits non-zero if either gives another result than the same
nodes run inline."""

import importlib
import sys
from typing import Any, ClassVar

import quorvel
from quorvel import BlackBoxRuntime

SLOTS = quorvel.MAX_EXPOSED_IO
OWN = "blackbox_"  # the prefix of this node's own inputs and hidden values


class AnyType(str):
    """The host's wildcard idiom: a type that no type differs from (the host compares link
    types with `!=`; a plain "*" is no wildcard there)."""

    def __ne__(self, other: object) -> bool:
        return False if self == "*" or other == "*" else str.__ne__(self, other)


WILDCARD = AnyType("*")


class EveryName(dict[str, tuple[str, dict[str, Any]]]):
    """Optional inputs that declare every name, of any type: the host passes a literal only
    under a declared name, and checks a link against the declared type."""

    def __contains__(self, name: object) -> bool:
        return True

    def __getitem__(self, name: str) -> tuple[str, dict[str, Any]]:
        return (WILDCARD, {})


def open_black_box(text: str, password: str) -> dict[str, Any]:
    """The subgraph document; refused when an exposed input would share a name with this node's
    own inputs (the host would hand the node one value for both)."""
    document: dict[str, Any] = BlackBoxRuntime.materialize_payload(text, password)
    names = [str(entry.get("name")) for entry in document.get("exposed_inputs") or ()]
    if any(name.startswith(OWN) for name in names):
        raise ValueError(f"exposed input names may not start with {OWN!r}: {names}")
    return document


class BlackBox:
    """Runs the black box inside this one node (both interfaces)."""

    FUNCTION: ClassVar[str] = "run"
    RETURN_TYPES: ClassVar[tuple[str, ...]] = (WILDCARD,) * SLOTS

    @classmethod
    def INPUT_TYPES(cls) -> dict[str, Any]:
        return {
            "required": {"blackbox_text": ("STRING", {"multiline": True}), "blackbox_password": ("STRING", {})},
            "optional": EveryName(),
            "hidden": {
                "blackbox_unique_id": "UNIQUE_ID",
                "blackbox_prompt": "PROMPT",
                "blackbox_extra_pnginfo": "EXTRA_PNGINFO",
                "blackbox_dynprompt": "DYNPROMPT",
            },
        }

    @classmethod
    def IS_CHANGED(cls, **inputs: Any) -> Any:
        # The host reuses this node's outputs while its inputs and this answer stay the same; it
        # never asks the inner classes, so ask them: with an IS_CHANGED among them, run again
        # every time (a NaN equals nothing, not even itself).
        try:
            document = open_black_box(inputs.get("blackbox_text", ""), inputs.get("blackbox_password", ""))
        except ValueError:
            return float("nan")  # the run reports it
        classes = importlib.import_module("nodes").NODE_CLASS_MAPPINGS
        inner = [classes.get(entry.get("class_type")) for entry in (document.get("sub_prompt") or {}).values()]
        return float("nan") if any(hasattr(inner_cls, "IS_CHANGED") for inner_cls in inner) else ""

    def run(
        self,
        *,
        blackbox_text: str,
        blackbox_password: str,
        blackbox_unique_id: Any = None,
        blackbox_prompt: Any = None,
        blackbox_extra_pnginfo: Any = None,
        blackbox_dynprompt: Any = None,
        **wired: Any,
    ) -> tuple[Any, ...]:
        document = open_black_box(blackbox_text, blackbox_password)
        if sys.version_info >= (3, 11):
            hidden = {
                "unique_id": blackbox_unique_id,
                "prompt": blackbox_prompt,
                "extra_pnginfo": blackbox_extra_pnginfo,
                "dynprompt": blackbox_dynprompt,
            }
            outputs: tuple[Any, ...] = BlackBoxRuntime.execute_subprompt(document, wired, SLOTS, hidden)
        else:  # the earlier interface (CPython 3.10): no hidden values, no expansion
            outputs = BlackBoxRuntime.execute_subprompt(document, wired, SLOTS)
        return outputs


if sys.version_info >= (3, 11):

    class BlackBoxExpanded(BlackBox):
        """Hands the host an expansion: the host runs the inner nodes itself, as this node."""

        FUNCTION: ClassVar[str] = "expand"

        def expand(
            self, *, blackbox_text: str, blackbox_password: str, blackbox_unique_id: Any = None, **rest: Any
        ) -> dict[str, Any]:
            document = open_black_box(blackbox_text, blackbox_password)
            wired = {name: value for name, value in rest.items() if not name.startswith(OWN)}
            plan: dict[str, Any] = BlackBoxRuntime.build_expand_plan(
                document, wired, SLOTS, str(blackbox_unique_id or "")
            )
            return plan


# --- the script: both classes in the stand-in host -------------------------------------------

DIVIDE: dict[str, Any] = {
    "sub_prompt": {
        "2": {"class_type": "StringLength", "inputs": {"text": {"$external_input": "text"}}},
        "3": {"class_type": "DivMod", "inputs": {"a": ["2", 0], "b": {"$external_input": "divisor"}}},
    },
    "exposed_inputs": [{"name": "text", "type": "STRING"}, {"name": "divisor", "type": "INT"}],
    "exposed_outputs": [{"source": ["3", 0]}, {"source": ["3", 1]}],
}


def interface_of_this_host() -> str:
    """CORE_API_VERSION exists in the full interface only."""
    version: int | None = getattr(quorvel, "CORE_API_VERSION", None)
    return f"full interface, version {version}" if version is not None else "earlier interface (CPython 3.10)"


def main() -> int:
    import json
    from pathlib import Path

    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "host"))
    standin_host = importlib.import_module("standin_host")
    host = standin_host.install()
    host.register_host_nodes()
    roads = ["BlackBox", "BlackBoxExpanded"] if sys.version_info >= (3, 11) else ["BlackBox"]
    host.register("BlackBox", BlackBox)
    if sys.version_info >= (3, 11):
        host.register("BlackBoxExpanded", BlackBoxExpanded)
    stored = json.dumps(quorvel.encrypt_subgraph_json(json.dumps(DIVIDE), "pw"))
    text = {"class_type": "String", "inputs": {"value": "hello world"}}
    inline = host.run_prompt(
        {
            "1": text,
            "2": {"class_type": "StringLength", "inputs": {"text": ["1", 0]}},
            "3": {"class_type": "DivMod", "inputs": {"a": ["2", 0], "b": 3}},
            "5": {"class_type": "DivMod", "inputs": {"a": ["3", 0], "b": ["3", 1]}},
        },
        outputs=["5"],
    )
    print(f"quorvel: {interface_of_this_host()}")
    print(
        f"inline: divmod(len('hello world'), 3) = {inline.outputs['3']}, then divmod of those = {inline.outputs['5']}"
    )
    failed = False
    for road in roads:
        wired = {"blackbox_text": stored, "blackbox_password": "pw", "text": ["1", 0], "divisor": 3}
        run = host.run_prompt(
            {
                "1": text,
                "box": {"class_type": road, "inputs": wired},
                "5": {"class_type": "DivMod", "inputs": {"a": ["box", 0], "b": ["box", 1]}},
            },
            outputs=["5"],
        )
        print(f"{road}: out_0, out_1 = {run.outputs['box'][:2]}, then divmod of those = {run.outputs['5']}")
        failed |= run.outputs["box"][:2] != inline.outputs["3"] or run.outputs["5"] != inline.outputs["5"]
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
