"""What the module declares, written out independently of it: every function and static
method with its parameters (name, annotation text, default) and its result annotation."""

import sys

FULL_BUILD = sys.version_info[:2] != (3, 10)

DICT = "Dict[str, Any]"
TUPLE = "Tuple[Any, ...]"
NO_ANNOTATION = object()
NO_DEFAULT = object()


def p(name, annotation=NO_ANNOTATION, default=NO_DEFAULT):
    return (name, annotation, default)


FUNCTIONS = [
    ("_b64e", [p("data", "bytes")], "str"),
    ("_b64d", [p("data", "str")], "bytes"),
    ("_b64u_d", [p("data", "str")], "bytes"),
    ("_derive_key", [p("password", "str"), p("salt", "bytes"), p("iterations", "int", 200000)], "bytes"),
    ("encrypt_subgraph_json", [p("plaintext", "str"), p("password", "str")], DICT),
    ("_decrypt_payload_by_data_key", [p("payload", DICT), p("data_key", "bytes")], "str"),
    ("decrypt_subgraph_json_with_password", [p("payload", DICT), p("password", "str")], "str"),
    ("decrypt_subgraph_json_legacy", [p("payload", DICT), p("password", "str")], "str"),
    ("decrypt_subgraph_json_legacy_by_data_key", [p("payload", DICT), p("data_key", "bytes")], "str"),
    ("decrypt_subgraph_json", [p("payload", DICT), p("password", "str")], "str"),
]

FULL_METHODS = [
    ("parse_payload", [p("subgraph_json", "str")], DICT),
    ("materialize_payload", [p("subgraph_json", "str"), p("password", "str")], DICT),
    ("_resolve_external_inputs", [p("payload", DICT), p("kwargs", DICT)], DICT),
    ("_unwrap_node_output", [p("value", "Any")], "Any"),
    ("_check_input_shape", [p("expected_type", "str"), p("value", "Any")], "str"),
    ("_extract_expected_input_types", [p("node_cls")], "Dict[str, str]"),
    ("_normalize_input_value", [p("expected_type", "str"), p("value", "Any")], "Any"),
    ("_validate_external_inputs", [p("payload", DICT), p("external_inputs", DICT)], NO_ANNOTATION),
    ("_resolve_value", [p("value", "Any"), p("execute_node"), p("external_inputs", DICT)], "Any"),
    ("_normalize_output_index", [p("node_outputs", TUPLE), p("out_index", "int")], "int"),
    ("_normalize_declared_output_index", [p("out_index", "int"), p("declared_count", "int")], "int"),
    (
        "build_expand_plan",
        [p("payload", DICT), p("kwargs", DICT), p("max_exposed_io", "int"), p("display_id", "str", "")],
        DICT,
    ),
    (
        "execute_subprompt",
        [
            p("payload", DICT),
            p("kwargs", DICT),
            p("max_exposed_io", "int"),
            p("hidden_context", "Dict[str, Any] | None", None),
        ],
        TUPLE,
    ),
]

PY310_METHODS = [
    ("parse_payload", [p("subgraph_json", "str")], DICT),
    ("materialize_payload", [p("subgraph_json", "str"), p("password", "str")], DICT),
    ("_resolve_external_inputs", [p("payload", DICT), p("kwargs", DICT)], DICT),
    ("_resolve_value", [p("value", "Any"), p("execute_node"), p("external_inputs", DICT)], "Any"),
    ("execute_subprompt", [p("payload", DICT), p("kwargs", DICT), p("max_exposed_io", "int")], TUPLE),
]

METHODS = FULL_METHODS if FULL_BUILD else PY310_METHODS

# Names of the full build that the 3.10 build lacks.
FULL_ONLY_METHODS = [name for name, _, _ in FULL_METHODS if name not in {m[0] for m in PY310_METHODS}]

# An argument each annotation accepts, and what the exact-type check refuses.
VALID_ARGUMENT = {
    "str": "x",
    "bytes": b"x",
    "int": 1,
    DICT: {},
    TUPLE: (),
    "Dict[str, Any] | None": None,
    "Any": object(),
    NO_ANNOTATION: object(),
}
EXPECTED_TYPE_TEXT = {
    "str": "str",
    "bytes": "bytes",
    "int": "int",
    DICT: "dict",
    TUPLE: "tuple",
    "Dict[str, Any] | None": "dict or None",
}


class StrSubclass(str):
    pass


class BytesSubclass(bytes):
    pass


class IntSubclass(int):
    pass


class DictSubclass(dict):
    pass


class TupleSubclass(tuple):
    pass


# Values the exact-type check refuses, per annotation (an int parameter in the 3.10 build
# has a rule of its own).
REFUSED_ARGUMENTS = {
    "str": [None, b"x", StrSubclass("x"), 1],
    "bytes": [None, bytearray(b"x"), BytesSubclass(b"x"), memoryview(b"x"), "x"],
    "int": [None, True, IntSubclass(1), 1.0, "1"],
    DICT: [None, DictSubclass(), [], ()],
    TUPLE: [None, [], TupleSubclass(), {}],
    "Dict[str, Any] | None": [DictSubclass(), [], 0, ""],
}
