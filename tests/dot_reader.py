"""A small, strict reader for the Graphviz DOT text that `quorvel graph` writes: one digraph of
attribute, node and edge statements. Quoted strings follow DOT's rule (only \\" is an escape;
\\\\ stays as it is, as a pair; a backslash before a line end continues the line); raw control
characters, comments, subgraphs and anything else the tool never writes are refused, so a
quoting fault shows as a parse error here."""

import ast
import re
from dataclasses import dataclass, field

_BARE = re.compile(r"[A-Za-z_\u0080-\U0010ffff][A-Za-z_0-9\u0080-\U0010ffff]*|-?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)")
_KEYWORDS = {"node", "edge", "graph", "digraph", "subgraph", "strict"}


class DotError(ValueError):
    pass


@dataclass
class Graph:
    name: str
    attributes: dict = field(default_factory=dict)
    defaults: dict = field(default_factory=dict)  # "node" / "edge" / "graph" -> attributes
    nodes: dict = field(default_factory=dict)  # name -> attributes, in the order declared
    edges: list = field(default_factory=list)  # (tail, head, attributes)


def _tokens(text):
    """(kind, value) pairs: kind "id" (value unquoted), "quoted" (value unquoted) or "punct"."""
    position = 0
    while position < len(text):
        character = text[position]
        if character in " \t\n":
            position += 1
        elif character == '"':
            value, position = _quoted(text, position + 1)
            yield "quoted", value
        elif text.startswith("->", position):
            yield "punct", "->"
            position += 2
        elif character in "{}[]=;,":
            yield "punct", character
            position += 1
        else:
            match = _BARE.match(text, position)
            if not match:
                raise DotError(f"unexpected {character!r} at offset {position}")
            yield "id", match.group()
            position = match.end()


def _quoted(text, position):
    value = []
    while True:
        if position >= len(text):
            raise DotError("unterminated quoted string")
        character = text[position]
        if character == '"':
            return "".join(value), position + 1
        if ord(character) < 0x20 or ord(character) == 0x7F:
            raise DotError(f"raw control character {character!r} in a quoted string")
        if character == "\\" and position + 1 < len(text):
            following = text[position + 1]
            if following == '"':
                value.append('"')
                position += 2
                continue
            if following == "\\":
                value.append("\\\\")
                position += 2
                continue
            if following == "\n":
                position += 2
                continue
        value.append(character)
        position += 1


class _Parser:
    def __init__(self, text):
        self.tokens = list(_tokens(text))
        self.index = 0

    def peek(self):
        return self.tokens[self.index] if self.index < len(self.tokens) else (None, None)

    def take(self):
        token = self.peek()
        if token[0] is None:
            raise DotError("unexpected end of text")
        self.index += 1
        return token

    def expect(self, value):
        token = self.take()
        if token != ("punct", value):
            raise DotError(f"expected {value!r}, found {token!r}")

    def identifier(self):
        kind, value = self.take()
        if kind == "quoted" or (kind == "id" and value not in _KEYWORDS):
            return value
        raise DotError(f"expected an identifier, found {value!r}")

    def attributes(self):
        attributes = {}
        self.expect("[")
        while self.peek() != ("punct", "]"):
            name = self.identifier()
            self.expect("=")
            if name in attributes:
                raise DotError(f"attribute {name!r} given twice")
            attributes[name] = self.identifier()
            if self.peek() in (("punct", ","), ("punct", ";")):
                self.take()
        self.expect("]")
        return attributes

    def graph(self):
        if self.take() != ("id", "digraph"):
            raise DotError("not a digraph")
        graph = Graph(self.identifier())
        self.expect("{")
        while self.peek() != ("punct", "}"):
            self.statement(graph)
        self.expect("}")
        if self.index != len(self.tokens):
            raise DotError("text after the graph")
        return graph

    def statement(self, graph):
        kind, value = self.peek()
        if kind == "id" and value in ("node", "edge", "graph"):
            self.take()
            graph.defaults[value] = self.attributes()
        else:
            name = self.identifier()
            if self.peek() == ("punct", "="):
                self.take()
                graph.attributes[name] = self.identifier()
            elif self.peek() == ("punct", "->"):
                self.take()
                head = self.identifier()
                attributes = self.attributes() if self.peek() == ("punct", "[") else {}
                graph.edges.append((name, head, attributes))
            else:
                if name in graph.nodes:
                    raise DotError(f"node {name!r} declared twice")
                graph.nodes[name] = self.attributes() if self.peek() == ("punct", "[") else {}
        self.expect(";")


def parse(text):
    return _Parser(text).graph()


def label_lines(value):
    """The lines Graphviz shows for the label `value` (a DOT string's value): \\n, \\l and \\r
    end a line and \\\\ is one backslash; the tool writes no other label escape."""
    lines, line, position = [], [], 0
    while position < len(value):
        character = value[position]
        if character == "\\":
            following = value[position + 1 : position + 2]
            if following in ("n", "l", "r"):
                lines.append("".join(line))
                line = []
            elif following == "\\":
                line.append("\\")
            else:
                raise DotError(f"unexpected label escape \\{following} in {value!r}")
            position += 2
        else:
            line.append(character)
            position += 1
    lines.append("".join(line))
    return lines


def unescaped(shown):
    """The text that the tool showed as `shown` (backslashes doubled, control characters as
    Python escapes), read back as a Python string literal."""
    return ast.literal_eval('"' + shown.replace('"', '\\"') + '"')
