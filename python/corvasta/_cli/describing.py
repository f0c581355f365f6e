"""corvasta info and corvasta verify: what a database holds and whether its index files are current.

Both open the database read-only (a shared lock), so they run beside readers and never write.
"""

from __future__ import annotations

import argparse
import sys
from typing import Any, Dict, List, Optional

import corvasta
from corvasta import _corvasta
from corvasta._cli.common import (
    CliError,
    activity,
    check_database_file,
    format_pairs,
    format_size,
    format_table,
    lock_hint,
    open_database,
    own_files,
    print_json,
    show_namespace,
)

# The keys of an info report, in the order the table shows them.
INFO_KEYS = ("path", "read_only", "dimension", "metric", "records", "namespaces", "named_vectors",
             "payload_indexes", "quantization", "wal_sync_mode", "pending_log_operations", "log_bytes",
             "seconds_since_checkpoint", "files", "indexes")


def database_info(db: corvasta.Database) -> Dict[str, Any]:
    """The info report of an open database, JSON-ready."""
    data = dict(db.info())
    data["locked_by_writer"] = False
    return data


def files_only_info(path: str) -> Dict[str, Any]:
    """What can be told of a database that a writer holds: its files and their sizes."""
    data: Dict[str, Any] = {key: None for key in INFO_KEYS}
    data.update(path=path, files=own_files(path), locked_by_writer=True)
    return data


def run_info(args: argparse.Namespace) -> int:
    check_database_file(args.path)
    try:
        db = corvasta.open(args.path, read_only=True, lock_timeout=args.lock_timeout)
    except corvasta.CorvastaLockError as e:
        # A writer excludes readers: report the files and say why the rest is missing.
        wait = "" if args.lock_timeout is not None else " (--lock-timeout SECONDS waits for it to close)"
        sys.stderr.write(f"corvasta: note: {args.path} is open for writing by another handle ({e}); "
                         f"only its files are shown{wait}\n")
        data = files_only_info(args.path)
    else:
        with db:
            data = database_info(db)
    if args.json:
        print_json(data)
    else:
        print(render_info(data))
    return 0


def _unknown(value: Any, shown: Optional[str] = None) -> str:
    return "unknown" if value is None else (shown if shown is not None else str(value))


def _seconds(value: Optional[float]) -> str:
    if value is None:
        return "unknown"
    return f"{value:.0f} s" if value >= 10 else f"{value:.1f} s"


def _sync_mode(mode: Optional[Dict[str, Any]]) -> str:
    if mode is None:
        return "unknown"
    if mode.get("mode") == "every_n":
        return f"every_n (n={mode.get('n')})"
    return str(mode.get("mode"))


def _yes_no(value: Optional[bool]) -> str:
    return "unknown" if value is None else ("yes" if value else "no")


def render_info(data: Dict[str, Any]) -> str:
    if data.get("locked_by_writer"):
        return "\n\n".join([format_pairs([["path", data.get("path")]]),
                             "open for writing by another handle: the records and indexes cannot be read until "
                             "it closes", _render_files(data)])
    namespaces = data.get("namespaces")
    payload = data.get("payload_indexes")
    named = data.get("named_vectors")
    pairs: List[List[Any]] = [
        ["path", data.get("path")],
        ["dimension", _unknown(data.get("dimension"))],
        ["metric", _unknown(data.get("metric"))],
        ["records", _unknown(data.get("records"))],
        ["namespaces", _unknown(namespaces, str(len(namespaces)) if namespaces is not None else None)],
        ["named vectors", _unknown(named, ", ".join(named) if named else "none")],
        ["payload indexes", _unknown(payload, ", ".join(f"{f} ({t})" for f, t in payload) if payload else "none")],
        ["quantization", data.get("quantization") or "none"],
        ["log sync mode", _sync_mode(data.get("wal_sync_mode"))],
        ["pending log operations", _unknown(data.get("pending_log_operations"))],
        ["log size", _unknown(data.get("log_bytes"), format_size(data.get("log_bytes")))],
        ["since last checkpoint", _unknown(data.get("seconds_since_checkpoint"),
                                           _seconds(data.get("seconds_since_checkpoint")))],
    ]
    parts = [format_pairs(pairs)]
    if namespaces:
        rows = [[show_namespace(ns), count] for ns, count in sorted(namespaces.items())]
        parts.append(format_table(["namespace", "records"], rows))
    indexes = data.get("indexes")
    if indexes is not None:
        parts.append(render_indexes(indexes))
    parts.append(_render_files(data))
    return "\n\n".join(parts)


