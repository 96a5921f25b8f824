"""Each built module (the extension, and the package's compiled iterator, kernels and batch reader) exports its entry
function and nothing else: the core and the standard-library code it instantiates are private to
the shared object, so they cannot clash with another extension's copies in the same process.

The dynamic symbol table is read here directly (64-bit little-endian ELF), so
the test needs no binutils."""

import struct
import sys
from pathlib import Path

import pytest

import _zephyl_native as zn
import zephyl._iterate
import zephyl._kernels
import zephyl._reads

SHT_DYNSYM = 11
SHN_UNDEF = 0
STB_LOCAL = 0
STV_HIDDEN, STV_INTERNAL = 2, 1


def exported_symbols(path: Path) -> list[str]:
    """Names the shared object defines and lets other objects bind to."""
    data = path.read_bytes()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, "not a 64-bit little-endian ELF file"
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + k * shentsize) for k in range(shnum)]
    names = []
    for _, sh_type, _, _, offset, size, link, _, _, entsize in sections:
        if sh_type != SHT_DYNSYM:
            continue
        strtab = sections[link][4]
        for pos in range(offset, offset + size, entsize):
            st_name, st_info, st_other, st_shndx = struct.unpack_from("<IBBH", data, pos)
            binding, visibility = st_info >> 4, st_other & 3
            if st_shndx == SHN_UNDEF or binding == STB_LOCAL or visibility in (STV_HIDDEN, STV_INTERNAL):
                continue
            names.append(data[strtab + st_name : data.index(b"\0", strtab + st_name)].decode())
    return sorted(names)


@pytest.mark.skipif(sys.platform != "linux", reason="reads ELF shared objects")
@pytest.mark.parametrize(
    ("module", "entry"),
    [
        (zn, "PyInit__zephyl_native"),
        (zephyl._iterate, "PyInit__iterate"),
        (zephyl._kernels, "PyInit__kernels"),
        (zephyl._reads, "PyInit__reads"),
    ],
)
def test_only_the_entry_function_is_exported(module, entry):
    assert exported_symbols(Path(module.__file__)) == [entry]
