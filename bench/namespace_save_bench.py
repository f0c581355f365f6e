"""flush() after one upsert in one namespace of many, this build against another build.

A database of --namespaces namespaces of --per records each (seeded clustered vectors of
--dim, one bulk_ingest_array per namespace, m 16, ef_construction 200) is built once and
closed. Each round copies it afresh (synced), and for each build in turn (the order
alternates between rounds) a fresh process pinned to --cpus opens the copy, upserts one new
record into namespace ns1, and times flush(); then a flush with nothing changed. It reports
the time of each flush, and the files and bytes the first one wrote (files whose inode,
size or modification time changed, or that are new), with a peer: write + fsync of that many
bytes into a new file on the same file system.

The summary gives each build's median and minimum, the ratio of the medians and the spread
of the per-round ratios.

Run: .venv/bin/python bench/namespace_save_bench.py --base-python /path/to/other/venv/bin/python
     (--namespaces 10 --per 20000 --dim 128 --rounds 5 --dir /var/tmp/nsbench)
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

HERE = os.path.dirname(os.path.abspath(__file__))


def vectors(n, dim, salt):
    import numpy as np

    rng = np.random.default_rng([7, salt])
    centers = rng.standard_normal((100, dim), dtype=np.float32)
    labels = rng.integers(0, len(centers), n)
    noise = rng.standard_normal((n, dim), dtype=np.float32) * np.float32(0.1)
    return centers[labels] + noise


def build(path, namespaces, per, dim):
    import corvasta

    db = corvasta.open(path, dimension=dim)
    for k in range(namespaces):
        ids = [f"n{k}r{i}" for i in range(per)]
        db.bulk_ingest_array(ids, vectors(per, dim, k), namespace=f"ns{k}")
    db.close()


def stamps(directory):
    out = {}
    for name in os.listdir(directory):
        st = os.stat(os.path.join(directory, name))
        out[name] = (st.st_ino, st.st_size, st.st_mtime_ns)
    return out


def leg(path, dim):
    import corvasta

    directory = os.path.dirname(path)
    db = corvasta.open(path)
    before = stamps(directory)
    db.upsert("added", vectors(1, dim, 999)[0], namespace="ns1")
    t0 = time.perf_counter()
    db.flush()
    flush_s = time.perf_counter() - t0
    after = stamps(directory)
    written = [n for n, s in after.items() if before.get(n) != s]
    t0 = time.perf_counter()
    db.flush()
    clean_s = time.perf_counter() - t0
    db.close()
    print(json.dumps({"flush_s": flush_s, "clean_flush_s": clean_s, "files": len(written),
                      "bytes": sum(after[n][1] for n in written), "names": sorted(written)}))


def write_fsync(directory, size):
    path = os.path.join(directory, "peer.bin")
    block = b"\0" * (1 << 20)
    t0 = time.perf_counter()
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[:min(left, len(block))])
            left -= len(block)
        f.flush()
        os.fsync(f.fileno())
    took = time.perf_counter() - t0
    os.remove(path)
    return took


def copy_synced(src, dst):
    shutil.copytree(src, dst)
    for name in os.listdir(dst):
        fd = os.open(os.path.join(dst, name), os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--namespaces", type=int, default=10)
    ap.add_argument("--per", type=int, default=20000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cpus", default="0,1")
    ap.add_argument("--base-python", help="interpreter of the build to compare with")
    ap.add_argument("--dir")
    ap.add_argument("--leg", help=argparse.SUPPRESS)
    ap.add_argument("--build", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.leg:
        return leg(args.leg, args.dim)
    if args.build:
        return build(args.build, args.namespaces, args.per, args.dim)

    work = args.dir or tempfile.mkdtemp(prefix="nsbench-")
    os.makedirs(work, exist_ok=True)
    pin = ["taskset", "-c", args.cpus]
    me = os.path.abspath(__file__)
    built = os.path.join(work, "built")
    shape = f"{args.namespaces}x{args.per}x{args.dim}"
    if not os.path.exists(os.path.join(built, shape)):
        shutil.rmtree(built, ignore_errors=True)
        os.makedirs(built)
        t0 = time.perf_counter()
        subprocess.run(pin + [sys.executable, me, "--build", os.path.join(built, "db.vdb"), "--namespaces",
                              str(args.namespaces), "--per", str(args.per), "--dim", str(args.dim)], check=True)
        open(os.path.join(built, shape), "w").close()
        print(f"built {shape} in {time.perf_counter() - t0:.1f} s")
    builds = {"this": sys.executable}
    if args.base_python:
        builds["base"] = args.base_python
    figures = {name: [] for name in builds}
    for r in range(args.rounds):
        order = list(builds) if r % 2 == 0 else list(reversed(builds))
        for name in order:
            copy = os.path.join(work, "copy")
            shutil.rmtree(copy, ignore_errors=True)
            copy_synced(built, copy)
            os.remove(os.path.join(copy, shape))
            out = subprocess.run(pin + [builds[name], "-B", me, "--leg", os.path.join(copy, "db.vdb"), "--dim",
                                        str(args.dim)], check=True, capture_output=True, text=True)
            fig = json.loads(out.stdout.strip().splitlines()[-1])
            fig["peer_s"] = write_fsync(copy, fig["bytes"])
            if r == 0:
                print(f"{name} wrote: {' '.join(fig['names'])}")
            figures[name].append(fig)
            print(f"round {r} {name}: flush {fig['flush_s']:.3f} s, clean flush {fig['clean_flush_s']:.3f} s, "
                  f"{fig['files']} files / {fig['bytes'] / 1e6:.1f} MB written, write+fsync of them "
                  f"{fig['peer_s']:.3f} s", flush=True)
    print(f"\nflush after one upsert in 1 of {args.namespaces} namespaces ({shape}), median (min):")
    for name, figs in figures.items():
        f = [x["flush_s"] for x in figs]
        p = [x["peer_s"] for x in figs]
        print(f"  {name}: {statistics.median(f):.3f} s ({min(f):.3f}), {figs[0]['files']} files / "
              f"{figs[0]['bytes'] / 1e6:.1f} MB; write+fsync of those bytes {statistics.median(p):.3f} s; "
              f"flush vs its peer {statistics.median(f) / statistics.median(p):.2f}x")
    if "base" in figures:
        ratios = [a["flush_s"] / b["flush_s"] for a, b in zip(figures["this"], figures["base"])]
        print(f"  this / base: {statistics.median(ratios):.3f} (rounds {min(ratios):.3f}-{max(ratios):.3f})")
    if not args.dir:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
