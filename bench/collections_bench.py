"""Transactions, backups and restores against the plain ways of doing the same work, in one process.

- commit: a Transaction of N upserts (random float32 vectors and a little metadata) committed,
  staged either with one txn.upsert_many(records) or with N txn.upsert(...) calls, against
  db.upsert_many(records) of the same records; each on an identical fresh database, from the
  first staging call to the return of commit (or of upsert_many). Target ratio <= 1.1.
- backup: Database.backup of a database of --n x --dim (built with bulk_ingest_array, closed
  and reopened so that its graphs lie on disk) into a fresh directory, against `cp` of the same
  files (the .vdb, the graph manifest and dumps, the payload-index definitions) into a fresh
  directory. Target ratio <= 1.2. `cp` does not sync what it writes and the backup does, so
  `cp` followed by `sync` of the copies is shown as well.
- restore: corvasta.restore of that backup onto a fresh path, until the database is open,
  against `cp` of the backup's files into a fresh directory plus corvasta.open of the copy.
  Target ratio <= 1.2. With `sync` of the copies before the open as well.

The page cache cannot be dropped here: every pair runs alternately, in both orders, and the
medians of --reps repetitions are compared (the ratio is the median of the per-repetition
ratios). The copies of one repetition are removed before the next.

Run: make bench-collections   (COLLECTIONS_BENCH_ARGS="--n 200000" for a quicker run)
"""

import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

import numpy as np

import corvasta


def data(n, dim, seed):
    return np.random.default_rng(seed).standard_normal((n, dim)).astype(np.float32)


def timed(f):
    start = time.perf_counter()
    out = f()
    return time.perf_counter() - start, out


def median_ratio(num, den):
    return statistics.median(a / b for a, b in zip(num, den))


def report(name, rows, base):
    """Rows: (label, seconds per repetition); ratios against the row labelled `base`."""
    times = dict(rows)
    print(f"\n{name}")
    for label, secs in rows:
        line = f"  {label:<34} median {statistics.median(secs) * 1000:10.1f} ms"
        if label != base:
            line += f"   ratio {median_ratio(secs, times[base]):5.2f}"
        print(line)


# --- transactions ---------------------------------------------------------------------------------

def bench_commit(args, work):
    vectors = data(args.txn_records, args.dim, 1)
    records = [{"id": f"id{i}", "vector": vectors[i], "metadata": {"n": i, "tag": f"t{i % 10}"}}
               for i in range(args.txn_records)]

    def fresh(label, rep):
        return corvasta.open(os.path.join(work, f"{label}-{rep}.vdb"), dimension=args.dim)

    def upsert_many(db):
        db.upsert_many(records)

    def txn_upsert_many(db):
        txn = db.transaction()
        txn.upsert_many(records)
        txn.commit()

    def txn_upsert(db):
        txn = db.transaction()
        upsert = txn.upsert
        for r in records:
            upsert(r["id"], r["vector"], r["metadata"])
        txn.commit()

    cases = [("db.upsert_many", upsert_many), ("txn.upsert_many + commit", txn_upsert_many),
             ("txn.upsert x N + commit", txn_upsert)]
    times = {label: [] for label, _ in cases}
    for rep in range(args.reps):
        order = cases if rep % 2 == 0 else cases[::-1]
        for label, run in order:
            db = fresh(label.split()[0], rep)
            secs, _ = timed(lambda: run(db))
            times[label].append(secs)
            assert len(db) == args.txn_records
            del db  # dropped without the compaction of close
    report(f"commit: {args.txn_records} upserts of {args.dim}-d vectors with metadata, {args.reps} repetitions",
           [(label, times[label]) for label, _ in cases], "db.upsert_many")


# --- backup and restore ---------------------------------------------------------------------------

def build(args, path):
    start = time.perf_counter()
    batch = 100_000
    with corvasta.open(path, dimension=args.dim) as db:
        for lo in range(0, args.n, batch):
            hi = min(args.n, lo + batch)
            db.bulk_ingest_array([f"id{i}" for i in range(lo, hi)], data(hi - lo, args.dim, lo),
                                 metadata=[{"n": i} for i in range(lo, hi)],
                                 ef_construction=args.ef_construction)
    print(f"\nbuilt {args.n} x {args.dim} in {time.perf_counter() - start:.1f} s "
          f"(ef_construction {args.ef_construction})")


