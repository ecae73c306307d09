"""What a black box's stored text is, told without a password and exactly as the module tells
it: JSON that decodes to an object whose "encrypted" is the literal true is a sealed payload,
anything else is plain subgraph text. A sealed payload's layout follows the integer conversion
of its "version" (absent counts as 2; 3 or more is layout 3, anything lower the earlier layout)."""

import json
from dataclasses import dataclass, field
from typing import Any

from .errors import Refused
from .json_values import kind_of, shortened, shown_value

# The most PBKDF2 iterations the module lets a stored payload ask for.
ITERATION_CAP = 10_000_000
LAYOUT_3 = 3
EARLIER_LAYOUT = 2
ABSENT = object()


@dataclass
class Field:
    """A Base64 field of a sealed payload: its decoded size, or why it has none."""

    path: str
    size: int | None = None
    problem: str | None = None


@dataclass
class Count:
    """A recorded number ("version", "iterations") after the interpreter's integer conversion."""

    recorded: bool
    value: int | None = None
    problem: str | None = None


@dataclass
class StoredText:
    text: str
    decoded: Any
    sealed: bool
    layout: int | None = None  # LAYOUT_3, EARLIER_LAYOUT, or None when "version" does not convert
    version: Count | None = None
    iterations: Count | None = None
    cipher: Any = ABSENT
    method: Any = ABSENT
    fields: list[Field] = field(default_factory=list)
    # (path, problem) in the order the module's opening route reads them
    faults: list[tuple] = field(default_factory=list)
    # how many of them the route meets before it converts the iteration count
    faults_before_count: int = 0

    @property
    def iterations_above_cap(self):
        count = self.iterations
        return bool(count and count.value is not None and count.value > ITERATION_CAP)

    @property
    def refused_for_its_count(self):
        """Whether the module refuses the payload for its iteration count (it converts the
        count after the fields before it, and refuses before deriving any key)."""
        return self.iterations_above_cap and self.faults_before_count == 0


def decode_json(text):
    """json.loads as the module calls it, with its failures said in one line."""
    try:
        return json.loads(text)
    except json.JSONDecodeError as error:
        raise Refused(f"not valid JSON: {error.msg} at line {error.lineno}, column {error.colno}") from error
    except RecursionError as error:
        raise Refused("not valid JSON: nested too deeply to decode") from error
    except ValueError as error:  # for example an integer beyond the interpreter's digit limit
        raise Refused(f"not valid JSON: {error}") from error


def classify(text, quorvel):
    """The StoredText of `text`, read with the module's own Base64 decoder and default count."""
    decoded = decode_json(text)
    if not (isinstance(decoded, dict) and decoded.get("encrypted") is True):
        return StoredText(text, decoded, sealed=False)
    stored = StoredText(text, decoded, sealed=True)
    stored.version = _converted(decoded, "version", EARLIER_LAYOUT)
    if stored.version.problem:
        stored.faults.append(('"version"', stored.version.problem))
        return stored
    if stored.version.value >= LAYOUT_3:
        stored.layout = LAYOUT_3
        _read_layout_3(stored, quorvel)
    else:
        stored.layout = EARLIER_LAYOUT
        stored.iterations = _read_fields(stored, decoded, "", ("salt", "nonce", "ciphertext"), quorvel)
    return stored


def _read_layout_3(stored, quorvel):
    decoded = stored.decoded
    stored.cipher = decoded.get("cipher", ABSENT)
    key_wrap = _section(stored, "key_wrap")
    if key_wrap is not None:
        stored.method = key_wrap.get("method", ABSENT)
        stored.iterations = _read_fields(stored, key_wrap, "key_wrap.", ("salt", "nonce", "ciphertext"), quorvel)
    payload = _section(stored, "payload")
    if payload is not None:
        _read_fields(stored, payload, "payload.", ("nonce", "ciphertext"), quorvel, with_iterations=False)


def _section(stored, name):
    """A layout-3 section; an absent one reads as empty, as the module reads it."""
    section = stored.decoded.get(name, {})
    if isinstance(section, dict):
        return section
    stored.faults.append((f'"{name}"', f"{kind_of(section)}, not an object"))
    return None


def _read_fields(stored, section, prefix, names, quorvel, with_iterations=True):
    """Reads the Base64 fields `names` of `section`, then (unless told not to) its "iterations"."""
    for name in names:
        found = _field(prefix + name, section.get(name, ABSENT), quorvel._b64d)
        stored.fields.append(found)
        if found.problem:
            stored.faults.append((found.path, found.problem))
    if not with_iterations:
        return None
    stored.faults_before_count = len(stored.faults)
    iterations = _converted(section, "iterations", quorvel.PBKDF2_ITERATIONS)
    if iterations.problem:
        stored.faults.append((prefix + "iterations", iterations.problem))
    return iterations


def _field(path, value, b64decode):
    if value is ABSENT:
        return Field(path, problem="missing")
    if not isinstance(value, str):
        return Field(path, problem=f"{kind_of(value)}, not a string")
    try:
        return Field(path, size=len(b64decode(value)))
    except ValueError as error:  # binascii.Error, or UnicodeEncodeError for a lone surrogate
        return Field(path, problem=f"not valid Base64 ({shortened(str(error))})")


def _converted(container, key, default):
    """The integer conversion of container[key], or `default` when the key is absent."""
    if key not in container:
        return Count(recorded=False, value=default)
    raw = container[key]
    try:
        return Count(recorded=True, value=int(raw))
    except (TypeError, ValueError, OverflowError) as error:
        said = f"{type(error).__name__}: {shortened(str(error))}"
        return Count(recorded=True, problem=f"{shown_value(raw)}, not an integer ({said})")
