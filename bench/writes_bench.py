"""The cost of everyday writes as a database grows, and recall after churn.

For each size N x DIM (records with dense vectors, 8 sparse terms and small metadata, built
by one bulk_ingest), under the "on_flush" sync mode:
1. median time per call of `upsert` of an existing id (new vector and terms), `insert` of a
   new id with sparse terms, and `delete` of an existing id;
2. `close()` after 100 single deletes against `close()` after one upsert (a new snapshot and
   new sidecars either way), after one metadata update (a new snapshot only) and after no
   change at all;
3. (N <= 50,000) 20 calls of `insert_many` with 1,000 new records each against one
   `bulk_ingest` of the same 20,000 records, each on a copy of the database and each followed
   by `close()` (which saves the graphs).
Then, once:
4. the demo's loop (one `insert` with `sparse=sparse_terms(text)` at a time, 384 dimensions):
   inserts per second after 1,000 records and after 20,000 (the latter prefilled by one
   bulk_ingest);
5. recall@10 at the default ef after replacing half the points one by one with `upsert`,
   against a database built afresh from the same final records (exact answers from NumPy).

Every repeated measurement stops after --budget seconds (at least one call) and says how many
calls it made, so the bench finishes even where a write costs a rebuild.

Run: make bench-writes   (WRITES_BENCH_ARGS="--sizes 20000:384,1000000:128 --budget 60")
"""

import argparse
import os
import random
import shutil
import statistics
import tempfile
import time

import numpy as np

import corvasta

VOCABULARY = [f"w{i}" for i in range(5000)]


def terms(rng, count=8):
    return {rng.choice(VOCABULARY): float(rng.randint(1, 3)) for _ in range(count)}


def make_records(rng, nrng, n, dim, prefix):
    vecs = nrng.standard_normal((n, dim), dtype=np.float32)
    return [{"id": f"{prefix}{i}", "vector": vecs[i], "sparse": terms(rng), "metadata": {"n": i % 100}}
            for i in range(n)]


def timed_calls(fn, count, budget):
    """Times fn(i) for i in range(count), stopping once `budget` seconds are spent."""
    times, start = [], time.perf_counter()
    for i in range(count):
        t = time.perf_counter()
        fn(i)
        times.append(time.perf_counter() - t)
        if time.perf_counter() - start > budget:
            break
    return times


def report(label, times, wanted):
    note = "" if len(times) == wanted else f" (budget spent after {len(times)} of {wanted} calls)"
    print(f"  {label}: median {statistics.median(times) * 1e3:.3f} ms over {len(times)} calls{note}")
    return statistics.median(times)


def build(path, n, dim, seed):
    rng, nrng = random.Random(seed), np.random.default_rng(seed)
    db = corvasta.open(path, dimension=dim)
    t = time.perf_counter()
    for start in range(0, n, 100_000):
        db.bulk_ingest(make_records(rng, nrng, min(100_000, n - start), dim, f"r{start}-"))
    db.close()
    return time.perf_counter() - t


def key_of(i):
    return f"r{(i // 100_000) * 100_000}-{i % 100_000}"


def single_writes(tmp, n, dim, budget, calls):
    path = os.path.join(tmp, "base", "db.vdb")
    os.makedirs(os.path.dirname(path))
    print(f"{n} x {dim}: built by bulk_ingest in {build(path, n, dim, 1):.1f} s")
    rng, nrng = random.Random(2), np.random.default_rng(2)
    db = corvasta.open(path)
    db.set_wal_sync_mode("on_flush")
    picks = rng.sample(range(n), min(n, 3 * calls))
    upd, dels = picks[:calls], picks[calls:2 * calls]
    new_vecs = nrng.standard_normal((calls, dim), dtype=np.float32)
    out = {}
    out["upsert"] = report("upsert of an existing id",
                           timed_calls(lambda i: db.upsert(key_of(upd[i]), new_vecs[i], sparse=terms(rng)),
                                       calls, budget), calls)
    out["insert"] = report("insert with sparse terms",
                           timed_calls(lambda i: db.insert(f"new{i}", new_vecs[i], sparse=terms(rng)),
                                       calls, budget), calls)
    out["delete"] = report("delete", timed_calls(lambda i: db.delete(key_of(dels[i])), calls, budget), calls)
    db.close()

    def timed_close(change):
        db = corvasta.open(path)
        change(db)
        t = time.perf_counter()
        db.close()
        return time.perf_counter() - t

    spare = picks[2 * calls:] or picks
    nothing = timed_close(lambda db: None)
    one_update = timed_close(lambda db: db.update_metadata(key_of(spare[0]), {"touched": True}))
    one_upsert = timed_close(lambda db: db.upsert(key_of(spare[0]), new_vecs[0], sparse=terms(rng)))

    def hundred_deletes(db):
        for i in spare[1:101]:
            db.delete(key_of(i))

    deletes = timed_close(hundred_deletes)
    print(f"  close(): after no change {nothing * 1e3:.1f} ms; after one metadata update "
          f"{one_update * 1e3:.1f} ms (a new snapshot); after one upsert {one_upsert * 1e3:.1f} ms (a new "
          f"snapshot and sidecars); after 100 single deletes {deletes * 1e3:.1f} ms (ratio to the upsert "
          f"{deletes / one_upsert:.2f}, to the metadata update {deletes / one_update:.2f})")
    if n <= 50_000:
        rng2, nrng2 = random.Random(3), np.random.default_rng(3)
        extra = make_records(rng2, nrng2, 20_000, dim, "x")
        copies = []
        for name in ("many", "bulk"):
            d = os.path.join(tmp, name)
            shutil.copytree(os.path.dirname(path), d)
            copies.append(os.path.join(d, "db.vdb"))
        db = corvasta.open(copies[0])
        t = time.perf_counter()
        for c in range(20):
            db.insert_many(extra[c * 1000:(c + 1) * 1000])
        db.close()
        many = time.perf_counter() - t
        db = corvasta.open(copies[1])
        t = time.perf_counter()
        db.bulk_ingest(extra)
        db.close()
        bulk = time.perf_counter() - t
        print(f"  20 x insert_many(1,000) then close(): {many:.2f} s; one bulk_ingest of the same 20,000 then "
              f"close(): {bulk:.2f} s; ratio {many / bulk:.2f}")
    shutil.rmtree(os.path.join(tmp, "base"), ignore_errors=True)
    return out


