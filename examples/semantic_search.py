"""Semantic search over the Python language reference with real sentence embeddings.

Cuts the reference topics that ship with Python (the texts ``help("with")`` shows) into
passages, embeds each with all-MiniLM-L6-v2, stores the vectors in a Corvasta database with
the topic and passage length as metadata, and answers questions written in plain English.
The answers are found by meaning, not by shared words: "look up a value by key" finds the
passages about dictionaries and mappings.

    python examples/semantic_search.py                         # all ~700 passages
    python examples/semantic_search.py --limit 100 --query "How do I copy a list?"

The first run downloads the model (about 90 MB) from the Hugging Face Hub; see embedding.py.
"""

import argparse
import os
import shutil
import tempfile
import time

import corpus
import embedding

import corvasta

QUERIES = [
    "How do I look up a value by its key in a dictionary?",
    "What happens to an exception raised inside a with block?",
    "How can a function accept any number of positional arguments?",
    "How do generators produce values lazily?",
    "Which numbers count as false in a condition?",
]

BUILTIN_TYPE_TOPICS = ["typesmapping", "typesseq", "typesseq-mutable", "typesfunctions", "typesmethods",
                       "typesmodules", "string-methods", "numeric-types", "bltin-type-objects"]


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--limit", type=embedding.positive_int, default=None,
                        help="embed only this many passages, spread over all topics (default: all)")
    parser.add_argument("--query", action="append", help="a question to ask (repeatable; default: a few examples)")
    parser.add_argument("-k", type=embedding.positive_int, default=3, help="results per question (default 3)")
    parser.add_argument("--db", help="database file to create (default: a temporary one, removed at the end)")
    embedding.add_model_arguments(parser)
    return parser.parse_args()


def snippet(text, width=110):
    flat = " ".join(text.split())
    return flat if len(flat) <= width else flat[:width - 1] + "…"


def main():
    args = parse_args()
    passages = corpus.reference_passages(limit=args.limit)
    topics = {p["metadata"]["section"] for p in passages}
    print(f"{len(passages)} passages from {len(topics)} reference topics")

    embedder = embedding.embedder_from_arguments(args)
    started = time.perf_counter()
    # The heading goes with the text: "Mapping Types — dict" says what a passage is about.
    vectors = embedder.embed([f"{p['metadata']['heading']}: {p['text']}" for p in passages])
    seconds = time.perf_counter() - started
    print(f"embedded in {seconds:.1f} s ({len(passages) / seconds:.0f} passages/s)")

    workdir = None if args.db else tempfile.mkdtemp(prefix="corvasta-semantic-")
    path = args.db or os.path.join(workdir, "reference.vdb")
    try:
        # Cosine similarity suits these unit-length embeddings (dot product would rank the same).
        with corvasta.open(path, dimension=embedder.dimension, metric="cosine") as db:
            # upsert: a second run with the same --db replaces the records instead of failing.
            db.upsert_many([
                {"id": p["id"], "vector": vector,
                 "metadata": {"topic": p["metadata"]["section"], "heading": p["metadata"]["heading"],
                              "length": p["metadata"]["length"], "text": p["text"]}}
                for p, vector in zip(passages, vectors)])
            print(f"stored {db.count()} records in {path}\n")

            for question in args.query or QUERIES:
                started = time.perf_counter()
                query = embedder.embed_one(question)
                hits = db.search(query, k=args.k)
                ms = (time.perf_counter() - started) * 1000
                print(f"query: {question}  ({ms:.0f} ms with the embedding)")
                for rank, hit in enumerate(hits, 1):
                    meta = hit["metadata"]
                    print(f"  {rank}. {hit['score']:.3f}  {hit['id']:<24} {snippet(meta['heading'], 40)}")
                    print(f"       {snippet(meta['text'])}")
                print()

            # Metadata narrows a search: here to the chapter on the built-in types, whose
            # passages describe methods rather than syntax.
            question = (args.query or QUERIES)[0]
            builtin_types = {"topic": {"$in": BUILTIN_TYPE_TOPICS}}
            hits = db.search(embedder.embed_one(question), k=args.k, filter=builtin_types)
            print(f"query: {question}  (filter {builtin_types})")
            for rank, hit in enumerate(hits, 1):
                meta = hit["metadata"]
                print(f"  {rank}. {hit['score']:.3f}  {hit['id']:<24} {snippet(meta['heading'], 40)}")
    finally:
        if workdir:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
