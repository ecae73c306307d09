"""The decryption routes, on payloads of both layouts made here by independent code."""

import base64
import copy
import json

import pytest
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from hypothesis import given
from hypothesis import strategies as st

from payloads import (
    PASSWORD_REQUIRED,
    WRONG_PASSWORD,
    b64,
    error_of,
    password_key,
    seal_layout3,
    seal_legacy,
    unb64,
    unwrap_data_key,
)
from strategies import CHARACTER, property_settings

pytestmark = pytest.mark.both

TEXT = '{"sub_prompt": {"1": {"class_type": "节点"}}}'
WRONG = (ValueError, WRONG_PASSWORD)
TAG_FAILURE = (InvalidTag, "")


def altered(text):
    """The same field with one byte changed: still valid Base64, no longer authentic."""
    raw = bytearray(unb64(text))
    raw[-1] ^= 0x01
    return b64(bytes(raw))


def outcome(action):
    try:
        return ("value", action())
    except Exception as error:  # noqa: BLE001 - compared with the expected outcome
        return (type(error), str(error))


def set_field(*path, value=None, change=None):
    def damage(payload):
        *sections, key = path
        target = payload
        for section in sections:
            target = target[section]
        target[key] = change(target[key]) if change else value

    return damage


def together(*damages):
    def damage(payload):
        for each in damages:
            each(payload)

    return damage


def drop(*path):
    def damage(payload):
        *sections, key = path
        target = payload
        for section in sections:
            target = target[section]
        del target[key]

    return damage


def reverse_key_order(payload):
    for section in [payload, payload["key_wrap"], payload["payload"]]:
        items = list(section.items())
        section.clear()
        section.update(reversed(items))


def subscript(value, key):
    return value[key]


def beyond_cap(iterations):
    return (ValueError, f"PBKDF2 迭代次数超出上限: {iterations}")


def pbkdf2_error(iterations):
    return error_of(
        lambda: PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=bytes(16), iterations=iterations).derive(b"pw")
    )


SHORT_NONCE = error_of(lambda: AESGCM(bytes(32)).decrypt(bytes(7), bytes(48), None))
NOT_UTF8 = error_of(lambda: b"\xff\xfe".decode("utf-8"))


def b64d_type_error(type_name):
    return (TypeError, f"_b64d() argument 'data' must be str, not {type_name}")


