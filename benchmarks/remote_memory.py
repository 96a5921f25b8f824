"""Peak memory of a BlockLoader over object storage with a slow consumer, beside the documented figure.

    .venv/bin/python benchmarks/remote_memory.py [--size-mib 384] [--record-size 4096]
        [--block-size 1024] [--concurrency default,32,8] [--consumer-ms 20] [--zephyl DIR]

Starts moto's S3-API server in a process of its own on 127.0.0.1 (so that its
memory is not counted), writes --size-mib of records into 8 objects there,
then, for each --concurrency (the loader's default first when the list starts
with "default"), reads one epoch of ZEPHYLShuffle(N, block_size) through
`BlockLoader(RecordFile("s3://.../part-*.bin", ...)).batches(256)` in a fresh
process whose consumer sleeps --consumer-ms per batch, so that every read the
loader allows is in flight or ready and waiting. That process samples its own
resident set (VmRSS) every 5 ms; the figure is the peak rise over the resident
set just before the loop, with the loader's records/s and the formula's figure
(prefetch + 1 reads of read_bytes, plus a whole body per request in flight: the
client collects each body before it is copied into the loader's array).
Reads environment: none (the S3 settings are passed as storage_options).
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BATCH = 256
OBJECTS = 8

MOTO = """
import sys, threading
from moto.server import ThreadedMotoServer
server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
server.start()
print("{}:{}".format(*server.get_host_and_port()), flush=True)
threading.Event().wait()
"""

READER = """
import json, os, sys, threading, time
import numpy as np
from zephyl import ZEPHYLShuffle
from zephyl.storage import BlockLoader, RecordFile
from zephyl.storage.engine import pipeline

endpoint, record_size, block_size, concurrency, consumer = sys.argv[1:6]
record_size, block_size, consumer = int(record_size), int(block_size), float(consumer) / 1000
options = {"endpoint": endpoint, "allow_http": "true", "region": "us-east-1",
           "access_key_id": "testing", "secret_access_key": "testing"}
source = RecordFile("s3://bench/part-*.bin", record_size=record_size, storage_options=options)
sampler = ZEPHYLShuffle(len(source), block_size=block_size, seed=1)
kwargs = {} if concurrency == "default" else {"concurrency": int(concurrency)}
loader = BlockLoader(source, sampler, **kwargs)

def rss():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024

peak = [0]
done = threading.Event()
def sample():
    while not done.is_set():
        peak[0] = max(peak[0], rss())
        time.sleep(0.005)

source.read(0, 1)  # the client exists before the baseline
base = rss()
threading.Thread(target=sample, daemon=True).start()
start = time.monotonic()
n = 0
with loader.batches(256) as batches:
    for batch in batches:
        n += len(batch)
        time.sleep(consumer)
elapsed = time.monotonic() - start
done.set()
# The reads in flight: the loader's, or, left to it, as many blocks as hold REMOTE_IN_FLIGHT bytes.
inflight = loader.concurrency
if concurrency == "default":
    block = record_size * block_size
    inflight = min(max(inflight, -(-pipeline.REMOTE_IN_FLIGHT // block)), pipeline.REMOTE_MOST)
print(json.dumps({"records": n, "seconds": elapsed, "rise": peak[0] - base, "concurrency": inflight,
                  "prefetch": getattr(loader, "prefetch", None)}))
"""


def put(endpoint: str, path: str, body: bytes = b"") -> None:
    request = urllib.request.Request(endpoint + path, body, {"Content-Type": "application/octet-stream"}, method="PUT")
    urllib.request.urlopen(request).close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=384)
    parser.add_argument("--record-size", type=int, default=4096)
    parser.add_argument("--block-size", type=int, default=1024)
    parser.add_argument("--concurrency", default="default,32,8")
    parser.add_argument("--consumer-ms", type=float, default=20.0)
    parser.add_argument("--zephyl", default=str(ROOT), help="the folder holding the zephyl package to measure")
    args = parser.parse_args()

    moto = subprocess.Popen([sys.executable, "-c", MOTO], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert moto.stdout is not None
        endpoint = "http://" + moto.stdout.readline().strip()
        put(endpoint, "/bench")
        import numpy as np

        per = args.size_mib * (1 << 20) // OBJECTS // args.record_size
        for j in range(OBJECTS):
            records = np.zeros((per, args.record_size), dtype=np.uint8)
            records[:, :8] = np.arange(j * per, (j + 1) * per, dtype="<u8").view(np.uint8).reshape(-1, 8)
            put(endpoint, f"/bench/part-{j}.bin", records.tobytes())
            del records
        print(
            f"# {platform.processor() or platform.machine()}, {os.cpu_count()} processors; {args.size_mib} MiB in "
            f"{OBJECTS} objects of {args.record_size} B records, block_size={args.block_size}, a consumer "
            f"sleeping {args.consumer_ms:g} ms per batch of {BATCH}"
        )
        print("concurrency  prefetch  formula MiB  peak rise MiB  records/s")
        env = {**os.environ, "PYTHONPATH": args.zephyl}
        for concurrency in args.concurrency.split(","):
            out = subprocess.run(
                [
                    sys.executable,
                    "-c",
                    READER,
                    endpoint,
                    str(args.record_size),
                    str(args.block_size),
                    concurrency,
                    str(args.consumer_ms),
                ],
                capture_output=True,
                text=True,
                env=env,
                check=True,
            )
            result = json.loads(out.stdout.strip().splitlines()[-1])
            # A read (unit) is one block here (blocks of 4 MiB and more are read alone), so the
            # loader's default keeps concurrency + 1 reads ahead, and holds one more.
            read_bytes = args.block_size * args.record_size
            prefetch = result["prefetch"] if result["prefetch"] is not None else result["concurrency"] + 1
            formula = (prefetch + 1 + result["concurrency"]) * read_bytes / (1 << 20)
            print(
                f"{result['concurrency']:>11}  {prefetch!s:>8}  {formula:>11.0f}  {result['rise'] / (1 << 20):>13.0f}"
                f"  {result['records'] / result['seconds']:>9.0f}"
            )
    finally:
        moto.terminate()
        moto.wait()


if __name__ == "__main__":
    main()
