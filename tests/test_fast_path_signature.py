"""The signature filter's fast path against its slow path: for a bound plain function, the names
and kinds the runner reads from its code must give exactly what inspect.signature gives, with
the same host interactions, and the fast path must be left wherever its conditions fail.

Every case runs the module's own path (the fast one where the function qualifies) and then the
slow one, reached through one of its conditions: an attribute on the node function, a trace or
profile function, a sys.monitoring tool, inspect.signature (or an object it relies on) replaced
by an equivalent that forwards to it. Both observations must agree in every event and outcome,
and both must match what inspect.signature itself admits."""

import builtins
import contextlib
import functools
import inspect
import keyword
import sys
import types

import pytest
from hypothesis import Phase, given, settings
from hypothesis import strategies as st

from conftest import FAST_PATHS, TESTS, run_python_ok
from fast_path_harness import (
    GLOBAL_SIGNATURE_ROUTES,
    Describer,
    assert_same,
    document,
    forwarding,
    note,
    observe,
    replaced,
    watched_from_outside,
)
from node_function_shapes import (
    BINDINGS,
    NotedDefaults,
    NotedDict,
    NotedKey,
    NotedName,
    admitted_by_inspect,
    as_bound_call,
    as_callable_object,
    as_classmethod,
    as_partial,
    as_partialmethod,
    as_staticmethod,
    as_wrapper,
    bound_elsewhere,
    inputs,
    keyed,
    node_run,
    returning,
    shapes,
)
from strategies import property_settings

pytestmark = pytest.mark.full

SLOW_VARIANTS = {
    "attribute on the node function": {"tag": True},
    **{name: {"route": route} for name, route in GLOBAL_SIGNATURE_ROUTES.items()},
}


def single_node(run, inputs):
    """One node whose FUNCTION attribute `run(record)` makes, given `inputs`, its output 0
    exposed."""

    def build(scenario):
        scenario.node("Node", run=run)
        payload = document({"1": {"class_type": "Node", "inputs": dict(inputs)}}, outputs=[("1", 0)])
        return (payload, {}, 1)

    return build


def written(signature, rename=None, binding=lambda function: function, **attributes):
    """A `run` factory: a function `def run{signature}` whose body notes its parameters' values
    and returns them as its one output; its code's names then changed as `rename` says
    ({index in co_varnames: name}), the function's `attributes` set, offered as `binding`."""
    sketch = {}
    exec(f"def run{signature}: pass", sketch)
    code = sketch["run"].__code__
    count = (
        code.co_argcount
        + code.co_kwonlyargcount
        + bool(code.co_flags & inspect.CO_VARARGS)
        + bool(code.co_flags & inspect.CO_VARKEYWORDS)
    )
    values = "".join(f"{name}, " for name in code.co_varnames[:count])

    def make(record):
        namespace = {"__record__": returning(record)}
        exec(f"def run{signature}:\n    return __record__(({values}))\n", namespace)
        function = namespace["run"]
        if rename:
            names = list(function.__code__.co_varnames)
            for index, name in rename.items():
                names[index] = name
            function.__code__ = function.__code__.replace(co_varnames=tuple(names))
        for name, value in attributes.items():
            setattr(function, name, value)
        return binding(function)

    return make


def captured_parameter(record):
    """A parameter that an inner function captures (a cell) is still a parameter."""

    def run(self, a, b=2):
        def inner():
            return a

        record((a, b))
        return ((inner(), b),)

    return run


def emptied_attributes(record):
    function = written("(self, a, b=2)")(record)
    function.given = True
    del function.given
    return function


def replaced_namespace(record):
    function = written("(self, a, b=2)")(record)
    function.__dict__ = {}
    return function


def builtin_method(record):
    return property(lambda self: {}.update)


def with_signature(record):
    function = written("(self, *args, **kwargs)")(record)
    function.__signature__ = inspect.Signature([inspect.Parameter("b", inspect.Parameter.KEYWORD_ONLY)])
    return function


def with_text_signature(record):
    function = written("(self, *args, **kwargs)")(record)
    function.__text_signature__ = "($self, c, /, b)"
    return function


def wrapped(record):
    """A decorator's wrapper taking everything, in front of a function taking `a` and `b`."""
    inner = written("(self, a, b=2)")(record)

    @functools.wraps(inner)
    def wrapper(*args, **kwargs):
        return inner(*args, **kwargs)

    return wrapper


ABC = {"a": 1, "b": 2, "c": 3}
NOTED_NAMES = {"a": 1, NotedName("b"): 2, NotedName("c"): 3}