# id, extra arguments for the sealer, damage, password, expected (type, message)
LAYOUT3_FAULTS = [
    ("wrong password", {}, None, "other", WRONG),
    ("altered key-wrap ciphertext", {}, set_field("key_wrap", "ciphertext", change=altered), "pw", WRONG),
    ("altered key-wrap nonce", {}, set_field("key_wrap", "nonce", change=altered), "pw", WRONG),
    ("altered salt", {}, set_field("key_wrap", "salt", change=altered), "pw", WRONG),
    ("recorded count changed", {}, set_field("key_wrap", "iterations", value=11), "pw", WRONG),
    ("altered payload ciphertext", {}, set_field("payload", "ciphertext", change=altered), "pw", TAG_FAILURE),
    ("altered payload nonce", {}, set_field("payload", "nonce", change=altered), "pw", TAG_FAILURE),
    ("truncated payload ciphertext", {}, set_field("payload", "ciphertext", value=b64(b"short")), "pw", TAG_FAILURE),
    ("no key_wrap section", {}, drop("key_wrap"), "pw", (KeyError, "'salt'")),
    ("no payload section", {}, drop("payload"), "pw", (KeyError, "'nonce'")),
    ("no salt", {}, drop("key_wrap", "salt"), "pw", (KeyError, "'salt'")),
    ("no key-wrap nonce", {}, drop("key_wrap", "nonce"), "pw", (KeyError, "'nonce'")),
    ("no key-wrap ciphertext", {}, drop("key_wrap", "ciphertext"), "pw", (KeyError, "'ciphertext'")),
    ("no payload nonce", {}, drop("payload", "nonce"), "pw", (KeyError, "'nonce'")),
    ("no payload ciphertext", {}, drop("payload", "ciphertext"), "pw", (KeyError, "'ciphertext'")),
    ("key_wrap a list", {}, set_field("key_wrap", value=["salt"]), "pw", error_of(lambda: subscript(["salt"], "salt"))),
    ("key_wrap null", {}, set_field("key_wrap", value=None), "pw", error_of(lambda: subscript(None, "salt"))),
    ("payload a string", {}, set_field("payload", value="nonce"), "pw", error_of(lambda: subscript("nonce", "nonce"))),
    ("payload a number", {}, set_field("payload", value=5), "pw", error_of(lambda: subscript(5, "nonce"))),
    ("salt a number", {}, set_field("key_wrap", "salt", value=16), "pw", b64d_type_error("int")),
    ("payload ciphertext null", {}, set_field("payload", "ciphertext", value=None), "pw", b64d_type_error("NoneType")),
    ("salt as bytes", {}, set_field("key_wrap", "salt", change=unb64), "pw", b64d_type_error("bytes")),
    (
        "malformed salt",
        {},
        set_field("key_wrap", "salt", value="Zm9vY"),
        "pw",
        error_of(lambda: base64.b64decode(b"Zm9vY")),
    ),
    (
        "malformed payload nonce",
        {},
        set_field("payload", "nonce", value="Zm9vYg"),
        "pw",
        error_of(lambda: base64.b64decode(b"Zm9vYg")),
    ),
    ("short key-wrap nonce", {}, set_field("key_wrap", "nonce", value=b64(bytes(7))), "pw", SHORT_NONCE),
    ("short payload nonce", {}, set_field("payload", "nonce", value=b64(bytes(7))), "pw", SHORT_NONCE),
    ("wrapped key of 20 bytes", {"wrapped_key": bytes(20)}, None, "pw", error_of(lambda: AESGCM(bytes(20)))),
    ("plaintext not UTF-8", {"raw": b"\xff\xfe"}, None, "pw", NOT_UTF8),
    (
        "iterations not a number",
        {},
        set_field("key_wrap", "iterations", value="ten"),
        "pw",
        error_of(lambda: int("ten")),
    ),
    ("iterations null", {}, set_field("key_wrap", "iterations", value=None), "pw", error_of(lambda: int(None))),
    ("iterations a list", {}, set_field("key_wrap", "iterations", value=[10]), "pw", error_of(lambda: int([10]))),
    ("iterations 0", {}, set_field("key_wrap", "iterations", value=0), "pw", pbkdf2_error(0)),
    ("iterations 10**30", {}, set_field("key_wrap", "iterations", value=10**30), "pw", beyond_cap(10**30)),
    (
        "iterations one past the cap",
        {},
        set_field("key_wrap", "iterations", value=10_000_001),
        "pw",
        beyond_cap(10_000_001),
    ),
    (
        "iterations past the cap as text",
        {},
        set_field("key_wrap", "iterations", value=" 2_000_000_000 "),
        "pw",
        beyond_cap(2_000_000_000),
    ),
    # The cap is checked after the fields are decoded and the count converted.
    (
        "iterations past the cap, salt malformed",
        {},
        together(set_field("key_wrap", "iterations", value=10**9), set_field("key_wrap", "salt", value="Zm9vY")),
        "pw",
        error_of(lambda: base64.b64decode(b"Zm9vY")),
    ),
]

LEGACY_FAULTS = [
    ("wrong password", {}, None, "other", WRONG),
    ("altered ciphertext", {}, set_field("ciphertext", change=altered), "pw", WRONG),
    ("altered nonce", {}, set_field("nonce", change=altered), "pw", WRONG),
    ("altered salt", {}, set_field("salt", change=altered), "pw", WRONG),
    ("recorded count changed", {}, set_field("iterations", value=11), "pw", WRONG),
    ("no salt", {}, drop("salt"), "pw", (KeyError, "'salt'")),
    ("no nonce", {}, drop("nonce"), "pw", (KeyError, "'nonce'")),
    ("no ciphertext", {}, drop("ciphertext"), "pw", (KeyError, "'ciphertext'")),
    ("nonce a number", {}, set_field("nonce", value=12), "pw", b64d_type_error("int")),
    ("ciphertext a list", {}, set_field("ciphertext", value=[]), "pw", b64d_type_error("list")),
    (
        "malformed ciphertext",
        {},
        set_field("ciphertext", value="Zm9vYg"),
        "pw",
        error_of(lambda: base64.b64decode(b"Zm9vYg")),
    ),
    ("short nonce", {}, set_field("nonce", value=b64(bytes(7))), "pw", SHORT_NONCE),
    ("plaintext not UTF-8", {"raw": b"\xff\xfe"}, None, "pw", NOT_UTF8),
    ("iterations not a number", {}, set_field("iterations", value="1e3"), "pw", error_of(lambda: int("1e3"))),
    ("iterations a dict", {}, set_field("iterations", value={}), "pw", error_of(lambda: int({}))),
    ("iterations 0", {}, set_field("iterations", value=0), "pw", pbkdf2_error(0)),
    ("iterations past the cap as a float", {}, set_field("iterations", value=2.2e9), "pw", beyond_cap(2_200_000_000)),
    ("iterations 2**64", {}, set_field("iterations", value=2**64), "pw", beyond_cap(2**64)),
]