def demo_loop(tmp, budget, dim=384):
    rng, nrng = random.Random(4), np.random.default_rng(4)

    def text():
        return " ".join(rng.choice(VOCABULARY) for _ in range(12))

    def rate(db, start, count):
        vecs = nrng.standard_normal((count, dim), dtype=np.float32)
        times = timed_calls(lambda i: db.insert(f"d{start + i}", vecs[i], sparse=corvasta.sparse_terms(text())),
                            count, budget)
        return len(times) / sum(times), len(times)

    db = corvasta.open(os.path.join(tmp, "demo1.vdb"), dimension=dim)
    vecs = nrng.standard_normal((900, dim), dtype=np.float32)
    for i in range(900):
        db.insert(f"d{i}", vecs[i], sparse=corvasta.sparse_terms(text()))
    # 1,024 timed inserts: four times the batch in which points pending in a large graph go
    # into it, so the timing holds those batches too.
    early, early_calls = rate(db, 900, 1024)
    db.close()
    db = corvasta.open(os.path.join(tmp, "demo2.vdb"), dimension=dim)
    db.bulk_ingest([{"id": f"d{i}", "vector": v, "sparse": corvasta.sparse_terms(text())}
                    for i, v in enumerate(nrng.standard_normal((19_900, dim), dtype=np.float32))])
    late, late_calls = rate(db, 19_900, 1024)
    db.close()
    print(f"demo loop at {dim} dimensions: {early:.0f} inserts/s after 1,000 records ({early_calls} timed), "
          f"{late:.0f}/s after 20,000 ({late_calls} timed); ratio {early / late:.2f}")


def recall(db, vectors, ids, queries, k=10):
    unit = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    hits = 0
    for q in queries:
        qu = q / np.linalg.norm(q)
        truth = {ids[j] for j in np.argsort(-(unit @ qu))[:k]}
        hits += len(truth & {h["id"] for h in db.search(q, k=k)})
    return hits / (k * len(queries))


def churn(tmp, n, dim, budget):
    nrng = np.random.default_rng(5)
    vectors = nrng.standard_normal((n, dim), dtype=np.float32)
    ids = [f"c{i}" for i in range(n)]
    queries = nrng.standard_normal((200, dim), dtype=np.float32)
    db = corvasta.open(os.path.join(tmp, "churn.vdb"), dimension=dim)
    db.bulk_ingest_array(ids, vectors)
    fresh_recall = recall(db, vectors, ids, queries)
    db.set_wal_sync_mode("on_flush")
    replace = nrng.permutation(n)[: n // 2]
    new = nrng.standard_normal((len(replace), dim), dtype=np.float32)

    def one(i):
        db.upsert(ids[replace[i]], new[i])
        vectors[replace[i]] = new[i]

    done = len(timed_calls(one, len(replace), budget))
    churned = recall(db, vectors, ids, queries)
    db.close()
    rebuilt = corvasta.open(os.path.join(tmp, "rebuilt.vdb"), dimension=dim)
    rebuilt.bulk_ingest_array(ids, vectors)
    rebuilt_recall = recall(rebuilt, vectors, ids, queries)
    rebuilt.close()
    note = "" if done == len(replace) else f" (budget spent after {done} of {len(replace)} replacements)"
    print(f"churn {n} x {dim}: recall@10 fresh {fresh_recall:.4f}; after replacing {done} points one by one "
          f"{churned:.4f}{note}; a fresh build of the same records {rebuilt_recall:.4f}; "
          f"difference {rebuilt_recall - churned:+.4f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="20000:384,20000:128",
                        help="comma-separated N:DIM (the issue's large size is 1000000:128)")
    parser.add_argument("--calls", type=int, default=100, help="calls per single-write measurement")
    parser.add_argument("--budget", type=float, default=30.0, help="seconds per repeated measurement")
    parser.add_argument("--churn", default="10000:128", help="N:DIM of the churn recall measurement, or none")
    parser.add_argument("--no-demo", action="store_true", help="skip the demo loop")
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        for size in args.sizes.split(","):
            n, dim = (int(x) for x in size.split(":"))
            sub = os.path.join(tmp, f"{n}x{dim}")
            os.makedirs(sub)
            single_writes(sub, n, dim, args.budget, args.calls)
            shutil.rmtree(sub, ignore_errors=True)
        if not args.no_demo:
            demo_loop(tmp, args.budget)
        if args.churn != "none":
            n, dim = (int(x) for x in args.churn.split(":"))
            churn(tmp, n, dim, args.budget)


if __name__ == "__main__":
    main()
