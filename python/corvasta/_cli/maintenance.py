"""corvasta compact, backup, restore and snapshot: the database's own methods, with a report."""

from __future__ import annotations

import argparse
import os
import time
from typing import Any, Dict, List

import corvasta
from corvasta._cli.common import (
    CliError,
    activity,
    format_pairs,
    format_size,
    format_table,
    open_database,
    own_files,
    print_json,
)

# The files that only carry locks, left out of sizes and file lists.
LOCK_KINDS = ("lock", "lock intent")


def _total_size(path: str) -> int:
    return sum(f["size"] for f in own_files(path) if f["kind"] not in LOCK_KINDS)


def _report(args: argparse.Namespace, data: Dict[str, Any], pairs: List[List[Any]],
            files: List[Dict[str, Any]]) -> None:
    if args.json:
        print_json(data)
        return
    print(format_pairs(pairs))
    if files:
        print()
        print(format_table(["file", "kind", "size"], [[f["name"], f["kind"], format_size(f["size"])] for f in files]))


def run_compact(args: argparse.Namespace) -> int:
    started = time.monotonic()
    before = _total_size(args.path)
    db = open_database(args.path, read_only=False, lock_timeout=args.lock_timeout)
    with db:
        with activity(f"compacting {args.path}", args.progress):
            db.compact()
            records = len(db)
            db.close()
    after = _total_size(args.path)
    seconds = round(time.monotonic() - started, 3)
    data = {"database": args.path, "records": records, "bytes_before": before, "bytes_after": after,
            "seconds": seconds}
    _report(args, data, [["compacted", args.path], ["records", records],
                         ["files", f"{format_size(before)} before, {format_size(after)} after"],
                         ["time", f"{seconds:.2f}s"]], [])
    return 0


def _files_in(directory: str, file_name: str) -> List[Dict[str, Any]]:
    return [{"name": f["name"], "kind": f["kind"], "size": f["size"]}
            for f in own_files(os.path.join(directory, file_name)) if f["kind"] not in LOCK_KINDS]


def run_backup(args: argparse.Namespace) -> int:
    if os.path.exists(args.dest) and not os.path.isdir(args.dest):
        raise CliError(f"{args.dest}: is not a directory (a backup is written into a directory)")
    db = open_database(args.path, read_only=True, lock_timeout=args.lock_timeout)
    with db:
        records = len(db)
        try:
            db.backup(args.dest)
        except corvasta.CorvastaError as e:
            raise CliError(f"backup into {args.dest}: {e}") from None
    files = _files_in(args.dest, os.path.basename(args.path))
    data = {"database": args.path, "backup": args.dest, "records": records, "files": files}
    _report(args, data, [["backed up", f"{args.path} ({records} records)"], ["into", args.dest]], files)
    return 0


def run_restore(args: argparse.Namespace) -> int:
    if not os.path.isdir(args.source):
        raise CliError(f"{args.source}: no such backup directory")
    try:
        db = corvasta.restore(args.source, args.dest)
    except corvasta.CorvastaLockError as e:
        raise CliError(f"{e} (close the database at {args.dest} first)") from None
    except corvasta.CorvastaError as e:
        raise CliError(f"restore of {args.source} to {args.dest}: {e}") from None
    with db:
        records = len(db)
    files = _files_in(os.path.dirname(args.dest) or ".", os.path.basename(args.dest))
    data = {"backup": args.source, "database": args.dest, "records": records, "files": files}
    _report(args, data, [["restored", f"{args.dest} ({records} records)"], ["from", args.source]], files)
    return 0


def run_snapshot(args: argparse.Namespace) -> int:
    if os.path.isdir(args.dest):
        raise CliError(f"{args.dest}: is a directory (a snapshot is one .vdb file)")
    db = open_database(args.path, read_only=True, lock_timeout=args.lock_timeout)
    with db:
        records = len(db)
        try:
            db.snapshot(args.dest)
        except corvasta.CorvastaError as e:
            raise CliError(f"snapshot to {args.dest}: {e}") from None
    size = os.path.getsize(args.dest)
    data = {"database": args.path, "snapshot": args.dest, "records": records, "size": size}
    _report(args, data, [["snapshot", f"{args.dest} ({format_size(size)})"],
                         ["of", f"{args.path} ({records} records)"]], [])
    return 0


def add_compact_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("path", metavar="PATH", help="the database file")


def add_backup_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("path", metavar="PATH", help="the database file")
    parser.add_argument("dest", metavar="DEST_DIR", help="the backup directory (created when missing)")


def add_restore_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("source", metavar="SOURCE_DIR", help="a directory written by backup")
    parser.add_argument("dest", metavar="DEST", help="the database file to restore into (replaced)")


def add_snapshot_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("path", metavar="PATH", help="the database file")
    parser.add_argument("dest", metavar="DEST", help="the .vdb file to write")
