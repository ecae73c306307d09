"""What the property tests share: their settings and the characters they draw. Characters are
drawn by code point, so no Unicode category table is built when a run starts."""

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st


def property_settings(max_examples):
    """A modest number of examples, no deadline (the sanitizer build is slower), no example
    database. The `quorvel` fixture only imports the module, so sharing it across examples is
    sound."""
    return settings(
        deadline=None,
        max_examples=max_examples,
        database=None,
        suppress_health_check=[HealthCheck.function_scoped_fixture],
    )


SURROGATES = range(0xD800, 0xE000)


def skip_surrogates(index):
    return chr(index + len(SURROGATES) if index >= SURROGATES.start else index)


# Any character that UTF-8 can encode (all but the lone surrogates), and a lone surrogate.
CHARACTER = st.integers(0, 0x10FFFF - len(SURROGATES)).map(skip_surrogates)
SURROGATE = st.integers(SURROGATES.start, SURROGATES.stop - 1).map(chr)