def check_wrong_password_chain(error):
    assert isinstance(error.__cause__, InvalidTag)
    assert error.__context__ is error.__cause__
    assert error.__suppress_context__ is True


def fault_cases(seal, routes, faults):
    """Each fault of a layout, on each route that opens that layout."""
    return [pytest.param(seal, route, *fault, id=f"{route}-{fault[0]}") for route in routes for fault in faults]


FAULT_CASES = fault_cases(
    seal_layout3, ["decrypt_subgraph_json", "decrypt_subgraph_json_with_password"], LAYOUT3_FAULTS
) + fault_cases(seal_legacy, ["decrypt_subgraph_json", "decrypt_subgraph_json_legacy"], LEGACY_FAULTS)


@pytest.mark.cryptography
@pytest.mark.parametrize("seal, route, name, seal_arguments, damage, password, expected", FAULT_CASES)
def test_faults(quorvel, seal, route, name, seal_arguments, damage, password, expected):
    payload = seal("text", "pw", 10, **seal_arguments).payload
    if damage:
        damage(payload)
    with pytest.raises(Exception) as raised:
        getattr(quorvel, route)(payload, password)
    assert (type(raised.value), str(raised.value)) == expected
    if expected == WRONG:
        check_wrong_password_chain(raised.value)


class TestOpening:
    @pytest.mark.cryptography
    @pytest.mark.parametrize(
        "text, password",
        [(TEXT, "pw"), ("x", "密码"), ("   ", "p w"), ("子图\u3000✓\n" * 300, "pw" * 50)],
        ids=["subgraph text", "one character", "spaces", "long non-ASCII"],
    )
    def test_both_layouts_open_to_the_exact_text(self, quorvel, text, password):
        layout3 = seal_layout3(text, password, 10)
        legacy = seal_legacy(text, password, 10)
        for payload in (layout3.payload, json.loads(json.dumps(layout3.payload))):
            assert quorvel.decrypt_subgraph_json(payload, password) == text
            assert quorvel.decrypt_subgraph_json_with_password(payload, password) == text
        for payload in (legacy.payload, json.loads(json.dumps(legacy.payload))):
            assert quorvel.decrypt_subgraph_json(payload, password) == text
            assert quorvel.decrypt_subgraph_json_legacy(payload, password) == text

    @pytest.mark.cryptography
    @pytest.mark.parametrize(
        "name, built_with, damage",
        [
            ("digits text", 10, set_field("key_wrap", "iterations", value="10")),
            ("digits with white space", 10, set_field("key_wrap", "iterations", value=" 10 ")),
            ("float", 10, set_field("key_wrap", "iterations", value=10.0)),
            ("float truncated", 10, set_field("key_wrap", "iterations", value=10.9)),
            ("true is 1", 1, set_field("key_wrap", "iterations", value=True)),
            (
                "unknown keys and descriptions",
                10,
                lambda p: p.update(cipher="?", extra=1, key_wrap={**p["key_wrap"], "method": "?", "more": []}),
            ),
            ("encrypted false", 10, set_field("encrypted", value=False)),
            ("keys in another order", 10, reverse_key_order),
        ],
    )
    def test_layout3_variants_that_open(self, quorvel, name, built_with, damage):
        payload = seal_layout3(TEXT, "pw", built_with).payload
        damage(payload)
        assert quorvel.decrypt_subgraph_json(payload, "pw") == TEXT

    @pytest.mark.cryptography
    @pytest.mark.parametrize("salt_length", [0, 8, 32])
    def test_legacy_salt_is_used_as_found(self, quorvel, salt_length):
        payload = seal_legacy(TEXT, "pw", 10, salt_length=salt_length).payload
        payload["iterations"] = "10"
        assert quorvel.decrypt_subgraph_json(payload, "pw") == TEXT

    @pytest.mark.cryptography
    @pytest.mark.parametrize("layout", ["layout 3", "earlier layout"])
    def test_absent_count_is_the_module_constant_at_the_call(self, quorvel, monkeypatch, layout):
        if layout == "layout 3":
            payload = seal_layout3(TEXT, "pw", 10).payload
            del payload["key_wrap"]["iterations"]
        else:
            payload = seal_legacy(TEXT, "pw", 10).payload
            del payload["iterations"]
        monkeypatch.setattr(quorvel, "PBKDF2_ITERATIONS", 10)
        assert quorvel.decrypt_subgraph_json(payload, "pw") == TEXT
        monkeypatch.setattr(quorvel, "PBKDF2_ITERATIONS", 11)
        with pytest.raises(ValueError, match=WRONG_PASSWORD):
            quorvel.decrypt_subgraph_json(payload, "pw")

    @pytest.mark.cryptography
    def test_absent_count_defaults_to_200000(self, quorvel):
        payload = seal_layout3(TEXT, "pw", 200000).payload
        del payload["key_wrap"]["iterations"]
        assert quorvel.decrypt_subgraph_json(payload, "pw") == TEXT

    @pytest.mark.cryptography
    def test_payload_sealed_by_the_module_opens(self, quorvel):
        sealed = quorvel.encrypt_subgraph_json(TEXT, "密码")
        assert quorvel.decrypt_subgraph_json(json.loads(json.dumps(sealed)), "密码") == TEXT


