"""Observing a run of the full build's runner completely, so that a fast path of the module can be
compared with its slow path on the same inputs.

An observation holds every host interaction in order (registry lookups, node objects made,
INPUT_TYPES() calls, each node function call with the keyword arguments it received and the
node class's own `hidden` during that call, and whatever the test's own objects note, such as a
descriptor read or a key compared), the outcome (the result, or the exception with its exact
type, message, arguments and its whole cause and context chain), and each class's own `hidden`
afterwards. Objects are described by structure, and objects that are neither plain values nor
containers by the order in which they first appear, so "the same object" is compared too.

The slow paths are reached only through their own conditions (a trace function, a profile
function, a sys.monitoring tool, an equivalent stand-in for an object inspect.signature relies
on, an attribute on a node function, a trivial metaclass, a static method replaced by one that
forwards to the original). `InspectProbe` tells whether inspect.signature's own code ran during
a run: garbage collections are made to happen on nearly every allocation and each one looks at
the frames then running. That only says which path was taken, and is no part of a comparison.
"""

import contextlib
import gc
import inspect
import sys
import types

MISSING = object()

# --- what the test's own objects note while a run is observed -------------------------------

_active_logs = []


def note(*event):
    """Adds `event` to the observation running now (nothing outside an observation)."""
    if _active_logs:
        _active_logs[-1].append(event)


# --- objects that note how they are used ------------------------------------------------------


class NotedDescriptor:
    """A non-data descriptor whose reads are noted; raises `error` instead when given."""

    def __init__(self, value="described", error=None):
        self.value = value
        self.error = error

    def __get__(self, instance, owner):
        note("descriptor read", None if instance is None else "instance", owner.__name__)
        if self.error is not None:
            raise self.error
        return self.value


class NotedDataDescriptor(NotedDescriptor):
    def __set__(self, instance, value):
        note("descriptor set")

    def __delete__(self, instance):
        note("descriptor deleted")


class CollidingKey(str):
    """A namespace key of a str subclass that hashes as the name `collides_with` does (a class
    body's namespace keeps such a key as it is). Each comparison is noted; the first one runs
    `first_comparison(key)` when given; each answers `equal`, or raises `error` when given."""

    def __new__(cls, text, collides_with, equal=False, error=None, first_comparison=None):
        key = super().__new__(cls, text)
        key.collides_with = collides_with
        key.equal = equal
        key.error = error
        key.first_comparison = first_comparison
        return key

    def __hash__(self):
        return hash(self.collides_with)

    def __eq__(self, other):
        note("key compared", str.__str__(self), other)
        action, self.first_comparison = self.first_comparison, None
        if action is not None:
            action(self)
        if self.error is not None:
            raise self.error
        return self.equal


# --- descriptions ----------------------------------------------------------------------------

PLAIN_TYPES = (int, float, complex, str, bytes, bool, type(None))


class Describer:
    """Structural descriptions within one observation; other objects are numbered by their
    first appearance, and kept alive so that no number is handed out twice."""

    def __init__(self, numbered=True):
        self.numbered = numbered
        self._numbers = {}
        self._kept = []

    def number(self, value):
        if not self.numbered:
            return None
        key = id(value)
        if key not in self._numbers:
            self._numbers[key] = len(self._numbers)
            self._kept.append(value)
        return self._numbers[key]

    def __call__(self, value, depth=0):
        kind = type(value)
        if depth > 12:
            return ("deep", kind.__name__)
        if kind in PLAIN_TYPES:
            return (kind.__name__, value)
        if isinstance(value, BaseException):
            return self.exception(value, depth + 1)
        if isinstance(value, type):
            return ("class", value.__qualname__)
        if isinstance(value, (tuple, list)):
            iterate = tuple.__iter__ if isinstance(value, tuple) else list.__iter__
            return (kind.__qualname__, self.number(value), tuple(self(item, depth + 1) for item in iterate(value)))
        if isinstance(value, dict):
            items = dict.items(value)
            return (
                kind.__qualname__,
                self.number(value),
                tuple((self(key, depth + 1), self(item, depth + 1)) for key, item in items),
            )
        if kind is types.SimpleNamespace:
            return ("namespace", self.number(value), self(dict(vars(value)), depth + 1))
        if isinstance(value, str):  # a str subclass: its class and its text
            return (kind.__qualname__, str.__str__(value))
        return ("object", kind.__qualname__, self.number(value))

    def exception(self, error, depth=0):
        if depth > 12:
            return ("deep exception", type(error).__qualname__)
        return (
            "exception",
            f"{type(error).__module__}.{type(error).__qualname__}",
            str(error),
            tuple(self(arg, depth + 1) for arg in error.args),
            None if error.__cause__ is None else self.exception(error.__cause__, depth + 1),
            None if error.__context__ is None else self.exception(error.__context__, depth + 1),
            error.__suppress_context__,
        )


