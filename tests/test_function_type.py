"""The function type and the argument and result conventions, over every declared function."""

import ctypes
import inspect

import pytest

from declarations import (
    EXPECTED_TYPE_TEXT,
    FULL_BUILD,
    FUNCTIONS,
    METHODS,
    NO_ANNOTATION,
    NO_DEFAULT,
    REFUSED_ARGUMENTS,
    VALID_ARGUMENT,
)
from execution_graph import document, keep_execute_nodes, node

pytestmark = pytest.mark.both

DECLARED = [(name, name, params, result) for name, params, result in FUNCTIONS] + [
    (name, f"BlackBoxRuntime.{name}", params, result) for name, params, result in METHODS
]


def lookup(quorvel, qualname):
    owner = quorvel
    for part in qualname.split("."):
        owner = getattr(owner, part)
    return owner


def reference_def(qualname, params, result):
    """A plain Python function with the same signature, for comparing the interpreter's texts."""
    namespace = {}
    parts = []
    for index, (name, _annotation, default) in enumerate(params):
        if default is NO_DEFAULT:
            parts.append(name)
        else:
            namespace[f"_default{index}"] = default
            parts.append(f"{name}=_default{index}")
    exec(f"def reference({', '.join(parts)}): pass", namespace)
    function = namespace["reference"]
    function.__qualname__ = qualname
    function.__name__ = qualname.rsplit(".", 1)[-1]
    function.__annotations__ = expected_annotations(params, result)
    return function


def expected_annotations(params, result):
    annotations = {name: annotation for name, annotation, _ in params if annotation is not NO_ANNOTATION}
    if result is not NO_ANNOTATION:
        annotations["return"] = result
    return annotations


def ids(cases):
    return [case[1] for case in cases]


@pytest.mark.parametrize("name, qualname, params, result", DECLARED, ids=ids(DECLARED))
class TestIntrospection:
    def test_names_module_and_doc(self, quorvel, name, qualname, params, result):
        function = lookup(quorvel, qualname)
        assert function.__name__ == name
        assert function.__qualname__ == qualname
        assert function.__module__ == "quorvel"
        assert function.__doc__ is None
        assert function.__kwdefaults__ is None

    def test_annotations_are_the_type_texts(self, quorvel, name, qualname, params, result):
        function = lookup(quorvel, qualname)
        annotations = function.__annotations__
        assert annotations == expected_annotations(params, result)
        assert list(annotations) == list(expected_annotations(params, result))
        assert function.__annotations__ is annotations

    def test_defaults(self, quorvel, name, qualname, params, result):
        function = lookup(quorvel, qualname)
        defaults = tuple(default for _, _, default in params if default is not NO_DEFAULT)
        if defaults:
            assert function.__defaults__ == defaults
            assert [type(d) for d in function.__defaults__] == [type(d) for d in defaults]
        else:
            assert function.__defaults__ is None

    def test_signature_equals_a_plain_def(self, quorvel, name, qualname, params, result):
        function = lookup(quorvel, qualname)
        signature = inspect.signature(function)
        assert signature == inspect.signature(reference_def(qualname, params, result))
        assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in signature.parameters.values())
        assert inspect.signature(function) is signature

    def test_reads_as_a_routine(self, quorvel, name, qualname, params, result):
        function = lookup(quorvel, qualname)
        assert callable(function)
        assert inspect.isroutine(function)


def binding_failures(params):
    """Calls that a def of this signature refuses while binding, as (args, kwargs)."""
    count = len(params)
    required = sum(1 for _, _, d in params if d is NO_DEFAULT)
    names = [name for name, _, _ in params]
    filler = [object()] * (count + 1)
    cases = [
        ((), {}),  # every required argument missing
        (tuple(filler[: count + 1]), {}),  # one positional too many
        (tuple(filler[:count]), {"unknown": 1}),  # an unknown keyword
        ((filler[0],), {names[0]: 1}),  # the first parameter twice
        (tuple(filler[: count + 1]), {"unknown": 1}),  # the keyword error wins over the count
        ((), {names[-1]: 1}),  # all but the last missing
    ]
    if required >= 2:
        cases.append(((filler[0],), {}))
    if count >= 2:
        cases.append((tuple(filler[:2]), {names[1]: 1}))
    return cases


@pytest.mark.parametrize("name, qualname, params, result", DECLARED, ids=ids(DECLARED))
def test_binding_errors_match_the_interpreters_own(quorvel, name, qualname, params, result):
    function = lookup(quorvel, qualname)
    reference = reference_def(qualname, params, result)
    compared = 0
    for args, kwargs in binding_failures(params):
        try:
            reference(*args, **kwargs)
        except TypeError as expected:
            with pytest.raises(TypeError) as raised:
                function(*args, **kwargs)
            assert str(raised.value) == str(expected), (args, kwargs)
            compared += 1
    assert compared >= 4


