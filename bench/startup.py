"""`import quorvel` in a fresh process, against a fresh process that imports only what the
module's start-up imports, and against an empty one: each figure is net of the empty
process (interpreter start-up and exit)."""

IMPORTS = {
    "full": (
        "import base64, inspect, json, os, types\n"
        "from typing import Any, Dict, List, Tuple\n"
        "from cryptography.exceptions import InvalidTag\n"
        "from cryptography.hazmat.primitives import hashes\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC\n"
    ),
    "310": (
        "import base64, json, os\n"
        "from typing import Any, Dict, List, Tuple\n"
        "from cryptography.exceptions import InvalidTag\n"
        "from cryptography.hazmat.primitives import hashes\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC\n"
    ),
}


def programs(interface):
    """(name, program) for `python -c`: the empty process, the module, its imports alone."""
    return (("empty", "pass"), ("module", "import quorvel"), ("floor", IMPORTS[interface]))
