"""The road of one black box, end to end, in the stand-in host (tests/host/standin_host): a
subgraph of the host's schema-style nodes, a lazy switch and a blocker is sealed with a
password, stored as JSON and opened again with the password (a wrong one is refused); then the
host runs one graph three ways: with those nodes inline, with the black box running them inside
itself (execute_subprompt) and with the black box handing them to the host as an expansion
(build_expand_plan). The black box is the README's node (examples/typed_node.py holds it).
Exits non-zero if any step fails or the black box gives other outputs than the inline nodes.

Each step is one section; Demo.sections() lists them in the order they run."""

import json
import sys
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parent
sys.path[:0] = [str(EXAMPLES), str(EXAMPLES.parent / "tests" / "host")]

import quorvel  # noqa: E402
import standin_host  # noqa: E402  (the stand-in host, found through the path above)
from typed_node import BlackBox, BlackBoxExpanded  # noqa: E402  (the README's node)

PASSWORD = "open sesame"
MESSAGE = "remainder withheld"

# len(text) divided by `divisor`: the switch takes the quotient (its other branch, a division by
# zero, is never evaluated); the remainder passes the gate only when `withhold` is false.
INNER = {
    "len": {"class_type": "StringLength", "inputs": {"text": {"$external_input": "text"}}},
    "divmod": {"class_type": "DivMod", "inputs": {"a": ["len", 0], "b": {"$external_input": "divisor"}}},
    "by_zero": {"class_type": "DivMod", "inputs": {"a": ["len", 0], "b": 0}},
    "switch": {
        "class_type": "SchemaLazySwitch",
        "inputs": {"switch": True, "on_true": ["divmod", 0], "on_false": ["by_zero", 0]},
    },
    "gate": {
        "class_type": "Block",
        "inputs": {"value": ["divmod", 1], "block": {"$external_input": "withhold"}, "message": MESSAGE},
    },
}
DOCUMENT = {
    "sub_prompt": INNER,
    "exposed_inputs": [
        {"name": "text", "type": "STRING", "target_node_id": "len", "target_input_name": "text"},
        {"name": "divisor", "type": "INT", "target_node_id": "divmod", "target_input_name": "b"},
        {"name": "withhold", "type": "BOOLEAN", "target_node_id": "gate", "target_input_name": "block"},
    ],
    "exposed_outputs": [{"source": ["switch", 0]}, {"source": ["gate", 0]}],
}
TEXT = {"class_type": "String", "inputs": {"value": "hello black box"}}
DIVISOR, WITHHOLD = 4, True
# Outside the box: a typed node on each output (the second is blocked).
CONSUMERS = {"double": ("AsyncDouble", "value", 0), "length": ("AsyncDouble", "value", 1)}


def inline_prompt():
    """The graph with the inner nodes in it, the wired values put where the markers are."""
    wired = {"text": ["text", 0], "divisor": DIVISOR, "withhold": WITHHOLD}
    prompt = {"text": TEXT}
    for node_id, entry in INNER.items():
        inputs = {
            name: wired[value["$external_input"]] if isinstance(value, dict) else value
            for name, value in entry["inputs"].items()
        }
        prompt[node_id] = {"class_type": entry["class_type"], "inputs": inputs}
    sources = [output["source"] for output in DOCUMENT["exposed_outputs"]]
    for node_id, (class_type, name, slot) in CONSUMERS.items():
        prompt[node_id] = {"class_type": class_type, "inputs": {name: list(sources[slot])}}
    return prompt


def box_prompt(road, stored):
    box = {"blackbox_text": stored, "blackbox_password": PASSWORD}
    box.update(text=["text", 0], divisor=DIVISOR, withhold=WITHHOLD)
    prompt = {"text": TEXT, "box": {"class_type": road, "inputs": box}}
    for node_id, (class_type, name, slot) in CONSUMERS.items():
        prompt[node_id] = {"class_type": class_type, "inputs": {name: ["box", slot]}}
    return prompt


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


def shown(values):
    """An output as the host holds it (a list of values), blockers by their message."""
    if values is None:
        return "-"
    return (
        "["
        + ", ".join(f"blocked ({v.message})" if type(v).__name__ == "ExecutionBlocker" else repr(v) for v in values)
        + "]"
    )


