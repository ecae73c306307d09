"""_b64e, _b64d and _b64u_d against the standard library's own functions: known vectors and
edge cases, then the same comparison as properties over arbitrary bytes and text."""

import base64
import binascii
import os
import string

import pytest
from hypothesis import given
from hypothesis import strategies as st

from strategies import CHARACTER, SURROGATE, property_settings

pytestmark = pytest.mark.both

# RFC 4648, section 10.
RFC4648 = [
    (b"", ""),
    (b"f", "Zg=="),
    (b"fo", "Zm8="),
    (b"foo", "Zm9v"),
    (b"foob", "Zm9vYg=="),
    (b"fooba", "Zm9vYmE="),
    (b"foobar", "Zm9vYmFy"),
]

INCORRECT_PADDING = "Incorrect padding"
ONE_MORE = "cannot be 1 more than a multiple of 4"


def outcome(action, *args):
    try:
        return ("value", action(*args))
    except Exception as error:  # noqa: BLE001 - compared with the reference outcome
        return (type(error), str(error))


def reference_b64d(text):
    return base64.b64decode(text.encode("utf-8"))


def reference_b64u_d(text):
    return base64.urlsafe_b64decode((text + "=" * (-len(text) % 4)).encode("utf-8"))


@pytest.mark.parametrize("data, text", RFC4648)
def test_rfc4648_vectors(quorvel, data, text):
    assert quorvel._b64e(data) == text
    assert type(quorvel._b64e(data)) is str
    assert quorvel._b64d(text) == data
    assert quorvel._b64u_d(text.rstrip("=")) == data
    assert quorvel._b64u_d(text) == data


@pytest.mark.parametrize(
    "size, length, padding", [(12, 16, ""), (16, 24, "=="), (17, 24, "="), (32, 44, "="), (48, 64, "")]
)
def test_encoded_lengths_and_padding(quorvel, size, length, padding):
    data = os.urandom(size)
    text = quorvel._b64e(data)
    assert text == base64.b64encode(data).decode("ascii")
    assert len(text) == length
    assert text.endswith(padding) and not text[: len(text) - len(padding)].endswith("=")


def test_standard_alphabet_and_no_line_breaks(quorvel):
    assert quorvel._b64e(b"\xfb\xff\xbf") == "+/+/"
    long = bytes(range(256)) * 4
    text = quorvel._b64e(long)
    assert "\n" not in text
    assert text == base64.b64encode(long).decode("ascii")


@pytest.mark.parametrize("size", [0, 1, 2, 3, 31, 32, 33, 100])
def test_round_trips(quorvel, size):
    data = os.urandom(size)
    text = quorvel._b64e(data)
    assert quorvel._b64d(text) == data
    assert quorvel._b64d("\n".join(text[i : i + 5] for i in range(0, len(text), 5))) == data
    unpadded = base64.urlsafe_b64encode(data).decode("ascii").rstrip("=")
    assert quorvel._b64u_d(unpadded) == data


# text, what _b64d gives, what _b64u_d gives: bytes, or (exception type, part of its message).
DECODING = [
    # line breaks, spaces and other non-alphabet characters are skipped
    ("Zm9v\nYmFy", b"foobar", b"foobar"),
    ("Zm9v\r\nYmFy\n", b"foobar", b"foobar"),
    ("Zm 9v YmFy", b"foobar", b"foobar"),
    ("\tZm9vYg==\n", b"foob", b"foob"),
    # non-ASCII text is encoded as UTF-8 first, and its bytes are skipped
    ("Zm9v\u00e9", b"foo", b"foo"),
    ("Zm\u5b50\u56fe9v", b"foo", b"foo"),
    # the URL-safe padding counts characters, not UTF-8 bytes: 4 characters, nothing appended
    # (counting the 5 bytes would append "===" and decode b"ab")
    ("\u00e9YWI", (binascii.Error, INCORRECT_PADDING), (binascii.Error, INCORRECT_PADDING)),
    # decoding stops at the padding that completes a group
    ("Zm9vYg==Zm9v", b"foob", b"foob"),
    ("=", b"", b""),
    # missing padding: an error for _b64d, restored by _b64u_d
    ("Zg", (binascii.Error, INCORRECT_PADDING), b"f"),
    ("Zm8", (binascii.Error, INCORRECT_PADDING), b"fo"),
    ("Zm9vYg", (binascii.Error, INCORRECT_PADDING), b"foob"),
    ("Zm9vYg=", (binascii.Error, INCORRECT_PADDING), b"foob"),
    # a length one more than a multiple of 4
    ("Z", (binascii.Error, ONE_MORE), (binascii.Error, ONE_MORE)),
    ("Zm9vY", (binascii.Error, ONE_MORE), (binascii.Error, ONE_MORE)),
    ("Zm9vYmFyY", (binascii.Error, ONE_MORE), (binascii.Error, ONE_MORE)),
    ("Zm9vY===", (binascii.Error, ONE_MORE), (binascii.Error, ONE_MORE)),
    # the two alphabets: "-" and "_" are skipped by _b64d, read as "+" and "/" by _b64u_d
    ("+/+/", b"\xfb\xff\xbf", b"\xfb\xff\xbf"),
    ("-_-_", b"", b"\xfb\xff\xbf"),
    ("-_8", (binascii.Error, ONE_MORE), b"\xfb\xff"),
    ("A-_B", (binascii.Error, INCORRECT_PADDING), b"\x03\xef\xc1"),
]


