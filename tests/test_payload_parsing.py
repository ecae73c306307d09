"""BlackBoxRuntime.parse_payload and BlackBoxRuntime.materialize_payload over stored texts."""

import json
import types

import pytest

from payloads import PASSWORD_REQUIRED, WRONG_PASSWORD, error_of, seal_layout3, seal_legacy

pytestmark = pytest.mark.both

BLANK = (ValueError, "subgraph_json 为空")
MISSING = (ValueError, "subgraph_json 缺少 sub_prompt")
DOCUMENT = {"sub_prompt": {"1": {"class_type": "节点", "inputs": {}}}, "exposed_outputs": []}
DOCUMENT_TEXT = json.dumps(DOCUMENT, ensure_ascii=False)


def decoder_error(text):
    return error_of(lambda: json.loads(text))


def membership_error(value):
    return error_of(lambda: "sub_prompt" in value)


def result_check_error(type_name):
    return (TypeError, f"BlackBoxRuntime.parse_payload() must return dict, not {type_name}")


def outcome(action):
    try:
        return ("value", action())
    except Exception as error:  # noqa: BLE001 - compared with the expected outcome
        return (type(error), str(error))


PARSE_CASES = [
    ("empty", "", BLANK),
    ("spaces and line breaks", " \n\t\r ", BLANK),
    ("ideographic spaces", "\u3000\u3000", BLANK),
    ("other Unicode white space", "\u00a0\u2028\x1c\x85", BLANK),
    ("document inside white space", ' \n{"sub_prompt": {}}\t ', ("value", {"sub_prompt": {}})),
    # The decoder gets the original text, and U+3000 is no JSON white space.
    ("document after an ideographic space", '\u3000{"sub_prompt": {}}', decoder_error('\u3000{"sub_prompt": {}}')),
    ("not JSON", "{sub_prompt}", decoder_error("{sub_prompt}")),
    ("trailing data", '{"sub_prompt": 1} x', decoder_error('{"sub_prompt": 1} x')),
    ("empty array", "[]", MISSING),
    ("array holding sub_prompt", '["sub_prompt"]', result_check_error("list")),
    ("string containing sub_prompt", '"the sub_prompt"', result_check_error("str")),
    ("string without it", '"text"', MISSING),
    ("number", "5", membership_error(5)),
    ("float", "1.5", membership_error(1.5)),
    ("true", "true", membership_error(True)),
    ("null", "null", membership_error(None)),
    ("object without sub_prompt", '{"a": 1, "Sub_prompt": {}}', MISSING),
    ("sub_prompt null", '{"sub_prompt": null}', ("value", {"sub_prompt": None})),
    ("sub_prompt an array", '{"sub_prompt": [1]}', ("value", {"sub_prompt": [1]})),
    (
        "other keys kept",
        '{"encrypted": true, "sub_prompt": "x", "more": [1]}',
        ("value", {"encrypted": True, "sub_prompt": "x", "more": [1]}),
    ),
    ("the last of repeated keys", '{"sub_prompt": 1, "sub_prompt": 2}', ("value", {"sub_prompt": 2})),
]


@pytest.mark.parametrize("name, text, expected", PARSE_CASES, ids=[case[0] for case in PARSE_CASES])
def test_parse_payload(quorvel, name, text, expected):
    assert outcome(lambda: quorvel.BlackBoxRuntime.parse_payload(text)) == expected


def test_parse_payload_returns_a_new_decoded_dict_each_call(quorvel):
    first = quorvel.BlackBoxRuntime.parse_payload(DOCUMENT_TEXT)
    second = quorvel.BlackBoxRuntime.parse_payload(DOCUMENT_TEXT)
    assert type(first) is dict and first == second == DOCUMENT
    assert first is not second
    assert list(first) == list(DOCUMENT)


def sealed_text(plaintext, password="pw", layout="layout 3"):
    seal = seal_layout3 if layout == "layout 3" else seal_legacy
    return json.dumps(seal(plaintext, password, 10).payload)


