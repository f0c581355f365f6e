"""corvasta import: records from .jsonl, .npy, .npz and .parquet files into a database.

Record files (.jsonl, .parquet) are read twice, a batch at a time: first every record is checked
(its shape, its vector's length, and in insert mode that its key is new), so a bad record writes
nothing; then the records are written in batches of ``--batch-size`` through ``insert_many`` (or
``bulk_ingest`` with ``--upsert``). Arrays (.npy, .npz) are checked whole the same way and go
through ``bulk_ingest_array``.
"""

from __future__ import annotations

import argparse
import datetime
import decimal
import json
import math
import os
import time
import zipfile
from typing import Any, Dict, Iterator, List, Optional, Tuple, cast

import corvasta
from corvasta._corvasta import _check_records
from corvasta._cli.common import (
    CliError,
    Progress,
    activity,
    describe_json_error,
    extension,
    format_pairs,
    json_type,
    load_numpy,
    load_parquet,
    lock_hint,
    positive_int,
    print_json,
    usage_error,
)

FORMATS = (".jsonl", ".npy", ".npz", ".parquet")

# Keys a record line may hold: those of insert_many, and expires_at as export writes it.
RECORD_KEYS = ("id", "vector", "metadata", "namespace", "sparse", "vectors", "ttl", "expires_at")


class RecordProblem(Exception):
    """What is wrong with one record; the caller adds where it is."""


# --- checking records ----------------------------------------------------------------------------
# A record line is first checked for what only a file of records has (its keys, expires_at);
# everything an insert checks (the types, the vector's length, finite float32 values, the
# nesting of metadata, ttl) is then judged by the library itself, a batch at a time, with the
# message an insert would give.


def _is_number(value: Any) -> bool:
    return type(value) is float or type(value) is int


def check_record(record: Any) -> None:
    """Refuse a parsed record that is no record of a file (a RecordProblem)."""
    if not isinstance(record, dict):
        raise RecordProblem(f"expected a JSON object (one record), got {json_type(record)}")
    unknown = [key for key in record if key not in RECORD_KEYS]
    if unknown:
        raise RecordProblem(f"unknown key {unknown[0]!r} (a record has {', '.join(RECORD_KEYS)})")
    expires_at = record.get("expires_at")
    if expires_at is not None:
        if not (_is_number(expires_at) and math.isfinite(expires_at)):
            raise RecordProblem(f"'expires_at' must be a finite number of seconds, got {expires_at!r}")
        if record.get("ttl") is not None:
            raise RecordProblem("a record has 'ttl' or 'expires_at', not both")


def to_check(record: Dict[str, Any]) -> Dict[str, Any]:
    """The dict insert_many is given for a record, as far as its checks go."""
    return {key: value for key, value in record.items() if value is not None and key != "expires_at"}


def record_to_write(record: Dict[str, Any], now: float) -> Optional[Dict[str, Any]]:
    """The dict insert_many takes, or None for a record whose 'expires_at' has passed."""
    out = to_check(record)
    expires_at = record.get("expires_at")
    if expires_at is not None:
        if expires_at <= now:
            return None
        out["ttl"] = expires_at - now
    return out


def record_key(record: Dict[str, Any], namespace: Optional[str]) -> Tuple[str, str]:
    own = record.get("namespace")
    return (own if own is not None else (namespace or ""), record["id"])


# --- record sources ------------------------------------------------------------------------------


class JsonlSource:
    """One record dict per line; blank lines are skipped."""

    name = "jsonl"

    def __init__(self, path: str) -> None:
        self.path = path
        with open(path, "rb"):
            pass  # a missing or unreadable file fails here, before the database is touched

    def records(self) -> Iterator[Tuple[str, Any]]:
        """(where, parsed value) for each record line; a line that is not JSON is a CliError."""
        with open(self.path, "rb") as f:
            for number, raw in enumerate(f, 1):
                where = f"{self.path}:{number}"
                try:
                    text = raw.decode("utf-8-sig" if number == 1 else "utf-8")
                except UnicodeDecodeError as e:
                    raise CliError(f"{where}: not UTF-8 text (byte {e.start + 1} of the line)") from None
                text = text.rstrip("\r\n")
                if not text.strip():
                    continue
                try:
                    value = json.loads(text)
                except ValueError as e:
                    raise CliError(f"{where}: not valid JSON: {describe_json_error(e)}") from None
                except RecursionError:
                    raise CliError(f"{where}: not valid JSON: nested too deeply") from None
                yield where, value


