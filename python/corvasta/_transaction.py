"""The Transaction class: write operations staged in memory and committed as one batch.

Built like the Database class (see ``_database``): one typed, documented signature per method,
forwarding its arguments by position to ``_corvasta.NativeTransaction`` (``@_forward``). A
transaction holds the database it was made from, and with it the file lock, so every method
drops ``self`` before an exception leaves it (``_forward`` holds that guard).
"""

# mypy: disable-error-code="no-any-return, empty-body"

from __future__ import annotations

from types import TracebackType
from typing import Any, Literal, Mapping, Optional, Sequence, Type

from corvasta import _corvasta
from corvasta._forward import forwarding, guarded
from corvasta._types import Metadata, RecordInput, SparseWeights, Vector

_T: Any = _corvasta.NativeTransaction

_commit = _T.commit
_rollback = _T.rollback
_repr = _T.__repr__
_forward = forwarding(_T)


class Transaction:
    """Write operations staged in memory, made by ``Database.transaction()``.

    The staging methods convert and check their arguments as the Database methods of the same
    names do, but write nothing: ``commit()`` hands every staged operation to the database as
    one batch, validated first and then applied whole, so after a crash either all of them are
    in the database or none is. Nothing is checked against the database before the commit (a
    wrong vector length or an insert of an existing key fails there), and an insert is judged
    against the records as they were before the transaction. Use it in a ``with`` block::

        with db.transaction() as txn:
            txn.insert("a", [0.1, 0.2, 0.3])
            txn.delete("b")

    which commits at the end of the block, or rolls back when the block raises. After the
    first ``commit()`` or ``rollback()`` the transaction is closed for good. Transactions of
    one database do not see each other; each is applied when it commits. A Transaction may be
    shared by threads.
    """

    __slots__ = ("_native",)

    _native: Any

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        """Always raises TypeError: transactions are made by ``Database.transaction()``."""
        raise TypeError("No constructor defined for Transaction (use Database.transaction)")

    def __reduce_ex__(self, protocol: Any) -> Any:
        # A transaction holds its database, and the database a file lock.
        raise TypeError("cannot pickle 'Transaction' object")

    def __enter__(self) -> Transaction:
        """Return the transaction itself; the end of the ``with`` block commits or rolls back."""
        return self

    @guarded
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]] = None,
        _exc: Optional[BaseException] = None,
        _tb: Optional[TracebackType] = None,
    ) -> Literal[False]:
        """Roll back when the block raised, else commit; an exception from the block propagates.

        An error of the commit is raised in place of returning.
        """
        if exc_type is not None:
            _rollback(self._native)
        else:
            _commit(self._native)
        return False

    @_forward
    def insert(
        self,
        id: str,
        vector: Vector,
        metadata: Optional[Metadata] = None,
        namespace: Optional[str] = None,
        sparse: Optional[SparseWeights] = None,
        vectors: Optional[Mapping[str, Vector]] = None,
        ttl: Optional[float] = None,
    ) -> None:
        """Stage the insert of a new record (arguments as for ``Database.insert``).

        The commit fails when (namespace, id) exists by then. A ``ttl`` counts from now, not
        from the commit.
        """

    @_forward
    def upsert(
        self,
        id: str,
        vector: Vector,
        metadata: Optional[Metadata] = None,
        namespace: Optional[str] = None,
        sparse: Optional[SparseWeights] = None,
        vectors: Optional[Mapping[str, Vector]] = None,
        ttl: Optional[float] = None,
    ) -> None:
        """Stage the insert or replacement of a record (arguments as for ``Database.upsert``)."""

    @_forward
    def upsert_many(self, records: Sequence[RecordInput], namespace: Optional[str] = None) -> int:
        """Stage an upsert of each record, in order; return how many were staged.

        ``records`` as for ``Database.upsert_many``; every record is checked before the first
        is staged, so a malformed one stages none of them.
        """

    @_forward
    def insert_many(self, records: Sequence[RecordInput], namespace: Optional[str] = None) -> int:
        """Stage an insert of each record, in order; return how many were staged.

        As ``upsert_many``, but the commit fails when one of the keys exists by then.
        """

    @_forward
    def delete(self, id: str, namespace: Optional[str] = None) -> bool:
        """Stage the delete of a record; return True (whether it exists is known at commit)."""

    @_forward
    def delete_many(self, ids: Sequence[str], namespace: Optional[str] = None) -> int:
        """Stage the delete of each id (a list of str, not a str), in order; return their number."""

    @_forward
    def commit(self) -> None:
        """Apply every staged operation to the database as one batch, and close the transaction.

        The batch is validated whole before anything is written: when an operation fails (the
        database is closed, a vector has the wrong length, an inserted key exists) nothing is
        applied and its error is raised; the transaction is closed either way. Committing a
        closed transaction does nothing; a transaction with nothing staged commits without
        touching the database.
        """

    @_forward
    def rollback(self) -> None:
        """Discard every staged operation and close the transaction; nothing is written."""

    @_forward
    def __len__(self) -> int:
        """The number of staged operations; 0 once the transaction is closed."""

    @guarded
    def __repr__(self) -> str:
        """``Transaction(staged=<len(self)>)``, or ``Transaction(closed)`` once closed; never raises."""
        try:
            native = self._native
        except AttributeError:
            # An object whose construction failed (Transaction() raises), as a traceback shows it.
            return "<corvasta.Transaction (no native handle)>"
        return _repr(native)


Transaction.__module__ = "corvasta"