class TestVersion:
    """A payload that is both layouts at once, each opening to its own text, shows the route."""

    @pytest.fixture
    def dual(self):
        layout3 = seal_layout3("layout 3", "pw", 10).payload
        payload = seal_legacy("earlier layout", "pw", 10).payload
        payload.update(key_wrap=layout3["key_wrap"], payload=layout3["payload"])
        return payload

    @pytest.mark.cryptography
    @pytest.mark.parametrize(
        "version, route",
        [
            (3, "layout 3"),
            ("3", "layout 3"),
            (" 3\n", "layout 3"),
            (3.5, "layout 3"),
            (10, "layout 3"),
            ("1_0", "layout 3"),
            (10**30, "layout 3"),
            (2, "earlier layout"),
            (2.9, "earlier layout"),
            (0, "earlier layout"),
            (-1, "earlier layout"),
            (-(10**30), "earlier layout"),
            (False, "earlier layout"),
            (True, "earlier layout"),
            ("-5", "earlier layout"),
            (None, None),
            ("3.0", None),
            ("three", None),
            ([3], None),
        ],
    )
    def test_version_selects_the_route(self, quorvel, dual, version, route):
        dual["version"] = version
        if route is None:
            assert outcome(lambda: quorvel.decrypt_subgraph_json(dual, "pw")) == error_of(lambda: int(version))
        else:
            assert quorvel.decrypt_subgraph_json(dual, "pw") == route

    @pytest.mark.cryptography
    def test_absent_version_is_the_earlier_layout(self, quorvel, dual):
        dual.pop("version", None)
        assert quorvel.decrypt_subgraph_json(dual, "pw") == "earlier layout"

    @pytest.mark.cryptography
    def test_layout3_without_version_fails_on_the_missing_salt(self, quorvel):
        payload = seal_layout3(TEXT, "pw", 10).payload
        del payload["version"]
        with pytest.raises(KeyError) as raised:
            quorvel.decrypt_subgraph_json(payload, "pw")
        assert raised.value.args == ("salt",)

    def test_routes_are_looked_up_at_the_call(self, quorvel, monkeypatch):
        calls = []
        monkeypatch.setattr(
            quorvel,
            "decrypt_subgraph_json_with_password",
            lambda payload, password: calls.append(("3", payload, password)) or "three",
        )
        monkeypatch.setattr(
            quorvel,
            "decrypt_subgraph_json_legacy",
            lambda payload, password: calls.append(("2", payload, password)) or "two",
        )
        payload = {"version": 3}
        assert quorvel.decrypt_subgraph_json(payload, "pw") == "three"
        assert quorvel.decrypt_subgraph_json({}, "") == "two"
        assert calls == [("3", payload, "pw"), ("2", {}, "")]


