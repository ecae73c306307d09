"""The command line: four verbs, their options and the example each --help shows. There is
no --password option: a password given on the command line would show in the process list and
the shell history."""

import argparse
import textwrap

from .errors import UsageError
from .files import STANDARD_STREAM

PASSWORD_OPTIONS = ("--password-fd", "--password-file", "--password-env")

_PASSWORD_HELP = """\
Asked on the terminal without echo unless one of these gives it; decoded as strict UTF-8;
from a descriptor or a file, one trailing newline (\\n or \\r\\n) is removed."""

_EXAMPLES = {
    "seal": """\
examples:
  quorvel seal subgraph.json -o sealed.json          # asks for the password twice
  quorvel seal - --password-file pw.txt < subgraph.json > sealed.json""",
    "open": """\
examples:
  quorvel open sealed.json -o subgraph.json          # asks for the password
  quorvel open sealed.json --password-fd 3 3< pw.txt""",
    "info": """\
examples:
  quorvel info sealed.json                           # needs no password
  quorvel info sealed.json --json --password-env BLACK_BOX_PASSWORD""",
    "graph": """\
examples:
  quorvel graph subgraph.json -o subgraph.dot && dot -Tsvg subgraph.dot > subgraph.svg
  quorvel graph sealed.json --svg -o subgraph.svg    # asks for the password""",
}


class Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line, raised instead of exiting."""

    def error(self, message):
        raise UsageError(f"{message} (see: {self.prog} --help)")


def refuse_password_option(argv):
    """A --password option (or --pass..., any spelling that is not one of the password options)
    is refused before parsing, without showing what followed it."""
    for token in argv:
        if token == "--":
            return
        name = token.split("=", 1)[0]
        if name.startswith("--pass") and name not in PASSWORD_OPTIONS:
            raise UsageError(
                f"there is no {name} option: a password on the command line shows in the process list "
                "and the shell history; type it when asked, or give it with --password-fd, --password-file "
                "or --password-env"
            )


def _descriptor(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a file descriptor number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"not a file descriptor number: {text!r}")
    return value


def _add_input(parser):
    parser.add_argument("file", metavar="FILE", help=f"the input file ({STANDARD_STREAM} for standard input)")


def _add_output(parser, what):
    parser.add_argument(
        "-o",
        "--output",
        metavar="OUT",
        help=f"write {what} to OUT (by default, and with -o {STANDARD_STREAM}: standard output); a file is "
        "replaced only once the output is complete (a symlink's target, the link kept); a FIFO, "
        "a device, a file with other hard links or /dev/stdout is written in place",
    )
    parser.add_argument("--force", action="store_true", help="write OUT even when it is the input FILE itself")


def _add_password_options(parser):
    group = parser.add_argument_group("password", _PASSWORD_HELP)
    exclusive = group.add_mutually_exclusive_group()
    exclusive.add_argument("--password-fd", type=_descriptor, metavar="N", help="read it from file descriptor N")
    exclusive.add_argument("--password-file", metavar="PATH", help="read it from the file PATH")
    exclusive.add_argument("--password-env", metavar="NAME", help="take it from the environment variable NAME")


def _add_debug(parser):
    parser.add_argument(
        "--debug", action="store_true", default=argparse.SUPPRESS, help="show the traceback of a failure"
    )


def build_parser():
    parser = Parser(
        prog="quorvel",
        description="Seal, open, inspect and draw the stored text of a black box (a subgraph document).",
        allow_abbrev=False,
    )
    _add_debug(parser)
    verbs = parser.add_subparsers(dest="verb", metavar="VERB", parser_class=Parser)
    verbs.required = True

    def add_verb(name, help_text, description):
        verb = verbs.add_parser(
            name,
            help=help_text,
            description=textwrap.fill(description, 78),
            epilog=_EXAMPLES[name],
            formatter_class=argparse.RawDescriptionHelpFormatter,
            allow_abbrev=False,
        )
        _add_debug(verb)
        return verb

    seal = add_verb(
        "seal",
        "seal subgraph text with a password",
        "Checks that FILE is a subgraph document the module accepts, seals it with a password and "
        "writes the sealed payload as JSON text.",
    )
    _add_input(seal)
    _add_output(seal, "the sealed payload")
    _add_password_options(seal)

    opening = add_verb(
        "open",
        "write the subgraph document of stored text",
        "Writes the subgraph document of FILE (plain or sealed subgraph text, either layout) as "
        "JSON with one line per node entry; a sealed FILE needs its password. A file OUT gets mode 0600, one written in place too.",
    )
    _add_input(opening)
    _add_output(opening, "the document")
    _add_password_options(opening)

    info = add_verb(
        "info",
        "say what stored text is and holds",
        "Says without a password whether FILE is plain or sealed and, when sealed, its layout, "
        "cipher, key-wrap method, PBKDF2 iteration count and field sizes; for plain text, or "
        "with a password option, the counts of nodes, exposed inputs and exposed outputs and "
        "the class types used. It never asks for a password.",
    )
    _add_input(info)
    info.add_argument("--json", action="store_true", help="give the report as one JSON object")
    _add_password_options(info)

    graph = add_verb(
        "graph",
        "draw the subgraph as a Graphviz DOT graph",
        "Writes the subgraph document of FILE as a Graphviz DOT graph: a box per node "
        "(its id and class type), an edge per link (labelled with the output index), the "
        "exposed inputs and outputs as boundary nodes. A sealed FILE needs its password.",
    )
    _add_input(graph)
    _add_output(graph, "the graph")
    graph.add_argument("--svg", action="store_true", help="draw it as SVG with Graphviz's dot program")
    _add_password_options(graph)
    return parser


def parse(argv):
    refuse_password_option(argv)
    args = build_parser().parse_args(argv)
    if args.file == STANDARD_STREAM and args.password_fd == 0:
        raise UsageError("standard input cannot carry both the input text and the password")
    return args
