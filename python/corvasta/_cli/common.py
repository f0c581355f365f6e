"""What the commands share: their errors, their output, opening a database, progress on stderr."""

from __future__ import annotations

import argparse
import contextlib
import importlib
import json
import os
import sys
import tempfile
import threading
import time
from typing import IO, Any, Dict, Iterator, List, Optional, Sequence

import corvasta
from corvasta import _corvasta


class CliError(Exception):
    """A failure reported as one line on stderr; ``status`` is the exit status (2: usage)."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


def usage_error(message: str) -> CliError:
    return CliError(message, status=2)


# --- optional modules ------------------------------------------------------------------------


def load_numpy(purpose: str) -> Any:
    """The numpy module, or a CliError saying that ``purpose`` needs it."""
    try:
        return importlib.import_module("numpy")
    except ImportError:
        raise CliError(f"{purpose} needs NumPy, which is not installed: pip install numpy") from None


def load_parquet(purpose: str) -> Any:
    """The pyarrow.parquet module, or a CliError saying that ``purpose`` needs pyarrow."""
    try:
        return importlib.import_module("pyarrow.parquet")
    except ImportError:
        raise CliError(f"{purpose} needs pyarrow, which is not installed: pip install pyarrow") from None


# --- argument types ----------------------------------------------------------------------------


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def non_negative_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, got {value}")
    return value


def seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of seconds, got {text!r}") from None
    if not 0 <= value < float("inf"):
        raise argparse.ArgumentTypeError(f"must be a finite, non-negative number of seconds, got {text}")
    return value


def json_filter(text: str) -> Dict[str, Any]:
    try:
        value = json.loads(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(f"not valid JSON: {describe_json_error(e)}") from None
    if not isinstance(value, dict):
        raise argparse.ArgumentTypeError(f"a filter is a JSON object, got {json_type(value)}")
    return value


def describe_json_error(error: ValueError) -> str:
    if isinstance(error, json.JSONDecodeError):
        return f"{error.msg} at column {error.colno}"
    return str(error)


def json_type(value: Any) -> str:
    """The JSON name of a parsed value's type, for messages."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, list):
        return "an array"
    if isinstance(value, dict):
        return "an object"
    return type(value).__name__


def extension(path: str) -> str:
    """The lower-case extension of a file name with its dot ("" when it has none)."""
    return os.path.splitext(path)[1].lower()


# --- the database ------------------------------------------------------------------------------


def check_database_file(path: str) -> None:
    """Refuse a path where no database file is (before any lock file is made beside it)."""
    if not os.path.lexists(path):
        raise CliError(f"{path}: no such database")
    if os.path.isdir(path):
        raise CliError(f"{path}: is a directory, not a database file")


def lock_hint(error: corvasta.CorvastaLockError, lock_timeout: Optional[float]) -> CliError:
    message = str(error)
    if lock_timeout is None:
        message += " (another handle has the database open; --lock-timeout SECONDS waits for it)"
    return CliError(message)


def open_database(path: str, read_only: bool, lock_timeout: Optional[float]) -> corvasta.Database:
    """Open an existing database; a lock held elsewhere becomes a CliError with a hint."""
    check_database_file(path)
    try:
        return corvasta.open(path, read_only=read_only, lock_timeout=lock_timeout)
    except corvasta.CorvastaLockError as e:
        raise lock_hint(e, lock_timeout) from None


def own_files(path: str) -> List[Dict[str, Any]]:
    """The database file at ``path`` and the files beside it that belong to it, by name.

    The core tells them from their names without opening the database (so this works while
    another process holds it); ``current`` is None. An unreadable directory gives nothing.
    """
    try:
        return _corvasta._database_files(path)
    except corvasta.CorvastaError:
        return []


# --- output ------------------------------------------------------------------------------------


def print_json(data: Any) -> None:
    json.dump(data, sys.stdout, indent=2, ensure_ascii=False, allow_nan=False)
    sys.stdout.write("\n")


def compact_json(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(", ", ": "))