class Untouchable:
    """A section that fails the test if anything reads it."""

    def __getitem__(self, key):
        raise AssertionError(f"read {key!r}")

    def get(self, *args):
        raise AssertionError("read with get")


class TestEmptyPassword:
    @pytest.mark.parametrize(
        "route", ["decrypt_subgraph_json", "decrypt_subgraph_json_with_password", "decrypt_subgraph_json_legacy"]
    )
    @pytest.mark.parametrize(
        "payload",
        [
            {},
            {
                "version": 3,
                "key_wrap": Untouchable(),
                "payload": Untouchable(),
                "salt": Untouchable(),
                "nonce": Untouchable(),
            },
        ],
        ids=["empty dict", "unreadable fields"],
    )
    def test_refused_before_the_payload_is_read(self, quorvel, route, payload):
        with pytest.raises(ValueError) as raised:
            getattr(quorvel, route)(payload, "")
        assert type(raised.value) is ValueError and str(raised.value) == PASSWORD_REQUIRED

    def test_the_dispatcher_reads_the_version_first(self, quorvel):
        with pytest.raises(ValueError, match="invalid literal for int"):
            quorvel.decrypt_subgraph_json({"version": "x"}, "")


class TestReading:
    @pytest.mark.cryptography
    def test_fields_are_decoded_through_the_module_b64d_in_order(self, quorvel, monkeypatch):
        seen = []
        real = quorvel._b64d
        monkeypatch.setattr(quorvel, "_b64d", lambda text: seen.append(text) or real(text))
        layout3 = seal_layout3(TEXT, "pw", 10)
        assert quorvel.decrypt_subgraph_json(layout3.payload, "pw") == TEXT
        key_wrap, section = layout3.payload["key_wrap"], layout3.payload["payload"]
        assert seen == [
            key_wrap["salt"],
            key_wrap["nonce"],
            key_wrap["ciphertext"],
            section["nonce"],
            section["ciphertext"],
        ]
        seen.clear()
        legacy = seal_legacy(TEXT, "pw", 10)
        assert quorvel.decrypt_subgraph_json(legacy.payload, "pw") == TEXT
        assert seen == [legacy.payload["salt"], legacy.payload["nonce"], legacy.payload["ciphertext"]]
        seen.clear()
        assert quorvel.decrypt_subgraph_json_legacy_by_data_key(legacy.payload, legacy.key) == TEXT
        assert seen == [legacy.payload["nonce"], legacy.payload["ciphertext"]]

    @pytest.mark.parametrize("layout", ["layout 3", "earlier layout"])
    def test_each_field_is_decoded_before_the_next_is_read(self, quorvel, layout):
        if layout == "layout 3":
            payload = {"version": 3, "key_wrap": {"salt": "Zm9vY"}}
        else:
            payload = {"salt": "Zm9vY"}
        assert outcome(lambda: quorvel.decrypt_subgraph_json(payload, "pw")) == error_of(
            lambda: base64.b64decode(b"Zm9vY")
        )

    @pytest.mark.cryptography
    @pytest.mark.parametrize(
        "recorded, received",
        [("10", 10), (10.9, 10), (True, 1), (10_000_000, 10_000_000), ("  7 ", 7)],
    )
    def test_the_count_reaches_derive_key_as_an_int_never_narrowed(self, quorvel, monkeypatch, recorded, received):
        class Stop(Exception):
            pass

        calls = []

        def derive(*args):
            calls.append(args)
            raise Stop

        monkeypatch.setattr(quorvel, "_derive_key", derive)
        for sealed, section in [(seal_layout3(TEXT, "pw", 10), "key_wrap"), (seal_legacy(TEXT, "pw", 10), None)]:
            (sealed.payload[section] if section else sealed.payload)["iterations"] = recorded
            with pytest.raises(Stop):
                quorvel.decrypt_subgraph_json(sealed.payload, "pw")
            password, salt, iterations = calls.pop()
            assert (password, salt) == ("pw", sealed.salt)
            assert type(iterations) is int and iterations == received

    @pytest.mark.cryptography
    def test_aesgcm_is_the_module_attribute_at_the_call(self, quorvel, monkeypatch):
        keys = []
        monkeypatch.setattr(quorvel, "AESGCM", lambda key: keys.append(key) or AESGCM(key))
        sealed = seal_layout3(TEXT, "pw", 10)
        assert quorvel.decrypt_subgraph_json(sealed.payload, "pw") == TEXT
        assert keys == [password_key("pw", sealed.salt, 10), sealed.key]


