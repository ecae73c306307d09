"""`quorvel open FILE [-o OUT]`: stored text in, plain or sealed, its subgraph document out as
JSON text with one line per node entry (see document_text). The output file is created with mode 0600: it holds what the seal protected."""

from .files import refuse_replacing_the_input, write_output
from .json_values import document_text
from .loading import load_document


def run(args, quorvel):
    refuse_replacing_the_input(args.file, args.output, args.force)
    _, document = load_document(args, quorvel)
    # Non-ASCII text stays as it is (ensure_ascii off): the document is for people to read and
    # edit, node titles and class types are often not English, and the output is always UTF-8.
    # Only characters a terminal or an editor would act on are escaped (see document_text).
    write_output((document_text(document) + "\n").encode("utf-8"), args.output, private=True)
