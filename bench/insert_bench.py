"""Single-record insert cost from Python.

1. per_op: time per insert (each one forced to disk) against a plain loop that appends the
   same number of bytes to a file and fsyncs each time - the physical limit of the disk.
2. on_flush: inserts per second with 128-dimension vectors and small metadata.

Run: make bench-insert   (or .venv/bin/python bench/insert_bench.py)
"""

import argparse
import gc
import os
import random
import tempfile
import time

import corvasta


def vectors(n, dim, seed=0):
    rng = random.Random(seed)
    return [[rng.random() for _ in range(dim)] for _ in range(n)]


def per_op(tmp, n, dim):
    path = os.path.join(tmp, "per_op.vdb")
    db = corvasta.open(path, dimension=dim)
    data = vectors(n, dim)
    start = time.perf_counter()
    for i, v in enumerate(data):
        db.insert(f"id-{i}", v, metadata={"n": i, "tag": "bench"})
    ours = (time.perf_counter() - start) / n
    batch_bytes = (os.path.getsize(db.wal_path) - 4) / n
    db.close()

    # The same bytes, appended and fsynced one record at a time.
    payload = os.urandom(int(batch_bytes))
    plain_path = os.path.join(tmp, "plain.log")
    fd = os.open(plain_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    start = time.perf_counter()
    for _ in range(n):
        os.write(fd, payload)
        os.fsync(fd)
    plain = (time.perf_counter() - start) / n
    os.close(fd)
    return ours, plain, batch_bytes


def on_flush(tmp, n, dim):
    path = os.path.join(tmp, "on_flush.vdb")
    db = corvasta.open(path, dimension=dim)
    db.set_wal_sync_mode("on_flush")
    data = vectors(n, dim, seed=1)
    # Keep the collector from re-scanning the benchmark's own millions of floats.
    gc.collect()
    gc.freeze()
    start = time.perf_counter()
    for i, v in enumerate(data):
        db.insert(f"id-{i}", v, metadata={"n": i, "tag": "bench"})
    elapsed = time.perf_counter() - start
    db.close()
    return n / elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--per-op", type=int, default=2000)
    parser.add_argument("--on-flush", type=int, default=200_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR", ".")) as tmp:
        ours, plain, size = per_op(tmp, args.per_op, args.dim)
        print(f"per_op insert, dim {args.dim}: {ours * 1e6:.1f} us/insert; plain append+fsync of "
              f"{size:.0f} bytes: {plain * 1e6:.1f} us; ratio {ours / plain:.2f}")
        rate = on_flush(tmp, args.on_flush, args.dim)
        print(f"on_flush insert, dim {args.dim}, no ANN index: {rate:,.0f} inserts/s")


if __name__ == "__main__":
    main()