def own_hidden(cls):
    """The class's own attribute `hidden`, or MISSING: found by walking its namespace, so
    that no key of the host's is asked to compare itself."""
    for key, value in vars(cls).items():
        if type(key) is str and str.__eq__(key, "hidden"):
            return value
    return MISSING


def hidden_state(cls, describe):
    """The class's own attribute `hidden`, and every namespace entry under a key that is no
    exact str (which a lookup of "hidden" may find)."""
    own = own_hidden(cls)
    odd = tuple((describe(key), describe(value)) for key, value in vars(cls).items() if type(key) is not str)
    return (("absent",) if own is MISSING else ("own", describe(own))) + odd


# --- the observed scenario --------------------------------------------------------------------


class Meta(type):
    """A metaclass that changes nothing: its classes take the runner's general attribute path."""


class Scenario:
    """The node classes of one observation, made by its builder. `metaclass` and `tag` are the
    observation's variant: the metaclass of the classes made here (unless a class names its
    own), and whether each plain node function gets an attribute of its own."""

    def __init__(self, describe, metaclass=type, tag=False):
        self.describe = describe
        self.metaclass = metaclass
        self.tag = tag
        self.registry = {}  # class_type -> class, as the host's NODE_CLASS_MAPPINGS holds them
        self.classes = []  # every class made here, bases included, in order
        self.received = []  # what each node function call received, as it was
        self.hidden_seen = []  # and the class's own `hidden` then (MISSING for none)
        self.tagged = 0  # node functions given an attribute

    def record(self, name, received):
        """What node class `name`'s function notes when it is called: what it received, and
        every class's own `hidden` then."""
        self.received.append(received)
        self.hidden_seen.append(own_hidden(self.registry[name]))
        note("call", name, self.describe(received), self.hidden_states())

    def hidden_states(self):
        """Each class's own `hidden` now, so that when the runner sets and restores it shows
        against every call the scenario sees."""
        return tuple((cls.__qualname__, hidden_state(cls, self.describe)) for cls in self.classes)

    def base(self, name, bases=(), metaclass=None, namespace=None, **attributes):
        """A class `name` (not registered); `namespace` may hold keys that are no identifiers."""
        cls = (metaclass or self.metaclass)(name, bases, {**attributes, **(namespace or {})})
        self.classes.append(cls)
        return cls

    def node(self, name, run=None, declared=None, bases=(), metaclass=None, namespace=None, **class_attributes):
        """Registers a node class `name`. `run(record)` makes the attribute its FUNCTION names
        (given the function that notes a call); by default a function taking every keyword
        that returns the values it received. `declared` is what INPUT_TYPES() returns (called
        when callable)."""

        def record(received):
            self.record(name, received)

        def default(record):
            def run(self, **inputs):
                record(inputs)
                return tuple(inputs.values()) or (None,)

            return run

        def INPUT_TYPES(cls):
            note("INPUT_TYPES", name, self.hidden_states())
            result = declared() if callable(declared) else declared
            return {} if result is None else result

        def __init__(self):
            note("new", name)

        attribute = (run or default)(record)
        if self.tag:
            self.tagged += tag_function(attribute)
        attributes = {
            "FUNCTION": "run",
            "run": attribute,
            "INPUT_TYPES": classmethod(INPUT_TYPES),
            "__init__": __init__,
        }
        attributes.update(class_attributes)
        attributes.update(namespace or {})
        cls = (metaclass or self.metaclass)(name, bases or (object,), attributes)
        self.classes.append(cls)
        self.registry[name] = cls
        return cls


