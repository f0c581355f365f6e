"""The retrieval half of retrieval-augmented generation (RAG), with filters and MMR.

A RAG application answers a question by handing a language model the question together with
a few passages retrieved from its own documents. This example does everything up to that
call: it indexes passages of two sources (the Python language reference and standard-library
docstrings) with metadata, and for each question

1. retrieves the top k passages whose metadata pass the question's filter (the source, the
   module, a minimum length, the Python version a passage notes a change for), with payload
   indexes on those fields answering the filters;
2. diversifies them with maximal marginal relevance (``mmr_lambda``), since the reference
   repeats itself and four near-copies of one paragraph make a poor context;
3. assembles the prompt a language model would receive, within a character budget, and
   prints it.

No language model is run here: pass the printed prompt to the one you use.

    python examples/rag_retrieval.py
    python examples/rag_retrieval.py --limit 80 -k 3 --budget 1200 --mmr-lambda 0.5
"""

import argparse
import json
import os
import shutil
import tempfile

import corpus
import embedding

import corvasta

# Each question comes with the filter an application would derive from its context: the
# documentation set the user picked, a minimum passage length, a version range.
QUESTIONS = [
    ("How do I turn a Python object into a JSON string?",
     {"source": "library"}),
    ("How can I keep a list sorted while inserting new items?",
     {"source": "library", "section": {"$in": ["bisect", "heapq"]}}),
    ("What happens when an exception is raised inside a with statement?",
     {"$and": [{"source": "reference"}, {"words": {"$gte": 40}}]}),
    ("Since when do dictionaries keep their insertion order?",
     {"py_version": {"$gte": corpus.version_key(3, 7)}}),
]

PROMPT = """Answer the question using only the numbered passages below, and cite them as [1], [2], ...
If the passages do not contain the answer, say that you do not know.

Question: {question}

Passages:
{passages}"""


def fraction(text):
    """An argparse type: a number from 0 to 1."""
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"must be a number from 0 to 1, got {text!r}")
    return value


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--limit", type=embedding.positive_int, default=None,
                        help="take at most this many passages from each source, spread over its topics (default: all)")
    parser.add_argument("-k", type=embedding.positive_int, default=4, help="passages per question (default 4)")
    parser.add_argument("--mmr-lambda", type=fraction, default=0.7,
                        help="relevance (1) against diversity (0) among the passages (default 0.7)")
    parser.add_argument("--budget", type=embedding.positive_int, default=2000,
                        help="characters of passages per prompt (default 2000)")
    parser.add_argument("--db", help="database file to create (default: a temporary one, removed at the end)")
    embedding.add_model_arguments(parser)
    return parser.parse_args()


def build_context(question, hits, budget):
    """The prompt for a language model: the question and the passages, best first, as many as
    fit in ``budget`` characters (always at least one)."""
    blocks = []
    used = 0
    for n, hit in enumerate(hits, 1):
        meta = hit["metadata"]
        block = f"[{n}] {meta['title']} ({meta['source']}: {meta['section']})\n{meta['text']}"
        if blocks and used + len(block) > budget:
            break
        blocks.append(block)
        used += len(block)
    return PROMPT.format(question=question, passages="\n\n".join(blocks)), len(blocks)


def main():
    args = parse_args()
    passages = corpus.reference_passages(limit=args.limit) + corpus.library_passages(limit=args.limit)
    by_source = {}
    for p in passages:
        by_source[p["metadata"]["source"]] = by_source.get(p["metadata"]["source"], 0) + 1
    print(f"{len(passages)} passages: " + ", ".join(f"{n} {source}" for source, n in sorted(by_source.items())))

    embedder = embedding.embedder_from_arguments(args)
    vectors = embedder.embed([f"{p['metadata']['title']}: {p['text']}" for p in passages])

    workdir = None if args.db else tempfile.mkdtemp(prefix="corvasta-rag-")
    path = args.db or os.path.join(workdir, "docs.vdb")
    try:
        with corvasta.open(path, dimension=embedder.dimension) as db:
            db.upsert_many([{"id": p["id"], "vector": v, "metadata": dict(p["metadata"], text=p["text"])}
                            for p, v in zip(passages, vectors)])
            # Payload indexes answer the filters on these fields without a scan of the records
            # (the answers are the same either way; only the speed differs).
            for field, kind in (("source", "keyword"), ("section", "keyword"),
                                ("words", "numeric"), ("py_version", "numeric")):
                db.create_index(field, kind)
            print(f"stored {db.count()} records; indexes {db.list_indexes()}\n")

            for question, where in QUESTIONS:
                query = embedder.embed_one(question)
                plain = db.search(query, k=args.k, filter=where)
                # MMR gathers a larger pool of candidates (4 k) and picks each next passage for
                # being relevant and unlike those already picked.
                hits = db.search(query, k=args.k, filter=where, mmr_lambda=args.mmr_lambda)
                print(f"question: {question}")
                print(f"  filter: {json.dumps(where)}  ({db.count(filter=where)} passages pass)")
                print(f"  top {args.k}      : {' '.join(h['id'] for h in plain)}")
                print(f"  top {args.k} (MMR): {' '.join(h['id'] for h in hits)}")
                for rank, hit in enumerate(hits, 1):
                    meta = {key: value for key, value in hit["metadata"].items() if key != "text"}
                    print(f"  {rank}. {hit['score']:.3f}  {hit['id']}  {json.dumps(meta, ensure_ascii=False)}")
                if not hits:
                    print("  no passage passes this filter: tell the user so rather than ask the model\n")
                    continue
                prompt, used = build_context(question, hits, args.budget)
                print(f"  prompt for the language model ({used} passages, {len(prompt)} characters):")
                print("  " + "-" * 76)
                print("\n".join("  | " + line for line in prompt.splitlines()))
                print("  " + "-" * 76 + "\n")
    finally:
        if workdir:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