class TestWrongPasswordConversion:
    @pytest.mark.cryptography
    @pytest.mark.parametrize("layout", ["layout 3", "earlier layout"])
    def test_derivation_tag_failure_is_not_converted(self, quorvel, monkeypatch, layout):
        failure = InvalidTag()

        def derive(*args):
            raise failure

        monkeypatch.setattr(quorvel, "_derive_key", derive)
        sealed = seal_layout3(TEXT, "pw", 10) if layout == "layout 3" else seal_legacy(TEXT, "pw", 10)
        with pytest.raises(InvalidTag) as raised:
            quorvel.decrypt_subgraph_json(sealed.payload, "pw")
        assert raised.value is failure

    @pytest.mark.cryptography
    def test_payload_section_tag_failure_reaches_the_caller_unchanged(self, quorvel):
        payload = seal_layout3(TEXT, "pw", 10).payload
        payload["payload"]["ciphertext"] = altered(payload["payload"]["ciphertext"])
        with pytest.raises(InvalidTag) as raised:
            quorvel.decrypt_subgraph_json_with_password(payload, "pw")
        assert type(raised.value) is InvalidTag
        assert raised.value.__cause__ is None

    class Unrelated(Exception):
        pass

    @pytest.mark.cryptography
    @pytest.mark.parametrize("layout", ["layout 3", "earlier layout"])
    @pytest.mark.parametrize(
        "bound, expected",
        [
            ((Unrelated, Exception), WRONG),
            (Exception, WRONG),
            (Unrelated, TAG_FAILURE),
            ((Unrelated, KeyError), TAG_FAILURE),
            (5, (TypeError, "catching classes that do not inherit from BaseException is not allowed")),
            ((InvalidTag, 5), (TypeError, "catching classes that do not inherit from BaseException is not allowed")),
        ],
        ids=["tuple holding a base", "a base", "unrelated", "unrelated tuple", "not a class", "tuple with a number"],
    )
    def test_matched_through_the_module_bound_invalid_tag(self, quorvel, monkeypatch, layout, bound, expected):
        monkeypatch.setattr(quorvel, "InvalidTag", bound)
        sealed = seal_layout3(TEXT, "pw", 10) if layout == "layout 3" else seal_legacy(TEXT, "pw", 10)
        with pytest.raises(Exception) as raised:
            quorvel.decrypt_subgraph_json(sealed.payload, "other")
        assert (type(raised.value), str(raised.value)) == expected
        if expected == WRONG:
            check_wrong_password_chain(raised.value)
        elif expected[0] is TypeError:
            assert isinstance(raised.value.__context__, InvalidTag)

    @pytest.mark.cryptography
    def test_a_deleted_invalid_tag_matters_only_when_something_is_raised(self, quorvel, monkeypatch):
        monkeypatch.delattr(quorvel, "InvalidTag")
        sealed = seal_layout3(TEXT, "pw", 10)
        assert quorvel.decrypt_subgraph_json(sealed.payload, "pw") == TEXT
        with pytest.raises(NameError, match="name 'InvalidTag' is not defined") as raised:
            quorvel.decrypt_subgraph_json(sealed.payload, "other")
        assert isinstance(raised.value.__context__, InvalidTag)


