"""BlackBoxRuntime.<name> looked up at each use: for a class whose metaclass is exactly `type`,
the runner takes the object an earlier lookup found in the class's MRO while neither the class
(nor a base) nor `type` has changed since, and asks it for its value as type's lookup does.
Each run here follows an earlier one that filled that memory, and meets a change made between
them: the run must use what a plain lookup finds now, as the same run does through a class whose
metaclass changes nothing (the slow path)."""

import pytest

from fast_path_harness import CollidingKey, Meta, assert_same, document, node, note, observe, replaced

pytestmark = pytest.mark.full

# Methods the runner looks up for every node or link.
NAMES = ["_resolve_value", "_unwrap_node_output", "_normalize_input_value", "_extract_expected_input_types"]


def forwarding(original, name):
    def forward(*args, **kwargs):
        note("forwarded", name)
        return original(*args, **kwargs)

    return forward


def chain_build(scenario):
    scenario.node("Node", declared={"required": {"x": ("INT",)}})
    sub_prompt = {"1": node("Node", x=["2", 0]), "2": node("Node", x=["3", 0]), "3": node("Node", x=4)}
    return (document(sub_prompt, outputs=[("1", 0)]), {}, 1, None)


def reinitialised(runtime, name):
    """The static method object in the class's namespace made to hold a forwarding function
    (staticmethod.__init__ again): the namespace and the class's version stay as they were."""
    method = vars(runtime)[name]
    original = method.__func__
    method.__init__(forwarding(original, name))
    return lambda: method.__init__(original)


def on_the_base(runtime, name):
    """The method replaced on BlackBoxRuntime while the global names a subclass of it."""
    original = vars(runtime)[name]
    setattr(runtime, name, staticmethod(forwarding(original.__func__, name)))
    return lambda: setattr(runtime, name, original)


CHANGES = {"the static method re-initialised": reinitialised, "replaced on the base": on_the_base}


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("metaclass", [type, Meta], ids=["type", "trivial metaclass"])
def test_a_change_after_an_earlier_run_is_seen(quorvel, runtime, host, change, name, metaclass):
    subclass = metaclass("BlackBoxRuntime", (runtime,), {})
    with replaced(quorvel, "BlackBoxRuntime", subclass):
        before = observe(runtime, host, chain_build)
        undo = CHANGES[change](runtime, name)
        try:
            during = observe(runtime, host, chain_build)
        finally:
            undo()
        after = observe(runtime, host, chain_build)
    assert not any(event[0] == "forwarded" for event in before.events + after.events)
    assert [event for event in during.events if event[0] == "forwarded"]
    plain = observe(runtime, host, chain_build)
    forwarded_dropped = [event for event in during.events if event[0] != "forwarded"]
    assert forwarded_dropped == plain.events and during.outcome == plain.outcome
    assert_same(after, plain)


@pytest.mark.parametrize("name", NAMES)
def test_the_fast_and_slow_lookups_agree(quorvel, runtime, host, name):
    observations = []
    for metaclass in (type, Meta):
        subclass = metaclass(
            "BlackBoxRuntime", (runtime,), {name: staticmethod(forwarding(getattr(runtime, name), name))}
        )
        with replaced(quorvel, "BlackBoxRuntime", subclass):
            observations.append(observe(runtime, host, chain_build))
    assert_same(*observations)
    assert [event for event in observations[0].events if event[0] == "forwarded"]


@pytest.mark.parametrize("name", NAMES)
def test_a_key_whose_comparison_rebases_the_class(quorvel, runtime, host, name):
    """The class's namespace holds a key that hashes as the method's name; its first comparison
    gives the class another base, holding another method of that name. Nothing crashes (the
    lookup that meets the key must not walk a replaced MRO), and the runs give what the slow
    path gives. Which of the two methods a run takes is the interpreter's attribute cache's
    affair, the same on either path only as far as that cache is: not compared."""
    observations = []
    for metaclass in (type, Meta):
        other_base = type("OtherBase", (runtime,), {name: staticmethod(forwarding(getattr(runtime, name), name))})

        def rebase(key, other_base=other_base):
            note("bases replaced")
            key.holder.__bases__ = (other_base,)

        key = CollidingKey("zz_collides", name, first_comparison=rebase)
        holder = metaclass("BlackBoxRuntime", (runtime,), {key: None})
        key.holder = holder
        with replaced(quorvel, "BlackBoxRuntime", holder):
            runs = [observe(runtime, host, chain_build) for _ in range(2)]
        for run in runs:
            run.events = [event for event in run.events if event[0] not in ("key compared", "forwarded")]
        observations.append(runs)
    (fast_first, fast_second), (slow_first, slow_second) = observations
    assert_same(fast_first, slow_first)
    assert_same(fast_second, slow_second)
    assert ("bases replaced",) in fast_first.events