def format_table(headers: Sequence[str], rows: Sequence[Sequence[Any]]) -> str:
    """A plain-text table: a header line, then one line per row, columns padded with spaces."""
    cells = [[str(h) for h in headers]] + [["" if v is None else str(v) for v in row] for row in rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(headers))]
    lines = ["  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip() for row in cells]
    return "\n".join(lines)


def format_pairs(pairs: Sequence[Sequence[Any]]) -> str:
    """Two columns without a header: a name and its value."""
    width = max((len(str(name)) for name, _ in pairs), default=0)
    return "\n".join(f"{str(name).ljust(width)}  {value}".rstrip() for name, value in pairs)


def format_size(size: Optional[int]) -> str:
    if size is None:
        return "unknown"
    if size < 1024:
        return f"{size} B"
    value = float(size)
    for unit in ("KiB", "MiB", "GiB", "TiB"):
        value /= 1024
        if value < 1024 or unit == "TiB":
            return f"{value:.1f} {unit}"
    return f"{size} B"  # not reached


def shorten(text: str, width: int) -> str:
    return text if len(text) <= width else text[: width - 3] + "..."


def show_namespace(namespace: str) -> str:
    return '"" (default)' if namespace == "" else namespace


# --- writing files -----------------------------------------------------------------------------


@contextlib.contextmanager
def replaced_file(path: str, mode: str = "wb") -> Iterator[IO[Any]]:
    """A file written under a temporary name beside ``path``, renamed over it when the block ends.

    An exception in the block removes the temporary file and leaves ``path`` as it was.
    """
    directory = os.path.dirname(path) or "."
    try:
        fd, tmp = tempfile.mkstemp(dir=directory, prefix=os.path.basename(path) + ".", suffix=".part")
    except OSError as e:
        raise OSError(e.errno, e.strerror, path) from None  # name the file asked for, not the temporary one
    try:
        with (os.fdopen(fd, mode) if "b" in mode else os.fdopen(fd, mode, encoding="utf-8", newline="\n")) as f:
            yield f
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


# --- progress ----------------------------------------------------------------------------------


def _is_terminal(stream: Any) -> bool:
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError):
        return False


class Progress:
    """A progress bar on stderr, drawn only when stderr is a terminal and ``enabled`` is true.

    ``update(done)`` redraws at most ten times a second (and always on reaching the total);
    ``finish()`` draws the last state and ends the line.
    """

    WIDTH = 30

    def __init__(self, label: str, total: Optional[int], enabled: bool) -> None:
        self._stream = sys.stderr
        self._on = enabled and _is_terminal(self._stream)
        self._label = label
        self._total = total
        self._done = 0
        self._start = time.monotonic()
        self._drawn = 0.0
        self._drawn_done: Optional[int] = None  # the count the last line showed
        self._shown = 0  # length of the last line drawn

    @property
    def done(self) -> int:
        return self._done

    def update(self, done: int, total: Optional[int] = None) -> None:
        if total is not None:
            self._total = total
        self._done = done
        if not self._on:
            return
        now = time.monotonic()
        if now - self._drawn < 0.1 and (self._total is None or done < self._total):
            return
        self._drawn = now
        self._draw(now)

    def _draw(self, now: float) -> None:
        elapsed = f"{now - self._start:.1f}s"
        if self._total:
            fraction = min(1.0, self._done / self._total)
            filled = int(fraction * self.WIDTH)
            bar = "#" * filled + "." * (self.WIDTH - filled)
            line = f"{self._label} [{bar}] {fraction * 100:3.0f}% {self._done}/{self._total} {elapsed}"
        else:
            line = f"{self._label} {self._done} {elapsed}"
        self._stream.write("\r" + line.ljust(self._shown))
        self._stream.flush()
        self._shown = len(line)
        self._drawn_done = self._done

    def finish(self) -> None:
        if self._on:
            if self._drawn_done != self._done:
                self._draw(time.monotonic())
            self._stream.write("\n")
            self._stream.flush()
            self._on = False


@contextlib.contextmanager
def activity(label: str, enabled: bool) -> Iterator[None]:
    """A line on stderr for work without inner progress: a spinner with the time elapsed, then
    "done" or "failed" with the time taken. Only when stderr is a terminal and ``enabled``."""
    stream = sys.stderr
    if not (enabled and _is_terminal(stream)):
        yield
        return
    start = time.monotonic()
    stop = threading.Event()

    def spin() -> None:
        frames = "|/-\\"
        turn = 0
        while not stop.wait(0.2):
            turn += 1
            stream.write(f"\r{label} {frames[turn % 4]} {time.monotonic() - start:.1f}s")
            stream.flush()

    stream.write(f"{label} ...")
    stream.flush()
    spinner = threading.Thread(target=spin, daemon=True)
    spinner.start()
    outcome = "failed"
    try:
        yield
        outcome = "done"
    finally:
        stop.set()
        spinner.join()
        stream.write(f"\r{label}: {outcome} in {time.monotonic() - start:.1f}s".ljust(len(label) + 12) + "\n")
        stream.flush()