def _plain(value: Any, what: str) -> Any:
    """A Parquet cell as the JSON-like value a record holds (dates as ISO text)."""
    if value is None or isinstance(value, (str, bool, int, float)):
        return value
    if isinstance(value, dict):
        return {str(k): _plain(v, what) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v, what) for v in value]
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, decimal.Decimal):
        return float(value)
    raise RecordProblem(f"column {what!r} holds {type(value).__name__} values, which a record cannot hold")


def _as_object(value: Any, what: str) -> Any:
    """A Parquet cell meant as an object: a struct, a map (a list of pairs) or JSON text."""
    if isinstance(value, str):
        try:
            value = json.loads(value)
        except ValueError as e:
            raise RecordProblem(f"column {what!r} is not valid JSON: {describe_json_error(e)}") from None
        return value
    if isinstance(value, list) and all(isinstance(p, tuple) and len(p) == 2 for p in value):
        return {str(k): v for k, v in value}
    if isinstance(value, dict):
        return {k: v for k, v in value.items() if v is not None}  # a struct's absent fields are null
    return value


class ParquetSource:
    """Rows of a Parquet file: columns id and vector; namespace, metadata, sparse, vectors and ttl
    are record fields (metadata, sparse and vectors as structs, maps or JSON text); every other
    column is a metadata field (a null cell leaves it out)."""

    name = "parquet"
    FIELDS = ("namespace", "metadata", "sparse", "vectors", "ttl", "expires_at")

    def __init__(self, path: str, batch_size: int) -> None:
        pq = load_parquet("importing .parquet files")
        self.path = path
        self.batch_size = batch_size
        with open(path, "rb"):
            pass
        try:
            self._file = pq.ParquetFile(path)
        except Exception as e:  # pyarrow's own error classes, whatever their version
            raise CliError(f"{path}: not a readable Parquet file: {e}") from None
        self.columns = list(self._file.schema_arrow.names)
        for required in ("id", "vector"):
            if required not in self.columns:
                raise CliError(f"{path}: no column {required!r} (the columns are {', '.join(self.columns)})")
        self.total = int(self._file.metadata.num_rows)

    def records(self) -> Iterator[Tuple[str, Any]]:
        row = 0
        for batch in self._file.iter_batches(batch_size=self.batch_size):
            for cells in batch.to_pylist():
                row += 1
                where = f"{self.path}: row {row}"
                try:
                    yield where, self._record(cells)
                except RecordProblem as e:
                    raise CliError(f"{where}: {e}") from None

    def _record(self, cells: Dict[str, Any]) -> Dict[str, Any]:
        id = cells["id"]
        if isinstance(id, int) and not isinstance(id, bool):
            id = str(id)  # integer ids are common in tables; records have text ids
        record: Dict[str, Any] = {"id": id, "vector": _plain(cells["vector"], "vector")}
        metadata: Dict[str, Any] = {}
        for column, value in cells.items():
            if column in ("id", "vector"):
                continue
            if column in ("metadata", "sparse", "vectors"):
                value = _plain(_as_object(value, column), column)
                if column == "metadata":
                    if value is not None and not isinstance(value, dict):
                        raise RecordProblem(f"column 'metadata' must hold objects, got {json_type(value)}")
                    metadata.update(value or {})
                    continue
            elif column not in self.FIELDS:
                if value is not None:
                    metadata[column] = _plain(value, column)
                continue
            record[column] = value
        if metadata:
            record["metadata"] = metadata
        return record


# --- array sources --------------------------------------------------------------------------------


