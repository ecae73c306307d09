"""`quorvel graph FILE [-o OUT] [--svg]`: the subgraph document as a Graphviz DOT graph, or
with --svg drawn as SVG by Graphviz's `dot` program."""

import shutil
import subprocess

from . import dot
from .errors import Refused
from .files import refuse_replacing_the_input, write_output
from .loading import load_document
from .printable import without_controls


def run(args, quorvel):
    refuse_replacing_the_input(args.file, args.output, args.force)
    _, document = load_document(args, quorvel)
    text = dot.render(document).encode("utf-8")
    write_output(_svg(text) if args.svg else text, args.output)


def _svg(dot_text):
    program = shutil.which("dot")
    if program is None:
        raise Refused(
            "--svg needs Graphviz's dot program, which is not installed (or not on PATH): "
            "install Graphviz, or leave out --svg to get the DOT text"
        )
    try:
        result = subprocess.run([program, "-Tsvg"], input=dot_text, capture_output=True, check=False)
    except OSError as error:
        raise Refused(f"cannot run {without_controls(program)}: {error.strerror or error}") from error
    if result.returncode != 0:
        said = result.stderr.decode("utf-8", "replace").strip().splitlines()
        raise Refused(f"dot failed (status {result.returncode}): {without_controls(said[0]) if said else 'no message'}")
    return result.stdout
