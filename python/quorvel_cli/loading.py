"""Reading a black box's stored text and turning it into its subgraph document with the module;
every refusal names the input it is about."""

import gc
import json
from contextlib import contextmanager

from . import passwords
from .errors import Refused
from .files import read_text, shown_path
from .module_errors import meaning_of, refusal
from .stored_text import StoredText, classify


def about(path, error):
    """`error` (a Refused) with the input's name in front."""
    return Refused(f"{shown_path(path)}: {error.message}")


def read_stored(path, quorvel):
    """The StoredText of the input `path`."""
    text = read_text(path)
    try:
        return classify(text, quorvel)
    except Refused as error:
        raise about(path, error) from error.__cause__


def open_document(quorvel, stored, password, path):
    """What BlackBoxRuntime.materialize_payload gives for `stored` and `password`."""
    try:
        return quorvel.BlackBoxRuntime.materialize_payload(stored.text, password)
    except Exception as error:  # every refusal of the module, said in one line
        raise about(path, refusal(error, stored)) from error


def refuse_an_excessive_count(stored, path):
    """A payload that asks for more PBKDF2 iterations than the module allows is refused before
    any password is asked for, with the module's own refusal: deriving a key at such a count
    would keep the machine busy for minutes."""
    if stored.refused_for_its_count:
        message = f"PBKDF2 迭代次数超出上限: {stored.iterations.value}"
        raise about(path, Refused(f"{message} ({meaning_of(message)})"))


@contextmanager
def _no_cycle_collections():
    """Decoded JSON holds no reference cycles, yet each of its containers counts toward the
    next collection, and a collection walks every container alive: for a document of millions
    of values the collector's passes cost more than the decoding itself."""
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        # What was decoded stays out of every later collection too: left in the youngest
        # generation, it would be walked whole by the first collection after this one.
        gc.freeze()
        if was_enabled:
            gc.enable()


def load_document(args, quorvel, *, ask=True):
    """(StoredText, subgraph document) of the input `args.file`; a sealed input is opened with
    the password from its option or, when `ask`, typed on the terminal. Without `ask` and
    without a password option, a sealed input gives no document (None)."""
    with _no_cycle_collections():
        stored = read_stored(args.file, quorvel)
    password = ""  # the module does not read it for plain text
    if stored.sealed and (ask or passwords.given(args)):
        refuse_an_excessive_count(stored, args.file)
    if stored.sealed:
        if ask:
            password = passwords.for_opening(args, shown_path(args.file))
        else:
            password = passwords.from_options(args)
            if password is None:
                return stored, None
    with _no_cycle_collections():
        return stored, open_document(quorvel, stored, password, args.file)


def parse_for_sealing(quorvel, text, path):
    """The subgraph document of `text`, which must be plain subgraph text the module accepts."""
    try:
        document = quorvel.BlackBoxRuntime.parse_payload(text)
    except Exception as error:  # every refusal of the module, said in one line
        # a TypeError means the text decoded to something other than an object
        decoded = json.loads(text) if isinstance(error, TypeError) else None
        raise about(path, refusal(error, StoredText(text, decoded, sealed=False))) from error
    if document.get("encrypted") is True:
        raise about(path, Refused('already sealed: its "encrypted" is true, so it is read as a sealed payload'))
    return document
