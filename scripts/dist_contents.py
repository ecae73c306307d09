"""Checks that a built sdist or wheel holds what the project ships: the sdist everything a
wheel is built from (and the license), a wheel the extension module, the command-line tool
with its console script, the type stubs and the license. Prints what is missing and exits 1.

    python dist_contents.py sdist dist/quorvel-0.1.0.tar.gz
    python dist_contents.py wheel dist/quorvel-0.1.0-cp311-cp311-manylinux_2_26_x86_64.whl
"""

import re
import sys
import tarfile
import zipfile

SDIST = [
    "LICENSE",
    "PKG-INFO",
    "README.md",
    "pyproject.toml",
    "CMakeLists.txt",
    "interpreters.txt",
    "cmake/SupportedPythons.cmake",
    "src/module/module.cpp",
    "python/quorvel_cli/__main__.py",
    "python/quorvel-stubs/__init__.pyi",
]
WHEEL = ["quorvel_cli/__main__.py", "quorvel-stubs/__init__.pyi"]
WHEEL_PATTERNS = {
    "the extension module": r"quorvel\.cpython-3\d+-x86_64-linux-gnu\.so",
    "the license": r"quorvel-[^/]+\.dist-info/licenses/LICENSE",
}
CONSOLE_SCRIPT = "quorvel = quorvel_cli.__main__:main"


def sdist_missing(path):
    with tarfile.open(path) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
    return [name for name in SDIST if name not in names]


def wheel_missing(path):
    with zipfile.ZipFile(path) as archive:
        names = archive.namelist()
        entry_points = next((archive.read(n).decode() for n in names if n.endswith(".dist-info/entry_points.txt")), "")
    missing = [name for name in WHEEL if name not in names]
    missing += [what for what, pattern in WHEEL_PATTERNS.items() if not any(re.fullmatch(pattern, n) for n in names)]
    if CONSOLE_SCRIPT not in entry_points.splitlines():
        missing.append(f"the console script ({CONSOLE_SCRIPT})")
    return missing


if __name__ == "__main__":
    kind, path = sys.argv[1:3]
    missing = {"sdist": sdist_missing, "wheel": wheel_missing}[kind](path)
    if missing:
        print(f"{path} lacks: {', '.join(missing)}", file=sys.stderr)
        sys.exit(1)
