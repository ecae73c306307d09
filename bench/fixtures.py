"""Inputs that take long to make (sealed payloads: one key derivation each) are made once per
run, before any measurement, and read back from a file by every probe process."""

import base64
import json
from pathlib import Path

from . import crypto_floors

PASSWORD = "bench-password"
TEXT_SIZES = {"1 KiB": 1 << 10, "1 MiB": 1 << 20}
FILE_NAME = "fixtures.json"


def text_of(size):
    """An ASCII subgraph-like text of exactly `size` bytes."""
    unit = '{"class_type": "BenchStep", "inputs": {"x": ["1", 0]}}, '
    return (unit * (size // len(unit) + 1))[:size]


def prepare(work_dir, sizes=TEXT_SIZES):
    """Seals every text in both layouts and writes the payloads and their keys to `work_dir`."""
    texts, layout3, earlier = {}, {}, {}
    for name, size in sizes.items():
        text = texts[name] = text_of(size)
        payload, data_key = crypto_floors.seal_with_key(text, PASSWORD)
        layout3[name] = {"payload": payload, "key": base64.b64encode(data_key).decode()}
        payload, key = crypto_floors.seal_earlier_layout(text, PASSWORD)
        earlier[name] = {"payload": payload, "key": base64.b64encode(key).decode()}
    path = Path(work_dir) / FILE_NAME
    path.write_text(json.dumps({"texts": texts, "layout3": layout3, "earlier": earlier}))
    return path


class Fixtures:
    def __init__(self, work_dir):
        self._data = json.loads((Path(work_dir) / FILE_NAME).read_text())

    def text(self, size_name):
        return self._data["texts"][size_name]

    def sealed(self, layout, size_name):
        """(payload, key) of `layout` ("layout3" or "earlier"): the data key, or the password
        key of the earlier layout."""
        entry = self._data[layout][size_name]
        return entry["payload"], base64.b64decode(entry["key"])