def tag_function(attribute):
    """Gives the plain function behind a class attribute (a function or a classmethod) an
    attribute of its own; whether there was one."""
    function = attribute.__func__ if isinstance(attribute, classmethod) else attribute
    if not isinstance(function, types.FunctionType):
        return False
    function.given_an_attribute = True
    return True


class RecordingMappings:
    """The host's NODE_CLASS_MAPPINGS for one observation: only `get`, every call noted."""

    def __init__(self, scenario):
        self._scenario = scenario

    def get(self, class_type):
        note("lookup", class_type, self._scenario.hidden_states())
        return self._scenario.registry.get(class_type)


class Observation:
    def __init__(self, scenario, events, outcome, raw, after, inspect_ran):
        self.scenario = scenario
        self.events = events
        self.outcome = outcome
        self.raw = raw  # the result, or the exception raised
        self.after = after
        self.inspect_ran = inspect_ran

    def comparable(self):
        return {"events": self.events, "outcome": self.outcome, "classes after": self.after}

    def __repr__(self):
        return f"Observation({self.comparable()!r}, inspect_ran={self.inspect_ran})"


def observe(runtime, host, build, *, metaclass=type, tag=False, route=None, call=None, probe=True):
    """Builds a scenario (`build(scenario)` returns the arguments of execute_subprompt, or of
    `call` when given), runs it under `route` (a context manager factory taking the scenario,
    or None) and returns what was observed. Without `probe`, which path ran is not looked at
    (the probe reads frames, which audit hooks see)."""
    describe = Describer()
    scenario = Scenario(describe, metaclass=metaclass, tag=tag)
    arguments = build(scenario)
    host.nodes.NODE_CLASS_MAPPINGS = RecordingMappings(scenario)
    action = call or runtime.execute_subprompt
    events = []
    _active_logs.append(events)
    try:
        with (
            InspectProbe() if probe else contextlib.nullcontext() as inspect_probe,
            route(scenario) if route else contextlib.nullcontext(),
        ):
            try:
                raw = action(*arguments)
                outcome = ("returned", describe(raw))
            except BaseException as error:  # noqa: BLE001 - every outcome is compared
                raw = error
                outcome = ("raised", describe.exception(error))
    finally:
        _active_logs.pop()
    after = [(cls.__qualname__, hidden_state(cls, describe)) for cls in scenario.classes]
    return Observation(scenario, events, outcome, raw, after, inspect_probe.ran if probe else None)


def assert_same(fast, slow):
    """The two observations agree in every event, the outcome and the classes afterwards."""
    fast_view, slow_view = fast.comparable(), slow.comparable()
    for key in fast_view:
        assert fast_view[key] == slow_view[key], (
            f"{key} differ:\n  fast: {fast_view[key]!r}\n  slow: {slow_view[key]!r}"
        )


def document(sub_prompt, outputs=(), inputs=()):
    return {
        "sub_prompt": sub_prompt,
        "exposed_inputs": [entry if isinstance(entry, dict) else {"name": entry} for entry in inputs],
        "exposed_outputs": [{"source": list(source)} for source in outputs],
    }


def node(class_type, **inputs):
    return {"class_type": class_type, "inputs": inputs}


# --- which path ran ---------------------------------------------------------------------------

INSPECT_FILE = inspect.__file__


