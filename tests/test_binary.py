"""What the module under test asks of the host process and its C library: one exported symbol,
its initialiser, so that nothing of the C++ runtime linked into it reaches the host; and no
glibc symbol version newer than the oldest glibc its wheels are tagged for (manylinux_2_28)."""

import shutil
import subprocess

import pytest

from conftest import SANITIZED
from elf_reader import ElfError, newest_version, read_dynamic_view

pytestmark = pytest.mark.both

# manylinux_2_28: Debian 11, Ubuntu 20.04 and RHEL 8 hosts are the oldest the wheels serve.
NEWEST_GLIBC_ALLOWED = (2, 28)

# The sanitizer build links the shared sanitizer runtimes, which need this machine's glibc and
# libstdc++ whatever the module needs itself: it is never shipped.
not_under_sanitizers = pytest.mark.skipif(
    SANITIZED, reason="the sanitizer build links the shared sanitizer and C++ runtimes; it is never shipped"
)


@pytest.fixture(scope="module")
def module_view():
    import quorvel

    return read_dynamic_view(quorvel.__file__)


def test_the_module_exports_its_initialiser_alone(module_view):
    assert module_view.exported == {"PyInit_quorvel"}


@not_under_sanitizers
def test_the_module_needs_no_glibc_newer_than_its_wheel_tag(module_view):
    newest = newest_version(module_view.needed_versions.get("libc.so.6", set()), "GLIBC")
    assert newest is not None, module_view.needed_versions  # a module that needs no libc is a misread
    everywhere = set().union(*module_view.needed_versions.values())
    assert newest_version(everywhere, "GLIBC") <= NEWEST_GLIBC_ALLOWED, module_view.needed_versions


@not_under_sanitizers
def test_the_cpp_runtime_is_inside_the_module(module_view):
    # A host's own libstdc++ may be older than the compiler's; the module must not need it.
    assert "libstdc++.so.6" not in module_view.needed_versions
    assert not any(
        name.startswith("GLIBCXX_") for versions in module_view.needed_versions.values() for name in versions
    )


@pytest.mark.parametrize(
    ("versions", "newest"),
    [
        ({"GLIBC_2.2.5", "GLIBC_2.14", "GLIBC_2.3.4", "GCC_3.0"}, (2, 14)),
        ({"GLIBC_2.28", "GLIBC_2.9", "GLIBC_PRIVATE"}, (2, 28)),
        ({"GCC_3.0", "CXXABI_1.3"}, None),
    ],
)
def test_versions_compare_as_numbers(versions, newest):
    assert newest_version(versions, "GLIBC") == newest


def test_the_reader_refuses_what_is_not_elf(tmp_path):
    not_elf = tmp_path / "text.so"
    not_elf.write_bytes(b"#!/bin/sh\n")
    with pytest.raises(ElfError, match="not an ELF file"):
        read_dynamic_view(not_elf)


@pytest.mark.skipif(shutil.which("nm") is None or shutil.which("objdump") is None, reason="binutils not installed")
def test_the_reader_agrees_with_binutils(module_view):
    import quorvel

    listed = subprocess.run(
        ["nm", "-D", "--defined-only", quorvel.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert module_view.exported == {line.split()[-1] for line in listed.splitlines() if line.strip()}

    headers = subprocess.run(["objdump", "-p", quorvel.__file__], capture_output=True, text=True, check=True).stdout
    needed, library = {}, None
    in_section = False
    for line in headers.splitlines():
        if line.startswith("Version References:"):
            in_section = True
        elif in_section and line.startswith("  required from "):
            library = line.removeprefix("  required from ").rstrip(":")
            needed[library] = set()
        elif in_section and line.startswith("    ") and library:
            needed[library].add(line.split()[-1])
        elif in_section and line.strip() and not line.startswith(" "):
            in_section = False
    assert module_view.needed_versions == needed
