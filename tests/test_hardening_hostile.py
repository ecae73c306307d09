"""Hostile objects, generated (tests/hardening_hostile.py): every entry point fed documents,
payload dicts, wired values and node classes whose objects raise or change the containers
being read. Each check runs in a fresh interpreter: a crash there fails only that check,
with the interpreter's fault report; nothing may be printed otherwise."""

import os

import pytest

from conftest import BUILD_DIR, SANITIZED, TESTS, run_python

pytestmark = [pytest.mark.both, pytest.mark.slow, pytest.mark.cryptography]

# A fixed sequence of examples per check; fewer under the sanitizers, which run each about
# four times slower and look for what one example already shows.
EXAMPLES = {"runner": 100, "expansion": 100, "opening": 80, "parsing": 50, "helpers": 80}
SANITIZED_SHARE = 4
TIMEOUT = 300


@pytest.fixture(scope="module")
def hypothesis_home(tmp_path_factory):
    """Where hypothesis keeps its caches for these checks: out of the checkout, shared by the
    checks of one run (building them is a good part of a check's time)."""
    return str(tmp_path_factory.mktemp("hypothesis"))


def check(name, build="both"):
    return pytest.param(name, id=name, marks=getattr(pytest.mark, build))


@pytest.mark.parametrize(
    "name", [check("runner"), check("expansion", "full"), check("opening"), check("parsing"), check("helpers")]
)
def test_hostile_inputs_give_a_result_or_a_documented_error(hypothesis_home, name):
    examples = EXAMPLES[name] // SANITIZED_SHARE if SANITIZED else EXAMPLES[name]
    path = os.pathsep.join([str(BUILD_DIR), str(TESTS / "host"), str(TESTS)])
    result = run_python(
        f"import hardening_hostile; hardening_hostile.main({name!r}, {examples}, {hypothesis_home!r})",
        timeout=TIMEOUT,
        PYTHONPATH=path,
        PYTHONFAULTHANDLER="1",
    )
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stderr[-20000:]}"
    assert (result.stdout, result.stderr) == ("", ""), "something was printed"
