"""Node functions of every parameter shape for the signature filter's tests: compiled from a
parameter list, renamed afterwards through their code (keywords, names that are no
identifiers, duplicates, the implicit ".0"), with defaults, keyword defaults and annotations of
any kind, and bound in any way a node class can offer its FUNCTION. Also what inspect.signature
itself admits, which the filter must match."""

import functools
import inspect
import types

from hypothesis import strategies as st

from fast_path_harness import note

POSITIONAL_ONLY = "positional-only"
POSITIONAL_OR_KEYWORD = "positional-or-keyword"
VAR_POSITIONAL = "var-positional"
KEYWORD_ONLY = "keyword-only"
VAR_KEYWORD = "var-keyword"


class Shape:
    """A parameter list: `kinds` in declaration order, and the names the code ends up with
    (given in that same order), `defaults` the __defaults__ tuple (or any object for it) and
    `kwdefaults`, `annotations` what the function gets as such (None: none set)."""

    def __init__(self, kinds, names=None, defaults=None, kwdefaults=None, annotations=None):
        self.kinds = list(kinds)
        self.names = list(names) if names is not None else [f"p{i}" for i in range(len(self.kinds))]
        self.defaults = defaults
        self.kwdefaults = kwdefaults
        self.annotations = annotations

    def __repr__(self):
        return (
            f"Shape({self.kinds!r}, names={self.names!r}, defaults={self.defaults!r}, "
            f"kwdefaults={self.kwdefaults!r}, annotations={self.annotations!r})"
        )

    def source(self):
        """def run(...) with placeholder names; its body notes and returns every parameter."""
        parts, seen_star = [], False
        placeholders = [f"p{i}" for i in range(len(self.kinds))]
        for index, (kind, name) in enumerate(zip(self.kinds, placeholders, strict=True)):
            if kind == KEYWORD_ONLY and not seen_star:
                parts.append("*")
                seen_star = True
            if kind == VAR_POSITIONAL:
                parts.append(f"*{name}")
                seen_star = True
            elif kind == VAR_KEYWORD:
                parts.append(f"**{name}")
            else:
                parts.append(name)
            if kind == POSITIONAL_ONLY and (index + 1 == len(self.kinds) or self.kinds[index + 1] != POSITIONAL_ONLY):
                parts.append("/")
        values = "".join(f"{name}, " for name in placeholders)
        return f"def run({', '.join(parts)}):\n    return __record__(({values}))\n"

    def code_names(self):
        """The names in the order the code lists them: positional ones, keyword-only ones,
        then *args and **kwargs."""
        order = {POSITIONAL_ONLY: 0, POSITIONAL_OR_KEYWORD: 0, KEYWORD_ONLY: 1, VAR_POSITIONAL: 2, VAR_KEYWORD: 3}
        ranked = sorted(range(len(self.kinds)), key=lambda i: (order[self.kinds[i]], i))
        return tuple(self.names[i] for i in ranked)

    def function(self, record):
        """A new plain function of this shape whose body calls record(values)."""
        namespace = {"__record__": record}
        exec(self.source(), namespace)
        function = namespace["run"]
        function.__code__ = function.__code__.replace(co_varnames=self.code_names())
        if self.defaults is not None:
            function.__defaults__ = self.defaults() if callable(self.defaults) else self.defaults
        if self.kwdefaults is not None:
            function.__kwdefaults__ = self.kwdefaults() if callable(self.kwdefaults) else self.kwdefaults
        if self.annotations is not None:
            function.__annotations__ = self.annotations() if callable(self.annotations) else self.annotations
        return function


def returning(record):
    """What a compiled node function's body calls: notes the values, returns them as the one
    output."""

    def record_values(values):
        record(values)
        return (values,)

    return record_values


# --- how a node class offers its function ----------------------------------------------------


def as_method(function):
    return function


def as_classmethod(function):
    return classmethod(function)


def as_staticmethod(function):
    return staticmethod(function)


class Holder:
    """Something to bind a function to other than the node object."""


