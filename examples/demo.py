"""The road of one black box, end to end, against a small stand-in host (demo_host/nodes.py):
a subgraph document is sealed with a password, stored as JSON, materialised again with the
password, and run node by node with execute_subprompt; then the same black box is expanded
with build_expand_plan into nodes of the host's graph builder, which the host runs itself.
Exits non-zero if any step fails or gives another result than the one shown here.

Each road is one section; SECTIONS lists them in the order they run."""

import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "demo_host"))

import nodes  # noqa: E402  (the stand-in host's module, found through the path above)
import quorvel  # noqa: E402
from expansion_runner import run_expansion  # noqa: E402  (how the stand-in host runs an expansion)

PASSWORD = "open sesame"
WIRED = {"a": 3, "b": 4, "label": "total"}
HIDDEN_CONTEXT = {"unique_id": "17"}  # the host's own id for the black-box node

# (a + b) * 2, and a caption of it; node 4 is not needed by any output.
DOCUMENT = {
    "sub_prompt": {
        "1": {"class_type": "Add", "inputs": {"a": {"$external_input": "a"}, "b": {"$external_input": "b"}}},
        "2": {"class_type": "Scale", "inputs": {"value": ["1", 0], "factor": 2}},
        "3": {"class_type": "Caption", "inputs": {"label": {"$external_input": "label"}, "value": ["2", 0]}},
        "4": {"class_type": "Countdown", "inputs": {}},
    },
    "exposed_inputs": [
        {"name": "a", "type": "INT", "target_node_id": "1", "target_input_name": "a"},
        {"name": "b", "type": "INT", "target_node_id": "1", "target_input_name": "b"},
        {"name": "label", "type": "STRING", "target_node_id": "3", "target_input_name": "label"},
    ],
    "exposed_outputs": [{"source": ["2", 0]}, {"source": ["3", 0]}],
}


class DemoFailed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise DemoFailed(what)


def heading(text):
    print(f"\n== {text}")


def shortened(value, keep=40):
    """The payload with its long Base64 fields cut, for showing."""
    if isinstance(value, dict):
        return {key: shortened(item, keep) for key, item in value.items()}
    if isinstance(value, str) and len(value) > keep:
        return f"{value[:keep]}... ({len(value)} characters)"
    return value


def run_road():
    """Seal, store, materialise and run one black box."""
    runtime = quorvel.BlackBoxRuntime
    text = json.dumps(DOCUMENT, ensure_ascii=False)

    heading("1. a subgraph document")
    for node_id, entry in DOCUMENT["sub_prompt"].items():
        print(f"   node {node_id}: {entry['class_type']:<9} {json.dumps(entry['inputs'])}")
    print(
        f"   inputs {', '.join(i['name'] for i in DOCUMENT['exposed_inputs'])}; outputs "
        + ", ".join(
            f"out_{n} <- node {o['source'][0]}[{o['source'][1]}]" for n, o in enumerate(DOCUMENT["exposed_outputs"])
        )
    )

    heading("2. sealed with a password (encrypt_subgraph_json); the stored JSON, long fields cut")
    sealed = quorvel.encrypt_subgraph_json(text, PASSWORD)
    stored = json.dumps(sealed)
    print("   " + json.dumps(shortened(sealed), indent=2).replace("\n", "\n   "))
    expect(sealed["encrypted"] is True and "sub_prompt" not in stored, "the stored text is sealed")

    heading("3. materialised with the password (materialize_payload)")
    document = runtime.materialize_payload(stored, PASSWORD)
    print(f"   the same document came back: {document == DOCUMENT}")
    expect(document == DOCUMENT, "materialising gives the document back")

    heading(f"4. run (execute_subprompt) with {WIRED}, {quorvel.MAX_EXPOSED_IO} slots, host node id 17")
    outputs = runtime.execute_subprompt(document, dict(WIRED), quorvel.MAX_EXPOSED_IO, HIDDEN_CONTEXT)
    for n, value in enumerate(outputs[:2]):
        print(f"   out_{n} = {value!r}")
    print(f"   out_2 .. out_{len(outputs) - 1} = None (no exposed output there)")
    print(f"   nodes run, in order: {', '.join(nodes.runs)} (node 4 is needed by no output)")
    expect(outputs[:2] == (14, "total: 14 (node 17.3)"), "the outputs")
    expect(len(outputs) == quorvel.MAX_EXPOSED_IO and set(outputs[2:]) == {None}, "the empty slots")
    expect(nodes.runs == ["Add", "Scale", "Caption"], "the nodes run")
    expect(
        not any(hasattr(cls, "hidden") for cls in nodes.NODE_CLASS_MAPPINGS.values()),
        "no hidden attribute left on a node class",
    )

    heading("5. a wrong password")
    try:
        runtime.materialize_payload(stored, "open sesame!")
    except ValueError as error:
        print(f"   {type(error).__name__}: {error}")
        expect(str(error) == "Password 不正确或密文已损坏", "the wrong-password message")
    else:
        raise DemoFailed("a wrong password opened the black box")


def expand_road():
    """The same black box as an expansion: the host runs its nodes, not the module."""
    runtime = quorvel.BlackBoxRuntime
    nodes.runs.clear()

    heading(f"6. expanded instead (build_expand_plan) with {WIRED}, display id 17")
    plan = runtime.build_expand_plan(DOCUMENT, dict(WIRED), quorvel.MAX_EXPOSED_IO, "17")
    graph, result = plan["expand"], plan["result"]
    print(
        f"   {len(graph)} nodes for the host: "
        + ", ".join(f"{node_id} {entry['class_type']}" for node_id, entry in graph.items())
    )
    print(
        f"   shown as node {', '.join(sorted({e['override_display_id'] for e in graph.values()}))}; "
        + ", ".join(f"out_{n} <- {ref[0]}[{ref[1]}]" for n, ref in enumerate(result) if ref is not None)
        + f", {sum(ref is None for ref in result)} empty slots"
    )
    expect(len(graph) == len(DOCUMENT["sub_prompt"]), "one host node per inner node")
    expect(nodes.runs == [], "no node runs while the plan is built")

    heading("7. the expansion run by the host")
    outputs = run_expansion(plan)
    for n, value in enumerate(outputs[:2]):
        print(f"   out_{n} = {value!r}")
    print(f"   nodes run, in order: {', '.join(nodes.runs)} (the host runs every node of the expansion)")
    caption_id = next(node_id for node_id, entry in graph.items() if entry["class_type"] == "Caption")
    expect(outputs[:2] == (14, f"total: 14 (node {caption_id})"), "the expansion's outputs")
    expect(len(outputs) == quorvel.MAX_EXPOSED_IO and set(outputs[2:]) == {None}, "the expansion's empty slots")
    expect(nodes.runs == ["Add", "Scale", "Caption", "Countdown"], "the nodes the host ran")
    expect(
        not any(hasattr(cls, "hidden") for cls in nodes.NODE_CLASS_MAPPINGS.values()),
        "no hidden attribute left on a node class",
    )


SECTIONS = [run_road, expand_road]


def main():
    print(f"quorvel: one black box, end to end (CPython {sys.version.split()[0]})")
    try:
        for section in SECTIONS:
            section()
    except DemoFailed as failure:
        print(f"\ndemo failed: {failure}", file=sys.stderr)
        return 1
    print("\nevery step gave the result shown")
    return 0


if __name__ == "__main__":
    sys.exit(main())
