"""The Store class and corvasta.open_store: named databases (collections) in one directory.

Built like the Database class (see ``_database``): one typed, documented signature per method,
forwarding its arguments by position to ``_corvasta.NativeStore``. A store holds nothing but
its directory's path (no file and no lock), so, unlike a database, it may be kept alive by a
traceback; the databases it opens are ordinary Database objects.
"""

# mypy: disable-error-code="no-any-return"

from __future__ import annotations

from typing import Any, List

from corvasta import _corvasta
from corvasta._database import Database, _database_of
from corvasta._types import StrPath

_S: Any = _corvasta.NativeStore
_open_store = _corvasta.open_store
_new = object.__new__

_create_collection = _S.create_collection
_open_collection = _S.open_collection
_open_or_create_collection = _S.open_or_create_collection
_open_collection_read_only = _S.open_collection_read_only
_drop_collection = _S.drop_collection
_collections = _S.collections
_root = _S.root


def open_store(root: StrPath) -> Store:
    """Open the store of collections in the directory ``root``, creating it when missing.

    The collection named ``name`` is the database file ``<root>/<name>.vdb`` with its sidecar
    files beside it. Names are file names: neither empty nor holding ``/``.
    """
    store = _new(Store)
    store._native = _open_store(root)
    return store


class Store:
    """A directory of named databases (collections), made by ``corvasta.open_store()``.

    Every collection opened through it is an independent Database with its own file lock,
    closed as usual; the store itself holds no open file and may be shared by threads.
    """

    __slots__ = ("_native",)

    _native: Any

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        """Always raises TypeError: stores are made by ``corvasta.open_store()``."""
        raise TypeError("No constructor defined for Store (use corvasta.open_store)")

    def create_collection(self, name: str, dimension: int) -> Database:
        """Create the collection ``name`` (cosine metric) and return it open for writing.

        ``CorvastaError`` when anything already exists under the name.
        """
        return _database_of(_create_collection(self._native, name, dimension))

    def open_collection(self, name: str) -> Database:
        """Open the existing collection ``name`` for writing.

        ``CorvastaError`` when there is none; ``CorvastaLockError`` when it is open elsewhere
        (in this process too).
        """
        return _database_of(_open_collection(self._native, name))

    def open_or_create_collection(self, name: str, dimension: int) -> Database:
        """Open the collection ``name``, creating it when missing; return it open for writing.

        An existing collection must have the given dimension (``CorvastaError`` otherwise,
        leaving it untouched).
        """
        return _database_of(_open_or_create_collection(self._native, name, dimension))

    def open_collection_read_only(self, name: str) -> Database:
        """Open the existing collection ``name`` read-only (beside other readers, no writer)."""
        return _database_of(_open_collection_read_only(self._native, name))

    def drop_collection(self, name: str) -> bool:
        """Delete the collection ``name`` with its log and sidecar files; False when missing.

        A collection open anywhere is refused with ``CorvastaLockError``. Files of other
        collections are never touched, also when their names begin with ``name``.
        """
        return _drop_collection(self._native, name)

    def collections(self) -> List[str]:
        """The names of the collections in the directory, sorted."""
        return _collections(self._native)

    def close(self) -> None:
        """Close the store. This is a no-op (the store holds no open file handles)
        but is provided for symmetry with ``Database.close()``.
        """

    @property
    def root(self) -> str:
        """The store's directory, as given to ``corvasta.open_store()``."""
        return _root(self._native)

    def __repr__(self) -> str:
        """``Store(root='<root>')``; never raises."""
        try:
            native = self._native
        except AttributeError:
            # An object whose construction failed (Store() raises), as a traceback shows it.
            return "<corvasta.Store (no native handle)>"
        return f"Store(root='{_root(native)}')"


Store.__module__ = "corvasta"
open_store.__module__ = "corvasta"