# (run factory, inputs, whether the fast path applies)
CASES = [
    pytest.param(written("(self, a, b)"), ABC, True, id="positional-or-keyword"),
    pytest.param(written("(self, *, a, b=2)"), ABC, True, id="keyword-only with and without default"),
    pytest.param(written("(self, a, /, b)"), ABC, True, id="positional-only dropped"),
    pytest.param(written("(self, a='d', /, b=None)"), ABC, True, id="positional-only with default"),
    pytest.param(written("(self, /, a)"), ABC, True, id="self positional-only"),
    pytest.param(written("(self, *args, b=None)"), ABC, True, id="var-positional takes no names"),
    pytest.param(written("(self, a, **rest)"), ABC, True, id="var-keyword takes every input"),
    pytest.param(
        written("(self, p, /, q, r=1, *args, s, t=2, **rest)"), {"p": 0, "q": 1, "s": 3, "z": 9}, True, id="every shape"
    ),
    pytest.param(
        written("(self, p, /, q, r=1, *args, s, t=2)"),
        {"p": 0, "q": 1, "s": 3, "args": 5},
        True,
        id="every shape but var-keyword",
    ),
    pytest.param(written("(self)"), {}, True, id="only self, no inputs"),
    pytest.param(written("(self)"), ABC, True, id="only self, inputs dropped"),
    pytest.param(written("(self, a, b)"), {"self": 0, "a": 1, "b": 2}, True, id="an input named self"),
    pytest.param(written("()"), ABC, False, id="no parameter to bind"),
    pytest.param(written("(*args, **kwargs)"), ABC, False, id="var-positional first"),
    pytest.param(written("(*args, b=None)"), ABC, False, id="var-positional first, no var-keyword"),
    pytest.param(written("(*, a)"), ABC, False, id="keyword-only first"),
    pytest.param(written("(**kwargs)"), ABC, False, id="var-keyword only"),
    pytest.param(written("(self, a: int, *, b: 'text' = 2) -> tuple"), ABC, True, id="annotations"),
    pytest.param(captured_parameter, ABC, True, id="a parameter held by a cell"),
    pytest.param(emptied_attributes, ABC, True, id="attributes set and deleted again"),
    pytest.param(replaced_namespace, ABC, True, id="a new empty __dict__"),
    pytest.param(written("(self, a, b)"), NOTED_NAMES, True, id="input names of a str subclass"),
    pytest.param(written("(self, a, **rest)"), NOTED_NAMES, True, id="input names of a str subclass, var-keyword"),
    pytest.param(written("(self, a, b)"), {"a": 1, 7: 2, None: 3}, True, id="input names that are no str"),
    # Names that only a changed code object has.
    pytest.param(written("(self, a, b)", {1: "class"}), {"class": 1, "b": 2}, False, id="a keyword name"),
    pytest.param(written("(self, a, /, b)", {1: "if"}), {"if": 1, "b": 2}, True, id="a positional-only keyword name"),
    pytest.param(written("(self, a)", {0: "def"}), ABC, False, id="the bound parameter named by a keyword"),
    pytest.param(written("(self, *, a)", {1: "None"}), {"None": 1}, False, id="a keyword-only keyword name"),
    pytest.param(
        written("(self, a, b, c, d)", {1: "match", 2: "case", 3: "_", 4: "type"}),
        {"match": 1, "case": 2, "_": 3, "type": 4},
        True,
        id="soft keywords are names",
    ),
    pytest.param(
        written("(self, a, b)", {1: "é", 2: "名前"}), {"é": 1, "名前": 2, "e": 3}, True, id="names beyond ASCII"
    ),
    pytest.param(written("(self, a, b)", {2: "a"}), ABC, False, id="a duplicate name"),
    pytest.param(written("(self, a)", {1: "self"}), {"self": 1}, False, id="a duplicate of the bound name"),
    pytest.param(written("(self, a, **kw)", {2: "a"}), ABC, False, id="var-keyword named as a parameter"),
    pytest.param(written("(self, a)", {0: ".0"}), ABC, False, id="implicit .0 bound"),
    pytest.param(written("(self, a, b)", {2: ".0"}), ABC, False, id="implicit .0 after a parameter"),
    pytest.param(written("(self, a, /, b)", {1: ".0"}), ABC, False, id="implicit .0 positional-only"),
    pytest.param(written("(self, *, a)", {1: ".0"}), ABC, False, id="implicit .0 keyword-only"),
    pytest.param(written("(self, a, b)", {1: "1x"}), {"1x": 1, "b": 2}, False, id="a name that is no identifier"),
    pytest.param(written("(self, a, b)", {1: "a-b"}), {"a-b": 1, "b": 2}, False, id="a name with a hyphen"),
    pytest.param(written("(self, a, b)", {1: ""}), {"": 1, "b": 2}, False, id="an empty name"),
    pytest.param(written("(self, *args, a)", {2: "1x"}), ABC, False, id="var-positional name no identifier"),
    # What the function object carries.
    pytest.param(
        written("(self, a, b)", __defaults__=(1, 2, 3, 4)), {"c": 3}, True, id="__defaults__ longer than the parameters"
    ),
    pytest.param(
        written("(self, a, b)", __defaults__=NotedDefaults((5,))), ABC, False, id="__defaults__ of a tuple subclass"
    ),
    pytest.param(
        written("(self, *, a, b)", __kwdefaults__=keyed((NotedKey("b"), 0), ("b", 2))),
        {"a": 1, "c": 3},
        False,
        id="__kwdefaults__ with a key that is no str",
    ),
    pytest.param(
        written("(self, *, a, b)", __kwdefaults__=keyed((NotedKey("b", LookupError("no")), 0), ("b", 2))),
        {"a": 1, "b": 2},
        False,
        id="__kwdefaults__ with a key whose comparison raises",
    ),
    pytest.param(
        written("(self, *, a, b)", __kwdefaults__=NotedDict(b=2)),
        {"a": 1, "c": 3},
        False,
        id="__kwdefaults__ of a dict subclass",
    ),
    pytest.param(
        written("(self, a, b)", __kwdefaults__=keyed((NotedKey("b"), 0))),
        ABC,
        True,
        id="__kwdefaults__ without keyword-only parameters",
    ),
    pytest.param(
        written("(self, a, b)", __annotations__=keyed((NotedKey("a"), 0), ("a", int))),
        ABC,
        False,
        id="annotations with a key that is no str",
    ),
    pytest.param(
        written("(self, a, b)", __annotations__=keyed((NotedKey("b", LookupError("no")), 0))),
        ABC,
        False,
        id="annotations with a key whose comparison raises",
    ),
    pytest.param(
        written("(self, a, b)", __annotations__=NotedDict(a=int)), ABC, False, id="annotations of a dict subclass"
    ),
    pytest.param(with_signature, ABC, False, id="__signature__ on the function"),
    pytest.param(with_text_signature, ABC, False, id="__text_signature__ on the function"),
    pytest.param(wrapped, ABC, False, id="a decorator's wrapper"),
    # How the node class offers its function.
    pytest.param(written("(cls, a, b)", binding=as_classmethod), ABC, True, id="classmethod"),
    pytest.param(written("(a, b)", binding=as_staticmethod), ABC, False, id="staticmethod"),
    pytest.param(written("(self, a, b)", binding=bound_elsewhere), ABC, True, id="bound to another object"),
    pytest.param(written("(self, a, b)", binding=as_partial), ABC, False, id="functools.partial"),
    pytest.param(written("(self, a, b)", binding=as_callable_object), ABC, False, id="callable object"),
    pytest.param(written("(self, a, b)", binding=as_bound_call), ABC, True, id="bound __call__ of an object"),
    pytest.param(written("(self, a, b)", binding=as_wrapper), ABC, False, id="functools.wraps, same shape"),
    pytest.param(written("(self, a, b)", binding=as_partialmethod), ABC, False, id="functools.partialmethod"),
    pytest.param(builtin_method, ABC, False, id="a built-in bound method"),
]


