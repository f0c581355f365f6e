"""Open, write and close times of a large database, for this build against another build.

Each build (an interpreter with its own corvasta installed) creates its own database from the
same seeded, clustered vectors (N x DIM, m 16, ef_construction 100, one bulk_ingest_array,
then close), and a copy of it whose log holds LOG_BATCHES upsert_many batches of 2,000 new
records (the process ends without close, so the log is left for the next open). Then, in
rounds that alternate the builds (each measurement in a fresh process, the files warm in the
page cache for both):
1. open after a clean close, and the close that follows it (no change);
2. open of a fresh copy of the logged database (the log is replayed);
3. upsert_many throughput of WRITE_BATCHES batches of 2,000 new records on that copy, first
   under the default sync mode ("per_op", a log sync per batch) and then under "on_flush";
4. close after those writes (a new snapshot and new graph dumps).
The report gives per build the median and the minimum of every figure over the rounds, and
the ratio of this build to the other (above 1: this build is slower; for throughput, the
ratio of times too).

To compare against a build without checksums, check out the commit before them in a worktree
of its own, `make venv` and `make install` there, and pass that worktree's interpreter:

    make bench-open OPEN_BENCH_ARGS="--base-python /work/wt/openbase/.venv/bin/python"
    make bench-open OPEN_BENCH_ARGS="--base-python ... --quick"   # 100,000 x 128, 3 rounds

Without --base-python only this build is measured. The databases live under --dir (a fresh
temporary directory by default, removed at the end; a given --dir is kept, and its databases
are reused when they were made with the same size). Needs NumPy.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BATCH = 2000
CHUNK = 100_000
SEED = 20240607


def vectors(n, dim, first=0, salt=0):
    """Rows first..first+n of the seeded clustered corpus (1,000 clusters, noise 0.1)."""
    import numpy as np

    centers = np.random.default_rng(SEED).standard_normal((1000, dim), dtype=np.float32)
    out = np.empty((n, dim), dtype=np.float32)
    done = 0
    while done < n:
        chunk = (first + done) // CHUNK
        rng = np.random.default_rng([SEED, salt, chunk])
        labels = rng.integers(0, len(centers), CHUNK)
        noise = rng.standard_normal((CHUNK, dim), dtype=np.float32) * np.float32(0.1)
        lo = (first + done) % CHUNK
        take = min(CHUNK - lo, n - done)
        out[done:done + take] = centers[labels[lo:lo + take]] + noise[lo:lo + take]
        done += take
    return out


def batches(prefix, count, dim, salt):
    """`count` upsert_many batches of BATCH new records, ids prefix0, prefix1, ..."""
    vecs = vectors(count * BATCH, dim, salt=salt)
    for b in range(count):
        rows = range(b * BATCH, (b + 1) * BATCH)
        yield [{"id": f"{prefix}{i}", "vector": vecs[i]} for i in rows]


# --- the worker: one step in a fresh process, its figures printed as one JSON line ----------

def setup(args):
    import corvasta

    clean = os.path.join(args.work, "clean", "db.vdb")
    logged = os.path.join(args.work, "logged", "db.vdb")
    if args.step == "setup":
        for d in ("clean", "logged"):
            shutil.rmtree(os.path.join(args.work, d), ignore_errors=True)
        os.makedirs(os.path.dirname(clean))
        t = time.perf_counter()
        db = corvasta.open(clean, dimension=args.dim)
        for start in range(0, args.n, CHUNK):
            count = min(CHUNK, args.n - start)
            db.bulk_ingest_array([f"r{i}" for i in range(start, start + count)], vectors(count, args.dim, start),
                                 m=16, ef_construction=100)
        db.close()
        shutil.copytree(os.path.dirname(clean), os.path.dirname(logged))
        return {"build_s": time.perf_counter() - t}
    # setup-log: writes that stay in the log (no close: the process ends with the handle open).
    db = corvasta.open(logged)
    for batch in batches("log", args.log_batches, args.dim, salt=1):
        db.upsert_many(batch)
    print(json.dumps({}), flush=True)
    os._exit(0)


def one_round(args):
    import corvasta

    out = {}
    t = time.perf_counter()
    db = corvasta.open(os.path.join(args.work, "clean", "db.vdb"))
    out["open_clean_s"] = time.perf_counter() - t
    t = time.perf_counter()
    db.close()
    out["close_unchanged_s"] = time.perf_counter() - t

    scratch = os.path.join(args.work, "scratch")
    shutil.rmtree(scratch, ignore_errors=True)
    shutil.copytree(os.path.join(args.work, "logged"), scratch)
    t = time.perf_counter()
    db = corvasta.open(os.path.join(scratch, "db.vdb"))
    out["open_replay_s"] = time.perf_counter() - t
    for mode, salt in (("per_op", 2), ("on_flush", 3)):
        db.set_wal_sync_mode(mode)
        spent = 0.0
        for batch in batches(f"{mode}_", args.write_batches, args.dim, salt):
            t = time.perf_counter()
            db.upsert_many(batch)
            spent += time.perf_counter() - t
        out[f"upsert_{mode}_rec_per_s"] = args.write_batches * BATCH / spent
    t = time.perf_counter()
    db.close()
    out["close_after_writes_s"] = time.perf_counter() - t
    shutil.rmtree(scratch, ignore_errors=True)
    return out


# --- the driver ----------------------------------------------------------------------------

def run(python, args, work, step):
    cmd = [python, os.path.abspath(__file__), "--step", step, "--work", work, "--n", str(args.n),
           "--dim", str(args.dim), "--log-batches", str(args.log_batches),
           "--write-batches", str(args.write_batches)]
    done = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def report(builds, figures):
    names = list(next(iter(figures.values()))[0])
    print(f"\n{'figure':26}" + "".join(f"{b + ' median':>16}{b + ' min':>13}" for b in builds)
          + ("   ratio median   ratio min" if len(builds) == 2 else ""))
    for name in names:
        line = f"{name:26}"
        stats = []
        for b in builds:
            vals = [r[name] for r in figures[b]]
            best = max(vals) if name.endswith("_per_s") else min(vals)
            stats.append((statistics.median(vals), best))
            line += f"{stats[-1][0]:16.4g}{stats[-1][1]:13.4g}"
        if len(builds) == 2:
            (med_a, best_a), (med_b, best_b) = stats
            # Ratios of times: for a throughput, the base's over this build's.
            if name.endswith("_per_s"):
                line += f"{med_b / med_a:15.3f}{best_b / best_a:12.3f}"
            else:
                line += f"{med_a / med_b:15.3f}{best_a / best_b:12.3f}"
        print(line)
    for b in builds:
        print(f"\n{b}, every round:")
        for name in names:
            print(f"  {name:26}" + " ".join(f"{r[name]:.4g}" for r in figures[b]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--base-python", help="the interpreter of the build to compare against")
    ap.add_argument("--size", default="1000000:128", help="N:DIM of the database (default 1000000:128)")
    ap.add_argument("--quick", action="store_true", help="100000:128 and 3 rounds")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--log-batches", type=int, default=10, help="batches of 2,000 left in the log")
    ap.add_argument("--write-batches", type=int, default=5, help="batches of 2,000 per sync mode")
    ap.add_argument("--dir", help="where the databases go (kept; reused for the same size)")
    ap.add_argument("--step", choices=("setup", "setup-log", "round"), help=argparse.SUPPRESS)
    ap.add_argument("--work", help=argparse.SUPPRESS)
    ap.add_argument("--n", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--dim", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.step:
        if args.step == "round":
            print(json.dumps(one_round(args)), flush=True)
        else:
            print(json.dumps(setup(args)), flush=True)
        return

    if args.quick:
        args.size, args.rounds = "100000:128", min(args.rounds, 3)
    args.n, args.dim = (int(x) for x in args.size.split(":"))
    builds = {"this": sys.executable}
    if args.base_python:
        builds["base"] = args.base_python
    root = args.dir or tempfile.mkdtemp(prefix="open_bench_")
    try:
        print(f"{args.n} x {args.dim}, {args.rounds} rounds, under {root}")
        for b, python in builds.items():
            work = os.path.join(root, b)
            stamp = os.path.join(work, "made.json")
            made = {"n": args.n, "dim": args.dim, "log_batches": args.log_batches}
            if os.path.exists(stamp) and json.load(open(stamp)) == made:
                print(f"{b}: reusing the databases under {work}")
                continue
            os.makedirs(work, exist_ok=True)
            built = run(python, args, work, "setup")
            run(python, args, work, "setup-log")
            json.dump(made, open(stamp, "w"))
            print(f"{b}: built in {built['build_s']:.1f} s ({python})")
        figures = {b: [] for b in builds}
        order = list(builds)
        for r in range(args.rounds):
            for b in order if r % 2 == 0 else order[::-1]:
                figures[b].append(run(builds[b], args, os.path.join(root, b), "round"))
            print(f"round {r + 1}: " + ", ".join(f"{b} open {figures[b][-1]['open_clean_s']:.3f} s" for b in order),
                  flush=True)
        report(order, figures)
    finally:
        if not args.dir:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