def backup_files(directory, file_name):
    """The files a backup of `file_name` holds, as they lie in `directory`."""
    own = [f for f in os.listdir(directory) if f == file_name or f == file_name + ".ann"
           or f == file_name + ".pidx" or f.startswith(file_name + ".ann.")]
    return sorted(os.path.join(directory, f) for f in own)


def cp(files, dest_dir, sync=False):
    os.makedirs(dest_dir)
    subprocess.run(["cp", *files, dest_dir], check=True)
    if sync:
        subprocess.run(["sync", *(os.path.join(dest_dir, os.path.basename(f)) for f in files)], check=True)


def size_mb(files):
    return sum(os.path.getsize(f) for f in files) / 1e6


def bench_copies(args, work):
    source_dir = os.path.join(work, "source")
    path = os.path.join(source_dir, "bench.vdb")
    build(args, path)
    db = corvasta.open(path)
    files = backup_files(source_dir, "bench.vdb")
    print(f"backup files: {len(files)}, {size_mb(files):.0f} MB")

    slot = [0]

    def fresh_dir():
        slot[0] += 1
        return os.path.join(work, f"copy{slot[0]}")

    made = []

    def run(f):
        d = fresh_dir()
        made.append(d)
        secs, _ = timed(lambda: f(d))
        return secs

    cases = [("cp", lambda d: cp(files, d)), ("cp + sync", lambda d: cp(files, d, sync=True)),
             ("Database.backup", lambda d: db.backup(d))]
    times = {label: [] for label, _ in cases}
    for rep in range(args.copy_reps):
        for label, f in (cases if rep % 2 == 0 else cases[::-1]):
            times[label].append(run(f))
            for d in made:
                shutil.rmtree(d)
            made.clear()
    report(f"backup of {args.n} x {args.dim}, {args.copy_reps} repetitions",
           [(label, times[label]) for label, _ in cases], "cp")

    backup = os.path.join(work, "backup")
    db.backup(backup)
    db.close()
    backup_list = backup_files(backup, "bench.vdb")

    def cp_open(sync):
        def run(d):
            cp(backup_list, d, sync=sync)
            return corvasta.open(os.path.join(d, "bench.vdb"))
        return run

    def restore(d):
        return corvasta.restore(backup, os.path.join(d, "bench.vdb"))

    cases = [("cp + corvasta.open", cp_open(False)), ("cp + sync + corvasta.open", cp_open(True)),
             ("corvasta.restore", restore)]
    times = {label: [] for label, _ in cases}
    loaded = {}
    for rep in range(args.copy_reps):
        for label, f in (cases if rep % 2 == 0 else cases[::-1]):
            d = fresh_dir()
            secs, opened = timed(lambda: f(d))
            times[label].append(secs)
            stats = opened.search_with_stats(data(1, args.dim, 99)[0], k=10)["stats"]
            loaded[label] = stats["ann_loaded_from_disk"]
            del opened  # released without compacting
            shutil.rmtree(d)
    report(f"restore of {args.n} x {args.dim}, {args.copy_reps} repetitions",
           [(label, times[label]) for label, _ in cases], "cp + corvasta.open")
    print(f"  graphs loaded from disk: {loaded}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--txn-records", type=int, default=10_000, help="upserts per transaction")
    p.add_argument("--dim", type=int, default=128)
    p.add_argument("--reps", type=int, default=5, help="repetitions of the commit comparison")
    p.add_argument("--n", type=int, default=1_000_000, help="records of the backed-up database")
    p.add_argument("--copy-reps", type=int, default=3, help="repetitions of the backup and restore comparisons")
    p.add_argument("--ef-construction", type=int, default=40, help="of the backed-up database's graphs")
    p.add_argument("--dir", default=None, help="where the databases are made (default: a temporary directory)")
    p.add_argument("--only", choices=["commit", "copies"], default=None)
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="collections-bench-", dir=args.dir)
    try:
        if args.only != "copies":
            bench_commit(args, work)
        if args.only != "commit":
            bench_copies(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
