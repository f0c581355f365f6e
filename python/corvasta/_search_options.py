"""The options of search, declared once.

Each option is one ``SearchOption`` of ``OPTIONS``: its parameter name, its annotation, its
default, the conversion the binding applies to it, which calls take it, and what it means.
Everything else that spells the options out is generated from this table by
``scripts/search_options.py`` (and a test fails when a generated copy is stale):

- the signatures and docstrings of ``Database.search``, ``search_with_stats`` and
  ``search_batch`` (``_database.py``);
- the parameters of the sharded collection's ``search`` and ``search_batch`` and the options
  they hand to every shard (``distributed/_collection.py``);
- the binding's list of options (``python/src/search_options.h``), from which the native entry
  points take their parameter names and ``SearchArgs`` its members and conversions;
- the table of options in ``docs/search.md``.

Adding an option is one entry here, then ``make search-options`` and its implementation (the
binding's ``run_search`` and the core). This module is read by the generator without the
native module, so it imports nothing of the package.
"""

from typing import Any, NamedTuple, Tuple

#: ``Database.search`` and ``Database.search_with_stats``.
SEARCH = "search"
#: ``Database.search_batch``.
BATCH = "search_batch"
#: ``ShardedCollection.search``.
SHARDED = "sharded_search"
#: ``ShardedCollection.search_batch``.
SHARDED_BATCH = "sharded_search_batch"
CALLS = (SEARCH, BATCH, SHARDED, SHARDED_BATCH)

# The binding's conversions (the structs of python/src/py_search.cpp of the same names):
# what the argument must be, and the C++ value it becomes.
CONVERSIONS = {
    "OptVector": "None or a dense vector",
    "Count": "a non-negative int",
    "OptCount": "None or a non-negative int",
    "Bool": "a bool",
    "F32": "a number, narrowed to f32",
    "OptF32": "None or a number, narrowed to f32",
    "Str": "a str",
    "OptStr": "None or a str",
    "Filter": "None or a filter dict (parsed by the search)",
    "OptDict": "None or a dict (read by the search)",
    "Object": "any object (checked by the search)",
    "Statistics": "None or a dict of BM25 statistics",
}


class SearchOption(NamedTuple):
    #: The parameter's name, in Python and in the native entry points.
    name: str
    #: The annotation, as the signatures write it (names of ``corvasta._types``).
    annotation: str
    default: Any
    #: The binding's conversion, a key of ``CONVERSIONS``.
    conversion: str
    #: The calls that take the option, from ``CALLS``.
    calls: Tuple[str, ...]
    #: What the option means, in reStructuredText (also valid Markdown).
    doc: str

    @property
    def member(self) -> str:
        """The member of the binding's ``SearchArgs`` (``namespace`` is a C++ keyword)."""
        return "ns" if self.name == "namespace" else self.name


_ALL = CALLS
_SINGLE = (SEARCH, SHARDED)

OPTIONS: Tuple[SearchOption, ...] = (
    SearchOption("query", "Optional[Vector]", None, "OptVector", _SINGLE,
                 "the dense query vector."),
    SearchOption("k", "int", 10, "Count", _ALL,
                 "how many results (0: every match)."),
    SearchOption("filter", "Optional[Filter]", None, "Filter", _ALL,
                 "a metadata filter (see ``list()``)."),
    SearchOption("namespace", "Optional[str]", None, "OptStr", _ALL,
                 "the namespace searched; None is the default namespace ``\"\"``."),
    SearchOption("all_namespaces", "bool", False, "Bool", _ALL,
                 "search every namespace instead (``namespace`` is then not used)."),
    SearchOption("sparse", "Optional[SparseWeights]", None, "Object", _SINGLE,
                 "term weights scored with BM25 (k1 = 1.2, b = 0.75); an empty dict is no sparse query. "
                 "``corvasta.sparse_terms(text)`` makes them."),
    SearchOption("dense_weight", "float", 1.0, "F32", _SINGLE,
                 "the weight of the dense score in the fusion."),
    SearchOption("sparse_weight", "float", 1.0, "F32", _SINGLE,
                 "the weight of the sparse score in the fusion."),
    SearchOption("fetch_k", "int", 0, "Count", _ALL,
                 "the least number of candidates gathered before fusion and MMR (the pool holds at least "
                 "``k``, and ``4 * k`` with MMR)."),
    SearchOption("mmr_lambda", "Optional[float]", None, "OptF32", (SEARCH, BATCH, SHARDED),
                 "(0 to 1) diversifies the results by maximal marginal relevance, trading relevance (1) "
                 "against diversity (0)."),
    SearchOption("vector_name", "Optional[str]", None, "OptStr", _ALL,
                 "search a named vector instead of the default one."),
    SearchOption("fusion", "str", "linear", "Str", _SINGLE,
                 "``\"linear\"`` scores ``dense_weight * dense_score + sparse_weight * sparse_score``; "
                 "``\"rrf\"`` fuses by rank, ``dense_weight / (dense_rank + rrf_k) + sparse_weight / "
                 "(sparse_rank + rrf_k)``."),
    SearchOption("rrf_k", "int", 60, "Count", _SINGLE,
                 "the rank offset of ``\"rrf\"`` fusion (0 counts as 1)."),
    SearchOption("truncate_dim", "Optional[int]", None, "OptCount", _ALL,
                 "compare only the first that many dimensions (Matryoshka embeddings)."),
    SearchOption("explain", "bool", False, "Bool", _ALL,
                 "add to each result an ``explain`` dict with the per-term BM25 scores."),
    SearchOption("rerank", "Optional[Rerank]", None, "Object", (SEARCH,),
                 "``rerank(query, results)`` receives the query dict and the top ``rerank_k`` result dicts "
                 "and returns a list of dicts in the order it wants; results it leaves out follow in the "
                 "original order, and a result is never returned twice. It runs after the database lock is "
                 "released, so it may use the database."),
    SearchOption("rerank_k", "int", 0, "Count", (SEARCH,),
                 "how many of the best results ``rerank`` receives (0: all)."),
    SearchOption("query_vectors", "Optional[Mapping[str, Vector]]", None, "OptDict", _SINGLE,
                 "queries for several vector names at once (``\"\"`` is the default vector), weighted by "
                 "``vector_weights``; the dense score is then the weighted sum over the names a record has. "
                 "``query`` is still required."),
    SearchOption("vector_weights", "Optional[Mapping[str, SupportsFloat]]", None, "OptDict", _SINGLE,
                 "the weight of each name of ``query_vectors`` (default 1.0 each)."),
    SearchOption("sparse_statistics", "Optional[Mapping[str, Any]]", None, "Statistics", (SEARCH,),
                 "BM25 corpus statistics to score with instead of this database's own, as "
                 "``sparse_statistics()`` returns them or ``corvasta.merge_sparse_statistics()`` adds them "
                 "up over several databases. Every BM25 score of the search (``sparse_score``, the fused "
                 "``score``, ``explain``'s per-term scores) then uses their ``documents`` as N, their "
                 "document frequencies and the average length worked out from ``length_sum`` as the "
                 "database works out its own; the candidates still come from this database's records. "
                 "Every term of ``sparse`` must have a document frequency (``ValueError`` otherwise); a "
                 "frequency of 0 makes that term score 0. Ignored without a sparse query."),
)


