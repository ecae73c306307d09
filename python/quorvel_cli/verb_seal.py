"""`quorvel seal FILE [-o OUT]`: subgraph text in, its sealed payload out, as JSON text with the
keys in the order the module gives them."""

import json

from . import passwords
from .files import read_text, refuse_replacing_the_input, write_output
from .loading import parse_for_sealing
from .module_errors import refusal
from .stored_text import StoredText


def run(args, quorvel):
    refuse_replacing_the_input(args.file, args.output, args.force)
    text = read_text(args.file)
    parse_for_sealing(quorvel, text, args.file)
    password = passwords.for_sealing(args)
    try:
        payload = quorvel.encrypt_subgraph_json(text, password)
    except Exception as error:  # the module's refusal (an empty password), said in one line
        raise refusal(error, StoredText(text, None, sealed=False)) from error
    # The payload holds only ASCII (Base64 and fixed names), so the text is the same either way.
    write_output((json.dumps(payload) + "\n").encode("utf-8"), args.output)
