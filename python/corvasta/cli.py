"""The ``corvasta`` command line: inspect, check, load, dump, search and copy databases.

Run as ``corvasta COMMAND ...`` or ``python -m corvasta COMMAND ...``; ``corvasta --help`` lists
the commands. Each prints a table, or with ``--json`` one JSON document. A failure prints one
line, ``corvasta: error: ...``, on stderr and exits with status 1 (2 for a usage error);
``verify`` exits with 1 when an index file does not match the records.
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any, Callable, List, NoReturn, Optional, Sequence, Tuple

import corvasta
from corvasta._cli import exporting, importing, describing, maintenance, searching
from corvasta._cli.common import CliError, seconds


class _Parser(argparse.ArgumentParser):
    """An argument parser whose usage errors are one line: ``corvasta: error: COMMAND: ...``."""

    def error(self, message: str) -> NoReturn:
        command = self.prog.split(" ", 1)[1] if " " in self.prog else ""
        where = f"{command}: " if command else ""
        help_command = f"corvasta {command} --help" if command else "corvasta --help"
        self.exit(2, f"corvasta: error: {where}{message} (see '{help_command}')\n")


# (name, run, add its arguments, summary, whether it takes --lock-timeout)
_COMMANDS: List[Any] = [
    ("info", describing.run_info, lambda p: p.add_argument("path", metavar="PATH", help="the database file"),
     "what a database holds: dimension, metric, records per namespace, indexes, files", True),
    ("verify", describing.run_verify, describing.add_verify_arguments,
     "whether the database's files are sound and each index file matches the records (exit status 1 when one "
     "does not); --repair keeps the sound part of a damaged log", True),
    ("import", importing.run_import, importing.add_arguments,
     "load records from .jsonl, .npy (with ids), .npz or .parquet", True),
    ("export", exporting.run_export, exporting.add_arguments,
     "write records to .jsonl, or vectors to .npy with an ids file", True),
    ("search", searching.run_search, searching.add_arguments,
     "dense, BM25 text or hybrid search", True),
    ("compact", maintenance.run_compact, maintenance.add_compact_arguments,
     "write a fresh snapshot and empty the log", True),
    ("backup", maintenance.run_backup, maintenance.add_backup_arguments,
     "write a backup of a database into a directory", True),
    ("restore", maintenance.run_restore, maintenance.add_restore_arguments,
     "restore a backup directory into a database file", False),
    ("snapshot", maintenance.run_snapshot, maintenance.add_snapshot_arguments,
     "write the records as one .vdb file", True),
]


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="corvasta", description="Inspect, check, load, dump, search and copy Corvasta databases.",
                     epilog="Exit status: 0 on success, 1 on a failure (and from verify when an index is not "
                            "current), 2 on a usage error.")
    parser.add_argument("--version", action="version", version=f"corvasta {corvasta.__version__}")
    # The output options are accepted before the command and after it; after it they must not
    # reset what was given before it, hence no defaults in the commands' parsers.
    shared = _Parser(add_help=False)
    targets: List[Tuple[argparse.ArgumentParser, Any]] = [(parser, False), (shared, argparse.SUPPRESS)]
    for target, default in targets:
        target.add_argument("--json", action="store_true", default=default, help="print one JSON document")
        target.add_argument("--no-progress", action="store_true", default=default,
                            help="no progress bar on stderr (there is none when stderr is not a terminal)")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for name, run, add_arguments, summary, lock_timeout in _COMMANDS:
        sub = commands.add_parser(name, help=summary, description=summary[:1].upper() + summary[1:] + ".",
                                  parents=[shared])
        add_arguments(sub)
        if lock_timeout:
            sub.add_argument("--lock-timeout", type=seconds, metavar="SECONDS",
                             help="wait up to this long for another handle to let go of the database "
                                  "(default: fail at once)")
        sub.set_defaults(run=run)
    return parser


def _fail(message: str) -> None:
    sys.stderr.write(f"corvasta: error: {message}\n")
    sys.stderr.flush()


def _describe_os_error(error: OSError) -> str:
    if error.filename is not None and error.strerror:
        if error.filename2 is not None:
            return f"{error.filename} -> {error.filename2}: {error.strerror}"
        return f"{error.filename}: {error.strerror}"
    return str(error)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line on ``argv`` (default: the process's arguments); returns the exit status."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:  # --help, --version and usage errors
        return e.code if isinstance(e.code, int) else (0 if e.code is None else 2)
    args.progress = not args.no_progress
    run: Callable[[argparse.Namespace], int] = args.run
    try:
        return run(args)
    except CliError as e:
        if e.status == 2:
            _fail(f"{args.command}: {e} (see 'corvasta {args.command} --help')")
        else:
            _fail(str(e))
        return e.status
    except (corvasta.CorvastaError, ValueError) as e:
        _fail(str(e))
        return 1
    except BrokenPipeError:
        # The reader of our output went away (`corvasta export ... | head`): stop quietly.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except (OSError, ValueError, AttributeError):
            pass
        return 1
    except OSError as e:
        _fail(_describe_os_error(e))
        return 1
    except KeyboardInterrupt:
        _fail("interrupted")
        return 130


__all__ = ["main", "build_parser"]