class ArraySource:
    """Vectors as a matrix (rows may stay on disk), their ids, and optionally one metadata dict
    per row. ``id_where(i)`` says where the id of row i came from, for messages."""

    name = ""
    matrix: Any
    ids: List[str]
    metadata: Optional[List[Dict[str, Any]]]

    def __init__(self, path: str) -> None:
        self.path = path
        self._ids_path: Optional[str] = None

    @property
    def rows(self) -> int:
        return int(self.matrix.shape[0])

    @property
    def dimension(self) -> int:
        return int(self.matrix.shape[1])

    def id_where(self, row: int) -> str:
        if self._ids_path is not None:
            return f"{self._ids_path}:{row + 1}"
        return f"{self.path}: row {row}"

    def check_matrix(self, np: Any) -> None:
        matrix = self.matrix
        if matrix.ndim != 2:
            raise CliError(f"{self.path}: vectors must be a 2-D array (one row per record), got shape "
                           f"{tuple(matrix.shape)}")
        if matrix.dtype.kind not in "fiu":
            raise CliError(f"{self.path}: vectors must hold numbers, got dtype {matrix.dtype}")
        if matrix.shape[1] == 0:
            raise CliError(f"{self.path}: vectors have no components (shape {tuple(matrix.shape)})")

    def read_ids_file(self, ids_path: str) -> None:
        self._ids_path = ids_path
        ids = []
        with open(ids_path, "rb") as f:
            for number, raw in enumerate(f, 1):
                line = raw[:-1] if raw.endswith(b"\n") else raw
                if line.endswith(b"\r"):
                    line = line[:-1]
                try:
                    ids.append(line.decode("utf-8-sig" if number == 1 else "utf-8"))
                except UnicodeDecodeError as e:
                    raise CliError(f"{ids_path}:{number}: not UTF-8 text (byte {e.start + 1} of the line)") from None
        if len(ids) != self.rows:
            raise CliError(f"{ids_path}: {len(ids)} ids for the {self.rows} vectors of {self.path}")
        self.ids = ids

    def read_metadata_file(self, metadata_path: str) -> None:
        metadata: List[Dict[str, Any]] = []
        with open(metadata_path, "rb") as f:
            for number, raw in enumerate(f, 1):
                where = f"{metadata_path}:{number}"
                try:
                    value = json.loads(raw.decode("utf-8-sig" if number == 1 else "utf-8"))
                except UnicodeDecodeError as e:
                    raise CliError(f"{where}: not UTF-8 text (byte {e.start + 1} of the line)") from None
                except ValueError as e:
                    raise CliError(f"{where}: not valid JSON: {describe_json_error(e)}") from None
                if value is not None and not isinstance(value, dict):
                    raise CliError(f"{where}: expected a JSON object (one record's metadata), got {json_type(value)}")
                metadata.append(value or {})
        if len(metadata) != self.rows:
            raise CliError(f"{metadata_path}: {len(metadata)} lines of metadata for the {self.rows} vectors "
                           f"of {self.path}")
        self.metadata = metadata


class NpySource(ArraySource):
    name = "npy"

    def __init__(self, path: str, ids_path: Optional[str], metadata_path: Optional[str]) -> None:
        super().__init__(path)
        np = load_numpy("importing .npy files")
        with open(path, "rb") as f:
            if f.read(6) != b"\x93NUMPY":
                raise CliError(f"{path}: not a .npy file (numpy.save writes them)")
        try:
            try:
                self.matrix = np.load(path, mmap_mode="r", allow_pickle=False)
            except (ValueError, OSError):
                # Arrays that cannot be mapped (an empty one) are read whole.
                self.matrix = np.load(path, allow_pickle=False)
        except (ValueError, OSError, EOFError) as e:
            raise CliError(f"{path}: not a readable .npy file: {e}") from None
        self.check_matrix(np)
        self.ids = [str(i) for i in range(self.rows)]
        self.metadata = None
        if ids_path is not None:
            self.read_ids_file(ids_path)
        if metadata_path is not None:
            self.read_metadata_file(metadata_path)


