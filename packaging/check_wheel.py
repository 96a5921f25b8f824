"""Checks a built wheel's tag and libraries (scripts/wheel.sh check, scripts/aarch64.sh check).

    python packaging/check_wheel.py WHEEL GLIBC ARCH REPORT

REPORT is what `auditwheel show WHEEL` printed. The wheel is judged by what
auditwheel says, not by its file name: the most compatible tag the wheel is
consistent with must be one of ARCH (x86_64, aarch64) and no newer than GLIBC,
and the wheel must carry it. Its modules, those of the package and nothing
vendored by auditwheel, must be built for ARCH, named with its extension
suffix, and ask the loader for glibc's
libraries only: auditwheel would let libstdc++ and libgcc_s through, which the
wheel must not need.
"""

import io
import re
import sys
import zipfile

from elftools.elf.elffile import ELFFile

# What the loader is called on each architecture, and the machine its ELF header names.
LOADERS = {"x86_64": "ld-linux-x86-64.so.2", "aarch64": "ld-linux-aarch64.so.1"}
MACHINES = {"x86_64": "EM_X86_64", "aarch64": "EM_AARCH64"}
GLIBC_LIBS = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1"}
# The extension, the package's compiled iterator, sampler kernels and batch reader.
EXPECTED = ["_zephyl_native", "zephyl/_iterate", "zephyl/_kernels", "zephyl/_reads"]


def main(wheel: str, glibc: str, arch: str, report: str) -> None:
    if arch not in LOADERS:
        sys.exit(f"wheel check: no rules for the architecture {arch!r}")
    tags = re.findall(rf'platform tag:\s*"(manylinux_(\d+)_(\d+)_{arch})"', report)
    if not tags:
        sys.exit(f"wheel check: auditwheel names no manylinux tag of {arch} for the wheel")
    tag, major, minor = tags[0]
    if (int(major), int(minor)) > tuple(int(p) for p in glibc.split(".")):
        sys.exit(f"wheel check: auditwheel makes it {tag}, newer than glibc {glibc}")
    if tag not in wheel.rsplit("-", 1)[-1].removesuffix(".whl").split("."):
        sys.exit(f"wheel check: {wheel} does not carry the tag {tag}")
    with zipfile.ZipFile(wheel) as archive:
        modules = sorted(name for name in archive.namelist() if name.endswith(".so") or ".so." in name)
        if [re.sub(r"\.cpython-.*", "", name) for name in modules] != EXPECTED:
            sys.exit(f"wheel check: expected {', '.join(EXPECTED)} in the wheel, found {modules}")
        # The interpreter of ARCH imports a module only under its own suffix.
        if wrong := [name for name in modules if not re.search(rf"\.cpython-3\d+t?-{arch}-linux-gnu\.so$", name)]:
            sys.exit(f"wheel check: {wrong} do not carry the extension suffix of {arch}")
        elves = {name: ELFFile(io.BytesIO(archive.read(name))) for name in modules}
    allowed = GLIBC_LIBS | {LOADERS[arch]}
    for name, elf in elves.items():
        if elf["e_machine"] != MACHINES[arch]:
            sys.exit(f"wheel check: {name} is built for {elf['e_machine']}, not {arch}")
        dynamic = elf.get_section_by_name(".dynamic").iter_tags()
        needed = sorted(entry.needed for entry in dynamic if entry.entry.d_tag == "DT_NEEDED")
        if other := [lib for lib in needed if lib not in allowed]:
            sys.exit(f"wheel check: {name} needs {other} besides glibc")
        print(f"wheel check: {tag}; {name} needs {', '.join(needed)} only")


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    main(*sys.argv[1:])