def expected_by_inspect(run, inputs):
    """What the node function receives and returns when called as inspect.signature admits:
    (received values, result or exception)."""
    received = []
    cls = type("Node", (), {"run": run(received.append)})
    node_fn = cls().run
    try:
        result = node_fn(**admitted_by_inspect(node_fn, inputs))
    except Exception as error:  # noqa: BLE001 - the reference outcome, whatever it is
        return received, error
    # The black box's one slot: the function's first output, or its one result.
    return received, (result[0] if isinstance(result, tuple) and result else result,)


def assert_matches_inspect(observation, run, inputs):
    plain = Describer(numbered=False)
    received, outcome = expected_by_inspect(run, inputs)
    assert [plain(value) for value in observation.scenario.received] == [plain(value) for value in received]
    assert plain(observation.raw) == plain(outcome)


@pytest.mark.parametrize("variant", SLOW_VARIANTS)
@pytest.mark.parametrize("run, inputs, fast", CASES)
def test_fast_and_slow_path_agree(runtime, host, run, inputs, fast, variant):
    build = single_node(run, inputs)
    own = observe(runtime, host, build)
    slow = observe(runtime, host, build, **SLOW_VARIANTS[variant])
    assert_same(own, slow)
    # Which path ran: inspect's own code runs exactly where the fast path does not apply (always,
    # in the build without fast paths).
    if not watched_from_outside():
        assert own.inspect_ran is not (fast and FAST_PATHS)
    if variant != "attribute on the node function" or slow.scenario.tagged:
        assert slow.inspect_ran


@pytest.mark.parametrize("run, inputs, fast", CASES)
def test_the_filter_admits_what_inspect_admits(runtime, host, run, inputs, fast):
    assert_matches_inspect(observe(runtime, host, single_node(run, inputs)), run, inputs)


# --- generated functions of every shape -----------------------------------------------------

# Without the explain phase, which traces a failing example's re-run (and so takes every fast
# path away from it).
GENERATED = settings(property_settings(150), phases=[Phase.explicit, Phase.reuse, Phase.generate, Phase.shrink])


@GENERATED
@given(
    shape=shapes(),
    binding=st.sampled_from(sorted(BINDINGS)),
    inputs=inputs(),
    variant=st.sampled_from(sorted(SLOW_VARIANTS)),
)
def test_generated_functions(runtime, host, shape, binding, inputs, variant):
    run = node_run(shape, binding)
    build = single_node(run, inputs)
    own = observe(runtime, host, build)
    assert_matches_inspect(own, run, inputs)
    assert_same(own, observe(runtime, host, build, **SLOW_VARIANTS[variant]))


# --- the objects inspect.signature relies on --------------------------------------------------


