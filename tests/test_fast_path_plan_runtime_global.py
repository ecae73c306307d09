"""The expansion plan looks up the global BlackBoxRuntime for each link and exposed output, and
takes what the last lookup found while the module's globals dict has not changed since (and
its keys are all exact str, so a lookup runs no code). Host code runs between the lookups and
may change the globals: each run here makes a change from inside the builder's out(), and is
compared with the same run made while every builder call also sets a global of its own, so
that no lookup can be taken from an earlier one (the slow path)."""

import contextlib
import itertools

import pytest

from fast_path_harness import CollidingKey, assert_same, document, forwarding, node, observe

pytestmark = pytest.mark.full

CHURN = "_plan_test_churn"


def rebound_to_subclass(quorvel, original):
    method = original._normalize_declared_output_index
    subclass = type(
        "BlackBoxRuntime", (original,), {"_normalize_declared_output_index": staticmethod(forwarding(method))}
    )
    quorvel.BlackBoxRuntime = subclass


def deleted(quorvel, original):
    del quorvel.BlackBoxRuntime


def rebound_to_itself(quorvel, original):
    quorvel.BlackBoxRuntime = original


def restored(quorvel, original):
    quorvel.BlackBoxRuntime = original


def another_global_set(quorvel, original):
    quorvel._plan_test_other = 1


# What happens after the n-th out() call of the plan, for each n listed.
CHANGES = {
    "nothing": {},
    "rebound to a subclass": {1: rebound_to_subclass},
    "rebound after the last link": {3: rebound_to_subclass},
    "deleted": {2: deleted},
    "rebound to itself": {1: rebound_to_itself},
    "rebound, then back": {1: rebound_to_subclass, 2: restored},
    "another global set": {1: another_global_set},
}


@contextlib.contextmanager
def colliding_key_first(quorvel):
    """A str-subclass key hashing as "BlackBoxRuntime" placed before it in the module's globals:
    every lookup of the name compares the two (noted)."""
    namespace = vars(quorvel)
    runtime = namespace.pop("BlackBoxRuntime")
    key = CollidingKey("_plan_test_colliding", "BlackBoxRuntime")
    namespace[key] = None
    namespace["BlackBoxRuntime"] = runtime
    try:
        yield
    finally:
        del namespace[key]


@contextlib.contextmanager
def hooked_builder(host, quorvel, original, actions, churn):
    """host.graph records its calls as before; after the n-th out() the action for n runs, and
    with `churn` every call sets a global of the test's own first."""
    record = host.graph._record
    outs = itertools.count(1)
    churned = itertools.count()

    def hooked(*call):
        if churn:
            setattr(quorvel, CHURN, next(churned))
        record(*call)
        if call[0] == "out" and (action := actions.get(next(outs))):
            action(quorvel, original)

    host.graph._record = hooked
    try:
        yield
    finally:
        del host.graph._record
        quorvel.BlackBoxRuntime = original
        for name in (CHURN, "_plan_test_other"):
            vars(quorvel).pop(name, None)


def chain_build(scenario):
    scenario.node("Node", RETURN_TYPES=("INT",))
    sub_prompt = {
        "1": node("Node", x=5),
        "2": node("Node", x=["1", 0]),
        "3": node("Node", x=["2", 0]),
        "4": node("Node", x=["3", 0]),
    }
    return (document(sub_prompt, outputs=[("4", 0), ("2", 0)]), {}, 2, "")


@pytest.mark.parametrize("collision", [False, True], ids=["exact str keys", "colliding key first"])
@pytest.mark.parametrize("change", CHANGES)
def test_the_global_is_looked_up_alike_on_both_paths(quorvel, runtime, host, change, collision):
    observations = []
    for churn in (False, True):
        host.graph.calls.clear()
        host.graph._numbers = itertools.count(1)  # the next builder's ids prefixed as the first one's
        with (
            colliding_key_first(quorvel) if collision else contextlib.nullcontext(),
            hooked_builder(host, quorvel, runtime, CHANGES[change], churn),
        ):
            observed = observe(runtime, host, chain_build, call=runtime.build_expand_plan, probe=False)
        observed.events.append(("builder calls", [call[0] for call in host.graph.calls]))
        observations.append(observed)
    fast, slow = observations
    assert_same(fast, slow)
    forwarded = [event for event in fast.events if event[0] == "forwarded"]
    assert bool(forwarded) == (rebound_to_subclass in CHANGES[change].values())
    if deleted in CHANGES[change].values():
        assert isinstance(fast.raw, NameError) and str(fast.raw) == "name 'BlackBoxRuntime' is not defined"
    if collision:
        assert [event for event in fast.events if event[0] == "key compared"]
