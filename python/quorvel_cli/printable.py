"""Text from a stored payload shown on a terminal or in a drawing: characters that a terminal
or a renderer would act on are written as escapes, so hostile text cannot move the cursor,
hide itself or break the output."""

import unicodedata

# Control, format (bidirectional overrides, zero-width marks), lone surrogates, and the line
# and paragraph separators.
_UNSAFE_CATEGORIES = frozenset({"Cc", "Cf", "Cs", "Zl", "Zp"})
_NAMED_ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def is_unsafe(character):
    return unicodedata.category(character) in _UNSAFE_CATEGORIES


def escape_character(character):
    named = _NAMED_ESCAPES.get(character)
    if named:
        return named
    code = ord(character)
    if code < 0x100:
        return f"\\x{code:02x}"
    if code < 0x10000:
        return f"\\u{code:04x}"
    return f"\\U{code:08x}"


def without_controls(text):
    """`text` with its unsafe characters escaped and nothing else changed (for message lines)."""
    if text.isprintable():  # every unsafe character is one Python does not print
        return text
    return "".join(escape_character(c) if is_unsafe(c) else c for c in text)


def escaped(text):
    """`text` with backslashes doubled and unsafe characters escaped: an unambiguous, printable
    form (the escapes of a Python string literal)."""
    return without_controls(text.replace("\\", "\\\\"))


def quoted(text):
    """`text` in double quotes, its quotes escaped as well: a Python string literal."""
    return '"' + escaped(text).replace('"', '\\"') + '"'
