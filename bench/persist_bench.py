"""Open, close and checkpoint costs of large databases, each beside its peer in the same run.

For each size N x DIM (default 1,000,000 x 128 and 200,000 x 384; seeded clustered vectors,
one bulk_ingest_array of all the records, m 16, ef_construction 200) and a hybrid database of
--docs documents of real text (man pages, then /usr/share/doc, tokenised by sparse_terms),
these measurements (names for --only), each leg in a fresh process pinned to --threads CPUs
(the idlest ones when --cpus is not given), the files warm in the page cache:

  close       close() after 100 single deletes and after 100 single upserts (sync mode
              "on_flush") against a close after no change plus write + fsync of a file the
              size of the log the close syncs; also the close in seconds (0.2 s at 1,000,000)
  checkpoint  flush() after upsert_many replaced 1% of the records against write + fsync of
              the snapshot's bytes plus the bytes of every other file the flush rewrote (the
              changed graph segments, or today the whole sidecar set)
  open        open after a clean close against reading the database's files (cat to
              /dev/null) and against hnswlib's load_index of a graph built from the same
              vectors with the same m, ef_construction and threads
  open_log    open of a copy whose log holds upsert_many batches replacing 1% of the records
              (the process ended without close) against opening a clean copy plus applying
              the same batches to it (the replay's work, sync mode "on_flush")
  crash       reopen of the files a process killed right after bulk_ingest_array of all the
              records leaves behind against the open after a clean close
  hybrid      open of the hybrid database against the same records without sparse terms
              plus reading its .sparse file
  memory      peak resident memory of an open (ru_maxrss of a fresh process) against the
              resident memory after it
  disk        bytes per vector of the database's files against hnswlib's index file

Rounds alternate the order of the legs; the summary gives each side's median and minimum,
the ratio of the medians, the spread of the per-round ratios and the issue's limit for it,
then every round's figures. A copied database (the changing legs work on a copy of the built
one) is synced before it is timed.

The databases live under --dir (kept, and reused while they were made with the same sizes and
settings; --rebuild makes them again, as needed after a change of file format); without it a
temporary directory is used and removed. The files of the crash leg are copied from the
building process right after bulk_ingest_array returned, before its close: they are what a
kill at that moment leaves (the copy reads the page cache, as a reopen after a kill does).

Run: make bench-persist   (PERSIST_BENCH_ARGS="--quick", "--size 200000:128 --rounds 5",
     "--dir /var/tmp/persist --only open,crash", "--json figures.json")
"""

import argparse
import gzip
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from ingest_bench import rss_mb
from open_bench import vectors

FULL_SIZES = "1000000:128,200000:384"
QUICK_SIZE = "20000:128"
DB = "db.vdb"
BATCH = 1000
TEXT_ROOTS = ("/usr/share/man", "/usr/share/doc")
LEGS_OF = {
    "close": ("close-clean", "close-deletes", "close-upserts"),
    "checkpoint": ("checkpoint",),
    "open": ("open-clean", "peer-load"),
    "open_log": ("open-logged", "replay"),
    "crash": ("open-crash", "open-clean"),
    "hybrid": ("hybrid-sparse", "hybrid-plain"),
    "memory": ("memory",),
    "disk": ("disk",),
}
# Which built databases each measurement needs.
NEEDS = {"close": {"base"}, "checkpoint": {"base"}, "open": {"base", "peer"}, "open_log": {"base", "logged"},
         "crash": {"base", "crash"}, "hybrid": {"hybrid"}, "memory": {"base"}, "disk": {"base", "peer"}}


# --- shared helpers ----------------------------------------------------------------------

def db_files(directory):
    """The files of a database's directory, one name per inode (its graphs may be hard links)."""
    seen, out = set(), []
    for e in sorted(os.scandir(directory), key=lambda e: e.name):
        if e.is_file() and e.inode() not in seen:
            seen.add(e.inode())
            out.append(e.path)
    return out


