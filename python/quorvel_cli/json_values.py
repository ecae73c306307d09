"""How the tool names and shows decoded JSON values in its reports."""

import json
import re

from .printable import is_unsafe, without_controls

_SHOWN_LENGTH = 60


def kind_of(value):
    """The JSON kind of a decoded value, with its article: "an array", "null"."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, list):
        return "an array"
    return "an object"


def json_preview(value):
    """A decoded value as JSON text, cut after a few dozen characters."""
    return _cut(json.dumps(value, ensure_ascii=False), _SHOWN_LENGTH)


def shown_value(value):
    """A decoded value as short, printable JSON text."""
    return without_controls(json_preview(value))


def shortened(text, limit=200):
    """`text` printable and cut to `limit` characters: a hostile payload's values can be long."""
    return without_controls(_cut(text, limit))


def _cut(text, limit):
    return text[: limit - 1] + "…" if len(text) > limit else text


def json_text(value, *, indent=None):
    """`value` as JSON text that keeps non-ASCII characters readable but writes every character
    a terminal or an editor could act on (DEL, C1 controls, format characters, line separators,
    lone surrogates) as a \\u escape. JSON itself already escapes the C0 controls, and outside
    strings it has only ASCII, so the result decodes to the same value."""
    return _escape_unsafe(json.dumps(value, ensure_ascii=False, indent=indent))


def document_text(document):
    """A subgraph document as readable JSON text: each top-level key on its own line, and each
    member of an object or array under it (a node entry, an exposed input or output) on a line
    of its own, written compactly; characters escaped as by json_text. The whole encoding is
    the C encoder's, member by member, and the text is joined once, so a document of many
    megabytes is written in about the time of one compact dump."""
    if not document:
        return "{}"
    chunks = _chunk_encoder()
    parts = []
    for key, value in document.items():
        parts += (",\n  " if parts else "{\n  ", *_key_chunks(key, chunks), ": ")
        if isinstance(value, dict) and value:
            opening = "{\n    "
            for member_key, member in value.items():
                parts.append(opening)
                parts += _key_chunks(member_key, chunks)
                parts.append(": ")
                parts += chunks(member)
                opening = ",\n    "
            parts.append("\n  }")
        elif isinstance(value, list) and value:
            opening = "[\n    "
            for member in value:
                parts.append(opening)
                parts += chunks(member)
                opening = ",\n    "
            parts.append("\n  ]")
        else:
            parts += chunks(value)
    parts.append("\n}")
    return _escape_unsafe("".join(parts))


def _key_chunks(key, chunks):
    # What the encoder makes of a str, without setting it up for one.
    return (json.encoder.encode_basestring(key),) if type(key) is str else chunks(key)


def _chunk_encoder():
    """JSONEncoder(ensure_ascii=False).encode as a function giving the text in chunks, made
    once: `encode` builds a C encoder anew at each call, which costs more than encoding a node
    entry. The one-shot C encoder it would build, with the same settings, is built here once and
    reused for every member; without the C encoder, `encode` itself."""
    encoder = json.JSONEncoder(ensure_ascii=False)
    make_c_encoder = getattr(json.encoder, "c_make_encoder", None)
    if make_c_encoder is None:
        return lambda value: (encoder.encode(value),)
    c_encode = make_c_encoder(
        {},
        encoder.default,
        json.encoder.encode_basestring,
        None,
        encoder.key_separator,
        encoder.item_separator,
        encoder.sort_keys,
        encoder.skipkeys,
        encoder.allow_nan,
    )
    return lambda value: c_encode(value, 0)


# Runs of characters outside printable ASCII: only these can hold a character to escape.
_NOT_ASCII_RUN = re.compile("[^\x00-\x7e]+")


def _escape_unsafe(text):
    if text.isascii():
        return text
    return _NOT_ASCII_RUN.sub(_escaped_run, text)


def _escaped_run(match):
    run = match.group()
    if run.isprintable():  # every unsafe character is one Python does not print
        return run
    return "".join(_json_escape(c) if is_unsafe(c) else c for c in run)


def _json_escape(character):
    code = ord(character)
    if code < 0x10000:
        return f"\\u{code:04x}"
    code -= 0x10000  # outside the basic plane: a surrogate pair, as JSON writes it
    return f"\\u{0xD800 + (code >> 10):04x}\\u{0xDC00 + (code & 0x3FF):04x}"