def typed_parameters():
    for name, qualname, params, result in DECLARED:
        for index, (param, annotation, _) in enumerate(params):
            if annotation not in REFUSED_ARGUMENTS:
                continue
            if annotation == "int" and not FULL_BUILD:
                continue  # the 3.10 build converts numbers: tested on its own below
            for value in REFUSED_ARGUMENTS[annotation]:
                yield pytest.param(qualname, params, index, value, id=f"{qualname}-{param}-{type(value).__name__}")


@pytest.mark.parametrize("qualname, params, index, value", list(typed_parameters()))
def test_exact_type_refusal_names_parameter_expected_and_received(quorvel, qualname, params, index, value):
    function = lookup(quorvel, qualname)
    args = [VALID_ARGUMENT[annotation] for _, annotation, _ in params]
    args[index] = value
    name, annotation, _ = params[index]
    with pytest.raises(TypeError) as raised:
        function(*args)
    assert str(raised.value) == (
        f"{qualname}() argument '{name}' must be {EXPECTED_TYPE_TEXT[annotation]}, not {type(value).__name__}"
    )


@pytest.mark.parametrize(
    "qualname",
    [qualname for _, qualname, params, _ in DECLARED if sum(a in REFUSED_ARGUMENTS for _, a, _ in params) >= 2],
)
def test_arguments_are_checked_in_parameter_order(quorvel, qualname):
    function = lookup(quorvel, qualname)
    params = next(params for _, q, params, _ in DECLARED if q == qualname)
    args = [
        REFUSED_ARGUMENTS[annotation][0]
        if annotation in REFUSED_ARGUMENTS and annotation != "Dict[str, Any] | None"
        else VALID_ARGUMENT[annotation]
        for _, annotation, _ in params
    ]
    checked = [
        name
        for name, annotation, _ in params
        if annotation in REFUSED_ARGUMENTS and annotation != "Dict[str, Any] | None"
    ]
    # The 3.10 build converts its int parameters before it checks the others.
    converted_first = [name for name, annotation, _ in params if annotation == "int" and not FULL_BUILD]
    first = (converted_first or checked)[0]
    with pytest.raises(TypeError, match=f"argument '{first}'"):
        function(*args)


@pytest.mark.cryptography
def test_keyword_arguments_bind_by_name(quorvel):
    assert quorvel._b64e(data=b"\x00\x01") == "AAE="
    assert quorvel._derive_key(salt=b"salt", password="pw", iterations=1) == quorvel._derive_key("pw", b"salt", 1)


def test_a_function_read_from_a_class_or_instance_is_itself(quorvel):
    function = quorvel._b64e
    holder = type("Holder", (), {"f": function})
    assert holder.f is function
    assert holder().f is function
    assert holder().f(b"") == ""


def test_function_objects_take_attributes_and_weak_references(quorvel):
    import weakref

    function = quorvel._b64d
    assert weakref.ref(function)() is function
    with pytest.raises(AttributeError):
        function.__defaults__ = (1,)
    with pytest.raises(TypeError):
        type(function)()


def test_the_function_type_reads_as_a_type_of_the_module(quorvel):
    """Tools that walk types (stub generators, documentation tools) read the type's own
    __module__: a plain string, while each function still reads "quorvel"."""
    function_type = type(quorvel._b64e)
    assert function_type.__module__ == "quorvel"
    assert function_type.__qualname__ == "function"
    method = quorvel.BlackBoxRuntime._resolve_value
    assert (quorvel._b64e.__module__, method.__module__, type(method).__module__) == ("quorvel",) * 3


def test_static_methods_carry_the_functions_attributes(quorvel):
    methods = [(n, v) for n, v in vars(quorvel.BlackBoxRuntime).items() if isinstance(v, staticmethod)]
    assert [name for name, _ in methods] == [name for name, _, _ in METHODS]
    for name, method in methods:
        assert method.__name__ == name
        assert method.__qualname__ == f"BlackBoxRuntime.{name}"
        assert method.__annotations__ == method.__func__.__annotations__
        assert getattr(quorvel.BlackBoxRuntime, name) is method.__func__
        assert getattr(quorvel.BlackBoxRuntime(), name) is method.__func__


class FakeBase64:
    """Stands in for the module's `base64`, returning what a test asks for."""

    def __init__(self, encoded=None, decoded=None):
        self.encoded = encoded
        self.decoded = decoded

    def b64encode(self, data):
        return self.encoded

    def b64decode(self, data):
        return self.decoded

    def urlsafe_b64decode(self, data):
        return self.decoded


class Decodes:
    def __init__(self, result):
        self.result = result

    def decode(self, encoding):
        return self.result


@pytest.mark.parametrize(
    "function, fake, bad_type",
    [
        ("_b64e", FakeBase64(encoded=Decodes(5)), "int"),
        ("_b64e", FakeBase64(encoded=Decodes(b"x")), "bytes"),
        ("_b64d", FakeBase64(decoded="x"), "str"),
        ("_b64d", FakeBase64(decoded=bytearray(b"x")), "bytearray"),
        ("_b64u_d", FakeBase64(decoded=[]), "list"),
    ],
)
def test_result_of_another_type_is_refused(quorvel, monkeypatch, function, fake, bad_type):
    monkeypatch.setattr(quorvel, "base64", fake)
    argument = b"x" if function == "_b64e" else "eA=="
    expected = "str" if function == "_b64e" else "bytes"
    with pytest.raises(TypeError) as raised:
        getattr(quorvel, function)(argument)
    assert str(raised.value) == f"{function}() must return {expected}, not {bad_type}"