def read_files(paths):
    """Reads every file to its end in 1 MiB blocks (cat to /dev/null); returns bytes read."""
    buf = bytearray(1 << 20)
    total = 0
    for p in paths:
        with open(p, "rb", buffering=0) as f:
            while (got := f.readinto(buf)):
                total += got
    return total


def write_fsync(directory, sizes):
    """Seconds to write files of these sizes with write + fsync each, then fsync the directory."""
    block = os.urandom(1 << 20) * 8
    names = [os.path.join(directory, f"peer-{i}.tmp") for i in range(len(sizes))]
    start = time.perf_counter()
    for name, size in zip(names, sizes):
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        view, left = memoryview(block), size
        while left:
            left -= os.write(fd, view[:min(left, len(block))])
        os.fsync(fd)
        os.close(fd)
    dfd = os.open(directory, os.O_RDONLY)
    os.fsync(dfd)
    os.close(dfd)
    elapsed = time.perf_counter() - start
    for name in names:
        os.remove(name)
    return elapsed


def file_states(directory):
    return {e.name: (e.stat().st_ino, e.stat().st_size, e.stat().st_mtime_ns)
            for e in os.scandir(directory) if e.is_file()}


def rewritten(before, after, skip):
    """Sizes of the files (one name per inode) new or changed between two file_states, but `skip`."""
    out, seen = {}, set()
    for name, st in sorted(after.items()):
        if name not in skip and before.get(name) != st and st[0] not in seen:
            seen.add(st[0])
            out[name] = st[1]
    return out


def ids_of(rows):
    return [f"r{i}" for i in rows]


