"""What a shared library shows the dynamic linker, read from its ELF file with the standard
library alone: the symbols it exports (defined, global or weak, in the dynamic symbol table)
and the symbol versions it needs from each library (its version-needs section). Only 64-bit
little-endian files, the kind the module is built as; anything else is refused."""

import struct
from dataclasses import dataclass
from pathlib import Path

_SHT_DYNSYM = 11
_SHT_GNU_VERNEED = 0x6FFFFFFE
_SHN_UNDEF = 0
_STB_LOCAL = 0


class ElfError(ValueError):
    pass


@dataclass(frozen=True)
class _Section:
    kind: int
    offset: int
    size: int
    link: int
    info: int
    entry_size: int


@dataclass(frozen=True)
class DynamicView:
    exported: frozenset  # names of the defined global and weak dynamic symbols
    needed_versions: dict  # library file name -> set of version names, e.g. {"libc.so.6": {"GLIBC_2.14"}}


def _string_at(data, table, offset):
    start = table.offset + offset
    end = data.index(b"\0", start)
    return data[start:end].decode("ascii")


def _sections(data):
    if data[:4] != b"\x7fELF":
        raise ElfError("not an ELF file")
    if data[4] != 2 or data[5] != 1:
        raise ElfError("not a 64-bit little-endian ELF file")
    (section_offset,) = struct.unpack_from("<Q", data, 0x28)
    entry_size, count = struct.unpack_from("<HH", data, 0x3A)
    if section_offset == 0 or count == 0:
        raise ElfError("the file has no section headers")
    sections = []
    for index in range(count):
        fields = struct.unpack_from("<IIQQQQIIQQ", data, section_offset + index * entry_size)
        _name, kind, _flags, _address, offset, size, link, info, _align, entry = fields
        sections.append(_Section(kind, offset, size, link, info, entry))
    return sections


def _exported(data, sections):
    tables = [s for s in sections if s.kind == _SHT_DYNSYM]
    if len(tables) != 1:
        raise ElfError(f"expected one dynamic symbol table, found {len(tables)}")
    table = tables[0]
    strings = sections[table.link]
    names = set()
    for offset in range(table.offset, table.offset + table.size, table.entry_size):
        name, info, _other, section_index, _value, _size = struct.unpack_from("<IBBHQQ", data, offset)
        if section_index != _SHN_UNDEF and info >> 4 != _STB_LOCAL:
            names.add(_string_at(data, strings, name))
    return frozenset(names)


def _needed_versions(data, sections):
    needed = {}
    for table in (s for s in sections if s.kind == _SHT_GNU_VERNEED):
        strings = sections[table.link]
        entry = table.offset
        for _ in range(table.info):
            _version, count, file_name, aux, next_entry = struct.unpack_from("<HHIII", data, entry)
            versions = needed.setdefault(_string_at(data, strings, file_name), set())
            item = entry + aux
            for _ in range(count):
                _hash, _flags, _other, name, next_item = struct.unpack_from("<IHHII", data, item)
                versions.add(_string_at(data, strings, name))
                item += next_item
            entry += next_entry
    return needed


def read_dynamic_view(path):
    data = Path(path).read_bytes()
    sections = _sections(data)
    return DynamicView(_exported(data, sections), _needed_versions(data, sections))


def newest_version(versions, prefix):
    """The highest PREFIX_x.y... among the version names as a tuple of ints, or None."""
    found = [
        tuple(int(part) for part in name[len(prefix) + 1 :].split("."))
        for name in versions
        if name.startswith(prefix + "_") and name[len(prefix) + 1 :].replace(".", "").isdigit()
    ]
    return max(found, default=None)
