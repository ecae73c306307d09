"""encrypt_subgraph_json: the layout-3 payload, its randomness and the names it uses, opened
by a decryptor written here with the cryptography package; and, as a property, any text
sealed then opened again through the data-key route."""

import json
import os
import types

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from hypothesis import given
from hypothesis import strategies as st

from payloads import open_layout3, password_key, unb64, unwrap_data_key
from strategies import CHARACTER, property_settings

pytestmark = pytest.mark.both

TOP_KEYS = ["version", "encrypted", "cipher", "key_wrap", "payload"]
KEY_WRAP_KEYS = ["method", "iterations", "salt", "nonce", "ciphertext"]
PAYLOAD_KEYS = ["nonce", "ciphertext"]


@pytest.fixture
def fast_kdf(quorvel, monkeypatch):
    """_derive_key at 10 iterations where the count is not the point; returns that count."""
    real = quorvel._derive_key
    monkeypatch.setattr(quorvel, "_derive_key", lambda password, salt: real(password, salt, 10))
    return 10


def open_with(payload, password, iterations):
    payload = json.loads(json.dumps(payload))
    payload["key_wrap"]["iterations"] = iterations
    return open_layout3(payload, password)


class RecordingUrandom:
    """Distinct, recognisable bytes for every draw, and the sizes asked for."""

    def __init__(self):
        self.draws = []

    def __call__(self, size):
        value = bytes([len(self.draws) + 1]) * size
        self.draws.append(value)
        return value