class InspectProbe:
    """Whether any frame of inspect's own code was running at a garbage collection during the
    block; collections are made to happen on nearly every allocation meanwhile (the older
    generations are left alone, so that each stays cheap)."""

    def __init__(self):
        self.functions = set()

    @property
    def ran(self):
        return bool(self.functions)

    def _callback(self, phase, info):
        if phase != "start":
            return
        frame = sys._getframe(1)
        while frame is not None:
            if frame.f_code.co_filename == INSPECT_FILE:
                self.functions.add(frame.f_code.co_name)
                return
            frame = frame.f_back

    def __enter__(self):
        self._threshold = gc.get_threshold()
        gc.callbacks.append(self._callback)
        gc.set_threshold(1, 1_000_000, 1_000_000)
        return self

    def __exit__(self, *exc_info):
        gc.set_threshold(*self._threshold)
        gc.callbacks.remove(self._callback)
        return False


# --- routes to the signature filter's slow path ----------------------------------------------


@contextlib.contextmanager
def replaced(owner, name, value):
    """owner.name = value for the block (in the owner's own namespace), then as before."""
    had = name in vars(owner)
    old = vars(owner).get(name)
    setattr(owner, name, value)
    try:
        yield
    finally:
        if had:
            setattr(owner, name, old)
        else:
            delattr(owner, name)


def forwarding(function, noted=True):
    """A plain function that calls `function` with what it is given (noting each call, unless
    told not to)."""

    def forward(*args, **kwargs):
        if noted:
            note("forwarded", function.__qualname__)
        return function(*args, **kwargs)

    forward.__qualname__ = f"forwarding {function.__qualname__}"
    return forward


@contextlib.contextmanager
def traced(scenario=None):
    def tracer(frame, event, arg):
        return None

    previous = sys.gettrace()
    sys.settrace(tracer)
    try:
        yield
    finally:
        sys.settrace(previous)


@contextlib.contextmanager
def profiled(scenario=None):
    def profiler(frame, event, arg):
        return None

    previous = sys.getprofile()
    sys.setprofile(profiler)
    try:
        yield
    finally:
        sys.setprofile(previous)


@contextlib.contextmanager
def monitoring_tool(scenario=None):
    """A sys.monitoring tool registered for the block (CPython 3.12 on), with no events."""
    monitoring = sys.monitoring
    tool = next(tool for tool in range(6) if monitoring.get_tool(tool) is None)
    monitoring.use_tool_id(tool, "fast-path comparison")
    try:
        yield
    finally:
        monitoring.free_tool_id(tool)


@contextlib.contextmanager
def wrapped_signature(scenario=None):
    """inspect.signature replaced by a function that calls the real one."""
    with replaced(inspect, "signature", forwarding(inspect.signature, noted=False)):
        yield


HAS_MONITORING = sys.version_info >= (3, 12)


def watched_from_outside():
    """Whether a trace or profile function or a sys.monitoring tool was already set (a
    coverage tool, a debugger): the fast path is then off everywhere, so which path ran says
    nothing."""
    tools = HAS_MONITORING and any(sys.monitoring.get_tool(tool) is not None for tool in range(6))
    return sys.gettrace() is not None or sys.getprofile() is not None or tools


# Each route turns the fast path off for the whole run, whatever the node function.
GLOBAL_SIGNATURE_ROUTES = {
    "wrapped inspect.signature": wrapped_signature,
    "trace function": traced,
    "profile function": profiled,
    **({"sys.monitoring tool": monitoring_tool} if HAS_MONITORING else {}),
}


def assert_metaclasses_agree(runtime, host, build):
    """The observation of `build` with its node classes made by `type` (the one-lookup path) is
    the one with a metaclass that changes nothing (getattr as it is); returns it."""
    fast = observe(runtime, host, build, metaclass=type)
    slow = observe(runtime, host, build, metaclass=Meta)
    assert_same(fast, slow)
    return fast
