"""The module's refusals as one line each: its own message, then what it means in English."""

import json

from .errors import Refused
from .json_values import kind_of, shortened

# The module's fixed messages and their meaning.
MEANINGS = {
    "明文子图为空": "the subgraph text is empty",
    "密码不能为空": "the password must not be empty",
    "当前黑盒为加密状态，请输入 Password": "the text is sealed: a password is needed",
    "Password 不正确或密文已损坏": "wrong password or damaged data",
    "subgraph_json 为空": "the subgraph text is empty",
    "subgraph_json 缺少 sub_prompt": 'not a subgraph document: the key "sub_prompt" is missing',
}
# Messages that end with a value: "PBKDF2 迭代次数超出上限: {iterations}".
PREFIX_MEANINGS = {
    "PBKDF2 迭代次数超出上限: ": "the payload asks for more PBKDF2 iterations than the module allows",
}
_DOCUMENT_MESSAGES = ("subgraph_json 为空", "subgraph_json 缺少 sub_prompt")


def meaning_of(message):
    """The English meaning of one of the module's messages, or None for any other text."""
    if message in MEANINGS:
        return MEANINGS[message]
    return next((meaning for prefix, meaning in PREFIX_MEANINGS.items() if message.startswith(prefix)), None)


def refusal(error, stored):
    """The Refused error for `error`, which the module raised on `stored` (a StoredText)."""
    if stored.sealed and _about_opened_text(error, stored):
        return Refused("the sealed payload opens, but what it holds is refused: " + _line(error, None))
    return Refused(_line(error, stored))


def _about_opened_text(error, stored):
    """Whether the module refused what a sealed payload held rather than the payload: the
    outer text decoded already, and a field fault would have come first."""
    if isinstance(error, json.JSONDecodeError):
        return True
    if isinstance(error, ValueError) and str(error) in _DOCUMENT_MESSAGES:
        return True
    return isinstance(error, TypeError) and not stored.faults


def _line(error, stored):
    message = str(error)
    meaning = meaning_of(message) if isinstance(error, ValueError) else None
    if (
        meaning
        and stored is not None
        and message in _DOCUMENT_MESSAGES
        and not isinstance(stored.decoded, (dict, type(None)))
    ):
        return f"{message} (not a subgraph document: the text is {kind_of(stored.decoded)}, not an object)"
    if meaning:
        return f"{message} ({meaning})"
    if isinstance(error, json.JSONDecodeError):
        return f"not valid JSON: {error.msg} at line {error.lineno}, column {error.colno}"
    if _is_invalid_tag(error):
        return "damaged data: the payload section fails its authentication check (InvalidTag)"
    if isinstance(error, UnicodeDecodeError):
        return f"the opened text is not UTF-8 ({shortened(message)})"
    if (
        stored is not None
        and not stored.sealed
        and isinstance(error, TypeError)
        and not isinstance(stored.decoded, dict)
    ):
        return f"not a subgraph document: the text is {kind_of(stored.decoded)}, not an object"
    detail = f"{type(error).__name__}: {shortened(message)}" if message else type(error).__name__
    if stored is not None and stored.faults:
        path, problem = stored.faults[0]
        said = f"the sealed payload's {path} is {problem}"
        return said if shortened(message) in problem else f"{said} ({detail})"
    return detail


def _is_invalid_tag(error):
    from cryptography.exceptions import InvalidTag

    return isinstance(error, InvalidTag)