def forwarding_method(owner, name):
    """owner.name replaced by a function forwarding to it (kept a classmethod if it was one)."""
    original = vars(owner)[name]
    if isinstance(original, classmethod):
        function = original.__func__
        return replaced(
            owner, name, classmethod(lambda cls, *args, **kwargs: forwarding(function)(cls, *args, **kwargs))
        )
    return replaced(owner, name, forwarding(original))


def subclass_of(owner, name):
    """owner.name, a class, replaced by a subclass that adds nothing."""
    original = getattr(owner, name)
    return replaced(owner, name, type(original.__name__, (original,), {"__slots__": ()}))


def equal_int(kind_name):
    """A Parameter kind replaced by the plain int it equals."""
    return replaced(inspect.Parameter, kind_name, int(getattr(inspect.Parameter, kind_name)))


def route(make):
    return {"route": lambda scenario: make()}


# Each object the fast path watches, replaced by an equivalent: the slow path runs (inspect's
# code, or the stand-in's note, shows it) with the same outcome as the fast one.
WATCHED = [
    pytest.param(lambda: forwarding_method(inspect, "signature"), id="inspect.signature"),
    pytest.param(lambda: forwarding_method(inspect, "_signature_from_callable"), id="_signature_from_callable"),
    pytest.param(lambda: forwarding_method(inspect, "_signature_from_function"), id="_signature_from_function"),
    pytest.param(lambda: forwarding_method(inspect, "_signature_bound_method"), id="_signature_bound_method"),
    pytest.param(lambda: forwarding_method(inspect, "unwrap"), id="unwrap"),
    pytest.param(lambda: forwarding_method(inspect, "get_annotations"), id="get_annotations"),
    pytest.param(lambda: replaced(inspect, "iskeyword", forwarding(keyword.iskeyword)), id="iskeyword"),
    pytest.param(lambda: subclass_of(inspect, "Signature"), id="Signature"),
    pytest.param(lambda: subclass_of(inspect, "Parameter"), id="Parameter"),
    pytest.param(lambda: forwarding_method(inspect.Signature, "from_callable"), id="Signature.from_callable"),
    pytest.param(lambda: subclass_of(inspect.Signature, "_parameter_cls"), id="Signature._parameter_cls"),
    pytest.param(lambda: forwarding_method(inspect.Signature, "__init__"), id="Signature.__init__"),
    pytest.param(lambda: forwarding_method(inspect.Signature, "replace"), id="Signature.replace"),
    pytest.param(lambda: forwarding_method(inspect.Parameter, "__init__"), id="Parameter.__init__"),
    *(
        pytest.param(lambda kind=kind: equal_int(kind), id=f"Parameter.{kind}")
        for kind in ["POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY", "VAR_KEYWORD"]
    ),
]

RELYING = [
    pytest.param(written("(self, a, b=2)"), ABC, id="filtered"),
    pytest.param(written("(self, a, /, b, *, c, **rest)"), ABC, id="var-keyword"),
]


@pytest.mark.parametrize("run, inputs", RELYING)
@pytest.mark.parametrize("stand_in", WATCHED)
def test_a_watched_object_replaced_by_an_equivalent(runtime, host, stand_in, run, inputs):
    build = single_node(run, inputs)
    own = observe(runtime, host, build)
    slow = observe(runtime, host, build, **route(stand_in))
    assert watched_from_outside() or own.inspect_ran is not FAST_PATHS
    assert slow.inspect_ran or any(event[0] == "forwarded" for event in slow.events)
    # A stand-in's own notes are no part of the comparison.
    slow.events = [event for event in slow.events if event[0] != "forwarded"]
    assert_same(own, slow)


# --- what inspect.signature relies on beyond the watched objects ----------------------------


class NotingModule:
    """A stand-in for a module, in the namespace that uses it: each attribute read is noted."""

    def __init__(self, module):
        self._module = module

    def __getattr__(self, name):
        note("module attribute", self._module.__name__, name)
        return getattr(self._module, name)


def noting_property(owner, name):
    """owner.name, a property, replaced by one that notes each read and forwards."""
    original = vars(owner)[name]

    def read(self):
        note("property", owner.__name__, name)
        return original.__get__(self, type(self))

    return replaced(owner, name, property(read))


def noting_setattr(owner):
    """owner.__setattr__, inherited from object, given as the class's own: noted, then object's.
    (Taken away again, the class's slot is object's own again, unlike a __new__'s.)"""

    def set_attribute(self, name, value):
        note("attribute set", owner.__name__, name)
        object.__setattr__(self, name, value)

    return replaced(owner, "__setattr__", set_attribute)


class NotingPartial(functools.partial):
    def __new__(cls, *args, **kwargs):
        note("functools.partial")
        return super().__new__(cls, *args, **kwargs)


@contextlib.contextmanager
def replaced_code(function, stand_in):
    """function.__code__ replaced in place: the same function object, another body."""
    original = function.__code__
    function.__code__ = stand_in.__code__
    try:
        yield
    finally:
        function.__code__ = original


def raising(*args, **kwargs):
    raise RuntimeError("another body")


