"""corvasta export: records into a .jsonl file, or vectors into a .npy file with an ids file beside.

The records are read a page at a time through ``list_cursor`` and every output file is written
under a temporary name and renamed into place at the end, so a failed export leaves no part of
a file behind.
"""

from __future__ import annotations

import argparse
import ast
import contextlib
import json
import os
import struct
import time
from typing import IO, Any, Dict, List, Optional

import corvasta
from corvasta._cli.common import (
    CliError,
    Progress,
    extension,
    format_pairs,
    json_filter,
    load_numpy,
    open_database,
    positive_int,
    print_json,
    replaced_file,
    usage_error,
)

FORMATS = (".jsonl", ".npy")

_NPY_MAGIC = b"\x93NUMPY\x01\x00"


def npy_header(rows: int, dimension: int, length: Optional[int] = None) -> bytes:
    """The .npy (version 1.0) header of a C-order float32 matrix of ``rows`` x ``dimension``.

    The header is padded with spaces so that the data starts at a multiple of 64 bytes, or to
    ``length`` bytes in all, so that a header written for more rows can be rewritten in place.
    """
    text = "{'descr': '<f4', 'fortran_order': False, 'shape': (%d, %d), }" % (rows, dimension)
    if length is None:
        length = -(-(len(_NPY_MAGIC) + 2 + len(text) + 1) // 64) * 64
    padding = length - len(_NPY_MAGIC) - 2 - len(text) - 1
    if padding < 0:
        raise ValueError(f"a header for {rows} rows does not fit in {length} bytes")
    body = (text + " " * padding + "\n").encode("latin1")
    return _NPY_MAGIC + struct.pack("<H", len(body)) + body


class NpyWriter:
    """A float32 matrix written row block by row block into a .npy file whose row count is
    known in advance, or found smaller at the end (records expired while they were read)."""

    def __init__(self, f: IO[bytes], rows: int, dimension: int) -> None:
        self._f = f
        self._rows = rows
        self._dimension = dimension
        self._header_length = len(npy_header(rows, dimension))
        self.written = 0
        f.write(npy_header(rows, dimension))

    def write(self, block: Any) -> None:
        if self.written + block.shape[0] > self._rows:
            raise CliError(f"the database holds more records than the {self._rows} it counted at the start")
        self._f.write(block.astype("<f4", copy=False).tobytes())
        self.written += block.shape[0]

    def finish(self) -> None:
        if self.written == self._rows:
            return
        self._f.seek(0)
        self._f.write(npy_header(self.written, self._dimension, self._header_length))
        self._f.truncate(self._header_length + self.written * self._dimension * 4)


def read_npy_shape(path: str) -> Any:
    """The shape a .npy header declares (for tests and checks)."""
    with open(path, "rb") as f:
        f.read(len(_NPY_MAGIC))
        (length,) = struct.unpack("<H", f.read(2))
        return ast.literal_eval(f.read(length).decode("latin1"))["shape"]


def default_ids_path(path: str) -> str:
    """``vectors.npy`` -> ``vectors.ids.txt`` (beside it)."""
    stem = path[: -len(".npy")] if path.lower().endswith(".npy") else path
    return stem + ".ids.txt"


def _pages(db: corvasta.Database, namespace: Optional[str], filter: Optional[Dict[str, Any]],
           page_size: int) -> Any:
    cursor: Optional[str] = None
    while True:
        page, cursor = db.list_cursor(namespace=namespace, filter=filter, limit=page_size, cursor=cursor)
        if page:
            yield page
        if cursor is None:
            return


def _refuse_existing(paths: List[str], force: bool) -> None:
    if force:
        return
    for path in paths:
        if os.path.lexists(path):
            raise CliError(f"{path} exists; --force replaces it")


def run_export(args: argparse.Namespace) -> int:
    started = time.monotonic()
    suffix = extension(args.file)
    if suffix not in FORMATS:
        shown = f"'{suffix}'" if suffix else "no extension"
        raise CliError(f"{args.file}: cannot export to a file with {shown} (export writes .jsonl, or .npy with an "
                       f"ids file)")
    namespace: Optional[str] = None if args.all_namespaces else (args.namespace or "")
    if suffix == ".jsonl" and (args.ids is not None or args.metadata is not None):
        raise usage_error("--ids and --metadata go with a .npy file")
    if suffix == ".npy" and namespace is None:
        raise usage_error("a .npy export holds one namespace (its ids would clash): use --namespace, or export "
                          "to .jsonl")
    ids_path = (args.ids or default_ids_path(args.file)) if suffix == ".npy" else None
    outputs = [p for p in (args.file, ids_path, args.metadata) if p is not None]
    if len({os.path.abspath(p) for p in outputs}) != len(outputs):
        raise usage_error("the output files must be different files")
    np = load_numpy("exporting .npy files") if suffix == ".npy" else None
    _refuse_existing(outputs, args.force)
    db = open_database(args.path, read_only=True, lock_timeout=args.lock_timeout)
    with db:
        try:
            total = db.count(namespace=namespace, filter=args.filter)
        except (TypeError, OverflowError) as e:  # a filter operand of the wrong kind
            raise CliError(f"--filter: {e}") from None
        progress = Progress(f"exporting {os.path.basename(args.path)}", total, args.progress)
        try:
            if suffix == ".jsonl":
                written = export_jsonl(db, args, namespace, progress)
            else:
                assert ids_path is not None
                written = export_npy(np, db, args, namespace, total, ids_path, progress)
        finally:
            progress.finish()
    summary = {
        "database": args.path,
        "file": args.file,
        "format": suffix[1:],
        "ids_file": ids_path,
        "metadata_file": args.metadata,
        "namespace": namespace,
        "exported": written,
        "seconds": round(time.monotonic() - started, 3),
    }
    if args.json:
        print_json(summary)
    else:
        files = ", ".join(p for p in outputs)
        where = "every namespace" if namespace is None else f"namespace {namespace!r}"
        print(format_pairs([["exported", f"{written} records of {where}"], ["to", files],
                            ["time", f"{summary['seconds']:.2f}s"]]))
    return 0


def export_jsonl(db: corvasta.Database, args: argparse.Namespace, namespace: Optional[str],
                 progress: Progress) -> int:
    written = 0
    with replaced_file(args.file, "w") as f:
        for page in _pages(db, namespace, args.filter, args.batch_size):
            for record in page:
                f.write(json.dumps(record, ensure_ascii=False, allow_nan=False, separators=(",", ":")))
                f.write("\n")
            written += len(page)
            progress.update(written)
    return written


def export_npy(np: Any, db: corvasta.Database, args: argparse.Namespace, namespace: Optional[str], total: int,
               ids_path: str, progress: Progress) -> int:
    dimension = db.dimension
    with replaced_file(args.file, "wb") as vectors, replaced_file(ids_path, "w") as ids, \
            (replaced_file(args.metadata, "w") if args.metadata else contextlib.nullcontext()) as metadata:
        writer = NpyWriter(vectors, total, dimension)
        for page in _pages(db, namespace, args.filter, args.batch_size):
            for record in page:
                id = record["id"]
                if "\n" in id or "\r" in id:
                    raise CliError(f"record {id!r} of namespace {record['namespace']!r}: an id holding a line break "
                                   f"cannot go into an ids file; export to .jsonl instead")
                ids.write(id + "\n")
                if metadata is not None:
                    metadata.write(json.dumps(record["metadata"], ensure_ascii=False, allow_nan=False) + "\n")
            writer.write(np.array([record["vector"] for record in page], dtype=np.float32).reshape(-1, dimension))
            progress.update(writer.written)
        writer.finish()
    return writer.written


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("path", metavar="PATH", help="the database file")
    parser.add_argument("file", metavar="FILE", help="a .jsonl file (whole records) or a .npy file (vectors)")
    scope = parser.add_mutually_exclusive_group()
    scope.add_argument("--namespace", metavar="NS", help="the namespace to export (default: the default namespace)")
    scope.add_argument("--all-namespaces", action="store_true", help="export every namespace (.jsonl only)")
    parser.add_argument("--filter", type=json_filter, metavar="JSON", help='only matching records: \'{"year": 2020}\'')
    parser.add_argument("--ids", metavar="FILE", help="for .npy: the ids file, one id per line (default: NAME.ids.txt "
                                                      "beside NAME.npy)")
    parser.add_argument("--metadata", metavar="FILE", help="for .npy: also write each record's metadata, one JSON "
                                                           "object per line")
    parser.add_argument("--batch-size", type=positive_int, default=1000, metavar="N",
                        help="records read per page (default 1000)")
    parser.add_argument("--force", action="store_true", help="replace output files that exist")
