"""Sharded collections on Ray: one Corvasta database per shard, one Ray actor serving each.

``ShardedCollection`` routes every record to the shard chosen by a stable hash of its
(namespace, id), sends writes and reads by key there, scatters searches to every shard and
merges their answers as one database orders its own. ``write_corvasta`` builds one from a Ray
Dataset. Needs Ray: ``pip install "corvasta[ray]"``.
"""

try:
    import ray  # noqa: F401
except ImportError as e:  # pragma: no cover - depends on the environment
    raise ImportError("corvasta.distributed needs Ray, which is not installed: pip install \"corvasta[ray]\"") from e

from corvasta.distributed._build import write_corvasta
from corvasta.distributed._collection import (
    MANIFEST,
    SearchResults,
    ShardedCollection,
    ShardedTransaction,
    ShardUnavailableError,
)
from corvasta.distributed._routing import HASH_SCHEME, shard_of

__all__ = [
    "HASH_SCHEME",
    "MANIFEST",
    "SearchResults",
    "ShardUnavailableError",
    "ShardedCollection",
    "ShardedTransaction",
    "shard_of",
    "write_corvasta",
]
