"""Corvasta: an embedded vector database for Python.

Open a database with ``corvasta.open(path, dimension=...)``; every record, index and search
lives in this process, stored durably in one ``.vdb`` file plus its sidecars. Several databases
can be kept as named collections of one directory (``corvasta.open_store(root)``), and copied
with ``Database.backup()`` and ``corvasta.restore()``.
"""

from corvasta._bm25 import merge_sparse_statistics
from corvasta._corvasta import CorvastaError, CorvastaLockError
from corvasta._database import Database, open, restore
from corvasta._store import Store, open_store
from corvasta._text import sparse_terms
from corvasta._transaction import Transaction
from corvasta._version import __version__

__all__ = [
    "CorvastaError",
    "CorvastaLockError",
    "Database",
    "Store",
    "Transaction",
    "merge_sparse_statistics",
    "open",
    "open_store",
    "restore",
    "sparse_terms",
    "__version__",
]
