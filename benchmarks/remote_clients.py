"""Clients made, connections opened and descriptors held by a source over many endpoints.

A source of one object on each of E object servers (tests/objservers.py, in a
process of their own so that this process's descriptors are the client's), read
in blocks of 16 records for 3 epochs with the client cache bounded at C: how many
clients were made, how many TCP connections the servers accepted, how many block
reads there were, and the most descriptors this process held above its start.

    .venv/bin/python benchmarks/remote_clients.py --endpoints 8,16,32 --cache 4,16,32

What CACHE_SIZE in zephyl/storage/io/stores/obstore_clients.py was chosen by.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SERVERS = """
import sys
sys.path.insert(0, sys.argv[2])
import numpy as np
from objservers import ObjectServer
servers = [ObjectServer({"b/d.bin": np.arange(4096, dtype="<u8").tobytes()}) for _ in range(int(sys.argv[1]))]
print(" ".join(s.url for s in servers), flush=True)
sys.stdin.read()
print(sum(s.connections_made for s in servers), sum(s.count("GET") for s in servers), flush=True)
"""


def measure(endpoints: int, cache: int) -> dict[str, int]:
    from zephyl import ZEPHYLShuffle
    from zephyl.storage import BlockLoader, RecordFile
    from zephyl.storage.io.stores import obstore_clients as store

    store.CACHE_SIZE = cache
    with store._clients_lock:
        store._clients.clear()
    made = [0]
    real = store._make

    def counting(*args):  # type: ignore[no-untyped-def]
        made[0] += 1
        return real(*args)

    store._make = counting
    servers = subprocess.Popen(
        [sys.executable, "-c", SERVERS, str(endpoints), str(ROOT / "tests")],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert servers.stdout is not None and servers.stdin is not None
        urls = [url + "/b/d.bin" for url in servers.stdout.readline().split()]
        base = len(os.listdir("/proc/self/fd"))
        source = RecordFile(urls, record_size=8, dtype="<u8")
        sampler = ZEPHYLShuffle(len(source), block_size=16, seed=1)
        most = 0
        for epoch in range(3):
            sampler.set_epoch(epoch)
            for i, _ in enumerate(BlockLoader(source, sampler, concurrency=16).batches(256)):
                if i % 4 == 0:
                    most = max(most, len(os.listdir("/proc/self/fd")) - base)
        servers.stdin.close()
        connections, reads = (int(x) for x in servers.stdout.readline().split())
    finally:
        store._make = real
        servers.wait(timeout=30)
    return {"clients": made[0], "connections": connections, "reads": reads, "descriptors": most}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--endpoints", default="8,16,32")
    parser.add_argument("--cache", default="4,16,32")
    args = parser.parse_args()
    for endpoints in (int(x) for x in args.endpoints.split(",")):
        for cache in (int(x) for x in args.cache.split(",")):
            row = measure(endpoints, cache)
            print(f"endpoints={endpoints} cache={cache} " + " ".join(f"{k}={v}" for k, v in row.items()), flush=True)


if __name__ == "__main__":
    main()
