"""Corvasta: an embedded vector database for Python.

Open a database with ``corvasta.open(path, dimension=...)``; every record, index and search
lives in this process, stored durably in one ``.vdb`` file plus its sidecars.
"""

from corvasta._corvasta import CorvastaError, CorvastaLockError
from corvasta._database import Database, open
from corvasta._text import sparse_terms
from corvasta._version import __version__

__all__ = [
    "CorvastaError",
    "CorvastaLockError",
    "Database",
    "open",
    "sparse_terms",
    "__version__",
]
