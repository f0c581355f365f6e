"""Open of a hybrid database against the same database without sparse terms.

The corpus is real text: the first N man pages under /usr/share/man (sorted by path,
decompressed, troff requests and escapes dropped), each one record whose sparse terms are
corvasta.sparse_terms of its text and whose vector is a seeded random DIM-vector. Each build
(an interpreter with its own corvasta installed) makes two databases of the same records with
one bulk_ingest each (m 16, ef_construction 100) and closes them: "hybrid" with the sparse
terms, "dense" without. Then, in rounds that alternate the builds (each measurement in a fresh
process, the files warm in the page cache):
- open_dense_s, open_hybrid_s: corvasta.open of each database (the sidecars are loaded, not
  rebuilt: a round whose open rebuilt the sparse index is reported as such);
- read_sparse_s: reading the `.sparse` file into memory in 1 MiB blocks (what the file costs);
- target_ratio: open_hybrid_s / (open_dense_s + read_sparse_s), a figure at most 1.5 being the
  aim; extra_over_read: (open_hybrid_s - open_dense_s) / read_sparse_s.
The report gives per build the median, minimum and maximum of every figure over the rounds, the
file sizes, and with two builds the ratio of this build to the other (above 1: this build is
slower or larger).

    make bench-sparse-open
    make bench-sparse-open SPARSE_OPEN_BENCH_ARGS="--base-python /work/wt/base/.venv/bin/python"
    make bench-sparse-open SPARSE_OPEN_BENCH_ARGS="--quick"   # 4,000 pages, 3 rounds

The databases live under --dir (a fresh temporary directory by default, removed at the end; a
given --dir is kept and its databases reused when the same build made them with the same size).
Needs NumPy.
"""

import argparse
import glob
import gzip
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SEED = 20240607
_REQUEST = re.compile(r"^[.'].*$", re.M)          # troff requests and comments
_ESCAPE = re.compile(r"\\(\(..|\*\(..|\[[^\]]*\]|f.|s[-+]?\d|.)")  # font, size, glyph escapes


def man_text(path):
    with gzip.open(path, "rb") as f:
        raw = f.read().decode("utf-8", errors="replace")
    return _ESCAPE.sub(" ", _REQUEST.sub(" ", raw))


def corpus(n):
    """The texts of the first n man pages (sorted by path; fewer when the machine has fewer)."""
    paths = sorted(glob.glob("/usr/share/man/**/*.gz", recursive=True))
    texts = []
    for p in paths:
        try:
            text = man_text(p)
        except (OSError, EOFError):
            continue
        if text.strip():
            texts.append((p, text))
        if len(texts) == n:
            break
    return texts


# --- the worker: one step in a fresh process, its figures printed as one JSON line ----------

def setup(args):
    import numpy as np

    import corvasta

    texts = corpus(args.n)
    vecs = np.random.default_rng(SEED).standard_normal((len(texts), args.dim), dtype=np.float32)
    out = {"documents": len(texts)}
    for name, with_terms in (("dense", False), ("hybrid", True)):
        d = os.path.join(args.work, name)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        records = []
        for i, (path, text) in enumerate(texts):
            r = {"id": f"d{i}", "vector": vecs[i], "metadata": {"path": path}}
            if with_terms:
                r["sparse"] = corvasta.sparse_terms(text)
            records.append(r)
        t = time.perf_counter()
        db = corvasta.open(os.path.join(d, "db.vdb"), dimension=args.dim)
        db.bulk_ingest(records, m=16, ef_construction=100)
        db.close()
        out[f"build_{name}_s"] = time.perf_counter() - t
    return out


def read_file(path):
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(view):
            pass


def one_round(args):
    import corvasta

    out = {}
    for name in ("dense", "hybrid"):
        t = time.perf_counter()
        db = corvasta.open(os.path.join(args.work, name, "db.vdb"))
        out[f"open_{name}_s"] = time.perf_counter() - t
        if name == "hybrid":
            report = [s for s in db.info()["indexes"] if s["index"] == "sparse"]
            out["sparse_state"] = report[0]["state"] if report else "?"
        db.close()
    t = time.perf_counter()
    read_file(os.path.join(args.work, "hybrid", "db.vdb.sparse"))
    out["read_sparse_s"] = time.perf_counter() - t
    out["target_ratio"] = out["open_hybrid_s"] / (out["open_dense_s"] + out["read_sparse_s"])
    out["extra_over_read"] = (out["open_hybrid_s"] - out["open_dense_s"]) / out["read_sparse_s"]
    return out


# --- the driver ----------------------------------------------------------------------------