# name, a function making (stored text, password), expected outcome
MATERIALIZE_CASES = [
    ("empty", lambda: ("", "pw"), decoder_error("")),
    ("white space only", lambda: (" \n ", "pw"), decoder_error(" \n ")),
    ("ideographic space", lambda: ("\u3000", "pw"), decoder_error("\u3000")),
    ("not JSON", lambda: ("{x", "pw"), decoder_error("{x")),
    ("plain document", lambda: (DOCUMENT_TEXT, "pw"), ("value", DOCUMENT)),
    ("plain document, empty password", lambda: (DOCUMENT_TEXT, ""), ("value", DOCUMENT)),
    ("plain document in white space", lambda: ("\n" + DOCUMENT_TEXT + " ", ""), ("value", DOCUMENT)),
    (
        '"encrypted" the string "true"',
        lambda: ('{"encrypted": "true", "sub_prompt": {}}', ""),
        ("value", {"encrypted": "true", "sub_prompt": {}}),
    ),
    (
        '"encrypted" 1',
        lambda: ('{"encrypted": 1, "sub_prompt": {}}', "pw"),
        ("value", {"encrypted": 1, "sub_prompt": {}}),
    ),
    (
        '"encrypted" 1.0',
        lambda: ('{"encrypted": 1.0, "sub_prompt": {}}', "pw"),
        ("value", {"encrypted": 1.0, "sub_prompt": {}}),
    ),
    ('"encrypted" 1 without sub_prompt', lambda: ('{"encrypted": 1}', "pw"), MISSING),
    (
        '"encrypted" true, empty password',
        lambda: ('{"encrypted": true, "sub_prompt": {}}', ""),
        (ValueError, PASSWORD_REQUIRED),
    ),
    ('"encrypted" true, nothing else', lambda: ('{"encrypted": true}', "pw"), (KeyError, "'salt'")),
    ('"encrypted" true, version 3', lambda: ('{"encrypted": true, "version": 3}', "pw"), (KeyError, "'salt'")),
    ("array holding a sealed-looking object", lambda: ('[{"encrypted": true}]', "pw"), MISSING),
    ("array holding sub_prompt", lambda: ('["sub_prompt"]', "pw"), result_check_error("list")),
    ("number", lambda: ("5", "pw"), membership_error(5)),
    ("null", lambda: ("null", "pw"), membership_error(None)),
    ("sealed document", lambda: (sealed_text(DOCUMENT_TEXT), "pw"), ("value", DOCUMENT)),
    (
        "sealed document, earlier layout",
        lambda: (sealed_text(DOCUMENT_TEXT, layout="legacy"), "pw"),
        ("value", DOCUMENT),
    ),
    ("sealed document, wrong password", lambda: (sealed_text(DOCUMENT_TEXT), "other"), (ValueError, WRONG_PASSWORD)),
    ("sealed document, empty password", lambda: (sealed_text(DOCUMENT_TEXT), ""), (ValueError, PASSWORD_REQUIRED)),
    ("sealed text without sub_prompt", lambda: (sealed_text('{"a": 1}'), "pw"), MISSING),
    ("sealed blank text", lambda: (sealed_text(" \u3000 "), "pw"), BLANK),
    ("sealed text that is not JSON", lambda: (sealed_text("{x"), "pw"), decoder_error("{x")),
    ("sealed text of an array", lambda: (sealed_text('["sub_prompt"]'), "pw"), result_check_error("list")),
    (
        "sealed payload that also has sub_prompt",
        lambda: (json.dumps({**json.loads(sealed_text(DOCUMENT_TEXT)), "sub_prompt": {"outer": 1}}), "pw"),
        ("value", DOCUMENT),
    ),
]


@pytest.mark.cryptography
@pytest.mark.parametrize("name, make, expected", MATERIALIZE_CASES, ids=[case[0] for case in MATERIALIZE_CASES])
def test_materialize_payload(quorvel, name, make, expected):
    text, password = make()
    assert outcome(lambda: quorvel.BlackBoxRuntime.materialize_payload(text, password)) == expected


@pytest.mark.cryptography
def test_a_payload_sealed_by_the_module_materialises(quorvel):
    text = json.dumps(quorvel.encrypt_subgraph_json(DOCUMENT_TEXT, "密码"))
    assert quorvel.BlackBoxRuntime.materialize_payload(text, "密码") == DOCUMENT