@pytest.mark.cryptography
@pytest.mark.parametrize(
    "plaintext, password",
    [
        ('{"sub_prompt": {}}', "pw"),
        ("a", "密码 ✓"),
        ("   ", "pw"),  # white space is sealed; only the empty text is refused
        ("子图\u3000\n" * 50, "p" * 100),
    ],
    ids=["subgraph text", "one character", "spaces only", "long non-ASCII"],
)
def test_layout_and_every_field(quorvel, plaintext, password):
    sealed = quorvel.encrypt_subgraph_json(plaintext, password)
    assert list(sealed) == TOP_KEYS
    assert list(sealed["key_wrap"]) == KEY_WRAP_KEYS
    assert list(sealed["payload"]) == PAYLOAD_KEYS
    assert type(sealed["version"]) is int and sealed["version"] == 3
    assert sealed["encrypted"] is True
    assert sealed["cipher"] == "AES-256-GCM"
    assert sealed["key_wrap"]["method"] == "PBKDF2-SHA256+AES-256-GCM"
    assert type(sealed["key_wrap"]["iterations"]) is int and sealed["key_wrap"]["iterations"] == 200000
    lengths = {
        ("key_wrap", "salt"): 16,
        ("key_wrap", "nonce"): 12,
        ("key_wrap", "ciphertext"): 48,
        ("payload", "nonce"): 12,
        ("payload", "ciphertext"): len(plaintext.encode("utf-8")) + 16,
    }
    for (section, field), length in lengths.items():
        text = sealed[section][field]
        assert type(text) is str
        assert len(unb64(text)) == length, (section, field)
        assert len(text) == 4 * -(-length // 3)
    # Opened by a decryptor of our own, after the round trip through JSON text.
    assert open_layout3(json.loads(json.dumps(sealed)), password) == plaintext
    assert json.dumps(sealed).startswith('{"version": 3, "encrypted": true, "cipher": "AES-256-GCM", "key_wrap": ')


@pytest.mark.cryptography
def test_one_character_text_gives_17_bytes(quorvel, fast_kdf):
    sealed = quorvel.encrypt_subgraph_json("x", "pw")
    assert len(unb64(sealed["payload"]["ciphertext"])) == 17
    assert open_with(sealed, "pw", fast_kdf) == "x"


@pytest.mark.cryptography
def test_every_call_draws_fresh_values(quorvel):
    first = quorvel.encrypt_subgraph_json("same text", "pw")
    second = quorvel.encrypt_subgraph_json("same text", "pw")
    for section, field in [
        ("key_wrap", "salt"),
        ("key_wrap", "nonce"),
        ("key_wrap", "ciphertext"),
        ("payload", "nonce"),
        ("payload", "ciphertext"),
    ]:
        assert first[section][field] != second[section][field], (section, field)
    assert unwrap_data_key(first, "pw") != unwrap_data_key(second, "pw")
    assert open_layout3(first, "pw") == open_layout3(second, "pw") == "same text"


@pytest.mark.cryptography
@pytest.mark.parametrize("replace", ["module global os", "os.urandom"])
def test_randomness_is_drawn_32_12_16_12_and_used_where_it_belongs(quorvel, monkeypatch, fast_kdf, replace):
    urandom = RecordingUrandom()
    if replace == "module global os":
        monkeypatch.setattr(quorvel, "os", types.SimpleNamespace(urandom=urandom))
    else:
        monkeypatch.setattr(os, "urandom", urandom)
    sealed = quorvel.encrypt_subgraph_json("text", "pw")
    assert [len(draw) for draw in urandom.draws] == [32, 12, 16, 12]
    data_key, payload_nonce, wrap_salt, wrap_nonce = urandom.draws
    assert unb64(sealed["payload"]["nonce"]) == payload_nonce
    assert unb64(sealed["key_wrap"]["salt"]) == wrap_salt
    assert unb64(sealed["key_wrap"]["nonce"]) == wrap_nonce
    monkeypatch.undo()
    unwrapped = AESGCM(quorvel._derive_key("pw", wrap_salt, fast_kdf)).decrypt(
        wrap_nonce, unb64(sealed["key_wrap"]["ciphertext"]), None
    )
    assert unwrapped == data_key
    assert AESGCM(data_key).decrypt(payload_nonce, unb64(sealed["payload"]["ciphertext"]), None) == b"text"


@pytest.mark.cryptography
def test_module_attributes_are_used_at_each_call(quorvel, monkeypatch):
    """_derive_key, _b64e and AESGCM as the module holds them when the call runs."""
    derive_calls, encoded, ciphers = [], [], []
    real_derive, real_b64e = quorvel._derive_key, quorvel._b64e

    def derive(*args, **kwargs):
        derive_calls.append((args, kwargs))
        return real_derive(*args, 10)

    def b64e(data):
        encoded.append(data)
        return real_b64e(data)

    def cipher(key):
        ciphers.append(key)
        return AESGCM(key)

    monkeypatch.setattr(quorvel, "_derive_key", derive)
    monkeypatch.setattr(quorvel, "_b64e", b64e)
    monkeypatch.setattr(quorvel, "AESGCM", cipher)
    sealed = quorvel.encrypt_subgraph_json("text", "pw")

    # One derivation, with the default count left to _derive_key.
    assert len(derive_calls) == 1
    (password, salt), kwargs = derive_calls[0]
    assert password == "pw" and kwargs == {} and len(salt) == 16
    # The payload section's key first, then the wrapping key.
    wrap_key = real_derive("pw", salt, 10)
    assert len(ciphers) == 2 and len(ciphers[0]) == 32 and ciphers[1] == wrap_key
    # _b64e for every byte field, in the order the dict lists them.
    fields = [
        sealed["key_wrap"]["salt"],
        sealed["key_wrap"]["nonce"],
        sealed["key_wrap"]["ciphertext"],
        sealed["payload"]["nonce"],
        sealed["payload"]["ciphertext"],
    ]
    assert [real_b64e(data) for data in encoded] == fields
    assert encoded[0] == salt


@pytest.mark.cryptography
def test_rebinding_the_constant_still_gives_a_payload_that_opens(quorvel, monkeypatch):
    """The payload records the count its key was really derived with: _derive_key's default."""
    monkeypatch.setattr(quorvel, "PBKDF2_ITERATIONS", 1000)
    sealed = quorvel.encrypt_subgraph_json("text", "pw")
    assert sealed["key_wrap"]["iterations"] == 200000
    assert open_layout3(sealed, "pw") == "text"
    monkeypatch.undo()
    assert quorvel.decrypt_subgraph_json(sealed, "pw") == "text"


@pytest.mark.cryptography
def test_sealed_payload_opens_through_the_module(quorvel):
    sealed = quorvel.encrypt_subgraph_json("子图 text", "密码")
    assert quorvel.decrypt_subgraph_json(json.loads(json.dumps(sealed)), "密码") == "子图 text"


class TestRefusals:
    @pytest.mark.parametrize(
        "plaintext, password, message",
        [
            ("", "", "明文子图为空"),
            ("", "pw", "明文子图为空"),
            ("text", "", "密码不能为空"),
        ],
    )
    def test_empty_arguments_before_any_randomness(self, quorvel, monkeypatch, plaintext, password, message):
        urandom = RecordingUrandom()
        monkeypatch.setattr(quorvel, "os", types.SimpleNamespace(urandom=urandom))
        with pytest.raises(ValueError) as raised:
            quorvel.encrypt_subgraph_json(plaintext, password)
        assert type(raised.value) is ValueError and str(raised.value) == message
        assert urandom.draws == []

    @pytest.mark.cryptography
    @pytest.mark.parametrize("plaintext, password", [("text\ud800", "pw"), ("text", "pw\udfff")])
    def test_a_lone_surrogate_cannot_be_encoded(self, quorvel, fast_kdf, plaintext, password):
        with pytest.raises(UnicodeEncodeError):
            quorvel.encrypt_subgraph_json(plaintext, password)

    def test_a_failing_random_source_passes_through(self, quorvel, monkeypatch):
        failure = OSError("no entropy")

        def urandom(size):
            raise failure

        monkeypatch.setattr(quorvel.os, "urandom", urandom)
        with pytest.raises(OSError) as raised:
            quorvel.encrypt_subgraph_json("text", "pw")
        assert raised.value is failure

    def test_a_deleted_os_is_a_name_error(self, quorvel, monkeypatch):
        monkeypatch.delattr(quorvel, "os")
        with pytest.raises(NameError, match="name 'os' is not defined"):
            quorvel.encrypt_subgraph_json("text", "pw")


# --- property: any text, sealed, opens with its data key -----------------------------------

# A derivation at the default count of 200000 costs about as much as a hundred examples here,
# so the module's _derive_key (which encrypt_subgraph_json looks up at each call) is swapped
# for one at this count, and the data key is unwrapped with a PBKDF2 of this test's own at the
# same count. What the count recorded in the payload is, and that it is used, is tested above
# and in test_opening.py.
PROPERTY_ITERATIONS = 10


@pytest.mark.cryptography
@property_settings(40)
@given(plaintext=st.text(CHARACTER, min_size=1, max_size=300), password=st.text(CHARACTER, min_size=1, max_size=30))
def test_any_sealed_text_opens_with_its_data_key(quorvel, plaintext, password):
    real_derive = quorvel._derive_key
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(quorvel, "_derive_key", lambda password, salt: real_derive(password, salt, PROPERTY_ITERATIONS))
        sealed = quorvel.encrypt_subgraph_json(plaintext, password)
    stored = json.loads(json.dumps(sealed))
    key_wrap = stored["key_wrap"]
    wrapping_key = password_key(password, unb64(key_wrap["salt"]), PROPERTY_ITERATIONS)
    data_key = AESGCM(wrapping_key).decrypt(unb64(key_wrap["nonce"]), unb64(key_wrap["ciphertext"]), None)
    assert len(data_key) == 32
    assert len(unb64(stored["payload"]["ciphertext"])) == len(plaintext.encode("utf-8")) + 16
    assert quorvel._decrypt_payload_by_data_key(stored, data_key) == plaintext
