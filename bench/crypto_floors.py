"""Sealing and opening made directly from Python: the same `cryptography`, `os.urandom`,
`base64` and UTF-8 calls, in the same order, that the module's functions must make."""

import base64
import os

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

ITERATIONS = 200000


def b64e(data):
    return base64.b64encode(data).decode("utf-8")


def b64d(text):
    return base64.b64decode(text.encode("utf-8"))


def derive_key(password, salt, iterations=ITERATIONS):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=iterations)
    return kdf.derive(password.encode("utf-8"))


def seal_with_key(plaintext, password):
    """A layout-3 payload of `plaintext`, and the data key it was sealed with."""
    data_key = os.urandom(32)
    payload_nonce = os.urandom(12)
    payload_ciphertext = AESGCM(data_key).encrypt(payload_nonce, plaintext.encode("utf-8"), None)
    wrap_salt = os.urandom(16)
    wrap_nonce = os.urandom(12)
    wrap_key = derive_key(password, wrap_salt)
    wrapped_data_key = AESGCM(wrap_key).encrypt(wrap_nonce, data_key, None)
    payload = {
        "version": 3,
        "encrypted": True,
        "cipher": "AES-256-GCM",
        "key_wrap": {
            "method": "PBKDF2-SHA256+AES-256-GCM",
            "iterations": ITERATIONS,
            "salt": b64e(wrap_salt),
            "nonce": b64e(wrap_nonce),
            "ciphertext": b64e(wrapped_data_key),
        },
        "payload": {"nonce": b64e(payload_nonce), "ciphertext": b64e(payload_ciphertext)},
    }
    return payload, data_key


def seal(plaintext, password):
    return seal_with_key(plaintext, password)[0]


def open_by_data_key(payload, data_key):
    section = payload.get("payload", {})
    nonce = b64d(section["nonce"])
    ciphertext = b64d(section["ciphertext"])
    return AESGCM(data_key).decrypt(nonce, ciphertext, None).decode("utf-8")


def open_with_password(payload, password):
    key_wrap = payload.get("key_wrap", {})
    salt = b64d(key_wrap["salt"])
    nonce = b64d(key_wrap["nonce"])
    wrapped_data_key = b64d(key_wrap["ciphertext"])
    key = derive_key(password, salt, int(key_wrap.get("iterations", ITERATIONS)))
    data_key = AESGCM(key).decrypt(nonce, wrapped_data_key, None)
    return open_by_data_key(payload, data_key)


def seal_earlier_layout(plaintext, password):
    """A payload of the earlier layout (which the module only reads), and its key."""
    salt = os.urandom(16)
    nonce = os.urandom(12)
    key = derive_key(password, salt)
    ciphertext = AESGCM(key).encrypt(nonce, plaintext.encode("utf-8"), None)
    payload = {
        "encrypted": True,
        "version": 2,
        "salt": b64e(salt),
        "nonce": b64e(nonce),
        "ciphertext": b64e(ciphertext),
        "iterations": ITERATIONS,
    }
    return payload, key


def open_earlier_layout_by_key(payload, key):
    nonce = b64d(payload["nonce"])
    ciphertext = b64d(payload["ciphertext"])
    return AESGCM(key).decrypt(nonce, ciphertext, None).decode("utf-8")


def open_earlier_layout(payload, password):
    salt = b64d(payload["salt"])
    nonce = b64d(payload["nonce"])
    ciphertext = b64d(payload["ciphertext"])
    key = derive_key(password, salt, int(payload.get("iterations", ITERATIONS)))
    return AESGCM(key).decrypt(nonce, ciphertext, None).decode("utf-8")