class TestCallTimeLookups:
    @pytest.mark.cryptography
    def test_json_is_the_module_attribute(self, quorvel, monkeypatch):
        decoded = []

        def loads(text):
            decoded.append(text)
            return json.loads(text)

        monkeypatch.setattr(quorvel, "json", types.SimpleNamespace(loads=loads))
        assert quorvel.BlackBoxRuntime.materialize_payload(DOCUMENT_TEXT, "") == DOCUMENT
        # materialize_payload decodes, then parse_payload decodes the same text again
        assert len(decoded) == 2 and decoded[0] is DOCUMENT_TEXT and decoded[1] is DOCUMENT_TEXT
        decoded.clear()
        stored = sealed_text(DOCUMENT_TEXT)
        assert quorvel.BlackBoxRuntime.materialize_payload(stored, "pw") == DOCUMENT
        assert decoded == [stored, DOCUMENT_TEXT]

    def test_decrypt_subgraph_json_is_the_module_attribute(self, quorvel, monkeypatch):
        calls = []
        monkeypatch.setattr(
            quorvel,
            "decrypt_subgraph_json",
            lambda payload, password: calls.append((payload, password)) or '{"sub_prompt": 7}',
        )
        assert quorvel.BlackBoxRuntime.materialize_payload('{"encrypted": true, "x": 1}', "pw") == {"sub_prompt": 7}
        assert calls == [({"encrypted": True, "x": 1}, "pw")]

    def test_parse_payload_is_read_from_the_class(self, quorvel, monkeypatch):
        calls = []
        monkeypatch.setattr(
            quorvel.BlackBoxRuntime, "parse_payload", staticmethod(lambda text: calls.append(text) or {"parsed": text})
        )
        assert quorvel.BlackBoxRuntime.materialize_payload("[1]", "pw") == {"parsed": "[1]"}
        monkeypatch.setattr(quorvel, "decrypt_subgraph_json", lambda payload, password: "opened")
        assert quorvel.BlackBoxRuntime.materialize_payload('{"encrypted": true}', "pw") == {"parsed": "opened"}
        assert calls == ["[1]", "opened"]

    def test_black_box_runtime_is_the_module_attribute(self, quorvel, monkeypatch):
        class Other:
            @staticmethod
            def parse_payload(text):
                return {"other": text}

        materialize = quorvel.BlackBoxRuntime.materialize_payload
        monkeypatch.setattr(quorvel, "BlackBoxRuntime", Other)
        assert materialize("{}", "pw") == {"other": "{}"}
        monkeypatch.delattr(quorvel, "BlackBoxRuntime")
        with pytest.raises(NameError, match="name 'BlackBoxRuntime' is not defined"):
            materialize("{}", "pw")

    @pytest.mark.parametrize(
        "encrypted, opened",
        [(True, True), (1, False), ("true", False)],
    )
    def test_a_dict_subclass_is_asked_through_its_own_get(self, quorvel, monkeypatch, encrypted, opened):
        asked = []

        class Decoded(dict):
            def get(self, key, default=None):
                asked.append(key)
                return encrypted

        monkeypatch.setattr(quorvel, "json", types.SimpleNamespace(loads=lambda text: Decoded(sub_prompt=1)))
        monkeypatch.setattr(quorvel, "decrypt_subgraph_json", lambda payload, password: "opened")
        monkeypatch.setattr(quorvel.BlackBoxRuntime, "parse_payload", staticmethod(lambda text: {"text": text}))
        expected = "opened" if opened else "stored"
        assert quorvel.BlackBoxRuntime.materialize_payload("stored", "pw") == {"text": expected}
        assert asked == ["encrypted"]

    def test_something_with_get_that_is_no_dict_is_plain_text(self, quorvel, monkeypatch):
        class Mapping:
            def get(self, key, default=None):
                raise AssertionError("not a dict: its get is never asked")

        monkeypatch.setattr(quorvel, "json", types.SimpleNamespace(loads=lambda text: Mapping()))
        monkeypatch.setattr(quorvel.BlackBoxRuntime, "parse_payload", staticmethod(lambda text: {"text": text}))
        assert quorvel.BlackBoxRuntime.materialize_payload("stored", "pw") == {"text": "stored"}
