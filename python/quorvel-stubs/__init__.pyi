# Type stubs of the extension module quorvel, installed beside it as a stub-only package.
# CPython 3.11 and later load the full interface; CPython 3.10 loads the earlier one, which
# lacks CORE_API_VERSION, the inspect and types attributes and eight of the runtime's methods.
import base64 as base64
import json as json
import os as os
import sys
from collections.abc import Callable
from typing import Any as Any
from typing import Dict as Dict
from typing import Final
from typing import List as List
from typing import Tuple as Tuple

from cryptography.exceptions import InvalidTag as InvalidTag
from cryptography.hazmat.primitives import hashes as hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM as AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC as PBKDF2HMAC

if sys.version_info >= (3, 11):
    import inspect as inspect
    import types as types

MAX_EXPOSED_IO: Final = 32
if sys.version_info >= (3, 11):
    CORE_API_VERSION: Final = 8
PBKDF2_ITERATIONS: Final = 200000

def _b64e(data: bytes) -> str: ...
def _b64d(data: str) -> bytes: ...
def _b64u_d(data: str) -> bytes: ...

# The 3.10 build also takes any number for iterations and max_exposed_io (converted with int());
# the stubs declare the int that the annotations of both builds name.
def _derive_key(password: str, salt: bytes, iterations: int = 200000) -> bytes: ...
def encrypt_subgraph_json(plaintext: str, password: str) -> dict[str, Any]: ...
def _decrypt_payload_by_data_key(payload: dict[str, Any], data_key: bytes) -> str: ...
def decrypt_subgraph_json_with_password(payload: dict[str, Any], password: str) -> str: ...
def decrypt_subgraph_json_legacy(payload: dict[str, Any], password: str) -> str: ...
def decrypt_subgraph_json_legacy_by_data_key(payload: dict[str, Any], data_key: bytes) -> str: ...
def decrypt_subgraph_json(payload: dict[str, Any], password: str) -> str: ...

if sys.version_info >= (3, 11):
    class BlackBoxRuntime:
        @staticmethod
        def parse_payload(subgraph_json: str) -> dict[str, Any]: ...
        @staticmethod
        def materialize_payload(subgraph_json: str, password: str) -> dict[str, Any]: ...
        @staticmethod
        def _resolve_external_inputs(payload: dict[str, Any], kwargs: dict[str, Any]) -> dict[str, Any]: ...
        @staticmethod
        def _unwrap_node_output(value: Any) -> Any: ...
        @staticmethod
        def _check_input_shape(expected_type: str, value: Any) -> str: ...
        # Any object: a node class whose declared input types cannot be read gives {}.
        @staticmethod
        def _extract_expected_input_types(node_cls: object) -> dict[str, str]: ...
        @staticmethod
        def _normalize_input_value(expected_type: str, value: Any) -> Any: ...
        @staticmethod
        def _validate_external_inputs(payload: dict[str, Any], external_inputs: dict[str, Any]) -> None: ...
        # execute_node: runs one inner node by its id and gives its outputs.
        @staticmethod
        def _resolve_value(
            value: Any, execute_node: Callable[[str], tuple[Any, ...]], external_inputs: dict[str, Any]
        ) -> Any: ...
        @staticmethod
        def _normalize_output_index(node_outputs: tuple[Any, ...], out_index: int) -> int: ...
        @staticmethod
        def _normalize_declared_output_index(out_index: int, declared_count: int) -> int: ...
        @staticmethod
        def build_expand_plan(
            payload: dict[str, Any], kwargs: dict[str, Any], max_exposed_io: int, display_id: str = ""
        ) -> dict[str, Any]: ...
        @staticmethod
        def execute_subprompt(
            payload: dict[str, Any],
            kwargs: dict[str, Any],
            max_exposed_io: int,
            hidden_context: dict[str, Any] | None = None,
        ) -> tuple[Any, ...]: ...

else:
    class BlackBoxRuntime:
        @staticmethod
        def parse_payload(subgraph_json: str) -> dict[str, Any]: ...
        @staticmethod
        def materialize_payload(subgraph_json: str, password: str) -> dict[str, Any]: ...
        @staticmethod
        def _resolve_external_inputs(payload: dict[str, Any], kwargs: dict[str, Any]) -> dict[str, Any]: ...
        # execute_node: runs one inner node by its id and gives its outputs.
        @staticmethod
        def _resolve_value(
            value: Any, execute_node: Callable[[str], tuple[Any, ...]], external_inputs: dict[str, Any]
        ) -> Any: ...
        @staticmethod
        def execute_subprompt(
            payload: dict[str, Any], kwargs: dict[str, Any], max_exposed_io: int
        ) -> tuple[Any, ...]: ...