class Demo:
    """What the sections share: the stand-in host, the stored text and the inline run."""

    def __init__(self):
        self.host = standin_host.install()
        self.host.register_host_nodes()
        self.host.register("BlackBox", BlackBox)
        self.host.register("BlackBoxExpanded", BlackBoxExpanded)
        self.stored = None
        self.inline = None

    def hidden_at_rest(self):
        """What each class answers for `hidden` (None at rest for a schema class)."""
        return {name: getattr(cls, "hidden", "absent") for name, cls in self.host.mappings._classes.items()}

    def document(self):
        heading("1. a subgraph document: schema nodes, a lazy switch and a blocker")
        for node_id, entry in INNER.items():
            print(f"   node {node_id}: {entry['class_type']:<16} {json.dumps(entry['inputs'])}")
        print(
            f"   inputs {', '.join(i['name'] for i in DOCUMENT['exposed_inputs'])}; outputs "
            + ", ".join(
                f"out_{n} <- node {o['source'][0]}[{o['source'][1]}]" for n, o in enumerate(DOCUMENT["exposed_outputs"])
            )
        )

    def seal(self):
        heading("2. sealed with a password (encrypt_subgraph_json); the stored JSON, long fields cut")
        sealed = quorvel.encrypt_subgraph_json(json.dumps(DOCUMENT, ensure_ascii=False), PASSWORD)
        self.stored = json.dumps(sealed)
        print("   " + json.dumps(shortened(sealed), indent=2).replace("\n", "\n   "))
        expect(sealed["encrypted"] is True and "sub_prompt" not in self.stored, "the stored text is sealed")

    def open_with_password(self):
        heading("3. materialised with the password (materialize_payload)")
        document = quorvel.BlackBoxRuntime.materialize_payload(self.stored, PASSWORD)
        print(f"   the same document came back: {document == DOCUMENT}")
        expect(document == DOCUMENT, "materialising gives the document back")

    def wrong_password(self):
        heading("4. a wrong password")
        try:
            quorvel.BlackBoxRuntime.materialize_payload(self.stored, PASSWORD + "!")
        except ValueError as error:
            print(f"   {type(error).__name__}: {error}")
            expect(str(error) == "Password 不正确或密文已损坏", "the wrong-password message")
        else:
            raise DemoFailed("a wrong password opened the black box")

    def run_inline(self):
        heading(
            f"5. the host runs the nodes inline: text {TEXT['inputs']['value']!r}, divisor {DIVISOR}, withhold {WITHHOLD}"
        )
        self.inline = self.host.run_prompt(inline_prompt(), outputs=list(CONSUMERS))
        self.show(self.inline)
        expect("by_zero" not in self.inline.order, "the untaken branch does not run inline")

    def run_box(self, number, road, how):
        heading(f"{number}. the host runs the black box ({road}: {how})")
        before = self.hidden_at_rest()
        run = self.host.run_prompt(box_prompt(road, self.stored), outputs=list(CONSUMERS))
        self.show(run)
        print("   beside the inline run:")
        failed = []
        pairs = [(f"out_{n}", tuple(o["source"]), ("box", n)) for n, o in enumerate(DOCUMENT["exposed_outputs"])]
        pairs += [(node_id, (node_id, 0), (node_id, 0)) for node_id in CONSUMERS]
        for label, (inline_id, inline_index), (box_id, box_index) in pairs:
            inline_values = shown(self.inline.outputs.get(inline_id, (None,))[inline_index])
            box_values = shown(run.outputs.get(box_id, (None,) * (box_index + 1))[box_index])
            same = inline_values == box_values
            print(
                f"   {label:<7} inline {inline_values:<32} black box {box_values:<32} {'same' if same else 'DIFFERENT'}"
            )
            if not same:
                failed.append(label)
        expect(run.errors == self.inline.errors, f"{road}: the errors reported differ from the inline run's")
        expect(not failed, f"{road}: other outputs than the inline run's: {', '.join(failed)}")
        expect(self.hidden_at_rest() == before, f"{road}: a node class's hidden attribute changed")
        return run

    def execute_road(self):
        run = self.run_box(6, "BlackBox", "execute_subprompt runs the inner nodes inside the box")
        expect(run.order == ["text", "box", "double", "length"], "the execute road: the host sees the box only")

    def expansion_road(self):
        run = self.run_box(7, "BlackBoxExpanded", "build_expand_plan hands the inner nodes to the host")
        inner = [node_id for node_id in run.order if node_id.startswith("box.")]
        graph = self.host.graph.builders[-1].finalized
        nodes = ", ".join(f"{node_id} {entry['class_type']}" for node_id, entry in graph.items())
        print(f"   the plan's graph: {nodes}")
        print(f"   inner nodes the host ran, shown as node box: {', '.join(inner)}")
        expect(len(graph) == len(INNER), "the expansion road: one host node per inner node")
        expect("box.0.0.by_zero" not in run.order, "the expansion road: the untaken branch does not run")
        expect({run.display_ids[node_id] for node_id in inner} == {"box"}, "the inner nodes are shown as the box")

    def sections(self):
        return [
            self.document,
            self.seal,
            self.open_with_password,
            self.wrong_password,
            self.run_inline,
            self.execute_road,
            self.expansion_road,
        ]

    @staticmethod
    def show(run):
        order = ", ".join(run.order)
        print(f"   nodes run, in order: {order}")
        for error in run.errors:
            print(f"   reported: node {error[0]}: {error[1]}")


def main():
    print(f"quorvel: one black box, end to end (CPython {sys.version.split()[0]})")
    demo = Demo()
    try:
        for section in demo.sections():
            section()
    except DemoFailed as failure:
        print(f"\ndemo failed: {failure}", file=sys.stderr)
        return 1
    finally:
        standin_host.uninstall()
    print("\nevery step gave the result shown, and the black box the inline run's outputs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