@pytest.mark.parametrize("text, expected_b64d, expected_b64u_d", DECODING)
def test_decoding_matches_the_standard_library(quorvel, text, expected_b64d, expected_b64u_d):
    for function, reference, expected in [
        (quorvel._b64d, reference_b64d, expected_b64d),
        (quorvel._b64u_d, reference_b64u_d, expected_b64u_d),
    ]:
        got = outcome(function, text)
        assert got == outcome(reference, text)
        if isinstance(expected, bytes):
            assert got == ("value", expected)
        else:
            error_type, fragment = expected
            assert got[0] is error_type and fragment in got[1]


def test_binascii_error_is_a_value_error(quorvel):
    with pytest.raises(ValueError):
        quorvel._b64d("Zm9vYg")


def test_url_safe_text_of_16_bytes_without_padding(quorvel):
    data = bytes(range(250, 256)) + os.urandom(10)
    text = base64.urlsafe_b64encode(data).decode("ascii").rstrip("=")
    assert len(text) == 22
    assert quorvel._b64u_d(text) == data


@pytest.mark.parametrize("function", ["_b64d", "_b64u_d"])
def test_a_lone_surrogate_cannot_be_encoded(quorvel, function):
    with pytest.raises(UnicodeEncodeError):
        getattr(quorvel, function)("Zm9v\ud800")


# --- properties over arbitrary bytes and text ----------------------------------------------

# Cheap calls: the examples' own generation costs more than the calls.
PROPERTY = property_settings(100)

STANDARD_ALPHABET = string.ascii_uppercase + string.ascii_lowercase + string.digits + "+/"

# Text a decoder may meet: mostly the two alphabets, padding and white space, now and then any
# other character; half of the time with a lone surrogate somewhere, which UTF-8 refuses.
DECODER_TEXT = st.text(st.one_of(st.sampled_from(STANDARD_ALPHABET + "-_=\n\r\t "), CHARACTER), max_size=24)
ANY_TEXT = st.one_of(
    DECODER_TEXT,
    st.builds(lambda before, surrogate, after: before + surrogate + after, DECODER_TEXT, SURROGATE, DECODER_TEXT),
)

# Characters that the non-validating decoder skips: neither of the standard alphabet nor "="
# (non-ASCII characters become bytes of 0x80 and above, which are skipped too).
SKIPPED = CHARACTER.filter(lambda character: character not in STANDARD_ALPHABET + "=")


@PROPERTY
@given(data=st.binary(max_size=300))
def test_b64e_is_the_standard_encoding_and_b64d_reverses_it(quorvel, data):
    text = quorvel._b64e(data)
    assert type(text) is str
    assert text == base64.b64encode(data).decode("ascii")
    assert quorvel._b64d(text) == data


@PROPERTY
@given(data=st.binary(max_size=100), noise=st.lists(st.tuples(st.integers(min_value=0), SKIPPED), max_size=8))
def test_b64d_skips_characters_outside_the_alphabet(quorvel, data, noise):
    characters = list(base64.b64encode(data).decode("ascii"))
    for position, character in noise:
        characters.insert(position % (len(characters) + 1), character)
    text = "".join(characters)
    assert quorvel._b64d(text) == data
    assert outcome(quorvel._b64d, text) == outcome(reference_b64d, text)


@PROPERTY
@given(data=st.binary(max_size=100))
def test_b64u_d_decodes_url_safe_text_with_or_without_its_padding(quorvel, data):
    text = base64.urlsafe_b64encode(data).decode("ascii")
    assert quorvel._b64u_d(text.rstrip("=")) == data
    assert quorvel._b64u_d(text) == data


@PROPERTY
@given(text=ANY_TEXT)
def test_b64d_of_any_text_is_the_standard_librarys_outcome(quorvel, text):
    """The bytes, or the same exception type and message (binascii.Error, UnicodeEncodeError)."""
    assert outcome(quorvel._b64d, text) == outcome(reference_b64d, text)


@PROPERTY
@given(text=ANY_TEXT)
def test_b64u_d_of_any_text_is_the_standard_librarys_outcome(quorvel, text):
    assert outcome(quorvel._b64u_d, text) == outcome(reference_b64u_d, text)