@contextlib.contextmanager
def keyword_defaults(function, **changes):
    original = function.__kwdefaults__
    function.__kwdefaults__ = {**original, **changes}
    try:
        yield
    finally:
        function.__kwdefaults__ = original


def fault(reason):
    # The build without fast paths has nothing to miss.
    return pytest.mark.xfail(FAST_PATHS, strict=True, reason=f"not watched by the fast path: {reason}")


PLAIN = written("(self, a, b=2)")
# Objects inspect.signature's result depends on, for a bound plain function, beyond the ones
# replaced above: changed, each makes the slow path see another signature, or see the host's
# stand-in (its note). Every name that building the signature reads in inspect's namespace, its
# two classes', the built-ins and the modules inspect uses is watched, so the fast run leaves
# its road as it does for the objects above; the attributes of inspect's own functions and the
# enum machinery behind the kinds are not watched (marked).
UNWATCHED = [
    pytest.param(
        lambda: replaced(inspect, "_POSITIONAL_OR_KEYWORD", inspect._POSITIONAL_ONLY),
        PLAIN,
        id="inspect._POSITIONAL_OR_KEYWORD",
    ),
    pytest.param(
        lambda: replaced(inspect, "CO_VARKEYWORDS", 0),
        written("(self, a, **rest)"),
        id="inspect.CO_VARKEYWORDS",
    ),
    pytest.param(
        lambda: forwarding_method(inspect, "isfunction"),
        PLAIN,
        id="inspect.isfunction",
    ),
    pytest.param(
        lambda: replaced(inspect, "_ParameterKind", forwarding(inspect._ParameterKind)),
        PLAIN,
        id="inspect._ParameterKind",
    ),
    pytest.param(
        lambda: replaced(inspect, "OrderedDict", forwarding(inspect.OrderedDict)),
        PLAIN,
        id="inspect.OrderedDict",
    ),
    pytest.param(lambda: replaced(inspect, "types", NotingModule(types)), PLAIN, id="inspect.types"),
    pytest.param(
        lambda: replaced(inspect, "functools", NotingModule(functools)),
        PLAIN,
        id="inspect.functools",
    ),
    pytest.param(lambda: replaced(inspect, "sys", NotingModule(sys)), PLAIN, id="inspect.sys"),
    pytest.param(
        lambda: replaced(functools, "partial", NotingPartial),
        PLAIN,
        id="functools.partial",
    ),
    pytest.param(
        lambda: replaced(types, "MappingProxyType", forwarding(types.MappingProxyType)),
        PLAIN,
        id="types.MappingProxyType",
    ),
    pytest.param(
        lambda: replaced(builtins, "callable", forwarding(builtins.callable)),
        PLAIN,
        id="builtins.callable",
    ),
    pytest.param(lambda: noting_property(inspect.Parameter, "name"), PLAIN, id="Parameter.name"),
    pytest.param(lambda: noting_property(inspect.Parameter, "kind"), PLAIN, id="Parameter.kind"),
    pytest.param(
        lambda: noting_property(inspect.Parameter, "default"),
        PLAIN,
        id="Parameter.default",
    ),
    pytest.param(
        lambda: noting_property(inspect.Signature, "parameters"),
        PLAIN,
        id="Signature.parameters",
    ),
    pytest.param(
        lambda: noting_setattr(inspect.Signature),
        PLAIN,
        id="Signature.__setattr__",
    ),
    pytest.param(
        lambda: noting_setattr(inspect.Parameter),
        PLAIN,
        id="Parameter.__setattr__",
    ),
    pytest.param(
        lambda: replaced_code(inspect._signature_bound_method, raising),
        PLAIN,
        marks=fault("the code of the watched functions"),
        id="_signature_bound_method.__code__",
    ),
    pytest.param(
        lambda: keyword_defaults(inspect.signature, eval_str=True),
        written("(self, a: 'undefined', b=2)"),
        marks=fault("the defaults of the watched functions"),
        id="inspect.signature.__kwdefaults__",
    ),
    pytest.param(
        lambda: forwarding_method(type(inspect._ParameterKind), "__call__"),
        PLAIN,
        marks=fault("the enum machinery behind Parameter's kinds"),
        id="EnumType.__call__",
    ),
]


@pytest.mark.parametrize("stand_in, run", UNWATCHED)
def test_an_object_inspect_relies_on_beyond_the_watched_ones(runtime, host, stand_in, run):
    build = single_node(run, ABC)
    own = observe(runtime, host, build, route=lambda scenario: stand_in())
    slow = observe(runtime, host, build, route=lambda scenario: stand_in(), tag=True)
    assert slow.inspect_ran
    assert_same(own, slow)


# --- audit hooks ----------------------------------------------------------------------------

