"""In an interpreter a test started (this folder is on its path, see tests/cryptography_calls.py):
one byte to the file QUORVEL_CRYPTOGRAPHY_CALLS names when the cryptography package is first
imported, which importing quorvel does. The file is opened now, before the test's own code runs,
so that the note is no file opened later (a test may watch the audit events of its interpreter).
Any other sitecustomize on the path still runs."""

import os
import sys


class _CryptographyImports:
    def __init__(self, descriptor):
        self.descriptor = descriptor
        self.seen = False

    def find_spec(self, name, path=None, target=None):
        if not self.seen and (name == "cryptography" or name.startswith("cryptography.")):
            self.seen = True
            os.write(self.descriptor, b"x")
        return None


def _watch():
    path = os.environ.get("QUORVEL_CRYPTOGRAPHY_CALLS")
    if path:
        try:
            descriptor = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CLOEXEC)
        except OSError:
            return
        sys.meta_path.insert(0, _CryptographyImports(descriptor))


def _run_the_next_sitecustomize():
    # Nothing beyond what start-up loaded already: a test may look at the modules loaded.
    from _frozen_importlib_external import PathFinder

    here = os.path.dirname(os.path.abspath(__file__))
    rest = [entry for entry in sys.path if os.path.abspath(entry or ".") != here]
    spec = PathFinder.find_spec("sitecustomize", rest)
    if spec is not None and spec.loader is not None:
        module = type(sys)(spec.name)
        module.__spec__, module.__file__, module.__loader__ = spec, spec.origin, spec.loader
        spec.loader.exec_module(module)


_watch()
_run_the_next_sitecustomize()
