"""The globals and module attributes the runner reads at each use (BlackBoxRuntime, `types` and
its SimpleNamespace, `inspect` and its signature, nodes.before_node_execution): while the
namespace holding one is unchanged since an earlier read, the runner takes the object that read
found. Each run here follows an earlier one that filled that memory and meets a change made
between them. It must agree with the same run made where the memory cannot answer (every
namespace involved also holding a key that is no exact str: the slow path), and the change
must show."""

import builtins
import contextlib
import inspect
import types

import pytest

from fast_path_harness import CollidingKey, assert_same, document, forwarding, node, note, observe

pytestmark = pytest.mark.full

NOT_A_STR = 0  # a namespace key that is no str: a lookup there may run code, and is made


def chain_build(scenario):
    scenario.node("Node", declared={"required": {"x": ("INT",)}})
    sub_prompt = {"1": node("Node", x=["2", 0]), "2": node("Node", x=["3", 0]), "3": node("Node", x=4)}
    return (document(sub_prompt, outputs=[("1", 0)]), {}, 1, None)


@contextlib.contextmanager
def entries(namespace, **changes):
    """namespace[name] = value for each change (a value of None: the name deleted), then as before."""
    saved = {name: namespace[name] for name in changes if name in namespace}
    for name, value in changes.items():
        if value is None:
            namespace.pop(name, None)
        else:
            namespace[name] = value
    try:
        yield
    finally:
        for name in changes:
            namespace.pop(name, None)
        namespace.update(saved)


@contextlib.contextmanager
def key(namespace, key_object):
    namespace[key_object] = "kept"
    try:
        yield
    finally:
        del namespace[key_object]


@contextlib.contextmanager
def colliding(namespace, name):
    """A key that hashes as `name` placed before it on the lookup's way (`name` taken out and put
    back after it), so that looking `name` up compares the key, noted."""
    value = namespace.pop(name)
    with key(namespace, CollidingKey("other", collides_with=name)):
        namespace[name] = value
        yield


def forwarding_runtime(runtime):
    return type("BlackBoxRuntime", (runtime,), {"_resolve_value": staticmethod(forwarding(runtime._resolve_value))})


class NotedNamespace(types.SimpleNamespace):
    def __init__(self, **attributes):
        note("namespace made")
        super().__init__(**attributes)


def module_named(name, **attributes):
    module = types.ModuleType(name)
    vars(module).update(attributes)
    return module


class AnsweringModule(types.ModuleType):
    """A module whose own __getattr__ answers the names its namespace lacks."""

    def __getattr__(self, name):
        note("module getattr", name)
        if name == "SimpleNamespace":
            return NotedNamespace
        raise AttributeError(name)


def answering_types():
    return AnsweringModule("types")


# Each change: (quorvel module, host) -> a context manager. Every one of them shows in the run.
CHANGES = {
    "BlackBoxRuntime rebound": lambda q, host: entries(vars(q), BlackBoxRuntime=forwarding_runtime(q.BlackBoxRuntime)),
    "BlackBoxRuntime deleted, a built-in of that name": lambda q, host: _both(
        entries(vars(builtins), BlackBoxRuntime=forwarding_runtime(q.BlackBoxRuntime)),
        entries(vars(q), BlackBoxRuntime=None),
    ),
    "BlackBoxRuntime deleted everywhere": lambda q, host: entries(vars(q), BlackBoxRuntime=None),
    "types rebound to another module": lambda q, host: entries(
        vars(q), types=module_named("types", SimpleNamespace=NotedNamespace)
    ),
    "types rebound to a module with __getattr__": lambda q, host: entries(vars(q), types=answering_types()),
    "types rebound to a module without SimpleNamespace": lambda q, host: entries(vars(q), types=module_named("types")),
    "SimpleNamespace replaced in types": lambda q, host: entries(vars(types), SimpleNamespace=NotedNamespace),
    "inspect.signature replaced": lambda q, host: entries(vars(inspect), signature=forwarding(inspect.signature)),
    "inspect rebound to another module": lambda q, host: entries(
        vars(q), inspect=module_named("inspect", signature=forwarding(inspect.signature))
    ),
    "before_node_execution replaced": lambda q, host: entries(
        vars(host.nodes), before_node_execution=lambda: note("interrupt check")
    ),
    "before_node_execution deleted": lambda q, host: entries(vars(host.nodes), before_node_execution=None),
    "before_node_execution no longer callable": lambda q, host: entries(vars(host.nodes), before_node_execution=3),
    "a key colliding with BlackBoxRuntime in the globals": lambda q, host: colliding(vars(q), "BlackBoxRuntime"),
    "a key colliding with SimpleNamespace in types": lambda q, host: colliding(vars(types), "SimpleNamespace"),
    "a key colliding with before_node_execution in nodes": lambda q, host: colliding(
        vars(host.nodes), "before_node_execution"
    ),
}


def _both(first, second):
    stack = contextlib.ExitStack()
    stack.enter_context(first)
    stack.enter_context(second)
    return stack


@contextlib.contextmanager
def slow_lookups(q, host):
    """Every namespace the memory reads holds a key that is no str: no read is taken from it."""
    with contextlib.ExitStack() as stack:
        for namespace in (vars(q), vars(types), vars(inspect), vars(host.nodes)):
            stack.enter_context(key(namespace, NOT_A_STR))
        yield


def observed(runtime, host):
    """A run observed, with how many times the host's own interrupt check was called in it."""
    calls_before = host.before_node_execution_calls
    observation = observe(runtime, host, chain_build)
    return observation, host.before_node_execution_calls - calls_before


def without_repeated_comparisons(observation):
    """How often one lookup compares a colliding key is the interpreter's affair (its lookup
    may start again, its attribute cache may spare one): a run of the same comparison counts
    once, its place among the host calls still compared."""
    events = []
    for event in observation.events:
        if not (event[0] == "key compared" and events and events[-1] == event):
            events.append(event)
    observation.events = events
    return observation


def assert_same_run(fast, slow):
    assert_same(without_repeated_comparisons(fast[0]), without_repeated_comparisons(slow[0]))
    assert fast[1] == slow[1]


@pytest.mark.parametrize("change", CHANGES)
def test_a_change_after_an_earlier_run_is_seen(quorvel, runtime, host, change):
    plain = observed(runtime, host)
    with CHANGES[change](quorvel, host):
        during = observed(runtime, host)
    with slow_lookups(quorvel, host):
        observed(runtime, host)
        with CHANGES[change](quorvel, host):
            slow = observed(runtime, host)
    after = observed(runtime, host)
    assert_same_run(during, slow)
    assert (during[0].comparable(), during[1]) != (plain[0].comparable(), plain[1])
    assert_same_run(after, plain)


def test_the_slow_path_sees_what_the_fast_path_sees_unchanged(quorvel, runtime, host):
    observed(runtime, host)
    fast = observed(runtime, host)
    with slow_lookups(quorvel, host):
        slow = observed(runtime, host)
    assert_same_run(fast, slow)