# inspect takes the id() of a node function (unwrap's memo) and reads its __code__, __defaults__
# and __kwdefaults__, each raising an audit event. An audit hook cannot be removed, so this runs
# in a fresh interpreter: each node function's run is observed as it is and with the function
# given an attribute, with a hook that notes those events (or refuses one of them). The probe
# of which path ran stays off: it reads frames, which raises audit events of its own.
AUDITED = """
import sys
sys.path.insert(0, {tests!r})
import standin_host, quorvel
from fast_path_harness import assert_same, note, observe
from test_fast_path_signature import ABC, single_node, written
from node_function_shapes import as_classmethod

refuse = {{}}
function_ids = set()

def hook(event, args):
    if event == "builtins.id" and args[0] in function_ids:
        noted = "id"
    elif event == "object.__getattr__" and getattr(args[0], "__name__", None) == "run":
        noted = args[1]
    else:
        return
    note("audited", noted)
    if noted in refuse:
        raise refuse[noted]

def known(run):
    def make(record):
        attribute = run(record)
        function_ids.clear()  # only the live function's: a freed one's id may come again
        function_ids.add(id(getattr(attribute, "__func__", attribute)))
        return attribute
    return make

sys.addaudithook(hook)
host = standin_host.install()
runtime = quorvel.BlackBoxRuntime
runs = [written("(self, a, b=2)"), written("(self, *, a, b=2)"), written("(self, a, /, b, **rest)"),
        written("(cls, a)", binding=as_classmethod)]
for refused in [{{}}, {{"id": PermissionError("id")}}, {{"__code__": PermissionError("code")}},
                {{"__defaults__": PermissionError("defaults")}}, {{"__kwdefaults__": LookupError("keyword defaults")}},
                {{"id": KeyboardInterrupt()}}, {{"__code__": KeyboardInterrupt()}}]:
    refuse.clear()
    refuse.update(refused)
    for run in runs:
        build = single_node(known(run), ABC)
        own = observe(runtime, host, build, probe=False)
        slow = observe(runtime, host, build, tag=True, probe=False)
        assert any(event[0] == "audited" for event in slow.events), slow.events
        assert_same(own, slow)
print("compared")
"""


@pytest.mark.cryptography
def test_audit_hooks_see_the_same_events():
    assert run_python_ok(AUDITED.format(tests=str(TESTS))) == "compared\n"


# Every audit event of a run (but the id() events of the observation itself), for the other fast
# paths: the class attribute hidden with and without a metaclass of its own, the module's static
# methods called directly and through a replacement.
AUDITED_EVERYWHERE = """
import sys
sys.path.insert(0, {tests!r})
import standin_host, quorvel
import fast_path_harness
from fast_path_harness import Meta, assert_same, note, observe
import test_fast_path_hidden as hidden
import test_fast_path_runtime_methods as methods

def hook(event, args):
    if fast_path_harness._active_logs and event != "builtins.id":
        note("audited", event, *[arg for arg in args[1:2] if isinstance(arg, str)])

sys.addaudithook(hook)
host = standin_host.install()
runtime = quorvel.BlackBoxRuntime
for kinds in [("absent", []), ("absent", ["plain value"]), ("noted descriptor", []), ("plain value", ["property"])]:
    build = hidden.layout_build(kinds[0], base_kinds=kinds[1])
    assert_same(observe(runtime, host, build, probe=False), observe(runtime, host, build, metaclass=Meta, probe=False))
for name in methods.INTERNAL:
    own = observe(runtime, host, methods.rich_run, probe=False)
    other = observe(runtime, host, methods.rich_run, route=lambda s: methods.forwarded(runtime, name), probe=False)
    other.events = [event for event in other.events if event[0] != "forwarded"]
    assert_same(own, other)
print("compared")
"""


@pytest.mark.cryptography
def test_audit_hooks_see_the_same_events_elsewhere():
    assert run_python_ok(AUDITED_EVERYWHERE.format(tests=str(TESTS))) == "compared\n"


# A class changed often enough gets no version tag any more (CPython 3.13 gives each class at
# most a thousand), so that nothing keyed by its tag can tell of a change. Such a class is
# changed here a little more often than that, in a fresh interpreter, and then a watched object
# of it is replaced after runs: the run must leave the fast path all the same.
WORN_OUT_CLASS = """
import inspect, sys
sys.path.insert(0, {tests!r})
import standin_host, quorvel
from fast_path_harness import assert_same, observe
from test_fast_path_signature import ABC, WATCHED, single_node, written

host = standin_host.install()
runtime = quorvel.BlackBoxRuntime
build = single_node(written("(self, a, b=2)"), ABC)
for owner in (inspect.Signature, inspect.Parameter):
    for count in range(1100):
        owner.worn = count
        owner.worn  # a lookup gives the class a new version tag
    del owner.worn
for stand_in in WATCHED:
    observe(runtime, host, build)  # the fast path, its check made
    own = observe(runtime, host, build, route=lambda scenario: stand_in.values[0]())
    slow = observe(runtime, host, build, route=lambda scenario: stand_in.values[0](), tag=True)
    assert own.inspect_ran, stand_in.id
    assert_same(own, slow)
print("compared")
"""


@pytest.mark.cryptography
def test_a_change_to_a_class_without_version_tags_is_noticed():
    assert run_python_ok(WORN_OUT_CLASS.format(tests=str(TESTS))) == "compared\n"