@pytest.mark.parametrize("function", ["_b64e", "_b64d"])
def test_none_result_passes_the_result_check(quorvel, monkeypatch, function):
    monkeypatch.setattr(quorvel, "base64", FakeBase64(encoded=Decodes(None), decoded=None))
    argument = b"x" if function == "_b64e" else "eA=="
    assert getattr(quorvel, function)(argument) is None


def test_module_globals_are_looked_up_at_the_call(quorvel, monkeypatch):
    monkeypatch.setattr(quorvel, "base64", FakeBase64(encoded=Decodes("replaced")))
    assert quorvel._b64e(b"x") == "replaced"
    monkeypatch.undo()
    assert quorvel._b64e(b"x") == "eA=="


def test_a_deleted_global_is_a_name_error(quorvel, monkeypatch):
    monkeypatch.delattr(quorvel, "base64")
    with pytest.raises(NameError, match="name 'base64' is not defined"):
        quorvel._b64e(b"x")


@pytest.mark.py310
class TestIntParameterRule310:
    """The 3.10 build converts a number given for an int parameter with int()."""

    @pytest.mark.cryptography
    @pytest.mark.parametrize(
        "iterations",
        [1000.9, 1000.0, __import__("decimal").Decimal("1000.7"), __import__("fractions").Fraction(2001, 2)],
    )
    def test_numbers_are_converted(self, quorvel, iterations):
        assert quorvel._derive_key("pw", b"salt", iterations) == quorvel._derive_key("pw", b"salt", 1000)

    @pytest.mark.cryptography
    def test_bool_becomes_one(self, quorvel):
        assert quorvel._derive_key("pw", b"salt", True) == quorvel._derive_key("pw", b"salt", 1)

    @pytest.mark.parametrize("value", ["1000", b"1000", None, [1000], object()])
    def test_non_numbers_are_refused(self, quorvel, value):
        with pytest.raises(TypeError) as raised:
            quorvel._derive_key("pw", b"salt", value)
        assert str(raised.value) == (f"_derive_key() argument 'iterations' must be int, not {type(value).__name__}")

    def test_int_errors_propagate(self, quorvel):
        with pytest.raises(TypeError, match="complex"):
            quorvel._derive_key("pw", b"salt", 1j)
        with pytest.raises(OverflowError):
            quorvel._derive_key("pw", b"salt", float("inf"))
        with pytest.raises(ValueError):
            quorvel._derive_key("pw", b"salt", float("nan"))

    def test_conversion_comes_before_the_other_checks(self, quorvel):
        with pytest.raises(TypeError, match="argument 'iterations'"):
            quorvel._derive_key(None, None, "1000")
        with pytest.raises(TypeError, match="argument 'password'"):
            quorvel._derive_key(None, None, 1000.5)


@pytest.mark.full
@pytest.mark.parametrize("value", [1000.0, True, __import__("decimal").Decimal(1000)])
def test_full_build_takes_only_an_exact_int(quorvel, value):
    with pytest.raises(TypeError, match=f"argument 'iterations' must be int, not {type(value).__name__}"):
        quorvel._derive_key("pw", b"salt", value)


PY_TP_CLEAR = 51  # the tp_clear slot's number in the stable ABI


def clear_as_the_collector_does(function):
    """Runs the type's own tp_clear on `function`, as the collector does to every object of a
    cycle it frees: the object stays reachable by whatever the collector runs meanwhile."""
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype = ctypes.c_void_p
    get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
    clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(function), PY_TP_CLEAR))
    assert clear(function) == 0


def test_a_cleared_function_keeps_empty_names_a_safe_repr_and_refuses_calls(runtime, host, monkeypatch):
    host.register("Plain", type("Plain", (), {"FUNCTION": "run", "run": lambda self, **inputs: (1,)}))
    kept = keep_execute_nodes(runtime, monkeypatch)
    payload = document({"1": node("Plain"), "2": node("Plain", x=["1", 0])}, outputs=[("2", 0)])
    runtime.execute_subprompt(payload, {}, 1, *(({},) if FULL_BUILD else ()))
    execute_node = kept[0]
    clear_as_the_collector_does(execute_node)
    # Empty names and this repr are what CPython (from 3.11) leaves on its own cleared functions.
    assert (execute_node.__name__, execute_node.__qualname__) == ("", "")
    assert repr(execute_node) == f"<function  at {hex(id(execute_node))}>"
    with pytest.raises(TypeError) as refused:
        execute_node("1")
    assert str(refused.value) == "a function that the garbage collector has cleared cannot be called"
    # What the function still tells about itself reads nothing that was cleared.
    assert execute_node.__defaults__ is None
    assert execute_node.__doc__ is None
    assert isinstance(execute_node.__annotations__, dict)
    assert isinstance(inspect.signature(execute_node), inspect.Signature)