class NpzSource(ArraySource):
    """Arrays ``vectors`` and ``ids`` (strings or integers; default "0".."n-1") and optionally
    ``metadata``, one JSON object as text per row."""

    name = "npz"

    def __init__(self, path: str) -> None:
        super().__init__(path)
        np = load_numpy("importing .npz files")
        with open(path, "rb"):
            pass
        if not zipfile.is_zipfile(path):
            raise CliError(f"{path}: not an .npz archive (numpy.savez writes them)")
        try:
            archive = np.load(path, allow_pickle=False)
        except (ValueError, OSError, EOFError) as e:
            raise CliError(f"{path}: not a readable .npz file: {e}") from None
        if not hasattr(archive, "files"):
            raise CliError(f"{path}: holds a single array, not the arrays of an .npz archive")
        with archive:
            names = list(archive.files)
            if "vectors" not in names:
                raise CliError(f"{path}: no array 'vectors' (the arrays are {', '.join(names) or 'none'})")
            self.matrix = self._array(archive, "vectors")
            self.check_matrix(np)
            self.ids = [str(i) for i in range(self.rows)]
            if "ids" in names:
                self.ids = self._ids(self._array(archive, "ids"))
            self.metadata = self._metadata(self._array(archive, "metadata")) if "metadata" in names else None

    def _array(self, archive: Any, name: str) -> Any:
        try:
            return archive[name]
        except ValueError as e:
            if "allow_pickle" in str(e):
                raise CliError(f"{self.path}: array {name!r} holds Python objects; save it as a string "
                               f"or number array (for example np.array(ids, dtype=str))") from None
            raise CliError(f"{self.path}: array {name!r} cannot be read: {e}") from None

    def _ids(self, ids: Any) -> List[str]:
        if ids.ndim != 1 or ids.shape[0] != self.rows:
            raise CliError(f"{self.path}: array 'ids' has shape {tuple(ids.shape)}, the {self.rows} vectors need "
                           f"({self.rows},)")
        if ids.dtype.kind == "U":
            return [str(i) for i in ids]
        if ids.dtype.kind in "iu":
            return [str(int(i)) for i in ids]
        if ids.dtype.kind == "S":
            out = []
            for row, raw in enumerate(ids):
                try:
                    out.append(bytes(raw).decode("utf-8"))
                except UnicodeDecodeError:
                    raise CliError(f"{self.path}: ids[{row}] is not UTF-8 text") from None
            return out
        raise CliError(f"{self.path}: array 'ids' must hold strings or integers, got dtype {ids.dtype}")

    def _metadata(self, metadata: Any) -> List[Dict[str, Any]]:
        if metadata.ndim != 1 or metadata.shape[0] != self.rows or metadata.dtype.kind not in "US":
            raise CliError(f"{self.path}: array 'metadata' must hold one JSON text per vector ({self.rows}), got "
                           f"shape {tuple(metadata.shape)} and dtype {metadata.dtype}")
        out = []
        for row, text in enumerate(metadata):
            try:
                value = json.loads(str(text) if metadata.dtype.kind == "U" else bytes(text).decode("utf-8"))
            except ValueError as e:
                raise CliError(f"{self.path}: metadata[{row}]: not valid JSON: {describe_json_error(e)}") from None
            if value is not None and not isinstance(value, dict):
                raise CliError(f"{self.path}: metadata[{row}]: expected a JSON object, got {json_type(value)}")
            out.append(value or {})
        return out


# --- the command ---------------------------------------------------------------------------------


def open_source(args: argparse.Namespace) -> Any:
    suffix = extension(args.file)
    if suffix not in FORMATS:
        shown = f"'{suffix}'" if suffix else "no extension"
        raise CliError(f"{args.file}: cannot import a file with {shown} (import reads {', '.join(FORMATS)})")
    if suffix != ".npy" and (args.ids is not None or args.metadata is not None):
        raise usage_error("--ids and --metadata go with a .npy file")
    if suffix == ".jsonl":
        return JsonlSource(args.file)
    if suffix == ".parquet":
        return ParquetSource(args.file, args.batch_size)
    if suffix == ".npy":
        return NpySource(args.file, args.ids, args.metadata)
    return NpzSource(args.file)


