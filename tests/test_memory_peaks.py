"""The peak memory of the two calls that hold a whole document or text several times over, as
tracemalloc sees it: materialize_payload of plain text against one json.loads of it (the first
decoded tree must be gone before parse_payload decodes the text again), and
encrypt_subgraph_json against the same calls made directly (the text's UTF-8 copy must be gone
before the ciphertext becomes Base64 text). The documents are a few megabytes, so that the
interpreter's own small allocations weigh nothing beside them."""

import base64
import json
import os
import tracemalloc

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from payloads import password_key

pytestmark = pytest.mark.both

ITERATIONS = 10  # the key derivation's cost is not the point; its memory is a few bytes


def traced_peak(action):
    """The peak of the blocks allocated while `action` runs, above those alive before it."""
    tracemalloc.start()
    try:
        before, _ = tracemalloc.get_traced_memory()
        result = action()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    del result
    return peak - before


def document_text(nodes=20000):
    sub_prompt = {
        str(i): {"class_type": "步骤", "inputs": {"x": [str(i - 1), 0], "text": f"node {i} " * 4, "seed": i}}
        for i in range(1, nodes + 1)
    }
    return json.dumps({"sub_prompt": sub_prompt, "exposed_outputs": [{"source": [str(nodes), 0]}]})


def test_materialize_payload_peaks_at_one_decoded_tree(quorvel):
    text = document_text()
    materialized = traced_peak(lambda: quorvel.BlackBoxRuntime.materialize_payload(text, ""))
    decoded = traced_peak(lambda: json.loads(text))
    assert materialized <= 1.10 * decoded, (materialized, decoded)


def b64(data):
    return base64.b64encode(data).decode("utf-8")


def seal_directly(plaintext, password):
    """The sealing calls in the module's order, each value dropped when Python drops it."""
    data_key, payload_nonce = os.urandom(32), os.urandom(12)
    ciphertext = AESGCM(data_key).encrypt(payload_nonce, plaintext.encode("utf-8"), None)
    salt, wrap_nonce = os.urandom(16), os.urandom(12)
    wrapped = AESGCM(password_key(password, salt, ITERATIONS)).encrypt(wrap_nonce, data_key, None)
    return {
        "version": 3,
        "encrypted": True,
        "cipher": "AES-256-GCM",
        "key_wrap": {
            "method": "PBKDF2-SHA256+AES-256-GCM",
            "iterations": ITERATIONS,
            "salt": b64(salt),
            "nonce": b64(wrap_nonce),
            "ciphertext": b64(wrapped),
        },
        "payload": {"nonce": b64(payload_nonce), "ciphertext": b64(ciphertext)},
    }


@pytest.mark.cryptography
def test_encrypt_subgraph_json_peaks_as_the_direct_calls(quorvel, monkeypatch):
    real = quorvel._derive_key
    monkeypatch.setattr(quorvel, "_derive_key", lambda password, salt: real(password, salt, ITERATIONS))
    text = "子图 " * 1_000_000  # 7 MB of UTF-8
    sealed = traced_peak(lambda: quorvel.encrypt_subgraph_json(text, "pw"))
    direct = traced_peak(lambda: seal_directly(text, "pw"))
    assert sealed <= 1.05 * direct, (sealed, direct)