def change_set(n, dim):
    """The 1% of the records replaced by the checkpoint and logged legs, and their new vectors."""
    import numpy as np

    rows = np.random.default_rng(7).choice(n, max(1, n // 100), replace=False)
    return ids_of(rows), vectors(len(rows), dim, salt=5)


def upsert_batches(db, ids, vecs):
    for s in range(0, len(ids), BATCH):
        db.upsert_many([{"id": i, "vector": v} for i, v in zip(ids[s:s + BATCH], vecs[s:s + BATCH])])


def copy_db(src, dst):
    shutil.rmtree(dst, ignore_errors=True)
    subprocess.run(["cp", "-a", src, dst], check=True)  # -a keeps hard links
    os.sync()  # the copy's write-back is done before anything is timed


def ann_state(db):
    return next((x["state"] for x in db.info()["indexes"] if x["index"] == "ann"), "?")


# --- the text of the hybrid database -----------------------------------------------------

ROFF = re.compile(r"\\(?:f(?:\[[^]]*\]|\(..|.)|\(..|\*(?:\(..|.)|s[-+]?\d|[-&e|^%'`])|^\.\S*", re.M)


def documents(count):
    """`count` texts: man pages (roff escapes and requests dropped), then files of /usr/share/doc."""
    out = []
    for root in TEXT_ROOTS:
        for base, dirs, files in os.walk(root):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(base, name)
                if os.path.islink(path):
                    continue
                try:
                    raw = gzip.open(path).read() if name.endswith(".gz") else open(path, "rb").read()
                except (OSError, EOFError):
                    continue
                if b"\0" in raw[:4096]:
                    continue
                text = ROFF.sub(" ", raw.decode("utf-8", "ignore"))
                if text.strip():
                    out.append(text)
                    if len(out) == count:
                        return out
    return out


# --- the legs: each runs in a fresh process and prints its figures as one JSON line ---------

def build_base(a):
    import corvasta

    base, crash = os.path.join(a.work, "base"), os.path.join(a.work, "crash")
    for d in (base, crash):
        shutil.rmtree(d, ignore_errors=True)
    os.makedirs(base)
    x = vectors(a.n, a.dim)
    db = corvasta.open(os.path.join(base, DB), dimension=a.dim)
    t = time.perf_counter()
    db.bulk_ingest_array(ids_of(range(a.n)), x, m=a.m, ef_construction=a.ef)
    ingest = time.perf_counter() - t
    copy_db(base, crash)  # what a kill right now would leave
    t = time.perf_counter()
    db.close()
    return {"ingest_s": ingest, "close_s": time.perf_counter() - t}


def build_logged(a):
    import corvasta

    logged = os.path.join(a.work, "logged")
    copy_db(os.path.join(a.work, "base"), logged)
    db = corvasta.open(os.path.join(logged, DB))
    upsert_batches(db, *change_set(a.n, a.dim))
    print(json.dumps({"log_bytes": os.path.getsize(db.wal_path)}), flush=True)
    os._exit(0)  # no close: the log stays for the next open


def build_peer(a):
    import hnswlib
    import numpy as np

    x = vectors(a.n, a.dim)
    index = hnswlib.Index(space="cosine", dim=a.dim)
    index.init_index(max_elements=a.n, M=a.m, ef_construction=a.ef)
    index.set_num_threads(a.threads)
    t = time.perf_counter()
    index.add_items(x, np.arange(a.n))
    built = time.perf_counter() - t
    index.save_index(os.path.join(a.work, "hnswlib.bin"))
    return {"build_s": built}


def build_hybrid(a):
    import corvasta

    texts = documents(a.docs)
    x = vectors(len(texts), a.hybrid_dim, salt=11)
    for kind in ("sparse", "plain"):
        d = os.path.join(a.work, kind)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        db = corvasta.open(os.path.join(d, DB), dimension=a.hybrid_dim)
        recs = [{"id": f"d{i}", "vector": x[i]} for i in range(len(texts))]
        if kind == "sparse":
            for r, text in zip(recs, texts):
                r["sparse"] = corvasta.sparse_terms(text)
        db.bulk_ingest(recs)
        db.close()
    return {"docs": len(texts)}


def apply_change(db, change, n, dim):
    """100 single deletes or upserts of existing records (none for `change` None)."""
    rows = list(range(3, n, max(1, n // 100)))[:100]
    if change == "deletes":
        for i in ids_of(rows):
            db.delete(i)
    elif change == "upserts":
        for i, v in zip(ids_of(rows), vectors(len(rows), dim, salt=9)):
            db.upsert(i, v)
    return rows


def log_bytes_of(directory, change, n, dim):
    """The bytes `change` adds to a log, measured on a small database of the same records: under
    "on_flush" the log is held in memory until the close writes it."""
    import corvasta

    side = os.path.join(directory, "side")
    os.makedirs(side)
    db = corvasta.open(os.path.join(side, DB), dimension=dim)
    rows = list(range(3, n, max(1, n // 100)))[:100]
    db.upsert_many([{"id": i, "vector": v} for i, v in zip(ids_of(rows), vectors(len(rows), dim, salt=8))])
    start = os.path.getsize(db.wal_path)
    apply_change(db, change, n, dim)
    grown = os.path.getsize(db.wal_path) - start
    db.close()
    shutil.rmtree(side)
    return grown


def leg_close(a, change):
    import corvasta

    scratch = os.path.join(a.work, "scratch")
    copy_db(os.path.join(a.work, "base"), scratch)
    db = corvasta.open(os.path.join(scratch, DB))
    db.set_wal_sync_mode("on_flush")
    apply_change(db, change, a.n, a.dim)
    before = file_states(scratch)
    t = time.perf_counter()
    db.close()
    closed = time.perf_counter() - t
    written = sum(rewritten(before, file_states(scratch), ()).values())
    log_bytes = log_bytes_of(scratch, change, a.n, a.dim) if change else 0
    fsync = write_fsync(scratch, [log_bytes]) if log_bytes else 0.0
    return {"close_s": closed, "log_bytes": log_bytes, "log_fsync_s": fsync, "written_bytes": written}


def leg_checkpoint(a):
    import corvasta

    scratch = os.path.join(a.work, "scratch")
    copy_db(os.path.join(a.work, "base"), scratch)
    db = corvasta.open(os.path.join(scratch, DB))
    db.set_wal_sync_mode("on_flush")
    upsert_batches(db, *change_set(a.n, a.dim))
    log = os.path.basename(db.wal_path)
    before = file_states(scratch)
    t = time.perf_counter()
    db.flush()
    flushed = time.perf_counter() - t
    after = file_states(scratch)
    snapshot = after[DB][1]
    others = rewritten(before, after, {DB, log})
    peer = write_fsync(scratch, [snapshot] + list(others.values()))
    out = {"flush_s": flushed, "peer_write_fsync_s": peer, "snapshot_bytes": snapshot,
           "other_bytes": sum(others.values()), "other_files": len(others),
           "snapshot_rewritten": before.get(DB) != after[DB]}
    print(json.dumps(out), flush=True)
    os._exit(0)


def leg_open_clean(a):
    import corvasta

    base = os.path.join(a.work, "base")
    read_files(db_files(base))  # warm
    t = time.perf_counter()
    total = read_files(db_files(base))
    read = time.perf_counter() - t
    t = time.perf_counter()
    db = corvasta.open(os.path.join(base, DB))
    opened = time.perf_counter() - t
    state = ann_state(db)
    db.close()
    return {"open_s": opened, "read_s": read, "bytes": total, "ann": state}


def leg_open_copy(a, source):
    import corvasta

    scratch = os.path.join(a.work, "scratch")
    copy_db(os.path.join(a.work, source), scratch)
    t = time.perf_counter()
    db = corvasta.open(os.path.join(scratch, DB))
    out = {"open_s": time.perf_counter() - t, "ann": ann_state(db)}
    if source == "base":  # the replay's work: the logged legs' batches applied to the clean copy
        db.set_wal_sync_mode("on_flush")
        t = time.perf_counter()
        upsert_batches(db, *change_set(a.n, a.dim))
        out["replay_s"] = time.perf_counter() - t
    print(json.dumps(out), flush=True)
    os._exit(0)


def leg_peer_load(a):
    import hnswlib

    path = os.path.join(a.work, "hnswlib.bin")
    read_files([path])
    index = hnswlib.Index(space="cosine", dim=a.dim)
    t = time.perf_counter()
    index.load_index(path, max_elements=a.n)
    return {"load_s": time.perf_counter() - t, "bytes": os.path.getsize(path)}


def leg_hybrid(a, kind):
    import corvasta

    d = os.path.join(a.work, kind)
    read_files(db_files(d))  # warm
    t = time.perf_counter()
    db = corvasta.open(os.path.join(d, DB))
    out = {"open_s": time.perf_counter() - t}
    files = db.info()["files"]
    db.close()
    sparse = [f["path"] for f in files if f["kind"] == "sparse index"]
    if sparse:
        t = time.perf_counter()
        out["sparse_bytes"] = read_files(sparse)
        out["read_sparse_s"] = time.perf_counter() - t
    return out


def leg_memory(a):
    import corvasta

    base = os.path.join(a.work, "base")
    read_files(db_files(base))  # warm, through one 1 MiB buffer
    before = rss_mb()
    db = corvasta.open(os.path.join(base, DB))
    out = {"peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, "rss_after_mb": rss_mb(),
           "rss_before_mb": before}
    db.close()
    return out


def leg_disk(a):
    import corvasta

    db = corvasta.open(os.path.join(a.work, "base", DB), read_only=True)
    by_kind, seen = {}, set()
    for f in db.info()["files"]:
        inode = os.stat(f["path"]).st_ino
        if inode not in seen:  # a hard link takes no more disk
            seen.add(inode)
            by_kind[f["kind"]] = by_kind.get(f["kind"], 0) + f["size"]
    apparent = sum(f["size"] for f in db.info()["files"])
    db.close()
    return {"bytes": sum(by_kind.values()), "apparent_bytes": apparent, "by_kind": by_kind,
            "peer_bytes": os.path.getsize(os.path.join(a.work, "hnswlib.bin"))}


STEPS = {
    "build-base": build_base, "build-logged": build_logged, "build-peer": build_peer,
    "build-hybrid": build_hybrid,
    "close-clean": lambda a: leg_close(a, None), "close-deletes": lambda a: leg_close(a, "deletes"),
    "close-upserts": lambda a: leg_close(a, "upserts"), "checkpoint": leg_checkpoint,
    "open-clean": leg_open_clean, "peer-load": leg_peer_load,
    "open-logged": lambda a: leg_open_copy(a, "logged"), "replay": lambda a: leg_open_copy(a, "base"),
    "open-crash": lambda a: leg_open_copy(a, "crash"),
    "hybrid-sparse": lambda a: leg_hybrid(a, "sparse"), "hybrid-plain": lambda a: leg_hybrid(a, "plain"),
    "memory": leg_memory, "disk": leg_disk,
}


# --- targets: from one round's legs, (label, ours, peer, limit) rows ------------------------

def rows_of(name, legs, n):
    r = legs
    if name == "close":
        clean = r["close-clean"]["close_s"]
        out = []
        for change in ("deletes", "upserts"):
            leg = r[f"close-{change}"]
            out.append((f"close after 100 {change} / clean close + log fsync", leg["close_s"],
                        clean + leg["log_fsync_s"], 1.5))
            if n >= 1_000_000:
                out.append((f"close after 100 {change}, seconds / 0.2 s", leg["close_s"], 0.2, 1.0))
        return out
    if name == "checkpoint":
        c = r["checkpoint"]
        return [("flush after 1% changed / write+fsync of its bytes", c["flush_s"], c["peer_write_fsync_s"], 1.3)]
    if name == "open":
        o = r["open-clean"]
        return [("open after clean close / reading its files", o["open_s"], o["read_s"], 1.3),
                ("open after clean close / hnswlib load_index", o["open_s"], r["peer-load"]["load_s"], 1.0)]
    if name == "open_log":
        p = r["replay"]
        return [("open with a 1% log / clean open + replay", r["open-logged"]["open_s"],
                 p["open_s"] + p["replay_s"], 1.3)]
    if name == "crash":
        return [("reopen after crash past bulk ingest / clean open", r["open-crash"]["open_s"],
                 r["open-clean"]["open_s"], 1.5)]
    if name == "hybrid":
        s = r["hybrid-sparse"]
        return [("hybrid open / plain open + .sparse read", s["open_s"],
                 r["hybrid-plain"]["open_s"] + s.get("read_sparse_s", 0.0), 1.5)]
    if name == "memory":
        m = r["memory"]
        return [("open peak memory / resident after (MB)", m["peak_mb"], m["rss_after_mb"], 1.1)]
    d = r["disk"]
    return [("disk bytes per vector / hnswlib's file", d["bytes"] / n, d["peer_bytes"] / n, 2.0)]


def summarise(title, n, rounds, names):
    """rounds: a list of {leg: figures}; prints the summary rows and returns them."""
    table = []
    for name in names:
        per_round = [rows_of(name, r, n) for r in rounds]
        for i, (label, _, _, limit) in enumerate(per_round[0]):
            ours = [pr[i][1] for pr in per_round]
            peer = [pr[i][2] for pr in per_round]
            ratios = [o / p if p else float("inf") for o, p in zip(ours, peer)]
            ratio = statistics.median(ours) / statistics.median(peer) if statistics.median(peer) else float("inf")
            table.append({"measure": name, "label": label, "ours_median": statistics.median(ours),
                          "ours_min": min(ours), "peer_median": statistics.median(peer), "peer_min": min(peer),
                          "ratio": ratio, "ratio_lo": min(ratios), "ratio_hi": max(ratios), "limit": limit})
    print(f"\n{title}: {len(rounds)} rounds")
    print(f"{'target':54}{'ours med':>10}{'min':>9}{'peer med':>10}{'min':>9}{'ratio':>8}"
          f"{'spread':>14}{'limit':>7}")
    for t in table:
        verdict = "ok" if t["ratio"] <= t["limit"] else "OVER"
        print(f"{t['label']:54}{t['ours_median']:10.4g}{t['ours_min']:9.4g}{t['peer_median']:10.4g}"
              f"{t['peer_min']:9.4g}{t['ratio']:8.2f}{t['ratio_lo']:7.2f}-{t['ratio_hi']:<6.2f}"
              f"{t['limit']:6.2g}  {verdict}")
    return table


def print_rounds(rounds):
    for leg in rounds[0]:
        print(f"  {leg}:")
        for key, first in rounds[0][leg].items():
            vals = [r[leg][key] for r in rounds]
            if isinstance(first, (int, float)) and not isinstance(first, bool):
                print(f"    {key:22}" + " ".join(f"{v:.4g}" for v in vals))
            else:
                shown = {str(v): None for v in vals}
                print(f"    {key:22}" + " ".join(shown))


# --- the driver ----------------------------------------------------------------------------

def idle_cpus(count):
    """The `count` CPUs of this process's affinity that were idlest over the last 0.3 s."""
    def sample():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                head, *vals = line.split()
                if head.startswith("cpu") and head != "cpu":
                    vals = [int(v) for v in vals]
                    out[int(head[3:])] = (vals[3] + vals[4], sum(vals))
        return out

    allowed = os.sched_getaffinity(0)
    a = sample()
    time.sleep(0.3)
    b = sample()
    idle = {c: (b[c][0] - a[c][0]) / max(1, b[c][1] - a[c][1]) for c in allowed if c in a and c in b}
    return sorted(sorted(idle, key=idle.get, reverse=True)[:count])


def child(args, work, step, cpus):
    cmd = [sys.executable, os.path.abspath(__file__), "--step", step, "--work", work, "--n", str(args.n),
           "--dim", str(args.dim), "--m", str(args.m), "--ef", str(args.ef), "--threads", str(args.threads),
           "--docs", str(args.docs), "--hybrid-dim", str(args.hybrid_dim),
           "--cpus", ",".join(map(str, cpus or idle_cpus(args.threads)))]
    done = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def ensure_built(args, work, needs, cpus):
    """Builds the databases of `needs` under `work` unless a matching stamp says they exist."""
    import corvasta

    order = [("base", "build-base"), ("logged", "build-logged"), ("crash", None), ("peer", "build-peer"),
             ("hybrid", "build-hybrid")]
    for what, step in order:
        if what not in needs or step is None:
            continue
        stamp = os.path.join(work, f"{what}.json")
        made = {"n": args.n, "dim": args.dim, "m": args.m, "ef": args.ef, "version": corvasta.__version__}
        if what == "hybrid":
            made = {"docs": args.docs, "dim": args.hybrid_dim, "version": corvasta.__version__}
        if not args.rebuild and os.path.exists(stamp) and json.load(open(stamp))["made"] == made:
            continue
        if os.path.exists(stamp):
            os.remove(stamp)
        t = time.perf_counter()
        figures = child(args, work, step, cpus)
        json.dump({"made": made, "figures": figures}, open(stamp, "w"))
        print(f"  built {what} in {time.perf_counter() - t:.1f} s: {figures}", flush=True)
        if what == "base":  # a new base needs a new logged copy of it
            logged = os.path.join(work, "logged.json")
            if os.path.exists(logged):
                os.remove(logged)


def run_set(args, work, names, title, results):
    os.makedirs(work, exist_ok=True)
    cpus = [int(c) for c in args.cpus.split(",")] if args.cpus else None
    needs = set().union(*(NEEDS[n] for n in names))
    ensure_built(args, work, needs, cpus)
    legs = list(dict.fromkeys(leg for n in names for leg in LEGS_OF[n]))  # a leg two need runs once
    once = {"disk"}
    rounds = []
    for r in range(args.rounds):
        figures = {}
        for leg in (legs if r % 2 == 0 else legs[::-1]):
            if leg in once and r > 0:
                figures[leg] = rounds[0][leg]
                continue
            figures[leg] = child(args, work, leg, cpus)
        rounds.append(figures)
        print(f"  round {r + 1} done", flush=True)
    shutil.rmtree(os.path.join(work, "scratch"), ignore_errors=True)
    results[title] = {"table": summarise(title, args.n, rounds, names), "rounds": rounds}
    print_rounds(rounds)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--size", default=FULL_SIZES, help=f"comma-separated N:DIM (default {FULL_SIZES})")
    ap.add_argument("--quick", action="store_true", help=f"{QUICK_SIZE}, 2,000 documents, 3 rounds")
    ap.add_argument("--only", help="comma-separated measurements: " + ", ".join(LEGS_OF))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--m", type=int, default=16)
    ap.add_argument("--ef", type=int, default=200, help="ef_construction of both graphs (default 200)")
    ap.add_argument("--threads", type=int, default=2, help="CPUs each process is pinned to (default 2)")
    ap.add_argument("--cpus", help="the CPUs to pin to, e.g. 4,5 (default: the idlest, chosen per leg)")
    ap.add_argument("--docs", type=int, default=20_000, help="documents of the hybrid database")
    ap.add_argument("--hybrid-dim", type=int, default=128)
    ap.add_argument("--dir", help="where the databases go (kept; reused while made the same way)")
    ap.add_argument("--rebuild", action="store_true", help="build the databases again even if --dir has them")
    ap.add_argument("--json", help="also write every figure to this file")
    ap.add_argument("--step", choices=sorted(STEPS), help=argparse.SUPPRESS)
    ap.add_argument("--work", help=argparse.SUPPRESS)
    ap.add_argument("--n", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--dim", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.step:
        if args.cpus:
            os.sched_setaffinity(0, [int(c) for c in args.cpus.split(",")])
        print(json.dumps(STEPS[args.step](args)), flush=True)
        return

    if args.quick:
        args.size, args.rounds = QUICK_SIZE if args.size == FULL_SIZES else args.size, min(args.rounds, 3)
        args.docs = min(args.docs, 2000)
    names = args.only.split(",") if args.only else list(LEGS_OF)
    unknown = [n for n in names if n not in LEGS_OF]
    if unknown:
        ap.error(f"unknown measurement {', '.join(unknown)}; choose from {', '.join(LEGS_OF)}")
    root = args.dir or tempfile.mkdtemp(prefix="persist_bench_", dir="/var/tmp")
    results = {}
    try:
        print(f"under {root}; warm cache; m {args.m}, ef_construction {args.ef}, {args.threads} threads")
        sized = [n for n in names if n != "hybrid"]
        for size in args.size.split(",") if sized else []:
            args.n, args.dim = (int(x) for x in size.split(":"))
            run_set(args, os.path.join(root, f"{args.n}x{args.dim}-m{args.m}-ef{args.ef}"), sized,
                    f"{args.n} x {args.dim}", results)
        if "hybrid" in names:
            args.n, args.dim = args.docs, args.hybrid_dim
            run_set(args, os.path.join(root, f"hybrid-{args.docs}x{args.hybrid_dim}"), ["hybrid"],
                    f"hybrid, {args.docs} documents x {args.hybrid_dim}", results)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(results, f, indent=1)
    finally:
        if not args.dir:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