class TestDataKeyRoutes:
    @pytest.mark.cryptography
    def test_agree_with_the_password_routes(self, quorvel):
        sealed = quorvel.encrypt_subgraph_json(TEXT, "pw")
        data_key = unwrap_data_key(sealed, "pw")
        assert quorvel._decrypt_payload_by_data_key(sealed, data_key) == TEXT
        assert quorvel.decrypt_subgraph_json_with_password(sealed, "pw") == TEXT
        legacy = seal_legacy(TEXT, "pw", 10).payload
        key = quorvel._derive_key("pw", unb64(legacy["salt"]), 10)
        assert quorvel.decrypt_subgraph_json_legacy_by_data_key(legacy, key) == TEXT
        assert quorvel.decrypt_subgraph_json_legacy(legacy, "pw") == TEXT

    @pytest.mark.cryptography
    def test_password_route_hands_its_data_key_to_the_module_function(self, quorvel, monkeypatch):
        calls = []
        real = quorvel._decrypt_payload_by_data_key
        monkeypatch.setattr(
            quorvel,
            "_decrypt_payload_by_data_key",
            lambda payload, data_key: calls.append((payload, data_key)) or real(payload, data_key),
        )
        sealed = seal_layout3(TEXT, "pw", 10)
        assert quorvel.decrypt_subgraph_json(sealed.payload, "pw") == TEXT
        assert len(calls) == 1 and calls[0][0] is sealed.payload and calls[0][1] == sealed.key

    @pytest.mark.cryptography
    def test_legacy_data_key_route_reads_neither_salt_nor_count(self, quorvel):
        legacy = seal_legacy(TEXT, "pw", 10)
        payload = {"nonce": legacy.payload["nonce"], "ciphertext": legacy.payload["ciphertext"]}
        assert quorvel.decrypt_subgraph_json_legacy_by_data_key(payload, legacy.key) == TEXT
        payload.update(salt=5, iterations="not a number")
        assert quorvel.decrypt_subgraph_json_legacy_by_data_key(payload, legacy.key) == TEXT

    @pytest.mark.cryptography
    @pytest.mark.parametrize("route", ["_decrypt_payload_by_data_key", "decrypt_subgraph_json_legacy_by_data_key"])
    @pytest.mark.parametrize(
        "name, key, damage, expected",
        [
            ("wrong key", bytes(32), None, TAG_FAILURE),
            ("key of another valid length", bytes(16), None, TAG_FAILURE),
            ("key of 20 bytes", bytes(20), None, error_of(lambda: AESGCM(bytes(20)))),
            ("altered ciphertext", None, "ciphertext", TAG_FAILURE),
            ("no nonce", None, "drop nonce", (KeyError, "'nonce'")),
            ("nonce a number", None, "number nonce", b64d_type_error("int")),
        ],
    )
    def test_faults(self, quorvel, route, name, key, damage, expected):
        if route == "_decrypt_payload_by_data_key":
            sealed = seal_layout3(TEXT, "pw", 10)
            payload, fields = sealed.payload, sealed.payload["payload"]
        else:
            sealed = seal_legacy(TEXT, "pw", 10)
            payload = fields = sealed.payload
        if damage == "ciphertext":
            fields["ciphertext"] = altered(fields["ciphertext"])
        elif damage == "drop nonce":
            del fields["nonce"]
        elif damage == "number nonce":
            fields["nonce"] = 12
        assert outcome(lambda: getattr(quorvel, route)(payload, sealed.key if key is None else key)) == expected

    @pytest.mark.parametrize("section", [None, [], "payload"], ids=["absent", "a list", "a string"])
    def test_payload_section_absent_or_of_the_wrong_kind(self, quorvel, section):
        payload = {} if section is None else {"payload": section}
        expected = (KeyError, "'nonce'") if section is None else error_of(lambda: subscript(section, "nonce"))
        assert outcome(lambda: quorvel._decrypt_payload_by_data_key(payload, bytes(32))) == expected

    @pytest.mark.cryptography
    def test_the_payload_is_not_changed(self, quorvel):
        sealed = seal_layout3(TEXT, "pw", 10)
        before = copy.deepcopy(sealed.payload)
        quorvel.decrypt_subgraph_json(sealed.payload, "pw")
        quorvel._decrypt_payload_by_data_key(sealed.payload, sealed.key)
        assert sealed.payload == before


# --- property: any text, sealed here in both layouts, opens to the exact text ----------------


@pytest.mark.cryptography
@property_settings(50)
@given(text=st.text(CHARACTER, max_size=300), password=st.text(CHARACTER, min_size=1, max_size=30))
def test_any_text_opens_by_every_route(quorvel, text, password):
    layout3 = seal_layout3(text, password, 10)
    legacy = seal_legacy(text, password, 10)
    stored3, stored_legacy = json.loads(json.dumps(layout3.payload)), json.loads(json.dumps(legacy.payload))
    assert quorvel._decrypt_payload_by_data_key(stored3, layout3.key) == text
    assert quorvel.decrypt_subgraph_json_with_password(stored3, password) == text
    assert quorvel.decrypt_subgraph_json_legacy_by_data_key(stored_legacy, legacy.key) == text
    assert quorvel.decrypt_subgraph_json(stored_legacy, password) == text
