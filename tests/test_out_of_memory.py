"""List results when memory runs out.

A list result is made in three allocations: the C++ vector, the Python list,
then one int per element. Whichever of them fails, the caller gets MemoryError
itself (not an error that merely has it as its cause), and what was built is
freed. Each case runs in a child process under a lowered address-space limit,
set just above what the process already uses, so that the chosen allocation
is the first to fail.
"""

import json
import os
import resource
import subprocess
import sys
import sysconfig

import pytest

import _zephyl_native as zn

SANITIZED = bool(os.environ.get("ZEPHYL_SANITIZED"))  # set by scripts/sanitize.sh
# Free-threaded CPython takes objects from address space its allocator
# (mimalloc) reserved beforehand, so a limit set now never reaches the list
# or its ints; the vector still comes from the C++ runtime's allocator.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

LENGTH = 2**23  # elements of the list asked for
BYTES = LENGTH * 8  # the vector, and again the list's array of pointers
MiB = 2**20

CALLS = {
    "IOBlockShuffle.get_block_order": lambda: zn.IOBlockShuffle(LENGTH, 1, 5).get_block_order(),
    "IOBlockShuffle.get_intra_block_order": lambda: zn.IOBlockShuffle(2**40, LENGTH, 5).get_intra_block_order(3),
    "Sampler.get_intra_block_order": lambda: zn.Sampler(2**40, LENGTH, 5).get_intra_block_order(3),
}
# Address space allowed on top of what the process holds, so that this
# allocation fails and the ones before it succeed. The ints take 32 bytes each,
# 256 MiB in all.
HEADROOM = {
    "the vector": BYTES // 2,
    "the list": BYTES + BYTES // 2,
    "the ints": 2 * BYTES + 64 * MiB,
}


def address_space():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))


def child(call, stage):
    before = address_space()
    limit = before + HEADROOM[stage]
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    report = {}
    try:
        CALLS[call]()
        report["raised"] = None
    except BaseException as exc:
        report["raised"] = type(exc).__name__
        report["cause"] = repr(exc.__cause__)
    # Everything the failed call built is gone again; a list that fits works.
    report["left over MiB"] = (address_space() - before) / MiB
    report["small list"] = zn.IOBlockShuffle(5, 1, 2).get_block_order()
    print(json.dumps(report))


@pytest.mark.skipif(SANITIZED, reason="ASan reserves terabytes of address space, so no address-space limit can apply")
@pytest.mark.parametrize("stage", list(HEADROOM))
@pytest.mark.parametrize("call", list(CALLS))
def test_a_list_that_cannot_be_allocated_raises_memory_error(call, stage):
    if FREE_THREADED and stage != "the vector":
        pytest.skip("free-threaded CPython allocates objects from address space reserved in advance")
    proc = subprocess.run([sys.executable, __file__, call, stage], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, f"the child process died (code {proc.returncode}):\n{proc.stderr[-3000:]}"
    report = json.loads(proc.stdout)
    assert report["raised"] == "MemoryError", report
    assert report["cause"] == "None", report
    assert report["left over MiB"] < 16, report
    assert sorted(report["small list"]) == list(range(5))


if __name__ == "__main__":
    child(*sys.argv[1:])
