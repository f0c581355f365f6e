"""Hybrid search: dense embeddings and BM25 keywords over the Python language reference.

Every passage is stored with two representations: its sentence embedding (the dense vector,
which matches by meaning) and its words as sparse term weights (``corvasta.sparse_terms``,
scored with BM25, which matches exact words such as ``__slots__`` or ``nonlocal`` that an
embedding model may blur). Each question is searched four ways, side by side:

- dense only: ``db.search(query_vector)``
- sparse only: ``db.search(sparse=terms)``
- linear fusion: ``db.search(query_vector, sparse=terms, sparse_weight=w)``, which scores
  ``dense_score + w * sparse_score``
- reciprocal-rank fusion: ``db.search(query_vector, sparse=terms, fusion="rrf")``, which scores
  ``1 / (dense_rank + 60) + 1 / (sparse_rank + 60)`` and so ignores the scales of the scores

and ``explain=True`` shows how the best hybrid hit's score is made of its parts.

    python examples/hybrid_search.py
    python examples/hybrid_search.py --limit 100 --query "What does __slots__ do?"
"""

import argparse
import os
import shutil
import tempfile

import corpus
import embedding

import corvasta

QUERIES = [
    "What does __slots__ do to instance attributes?",
    "When should a comparison method return NotImplemented?",
    "How does nonlocal differ from global?",
    "How do I leave a loop early?",
]

# Words that carry no topic. BM25 already weighs common words down, but a question's "how",
# "do" and "I" still match passages that happen to use them often (code with a variable i).
STOP_WORDS = {"a", "an", "and", "are", "can", "do", "does", "for", "from", "how", "i", "in", "is", "it", "of",
              "on", "or", "should", "the", "to", "what", "when", "which", "why", "with"}


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--limit", type=embedding.positive_int, default=None,
                        help="embed only this many passages, spread over all topics (default: all)")
    parser.add_argument("--query", action="append", help="a question to ask (repeatable; default: a few examples)")
    parser.add_argument("-k", type=embedding.positive_int, default=5, help="results per search (default 5)")
    parser.add_argument("--db", help="database file to create (default: a temporary one, removed at the end)")
    embedding.add_model_arguments(parser)
    return parser.parse_args()


def ids(hits):
    return [hit["id"] for hit in hits]


def compare(db, embedder, question, k):
    vector = embedder.embed_one(question)
    terms = {term: weight for term, weight in corvasta.sparse_terms(question).items() if term not in STOP_WORDS}

    dense = db.search(vector, k=k)
    sparse = db.search(sparse=terms, k=k)
    # BM25 scores are not bounded like cosine similarities (here they reach 10 or 20), so a
    # plain sum would let the keywords decide alone. Scaling them by the best BM25 score of
    # this query puts both sides on a 0..1 scale; rrf needs no such care.
    sparse_weight = 1.0 / sparse[0]["sparse_score"] if sparse else 0.0
    linear = db.search(vector, sparse=terms, sparse_weight=sparse_weight, k=k, explain=True)
    rrf = db.search(vector, sparse=terms, fusion="rrf", k=k)

    print(f"query: {question}")
    print(f"  terms       : {' '.join(sorted(terms))}")
    print(f"  dense only  : {' '.join(ids(dense))}")
    print(f"  sparse only : {' '.join(ids(sparse))}")
    print(f"  linear      : {' '.join(ids(linear))}   (sparse_weight {sparse_weight:.4f})")
    print(f"  rrf         : {' '.join(ids(rrf))}")

    top = linear[0]
    parts = top["explain"]
    bm25 = ", ".join(f"{term} {score:.2f}" for term, score in sorted(parts["bm25_term_scores"].items(),
                                                                       key=lambda item: -item[1]))
    print(f"  linear #1 {top['id']} '{top['metadata']['heading']}': {top['score']:.3f}"
          f" = dense {parts['dense_score']:.3f} (rank {parts['dense_rank']})"
          f" + {sparse_weight:.4f} x BM25 {parts['sparse_score']:.2f}"
          f" (rank {parts['sparse_rank']}; {bm25 or 'no terms'})")
    best = rrf[0]
    print(f"  rrf #1 {best['id']} '{best['metadata']['heading']}': {best['score']:.5f}"
          f" from dense rank {best['dense_rank']}, sparse rank {best['sparse_rank']}")
    dense_ids = set(ids(dense))
    print(f"  not in dense only: linear {len(set(ids(linear)) - dense_ids)} of {len(linear)}, "
          f"rrf {len(set(ids(rrf)) - dense_ids)} of {len(rrf)}")
    print()


def main():
    args = parse_args()
    passages = corpus.reference_passages(limit=args.limit)
    print(f"{len(passages)} passages from {len({p['metadata']['section'] for p in passages})} reference topics")
    embedder = embedding.embedder_from_arguments(args)
    documents = [f"{p['metadata']['heading']}: {p['text']}" for p in passages]
    vectors = embedder.embed(documents)

    workdir = None if args.db else tempfile.mkdtemp(prefix="corvasta-hybrid-")
    path = args.db or os.path.join(workdir, "reference.vdb")
    try:
        with corvasta.open(path, dimension=embedder.dimension) as db:
            # One record carries both: the vector for meaning, the sparse terms for words. Use
            # the same sparse_terms() for records and queries so both agree on what a word is.
            db.upsert_many([
                {"id": p["id"], "vector": vector, "sparse": corvasta.sparse_terms(document),
                 "metadata": {"topic": p["metadata"]["section"], "heading": p["metadata"]["heading"]}}
                for p, vector, document in zip(passages, vectors, documents)])
            print(f"stored {db.count()} records with vectors and BM25 terms\n")
            for question in args.query or QUERIES:
                compare(db, embedder, question, args.k)
    finally:
        if workdir:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
