"""A subgraph document as a Graphviz DOT graph: one box per node, labelled with its id and class
type; an edge per link, labelled with the output index; the exposed inputs and outputs as
boundary nodes. Every id and label is a DOT quoted string of printable text: a text from the
document is first escaped as `info` shows it (backslashes doubled, control characters as
escapes), then written so that neither DOT nor Graphviz's label escapes change it."""

from .json_values import json_preview
from .printable import escaped

_LINE_BREAK = "\\n"  # a line break inside a Graphviz label


def dot_string(text):
    """`text` as a DOT quoted string whose value, rendered as a label, is `text` itself.
    Graphviz reads a backslash in a label as the start of an escape (\\n, \\l, \\N, ...), so
    each one is doubled; a double quote is the one character DOT escapes."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def label(*lines):
    """A label of several lines, each a text shown as is."""
    return '"' + _LINE_BREAK.join(dot_string(line)[1:-1] for line in lines) + '"'


def _reference_text(value):
    """A node reference (a link's or an exposed output's source) as the module reads it: its
    string form."""
    return str(value)


def _index_text(index):
    """An output index as its edge label: an integer as is, anything else (a string too) as
    JSON, so that the index 0 and the text "0" look different."""
    return str(index) if isinstance(index, int) and not isinstance(index, bool) else escaped(json_preview(index))


def _is_link(value):
    return isinstance(value, list) and len(value) == 2


def _is_marker(value):
    return isinstance(value, dict) and "$external_input" in value


class _Graph:
    def __init__(self):
        self.lines = []

    def node(self, name, *label_lines, shape=None, style=None):
        attributes = [f"label={label(*label_lines)}"]
        if shape:
            attributes.append(f"shape={shape}")
        if style:
            attributes.append(f"style={style}")
        self.lines.append(f"  {dot_string(name)} [{', '.join(attributes)}];")

    def edge(self, tail, head, edge_label=None, *, style=None):
        attributes = []
        if edge_label is not None:
            attributes.append(f"label={label(edge_label)}")
        if style:
            attributes.append(f"style={style}")
        suffix = f" [{', '.join(attributes)}]" if attributes else ""
        self.lines.append(f"  {dot_string(tail)} -> {dot_string(head)}{suffix};")


def render(document):
    """The DOT text of `document` (a subgraph document)."""
    graph = _Graph()
    sub_prompt = document.get("sub_prompt")
    sub_prompt = sub_prompt if isinstance(sub_prompt, dict) else {}
    exposed_inputs = _list(document.get("exposed_inputs"))
    exposed_outputs = _list(document.get("exposed_outputs"))

    # DOT names: "node:" + the shown id for nodes, "input:N" and "output:N" for the boundary
    # ("input:unknown:" + the name for a marker naming no exposed input), so that no node id
    # can take a boundary node's name.
    def node_name(node_id):
        return "node:" + escaped(node_id)

    input_names = {}
    for position, entry in enumerate(exposed_inputs):
        name = entry.get("name") if isinstance(entry, dict) else None
        kind = entry.get("type", "*") if isinstance(entry, dict) else "*"
        if isinstance(name, str):
            input_names.setdefault(name, f"input:{position}")
        graph.node(f"input:{position}", f"in: {_text(name)}", _text(kind), shape="invhouse")
    for node_id, entry in sub_prompt.items():
        class_type = entry.get("class_type") if isinstance(entry, dict) else None
        graph.node(node_name(node_id), escaped(node_id), _text(class_type))
    for position, entry in enumerate(exposed_outputs):
        graph.node(f"output:{position}", f"out_{position}", shape="house")

    missing = {}

    def source_name(reference):
        source_id = _reference_text(reference)
        if source_id not in sub_prompt and source_id not in missing:
            missing[source_id] = node_name(source_id)
            graph.node(missing[source_id], escaped(source_id), "(not in the sub-prompt)", style="dashed")
        return node_name(source_id)

    def input_name(marker):
        if isinstance(marker, str) and marker in input_names:
            return input_names[marker]
        shown = _text(marker)
        if shown not in unknown_inputs:
            unknown_inputs[shown] = f"input:unknown:{shown}"
            graph.node(unknown_inputs[shown], f"in: {shown}", "(not exposed)", shape="invhouse", style="dashed")
        return unknown_inputs[shown]

    unknown_inputs = {}
    for node_id, entry in sub_prompt.items():
        inputs = entry.get("inputs") if isinstance(entry, dict) else None
        for value in (inputs.values() if isinstance(inputs, dict) else ()):
            if _is_marker(value):
                graph.edge(input_name(value["$external_input"]), node_name(node_id))
            elif _is_link(value):
                graph.edge(source_name(value[0]), node_name(node_id), _index_text(value[1]))
    for position, entry in enumerate(exposed_outputs):
        source = entry.get("source") if isinstance(entry, dict) else None
        if _is_link(source):
            graph.edge(source_name(source[0]), f"output:{position}", _index_text(source[1]))

    head = ["digraph black_box {", "  rankdir=LR;", "  node [shape=box];"]
    return "\n".join(head + graph.lines + ["}"]) + "\n"


def _list(value):
    return value if isinstance(value, list) else []


def _text(value):
    """A value from the document as label text: a string shown escaped, anything else as
    (short) JSON text, escaped the same way."""
    return escaped(value if isinstance(value, str) else json_preview(value))