def options_of(call: str) -> Tuple[SearchOption, ...]:
    """The options ``call`` (one of ``CALLS``) takes, in signature order."""
    return tuple(o for o in OPTIONS if call in o.calls)


# The docstrings of the Database methods; "{options}" is the generated list of options.
SEARCH_DOC = '''Return the ``k`` best matches of a dense query, a sparse query, or both.

Scores are similarities (higher is better): cosine, dot product, negated euclidean or
manhattan distance. Each result is a dict with ``namespace``, ``id``, ``score`` (the
fused score), ``dense_score``, ``sparse_score``, ``vector_name``, ``matched_terms``,
``dense_rank``, ``sparse_rank`` (1-based, None when the score is not positive) and
``metadata``, plus an ``explain`` dict with the per-term BM25 scores when
``explain=True``. Results are ordered by score, ties by namespace and id.

{options}

A search uses an approximate (HNSW) index when its group holds at least 128 live
points, and re-scores the candidates exactly, so scores are always exact.
'''

SEARCH_WITH_STATS_DOC = '''Search as ``search()`` does; return ``{{"results": [...], "stats": {{...}}}}``.

The statistics: whether an approximate index was used (``used_ann``,
``ann_candidate_count``, ``ann_loaded_from_disk``, ``exact_fallback``), candidate
counts, the pool size (``fetch_k``), ``mmr_applied``, the fusion, the effective
dimension, whether a rerank was applied and to how many results, and the stages'
``timings`` in microseconds.
'''

SEARCH_BATCH_DOC = '''Run one dense search per query; return one result list per query, in query order.

``queries`` is a 2-D NumPy array, one query per row (float32 is read as it is, other
real types are converted), or a sequence of vectors. Result list ``i`` is exactly what
``search(queries[i], k=k, filter=filter, ...)`` returns with the same arguments. The
other arguments are those of ``search()`` and apply to every query. The queries run in
parallel on the engine's thread pool, under one database read lock and without the
interpreter lock, so other Python threads run meanwhile.

Only dense queries are batched: ``sparse``, the fusion arguments, ``query_vectors``
and ``rerank`` are not accepted (TypeError); use ``search()`` for those. An invalid
query fails the whole call with a ``CorvastaError`` whose message starts with its
position, ``"queries[3]: ..."``; no partial result is returned.
'''


class SearchMethod(NamedTuple):
    """A method of Database generated with the options of ``call``."""

    name: str
    call: str
    #: The parameters before the options, as the signature writes them.
    leading: Tuple[str, ...]
    returns: str
    doc: str


METHODS = (
    SearchMethod("search", SEARCH, (), "List[SearchResult]", SEARCH_DOC),
    SearchMethod("search_with_stats", SEARCH, (), "SearchWithStats", SEARCH_WITH_STATS_DOC),
    SearchMethod("search_batch", BATCH, ("queries: Vectors",), "List[List[SearchResult]]", SEARCH_BATCH_DOC),
)