def bound_elsewhere(function):
    return property(lambda self: types.MethodType(function, Holder()))


def as_partial(function):
    """functools.partial(function, None): the first parameter given by position."""
    return property(lambda self: functools.partial(function, None))


def as_callable_object(function):
    """An object whose class's __call__ is the function: the node function is the object."""
    cls = type("CallableObject", (), {"__call__": function})
    instance = cls()
    return property(lambda self: instance)


def as_bound_call(function):
    """The bound __call__ method of such an object: a bound plain function again."""
    cls = type("CallableObject", (), {"__call__": function})
    instance = cls()
    return property(lambda self: instance.__call__)


def as_wrapper(function):
    """A decorator's wrapper (functools.wraps: __wrapped__ and a copied __dict__)."""

    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        return function(*args, **kwargs)

    return wrapper


def as_partialmethod(function):
    return functools.partialmethod(function)


def with_a_signature(function):
    """A function that says its signature is another: (self, *, a, **kw) whatever its code."""
    kinds = inspect.Parameter
    function.__signature__ = inspect.Signature(
        [kinds("self", kinds.POSITIONAL_OR_KEYWORD), kinds("a", kinds.KEYWORD_ONLY), kinds("kw", kinds.VAR_KEYWORD)]
        if function.__code__.co_flags & inspect.CO_VARKEYWORDS
        else [kinds("self", kinds.POSITIONAL_OR_KEYWORD), kinds("a", kinds.KEYWORD_ONLY)]
    )
    return function


BINDINGS = {
    "method": as_method,
    "classmethod": as_classmethod,
    "staticmethod": as_staticmethod,
    "bound to another object": bound_elsewhere,
    "functools.partial": as_partial,
    "callable object": as_callable_object,
    "bound __call__ of an object": as_bound_call,
    "decorated with functools.wraps": as_wrapper,
    "functools.partialmethod": as_partialmethod,
    "given a __signature__": with_a_signature,
}


def node_run(shape, binding):
    """The `run` factory of a Scenario node: given the function that notes a call, the class
    attribute holding a new function of `shape`, offered as `binding` names."""

    def make(record):
        return BINDINGS[binding](shape.function(returning(record)))

    return make


# --- hostile keys and containers --------------------------------------------------------------


class NotedKey:
    """A mapping key that hashes as `text` does, and notes each comparison made with it; once
    the mapping that holds it is made (see `keyed`), such a comparison raises `error`, when
    given."""

    def __init__(self, text, error=None):
        self.text = text
        self.error = error
        self.armed = False

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        note("key compared", self.text, other if isinstance(other, str) else type(other).__name__)
        if self.armed and self.error is not None:
            raise self.error
        return False

    def __repr__(self):
        return f"NotedKey({self.text!r}, {self.error!r})"


def keyed(*pairs, cls=dict):
    """A mapping of `pairs` (in that order), whose NotedKey keys are armed once it is made."""
    mapping = cls(pairs)
    for key, _ in pairs:
        if isinstance(key, NotedKey):
            key.armed = True
    return mapping


class NotedDict(dict):
    """A dict subclass whose get notes its key."""

    def get(self, key, default=None):
        note("get", key)
        return super().get(key, default)


class NotedDefaults(tuple):
    """A tuple subclass for __defaults__ whose length and items are noted when asked."""

    def __len__(self):
        note("defaults length")
        return super().__len__()

    def __getitem__(self, index):
        note("defaults item", index)
        return super().__getitem__(index)


class NotedName(str):
    """An input name of a str subclass that notes its hashing and comparisons."""

    def __hash__(self):
        note("name hashed", str(self))
        return super().__hash__()

    def __eq__(self, other):
        note("name compared", str(self), str(other) if isinstance(other, str) else type(other).__name__)
        return super().__eq__(other)


# --- what inspect.signature admits ----------------------------------------------------------


