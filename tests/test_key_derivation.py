"""_derive_key: PBKDF2-HMAC-SHA256 with a 32-byte result, through the module's bound names."""

import hashlib
import os
import types

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

from conftest import run_python_ok
from payloads import error_of

pytestmark = pytest.mark.both

# RFC 7914, section 11: PBKDF2-HMAC-SHA256 with a 64-byte output; a 32-byte derivation is
# its first half.
RFC7914 = [
    (
        "passwd",
        b"salt",
        1,
        "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
        "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783",
    ),
    (
        "Password",
        b"NaCl",
        80000,
        "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
        "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d",
    ),
]


@pytest.mark.cryptography
@pytest.mark.parametrize("password, salt, iterations, output", RFC7914, ids=["c=1", "c=80000"])
def test_rfc7914_vectors(quorvel, password, salt, iterations, output):
    key = quorvel._derive_key(password, salt, iterations)
    assert type(key) is bytes
    assert key == bytes.fromhex(output)[:32]


@pytest.mark.cryptography
@pytest.mark.parametrize(
    "password, salt, iterations",
    [
        ("pw", b"salt", 1),
        ("", b"salt", 3),  # an empty password is not refused at this level
        ("密码 ✓", bytes(16), 1000),
        ("x" * 200, os.urandom(16), 7),  # longer than the hash's block
        ("pässwörd", b"", 5),
        ("pw", os.urandom(64), 2),
    ],
    # Named, not shown: a random salt would give each process its own test ids (pytest-xdist's
    # workers must collect the same).
    ids=["ascii", "empty password", "zero salt", "long password", "empty salt", "long salt"],
)
def test_matches_hashlib(quorvel, password, salt, iterations):
    expected = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, iterations, 32)
    assert quorvel._derive_key(password, salt, iterations) == expected
    assert quorvel._derive_key(password=password, salt=salt, iterations=iterations) == expected


@pytest.mark.cryptography
def test_default_is_200000_even_after_rebinding_the_constant(quorvel, monkeypatch):
    salt = os.urandom(16)
    expected = hashlib.pbkdf2_hmac("sha256", b"pw", salt, 200000, 32)
    monkeypatch.setattr(quorvel, "PBKDF2_ITERATIONS", 1)
    assert quorvel._derive_key.__defaults__ == (200000,)
    assert quorvel._derive_key("pw", salt) == expected


@pytest.mark.cryptography
def test_a_lone_surrogate_password_cannot_be_encoded(quorvel):
    with pytest.raises(UnicodeEncodeError):
        quorvel._derive_key("pw\udc80", b"salt", 1)


@pytest.mark.cryptography
@pytest.mark.parametrize("iterations", [0, 10**30])
def test_counts_the_cryptography_package_refuses_pass_through(quorvel, iterations):
    expected = error_of(
        lambda: PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=b"salt", iterations=iterations).derive(b"pw")
    )
    with pytest.raises(Exception) as raised:
        quorvel._derive_key("pw", b"salt", iterations)
    assert (type(raised.value), str(raised.value)) == expected


@pytest.mark.cryptography
def test_the_bound_names_are_used_at_each_call(quorvel, monkeypatch):
    """PBKDF2HMAC with keyword arguments in order, a fresh hashes.SHA256() for every call."""
    made = []
    algorithms = []

    def recording_kdf(*args, **kwargs):
        made.append((args, list(kwargs.items())))
        return PBKDF2HMAC(*args, **kwargs)

    def recording_sha256():
        algorithm = hashes.SHA256()
        algorithms.append(algorithm)
        return algorithm

    monkeypatch.setattr(quorvel, "PBKDF2HMAC", recording_kdf)
    monkeypatch.setattr(quorvel, "hashes", types.SimpleNamespace(SHA256=recording_sha256))
    salt = os.urandom(16)
    first = quorvel._derive_key("pw", salt, 10)
    second = quorvel._derive_key("pw", salt, 10)
    assert first == second == hashlib.pbkdf2_hmac("sha256", b"pw", salt, 10, 32)
    assert len(algorithms) == 2 and algorithms[0] is not algorithms[1]
    for (args, kwargs), algorithm in zip(made, algorithms):
        assert args == ()
        assert [name for name, _ in kwargs] == ["algorithm", "length", "salt", "iterations"]
        assert kwargs[0][1] is algorithm
        assert kwargs[1][1] == 32
        assert kwargs[2][1] is salt
        assert kwargs[3][1] == 10


@pytest.mark.cryptography
def test_derive_is_called_with_the_utf8_password(quorvel, monkeypatch):
    received = []

    class Kdf:
        def __init__(self, **kwargs):
            pass

        def derive(self, data):
            received.append(data)
            return b"k" * 32

    monkeypatch.setattr(quorvel, "PBKDF2HMAC", Kdf)
    assert quorvel._derive_key("子图", b"salt", 1) == b"k" * 32
    assert received == ["子图".encode()]


@pytest.mark.parametrize("iterations", [2**31, 2**32 + 1, 2**63, 2**64 - 1])
def test_counts_beyond_32_bits_are_refused_cleanly(quorvel, iterations):
    # Some cryptography releases refuse these with this OverflowError, others panic with a
    # BaseException that a host catching Exception would not catch.
    with pytest.raises(OverflowError) as raised:
        quorvel._derive_key("pw", b"salt", iterations)
    assert str(raised.value) == f"integer {iterations} does not fit '32-bit int'"


@pytest.mark.cryptography
def test_a_stored_payload_with_a_huge_count_is_refused_before_any_key_is_derived():
    out = run_python_ok(
        """
        import json, quorvel
        stored = json.dumps({"encrypted": True, "salt": "c2FsdA==", "nonce": "AAAAAAAAAAAAAAAA",
                             "ciphertext": "AAAAAAAAAAAAAAAAAAAAAA==", "iterations": 2**40})
        def derive(*args):
            raise AssertionError("no key may be derived")
        quorvel._derive_key = derive
        try:
            quorvel.BlackBoxRuntime.materialize_payload(stored, "pw")
        except Exception as error:
            print(type(error).__name__, error)
        """
    )
    assert out.strip() == f"ValueError PBKDF2 迭代次数超出上限: {2**40}"
