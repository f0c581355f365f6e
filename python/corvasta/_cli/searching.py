"""corvasta search: a dense query, a BM25 text query, or both (hybrid), over a read-only handle."""

from __future__ import annotations

import argparse
import json
from typing import Any, List

import corvasta
from corvasta._cli.common import (
    CliError,
    compact_json,
    describe_json_error,
    extension,
    format_table,
    json_filter,
    json_type,
    load_numpy,
    non_negative_int,
    open_database,
    print_json,
    shorten,
    usage_error,
)


def _numbers(value: Any, what: str) -> List[float]:
    if not isinstance(value, list) or not value:
        raise CliError(f"{what}: a query vector is a non-empty array of numbers, got {json_type(value)}")
    for i, x in enumerate(value):
        if type(x) is not float and type(x) is not int:
            raise CliError(f"{what}: component {i} is {json_type(x)}, not a number")
    return [float(x) for x in value]


def read_query_vector(text: str) -> Any:
    """``--vector``: an inline JSON array, or ``@FILE`` naming a .json or .npy file that holds one."""
    if not text.startswith("@"):
        try:
            value = json.loads(text)
        except ValueError as e:
            raise CliError(f"--vector: not valid JSON: {describe_json_error(e)} (give an array, or @FILE)") from None
        return _numbers(value, "--vector")
    path = text[1:]
    suffix = extension(path)
    if suffix == ".json":
        with open(path, "rb") as f:
            try:
                value = json.loads(f.read().decode("utf-8-sig"))
            except (ValueError, UnicodeDecodeError) as e:
                raise CliError(f"{path}: not valid JSON: {describe_json_error(e)}") from None
        return _numbers(value, path)
    if suffix == ".npy":
        np = load_numpy("reading a query vector from .npy")
        with open(path, "rb") as f:
            try:
                array = np.load(f, allow_pickle=False)
            except (ValueError, OSError, EOFError) as e:
                raise CliError(f"{path}: not a readable .npy file: {e}") from None
        if array.ndim == 2 and array.shape[0] == 1:
            array = array[0]
        if array.ndim != 1 or array.dtype.kind not in "fiu":
            raise CliError(f"{path}: a query vector is a 1-D array of numbers, got shape {tuple(array.shape)} "
                           f"and dtype {array.dtype}")
        return np.ascontiguousarray(array, dtype=np.float32)
    raise CliError(f"--vector @{path}: a query vector file is .json or .npy")


def run_search(args: argparse.Namespace) -> int:
    if args.vector is None and args.text is None:
        raise usage_error("give a query: --vector, --text, or both")
    query = read_query_vector(args.vector) if args.vector is not None else None
    sparse = None
    if args.text is not None:
        sparse = corvasta.sparse_terms(args.text)
        if not sparse:
            raise CliError(f"--text {args.text!r} holds no words to search for")
    db = open_database(args.path, read_only=True, lock_timeout=args.lock_timeout)
    with db:
        try:
            results = db.search(query, k=args.k, filter=args.filter, namespace=args.namespace,
                                all_namespaces=args.all_namespaces, sparse=sparse)
        except (TypeError, OverflowError) as e:  # a filter operand of the wrong kind
            raise CliError(f"--filter: {e}" if args.filter is not None else str(e)) from None
    if args.json:
        print_json({"results": results})
        return 0
    if not results:
        print("no matches")
        return 0
    hybrid = query is not None and sparse is not None
    headers = ["rank"] + (["namespace"] if args.all_namespaces else []) + ["id", "score"]
    headers += (["dense", "sparse"] if hybrid else []) + ["metadata"]
    rows = []
    for rank, r in enumerate(results, 1):
        row: List[Any] = [rank] + ([r["namespace"] or '""'] if args.all_namespaces else [])
        row += [r["id"], f"{r['score']:.6f}"]
        if hybrid:
            row += [f"{r['dense_score']:.6f}", f"{r['sparse_score']:.6f}"]
        row.append(shorten(compact_json(r["metadata"]), 80) if r["metadata"] else "")
        rows.append(row)
    print(format_table(headers, rows))
    return 0


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("path", metavar="PATH", help="the database file")
    parser.add_argument("--vector", metavar="VECTOR",
                        help="the dense query: a JSON array ('[0.1, 0.2, ...]') or @FILE (.json or .npy)")
    parser.add_argument("--text", metavar="TEXT", help="a BM25 query over the records' sparse terms "
                                                      "(with --vector: hybrid search)")
    parser.add_argument("--filter", type=json_filter, metavar="JSON", help='a metadata filter: \'{"year": 2020}\'')
    parser.add_argument("-k", type=non_negative_int, default=10, help="how many results (default 10; 0: all)")
    scope = parser.add_mutually_exclusive_group()
    scope.add_argument("--namespace", metavar="NS", help="search this namespace (default: the default namespace)")
    scope.add_argument("--all-namespaces", action="store_true", help="search every namespace")