def admitted_by_inspect(node_fn, call_kwargs):
    """The keyword arguments the node function is to receive: those inspect.signature admits
    by keyword, every one when it has a **kwargs or when the signature raises an Exception."""
    every, accepted = False, set()
    try:
        for parameter in inspect.signature(node_fn).parameters.values():
            if parameter.kind == inspect.Parameter.VAR_KEYWORD:
                every = True
            elif parameter.kind in (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY):
                accepted.add(parameter.name)
    except Exception:  # noqa: BLE001 - an uninspectable function takes every input
        every = True
    return dict(call_kwargs) if every else {key: value for key, value in call_kwargs.items() if key in accepted}


# --- generated shapes -------------------------------------------------------------------------

PLAIN_NAMES = ["self", "a", "b", "c", "args", "kw", "é", "名前"]
ODD_NAMES = ["class", "if", "None", "match", "_", "type", ".0", ".1", "1x", "", "a-b"]
NAME = st.one_of(st.sampled_from(PLAIN_NAMES), st.sampled_from(ODD_NAMES))
INPUT_NAMES = PLAIN_NAMES + ["class", "match", "zz", ".0", "1x"]


@st.composite
def shapes(draw):
    kinds = (
        [POSITIONAL_ONLY] * draw(st.integers(0, 2))
        + [POSITIONAL_OR_KEYWORD] * draw(st.integers(0, 3))
        + [VAR_POSITIONAL] * draw(st.integers(0, 1))
        + [KEYWORD_ONLY] * draw(st.integers(0, 2))
        + [VAR_KEYWORD] * draw(st.integers(0, 1))
    )
    # Mostly the plain names in order, sometimes any name at all (duplicates included).
    if draw(st.booleans()):
        names = [f"{PLAIN_NAMES[i % len(PLAIN_NAMES)]}{'' if i < len(PLAIN_NAMES) else i}" for i in range(len(kinds))]
        names = draw(st.permutations(names))
    else:
        names = draw(st.lists(NAME, min_size=len(kinds), max_size=len(kinds)))
    positional = sum(kind in (POSITIONAL_ONLY, POSITIONAL_OR_KEYWORD) for kind in kinds)
    keyword_only = [name for kind, name in zip(kinds, names, strict=True) if kind == KEYWORD_ONLY]

    defaults = None
    count = draw(st.integers(0, positional + 2))  # longer than the positional parameters, too
    if count:
        values = tuple(f"default {i}" for i in range(count))
        defaults = draw(st.sampled_from([values, NotedDefaults(values)]))

    kwdefaults = None
    if keyword_only or draw(st.booleans()):
        chosen = draw(st.lists(st.sampled_from(keyword_only or ["a"]), unique=True, max_size=2))
        kwdefaults = {name: f"keyword default {name}" for name in chosen}
        extra = draw(st.sampled_from(["none", "noted key", "raising key", "dict subclass"]))
        if extra == "noted key":
            kwdefaults = keyed((NotedKey(chosen[0] if chosen else "a"), 0), *kwdefaults.items())
        elif extra == "raising key":
            kwdefaults = keyed((NotedKey(chosen[0] if chosen else "a", LookupError("key")), 0), *kwdefaults.items())
        elif extra == "dict subclass":
            kwdefaults = NotedDict(kwdefaults)

    annotations = None
    kind = draw(st.sampled_from(["none", "plain", "noted key", "raising key", "dict subclass"]))
    if kind != "none":
        annotated = draw(st.lists(st.sampled_from(names or ["a"]), unique=True, max_size=3))
        annotations = {name: f"annotation of {name}" for name in annotated}
        annotations["return"] = "result"
        target = annotated[0] if annotated else "a"
        if kind == "noted key":
            annotations = keyed((NotedKey(target), 0), *annotations.items())
        elif kind == "raising key":
            annotations = keyed((NotedKey(target, LookupError("annotation")), 0), *annotations.items())
        elif kind == "dict subclass":
            annotations = NotedDict(annotations)
    return Shape(kinds, names, defaults=defaults, kwdefaults=kwdefaults, annotations=annotations)


def inputs():
    return st.dictionaries(st.sampled_from(INPUT_NAMES), st.integers(0, 9), max_size=4)
