"""What a probe process sets up once: the module under test, the stand-in host with the
benchmark's node classes registered, and the run's fixtures."""

import importlib
import sys
from functools import cached_property
from pathlib import Path

from . import graphs
from .fixtures import Fixtures

ROOT = Path(__file__).resolve().parent.parent
HOST_DIR = ROOT / "tests" / "host"


class Env:
    def __init__(self, work_dir, interface):
        self.work_dir = work_dir
        self.interface = interface  # "full" or "310"

    @cached_property
    def quorvel(self):
        return importlib.import_module("quorvel")

    @property
    def runtime(self):
        return self.quorvel.BlackBoxRuntime

    @cached_property
    def host(self):
        """The project's stand-in host (installed as `nodes` and `comfy_execution.graph_utils`),
        with the benchmark's node classes registered."""
        if str(HOST_DIR) not in sys.path:
            sys.path.insert(0, str(HOST_DIR))
        import standin_host

        host = standin_host.install()
        for class_type, node_cls in graphs.NODE_CLASSES.items():
            host.register(class_type, node_cls)
        return host

    @property
    def nodes(self):
        _ = self.host  # installs the host on first use
        return sys.modules["nodes"]

    @property
    def graph_builder(self):
        _ = self.host  # installs the host on first use
        return sys.modules["comfy_execution.graph_utils"].GraphBuilder

    @cached_property
    def fixtures(self):
        return Fixtures(self.work_dir)