# With no class watcher left at start-up, a watched object replaced after runs still leaves the
# fast path, and the module takes none of the dict watchers (an interpreter has eight).
NO_CLASS_WATCHER_LEFT = """
import sys
sys.path.insert(0, {tests!r})
import _testcapi


def free_dict_watchers():
    taken = []
    try:
        while True:
            taken.append(_testcapi.add_dict_watcher(0))
    except RuntimeError:
        pass
    for watcher in taken:
        _testcapi.clear_dict_watcher(watcher)
    return len(taken)


class_watchers = []
try:
    while True:
        class_watchers.append(_testcapi.add_type_watcher(0))
except RuntimeError:
    pass
free_before = free_dict_watchers()
import standin_host, quorvel
assert free_dict_watchers() == free_before, (free_before, free_dict_watchers())
from fast_path_harness import assert_same, observe
from test_fast_path_signature import ABC, WATCHED, single_node, written

host = standin_host.install()
runtime = quorvel.BlackBoxRuntime
build = single_node(written("(self, a, b=2)"), ABC)
for stand_in in WATCHED:
    observe(runtime, host, build)
    own = observe(runtime, host, build, route=lambda scenario: stand_in.values[0]())
    slow = observe(runtime, host, build, route=lambda scenario: stand_in.values[0](), tag=True)
    assert own.inspect_ran, stand_in.id
    assert_same(own, slow)
print("compared")
"""


@pytest.mark.cryptography
@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict and type watchers exist from CPython 3.12 on")
def test_without_a_class_watcher_left_changes_are_noticed_and_no_watcher_taken():
    assert run_python_ok(NO_CLASS_WATCHER_LEFT.format(tests=str(TESTS))) == "compared\n"


# --- an audit hook that changes the node function -------------------------------------------


def code_of(signature, values):
    """The code of `def run{signature}: return __record__((values))`, for a function whose
    globals hold __record__, as written's do."""
    namespace = {}
    exec(f"def run{signature}:\n    return __record__(({values},))\n", namespace)
    return namespace["run"].__code__


def sibling(function):
    """Another function of the same globals, taking everything, for __wrapped__."""
    namespace = function.__globals__
    exec("def wrapped_run(self, c, **rest):\n    return __record__((c,))\n", namespace)
    return namespace["wrapped_run"]


def forward_from_function():
    """inspect._signature_from_function replaced, once, by a stand-in that notes its calls and
    forwards them."""
    original = inspect._signature_from_function
    if getattr(original, "stand_in", False):
        return

    @functools.wraps(original)
    def forwarding(*args, **kwargs):
        note("forwarded", "_signature_from_function")
        return original(*args, **kwargs)

    forwarding.stand_in = True
    inspect._signature_from_function = forwarding


SIGNATURE_C_B = inspect.Signature(
    [
        inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD),
        inspect.Parameter("b", inspect.Parameter.KEYWORD_ONLY),
    ]
)