def first_dimension(source: JsonlSource) -> int:
    for where, value in source.records():
        try:
            check_record(value)
        except RecordProblem as e:
            raise CliError(f"{where}: {e}") from None
        vector = value.get("vector")
        if isinstance(vector, list) and vector:
            return len(vector)
        if vector == []:
            raise CliError(f"{where}: vector is empty")
        if "vector" not in value:
            raise CliError(f"{where}: the record has no 'vector'")
        raise CliError(f"{where}: 'vector' must be an array of numbers, got {json_type(vector)}")
    raise CliError(f"{source.path} holds no records to take the dimension from; --dimension creates an empty database")


class Importer:
    """One import: the checks before anything is written, then the writes with their progress."""

    def __init__(self, args: argparse.Namespace, db: Optional[corvasta.Database], dimension: int) -> None:
        self.args = args
        self.db = db  # None: the database does not exist yet and is created after the checks
        self.dimension = dimension
        self.namespace: Optional[str] = args.namespace
        self.upsert: bool = args.upsert
        self.total = 0

    def _existing(self, namespace: str, id: str) -> bool:
        return self.db is not None and self.db.get(id, namespace=namespace) is not None

    def _clash(self, where: str, key: Tuple[str, str], earlier: Optional[str]) -> CliError:
        namespace, id = key
        if earlier is not None:
            return CliError(f"{where}: id {id!r} in namespace {namespace!r} is also at {earlier} "
                            f"(--upsert keeps the later record)")
        return CliError(f"{where}: a record with id {id!r} already exists in namespace {namespace!r} "
                        f"(--upsert replaces it)")

    # record files

    def _check_batch(self, batch: List[Dict[str, Any]], wheres: List[str]) -> Optional[Tuple[int, str]]:
        """The first record of a batch that insert_many would refuse (position, message), or None."""
        problem = cast(Optional[Tuple[int, str]], _check_records(batch, self.dimension, self.namespace))
        return None if problem is None else (problem[0], f"{wheres[problem[0]]}: {problem[1]}")

    def check_records(self, source: Any) -> None:
        seen: Dict[Tuple[str, str], str] = {}
        look_up = not self.upsert and self.db is not None and len(self.db) > 0
        count = 0
        records: List[Dict[str, Any]] = []
        batch: List[Dict[str, Any]] = []
        wheres: List[str] = []

        def check() -> None:
            # Keys are judged up to the first refused record, so the earliest problem is reported.
            problem = self._check_batch(batch, wheres)
            for record, where in zip(records[:problem[0]] if problem else records, wheres):
                if self.upsert:
                    break
                key = record_key(record, self.namespace)
                if key in seen:
                    raise self._clash(where, key, seen[key])
                seen[key] = where
                if look_up and self._existing(*key):
                    raise self._clash(where, key, None)
            if problem is not None:
                raise CliError(problem[1])
            records.clear()
            batch.clear()
            wheres.clear()

        for where, record in source.records():
            try:
                check_record(record)
            except RecordProblem as e:
                check()
                raise CliError(f"{where}: {e}") from None
            count += 1
            records.append(record)
            batch.append(to_check(record))
            wheres.append(where)
            if len(batch) >= self.args.batch_size:
                check()
        check()
        self.total = count

    def write_records(self, db: corvasta.Database, source: Any, progress: Progress) -> Tuple[int, int]:
        method = db.bulk_ingest if self.upsert else db.insert_many
        extra: Dict[str, Any] = {"batch_size": self.args.batch_size} if self.upsert else {}
        written = skipped = 0
        batch: List[Dict[str, Any]] = []
        wheres: List[str] = []

        def done() -> str:
            return f" ({written} records of earlier lines were imported)" if written else ""

        def flush() -> None:
            nonlocal written
            progress.update(written + skipped)  # skipped records move the bar too
            if not batch:
                return
            problem = self._check_batch(batch, wheres)  # the file may have changed since it was checked
            if problem is not None:
                raise CliError(problem[1] + done())
            done_before = written + skipped
            size = len(batch)
            extra["progress"] = lambda done, total: progress.update(
                done_before + (size * done // total if total else 0))
            try:
                method(batch, namespace=self.namespace, **extra)
            except (corvasta.CorvastaError, TypeError, ValueError, OverflowError) as e:
                raise CliError(locate(str(e), batch, wheres, written)) from None
            written += len(batch)
            progress.update(written + skipped)
            batch.clear()
            wheres.clear()

        for where, record in source.records():
            try:
                check_record(record)
            except RecordProblem as e:
                earlier = self._check_batch(batch, wheres) if batch else None
                raise CliError((earlier[1] if earlier else f"{where}: {e}") + done()) from None
            out = record_to_write(record, time.time())
            if out is None:
                skipped += 1
                continue
            batch.append(out)
            wheres.append(where)
            if len(batch) >= self.args.batch_size:
                flush()
        flush()
        return written, skipped

    # arrays

    def check_arrays(self, np: Any, source: ArraySource) -> None:
        if source.dimension != self.dimension:
            raise CliError(f"{source.path}: vectors have dimension {source.dimension}, the database has "
                           f"{self.dimension}")
        step = max(1, self.args.batch_size)
        with np.errstate(over="ignore", invalid="ignore"):
            for start in range(0, source.rows, step):
                chunk = np.asarray(source.matrix[start:start + step], dtype=np.float32)
                bad = ~np.isfinite(chunk)
                if bad.any():
                    row, column = (int(x) for x in np.argwhere(bad)[0])
                    value = float(source.matrix[start + row, column])
                    raise CliError(f"{source.path}: row {start + row} (id {source.ids[start + row]!r}): "
                                   f"vector[{column}] = {value!r} is not a finite float32 value")
        self.total = source.rows
        if self.upsert:
            return
        namespace = self.namespace or ""
        seen: Dict[str, int] = {}
        look_up = self.db is not None and self.db.count(namespace=namespace) > 0
        for row, id in enumerate(source.ids):
            if id in seen:
                raise self._clash(source.id_where(row), (namespace, id), source.id_where(seen[id]))
            seen[id] = row
            if look_up and self._existing(namespace, id):
                raise self._clash(source.id_where(row), (namespace, id), None)

    def write_arrays(self, np: Any, db: corvasta.Database, source: ArraySource, progress: Progress) -> int:
        rows = source.rows
        if rows == 0:
            return 0
        # One call: the library logs in batches and builds the indexes once, reporting both.
        matrix = np.ascontiguousarray(source.matrix, dtype=np.float32)
        db.bulk_ingest_array(source.ids, matrix, source.metadata, namespace=self.namespace,
                             batch_size=self.args.batch_size,
                             progress=lambda done, total: progress.update(rows * done // total if total else 0))
        progress.update(rows)
        return rows


def locate(message: str, batch: List[Dict[str, Any]], wheres: List[str], written: int) -> str:
    """A failed batch's message with the line of the record it names (else the batch's span)."""
    where = next((w for record, w in zip(batch, wheres) if f"'{record['id']}'" in message), None)
    if where is None:
        where = f"{wheres[0]} to {wheres[-1].rsplit(':', 1)[-1].strip()}"
    done = f" ({written} records of earlier lines were imported)" if written else ""
    return f"{where}: {message}{done}"


def run_import(args: argparse.Namespace) -> int:
    started = time.monotonic()
    source = open_source(args)
    exists = os.path.lexists(args.path)
    if exists and os.path.isdir(args.path):
        raise CliError(f"{args.path}: is a directory, not a database file")
    db: Optional[corvasta.Database] = None
    if exists:
        try:
            db = corvasta.open(args.path, lock_timeout=args.lock_timeout)
        except corvasta.CorvastaLockError as e:
            raise lock_hint(e, args.lock_timeout) from None
    try:
        if db is not None:
            dimension = db.dimension
            if args.dimension is not None and args.dimension != dimension:
                raise CliError(f"{args.path} has dimension {dimension}, not the {args.dimension} of --dimension")
            if args.metric is not None and args.metric != db.metric:
                raise CliError(f"{args.path} has metric {db.metric}; --metric {args.metric} applies only when "
                               f"import creates the database")
        elif args.dimension is not None:
            dimension = args.dimension
        elif isinstance(source, ArraySource):
            dimension = source.dimension
        else:
            # A record file gives the dimension of its first record.
            dimension = first_dimension(source) if isinstance(source, JsonlSource) else _first_parquet_dimension(source)
        importer = Importer(args, db, dimension)
        np = load_numpy("importing arrays") if isinstance(source, ArraySource) else None
        with activity(f"checking {args.file}", args.progress):
            if isinstance(source, ArraySource):
                importer.check_arrays(np, source)
            else:
                importer.check_records(source)
        created = db is None
        if db is None:
            try:
                db = corvasta.open(args.path, dimension=dimension, metric=args.metric, lock_timeout=args.lock_timeout)
            except corvasta.CorvastaLockError as e:
                raise lock_hint(e, args.lock_timeout) from None
        progress = Progress(f"importing {os.path.basename(args.file)}", importer.total, args.progress)
        try:
            if isinstance(source, ArraySource):
                written, skipped = importer.write_arrays(np, db, source, progress), 0
            else:
                written, skipped = importer.write_records(db, source, progress)
        finally:
            progress.finish()
        records = len(db)
        with activity(f"saving {args.path}", args.progress):
            db.close()
    finally:
        if db is not None:
            db.close()
    summary = {
        "database": args.path,
        "file": args.file,
        "format": source.name,
        "mode": "upsert" if args.upsert else "insert",
        "created": created,
        "dimension": dimension,
        "imported": written,
        "skipped_expired": skipped,
        "records": records,
        "seconds": round(time.monotonic() - started, 3),
    }
    if args.json:
        print_json(summary)
    else:
        pairs: List[List[Any]] = [["database", f"{args.path} ({'created, ' if created else ''}dimension {dimension})"],
                 ["file", f"{args.file} ({source.name})"],
                 ["imported", f"{written} records ({summary['mode']})"]]
        if skipped:
            pairs.append(["skipped", f"{skipped} records whose expires_at has passed"])
        pairs += [["records now", records], ["time", f"{summary['seconds']:.2f}s"]]
        print(format_pairs(pairs))
    return 0


def _first_parquet_dimension(source: ParquetSource) -> int:
    for where, record in source.records():
        vector = record.get("vector")
        if not isinstance(vector, list) or not vector:
            shown = "an empty array" if vector == [] else json_type(vector)
            raise CliError(f"{where}: 'vector' must be an array of numbers, got {shown}")
        return len(vector)
    raise CliError(f"{source.path} holds no records to take the dimension from; --dimension creates an empty database")


# The command's options, given to the parser by corvasta.cli.
def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("path", metavar="PATH", help="the database file (created when missing)")
    parser.add_argument("file", metavar="FILE", help="a .jsonl, .npy, .npz or .parquet file")
    parser.add_argument("--namespace", metavar="NS",
                        help="the namespace of records that name none (default: the default namespace)")
    parser.add_argument("--batch-size", type=positive_int, default=10000, metavar="N",
                        help="records read and written per batch (default 10000)")
    parser.add_argument("--dimension", type=positive_int, metavar="D",
                        help="the dimension of a new database (default: the file's, from its first record for "
                             ".jsonl and .parquet)")
    parser.add_argument("--metric", type=str.lower, choices=("cosine", "euclidean", "dotproduct", "manhattan"),
                        help="the metric of a new database (default cosine)")
    parser.add_argument("--upsert", action="store_true",
                        help="replace records whose id exists (default: an existing id fails the import)")
    parser.add_argument("--ids", metavar="FILE", help="for .npy: a text file with one id per line "
                                                      "(default: the ids 0 to n-1)")
    parser.add_argument("--metadata", metavar="FILE", help="for .npy: a .jsonl file with one metadata object "
                                                           "per line")