def _render_files(data: Dict[str, Any]) -> str:
    files = data.get("files") or []
    rows = [[f["name"], f["kind"], format_size(f["size"]), _yes_no(f.get("current"))] for f in files]
    return format_table(["file", "kind", "size", "current"], rows)


def render_indexes(indexes: List[Dict[str, Any]]) -> str:
    rows = [[i["index"], i.get("file") or "-", i["state"], i.get("reason") or ""] for i in indexes]
    return format_table(["index", "file", "state", "reason"], rows)


def add_verify_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("path", metavar="PATH", help="the database file")
    parser.add_argument("--repair", action="store_true", default=None,
                        help="first cut a damaged log off before its first damaged batch, keeping the batches "
                             "before it (a damaged snapshot is not repaired)")


def _native(args: argparse.Namespace, call, failure: str) -> Dict[str, Any]:
    """call(path, lock_timeout), its errors told as '<path> <failure>: ...'."""
    try:
        return call(args.path, args.lock_timeout)
    except corvasta.CorvastaLockError as e:
        raise lock_hint(e, args.lock_timeout) from None
    except corvasta.CorvastaError as e:
        raise CliError(f"{args.path} {failure}: {e}") from None


def _repair(args: argparse.Namespace) -> Dict[str, Any]:
    check_database_file(args.path)
    with activity(f"repairing {args.path}", args.progress):
        return _native(args, _corvasta._repair_log, "cannot be repaired")


def _repair_text(path: str, repair: Dict[str, Any]) -> str:
    if repair["damaged_at"] is None:
        return f"the log of {path} is sound: nothing was dropped"
    return (f"repaired the log of {path}: kept {repair['kept_batches']} batches ({repair['kept_operations']} "
            f"operations) before the damaged batch at offset {repair['damaged_at']}; dropped "
            f"{repair['dropped_bytes']} bytes from there to the end of the log")


_TIE_TEXT = {
    "none": "no log beside the snapshot",
    "untied": "the log or the snapshot names no snapshot (written by an older version): the log is replayed",
    "follows": "the log follows this snapshot",
    "replaced": "the log is the one of the snapshot this one replaced (a compaction or copy was cut short after "
                "its rename): the snapshot holds what it held; it is dropped at the next writable open",
    "foreign": "the log follows another snapshot: it belongs to another database or an older copy of this one",
}


def _tie_text(tie: Dict[str, Any]) -> str:
    return f"log: {_TIE_TEXT[tie['state']]}"


def run_verify(args: argparse.Namespace) -> int:
    check_database_file(args.path)
    tie = _native(args, _corvasta._log_tie, "is damaged")
    if tie["state"] == "foreign":
        raise CliError(f"{args.path}: {_TIE_TEXT['foreign']} ('{tie['log']}' follows snapshot "
                       f"0x{tie['log_follows']:016x}, the snapshot is 0x{tie['snapshot_id']:016x}); it is not damaged "
                       f"and --repair leaves it as it is: move it aside to open the database without it")
    repair = _repair(args) if args.repair else None
    # Opening is the check: each index file is loaded only when it matches the records, and a
    # damaged snapshot or log batch fails the open.
    with activity(f"verifying {args.path}", args.progress):
        try:
            db = open_database(args.path, read_only=True, lock_timeout=args.lock_timeout)
        except corvasta.CorvastaError as e:
            hint = ""
            if "WAL batch at offset" in str(e):
                hint = f"; 'corvasta verify --repair {args.path}' keeps the batches before the damaged one"
            raise CliError(f"{args.path} is damaged: {e}{hint}") from None
        with db:
            indexes = database_info(db)["indexes"]
    # Rebuilt: the file did not match the records; ignored: it could not be read and the
    # settings it held (payload indexes, quantization) were dropped at open.
    stale = [i for i in indexes if i["state"] in ("rebuilt", "ignored")]
    if args.json:
        report: Dict[str, Any] = {"path": args.path, "current": not stale, "indexes": indexes}
        if repair is not None:
            report["repair"] = repair
        print_json(report)
    else:
        if repair is not None:
            print(_repair_text(args.path, repair))
            print()
        print(_tie_text(tie))
        print()
        print(render_indexes(indexes))
        print()
        if stale:
            names = ", ".join(i["index"] for i in stale)
            print(f"{len(stale)} of {len(indexes)} index files do not match the records ({names}): the indexes "
                  f"were rebuilt in memory at open; 'corvasta compact {args.path}' saves them anew")
            if any(i["state"] == "ignored" for i in stale):
                print("an ignored file could not be read: the settings it held were dropped; set them again "
                      "(create_index, enable_quantization) before compacting")
        else:
            print("every index file matches the records")
    return 1 if stale else 0
