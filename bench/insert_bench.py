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
import statistics
import tempfile
import time

import corvasta


def vectors(n, dim, seed=0):
    rng = random.Random(seed)
    return [[rng.random() for _ in range(dim)] for _ in range(n)]


def per_op(tmp, n, dim, rounds=5):
    """Alternates rounds of database inserts and plain appends, so disk noise hits both."""
    path = os.path.join(tmp, "per_op.vdb")
    db = corvasta.open(path, dimension=dim)
    data = vectors(n, dim)
    plain_path = os.path.join(tmp, "plain.log")
    fd = os.open(plain_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    ours, plain = [], []
    for r in range(rounds):
        wal_before = os.path.getsize(db.wal_path) if os.path.exists(db.wal_path) else 4
        start = time.perf_counter()
        for i, v in enumerate(data):
            db.insert(f"id-{r}-{i}", v, metadata={"n": i, "tag": "bench"})
        ours.append((time.perf_counter() - start) / n)
        batch_bytes = (os.path.getsize(db.wal_path) - wal_before) / n
        # The same number of bytes, appended and fsynced one record at a time.
        payload = os.urandom(int(batch_bytes))
        start = time.perf_counter()
        for _ in range(n):
            os.write(fd, payload)
            os.fsync(fd)
        plain.append((time.perf_counter() - start) / n)
    os.close(fd)
    db.close()
    ratios = sorted(o / p for o, p in zip(ours, plain))
    return statistics.median(ours), statistics.median(plain), batch_bytes, ratios[len(ratios) // 2]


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
    parser.add_argument("--per-op", type=int, default=400, help="inserts per round (5 rounds)")
    parser.add_argument("--on-flush", type=int, default=200_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR", ".")) as tmp:
        ours, plain, size, ratio = per_op(tmp, args.per_op, args.dim)
        print(f"per_op insert, dim {args.dim}: {ours * 1e6:.1f} us/insert; plain append+fsync of "
              f"{size:.0f} bytes: {plain * 1e6:.1f} us; median ratio {ratio:.2f}")
        rate = on_flush(tmp, args.on_flush, args.dim)
        print(f"on_flush insert, dim {args.dim}, no ANN index: {rate:,.0f} inserts/s")


if __name__ == "__main__":
    main()