# (the event, as the hook notes it, on which the hook changes the function once; the change;
# the node function). The changes on the id() event come before inspect looks for a
# signature of the function's own and reads its code; those on a later event after inspect read
# what that event is raised for.
HOOK_CHANGES = {
    "__signature__ on id()": ("id", lambda f: setattr(f, "__signature__", SIGNATURE_C_B), PLAIN),
    "__text_signature__ on id()": ("id", lambda f: setattr(f, "__text_signature__", "($self, c, /, b)"), PLAIN),
    "an attribute on id()": ("id", lambda f: setattr(f, "given", 1), PLAIN),
    "an attribute, then deleted, on id()": ("id", lambda f: (setattr(f, "given", 1), delattr(f, "given")), PLAIN),
    "__code__ on id()": ("id", lambda f: setattr(f, "__code__", code_of("(self, c, *, b=2)", "c, b")), PLAIN),
    "__code__ on __code__": (
        "__code__",
        lambda f: setattr(f, "__code__", code_of("(self, /, c, **rest)", "c")),
        PLAIN,
    ),
    "__code__ on __defaults__": (
        "__defaults__",
        lambda f: setattr(f, "__code__", code_of("(self, c, b=2)", "c, b")),
        PLAIN,
    ),
    "__defaults__ on id()": ("id", lambda f: setattr(f, "__defaults__", (5,)), PLAIN),
    "__kwdefaults__ on __defaults__": (
        "__defaults__",
        lambda f: setattr(f, "__kwdefaults__", {"b": 7}),
        written("(self, *, a, b=2)"),
    ),
    "annotations on id()": ("id", lambda f: setattr(f, "__annotations__", {"a": int}), PLAIN),
    "__wrapped__ on id()": ("id", lambda f: setattr(f, "__wrapped__", sibling(f)), PLAIN),
    "__partialmethod__ on id()": (
        "id",
        lambda f: setattr(f, "__partialmethod__", functools.partialmethod(sibling(f), 3)),
        PLAIN,
    ),
    "an attribute keyed by no str on id()": ("id", lambda f: f.__dict__.__setitem__(NotedKey("x"), 1), PLAIN),
    "a keyword name in __code__ on __code__": (
        "__code__",
        lambda f: setattr(f, "__code__", code_of("(self, a, b)", "a, b").replace(co_varnames=("self", "class", "b"))),
        PLAIN,
    ),
    "annotations of a dict subclass on __code__": (
        "__code__",
        lambda f: setattr(f, "__annotations__", NotedDict(a=int)),
        PLAIN,
    ),
    "__defaults__ of a tuple subclass on id()": (
        "id",
        lambda f: setattr(f, "__defaults__", NotedDefaults((5,))),
        PLAIN,
    ),
    "inspect._signature_from_function replaced on id()": ("id", lambda f: forward_from_function(), PLAIN),
    "a duplicate name in __code__ on __code__": (
        "__code__",
        lambda f: setattr(f, "__code__", code_of("(self, a, b)", "a, b").replace(co_varnames=("self", "a", "a"))),
        PLAIN,
    ),
    "an implicit .0 in __code__ on id()": (
        "id",
        lambda f: setattr(f, "__code__", code_of("(self, a, b)", "a, b").replace(co_varnames=("self", ".0", "b"))),
        PLAIN,
    ),
    "var-positional first in __code__ on __code__": (
        "__code__",
        lambda f: setattr(f, "__code__", code_of("(*args, b=None)", "args, b")),
        PLAIN,
    ),
    "no parameter in __code__ on __code__": ("__code__", lambda f: setattr(f, "__code__", code_of("()", "1")), PLAIN),
    "__defaults__ of a tuple subclass, longer than the parameters, on __defaults__": (
        "__defaults__",
        lambda f: setattr(f, "__defaults__", NotedDefaults((1, 2, 3, 4))),
        PLAIN,
    ),
    "__kwdefaults__ with a key whose comparison raises, on __kwdefaults__": (
        "__kwdefaults__",
        lambda f: setattr(f, "__kwdefaults__", keyed((NotedKey("b", LookupError("no")), 0))),
        written("(self, *, a, b=2)"),
    ),
    "annotations with a key that is no str, on __code__": (
        "__code__",
        lambda f: setattr(f, "__annotations__", keyed((NotedKey("a"), 0), ("a", int))),
        written("(self, a, b=2)"),
    ),
    "__kwdefaults__ of a dict subclass on __defaults__": (
        "__defaults__",
        lambda f: setattr(f, "__kwdefaults__", NotedDict(b=7)),
        written("(self, *, a, b=2)"),
    ),
}

# Each change made by a hook in a fresh interpreter, in the node function's run as it is and
# in the run made with the function given an attribute (the slow path): the same events, the
# same keyword arguments and outcome. The hook notes the events and the reads of the function
# inspect raises them for.
HOOK_CHANGING = """
import sys
sys.path.insert(0, {tests!r})
import standin_host, quorvel
from fast_path_harness import assert_same, note, observe
from test_fast_path_signature import ABC, HOOK_CHANGES, single_node

event_name, change, run = HOOK_CHANGES[{case!r}]
live = {{}}

def hook(event, args):
    function = live.get("function")
    if function is None:
        return
    if event == "builtins.id" and args[0] == live["id"]:
        noted = "id"
    elif event == "object.__getattr__" and args[0] is function:
        noted = args[1]
    else:
        return
    note("audited", noted)
    if noted == event_name and not live.get("changed"):
        live["changed"] = True
        change(function)

def known(make):
    def made(record):
        attribute = make(record)
        live.clear()
        function = getattr(attribute, "__func__", attribute)
        live["id"] = id(function)  # not in the hook: id() raises the event it looks for
        live["function"] = function
        return attribute
    return made

sys.addaudithook(hook)
host = standin_host.install()
runtime = quorvel.BlackBoxRuntime
build = single_node(known(run), ABC)
own = observe(runtime, host, build, probe=False)
assert live.get("changed"), own.events
slow = observe(runtime, host, build, tag=True, probe=False)
assert live.get("changed"), slow.events
assert_same(own, slow)
print("compared")
"""


# Attributes given on the id() event that make inspect unwrap the function further or read
# another function from it: the fast path then calls inspect.signature, which raises the
# events a second time.
RAISED_TWICE = {"__wrapped__ on id()", "__partialmethod__ on id()", "an attribute keyed by no str on id()"}
# What inspect.signature is made of, and whether anything watches the interpreter run, is
# checked before the events only: what a hook changes there is not seen by the fast path.
NOT_SEEN = {"inspect._signature_from_function replaced on id()"}


def hook_change_marks(case):
    if case in RAISED_TWICE:
        return pytest.mark.xfail(FAST_PATHS, strict=True, reason="the audit events are raised again")
    if case in NOT_SEEN:
        return pytest.mark.xfail(FAST_PATHS, strict=True, reason="inspect changed by an audit hook")
    return ()


@pytest.mark.cryptography
@pytest.mark.parametrize("case", [pytest.param(case, marks=hook_change_marks(case)) for case in HOOK_CHANGES])
def test_an_audit_hook_that_changes_the_function(case):
    assert run_python_ok(HOOK_CHANGING.format(tests=str(TESTS), case=case)) == "compared\n"