def run(python, args, work, step):
    cmd = [python, os.path.abspath(__file__), "--step", step, "--work", work, "--n", str(args.n),
           "--dim", str(args.dim)]
    done = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def build_of(python):
    """What tells one build from another: its extension module's path and modification time."""
    code = "import os, corvasta._corvasta as m; print(m.__file__, os.path.getmtime(m.__file__))"
    return subprocess.run([python, "-c", code], check=True, stdout=subprocess.PIPE, text=True).stdout.strip()


def sizes(work):
    out = {}
    for name in ("dense", "hybrid"):
        for f in sorted(os.listdir(os.path.join(work, name))):
            if f.endswith((".vdb", ".sparse")):
                out[f"{name}/{f}"] = os.path.getsize(os.path.join(work, name, f))
    return out


def report(builds, figures, files):
    names = [k for k, v in figures[builds[0]][0].items() if isinstance(v, float)]
    head = "".join(f"{b + ' median':>15}{b + ' min':>11}{b + ' max':>11}" for b in builds)
    print(f"\n{'figure':18}{head}" + ("   ratio median" if len(builds) == 2 else ""))
    for name in names:
        line, medians = f"{name:18}", []
        for b in builds:
            vals = [r[name] for r in figures[b]]
            medians.append(statistics.median(vals))
            line += f"{medians[-1]:15.4g}{min(vals):11.4g}{max(vals):11.4g}"
        if len(builds) == 2:
            line += f"{medians[0] / medians[1]:15.3f}"
        print(line)
    print(f"\n{'file (MB)':28}" + "".join(f"{b:>12}" for b in builds) + ("       ratio" if len(builds) == 2 else ""))
    for f in files[builds[0]]:
        vals = [files[b].get(f, 0) / 1e6 for b in builds]
        line = f"{f:28}" + "".join(f"{v:12.2f}" for v in vals)
        if len(builds) == 2 and vals[1]:
            line += f"{vals[0] / vals[1]:12.3f}"
        print(line)
    for b in builds:
        states = sorted({r["sparse_state"] for r in figures[b]})
        print(f"\n{b}: the sparse sidecar at open: {', '.join(states)}; every round:")
        for name in names:
            print(f"  {name:18}" + " ".join(f"{r[name]:.4g}" for r in figures[b]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--base-python", help="the interpreter of the build to compare against")
    ap.add_argument("--size", default="20000:384", help="PAGES:DIM of the databases (default 20000:384)")
    ap.add_argument("--quick", action="store_true", help="4000:384 and 3 rounds")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--dir", help="where the databases go (kept; reused for the same size)")
    ap.add_argument("--step", choices=("setup", "round"), help=argparse.SUPPRESS)
    ap.add_argument("--work", help=argparse.SUPPRESS)
    ap.add_argument("--n", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--dim", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.step:
        print(json.dumps(setup(args) if args.step == "setup" else one_round(args)), flush=True)
        return

    if args.quick:
        args.size, args.rounds = "4000:384", min(args.rounds, 3)
    args.n, args.dim = (int(x) for x in args.size.split(":"))
    builds = {"this": sys.executable}
    if args.base_python:
        builds["base"] = args.base_python
    root = args.dir or tempfile.mkdtemp(prefix="sparse_open_bench_")
    try:
        print(f"{args.n} man pages x {args.dim}, {args.rounds} rounds, under {root}")
        files = {}
        for b, python in builds.items():
            work = os.path.join(root, b)
            stamp = os.path.join(work, "made.json")
            made = {"n": args.n, "dim": args.dim, "build": build_of(python)}
            if os.path.exists(stamp) and json.load(open(stamp)) == made:
                print(f"{b}: reusing the databases under {work}")
            else:
                os.makedirs(work, exist_ok=True)
                built = run(python, args, work, "setup")
                json.dump(made, open(stamp, "w"))
                print(f"{b}: {built['documents']} documents, built in {built['build_dense_s']:.1f} s (dense) and "
                      f"{built['build_hybrid_s']:.1f} s (hybrid) ({python})")
            files[b] = sizes(work)
        figures = {b: [] for b in builds}
        order = list(builds)
        for r in range(args.rounds):
            for b in order if r % 2 == 0 else order[::-1]:
                figures[b].append(run(builds[b], args, os.path.join(root, b), "round"))
            print(f"round {r + 1}: " + ", ".join(
                f"{b} hybrid {figures[b][-1]['open_hybrid_s']:.3f} s, dense {figures[b][-1]['open_dense_s']:.3f} s"
                for b in order), flush=True)
        report(order, figures, files)
    finally:
        if not args.dir:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
