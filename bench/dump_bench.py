"""HNSW graph dump and load against plain system calls and a peer library, in one run.

For every size (default 100,000 and 1,000,000 x 128 clustered vectors, m 16, ef_construction
200), the C++ driver bench/dump_bench.cpp builds a graph once and dumps it under --dir; the peer
library builds its index of the same vectors (same m and ef_construction) and saves it there
too. Then, in rounds that alternate the builds under test and the peer (the files warm in the
page cache for all of them):
  - load: Graph::load with the file checksums an open takes, against read(2) of the same bytes;
  - dump: Graph::dump followed by fsync of both files (as a close persists a graph), against
    write(2) + fsync of the same bytes;
  - the peer's load_index, and its save_index followed by fsync of its file.
Each build's driver runs one round per process. The report gives medians and the spread
(min-max) over the rounds, and the ratios to the plain calls and to the peer.

    make bench-dump                                   # this build
    make bench-dump DUMP_BENCH_ARGS="--base-binary /tmp/old_dump_bench --rounds 7"
    make bench-dump DUMP_BENCH_ARGS="--quick"          # 100,000 only, 3 rounds

--base-binary names another build's dump_bench (for example one built from the commit before a
change) to measure in the same rounds. Needs NumPy and hnswlib (bench/requirements.txt).
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np


def run_driver(binary, *args):
    out = subprocess.run([binary, *map(str, args)], check=True, capture_output=True, text=True).stdout
    figures = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4:
            figures[parts[0]] = float(parts[1])
    return figures


def peer_index(directory, n, dim, threads):
    import hnswlib

    path = os.path.join(directory, "peer.bin")
    if not os.path.exists(path):
        vectors = np.fromfile(os.path.join(directory, "vectors.f32"), dtype=np.float32).reshape(n, dim)
        index = hnswlib.Index(space="l2", dim=dim)
        index.init_index(max_elements=n, M=16, ef_construction=200, random_seed=7)
        index.set_num_threads(threads)
        t0 = time.perf_counter()
        index.add_items(vectors, np.arange(n))
        print(f"  peer built in {time.perf_counter() - t0:.1f} s", flush=True)
        index.save_index(path)
    return path


def peer_round(path, dim, n):
    import hnswlib

    index = hnswlib.Index(space="l2", dim=dim)
    t0 = time.perf_counter()
    index.load_index(path, max_elements=n)
    load = time.perf_counter() - t0
    out = path + ".out"
    t0 = time.perf_counter()
    index.save_index(out)
    fd = os.open(out, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)
    save = time.perf_counter() - t0
    return {"peer_load": load, "peer_save_fsync": save}


def spread(values):
    return f"{statistics.median(values):8.3f} s ({min(values):.3f}-{max(values):.3f})"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default="build/bench/bench/dump_bench")
    ap.add_argument("--base-binary", help="another build's dump_bench, measured in the same rounds")
    ap.add_argument("--sizes", default="100000,1000000")
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=2, help="threads of the graph builds")
    ap.add_argument("--dir", help="where the graphs live (kept and reused; a temporary directory by default)")
    ap.add_argument("--quick", action="store_true", help="100,000 points, 3 rounds")
    args = ap.parse_args()
    if args.quick:
        args.sizes, args.rounds = "100000", 3
    root = args.dir or tempfile.mkdtemp(prefix="dump_bench_")
    builds = {"this": args.binary}
    if args.base_binary:
        builds["base"] = args.base_binary
    for n in (int(s) for s in args.sizes.split(",")):
        directory = os.path.join(root, f"{n}x{args.dim}")
        os.makedirs(directory, exist_ok=True)
        if not os.path.exists(os.path.join(directory, "g.hnsw.data")):
            print(subprocess.run([args.binary, "build", directory, str(n), str(args.dim), str(args.threads)],
                                 check=True, capture_output=True, text=True).stdout.strip(), flush=True)
        peer = peer_index(directory, n, args.dim, args.threads)
        sizes = {f: os.path.getsize(os.path.join(directory, f)) for f in ("g.hnsw.graph", "g.hnsw.data", "peer.bin")}
        print(f"\n{n:,} x {args.dim}: dump files {(sizes['g.hnsw.graph'] + sizes['g.hnsw.data']) / 1e6:.0f} MB, "
              f"peer index {sizes['peer.bin'] / 1e6:.0f} MB, {args.rounds} rounds", flush=True)
        rounds = {name: [] for name in builds}
        peer_rounds = []
        for _ in range(args.rounds):
            for name, binary in builds.items():
                rounds[name].append(run_driver(binary, "time", directory, 1))
            peer_rounds.append(peer_round(peer, args.dim, n))
        peer_load = [r["peer_load"] for r in peer_rounds]
        peer_save = [r["peer_save_fsync"] for r in peer_rounds]
        # The plain calls as this build's driver measures them (a base build may time them
        # another way).
        base_cols = {k: [f[k] for f in rounds["this"]] for k in rounds["this"][0]}
        read = statistics.median(base_cols["read"])
        write = statistics.median(base_cols["write_fsync"])
        print(f"  read           {spread(base_cols['read'])}")
        print(f"  write+fsync    {spread(base_cols['write_fsync'])}")
        for name, figures in rounds.items():
            col = {k: [f[k] for f in figures] for k in figures[0]}
            load, dump = statistics.median(col["load"]), statistics.median(col["dump_fsync"])
            print(f"  [{name}] load       {spread(col['load'])}   {load / read:.2f}x read, "
                  f"{load / statistics.median(peer_load):.2f}x peer load")
            print(f"  [{name}] dump+fsync {spread(col['dump_fsync'])}   {dump / write:.2f}x write+fsync, "
                  f"{dump / statistics.median(peer_save):.2f}x peer save+fsync")
            if "dump" in col:
                print(f"  [{name}] dump alone {spread(col['dump'])}")
        print(f"  [peer] load_index {spread(peer_load)}")
        print(f"  [peer] save+fsync {spread(peer_save)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
