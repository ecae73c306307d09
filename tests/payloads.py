"""Sealed payloads made and opened without the module: the cryptography package and the
standard library only, written from the payload format, so that the module is checked
against an implementation of its own."""

import base64
import os
from dataclasses import dataclass

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

WRONG_PASSWORD = "Password 不正确或密文已损坏"
PASSWORD_REQUIRED = "当前黑盒为加密状态，请输入 Password"


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    """Strict decoding: the module must write canonical, padded standard Base64."""
    return base64.b64decode(text, validate=True)


def password_key(password, salt, iterations):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=iterations)
    return kdf.derive(password.encode("utf-8"))


@dataclass
class Sealed:
    payload: dict
    key: bytes  # layout 3: the data key; earlier layout: the password key
    salt: bytes
    iterations: int


def seal_layout3(plaintext, password, iterations=1000, *, raw=None, data_key=None, wrapped_key=None):
    """A layout-3 payload of `plaintext` (or of the bytes `raw`); `wrapped_key` replaces the
    data key inside the key-wrap section (to wrap something that is not a valid key)."""
    data_key = os.urandom(32) if data_key is None else data_key
    raw = plaintext.encode("utf-8") if raw is None else raw
    payload_nonce, salt, wrap_nonce = os.urandom(12), os.urandom(16), os.urandom(12)
    ciphertext = AESGCM(data_key).encrypt(payload_nonce, raw, None)
    wrapped = AESGCM(password_key(password, salt, iterations)).encrypt(
        wrap_nonce, data_key if wrapped_key is None else wrapped_key, None
    )
    payload = {
        "version": 3,
        "encrypted": True,
        "cipher": "AES-256-GCM",
        "key_wrap": {
            "method": "PBKDF2-SHA256+AES-256-GCM",
            "iterations": iterations,
            "salt": b64(salt),
            "nonce": b64(wrap_nonce),
            "ciphertext": b64(wrapped),
        },
        "payload": {"nonce": b64(payload_nonce), "ciphertext": b64(ciphertext)},
    }
    return Sealed(payload, data_key, salt, iterations)


def seal_legacy(plaintext, password, iterations=1000, *, raw=None, salt_length=16):
    """An earlier-layout payload: the password key encrypts the text directly."""
    raw = plaintext.encode("utf-8") if raw is None else raw
    salt, nonce = os.urandom(salt_length), os.urandom(12)
    key = password_key(password, salt, iterations)
    payload = {
        "encrypted": True,
        "salt": b64(salt),
        "nonce": b64(nonce),
        "ciphertext": b64(AESGCM(key).encrypt(nonce, raw, None)),
        "iterations": iterations,
    }
    return Sealed(payload, key, salt, iterations)


def unwrap_data_key(payload, password):
    key_wrap = payload["key_wrap"]
    key = password_key(password, unb64(key_wrap["salt"]), key_wrap["iterations"])
    return AESGCM(key).decrypt(unb64(key_wrap["nonce"]), unb64(key_wrap["ciphertext"]), None)


def open_layout3(payload, password):
    """Opens a layout-3 payload with the count it records."""
    section = payload["payload"]
    data_key = unwrap_data_key(payload, password)
    return AESGCM(data_key).decrypt(unb64(section["nonce"]), unb64(section["ciphertext"]), None).decode("utf-8")


def error_of(action):
    """(type, str) of what `action` raises: the reference outcome for errors that pass through."""
    try:
        action()
    except Exception as error:  # noqa: BLE001 - any error is the reference
        return type(error), str(error)
    raise AssertionError("the reference action raised nothing")
